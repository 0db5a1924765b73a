// What damage left at a state name is set aside whole under a free name, a link as itself with its
// target untouched, and the set-aside is logged; an entry of the right kind, or none, stays as it is.
#include "kestrelexe/updaterstateentries.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "raro1/testsupport/filetext.h"
#include "raro1/testsupport/scratchdir.h"

namespace
{

// What a case puts at the tested name before the call.
enum class EEntryAtName
{
	None,
	File,
	Folder,
	LinkToFile,
	LinkToFolder,
};

// The entry at strPath, as a test compares it: its kind and what it holds or names.
std::string EntryText( const std::string &strPath )
{
	std::error_code ec;
	// Looks at the name itself and does not follow it, so a link to a folder is reported as a link
	// and not as a folder.
	const std::filesystem::file_status status = std::filesystem::symlink_status( strPath, ec );
	if ( std::filesystem::is_symlink( status ) )
		return "link:" + std::filesystem::read_symlink( strPath, ec ).string();
	if ( std::filesystem::is_directory( status ) )
		return "folder:" + ReadText( strPath + "/inside.txt" );
	if ( std::filesystem::is_regular_file( status ) )
		return "file:" + ReadText( strPath );
	// Also the answer when the lookup fails or another kind of entry stands there.
	return "none";
}

// Builds one entry per case in a fresh directory, calls the function for the kind that belongs
// there, then compares the entry, its aside name and the log with the row.
TEST( UpdaterStateEntries, WhatIsNotOfTheKindGoesAsideWholeUnderAFreeName )
{
	struct Case_t
	{
		const char *m_pchName;
		EEntryAtName m_eAt;
		bool m_bFileBelongs; // else a folder
		bool m_bAsideTaken;  // "entry.aside" holds an earlier one
		const char *m_pchAside; // where the entry goes; null: it stays
		// The log line from just after the entry's path; null when nothing may be logged.
		const char *m_pchLogged;
	};
	// The link rows expect a set-aside even though the target is of the right kind: a link to a
	// file is not accepted as a file, nor a link to a folder as a folder.
	const Case_t rgCases[] = {
		{ "nothing where a file belongs", EEntryAtName::None, true, false, nullptr, nullptr },
		{ "a file where a file belongs", EEntryAtName::File, true, false, nullptr, nullptr },
		{ "a folder where a file belongs", EEntryAtName::Folder, true, false, "entry.aside", ": found a folder where a file belongs; it is kept as entry.aside" },
		{ "a link to a file where a file belongs", EEntryAtName::LinkToFile, true, false, "entry.aside",
			": found a symbolic link to 'target.txt' where a file belongs; it is kept as entry.aside" },
		{ "a folder where a file belongs, its first name taken", EEntryAtName::Folder, true, true, "entry.aside.2",
			": found a folder where a file belongs; it is kept as entry.aside.2" },
		{ "nothing where a folder belongs", EEntryAtName::None, false, false, nullptr, nullptr },
		{ "a folder where a folder belongs", EEntryAtName::Folder, false, false, nullptr, nullptr },
		{ "a file where a folder belongs", EEntryAtName::File, false, false, "entry.aside", ": found a file where a folder belongs; it is kept as entry.aside" },
		{ "a link to a folder where a folder belongs", EEntryAtName::LinkToFolder, false, false, "entry.aside",
			": found a symbolic link to 'targetdir' where a folder belongs; it is kept as entry.aside" },
	};
	for ( const Case_t &c : rgCases )
	{
		SCOPED_TRACE( c.m_pchName );
		CScratchDir dir;
		ASSERT_TRUE( dir.IsValid() );
		// Both targets exist in every case, whether or not a link names them, so the checks at the
		// end can run for all rows.
		WriteText( dir.Path( "target.txt" ), "someone's file" );
		ASSERT_EQ( mkdir( dir.Path( "targetdir" ).c_str(), 0755 ), 0 );
		const std::string strEntry = dir.Path( "entry" );
		switch ( c.m_eAt )
		{
		case EEntryAtName::None:
			break;
		case EEntryAtName::File:
			WriteText( strEntry, "someone's text" );
			break;
		case EEntryAtName::Folder:
			ASSERT_EQ( mkdir( strEntry.c_str(), 0755 ), 0 );
			WriteText( strEntry + "/inside.txt", "someone's text" );
			break;
		case EEntryAtName::LinkToFile:
			// The target is relative. The log quotes this text as it stands, and it still leads to
			// the same file after a rename within the directory.
			ASSERT_EQ( symlink( "target.txt", strEntry.c_str() ), 0 );
			break;
		case EEntryAtName::LinkToFolder:
			ASSERT_EQ( symlink( "targetdir", strEntry.c_str() ), 0 );
			break;
		}
		// With the first aside name occupied, the entry must go to "entry.aside.2" and the earlier
		// one must survive.
		if ( c.m_bAsideTaken )
			WriteText( dir.Path( "entry.aside" ), "an earlier one" );
		// Recorded before the call, so the entry can be compared with itself after the move: a
		// folder by the text of the file inside it, a link by its target.
		const std::string strBefore = EntryText( strEntry );

		std::vector< std::string > vecLog;
		const StateEntryLog_t fnLog = [ & ]( const char *pchLine ) { vecLog.push_back( pchLine ); };
		// True is expected in every row, as it covers both an entry moved aside and one that could
		// stay.
		EXPECT_TRUE( c.m_bFileBelongs ? BSetAsideUnlessFile( strEntry.c_str(), fnLog ) : BSetAsideUnlessFolder( strEntry.c_str(), fnLog ) );

		if ( c.m_pchAside )
		{
			// The name must be free afterwards: making the new file or folder there is left to the
			// caller.
			EXPECT_EQ( EntryText( strEntry ), "none" );
			EXPECT_EQ( EntryText( dir.Path( c.m_pchAside ) ), strBefore );
			// Compares the whole log, so a second line or a different path would fail too.
			EXPECT_EQ( vecLog, std::vector< std::string >{ "Set aside " + strEntry + c.m_pchLogged } );
		}
		else
		{
			EXPECT_EQ( EntryText( strEntry ), strBefore );
			// An entry that stays must not be logged at all.
			EXPECT_EQ( vecLog, std::vector< std::string >{} );
		}
		// Nothing was written through a link, nor anything replaced.
		EXPECT_EQ( ReadText( dir.Path( "target.txt" ) ), "someone's file" );
		EXPECT_TRUE( std::filesystem::is_directory( dir.Path( "targetdir" ) ) );
		if ( c.m_bAsideTaken )
		{
			// The earlier entry still has its own text, so the numbered name was used instead of
			// replacing it.
			EXPECT_EQ( EntryText( dir.Path( "entry.aside" ) ), "file:an earlier one" );
		}
	}
}

// Closes a folder in different ways, calls BRestoreOwnFolderRights on the name, then checks the
// mode, the log, the contents and any link.
TEST( UpdaterStateEntries, AFolderClosedToItsOwnerGetsTheOwnersRightsBackAndNothingElseChanges )
{
	struct Case_t
	{
		const char *m_pchName;
		mode_t m_nMode;      // of the folder (or the link's target)
		bool m_bLink;        // a link to the folder stands at the name
		bool m_bOthers;      // the folder is nobody's (root only)
		mode_t m_nModeAfter; // of the folder (or the target) afterwards
		const char *m_pchLogged;
	};
	// The owner's rights are added to the mode and nothing is taken away: 0 becomes 0700, and
	// 01555 becomes 01755 with the sticky bit and the others' read and search bits kept. 0750
	// already has all three owner bits, so it is left alone without a log line.
	const Case_t rgCases[] = {
		{ "a folder its owner cannot enter", 0, false, false, 0700, ": found a folder its owner cannot enter" },
		{ "a folder its owner cannot empty, the others' bits kept", 01555, false, false, 01755, ": found a folder its owner cannot empty" },
		{ "a folder open to its owner", 0750, false, false, 0750, nullptr },
		{ "a link to a closed folder: never followed", 0, true, false, 0, nullptr },
		{ "another user's closed folder", 0, false, true, 0, nullptr },
	};
	for ( const Case_t &c : rgCases )
	{
		SCOPED_TRACE( c.m_pchName );
		// Giving a folder to another user takes root, so for other users this row is passed over.
		if ( c.m_bOthers && geteuid() != 0 )
		{
			continue;
		}
		CScratchDir dir;
		ASSERT_TRUE( dir.IsValid() );
		const std::string strEntry = dir.Path( "package" );
		// strFolder is the real folder and strEntry the name handed to the function; they differ
		// only when a link stands at the name.
		const std::string strFolder = c.m_bLink ? dir.Path( "elsewhere" ) : strEntry;
		ASSERT_EQ( mkdir( strFolder.c_str(), 0700 ), 0 );
		WriteText( strFolder + "/inside.txt", "cached" );
		if ( c.m_bLink )
		{
			ASSERT_EQ( symlink( "elsewhere", strEntry.c_str() ), 0 );
		}
		if ( c.m_bOthers )
		{
			ASSERT_EQ( chown( strFolder.c_str(), 65534, 65534 ), 0 );
		}
		// The mode is set last, because a folder with mode 0 would not let its owner create
		// inside.txt.
		ASSERT_EQ( chmod( strFolder.c_str(), c.m_nMode ), 0 );

		std::vector< std::string > vecLog;
		// Also true where nothing is changed: a link, another user's folder and a folder already
		// open are no failure.
		EXPECT_TRUE( BRestoreOwnFolderRights( strEntry.c_str(), [ & ]( const char *pchLine ) { vecLog.push_back( pchLine ); } ) );

		struct stat st = {};
		// Reads the folder by its real path, so in the link row this shows that the target's mode
		// was not changed through the link.
		ASSERT_EQ( stat( strFolder.c_str(), &st ), 0 );
		// The mask drops the file type but keeps the sticky bit, which the second row needs for
		// its comparison.
		EXPECT_EQ( st.st_mode & 07777, c.m_nModeAfter );
		EXPECT_EQ( vecLog, c.m_pchLogged ? std::vector< std::string >{ "Gave " + strEntry + " its owner's rights back" + c.m_pchLogged }
										 : std::vector< std::string >{} );
		// Open again, so that the folder can be read and removed.
		ASSERT_EQ( chmod( strFolder.c_str(), 0700 ), 0 );
		EXPECT_EQ( ReadText( strFolder + "/inside.txt" ), "cached" );
		if ( c.m_bLink )
		{
			// The link itself must still be in place with the same target, as it is neither
			// followed nor set aside here.
			EXPECT_EQ( std::filesystem::read_symlink( strEntry ).string(), "elsewhere" );
		}
	}
}

} // namespace
