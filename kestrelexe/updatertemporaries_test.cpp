// The sweep of the package folder's leftover temporaries: what the updater's own writers make is
// removed, look-alikes, directories, links and everything outside the folder stay, a linked folder is
// not entered, and a removal that fails is logged without stopping the others.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "kestrelexe/testupdater/packagefixture.h"
#include "kestrelexe/updaterfileops.h"
#include "kestrelexe/updatertemporaries.h"
#include "raro1/filereplace.h"
#include "raro1/testsupport/scratchdir.h"

namespace
{
const std::string k_strPackageName = "kestrel_base_linuxarm64.zip." + std::string( 40, 'c' );

// An install directory in the scratch directory, with its empty package folder.
bool BMakeInstallWithPackageFolder( const CScratchDir &scratch, const std::string &strInstall )
{
	return scratch.IsValid() && mkdir( strInstall.c_str(), 0755 ) == 0 && mkdir( ( strInstall + "/package" ).c_str(), 0755 ) == 0;
}

// Runs the sweep over <install>/package and keeps what it logged.
struct CSweepRun
{
	explicit CSweepRun( const std::string &strInstall )
	{
		CUpdaterRoot root;
		EXPECT_TRUE( root.BOpen( strInstall.c_str() ) );
		m_cRemoved = RemoveUpdaterTemporaries( root, "package", [ this ]( const char *pchLine ) { m_vecLog.push_back( pchLine ); } );
	}
	int m_cRemoved = 0;
	std::vector< std::string > m_vecLog;
};

// Every file the updater replaces in the folder, a downloaded or staged package included, is built
// under a file replacement's temporary.
TEST( UpdaterTemporaries, TheWritersNamesAreRecognised )
{
	CScratchDir scratch;
	ASSERT_TRUE( scratch.IsValid() );
	for ( int i = 0; i < 64; ++i )
	{
		CFileReplacement replacement;
		ASSERT_EQ( 0, replacement.Create( AT_FDCWD, scratch.Path( k_strPackageName ).c_str(), ReplacementOwner_t::NewFile( 0644 ) ) );
		const char *pchName = strrchr( replacement.TemporaryName(), '/' ) + 1;
		EXPECT_TRUE( BIsUpdaterTemporaryName( pchName ) ) << pchName;
	}
}

TEST( UpdaterTemporaries, SweepRemovesTheUpdatersTemporariesAndNothingElse )
{
	CScratchDir scratch;
	const std::string strInstall = scratch.Path( "inst" );
	const std::string strPackage = strInstall + "/package";
	ASSERT_TRUE( BMakeInstallWithPackageFolder( scratch, strInstall ) );
	WriteWholeFile( scratch.Path( "outside" ), "outside" );

	enum EKind
	{
		k_EFile,
		k_EDirectory,
		k_ELink,
	};
	struct Case_t
	{
		std::string m_strName;
		EKind m_eKind;
		bool m_bRemoved;
	};
	const Case_t rgCases[] = {
		// What a killed replacement leaves, and what a download or staged copy of an earlier build did.
		{ "kestrel_cmd_linuxarm64.manifest.3735928559.tmp", k_EFile, true },
		{ "kestrel_cmd_linuxarm64.installed.0.tmp", k_EFile, true },
		{ "beta.17.tmp", k_EFile, true },
		{ k_strPackageName + ".0badf00d.tmp", k_EFile, true },
		{ "." + k_strPackageName + ".staged", k_EFile, true },
		// Look-alikes.
		{ "x.tmp", k_EFile, false },
		{ "x.12a.tmp", k_EFile, false },
		{ "x..tmp", k_EFile, false },
		{ "x.012.tmp", k_EFile, false },
		{ "x.0BADF00D.tmp", k_EFile, false },
		{ "x.4294967296.tmp", k_EFile, false },
		{ "x.5.tmp.old", k_EFile, false },
		{ ".5.tmp", k_EFile, false },
		{ ".staged", k_EFile, false },
		{ "x.staged", k_EFile, false },
		// The folder's real files, one of them merely ending in ".tmp".
		{ "kestrel_cmd_linuxarm64", k_EFile, false },
		{ "kestrel_cmd_linuxarm64.manifest", k_EFile, false },
		{ "kestrel_cmd_tmp", k_EFile, false },
		{ "kestrel_cmd_linuxarm64.tmp", k_EFile, false },
		{ k_strPackageName, k_EFile, false },
		// Named like a temporary, but not a file the updater made.
		{ "d.5.tmp", k_EDirectory, false },
		{ ".d.staged", k_EDirectory, false },
		{ "l.5.tmp", k_ELink, false },
		{ "l.0badf00d.tmp", k_ELink, false },
	};
	for ( const Case_t &c : rgCases )
	{
		const std::string strPath = strPackage + "/" + c.m_strName;
		if ( c.m_eKind == k_EFile )
		{
			WriteWholeFile( strPath, c.m_strName );
		}
		else if ( c.m_eKind == k_EDirectory )
		{
			ASSERT_EQ( 0, mkdir( strPath.c_str(), 0755 ) ) << c.m_strName;
		}
		else
		{
			ASSERT_EQ( 0, symlink( scratch.Path( "outside" ).c_str(), strPath.c_str() ) ) << c.m_strName;
		}
	}
	// Only the folder itself: not a subfolder of it, nor the install around it.
	WriteWholeFile( strPackage + "/d.5.tmp/inner.5.tmp", "inner" );
	ASSERT_EQ( 0, mkdir( ( strPackage + "/tmp" ).c_str(), 0755 ) );
	WriteWholeFile( strPackage + "/tmp/staged.5.tmp", "staged" );
	WriteWholeFile( strInstall + "/notes.5.tmp", "the user's" );

	std::map< std::string, std::string > expected = ListTree( strPackage );
	int cExpectedRemoved = 0;
	for ( const Case_t &c : rgCases )
	{
		if ( c.m_bRemoved )
		{
			expected.erase( c.m_strName );
			++cExpectedRemoved;
		}
	}
	const std::map< std::string, std::string > expectedInstall = ListTree( strInstall );

	const CSweepRun run( strInstall );
	EXPECT_EQ( cExpectedRemoved, run.m_cRemoved );
	EXPECT_EQ( expected, ListTree( strPackage ) );
	EXPECT_EQ( expectedInstall, ListTree( strInstall ) );
	EXPECT_EQ( "outside", ReadText( scratch.Path( "outside" ) ) );
	// One line for each, in name order.
	std::vector< std::string > vecExpectedLog;
	for ( const Case_t &c : rgCases )
	{
		if ( c.m_bRemoved )
			vecExpectedLog.push_back( "Removed leftover temporary package/" + c.m_strName + "\n" );
	}
	std::sort( vecExpectedLog.begin(), vecExpectedLog.end() );
	EXPECT_EQ( vecExpectedLog, run.m_vecLog );
}

TEST( UpdaterTemporaries, AFolderThatIsMissingOrALinkIsLeftAlone )
{
	struct Case_t
	{
		const char *m_pchName;
		bool m_bLinked;
		const char *m_pchLogged; // the start of the one line logged, or null for none
	};
	const Case_t rgCases[] = {
		{ "missing", false, nullptr },
		{ "a link to a folder", true, "Failed to look for leftover temporaries in package: " },
	};
	for ( const Case_t &c : rgCases )
	{
		SCOPED_TRACE( c.m_pchName );
		CScratchDir scratch;
		ASSERT_TRUE( scratch.IsValid() );
		const std::string strInstall = scratch.Path( "inst" );
		ASSERT_EQ( 0, mkdir( strInstall.c_str(), 0755 ) );
		const std::string strElsewhere = scratch.Path( "elsewhere" );
		ASSERT_EQ( 0, mkdir( strElsewhere.c_str(), 0755 ) );
		WriteWholeFile( strElsewhere + "/x.5.tmp", "elsewhere" );
		if ( c.m_bLinked )
		{
			ASSERT_EQ( 0, symlink( strElsewhere.c_str(), ( strInstall + "/package" ).c_str() ) );
		}

		const CSweepRun run( strInstall );
		EXPECT_EQ( 0, run.m_cRemoved );
		EXPECT_EQ( "elsewhere", ReadText( strElsewhere + "/x.5.tmp" ) );
		if ( !c.m_pchLogged )
		{
			EXPECT_EQ( std::vector< std::string >{}, run.m_vecLog );
		}
		else
		{
			ASSERT_EQ( 1u, run.m_vecLog.size() );
			EXPECT_EQ( 0u, run.m_vecLog[ 0 ].rfind( c.m_pchLogged, 0 ) ) << run.m_vecLog[ 0 ];
		}
	}
}

TEST( UpdaterTemporaries, AFailedRemovalIsLoggedAndTheOthersStillGo )
{
	CScratchDir scratch;
	const std::string strInstall = scratch.Path( "inst" );
	const std::string strPackage = strInstall + "/package";
	ASSERT_TRUE( BMakeInstallWithPackageFolder( scratch, strInstall ) );
	// Swept in name order: the first removal is the one that fails.
	const std::vector< std::string > vecNames = { "a.manifest.1.tmp", "b.installed.2.tmp", "c.zip.0badf00d.tmp" };
	for ( const std::string &strName : vecNames )
		WriteWholeFile( strPackage + "/" + strName, strName );

	CUpdaterFaultScope fault( "enospc:1" );
	const CSweepRun run( strInstall );
	EXPECT_EQ( 2, run.m_cRemoved );
	EXPECT_EQ( ( std::map< std::string, std::string >{ { "a.manifest.1.tmp", "f:a.manifest.1.tmp" } } ), ListTree( strPackage ) );
	const std::vector< std::string > vecExpectedLog = {
		"Failed to remove leftover temporary package/a.manifest.1.tmp: No space left on device\n",
		"Removed leftover temporary package/b.installed.2.tmp\n",
		"Removed leftover temporary package/c.zip.0badf00d.tmp\n",
	};
	EXPECT_EQ( vecExpectedLog, run.m_vecLog );
	EXPECT_EQ( ( std::vector< std::string >{ "unlink package/a.manifest.1.tmp", "unlink package/b.installed.2.tmp",
				   "unlink package/c.zip.0badf00d.tmp" } ),
		GetUpdaterFileOpTrace() );
}

} // namespace
