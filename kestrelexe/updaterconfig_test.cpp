// The configuration file: its line rules, where it is looked for, and what it sets process-wide.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <vector>
#include <string>

#include "kestrelexe/bootstrapperversion.h"
#include "kestrelexe/testupdater/updatertestscope.h"
#include "kestrelexe/updaterconfig.h"
#include "raro1/testsupport/scratchdir.h"
#include "raro1/testsupport/scopedenv.h"

namespace
{

// Tests the config reader at two levels: single lines passed straight to ApplyConfigFileLine, then
// whole files found and read by LoadUpdaterConfigFile in a scratch directory. Each case starts
// from a fresh UpdaterConfigFile_t, because applied lines only set flags, overwrite values or
// append hosts and never clear what an earlier line left. The file tests set or unset
// KESTREL_CLIENT_CONFIG_FILE themselves, since that variable is consulted before the install
// directory. The bootstrapper version is process-wide rather than part of the config, so the test
// that loads one resets it before and after.
struct Effects_t
{
	bool m_bSuppressed;
	bool m_bNoBootstrapperUpdate;
	bool m_bInhibitUpdateOnLaunch;
	int m_nUniverse;
	int m_cHosts;
	// A line that really sets -1 would look the same as no version line, so the negative case in
	// the table uses -45.
	long long m_nVersion; // -1: not set
};

// Flattens a config into values that a table row can spell out. Hosts are reduced to their count,
// so a host's own fields need a separate check.
Effects_t EffectsOf( const UpdaterConfigFile_t &config )
{
	// Filled by position: the three flags are all bool, so swapping two of them here or in the
	// struct would still compile and compare the wrong effects.
	return { config.m_bUpdateSuppressed,	   config.m_bNoBootstrapperUpdate, config.m_bInhibitUpdateOnLaunch,
			 int( config.m_eUniverse ),		   config.m_vecHosts.Count(),
			 config.m_bHasBootstrapperVersion ? config.m_nBootstrapperVersion : -1 };
}

// All six effects are compared for every line, so a line that also sets off a rule it should not
// match fails too.
TEST( UpdaterConfig, EachLineIsTestedCaselesslyAgainstEveryRule )
{
	const std::string strLegacyKey = "GeneralDirectoryServer_FindServerIPAddrPorts=";
	struct Case_t
	{
		std::string m_strLine;
		Effects_t m_Expected;
	};
	const Case_t cases[] = {
		{ "# DisableDownloads=enable", { false, false, false, 0, 0, -1 } },
		{ "  disabledownloads=ENABLE \t", { true, true, false, 0, 0, -1 } },
		{ "BootStrapperInhibitAll=enable", { true, true, false, 0, 0, -1 } },
		{ "BootStrapperInhibitAll=disable", { false, false, false, 0, 0, -1 } },
		{ "enable: bootstrapperinhibitall", { true, true, false, 0, 0, -1 } },
		{ "BootStrapperInhibitClientChecksum=enable", { false, true, false, 0, 0, -1 } },
		{ "BootStrapperInhibitBootstrapperChecksum=Enable", { false, true, false, 0, 0, -1 } },
		{ "BootStrapperInhibitUpdateOnLaunch=enable", { false, false, true, 0, 0, -1 } },
		{ "BootStrapperInhibitUpdateOnLaunch", { false, false, false, 0, 0, -1 } },
		{ "ClientDownloadHost = myhost ", { false, false, false, 0, 1, -1 } },
		{ "ClientDownloadHost myhost", { false, false, false, 0, 0, -1 } },
		// What is left after the '=' must be able to name a host: nothing, or text holding a blank or a
		// control character (a lone carriage return of a file with old line ends), is no host.
		{ "ClientDownloadHost=", { false, false, false, 0, 0, -1 } },
		{ "ClientDownloadHost= \t ", { false, false, false, 0, 0, -1 } },
		{ "ClientDownloadHost=my\rhost", { false, false, false, 0, 0, -1 } },
		{ "ClientDownloadHost=my host", { false, false, false, 0, 0, -1 } },
		{ "ClientDownloadHost=my\x7fhost", { false, false, false, 0, 0, -1 } },
		{ "ClientDownloadHost=myhost:8080", { false, false, false, 0, 1, -1 } },
		{ "BootStrapperVersion=123", { false, false, false, 0, 0, 123 } },
		{ "BootStrapperVersion=x=-45", { false, false, false, 0, 0, -45 } },
		{ "Universe=beta", { false, false, false, 2, 0, -1 } },
		{ "universe=PUBLIC", { false, false, false, 1, 0, -1 } },
		{ "Universe=internal", { false, false, false, 3, 0, -1 } },
		{ "Universe=dev", { false, false, false, 4, 0, -1 } },
		{ "Universe=other", { false, false, false, 0, 0, -1 } },
		// The legacy key: one of the two internal servers, a public address, or another private one.
		{ strLegacyKey + k_szLegacyBetaDirectoryServer + ":27038", { false, false, false, 2, 0, -1 } },
		{ strLegacyKey + k_szLegacyInternalDirectoryServer + ":27038", { false, false, false, 3, 0, -1 } },
		{ strLegacyKey + "203.0.113.5:27038", { false, false, false, 1, 0, -1 } },
		{ strLegacyKey + k_szLegacyDirectoryServerPrefix + "9.9:27038", { false, false, false, 0, 0, -1 } },
	};
	for ( const Case_t &c : cases )
	{
		SCOPED_TRACE( c.m_strLine );
		UpdaterConfigFile_t config;
		// The line is trimmed in place, so it needs a writable copy; the table is const.
		std::string strLine = c.m_strLine;
		ApplyConfigFileLine( strLine.data(), config );
		const Effects_t got = EffectsOf( config );
		EXPECT_EQ( got.m_bSuppressed, c.m_Expected.m_bSuppressed );
		EXPECT_EQ( got.m_bNoBootstrapperUpdate, c.m_Expected.m_bNoBootstrapperUpdate );
		EXPECT_EQ( got.m_bInhibitUpdateOnLaunch, c.m_Expected.m_bInhibitUpdateOnLaunch );
		EXPECT_EQ( got.m_nUniverse, c.m_Expected.m_nUniverse );
		EXPECT_EQ( got.m_cHosts, c.m_Expected.m_cHosts );
		EXPECT_EQ( got.m_nVersion, c.m_Expected.m_nVersion );
	}

	// The table only counts hosts; this checks the entry itself. Trimming the line drops the last
	// blank, the value after '=' is then " myhost", and trimming the host leaves "myhost".
	UpdaterConfigFile_t config;
	char szLine[] = "ClientDownloadHost = myhost ";
	ApplyConfigFileLine( szLine, config );
	ASSERT_EQ( config.m_vecHosts.Count(), 1 );
	const ClientDownloadHost_t &host = config.m_vecHosts[ 0 ];
	EXPECT_STREQ( host.m_strHost.Get(), "myhost" );
	EXPECT_STREQ( host.m_strBaseURL.Get(), "/client/" );
	EXPECT_FALSE( host.m_bHTTPS );
	EXPECT_EQ( int( host.m_eRealm ), 1 );
	EXPECT_EQ( host.m_nWeight, 999 );
	EXPECT_STREQ( host.m_strSource.Get(), "ClientDownloadHost in Kestrel.cfg" );
}

// The steps build on each other: a file removed in one step stays gone for the later ones, so
// their order matters. The two install names differ only in case, so the test needs a file system
// that tells them apart.
TEST( UpdaterConfig, FileIsLookedForInOrderAndTheLastTriedPathIsKept )
{
	CScratchDir dir;
	ASSERT_TRUE( dir.IsValid() );
	const std::string strEnvFile = dir.Path( "env.cfg" );
	const std::string strLower = dir.Path( "kestrel.cfg" );
	const std::string strUpper = dir.Path( "Kestrel.cfg" );
	const std::string strMissing = dir.Path( "missing.cfg" );
	// Each file names a different universe, so the number read back tells which file was used: 2
	// for the environment's, 3 for kestrel.cfg, 4 for Kestrel.cfg.
	WriteWholeFile( strEnvFile, "Universe=beta\n" );
	WriteWholeFile( strLower, "Universe=internal\n" );
	WriteWholeFile( strUpper, "Universe=dev\n" );

	struct Step_t
	{
		const char *m_pchEnv;   // null: unset
		const char *m_pchRemove; // removed before this step (null: nothing)
		bool m_bRead;
		int m_nUniverse;
		// Checked even when nothing could be read: the last step fails to load, yet still expects
		// the path of Kestrel.cfg.
		std::string m_strTried;
	};
	const Step_t steps[] = {
		{ strEnvFile.c_str(), nullptr, true, 2, strEnvFile },
		{ nullptr, nullptr, true, 3, strLower },
		{ strMissing.c_str(), nullptr, true, 3, strLower },
		{ nullptr, strLower.c_str(), true, 4, strUpper },
		{ nullptr, strUpper.c_str(), false, 0, strUpper },
	};
	for ( const Step_t &step : steps )
	{
		SCOPED_TRACE( step.m_strTried );
		if ( step.m_pchRemove )
		{
			ASSERT_EQ( unlink( step.m_pchRemove ), 0 );
		}
		CScopedEnv env( "KESTREL_CLIENT_CONFIG_FILE", step.m_pchEnv );
		UpdaterConfigFile_t config;
		EXPECT_EQ( LoadUpdaterConfigFile( dir.Dir().c_str(), config ), step.m_bRead );
		EXPECT_EQ( int( config.m_eUniverse ), step.m_nUniverse );
		EXPECT_STREQ( config.m_strConfigFile.Get(), step.m_strTried.c_str() );
	}
}

// Only a regular file is read, and never waited on: a pipe at a name is passed over with a line naming
// it. The install's own file is taken by its own name; the file the environment names may be a link.
TEST( UpdaterConfig, OnlyARegularFileIsReadAndTheInstallsOwnNameIsNotFollowed )
{
	CScratchDir dir;
	ASSERT_TRUE( dir.IsValid() );
	const std::string strTarget = dir.Path( "target.cfg" );
	const std::string strEnvFile = dir.Path( "env.cfg" );
	const std::string strLower = dir.Path( "kestrel.cfg" );
	const std::string strUpper = dir.Path( "Kestrel.cfg" );
	// The link target says 2 and Kestrel.cfg says 4, so the universe shows whether a link was
	// followed or passed over.
	WriteWholeFile( strTarget, "Universe=beta\n" );
	WriteWholeFile( strUpper, "Universe=dev\n" );
	struct Case_t
	{
		const char *m_pchName;
		bool m_bEnvIsLink;  // else a pipe at the environment's name
		bool m_bLowerIsLink; // else a pipe at kestrel.cfg
		int m_nUniverse;
		// In the order the names are tried, the environment's first.
		std::vector< std::string > m_vecNotRead;
	};
	// In the first case the load succeeds at the environment's name, so the pipe at kestrel.cfg is
	// never reached and leaves no note.
	const Case_t rgCases[] = {
		{ "a link named by the environment is read", true, false, 2, {} },
		{ "pipes at both names are passed over", false, false, 4,
			{ "Config file " + strEnvFile + " not used: found a pipe where a file belongs",
				"Config file " + strLower + " not used: found a pipe where a file belongs" } },
		{ "a link at the install's own name is not followed", false, true, 4,
			{ "Config file " + strEnvFile + " not used: found a pipe where a file belongs",
				"Config file " + strLower + " not used: found a symbolic link to 'target.cfg' where a file belongs" } },
	};
	for ( const Case_t &c : rgCases )
	{
		SCOPED_TRACE( c.m_pchName );
		// symlink and mkfifo fail on a name that exists, so the previous case's entries go first.
		// The results are not checked because in the first round there is nothing to remove.
		unlink( strEnvFile.c_str() );
		unlink( strLower.c_str() );
		// The relative target resolves against the link's own directory, and is the text the
		// expected note quotes.
		ASSERT_EQ( c.m_bEnvIsLink ? symlink( "target.cfg", strEnvFile.c_str() ) : mkfifo( strEnvFile.c_str(), 0644 ), 0 );
		ASSERT_EQ( c.m_bLowerIsLink ? symlink( "target.cfg", strLower.c_str() ) : mkfifo( strLower.c_str(), 0644 ), 0 );
		CScopedEnv env( "KESTREL_CLIENT_CONFIG_FILE", strEnvFile.c_str() );
		UpdaterConfigFile_t config;
		// Bounded: a load that waits on a pipe is let go by a writer, and fails the case.
		std::future< bool > loaded = std::async( std::launch::async, [ & ] { return LoadUpdaterConfigFile( dir.Dir().c_str(), config ); } );
		if ( loaded.wait_for( std::chrono::seconds( 10 ) ) != std::future_status::ready )
		{
			ADD_FAILURE() << "the load waited on a pipe";
			// Opening the write end releases a reader blocked in its open, and closing it gives
			// that reader end of file. O_NONBLOCK makes the open fail at once on a pipe nobody is
			// reading, instead of blocking this thread as well.
			for ( const std::string &strPipe : { strEnvFile, strLower } )
				close( open( strPipe.c_str(), O_WRONLY | O_NONBLOCK ) );
		}
		// The loading thread writes config by reference, so it may be read only after get() has
		// returned.
		EXPECT_TRUE( loaded.get() );
		EXPECT_EQ( int( config.m_eUniverse ), c.m_nUniverse );
		std::vector< std::string > vecNotRead;
		for ( const CUtlString &strLine : config.m_vecNotRead )
			vecNotRead.push_back( strLine.Get() );
		EXPECT_EQ( vecNotRead, c.m_vecNotRead );
	}
}

TEST( UpdaterConfig, WholeFileAppliesEveryLineAndSetsTheBootstrapperVersion )
{
	CScratchDir dir;
	ASSERT_TRUE( dir.IsValid() );
	// A line longer than the read buffer arrives in pieces, each taken as a line: the key at its end
	// still counts.
	const std::string strLong = std::string( 1100, 'x' ) + " DisableDownloads=enable";
	// fgets takes at most 1023 characters into the 1024-byte buffer: the first piece of the long
	// line is 1023 x's, the second the other 77 and the whole key. A key split across that
	// boundary would not match. The carriage return after "first" ends its line and is trimmed
	// away, unlike one inside a host.
	WriteWholeFile( dir.Path( "kestrel.cfg" ), "# BootStrapperInhibitUpdateOnLaunch=enable\n"
											   "BootStrapperVersion=123\n"
											   "ClientDownloadHost=first\r\n"
											   "Universe=beta\n"
											   "ClientDownloadHost=second\n"
											   "Universe=dev\n" + strLong + "\n" );
	CScopedEnv env( "KESTREL_CLIENT_CONFIG_FILE", nullptr );
	// Starting from 0 shows that the 123 read back was set by this load.
	SetBootstrapperVersion( 0 );
	UpdaterConfigFile_t config;
	ASSERT_TRUE( LoadUpdaterConfigFile( dir.Dir().c_str(), config ) );
	EXPECT_EQ( GetBootstrapperVersion(), 123 );
	EXPECT_FALSE( config.m_bInhibitUpdateOnLaunch );
	EXPECT_TRUE( config.m_bUpdateSuppressed );
	// A later universe line replaces an earlier one, beta (2) then dev (4), while host lines add
	// up in file order.
	EXPECT_EQ( int( config.m_eUniverse ), 4 );
	ASSERT_EQ( config.m_vecHosts.Count(), 2 );
	EXPECT_STREQ( config.m_vecHosts[ 0 ].m_strHost.Get(), "first" );
	EXPECT_STREQ( config.m_vecHosts[ 1 ].m_strHost.Get(), "second" );
	SetBootstrapperVersion( 0 );
}

} // namespace
