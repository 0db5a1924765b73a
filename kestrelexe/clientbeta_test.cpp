// The client beta: platform rules, the beta file, the start-up switches and changes at run time, with
// beta names never reaching a path outside the package directory, and the beta file's folder given to
// the install's owner on a descriptor only.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "kestrelexe/bootstraplogfile.h"
#include "kestrelexe/clientbeta.h"
#include "kestrelexe/testupdater/updatertestscope.h"
#include "kestrelexe/updaterfilelocations.h"
#include "raro1/testsupport/scratchdir.h"
#include "raro1/testsupport/syscalltrace.h"

namespace
{

// The rules test asks the free functions what a platform makes of a beta name. The other tests
// each build CClientBeta objects over a scratch install and compare what they report with the beta
// file, the manifest copies and the log. An object has several answers to keep apart:
// GetClientBeta is the beta of this session, GetCurrentClientBeta the one opted in to, and
// GetStartupClientBeta the one in force after the switches. The tests load the file before
// applying switches, and use a fresh object on the same directory to stand for the next start.
const char k_szVisorDefault[] = "linux_arm64_beta_e1b7c4a9d2f06e3b8a5c7d1";
// Begins like the accepted "godwit_x" yet expects a reset, so this one name has to be matched
// whole, apart from the prefix rule.
const char k_szSlateLocked[] = "godwit_stable_c7e2a9f40b1d83e6a5f2c90d7b4e1a38f6d2b057";

TEST( ClientBetaRules, ResetDependsOnPlatformAndName )
{
	const EClientBetaPlatform visor = k_EClientBetaPlatformKestrelVisor;
	const EClientBetaPlatform slate = k_EClientBetaPlatformKestrelSlate;
	const EClientBetaPlatform chromeos = k_EClientBetaPlatformChromeOS;
	const EClientBetaPlatform other = k_EClientBetaPlatformOther;
	struct Case_t
	{
		EClientBetaPlatform m_ePlatform;
		const char *m_pchBeta;
		bool m_bReset;
	};
	// Names and prefixes are compared without regard to case and only as far as the shorter one
	// goes. "linux" is used up before it differs from "linux_arm64_beta", while "linux_x86"
	// departs from it at the seventh character and resets. An empty name would agree with every
	// prefix that way, so the rows where it resets show that it is handled on its own.
	const Case_t cases[] = {
		{ visor, "", true },
		{ visor, "linux_arm64_beta", false },
		{ visor, "LINUX_ARM64_x", false },
		{ visor, "dunlin_preview", false },
		{ visor, "linux", false }, // the start of a prefix agrees with it
		{ visor, "linux_x86", true },
		{ visor, "public_beta", true },
		{ slate, "", true },
		{ slate, "kestrelslate_x", false },
		{ slate, "godwit_x", false },
		{ slate, "kestrel", false },
		{ slate, k_szSlateLocked, true },
		{ slate, "GODWIT_STABLE_c7e2a9f40b1d83e6a5f2c90d7b4e1a38f6d2b057", false }, // the locked name is case-sensitive
		{ slate, "dunlin_x", true },
		{ chromeos, "", true },
		{ chromeos, "chromeos_public", false },
		{ chromeos, "chrome", false },
		{ chromeos, "linux_arm64_beta", true },
		{ other, "", false },
		{ other, "anything", false },
	};
	for ( const Case_t &c : cases )
	{
		SCOPED_TRACE( std::to_string( c.m_ePlatform ) + " '" + c.m_pchBeta + "'" );
		EXPECT_EQ( BShouldResetClientBetaOn( c.m_ePlatform, c.m_pchBeta, false ), c.m_bReset );
		// With the last argument true every row resets, even those of the platform that otherwise
		// never does.
		EXPECT_TRUE( BShouldResetClientBetaOn( c.m_ePlatform, c.m_pchBeta, true ) );
	}
	EXPECT_STREQ( GetDefaultClientBeta( visor ), k_szVisorDefault );
	EXPECT_STREQ( GetDefaultClientBeta( slate ), "kestrelslate_stable" );
	EXPECT_STREQ( GetDefaultClientBeta( chromeos ), "chromeos_public_4b8f1e6d2c9a07f3e5b1d8c6a2f4e09b7d3c5a1e" );
	EXPECT_STREQ( GetDefaultClientBeta( other ), "" );
}

// An install directory as the current directory, with its bootstrap log open beside it.
class ClientBetaTest : public ::testing::Test
{
protected:
	// A failed ASSERT in here makes gtest skip the test body, so the tests can rely on the
	// directories, the working directory and the log being ready.
	void SetUp() override
	{
		ASSERT_TRUE( m_Dir.IsValid() );
		m_strInstall = m_Dir.Path( "install" );
		ASSERT_EQ( mkdir( m_strInstall.c_str(), 0755 ), 0 );
		// The beta file and the manifest copies are written straight into this directory by the
		// tests, so it has to exist before them.
		ASSERT_EQ( mkdir( Path( "package" ).c_str(), 0755 ), 0 );
		m_pCwd = std::make_unique< CWorkingDirScope >( m_strInstall );
		ASSERT_TRUE( m_pCwd->BChanged() );
		ASSERT_TRUE( m_Log.BOpenInDirectoryForTesting( m_Dir.Dir().c_str() ) );
	}

	std::string Path( const std::string &strName ) const { return m_strInstall + "/" + strName; }
	std::string BetaFile() const { return Path( "package/beta" ); }
	// access follows symbolic links, so a link whose target is gone counts as absent; the link
	// test uses lstat for that reason.
	bool BExists( const std::string &strPath ) const { return access( strPath.c_str(), F_OK ) == 0; }
	// Flushes first, so that lines still buffered are in the file when it is read. The text covers
	// the whole test so far, not only the last object's lines.
	std::string Log()
	{
		m_Log.Flush();
		return ReadText( m_Dir.Path( "bootstrap_log.txt" ) );
	}
	// Takes the path from the same function the updater uses, so the tests hold no second copy of
	// the naming scheme.
	std::string ManifestCopy( const char *pchBeta ) const
	{
		char szPath[ k_cchUpdaterPath ];
		GetInstalledManifestPath( szPath, sizeof( szPath ), m_strInstall.c_str(), pchBeta );
		return szPath;
	}
	// Fixes the platform before anything else is called, so the result does not depend on the
	// machine running the test. Nothing is loaded yet; that is left to the caller.
	std::unique_ptr< CClientBeta > MakeBeta( EClientBetaPlatform ePlatform )
	{
		auto pBeta = std::make_unique< CClientBeta >( m_Log, m_strInstall.c_str() );
		pBeta->SetPlatformForTesting( ePlatform );
		return pBeta;
	}

	// Members are destroyed in reverse order, so the log and the working directory scope are gone
	// before the scratch directory is. Keep this one first.
	CScratchDir m_Dir;
	std::string m_strInstall;
	std::unique_ptr< CWorkingDirScope > m_pCwd;
	CBootstrapLogFile m_Log;
};

TEST_F( ClientBetaTest, BetaFileKeepsOnlyNameCharactersAndOversizedFilesAreIgnored )
{
	CUpdaterCommandLineScope args( {} );
	struct Case_t
	{
		std::string m_strFile;
		const char *m_pchBeta;
	};
	// Hyphens, dots, slashes, blanks and the line end are dropped: "my-beta 1\n" leaves "mybeta1"
	// and "-./ \n" leaves nothing. The last two rows sit on either side of the size limit: 4095
	// bytes are taken whole, 4096 are ignored altogether rather than cut.
	const Case_t cases[] = {
		{ "my-beta 1\n", "mybeta1" },
		{ "-./ \n", "" },
		{ std::string( 4095, 'a' ), nullptr }, // nullptr: the file's own 4095 letters
		{ std::string( 4096, 'a' ), "" },
	};
	for ( const Case_t &c : cases )
	{
		SCOPED_TRACE( c.m_strFile.substr( 0, 12 ) );
		WriteWholeFile( BetaFile(), c.m_strFile );
		auto pBeta = MakeBeta( k_EClientBetaPlatformOther );
		pBeta->LoadClientBetaFromFile();
		const std::string strExpected = c.m_pchBeta ? c.m_pchBeta : c.m_strFile;
		EXPECT_EQ( std::string( pBeta->GetClientBeta().Get() ), strExpected );
		EXPECT_EQ( std::string( pBeta->GetCurrentClientBeta().Get() ), strExpected );
	}
	// The log is shared by all the objects of the loop, so one look after it is enough to find the
	// first row's line.
	EXPECT_NE( Log().find( "] Opted in to client beta 'mybeta1' via beta file\r\n" ), std::string::npos );
}

TEST_F( ClientBetaTest, PlatformDefaultIsChosenAndWrittenOnlyWherePlatformsHaveOne )
{
	CUpdaterCommandLineScope args( {} );
	// With no file and no platform default there is nothing to choose, and loading must not leave
	// a file behind.
	MakeBeta( k_EClientBetaPlatformOther )->LoadClientBetaFromFile();
	EXPECT_FALSE( BExists( BetaFile() ) );

	// The same missing file on a platform with a default: the default is chosen and also saved, so
	// the next start finds it in the file.
	auto pBeta = MakeBeta( k_EClientBetaPlatformKestrelVisor );
	pBeta->LoadClientBetaFromFile();
	EXPECT_STREQ( pBeta->GetClientBeta().Get(), k_szVisorDefault );
	EXPECT_EQ( ReadText( BetaFile() ), k_szVisorDefault );
	EXPECT_NE( Log().find( std::string( "] Client beta changed from '' to '" ) + k_szVisorDefault + "'\r\n" ), std::string::npos );

	// A beta the platform does not allow is replaced too.
	WriteWholeFile( BetaFile(), "public_beta" );
	auto pReplaced = MakeBeta( k_EClientBetaPlatformKestrelVisor );
	pReplaced->LoadClientBetaFromFile();
	EXPECT_STREQ( pReplaced->GetCurrentClientBeta().Get(), k_szVisorDefault );
}

TEST_F( ClientBetaTest, ClearBetaSwitchDeletesTheFileOnAPlainSystem )
{
	CUpdaterCommandLineScope args( { "-clearbeta" } );
	// This platform accepts any name, so without the switch "y" would be loaded; only the switch
	// can explain the empty result.
	WriteWholeFile( BetaFile(), "y" );
	auto pBeta = MakeBeta( k_EClientBetaPlatformOther );
	pBeta->LoadClientBetaFromFile();
	EXPECT_FALSE( BExists( BetaFile() ) );
	EXPECT_STREQ( pBeta->GetClientBeta().Get(), "" );
	EXPECT_STREQ( pBeta->GetCurrentClientBeta().Get(), "" );
}

TEST_F( ClientBetaTest, SessionSwitchOverridesOnlyThisSessionAndSetSwitchPersists )
{
	CUpdaterCommandLineScope args( {} );
	WriteWholeFile( BetaFile(), "y" );
	auto pSession = MakeBeta( k_EClientBetaPlatformOther );
	pSession->LoadClientBetaFromFile();
	// The first argument is the session's beta, the second the lasting one. Here only the session
	// moves to "x", while the opt-in and the file stay at "y".
	pSession->ApplyCommandLineBetas( "x", nullptr );
	EXPECT_STREQ( pSession->GetClientBeta().Get(), "x" );
	EXPECT_STREQ( pSession->GetCurrentClientBeta().Get(), "y" );
	EXPECT_STREQ( pSession->GetStartupClientBeta().Get(), "x" );
	EXPECT_EQ( ReadText( BetaFile() ), "y" );
	EXPECT_NE( Log().find( "Overriding client beta for this session from 'y' to 'x' (clientbeta flag)\r\n" ), std::string::npos );

	// A new start on the same file. The session's "x" was never saved, so the change logged below
	// still begins at 'y'.
	auto pSet = MakeBeta( k_EClientBetaPlatformOther );
	pSet->LoadClientBetaFromFile();
	pSet->ApplyCommandLineBetas( nullptr, "z" );
	EXPECT_STREQ( pSet->GetClientBeta().Get(), "z" );
	EXPECT_STREQ( pSet->GetCurrentClientBeta().Get(), "z" );
	EXPECT_STREQ( pSet->GetStartupClientBeta().Get(), "z" );
	EXPECT_EQ( ReadText( BetaFile() ), "z" );
	// Two lines are expected for the one switch: one says which flag asked for the change, the
	// other comes from the change itself.
	const std::string strLog = Log();
	EXPECT_NE( strLog.find( "Changing client beta from 'y' (beta file) to 'z' (changebeta flag)\r\n" ), std::string::npos );
	EXPECT_NE( strLog.find( "Client beta changed from 'y' to 'z'\r\n" ), std::string::npos );
}

TEST_F( ClientBetaTest, ChangingTheBetaDropsTheOldManifestCopyButTheSameNameKeepsIt )
{
	CUpdaterCommandLineScope args( {} );
	auto pBeta = MakeBeta( k_EClientBetaPlatformOther );
	pBeta->SetClientBeta( "b1" );
	WriteWholeFile( ManifestCopy( "b1" ), "manifest of b1" );
	// Changes the file behind the object's back. Setting the same name again must still rewrite
	// it, so the object may not skip the write because its own name is unchanged.
	WriteWholeFile( BetaFile(), "stale" );

	pBeta->SetClientBeta( "b1" );
	EXPECT_TRUE( BExists( ManifestCopy( "b1" ) ) );
	EXPECT_EQ( ReadText( BetaFile() ), "b1" );
	// The old name in this line is the object's own 'b1', not the "stale" that stood in the file.
	EXPECT_NE( Log().find( "Client beta changed from 'b1' to 'b1'\r\n" ), std::string::npos );

	pBeta->SetClientBeta( "b2" );
	EXPECT_FALSE( BExists( ManifestCopy( "b1" ) ) );
	EXPECT_EQ( ReadText( BetaFile() ), "b2" );

	// An empty name is saved by deleting the file, not by writing an empty one.
	pBeta->SetClientBeta( "" );
	EXPECT_FALSE( BExists( BetaFile() ) );
	EXPECT_STREQ( pBeta->GetCurrentClientBeta().Get(), "" );
}

TEST_F( ClientBetaTest, BetaNamesNeverReachAPathOutsideThePackageDirectory )
{
	CUpdaterCommandLineScope args( {} );
	struct Case_t
	{
		const char *m_pchName;
		const char *m_pchBeta;
	};
	// Only the characters allowed in a name survive, so "../../etc" becomes "etc" and "a/b"
	// becomes "ab". The last row leaves nothing, which SetClientBeta takes as leaving the beta.
	const Case_t cases[] = { { "../../etc", "etc" }, { "a/b", "ab" }, { "../", "" } };
	for ( const Case_t &c : cases )
	{
		SCOPED_TRACE( c.m_pchName );
		auto pBeta = MakeBeta( k_EClientBetaPlatformOther );
		// Starts each row from a known beta, so that the "../" row shows a real change from "old"
		// to none.
		pBeta->SetClientBeta( "old" );
		pBeta->SetClientBeta( c.m_pchName );
		EXPECT_STREQ( pBeta->GetClientBeta().Get(), c.m_pchBeta );
		EXPECT_EQ( ReadText( BetaFile() ), c.m_pchBeta );

		// Switch values that leave nothing change nothing.
		pBeta->ApplyCommandLineBetas( "../..", "/" );
		EXPECT_STREQ( pBeta->GetClientBeta().Get(), c.m_pchBeta );
		EXPECT_STREQ( pBeta->GetStartupClientBeta().Get(), c.m_pchBeta );
	}
	// Where the raw names would have led: "package/../../etc" is "etc" beside the install
	// directory, and "a/b" would need a folder "a".
	EXPECT_FALSE( BExists( m_Dir.Path( "etc" ) ) );
	EXPECT_FALSE( BExists( Path( "a" ) ) );
	EXPECT_FALSE( BExists( Path( "package/a" ) ) );
}

TEST_F( ClientBetaTest, LinksPlantedAtTheBetaFileAreNeitherReadNorWrittenThrough )
{
	CUpdaterCommandLineScope args( {} );
	const std::string strVictim = m_Dir.Path( "victim" );
	// The text is made of name characters only, so if the link were followed it would turn up
	// whole as the beta and in the log.
	WriteWholeFile( strVictim, "secret123" );
	ASSERT_EQ( symlink( strVictim.c_str(), BetaFile().c_str() ), 0 );

	auto pBeta = MakeBeta( k_EClientBetaPlatformOther );
	pBeta->LoadClientBetaFromFile();
	EXPECT_STREQ( pBeta->GetClientBeta().Get(), "" );
	EXPECT_EQ( Log().find( "secret123" ), std::string::npos );

	pBeta->SetClientBeta( "new" );
	EXPECT_EQ( ReadText( strVictim ), "secret123" );
	// lstat looks at the name itself; stat would follow a link still standing there and report the
	// victim as a regular file.
	struct stat st;
	ASSERT_EQ( lstat( BetaFile().c_str(), &st ), 0 );
	EXPECT_TRUE( S_ISREG( st.st_mode ) );
	EXPECT_EQ( ReadText( BetaFile() ), "new" );
}

TEST_F( ClientBetaTest, BackingOutKeepsTheOptInWhereThePlatformHasNoDefault )
{
	CUpdaterCommandLineScope args( {} );
	auto pPlain = MakeBeta( k_EClientBetaPlatformOther );
	pPlain->SetClientBeta( "b1" );
	pPlain->BackOutOfClientBeta();
	// The session leaves the beta but the opt-in and the file keep "b1", so a later start tries it
	// again.
	EXPECT_STREQ( pPlain->GetClientBeta().Get(), "" );
	EXPECT_STREQ( pPlain->GetCurrentClientBeta().Get(), "b1" );
	EXPECT_EQ( ReadText( BetaFile() ), "b1" );

	auto pVisor = MakeBeta( k_EClientBetaPlatformKestrelVisor );
	// Agrees with the visor's prefix, so the platform rule allows it and only the backing out can
	// bring the default in.
	pVisor->SetClientBeta( "linux_arm64_gone" );
	pVisor->BackOutOfClientBeta();
	EXPECT_STREQ( pVisor->GetClientBeta().Get(), k_szVisorDefault );
	EXPECT_STREQ( pVisor->GetCurrentClientBeta().Get(), k_szVisorDefault );
	EXPECT_EQ( ReadText( BetaFile() ), k_szVisorDefault );
}

// Run as root in an install of another user's, the beta file's folder becomes that user's with fchown on
// a descriptor of it, never by path: a link that user put at the folder's name (a hard link to root's
// file, a symbolic link to root's folder) keeps its target root's.
TEST_F( ClientBetaTest, TheBetaFoldersOwnerIsGivenOnADescriptorNeverThroughALinkAtItsName )
{
	if ( geteuid() != 0 )
		GTEST_SKIP() << "needs root";
	CUpdaterCommandLineScope args( {} );
	constexpr uid_t k_uidOwner = 1000;
	// Only the install directory changes hands, and the -1 leaves its group alone. The package
	// folder is still root's, which gives SetClientBeta an owner to correct.
	ASSERT_EQ( chown( m_strInstall.c_str(), k_uidOwner, gid_t( -1 ) ), 0 );
	// The change runs in a child so that its system calls can be recorded. What it does to the
	// files stays visible here, but its objects do not.
	const SyscallTrace_t trace = TraceSyscallsInChild( "/chown", [ & ] {
		MakeBeta( k_EClientBetaPlatformOther )->SetClientBeta( "new" );
		return true;
	} );
	if ( !trace.m_strNotTraced.empty() )
	{
		GTEST_SKIP() << trace.m_strNotTraced;
	}
	// Exactly one ownership call may appear: a second one by path would fail here even if the
	// folder ended up with the right owner.
	ASSERT_EQ( trace.m_vecCalls.size(), 1u );
	EXPECT_EQ( trace.m_vecCalls[ 0 ].rfind( "fchown(", 0 ), 0u ) << trace.m_vecCalls[ 0 ];
	EXPECT_EQ( FirstDescriptorPath( trace.m_vecCalls[ 0 ] ), Path( "package" ) ) << trace.m_vecCalls[ 0 ];
	struct stat st;
	ASSERT_EQ( stat( Path( "package" ).c_str(), &st ), 0 );
	EXPECT_EQ( st.st_uid, k_uidOwner );
	EXPECT_EQ( ReadText( BetaFile() ), "new" );

	for ( const bool bHardLink : { true, false } )
	{
		SCOPED_TRACE( bHardLink ? "a hard link to root's file" : "a symbolic link to root's folder" );
		const std::string strVictim = m_Dir.Path( bHardLink ? "victim" : "victimdir" );
		if ( bHardLink )
		{
			WriteWholeFile( strVictim, "root's" );
		}
		else
		{
			ASSERT_EQ( mkdir( strVictim.c_str(), 0700 ), 0 );
		}
		// For a symbolic link remove_all takes away the link and not what it names. The first pass
		// removes the real folder left by the traced run.
		std::filesystem::remove_all( Path( "package" ) );
		ASSERT_EQ( bHardLink ? link( strVictim.c_str(), Path( "package" ).c_str() ) : symlink( strVictim.c_str(), Path( "package" ).c_str() ), 0 );
		MakeBeta( k_EClientBetaPlatformOther )->SetClientBeta( "new" );
		// The hard link and the victim are one inode, so a change of owner made through either
		// name would show here.
		ASSERT_EQ( stat( strVictim.c_str(), &st ), 0 );
		EXPECT_EQ( st.st_uid, 0u );
		if ( bHardLink )
		{
			EXPECT_EQ( ReadText( strVictim ), "root's" );
		}
		// Takes away just the planted name, so the victim is left for the next line and the name
		// is free for the next pass.
		unlink( Path( "package" ).c_str() );
		std::filesystem::remove_all( strVictim );
	}
}

TEST_F( ClientBetaTest, ChangesNeedAWritableInstallDirAndOnChromeOSNoSessionSwitch )
{
	{
		CUpdaterCommandLineScope args( {} );
		EXPECT_TRUE( MakeBeta( k_EClientBetaPlatformOther )->BCanSetClientBeta() );
		EXPECT_TRUE( MakeBeta( k_EClientBetaPlatformChromeOS )->BCanSetClientBeta() );
	}
	CUpdaterCommandLineScope args( { "-clientbeta", "x" } );
	// The same switch is no hindrance on a plain system; only ChromeOS refuses changes during such
	// a session.
	EXPECT_TRUE( MakeBeta( k_EClientBetaPlatformOther )->BCanSetClientBeta() );
	EXPECT_FALSE( MakeBeta( k_EClientBetaPlatformChromeOS )->BCanSetClientBeta() );
}

} // namespace
