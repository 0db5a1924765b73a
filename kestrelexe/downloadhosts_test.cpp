// The updater's download hosts: the override URL, the order of the sources, the cache's signature and
// universe, the logged list and the cursor.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestrelexe/downloadhosts.h"
#include "kestrelexe/kestrelupdater.h"
#include "kestrelexe/testtools/contentfixture.h"
#include "kestrelexe/testupdater/updatertestscope.h"
#include "kestrelexe/updaterkeys.h"
#include "kestrelexe/testupdater/updaterclient.h"
#include "raro1/testsupport/scopedenv.h"

// Checks the host list at two levels: the override URL parser on its own, and the whole list as a
// freshly initialised updater builds it. The fixture tests first write a configuration file, and
// where needed a signed hosts cache, into a scratch directory, then point the environment, command
// line and working directory at it before BInit runs. The resulting hosts are compared in order,
// as strings that hold address, source and weight, and the log is searched for the lines that
// explain them. The last test keeps its updater alive to move the cursor past the end of the list
// and back.
static CScratchHome &s_DownloadHostsScratchHome = ScratchHome();

namespace
{
TEST( OverridePackageURL, HostBaseURLAndScheme )
{
	struct Case
	{
		const char *pchURL;
		bool bOk;
		const char *pchHost, *pchBaseURL;
		bool bHTTPS;
	};
	// The first case splits into "h:8080", "a" and "b": the port stays with the host, and the base
	// URL grows from "/" to "/a/" to "/a/b/". With no path the loop adds nothing, so "/" remains.
	const Case cases[] = {
		{ "http://h:8080/a/b", true, "h:8080", "/a/b/", false },
		{ "https://h", true, "h", "/", true },
		{ "https://h/", true, "h", "/", true },
		{ "http://h/a?x=1&y=2", true, "h", "/a/", false },
		// Only the exact scheme "https" asks for TLS.
		{ "HTTPS://h/a", true, "h", "/a/", false },
		{ "ftp://h/a", true, "h", "/a/", false },
		{ "h/a/b", false, "", "", false },
		{ "", false, "", "", false },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pchURL );
		ClientDownloadHost_t host;
		ASSERT_EQ( c.bOk, BParseOverridePackageURL( c.pchURL, &host ) );
		// A refused URL leaves the host unset, so there are no fields to compare.
		if ( !c.bOk )
			continue;
		EXPECT_STREQ( c.pchHost, host.m_strHost.Get() );
		EXPECT_STREQ( c.pchBaseURL, host.m_strBaseURL.Get() );
		EXPECT_EQ( c.bHTTPS, host.m_bHTTPS );
		EXPECT_EQ( 999, host.m_nWeight );
		EXPECT_STREQ( "-overridepackageurl", host.m_strSource.Get() );
	}
}

// An updater built with a configuration file and command line of its own, its hosts cache (if any)
// in its own working directory.
class DownloadHostsTest : public ::testing::Test
{
protected:
	void WriteConfig( const std::string &strText ) { WriteWholeFile( m_Dir.Path( "admin.cfg" ), strText ); }
	// The file's universe and the signer's are separate, so a test can put a list signed with one
	// universe's key under another's name. A failed assertion here ends only this helper; the
	// calling test goes on.
	void WriteCache( EUniverse eFile, EUniverse eSigner, const HostsCacheFile_t &file )
	{
		std::string strError;
		ASSERT_TRUE( BWriteContentHostsCache( m_Dir.Dir(), eFile, eSigner, file, &strError ) ) << strError;
	}
	// The hosts BInit lists, as "host base source weight", and what it logged.
	std::vector< std::string > Hosts( const std::vector< std::string > &vecArgs, std::string *pstrLog = nullptr )
	{
		// These scopes must stand before BInit, and being declared ahead of the updater they also
		// outlive it.
		CScopedEnv config( "KESTREL_CLIENT_CONFIG_FILE", m_Dir.Path( "admin.cfg" ).c_str() );
		CUpdaterCommandLineScope args( vecArgs );
		CWorkingDirScope cwd( m_Dir.Dir() );
		CBootstrapLogTail log;
		CKestrelUpdater updater;
		// EXPECT, as gtest's fatal ASSERT cannot be used in a function that returns a value.
		EXPECT_TRUE( updater.BInit( NewUpdaterTestHTTPClient(), true ) );
		if ( pstrLog )
			*pstrLog = log.Text();
		std::vector< std::string > vecHosts;
		for ( const ClientDownloadHost_t &host : updater.GetHosts() )
		{
			vecHosts.push_back( std::string( host.m_bHTTPS ? "https://" : "http://" ) + host.m_strHost.Get() + host.m_strBaseURL.Get() + " "
				+ host.m_strSource.Get() + " " + std::to_string( host.m_nWeight ) );
		}
		return vecHosts;
	}

	CScratchDir m_Dir;
};

TEST_F( DownloadHostsTest, WithoutACacheTheConfiguredThenTheOverrideThenTheBuiltInHost )
{
	WriteConfig( "ClientDownloadHost=127.0.0.1:4567\n" );
	std::string strLog;
	const std::vector< std::string > vecHosts = Hosts( { "-overridepackageurl", "http://127.0.0.1:4568/a/b" }, &strLog );
	const std::string strBuiltIn = g_UpdaterBuiltIns.m_pchPublicDownloadHost;
	// The order is that of appending, not of weight: configured host, override, then the built-in
	// host.
	EXPECT_EQ( ( std::vector< std::string >{ "http://127.0.0.1:4567/client/ ClientDownloadHost in Kestrel.cfg 999",
				   "http://127.0.0.1:4568/a/b/ -overridepackageurl 999", "https://" + strBuiltIn + "/ baked in 1" } ),
		vecHosts );
	const std::vector< std::string > vecExpectedLines = {
		"Failed to load cached hosts file (File 'update_hosts_cached.qdf' not found), using defaults",
		"Using the following download hosts for Public, Realm kestrelglobal",
		"1. http://127.0.0.1:4567, /client/, Realm 'kestrelglobal', weight was 999, source = 'ClientDownloadHost in Kestrel.cfg'",
		"2. http://127.0.0.1:4568, /a/b/, Realm 'kestrelglobal', weight was 999, source = '-overridepackageurl'",
		"3. https://" + strBuiltIn + ", /, Realm 'kestrelglobal', weight was 1, source = 'baked in'",
	};
	size_t nAt = 0;
	for ( const std::string &strLine : vecExpectedLines )
	{
		// Searching from the previous match makes the order count, while other log lines may stand
		// between. The "] " before and the line end after keep a longer message from matching.
		const size_t nFound = strLog.find( "] " + strLine + "\r\n", nAt );
		ASSERT_NE( std::string::npos, nFound ) << strLine << "\nin:\n" << strLog;
		nAt = nFound;
	}
}

TEST_F( DownloadHostsTest, CacheHostsComeBeforeTheBuiltInHostWhenTheirSignatureHolds )
{
	const std::string strBuiltIn = std::string( "https://" ) + g_UpdaterBuiltIns.m_pchPublicDownloadHost + "/ baked in 1";
	HostsCacheFile_t file;
	file.m_vecHosts = { HostsCacheHost_t( "cache.test:81" ).BaseURL( "/depot/" ).Weight( 7 ) };
	HostsCacheFile_t tampered = file;
	tampered.m_bTamper = true;
	const std::string strRefused =
		"Failed to load cached hosts file (BParseDownloadHostsFile - 'Hosts' signature check failed in 'update_hosts_cached.qdf'), using defaults";

	struct Case
	{
		const char *pchName;
		EUniverse eSigner;
		const HostsCacheFile_t *pFile;
		std::vector< std::string > vecExpected;
	};
	const Case cases[] = {
		{ "signed for the universe", EUniverse( 1 ), &file, { "http://cache.test:81/depot/ update_hosts_cached.qdf 7", strBuiltIn } },
		{ "signed with the Beta key", EUniverse( 2 ), &file, { strBuiltIn } },
		{ "changed byte under Hosts", EUniverse( 1 ), &tampered, { strBuiltIn } },
	};
	WriteConfig( "" );
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pchName );
		// Each case overwrites the same Public file, so only the signer or the tampered byte
		// differs between cases.
		WriteCache( EUniverse( 1 ), c.eSigner, *c.pFile );
		std::string strLog;
		EXPECT_EQ( c.vecExpected, Hosts( {}, &strLog ) );
		// One expected host means that only the built-in one is left, so the refusal must be
		// logged in exactly those cases and be absent when the signature holds.
		EXPECT_EQ( c.vecExpected.size() == 1, strLog.find( strRefused ) != std::string::npos ) << strLog;
	}
}

TEST_F( DownloadHostsTest, BetaUniverseReadsItsOwnCacheAndListsItsBuiltInHostWithWeight0 )
{
	WriteConfig( "Universe=beta\n" );
	HostsCacheFile_t file;
	file.m_vecHosts = { HostsCacheHost_t( "beta-cache.test" ).HTTPS() };
	// The Public file would be refused with the Beta key, and must not be read at all.
	WriteCache( EUniverse( 1 ), EUniverse( 1 ), file );
	std::string strLog;
	const std::string strBuiltIn = std::string( "https://" ) + g_UpdaterBuiltIns.m_pchBetaDownloadHost + "/client/ baked in 0";
	EXPECT_EQ( std::vector< std::string >{ strBuiltIn }, Hosts( {}, &strLog ) );
	EXPECT_NE( std::string::npos, strLog.find( "File 'update_hosts_cached_Beta.qdf' not found" ) ) << strLog;
	EXPECT_NE( std::string::npos, strLog.find( "Using the following download hosts for Beta, Realm kestrelglobal" ) ) << strLog;

	// Hosts builds a new updater on each call, so this second file is picked up without any reset.
	WriteCache( EUniverse( 2 ), EUniverse( 2 ), file );
	EXPECT_EQ( ( std::vector< std::string >{ "https://beta-cache.test/client/ update_hosts_cached_Beta.qdf 1", strBuiltIn } ), Hosts( {} ) );
}

TEST_F( DownloadHostsTest, UniverseWithoutABuiltInHostMayEndWithNone )
{
	WriteConfig( "Universe=dev\n" );
	std::string strLog;
	// BuildDownloadHostList appends a built-in host only for universes 1 and 2, and no cache was
	// written here. The list stays empty, yet BInit still has to succeed, which Hosts itself
	// checks.
	EXPECT_TRUE( Hosts( {}, &strLog ).empty() );
	EXPECT_NE( std::string::npos, strLog.find( "Using the following download hosts for Dev, Realm kestrelglobal" ) ) << strLog;
}

TEST_F( DownloadHostsTest, CursorMovesAlongTheList )
{
	WriteConfig( "ClientDownloadHost=first.test\n" );
	// Set up by hand because Hosts returns only strings and its updater is gone by then, while the
	// cursor needs a live one.
	CScopedEnv config( "KESTREL_CLIENT_CONFIG_FILE", m_Dir.Path( "admin.cfg" ).c_str() );
	CUpdaterCommandLineScope args( {} );
	CWorkingDirScope cwd( m_Dir.Dir() );
	CKestrelUpdater updater;
	ASSERT_TRUE( updater.BInit( NewUpdaterTestHTTPClient(), true ) );
	// Fatal, since the steps below rely on exactly two entries: index 0 the configured host, index
	// 1 the built-in one.
	ASSERT_EQ( 2, updater.GetHosts().Count() );
	ASSERT_NE( nullptr, updater.GetCurrentHost() );
	EXPECT_STREQ( "first.test", updater.GetCurrentHost()->m_strHost.Get() );
	updater.AdvanceToNextHost();
	EXPECT_STREQ( g_UpdaterBuiltIns.m_pchPublicDownloadHost, updater.GetCurrentHost()->m_strHost.Get() );
	// The cursor goes from 1 to 2, which equals the count, so GetCurrentHost gives null instead of
	// wrapping round to the first host.
	updater.AdvanceToNextHost();
	EXPECT_EQ( nullptr, updater.GetCurrentHost() );
	updater.ResetHostIndex();
	// Compares addresses: the current host is the list's own element, not a copy.
	EXPECT_EQ( &updater.GetHosts()[ 0 ], updater.GetCurrentHost() );
}
} // namespace
