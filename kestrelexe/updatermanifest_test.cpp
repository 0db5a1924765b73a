// The manifest before any download: the installed copy's versions, the manifest's path on a host and
// the request that fetches it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/httpclient/httpclientrequest.h"
#include "kestrelexe/bootstrapperversion.h"
#include "kestrelexe/kestrelupdater.h"
#include "kestrelexe/testtools/contentfixture.h"
#include "kestrelexe/testupdater/updatertestscope.h"
#include "kestrelexe/updatermanifest.h"
#include "kestrelexe/updaterkeys.h"
#include "kestrelexe/testupdater/updaterclient.h"
#include "raro1/keyvalues.h"
#include "raro1/testsupport/scopedenv.h"

// Checks the manifest steps on files in scratch folders and on requests that are built but never
// sent. The fixture points the client's configuration file into its own folder, and each test on
// it writes that file before it makes an updater. The bootstrapper version is shared by the whole
// process, so the tests that load an installed copy set it back to 0 at their end. The last test
// needs no updater: it runs the two functions that judge an answer over one table.
static CScratchHome &s_UpdaterManifestScratchHome = ScratchHome();

namespace
{
// Null means the header is absent, which the tests tell apart from an empty value. The text
// belongs to the request, so it must be read before Release.
const char *HeaderValue( CHTTPClientRequest *pRequest, const char *pchName )
{
	KeyValues *pHeader = pRequest->m_pkvRequestHeaders->FindKey( pchName, false );
	return pHeader ? pHeader->GetString( nullptr ) : nullptr;
}

class ManifestTest : public ::testing::Test
{
protected:
	ManifestTest() : m_Config( "KESTREL_CLIENT_CONFIG_FILE", m_Dir.Path( "admin.cfg" ).c_str() ) {}

	// The initializer of m_Config calls m_Dir.Path, and members are built in the order they are
	// declared, so m_Dir must stay first.
	CScratchDir m_Dir;
	CScopedEnv m_Config;
};

TEST_F( ManifestTest, InstalledCopySetsTheVersionsWhenSigned )
{
	struct Case
	{
		const char *pchName;
		bool bWrite;
		ManifestContent_t content;
		int64_t nBootstrapperVersion;
		int32_t nInstalledVersion;
		RTime32 rtIfModifiedSince;
	};
	ManifestContent_t signed1000;
	ManifestContent_t tampered;
	tampered.m_bTamper = true;
	ManifestContent_t unsignedCopy;
	unsignedCopy.m_bSign = false;
	ManifestContent_t noVersion;
	// Still signed, but with no "version" key, so the load falls back to 0 for both versions.
	noVersion.m_nVersion.reset();
	// The last three columns are the bootstrapper version, the installed version and the
	// If-Modified-Since time. A good copy gives 1000, 1000 and 1000 + 180 = 1180; one whose
	// signature does not hold sets only the first; a missing file leaves the configured 77.
	const Case cases[] = {
		{ "signed", true, signed1000, 1000, 1000, 1180 },
		// Either way the copy names the installed bootstrapper, over the configuration file's 77.
		{ "tampered", true, tampered, 1000, 0, 0 },
		{ "unsigned", true, unsignedCopy, 1000, 0, 0 },
		{ "signed without a version", true, noVersion, 0, 0, 180 },
		{ "missing", false, signed1000, 77, 0, 0 },
	};
	WriteWholeFile( m_Dir.Path( "admin.cfg" ), "BootStrapperVersion=77\n" );
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pchName );
		CScratchDir inst;
		std::string strError;
		if ( c.bWrite )
		{
			ASSERT_TRUE( BWriteInstalledManifest( inst.Dir(), nullptr, c.content, &strError ) ) << strError;
		}
		CUpdaterCommandLineScope args( {} );
		CKestrelUpdater updater;
		updater.SetInstallDirForTesting( inst.Dir().c_str() );
		// From the second case on this also shows that a new updater takes the configured 77
		// again, over what the case before left, such as 1000.
		EXPECT_EQ( 77, GetBootstrapperVersion() );
		updater.LoadInstalledManifest();
		EXPECT_EQ( c.nBootstrapperVersion, GetBootstrapperVersion() );
		EXPECT_EQ( c.nInstalledVersion, updater.GetInstalledVersion() );
		EXPECT_EQ( c.rtIfModifiedSince, updater.GetIfModifiedSince() );
	}
	SetBootstrapperVersion( 0 );
}

// The only copy in the install folder is that of beta "b". The first load runs before a beta is
// set and finds nothing; after BInit names "b" the same call finds version 2000, so the load must
// work out its path anew at each call.
TEST_F( ManifestTest, InstalledCopyOfTheSessionBeta )
{
	CScratchDir inst;
	std::string strError;
	ManifestContent_t content;
	content.m_nVersion = 2000;
	ASSERT_TRUE( BWriteInstalledManifest( inst.Dir(), "b", content, &strError ) ) << strError;
	WriteWholeFile( m_Dir.Path( "admin.cfg" ), "" );
	CUpdaterCommandLineScope args( {} );
	CKestrelUpdater updater;
	updater.SetInstallDirForTesting( inst.Dir().c_str() );
	updater.LoadInstalledManifest();
	EXPECT_EQ( 0, updater.GetInstalledVersion() );
	ASSERT_TRUE( updater.BInit( NewUpdaterTestHTTPClient(), true, "b" ) );
	updater.LoadInstalledManifest();
	EXPECT_EQ( 2000, updater.GetInstalledVersion() );
	SetBootstrapperVersion( 0 );
}

TEST_F( ManifestTest, TextThatIsNotKeyValuesIsLogged )
{
	WriteWholeFile( m_Dir.Path( "admin.cfg" ), "" );
	CUpdaterCommandLineScope args( {} );
	CKestrelUpdater updater;
	CBootstrapLogTail log;
	// The text breaks off before its closing brace, so parsing fails and the loader returns null
	// with no tree left to delete.
	EXPECT_EQ( nullptr, updater.LoadManifestFromBuffer( "\"manifest\"\n{\n\t\"version\"\n" ) );
	// The loader passes a bare "\n", while the log holds "\r\n".
	EXPECT_NE( std::string::npos, log.Text().find( "failed to load manifest from buffer.\r\n" ) ) << log.Text();
	KeyValuesPtr pManifest( updater.LoadManifestFromBuffer( BuildManifestText( "kestrel_cmd_linuxarm64", ManifestContent_t() ).c_str() ) );
	ASSERT_NE( nullptr, pManifest );
	EXPECT_EQ( 1000, GetManifestInt( pManifest.get(), "version", 0 ) );
	EXPECT_TRUE( BVerifyManifestSignature( pManifest.get() ) );
}

TEST_F( ManifestTest, PathOnTheHost )
{
	struct Case
	{
		const char *pchName;
		std::vector< std::string > vecArgs;
		const char *pchSessionBeta;
		uint32_t unCacheBuster;
		const char *pchPath, *pchBaseName;
	};
	// The second row is "/client/" + "kestrel_cmd_" + "b_" + "linuxarm64", then "?t=7" on the path
	// alone. The third row sets 7 as well, but a legacy path drops it. A forced suffix replaces
	// only the platform part at the end.
	const Case cases[] = {
		{ "plain", {}, nullptr, 0, "/client/kestrel_cmd_linuxarm64", "/client/kestrel_cmd_linuxarm64" },
		{ "beta and cache buster", {}, "b", 7, "/client/kestrel_cmd_b_linuxarm64?t=7", "/client/kestrel_cmd_b_linuxarm64" },
		{ "unsupported OS: legacy, no query", { "-forceunsupportedos" }, nullptr, 7, "/client/kestrel_cmd_legacy_linuxarm64",
			"/client/kestrel_cmd_legacy_linuxarm64" },
		{ "unsupported OS on a beta", { "-forceunsupportedos" }, "b", 0, "/client/kestrel_cmd_b_legacy_linuxarm64",
			"/client/kestrel_cmd_b_legacy_linuxarm64" },
		{ "forced suffix", { "-forcemanifestsuffix", "foo" }, nullptr, 0, "/client/kestrel_cmd_foo", "/client/kestrel_cmd_foo" },
		{ "forced suffix without a value", { "-forcemanifestsuffix" }, nullptr, 0, "/client/kestrel_cmd_linuxarm64",
			"/client/kestrel_cmd_linuxarm64" },
	};
	WriteWholeFile( m_Dir.Path( "admin.cfg" ), "" );
	ClientDownloadHost_t host;
	host.m_strHost = "h";
	host.m_strBaseURL = "/client/";
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pchName );
		CUpdaterCommandLineScope args( c.vecArgs );
		CKestrelUpdater updater;
		// BInit is what hands the session's beta to the updater; without it the beta rows would
		// build the plain path.
		ASSERT_TRUE( updater.BInit( NewUpdaterTestHTTPClient(), true, c.pchSessionBeta ) );
		updater.SetCacheBusterForTesting( c.unCacheBuster );
		CUtlString strPath, strBaseName;
		updater.GetManifestURLPath( host, &strPath, &strBaseName );
		EXPECT_STREQ( c.pchPath, strPath.Get() );
		EXPECT_STREQ( c.pchBaseName, strBaseName.Get() );
	}
}

TEST_F( ManifestTest, RequestCarriesTheInstalledVersionAndItsTime )
{
	CScratchDir inst;
	std::string strError;
	ASSERT_TRUE( BWriteInstalledManifest( inst.Dir(), nullptr, ManifestContent_t(), &strError ) ) << strError;
	WriteWholeFile( m_Dir.Path( "admin.cfg" ), "" );
	CUpdaterCommandLineScope args( {} );
	CKestrelUpdater updater;
	updater.SetInstallDirForTesting( inst.Dir().c_str() );
	updater.LoadInstalledManifest();
	ClientDownloadHost_t host;
	host.m_strHost = "127.0.0.1:9";
	host.m_bHTTPS = true;

	struct Case
	{
		bool bForce;
		const char *pchIfModifiedSince;
	};
	// Installed version 1000 gives the time 1180, which is 19 minutes and 40 seconds after the
	// start of 1970. The forced request must carry no date at all.
	for ( const Case &c : { Case{ false, "Thu, 01 Jan 1970 00:19:40 GMT" }, Case{ true, nullptr } } )
	{
		SCOPED_TRACE( c.bForce );
		CHTTPClientRequest *pRequest = updater.CreateManifestRequest( host, "/client/kestrel_cmd_linuxarm64?t=5", c.bForce );
		EXPECT_EQ( k_EHTTPMethodGET, pRequest->m_eRequestMethod );
		EXPECT_STREQ( "127.0.0.1:9", pRequest->m_strHostname.Get() );
		EXPECT_STREQ( "/client/kestrel_cmd_linuxarm64?t=5", pRequest->m_strURL.Get() );
		EXPECT_TRUE( pRequest->m_bHTTPS );
		const char *pchIfModifiedSince = HeaderValue( pRequest, "If-Modified-Since" );
		if ( c.pchIfModifiedSince )
			EXPECT_STREQ( c.pchIfModifiedSince, pchIfModifiedSince );
		else
			EXPECT_EQ( nullptr, pchIfModifiedSince );
		const std::string strUserAgent = HeaderValue( pRequest, "User-Agent" ) ? HeaderValue( pRequest, "User-Agent" ) : "";
		// A search by rfind from position 0 can match only at the start, so this is a prefix
		// check.
		EXPECT_EQ( 0u, strUserAgent.rfind( "Zorvik/Kestrel HTTP Client 1.0 (client;linux;", 0 ) ) << strUserAgent;
		// The size is tested first because size() - 6 would wrap on a shorter string and compare
		// would then throw.
		EXPECT_TRUE( strUserAgent.size() > 6 && strUserAgent.compare( strUserAgent.size() - 6, 6, ";1000)" ) == 0 ) << strUserAgent;
		// The test tree's short absolute time-out; the activity time-out stays a minute.
		EXPECT_EQ( g_UpdaterBuiltIns.m_unManifestAbsoluteTimeoutMS, pRequest->m_unAbsoluteTimeoutMS );
		// Pins the test tree's 3 seconds. The product's value is 300 * 1000, so this also fails if
		// the product's definitions were linked in.
		EXPECT_EQ( 3000u, pRequest->m_unAbsoluteTimeoutMS );
		EXPECT_EQ( 60000u, pRequest->m_unActivityTimeoutMS );
		EXPECT_EQ( 16u * 1024 * 1024, pRequest->m_cubMaxResponseBody );
		pRequest->Release();
	}

	// Without a signed installed copy nothing is conditional.
	CUpdaterCommandLineScope argsPlain( {} );
	// LoadInstalledManifest is not called on this updater, so its time stays 0 and even an
	// unforced request has no date.
	CKestrelUpdater fresh;
	CHTTPClientRequest *pRequest = fresh.CreateManifestRequest( host, "/m", false );
	EXPECT_EQ( nullptr, HeaderValue( pRequest, "If-Modified-Since" ) );
	pRequest->Release();
	SetBootstrapperVersion( 0 );
}
TEST( ManifestAnswer, WhatAFinishedRequestMeans )
{
	struct Case
	{
		bool bSuccessful;
		int nStatus;
		bool bSimulateErrors;
		EManifestAnswer eAnswer;
		// Expected of BUseLastManifestAnswer, which is not told of simulated errors, so rows that
		// differ only in bSimulateErrors share it: both 200 rows say true and both 304 rows say
		// false.
		bool bUseWhenLast;
	};
	const Case cases[] = {
		{ true, 200, false, k_EManifestAnswerManifest, true },
		{ true, 304, false, k_EManifestAnswerNotModified, false },
		// Simulated errors fail every host, yet a complete 200 at the end is still the manifest.
		{ true, 200, true, k_EManifestAnswerFailed, true },
		{ true, 304, true, k_EManifestAnswerFailed, false },
		// Another success status, a body cut off, or no answer is never read as a manifest.
		{ true, 203, false, k_EManifestAnswerFailed, false },
		{ true, 206, false, k_EManifestAnswerFailed, false },
		{ false, 200, false, k_EManifestAnswerFailed, false },
		{ false, 0, false, k_EManifestAnswerFailed, false },
		{ true, 500, false, k_EManifestAnswerFailed, false },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( testing::Message() << c.bSuccessful << " " << c.nStatus << " " << c.bSimulateErrors );
		EXPECT_EQ( c.eAnswer, ClassifyManifestAnswer( c.bSuccessful, c.nStatus, c.bSimulateErrors ) );
		EXPECT_EQ( c.bUseWhenLast, BUseLastManifestAnswer( c.bSuccessful, c.nStatus ) );
	}
}

} // namespace
