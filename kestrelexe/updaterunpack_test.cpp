// Unpacking into the temporary directory and the commit with rollback, on small zip archives written
// by python3's zipfile: the unpacked and committed tree against zipfile's own extraction, unchanged
// items left alone, the ".old" copies and their stale names, a file turned into a directory, a revert
// part-way through, and paths that one apply would make both a directory and a file or link.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/zip/zipreader.h"
#include "kestrelexe/testupdater/packagefixture.h"
#include "kestrelexe/updaterfileops.h"
#include "kestrelexe/updaterunpack.h"
#include "raro1/testsupport/scratchdir.h"

namespace
{
struct CUnpackRig
{
	CUnpackRig()
	{
		mkdir( m_Dir.Path( "inst" ).c_str(), 0755 );
		mkdir( m_Dir.Path( "inst/package" ).c_str(), 0755 );
		mkdir( m_Dir.Path( "inst/package/tmp" ).c_str(), 0755 );
		m_bReady = m_Root.BOpen( Install().c_str() ) && m_Temp.BOpen( m_Dir.Path( "inst/package/tmp" ).c_str() );
		m_Ctx.m_fnError = [ this ]( const char *pch ) { m_vecErrors.push_back( pch ); };
		m_Ctx.m_fnLog = [ this ]( const char *pch ) { m_strLog += pch; };
	}
	std::string Install() const { return m_Dir.Path( "inst" ); }
	std::string Path( const std::string &strRel ) const { return Install() + "/" + strRel; }

	// Unpacks the archive's items into the temporary directory, as a package of its own apply unless
	// the claims of an apply's earlier packages are given.
	bool BUnpack( const std::vector< ZipItem_t > &vecItems, CUnpackPathClaims *pClaims = nullptr )
	{
		const std::string strZip = m_Dir.Path( "p.zip" );
		CZipReader zip;
		CUnpackPathClaims claims;
		return BWriteZip( strZip, vecItems ) && zip.BOpenFromFile( strZip.c_str(), false )
			   && BUnzipPackage( m_Ctx, zip, m_Temp, m_OldTable, m_NewTable, pClaims ? *pClaims : claims );
	}
	bool BCommit() { return BCommitUpdatedFiles( m_Ctx, m_Root, "package/tmp", "", m_Rollback ); }

	CScratchDir m_Dir;
	CUpdaterRoot m_Root;
	CUpdaterRoot m_Temp;
	CUpdaterStepContext m_Ctx;
	InstalledFilesTable_t m_OldTable, m_NewTable;
	UpdaterRollbackList_t m_Rollback;
	std::vector< std::string > m_vecErrors;
	std::string m_strLog;
	bool m_bReady = false;
};

const std::vector< ZipItem_t > k_vecSampleItems = {
	ZipDir( "bin/" ),
	ZipFile( "bin/tool", "tool-v2\n" ),
	ZipFile( "bin/deep/x.so", std::string( "\x7f" "ELF\0\1", 6 ) ),
	ZipFile( "a_", "underscore\n" ),
	ZipLink( "lnk", "bin/tool" ),
	ZipLink( "bin/up", "../a_" ),
	ZipFile( "__MACOSX/._tool", "resource fork" ),
	ZipFile( "readme.txt", "" ),
};

// What python3's zipfile extracts from the same items (links made from their stored text).
std::map< std::string, std::string > ZipfileExtraction( const std::string &strScratch, const std::vector< ZipItem_t > &vecItems )
{
	const std::string strZip = strScratch + "/ref.zip";
	const std::string strOut = strScratch + "/ref";
	if ( !BWriteZip( strZip, vecItems ) )
		return {};
	WriteWholeFile( strScratch + "/ref.py", "import os, sys, zipfile\n"
											"z = zipfile.ZipFile(sys.argv[1])\n"
											"for i in z.infolist():\n"
											"    if (i.external_attr >> 16) & 0o170000 == 0o120000:\n"
											"        p = os.path.join(sys.argv[2], i.filename)\n"
											"        os.makedirs(os.path.dirname(p), exist_ok=True)\n"
											"        os.symlink(z.read(i).decode(), p)\n"
											"    else:\n"
											"        z.extract(i, sys.argv[2])\n" );
	if ( system( ( "/usr/bin/python3 " + strScratch + "/ref.py " + strZip + " " + strOut ).c_str() ) != 0 )
		return {};
	std::map< std::string, std::string > mapTree = ListTree( strOut );
	// The resource forks of another OS are no part of an install.
	for ( auto it = mapTree.begin(); it != mapTree.end(); )
		it = it->first.rfind( "__MACOSX", 0 ) == 0 ? mapTree.erase( it ) : std::next( it );
	return mapTree;
}
} // namespace

TEST( UpdaterUnpack, UnpackedAndCommittedTreeEqualsZipfileExtraction )
{
	CUnpackRig rig;
	ASSERT_TRUE( rig.m_bReady );
	ASSERT_TRUE( rig.BUnpack( k_vecSampleItems ) ) << ( rig.m_vecErrors.empty() ? "" : rig.m_vecErrors.back() );

	// Every file and link waits with one "_" more; "__MACOSX/" leaves no trace.
	const std::map< std::string, std::string > mapTemp = ListTree( rig.Path( "package/tmp" ) );
	EXPECT_EQ( "f:underscore\n", mapTemp.at( "a__" ) );
	EXPECT_EQ( "l:bin/tool", mapTemp.at( "lnk_" ) );
	EXPECT_EQ( 0u, mapTemp.count( "__MACOSX" ) );
	EXPECT_EQ( rig.m_NewTable.InvalidIndex(), rig.m_NewTable.Find( "__MACOSX/._tool" ) );

	// The table: a directory keyed with its '/' at -1, a link at -2 with the CRC-32 of its text.
	ASSERT_NE( rig.m_NewTable.InvalidIndex(), rig.m_NewTable.Find( "bin/" ) );
	EXPECT_EQ( k_nInstalledFileSizeDirectory, rig.m_NewTable.Element( rig.m_NewTable.Find( "bin/" ) ).m_nSize );
	ASSERT_NE( rig.m_NewTable.InvalidIndex(), rig.m_NewTable.Find( "lnk" ) );
	EXPECT_EQ( k_nInstalledFileSizeSymlink, rig.m_NewTable.Element( rig.m_NewTable.Find( "lnk" ) ).m_nSize );
	EXPECT_EQ( 7, rig.m_NewTable.Count() );

	ASSERT_TRUE( rig.BCommit() );
	EXPECT_TRUE( rig.m_Rollback.IsEmpty() );
	EXPECT_EQ( ZipfileExtraction( rig.m_Dir.Dir(), k_vecSampleItems ), ListTree( rig.Install() ) );
}

TEST( UpdaterUnpack, UnchangedItemIsNeitherExtractedNorMoved )
{
	CUnpackRig rig;
	ASSERT_TRUE( rig.m_bReady );
	ASSERT_TRUE( rig.BUnpack( { ZipFile( "keep.txt", "same\n" ), ZipFile( "new.txt", "new\n" ) } ) );
	ASSERT_TRUE( rig.BCommit() );
	struct stat stBefore;
	ASSERT_EQ( 0, lstat( rig.Path( "keep.txt" ).c_str(), &stBefore ) );

	// The next update names keep.txt with the values the last one recorded.
	for ( int idx : rig.m_NewTable )
		rig.m_OldTable.InsertOrReplace( rig.m_NewTable.Key( idx ), rig.m_NewTable.Element( idx ) );
	rig.m_NewTable.Purge();
	sleep( 1 );
	ASSERT_TRUE( rig.BUnpack( { ZipFile( "keep.txt", "same\n" ), ZipFile( "new.txt", "newer\n" ) } ) );
	EXPECT_FALSE( rig.m_Temp.BExists( "keep.txt_" ) );
	EXPECT_EQ( 0, rig.m_OldTable.Count() ); // every item the package holds leaves the old table
	ASSERT_TRUE( rig.BCommit() );
	struct stat stAfter;
	ASSERT_EQ( 0, lstat( rig.Path( "keep.txt" ).c_str(), &stAfter ) );
	EXPECT_EQ( stBefore.st_ino, stAfter.st_ino );
	EXPECT_EQ( stBefore.st_mtime, stAfter.st_mtime );
	EXPECT_EQ( "newer\n", ReadText( rig.Path( "new.txt" ) ) );
}

TEST( UpdaterUnpack, ReplacedFileWaitsAsOldAndABusyOldMovesToStaleOne )
{
	CUnpackRig rig;
	ASSERT_TRUE( rig.m_bReady );
	WriteWholeFile( rig.Path( "f.txt" ), "v1" );
	ASSERT_TRUE( rig.BUnpack( { ZipFile( "f.txt", "v2" ) } ) );
	ASSERT_TRUE( rig.BCommit() );
	EXPECT_EQ( "v1", ReadText( rig.Path( "f.txt.old" ) ) );
	ASSERT_EQ( 1, rig.m_Rollback.Count() );
	EXPECT_STREQ( "f.txt.old", rig.m_Rollback[ 0 ].Get() );

	// The ".old" is still there at the next commit and refuses to go: it moves to the stale name 1,
	// which the commit after clears.
	rig.m_Rollback.Purge();
	ASSERT_TRUE( rig.BUnpack( { ZipFile( "f.txt", "v3" ) } ) );
	CUpdaterFaultScope fault( "count" );
	ASSERT_TRUE( rig.BCommit() );
	const std::vector< std::string > vecTrace = GetUpdaterFileOpTrace();
	ASSERT_FALSE( vecTrace.empty() );
	EXPECT_EQ( "unlink f.txt.old", vecTrace[ 0 ] );
	EXPECT_EQ( "v3", ReadText( rig.Path( "f.txt" ) ) );

	rig.m_Rollback.Purge();
	ASSERT_TRUE( rig.BUnpack( { ZipFile( "f.txt", "v4" ) } ) );
	{
		CUpdaterFaultScope failFirst( "enospc:1" );
		ASSERT_TRUE( rig.BCommit() );
	}
	EXPECT_EQ( "v2", ReadText( rig.Path( "f.txt.old.1.delete" ) ) );
	EXPECT_NE( std::string::npos, rig.m_strLog.find( "BCommitUpdatedFiles: renaming stale file f.txt.old -> f.txt.old.1.delete" ) );
	EXPECT_EQ( "v3", ReadText( rig.Path( "f.txt.old" ) ) );
	EXPECT_EQ( "v4", ReadText( rig.Path( "f.txt" ) ) );

	rig.m_Rollback.Purge();
	ASSERT_TRUE( rig.BUnpack( { ZipFile( "f.txt", "v5" ) } ) );
	ASSERT_TRUE( rig.BCommit() );
	EXPECT_FALSE( rig.m_Root.BExists( "f.txt.old.1.delete" ) );
	EXPECT_TRUE( BDeleteRollbackFiles( rig.m_Ctx, rig.m_Root, rig.m_Rollback ) );
	EXPECT_FALSE( rig.m_Root.BExists( "f.txt.old" ) );
}

TEST( UpdaterUnpack, RevertAtTheThirdReplacedFileRestoresAndKeepsNewItems )
{
	CUnpackRig rig;
	ASSERT_TRUE( rig.m_bReady );
	for ( const char *pch : { "a", "b", "c", "d" } )
		WriteWholeFile( rig.Path( pch ), std::string( pch ) + "-v1" );
	WriteWholeFile( rig.Path( "dirnow" ), "was a file" );
	ASSERT_TRUE( rig.BUnpack( { ZipFile( "a", "a-v2" ), ZipFile( "a0new", "new" ), ZipFile( "b", "b-v2" ), ZipFile( "c", "c-v2" ),
		ZipFile( "d", "d-v2" ), ZipFile( "dirnow/inner", "inner" ) } ) );

	// Listed by name: a0new_ (one rename), a_ and b_ (two each), then c_, whose move aside is the
	// 6th change and fails.
	CUpdaterFaultScope fault( "enospc:6" );
	EXPECT_FALSE( rig.BCommit() );
	EXPECT_EQ( "rename c.old", GetUpdaterFileOpTrace().back() );
	EXPECT_EQ( 2, rig.m_Rollback.Count() );
	RevertCommittedFiles( rig.m_Ctx, rig.m_Root, rig.m_Rollback );
	EXPECT_TRUE( rig.m_Rollback.IsEmpty() );
	for ( const char *pch : { "a", "b", "c", "d" } )
		EXPECT_EQ( std::string( pch ) + "-v1", ReadText( rig.Path( pch ) ) ) << pch;
	EXPECT_EQ( "new", ReadText( rig.Path( "a0new" ) ) );
	EXPECT_FALSE( rig.m_Root.BExists( "a.old" ) );
}

TEST( UpdaterUnpack, FileTurnedIntoDirectoryComesBackOnRevert )
{
	CUnpackRig rig;
	ASSERT_TRUE( rig.m_bReady );
	WriteWholeFile( rig.Path( "thing" ), "a file" );
	WriteWholeFile( rig.Path( "zz" ), "zz-v1" );
	ASSERT_TRUE( rig.BUnpack( { ZipFile( "thing/inside", "x" ), ZipFile( "zz", "zz-v2" ) } ) );
	CUpdaterFaultScope count( "count" );
	ASSERT_TRUE( rig.BCommit() );
	EXPECT_EQ( "f:x", ListTree( rig.Install() ).at( "thing/inside" ) );
	ASSERT_EQ( 2, rig.m_Rollback.Count() );
	EXPECT_STREQ( "thing.old", rig.m_Rollback[ 0 ].Get() );

	RevertCommittedFiles( rig.m_Ctx, rig.m_Root, rig.m_Rollback );
	EXPECT_EQ( "a file", ReadText( rig.Path( "thing" ) ) );
	EXPECT_EQ( "zz-v1", ReadText( rig.Path( "zz" ) ) );
}

TEST( UpdaterUnpack, PathRulesRefuseEveryEscape )
{
	struct Case_t
	{
		const char *m_pchPath;
		bool m_bSafe;
	};
	const Case_t rgCases[] = {
		{ "bin/tool", true },  { "a_", true },	   { "../x", false },	  { "/abs", false },	 { "a/../../x", false }, { "a\\..\\x", false },
		{ "C:x", false },	   { "a,b", false },   { "a\nb", false },	  { "a\x01" "b", false }, { "", false },		   { "a//b", false },
		{ "./a", false },	   { "a/.", false },
	};
	for ( const Case_t &c : rgCases )
		EXPECT_EQ( c.m_bSafe, BIsSafeUpdaterPath( c.m_pchPath ) ) << c.m_pchPath;
	EXPECT_EQ( "a/../x", NormalizeUpdaterPath( "a\\..\\x" ) );
	EXPECT_FALSE( BIsSafeUpdaterPath( NormalizeUpdaterPath( "a\\..\\x" ).c_str() ) );

	// The root refuses such a path and never goes through a link below it.
	CUnpackRig rig;
	ASSERT_TRUE( rig.m_bReady );
	mkdir( rig.m_Dir.Path( "outside" ).c_str(), 0755 );
	WriteWholeFile( rig.m_Dir.Path( "outside/victim" ), "mine" );
	ASSERT_EQ( 0, symlink( rig.m_Dir.Path( "outside" ).c_str(), rig.Path( "l" ).c_str() ) );
	EXPECT_FALSE( rig.m_Root.BUnlink( "../outside/victim" ) );
	EXPECT_FALSE( rig.m_Root.BUnlink( "l/victim" ) );
	EXPECT_FALSE( rig.m_Root.BRename( "l/victim", "taken" ) );
	EXPECT_FALSE( rig.m_Root.BRemoveTree( "l" ) );
	EXPECT_TRUE( rig.m_Root.BRemoveAny( "l" ) ); // the link itself goes
	EXPECT_EQ( "mine", ReadText( rig.m_Dir.Path( "outside/victim" ) ) );
}

TEST( UpdaterUnpack, APathThatIsBothAFolderAndAFileOrLinkRefusesThePackage )
{
	struct Case_t
	{
		const char *m_pchName;
		std::vector< ZipItem_t > m_vecItems;
		const char *m_pchError; // null: unpacked
	};
	const Case_t rgCases[] = {
		{ "directory then file", { ZipDir( "x/" ), ZipFile( "x", "f" ) }, "Refused archive item 1 (x): it is both a folder and a file" },
		{ "file then directory", { ZipFile( "x", "f" ), ZipDir( "x/" ) }, "Refused archive item 1 (x): it is both a folder and a file" },
		{ "file then directory with a child", { ZipFile( "x", "f" ), ZipFile( "x/child", "c" ) },
			"Refused archive item 1 (x/child): it lies below the file x" },
		{ "child then link over its directory", { ZipFile( "d/deep/f", "f" ), ZipLink( "d", "bin" ) },
			"Refused archive item 1 (d): it is both a folder and a link" },
		{ "link then an entry through it", { ZipDir( "bin/" ), ZipLink( "lnk", "bin" ), ZipFile( "lnk/through.txt", "t" ) },
			"Refused archive item 2 (lnk/through.txt): it lies through the link lnk" },
		{ "an entry under package/", { ZipFile( "package/kestrel_cmd_linuxarm64.installed", "forged" ) },
			"Refused archive item 0 (package/kestrel_cmd_linuxarm64.installed): it lies in the updater's package folder" },
		{ "package itself", { ZipFile( "a", "a" ), ZipFile( "Package", "a file over the folder" ) },
			"Refused archive item 1 (Package): it lies in the updater's package folder" },
		// Two entries of one name: the later one wins.
		{ "a file twice", { ZipFile( "a", "first" ), ZipFile( "a", "second" ) }, nullptr },
		{ "a file, then a link of its name", { ZipFile( "a", "first" ), ZipLink( "a", "b" ) }, nullptr },
		{ "a directory named, implied and named again", { ZipDir( "d/" ), ZipFile( "d/f", "f" ), ZipDir( "d/" ) }, nullptr },
		{ "names that differ in case", { ZipFile( "x", "f" ), ZipFile( "X/y", "y" ) }, nullptr },
		{ "a name that only starts like the folder", { ZipFile( "packages/a", "a" ), ZipFile( "package.txt", "b" ) }, nullptr },
	};
	for ( const Case_t &c : rgCases )
	{
		SCOPED_TRACE( c.m_pchName );
		CUnpackRig rig;
		ASSERT_TRUE( rig.m_bReady );
		EXPECT_EQ( c.m_pchError == nullptr, rig.BUnpack( c.m_vecItems ) );
		EXPECT_EQ( c.m_pchError ? c.m_pchError : "", rig.m_vecErrors.empty() ? "" : rig.m_vecErrors.back() );
	}

	// The later of two entries of one name is what waits to be committed.
	CUnpackRig rig;
	ASSERT_TRUE( rig.m_bReady );
	ASSERT_TRUE( rig.BUnpack( { ZipFile( "a", "first" ), ZipLink( "a", "b" ), ZipFile( "c", "1" ), ZipFile( "c", "2" ) } ) );
	EXPECT_EQ( "l:b", ListTree( rig.Path( "package/tmp" ) ).at( "a_" ) );
	EXPECT_EQ( "f:2", ListTree( rig.Path( "package/tmp" ) ).at( "c_" ) );
}

TEST( UpdaterUnpack, ALinkOfOnePackageRefusesAnEntryThroughItInTheNext )
{
	CUnpackRig rig;
	ASSERT_TRUE( rig.m_bReady );
	CUnpackPathClaims claims;
	ASSERT_TRUE( rig.BUnpack( { ZipDir( "bin/" ), ZipLink( "lnk", "bin" ) }, &claims ) );
	EXPECT_FALSE( rig.BUnpack( { ZipFile( "lnk/through.txt", "t" ) }, &claims ) );
	ASSERT_FALSE( rig.m_vecErrors.empty() );
	EXPECT_EQ( "Refused archive item 0 (lnk/through.txt): it lies through the link lnk", rig.m_vecErrors.back() );
	// A later apply starts with no claims.
	EXPECT_TRUE( rig.BUnpack( { ZipFile( "lnk/through.txt", "t" ) } ) );
}
