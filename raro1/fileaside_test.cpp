// A wrong entry is put in words by what it is (a link by its text, a folder by the rights its owner
// lacks), and is set aside whole as itself under the first free "<path>.aside" name, never over an
// entry there, also where the file system cannot refuse to replace one.
#include "raro1/fileaside.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "raro1/testsupport/filetext.h"
#include "raro1/testsupport/forkedchild.h"
#include "raro1/testsupport/refusedsystemcall.h"
#include "raro1/testsupport/scratchdir.h"
#include "raro1/utlstring.h"

namespace
{

enum class EEntry
{
	File,
	Folder,
	LinkToFile,
	LinkToFolder,
	DanglingLink,
	Pipe,
};

// Someone's file and folder, which a link at the name may name.
constexpr char k_szTheirText[] = "someone's text";

void MakeEntry( const CScratchDir &dir, EEntry eEntry, const std::string &strPath )
{
	WriteText( dir.Path( "target.txt" ), k_szTheirText );
	std::filesystem::create_directory( dir.Path( "targetdir" ) );
	switch ( eEntry )
	{
	case EEntry::File:
		WriteText( strPath, k_szTheirText );
		break;
	case EEntry::Folder:
		ASSERT_EQ( 0, mkdir( strPath.c_str(), 0755 ) );
		WriteText( strPath + "/inside.txt", k_szTheirText );
		break;
	case EEntry::LinkToFile:
		ASSERT_EQ( 0, symlink( "target.txt", strPath.c_str() ) );
		break;
	case EEntry::LinkToFolder:
		ASSERT_EQ( 0, symlink( "targetdir", strPath.c_str() ) );
		break;
	case EEntry::DanglingLink:
		ASSERT_EQ( 0, symlink( "nowhere", strPath.c_str() ) );
		break;
	case EEntry::Pipe:
		ASSERT_EQ( 0, mkfifo( strPath.c_str(), 0600 ) );
		break;
	}
}

// The entry at strPath as a test compares it: its kind, identity and what it holds or names.
std::string EntryText( const std::string &strPath )
{
	struct stat st;
	if ( lstat( strPath.c_str(), &st ) != 0 )
		return "none";
	const std::string strInode = "#" + std::to_string( st.st_ino ) + ":";
	if ( S_ISLNK( st.st_mode ) )
		return "link" + strInode + LinkText( strPath );
	if ( S_ISDIR( st.st_mode ) )
		return "folder" + strInode + ReadText( strPath + "/inside.txt" );
	if ( S_ISREG( st.st_mode ) )
		return "file" + strInode + ReadText( strPath );
	return "other" + strInode;
}

TEST( FileAside, DescribeFileEntrySaysWhatStandsThere )
{
	CScratchDir dir;
	ASSERT_TRUE( dir.IsValid() );
	ASSERT_EQ( 0, symlink( "target.txt", dir.Path( "link" ).c_str() ) );
	ASSERT_EQ( 0, symlink( "nowhere", dir.Path( "dangling" ).c_str() ) );
	struct stat stLink;
	ASSERT_EQ( 0, lstat( dir.Path( "link" ).c_str(), &stLink ) );

	struct Case_t
	{
		const char *m_pchName; // also the entry's name in the folder, for a link
		mode_t m_nMode;        // the lstat's mode the entry is described by
		const char *m_pchExpected;
	};
	const Case_t rgCases[] = {
		{ "link", stLink.st_mode, "a symbolic link to 'target.txt'" },
		{ "dangling", stLink.st_mode, "a symbolic link to 'nowhere'" },
		{ "gone", stLink.st_mode, "a symbolic link" }, // its text no longer readable
		{ "file", S_IFREG | 0644, "a file" },
		{ "folder", S_IFDIR | 0755, "a folder" },
		{ "locked folder", S_IFDIR | 0000, "a folder its owner cannot enter" },
		{ "unlistable folder", S_IFDIR | 0644, "a folder its owner cannot enter" },
		{ "unreadable folder", S_IFDIR | 0300, "a folder its owner cannot empty" },
		{ "read-only folder", S_IFDIR | 0500, "a folder its owner cannot empty" },
		{ "folder closed to others", S_IFDIR | 0700, "a folder" },
		{ "pipe", S_IFIFO | 0600, "a pipe" },
		{ "socket", S_IFSOCK | 0755, "a socket" },
		{ "character device", S_IFCHR | 0666, "a device" },
		{ "block device", S_IFBLK | 0660, "a device" },
		{ "unknown", 0, "an entry of unknown kind" },
	};
	for ( const Case_t &c : rgCases )
	{
		SCOPED_TRACE( c.m_pchName );
		struct stat st = {};
		st.st_mode = c.m_nMode;
		EXPECT_EQ( std::string( c.m_pchExpected ), DescribeFileEntry( dir.Path( c.m_pchName ).c_str(), st ).Get() );
	}
}

TEST( FileAside, AnEntryGoesAsideWholeAsItselfUnderTheFirstFreeName )
{
	struct Case_t
	{
		const char *m_pchName;
		EEntry m_eEntry;
		int m_cTaken;          // ".aside", ".aside.2", ... hold earlier ones
		const char *m_pchAside; // where the entry goes
	};
	const Case_t rgCases[] = {
		{ "a file", EEntry::File, 0, "entry.aside" },
		{ "a folder with its content", EEntry::Folder, 0, "entry.aside" },
		{ "a link to a file", EEntry::LinkToFile, 0, "entry.aside" },
		{ "a link to a folder", EEntry::LinkToFolder, 0, "entry.aside" },
		{ "a dangling link", EEntry::DanglingLink, 0, "entry.aside" },
		{ "a pipe", EEntry::Pipe, 0, "entry.aside" },
		{ "a folder, its first name taken", EEntry::Folder, 1, "entry.aside.2" },
		{ "a link to a file, two names taken", EEntry::LinkToFile, 2, "entry.aside.3" },
		{ "a dangling link, two names taken", EEntry::DanglingLink, 2, "entry.aside.3" },
	};
	for ( const Case_t &c : rgCases )
	{
		SCOPED_TRACE( c.m_pchName );
		CScratchDir dir;
		ASSERT_TRUE( dir.IsValid() );
		const std::string strEntry = dir.Path( "entry" );
		MakeEntry( dir, c.m_eEntry, strEntry );
		ASSERT_FALSE( ::testing::Test::HasFatalFailure() );
		// What was set aside earlier, of either kind: a file, then a link naming someone's file.
		if ( c.m_cTaken >= 1 )
			WriteText( dir.Path( "entry.aside" ), "an earlier one" );
		if ( c.m_cTaken >= 2 )
		{
			ASSERT_EQ( 0, symlink( "target.txt", dir.Path( "entry.aside.2" ).c_str() ) );
		}
		const std::string strBefore = EntryText( strEntry );
		const std::string strFirst = EntryText( dir.Path( "entry.aside" ) );
		const std::string strSecond = EntryText( dir.Path( "entry.aside.2" ) );

		CUtlString strAside;
		EXPECT_EQ( 0, RenameEntryAside( strEntry.c_str(), strAside ) );

		EXPECT_EQ( dir.Path( c.m_pchAside ), strAside.Get() );
		EXPECT_EQ( "none", EntryText( strEntry ) );
		EXPECT_EQ( strBefore, EntryText( dir.Path( c.m_pchAside ) ) );
		// Nothing replaced, nothing written through a link.
		if ( c.m_cTaken >= 1 )
		{
			EXPECT_EQ( strFirst, EntryText( dir.Path( "entry.aside" ) ) );
		}
		if ( c.m_cTaken >= 2 )
		{
			EXPECT_EQ( strSecond, EntryText( dir.Path( "entry.aside.2" ) ) );
		}
		EXPECT_EQ( k_szTheirText, ReadText( dir.Path( "target.txt" ) ) );
		EXPECT_EQ( 0, CountEntries( dir.Path( "targetdir" ) ) );
		EXPECT_FALSE( Exists( dir.Path( "nowhere" ) ) );
	}
}

// Nothing there, or no free name left: the rename's errno, and every entry stays as it was.
TEST( FileAside, NoEntryOrNoFreeNameAnswersTheErrno )
{
	CScratchDir dir;
	ASSERT_TRUE( dir.IsValid() );
	const std::string strEntry = dir.Path( "entry" );
	CUtlString strAside;
	EXPECT_EQ( ENOENT, RenameEntryAside( strEntry.c_str(), strAside ) );
	EXPECT_EQ( 0, CountEntries( dir.Dir() ) );

	WriteText( strEntry, "the entry" );
	WriteText( strEntry + ".aside", "earlier 1" );
	for ( int i = 2; i <= 100; ++i )
		WriteText( strEntry + ".aside." + std::to_string( i ), "earlier " + std::to_string( i ) );
	EXPECT_EQ( EEXIST, RenameEntryAside( strEntry.c_str(), strAside ) );
	EXPECT_EQ( "the entry", ReadText( strEntry ) );
	EXPECT_EQ( "earlier 1", ReadText( strEntry + ".aside" ) );
	for ( int i = 2; i <= 100; ++i )
		EXPECT_EQ( "earlier " + std::to_string( i ), ReadText( strEntry + ".aside." + std::to_string( i ) ) );
	EXPECT_EQ( 101, CountEntries( dir.Dir() ) );

	// One name freed: the entry goes there, past the first names still taken.
	ASSERT_EQ( 0, unlink( ( strEntry + ".aside.57" ).c_str() ) );
	EXPECT_EQ( 0, RenameEntryAside( strEntry.c_str(), strAside ) );
	EXPECT_EQ( strEntry + ".aside.57", strAside.Get() );
	EXPECT_EQ( "the entry", ReadText( strEntry + ".aside.57" ) );
	EXPECT_EQ( "earlier 1", ReadText( strEntry + ".aside" ) );
}

// A file system that cannot rename without replacing (EINVAL for the flag, as some network and older
// file systems answer) still never has a taken name replaced: the name is looked at first.
TEST( FileAside, WhereRenamesCannotRefuseToReplaceATakenNameStaysAsItWas )
{
	for ( const int cTaken : { 0, 1, 2 } )
	{
		SCOPED_TRACE( cTaken );
		CScratchDir dir;
		ASSERT_TRUE( dir.IsValid() );
		const std::string strEntry = dir.Path( "entry" );
		MakeEntry( dir, EEntry::LinkToFile, strEntry );
		ASSERT_FALSE( ::testing::Test::HasFatalFailure() );
		if ( cTaken >= 1 )
			WriteText( strEntry + ".aside", "earlier 1" );
		if ( cTaken >= 2 )
		{
			ASSERT_EQ( 0, mkdir( ( strEntry + ".aside.2" ).c_str(), 0755 ) );
		}
		const std::string strBefore = EntryText( strEntry );

		const std::string strReport = ReportFromChild( [ & ]() -> std::string {
			if ( !BRefuseSystemCall( SYS_renameat2, EINVAL )
				 || renameat2( AT_FDCWD, dir.Path( "absent" ).c_str(), AT_FDCWD, dir.Path( "moved" ).c_str(), RENAME_NOREPLACE ) != -1
				 || errno != EINVAL )
				return "skip: renames that never replace cannot be refused here";
			CUtlString strAside;
			const int nErr = RenameEntryAside( strEntry.c_str(), strAside );
			return std::to_string( nErr ) + " " + strAside.Get();
		} );
		if ( strReport.rfind( "skip: ", 0 ) == 0 )
			GTEST_SKIP() << strReport;

		const std::string strExpected = strEntry + ( cTaken == 0 ? ".aside" : ".aside." + std::to_string( cTaken + 1 ) );
		EXPECT_EQ( "0 " + strExpected, strReport );
		EXPECT_EQ( "none", EntryText( strEntry ) );
		EXPECT_EQ( strBefore, EntryText( strExpected ) );
		if ( cTaken >= 1 )
		{
			EXPECT_EQ( "earlier 1", ReadText( strEntry + ".aside" ) );
		}
		if ( cTaken >= 2 )
		{
			EXPECT_TRUE( std::filesystem::is_directory( std::filesystem::symlink_status( strEntry + ".aside.2" ) ) );
		}
		EXPECT_EQ( k_szTheirText, ReadText( dir.Path( "target.txt" ) ) );
	}
}

} // namespace
