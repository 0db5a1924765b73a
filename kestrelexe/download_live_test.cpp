// The download step over the updater's own HTTP client against content hosts (nginx on loopback,
// checked through their access logs). The manifest: the paths it asks for, If-Modified-Since and 304,
// failover past an error status, an endless body and a trickling host, a quit while a host trickles,
// proxies that carry it, answer for the host or refuse the tunnel.
// The packages: failover past the caches and to the next host, bodies that must never be saved, and the
// line's minimum rate over slow shared lines (a throttle in front of the host), hosts that trickle or
// slow part-way, and a suspend in the middle.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/httpclient/httpclient.h"
#include "common/httpclient_internal/testhttp/h2testservers.h"
#include "common/httpclientmgr/httpclientmgr.h"
#include "common/tls/opensslcontext.h"
#include "common/zip/testsupport/gzipofzeros.h"
#include "kestrelexe/bootstrapperversion.h"
#include "kestrelexe/kestrelupdater.h"
#include "kestrelexe/main.h"
#include "kestrelexe/testmain/recordingupdateui.h"
#include "kestrelexe/testtools/contentfixture.h"
#include "kestrelexe/testtools/contenthost.h"
#include "kestrelexe/testtools/sharedline.h"
#include "kestrelexe/testupdater/updaterclient.h"
#include "kestrelexe/testupdater/updatertestscope.h"
#include "kestrelexe/updaterkeys.h"
#include "raro1/keyvalues.h"
#include "raro1/testsupport/scopedenv.h"
#include "schema/clientmetrics.pb.h"
#include "stat.h"
#include "zuza0/platform.h"

static CScratchHome &s_DownloadLiveScratchHome = ScratchHome();

namespace
{
const char k_szManifest[] = "kestrel_cmd_linuxarm64";

// What one DownloadManifest call gave.
struct DownloadResult_t
{
	KeyValuesPtr m_pManifest;
	int m_nStatus = -1;
	CClientMetrics_ClientBootstrap_Summary m_Summary;
	double m_flSeconds = 0.0;
};

// An updater over a scratch install tree whose configured hosts are the content hosts given, with the
// HTTP client BInit takes over running on this test's frames and a loopback network core.
class DownloadLiveTest : public ::testing::Test
{
protected:
	DownloadLiveTest() : m_Config( "KESTREL_CLIENT_CONFIG_FILE", m_Dir.Path( "admin.cfg" ).c_str() ) {}
	~DownloadLiveTest() override
	{
		if ( m_pUpdater )
			m_pUpdater->Shutdown();
		SetBootstrapperVersion( 0 );
	}

	// Starts a content host serving the signed manifest (version 1000, its file time 1000), with rules.
	CTestContentHost &AddHost( const std::vector< std::pair< std::string, std::string > > &vecRules = {}, bool bManifest = true )
	{
		m_vecHosts.push_back( std::make_unique< CTestContentHost >() );
		CTestContentHost &host = *m_vecHosts.back();
		for ( const auto &[ strName, strRule ] : vecRules )
			host.SetRule( strName, strRule );
		EXPECT_TRUE( host.BStart() );
		std::string strError;
		if ( bManifest )
		{
			EXPECT_TRUE( BWriteContentManifest( host.ContentDir(), "linuxarm64", ManifestContent_t(), &strError ) ) << strError;
		}
		return host;
	}

	// The updater with the hosts configured in order (the built-in one follows them).
	void StartUpdater( std::vector< std::string > vecArgs = {}, const char *pchSessionBeta = nullptr )
	{
		std::vector< std::string > vecHosts;
		for ( const auto &pHost : m_vecHosts )
			vecHosts.push_back( pHost->HostAndPort() );
		StartUpdaterWithHosts( vecHosts, std::move( vecArgs ), pchSessionBeta );
	}
	// The updater with these "host:port" configured in order (a "-overridepackageurl" host follows them,
	// then the built-in one).
	void StartUpdaterWithHosts( const std::vector< std::string > &vecHosts, std::vector< std::string > vecArgs = {},
		const char *pchSessionBeta = nullptr )
	{
		// The installed copy's version goes over the configuration file's.
		std::string strConfig = "BootStrapperVersion=77\n";
		for ( const std::string &strHost : vecHosts )
			strConfig += "ClientDownloadHost=" + strHost + "\n";
		WriteWholeFile( m_Dir.Path( "admin.cfg" ), strConfig );
		// The last one's arguments are restored before this one saves them.
		if ( m_pUpdater )
			m_pUpdater->Shutdown();
		m_pUpdater.reset();
		m_pArgs.reset();
		m_pArgs = std::make_unique< CUpdaterCommandLineScope >( std::move( vecArgs ) );
		m_pUpdater = std::make_unique< CKestrelUpdater >();
		m_pUpdater->SetInstallDirForTesting( m_Inst.Dir().c_str() );
		m_pUpdater->LoadInstalledManifest();
		m_pUpdater->SetUpdateStatusUI( &m_UI );
		ASSERT_TRUE( m_pUpdater->BInit( new CHTTPClient( &m_ClientMgr, "Bootstrapper", 60, nullptr, 1, 3, nullptr, nullptr, 0 ), true,
			pchSessionBeta ) );
	}

	// One main-loop frame, on the main loop's frame clock: the updater's step, then the client's and the
	// network's frame functions.
	void RunFrame()
	{
		SetFrameClockToAwakeTime();
		m_pUpdater->RunMainThreadFrame();
		m_FrameFunctionMgr.BRun( k_EFrameTypeRunOnce, nullptr );
		m_FrameFunctionMgr.BRun( k_EFrameTypeRunUntilCompleted, nullptr );
		m_FrameFunctionMgr.BRun( k_EFrameTypeRunUntilCompletedLowPri, nullptr );
	}

	// Runs fnStep on a thread of its own, as the updater thread, while this thread runs frames (and
	// fnDuring after each).
	void RunAsUpdaterThread( const std::function< void() > &fnStep, const std::function< void() > &fnDuring = nullptr )
	{
		std::atomic< bool > bReturned{ false };
		std::thread updaterThread(
			[ & ]
			{
				fnStep();
				bReturned = true;
			} );
		const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds( 60 );
		while ( !bReturned && std::chrono::steady_clock::now() < deadline )
		{
			RunFrame();
			if ( fnDuring )
				fnDuring();
			std::this_thread::sleep_for( std::chrono::milliseconds( 1 ) );
		}
		EXPECT_TRUE( bReturned.load() ) << "the step ended";
		updaterThread.join();
	}

	// RunAsUpdaterThread, but a step still running after flBoundSeconds is ended by a user quit, so a
	// step that would run on and on fails the test instead of hanging it. The seconds it took (on the
	// test's own clock, which a pretended suspend does not move).
	double RunAsUpdaterThreadBounded( const std::function< void() > &fnStep, double flBoundSeconds,
		const std::function< void() > &fnDuring = nullptr )
	{
		const auto start = std::chrono::steady_clock::now();
		const auto Seconds = [ & ] { return std::chrono::duration< double >( std::chrono::steady_clock::now() - start ).count(); };
		RunAsUpdaterThread( fnStep,
			[ & ]
			{
				if ( Seconds() > flBoundSeconds )
					m_UI.m_bUserQuit = true;
				if ( fnDuring )
					fnDuring();
			} );
		return Seconds();
	}

	// DownloadManifest from the first host on.
	DownloadResult_t Download( bool bForce, const std::function< void() > &fnDuring = nullptr )
	{
		DownloadResult_t result;
		const double flStart = Plat_FloatTime();
		RunAsUpdaterThread(
			[ & ]
			{
				m_pUpdater->ResetHostIndex();
				result.m_pManifest.reset( m_pUpdater->DownloadManifest( &result.m_nStatus, bForce, &result.m_Summary ) );
			},
			fnDuring );
		result.m_flSeconds = Plat_FloatTime() - flStart;
		return result;
	}
	// The whole unforced download step.
	bool DownloadUpdate()
	{
		bool bResult = false;
		RunAsUpdaterThread( [ & ] { bResult = m_pUpdater->BDownloadUpdate( false ); } );
		return bResult;
	}

	CScratchDir m_Dir;
	CScratchDir m_Inst;
	CScopedEnv m_Config;
	CRecordingUpdateUI m_UI;
	std::vector< std::unique_ptr< CTestContentHost > > m_vecHosts;
	CFrameFunctionMgr m_FrameFunctionMgr;
	CUpdaterTestNetwork m_Network{ &m_FrameFunctionMgr };
	CHTTPClientMgr m_ClientMgr{ &m_FrameFunctionMgr };
	std::unique_ptr< CUpdaterCommandLineScope > m_pArgs;
	std::unique_ptr< CKestrelUpdater > m_pUpdater;
};

// The package directory's regular files, by name.
std::vector< std::string > FilesIn( const std::string &strDir )
{
	std::vector< std::string > vecNames;
	std::error_code ec;
	for ( const auto &entry : std::filesystem::directory_iterator( strDir, ec ) )
		if ( entry.is_regular_file() )
			vecNames.push_back( entry.path().filename().string() );
	std::sort( vecNames.begin(), vecNames.end() );
	return vecNames;
}

TEST_F( DownloadLiveTest, PathsFollowTheBetaTheCacheBusterAndTheSwitches )
{
	struct Case_t
	{
		const char *m_pchName;
		std::vector< std::string > m_vecArgs;
		const char *m_pchBeta;
		uint32_t m_unCacheBuster;
		const char *m_pchServedSuffix;
		const char *m_pchURI;
		const char *m_pchBaseName;
	};
	const Case_t rgCases[] = {
		{ "beta b, buster 7", {}, "b", 7, "b_linuxarm64", "/client/kestrel_cmd_b_linuxarm64?t=7", "/client/kestrel_cmd_b_linuxarm64" },
		{ "no buster", {}, nullptr, 0, "linuxarm64", "/client/kestrel_cmd_linuxarm64", "/client/kestrel_cmd_linuxarm64" },
		{ "-forceunsupportedos", { "-forceunsupportedos" }, nullptr, 7, "legacy_linuxarm64", "/client/kestrel_cmd_legacy_linuxarm64",
			"/client/kestrel_cmd_legacy_linuxarm64" },
		{ "-forcemanifestsuffix foo", { "-forcemanifestsuffix", "foo" }, nullptr, 0, "foo", "/client/kestrel_cmd_foo", "/client/kestrel_cmd_foo" },
	};
	CTestContentHost &host = AddHost( {}, false );
	for ( const Case_t &c : rgCases )
	{
		SCOPED_TRACE( c.m_pchName );
		std::string strError;
		ASSERT_TRUE( BWriteContentManifest( host.ContentDir(), c.m_pchServedSuffix, ManifestContent_t(), &strError ) ) << strError;
		const size_t cBefore = host.RequestsThroughSentinel().size();
		StartUpdater( c.m_vecArgs, c.m_pchBeta );
		m_pUpdater->SetCacheBusterForTesting( c.m_unCacheBuster );
		const DownloadResult_t result = Download( true );
		ASSERT_TRUE( result.m_pManifest ) << result.m_nStatus;
		EXPECT_EQ( 200, result.m_nStatus );
		const std::vector< CTestContentHost::Request_t > vecRequests = host.RequestsThroughSentinel();
		ASSERT_EQ( cBefore + 1, vecRequests.size() ) << "one request, answered by the first host";
		EXPECT_EQ( c.m_pchURI, vecRequests.back().m_strURI );
		EXPECT_EQ( 200, vecRequests.back().m_nStatus );
		ASSERT_EQ( 1, result.m_Summary.manifest_requests_size() );
		EXPECT_EQ( c.m_pchBaseName, result.m_Summary.manifest_requests( 0 ).base_name() );
		EXPECT_EQ( 200u, result.m_Summary.manifest_requests( 0 ).status_code() );
		EXPECT_TRUE( result.m_Summary.manifest_requests( 0 ).success() );
		m_pUpdater->Shutdown();
	}
}

TEST_F( DownloadLiveTest, IfModifiedSinceFollowsTheInstalledCopyAndTheServedTime )
{
	CTestContentHost &host = AddHost();
	// Served at version 1000 but modified at 5000.
	const std::string strServed = host.ContentDir() + "/" + k_szManifest;
	struct utimbuf times = { 5000, 5000 };
	ASSERT_EQ( 0, utime( strServed.c_str(), &times ) );
	std::string strError;
	ASSERT_TRUE( BWriteInstalledManifest( m_Inst.Dir(), nullptr, ManifestContent_t(), &strError ) ) << strError;
	StartUpdater();
	EXPECT_EQ( 1000, GetBootstrapperVersion() );

	// Newer by time, not by version: nothing new, and the served time is remembered.
	DownloadResult_t result = Download( false );
	EXPECT_FALSE( result.m_pManifest );
	EXPECT_EQ( 304, result.m_nStatus );
	EXPECT_EQ( RTime32( 5000 ), m_pUpdater->GetIfModifiedSince() );
	// Now the host answers 304 itself.
	result = Download( false );
	EXPECT_FALSE( result.m_pManifest );
	EXPECT_EQ( 304, result.m_nStatus );
	// Forced: unconditional, and the manifest comes back.
	result = Download( true );
	EXPECT_TRUE( result.m_pManifest );
	EXPECT_EQ( 200, result.m_nStatus );

	const std::vector< CTestContentHost::Request_t > vecRequests = host.RequestsThroughSentinel();
	ASSERT_EQ( 3u, vecRequests.size() );
	EXPECT_EQ( "Thu, 01 Jan 1970 00:19:40 GMT", vecRequests[ 0 ].m_strIfModifiedSince );
	EXPECT_EQ( 200, vecRequests[ 0 ].m_nStatus );
	EXPECT_EQ( "Thu, 01 Jan 1970 01:23:20 GMT", vecRequests[ 1 ].m_strIfModifiedSince );
	EXPECT_EQ( 304, vecRequests[ 1 ].m_nStatus );
	EXPECT_EQ( "", vecRequests[ 2 ].m_strIfModifiedSince );
	EXPECT_EQ( 200, vecRequests[ 2 ].m_nStatus );
	for ( const CTestContentHost::Request_t &request : vecRequests )
	{
		const std::string &strAgent = request.m_strUserAgent;
		EXPECT_TRUE( strAgent.size() > 6 && strAgent.compare( strAgent.size() - 6, 6, ";1000)" ) == 0 ) << strAgent;
	}
}

TEST_F( DownloadLiveTest, ATamperedInstalledCopySendsNoDateButStillNamesTheVersion )
{
	CTestContentHost &host = AddHost();
	ManifestContent_t tampered;
	tampered.m_bTamper = true;
	std::string strError;
	ASSERT_TRUE( BWriteInstalledManifest( m_Inst.Dir(), nullptr, tampered, &strError ) ) << strError;
	StartUpdater();
	EXPECT_EQ( 1000, GetBootstrapperVersion() );
	const DownloadResult_t result = Download( false );
	EXPECT_TRUE( result.m_pManifest ) << "nothing is installed as far as the updater trusts";
	const std::vector< CTestContentHost::Request_t > vecRequests = host.RequestsThroughSentinel();
	ASSERT_EQ( 1u, vecRequests.size() );
	EXPECT_EQ( "", vecRequests[ 0 ].m_strIfModifiedSince );
}

TEST_F( DownloadLiveTest, AHostThatFailsIsFollowedByTheNext )
{
	// An error status, an endless body (17 MiB against the 16 MiB limit), a host trickling 8 bytes a
	// second (the test tree's 3 s absolute time-out), a head over 2 MiB, a gzip body that does not
	// inflate and one that inflates past the limit each fail over to a host that serves the manifest.
	// The bootstrap log names why the first host failed, and a refused answer's status is never logged
	// as an error of its own.
	std::string strBigHead;
	for ( int i = 0; i < 720; ++i )
		strBigHead += "add_header X-Filler-" + std::to_string( i ) + " " + std::string( 3000, 'f' ) + ";\n";
	struct Case_t
	{
		const char *m_pchName;
		std::string m_strRule;
		uint64_t m_cubBody; // written over the manifest when not 0
		std::string m_strBody; // written over the manifest when not empty
		uint32_t m_unStatus; // of the first request record
		bool m_bCompleted;   // the first exchange completed (with its status)
		double m_flMinSeconds, m_flMaxSeconds;
		const char *m_pchFailure; // what the first host's failure line says
	};
	const Case_t rgCases[] = {
		{ "500", "return 500;", 0, "", 500, true, 0.0, 10.0, "http error 500" },
		{ "17 MiB", "", 17u * 1024 * 1024, "", 200, false, 0.0, 20.0, "answer with status 200 refused: " },
		{ "8 bytes a second", "limit_rate 8;", 0, "", 200, false, 2.5, 10.0, "absolute time-out" },
		{ "a head over 2 MiB", strBigHead, 0, "", 200, false, 0.0, 10.0, "without finding end of headers" },
		{ "a gzip body that does not inflate", "add_header Content-Encoding gzip;", 0, "", 200, false, 0.0, 10.0,
			"answer with status 200 refused: the response body does not decode as its Content-Encoding says" },
		{ "a gzip body that inflates to 200 MiB", "add_header Content-Encoding gzip;", 0, GzipOfZeros( 200u << 20 ), 200, false, 0.0, 10.0,
			"answer with status 200 refused: the response body is over the request's limit of 16777216 bytes (" },
	};
	for ( const Case_t &c : rgCases )
	{
		SCOPED_TRACE( c.m_pchName );
		m_vecHosts.clear();
		CTestContentHost &first = AddHost( { { k_szManifest, c.m_strRule } } );
		if ( c.m_cubBody )
		{
			std::ofstream out( first.ContentDir() + "/" + k_szManifest, std::ios::binary | std::ios::trunc );
			const std::string strBlock( 1024 * 1024, '/' );
			for ( uint64_t cub = 0; cub < c.m_cubBody; cub += strBlock.size() )
				out << strBlock;
		}
		if ( !c.m_strBody.empty() )
			WriteWholeFile( first.ContentDir() + "/" + k_szManifest, c.m_strBody );
		CTestContentHost &second = AddHost();
		StartUpdater();
		CBootstrapLogTail log;
		const DownloadResult_t result = Download( true );
		EXPECT_TRUE( result.m_pManifest );
		EXPECT_EQ( 200, result.m_nStatus );
		EXPECT_GE( result.m_flSeconds, c.m_flMinSeconds );
		EXPECT_LE( result.m_flSeconds, c.m_flMaxSeconds );
		ASSERT_EQ( 2, result.m_Summary.manifest_requests_size() );
		EXPECT_EQ( c.m_unStatus, result.m_Summary.manifest_requests( 0 ).status_code() );
		EXPECT_EQ( c.m_bCompleted, result.m_Summary.manifest_requests( 0 ).success() );
		EXPECT_LE( result.m_Summary.manifest_requests( 0 ).bytes_received(), 16u * 1024 * 1024 + 1024 * 1024 );
		EXPECT_EQ( 200u, result.m_Summary.manifest_requests( 1 ).status_code() );
		EXPECT_TRUE( result.m_Summary.manifest_requests( 1 ).success() );
		EXPECT_EQ( 1u, second.RequestsThroughSentinel().size() );
		const std::string strLog = log.Text();
		const size_t iLine = strLog.find( "Download failed: " );
		EXPECT_NE( std::string::npos, iLine ) << strLog;
		EXPECT_LT( strLog.find( c.m_pchFailure, iLine ), strLog.find( "\r\n", iLine ) ) << strLog;
		EXPECT_NE( std::string::npos, strLog.find( "(" + first.HostAndPort() + "/client/" + k_szManifest + ")", iLine ) ) << strLog;
		EXPECT_EQ( std::string::npos, strLog.find( "http error 200" ) ) << strLog;
		m_pUpdater->Shutdown();
	}
}

TEST_F( DownloadLiveTest, AQuitWhileAHostTricklesCancelsTheDownload )
{
	AddHost( { { k_szManifest, "limit_rate 8;" } } );
	StartUpdater();
	CBootstrapLogTail log;
	const double flStart = Plat_FloatTime();
	const DownloadResult_t result = Download( true,
		[ & ]
		{
			if ( Plat_FloatTime() - flStart > 0.5 )
				m_UI.m_bUserQuit = true;
		} );
	EXPECT_FALSE( result.m_pManifest );
	EXPECT_LT( result.m_flSeconds, 2.5 ) << "well before the time-out";
	EXPECT_NE( std::string::npos, log.Text().find( "Manifest download: cancelled:true shutdown:false" ) ) << log.Text();
	EXPECT_EQ( 1, result.m_Summary.manifest_requests_size() );
}
} // namespace

namespace
{
// Two packages of a small tree (a file and a link to it): the client zipped, the runtime as a QZ copy.
ManifestContent_t PackagedContent( const std::string &strSourceDir )
{
	std::filesystem::create_directories( strSourceDir + "/bin" );
	WriteWholeFile( strSourceDir + "/bin/tool", std::string( 300000, 't' ) + "end" );
	std::filesystem::create_symlink( "bin/tool", strSourceDir + "/Link" );
	ManifestContent_t content;
	content.m_vecPackages.push_back( { "client_linuxarm64", "", strSourceDir, false } );
	content.m_vecPackages.push_back( { "runtime_linuxarm64", "", strSourceDir, true } );
	return content;
}

// The served package files of a content host (everything but the manifest).
std::vector< std::string > ServedPackages( const CTestContentHost &host )
{
	std::vector< std::string > vecNames;
	for ( const std::string &strName : FilesIn( host.ContentDir() ) )
		if ( strName.find( ".zip." ) != std::string::npos )
			vecNames.push_back( strName );
	return vecNames;
}

TEST_F( DownloadLiveTest, MissingPackagesComeFromTheNextHostAfterOnePastTheCaches )
{
	// The first host serves the manifest but none of its packages.
	CTestContentHost &first = AddHost( {}, false );
	CTestContentHost &second = AddHost( {}, false );
	std::string strError;
	const ManifestContent_t content = PackagedContent( m_Dir.Path( "src" ) );
	ASSERT_TRUE( BWriteContentManifest( second.ContentDir(), "linuxarm64", content, &strError ) ) << strError;
	std::filesystem::copy_file( second.ContentDir() + "/" + k_szManifest, first.ContentDir() + "/" + k_szManifest );
	const std::vector< std::string > vecPackages = ServedPackages( second );
	ASSERT_EQ( 2u, vecPackages.size() );
	StartUpdater();

	EXPECT_TRUE( DownloadUpdate() ) << m_pUpdater->GetErrorText();

	// Each package: on the first host once as is, once past the caches; then the second host as is.
	const std::vector< CTestContentHost::Request_t > vecFirst = PackageRequestsThroughSentinel( first );
	ASSERT_EQ( 4u, vecFirst.size() );
	for ( size_t i = 0; i < vecFirst.size(); ++i )
	{
		SCOPED_TRACE( vecFirst[ i ].m_strURI );
		const bool bNoCache = i >= 2;
		EXPECT_EQ( 404, vecFirst[ i ].m_nStatus );
		EXPECT_EQ( bNoCache ? "no-cache" : "", vecFirst[ i ].m_strPragma );
		EXPECT_EQ( bNoCache ? "no-cache" : "", vecFirst[ i ].m_strCacheControl );
		EXPECT_EQ( bNoCache, vecFirst[ i ].Query().rfind( "t=", 0 ) == 0 );
	}
	const std::vector< CTestContentHost::Request_t > vecSecond = PackageRequestsThroughSentinel( second );
	ASSERT_EQ( 2u, vecSecond.size() );
	uint64_t cubServed = 0;
	for ( const CTestContentHost::Request_t &request : vecSecond )
	{
		EXPECT_EQ( 200, request.m_nStatus );
		EXPECT_EQ( "", request.m_strPragma );
		EXPECT_EQ( "", request.Query() );
	}
	// Both packages are in the package directory byte for byte, beside the pending manifest, and no
	// temporary is left.
	const std::string strPackageDir = m_pUpdater->GetPackageDir();
	for ( const std::string &strName : vecPackages )
	{
		EXPECT_EQ( ReadText( second.ContentDir() + "/" + strName ), ReadText( strPackageDir + "/" + strName ) ) << strName;
		cubServed += ReadText( second.ContentDir() + "/" + strName ).size();
	}
	std::vector< std::string > vecExpected = vecPackages;
	vecExpected.push_back( k_szManifest );
	vecExpected.push_back( "kestrel_cmd_metrics.bin" );
	std::sort( vecExpected.begin(), vecExpected.end() );
	EXPECT_EQ( vecExpected, FilesIn( strPackageDir ) );
	EXPECT_EQ( cubServed, m_pUpdater->GetBytesDownloaded() );

	// The metrics record as protoc reads it: this launcher, the manifest's one request, every package
	// request with its base name.
	std::string strDecoded;
	const std::string strCommand = std::string( KESTREL_PROTOC_PROGRAM ) + " --decode=CClientMetrics_ClientBootstrap_Summary -I "
								   + KESTREL_SCHEMA_DIR + " clientmetrics.proto < " + strPackageDir + "/kestrel_cmd_metrics.bin";
	if ( FILE *pPipe = popen( strCommand.c_str(), "r" ) )
	{
		char szLine[ 512 ];
		while ( fgets( szLine, sizeof( szLine ), pPipe ) )
			strDecoded += szLine;
		EXPECT_EQ( 0, pclose( pPipe ) );
	}
	EXPECT_NE( std::string::npos, strDecoded.find( "launcher_type: 3\n" ) ) << strDecoded;
	EXPECT_NE( std::string::npos, strDecoded.find( "download_completed: true\n" ) ) << strDecoded;
	EXPECT_NE( std::string::npos, strDecoded.find( "base_name: \"client_linuxarm64\"" ) ) << strDecoded;
	EXPECT_NE( std::string::npos, strDecoded.find( "base_name: \"runtime_linuxarm64\"" ) ) << strDecoded;
}

TEST_F( DownloadLiveTest, BodiesThatDoNotMatchTheirNameOrSizeAreNeverSaved )
{
	struct Case_t
	{
		const char *m_pchName;
		std::function< void( std::string & ) > m_fnSpoil;
		const char *m_pchError;
		bool m_bCutOff; // the body limit stops it early (well before the extra megabyte)
	};
	const Case_t rgCases[] = {
		{ "a flipped byte", []( std::string &str ) { str[ str.size() / 2 ] ^= 1; }, "failed due to checksum mismatch", false },
		{ "a short body", []( std::string &str ) { str.resize( str.size() - 1 ); }, "failed after", false },
		{ "a megabyte more than listed", []( std::string &str ) { str += std::string( 1024 * 1024, 'x' ); }, "failed after", true },
	};
	for ( const Case_t &c : rgCases )
	{
		SCOPED_TRACE( c.m_pchName );
		m_vecHosts.clear();
		CTestContentHost &host = AddHost( {}, false );
		std::string strError;
		ManifestContent_t content = PackagedContent( m_Dir.Path( std::string( "src_" ) + std::to_string( &c - rgCases ) ) );
		content.m_vecPackages.resize( 1 );
		ASSERT_TRUE( BWriteContentManifest( host.ContentDir(), "linuxarm64", content, &strError ) ) << strError;
		const std::vector< std::string > vecPackages = ServedPackages( host );
		ASSERT_EQ( 1u, vecPackages.size() );
		const std::string strServed = host.ContentDir() + "/" + vecPackages[ 0 ];
		std::string strBody = ReadText( strServed );
		c.m_fnSpoil( strBody );
		WriteWholeFile( strServed, strBody );
		StartUpdater();
		CBootstrapLogTail log;
		EXPECT_FALSE( DownloadUpdate() );
		EXPECT_NE( std::string::npos, log.Text().find( c.m_pchError ) ) << log.Text();
		EXPECT_EQ( 2u, PackageRequestsThroughSentinel( host ).size() ) << "asked as is and past the caches";
		CClientMetrics_ClientBootstrap_Summary summary;
		ASSERT_TRUE( summary.ParseFromString( ReadText( m_pUpdater->GetPackageDir() + std::string( "/kestrel_cmd_metrics.bin" ) ) ) );
		int cFromHost = 0;
		for ( const CClientMetrics_ClientBootstrap_RequestInfo &record : summary.package_requests() )
		{
			EXPECT_FALSE( record.success() );
			// The built-in host that follows refuses the connection.
			if ( record.original_hostname() != host.HostAndPort() )
				continue;
			++cFromHost;
			if ( c.m_bCutOff )
			{
				EXPECT_LT( record.bytes_received(), strBody.size() - 512 * 1024 );
			}
			else
			{
				EXPECT_EQ( record.bytes_received(), strBody.size() );
			}
		}
		EXPECT_EQ( 2, cFromHost );
		// Nothing but the metrics record: no package, no temporary, no pending manifest.
		EXPECT_EQ( std::vector< std::string >{ "kestrel_cmd_metrics.bin" }, FilesIn( m_pUpdater->GetPackageDir() ) );
		m_pUpdater->Shutdown();
		std::filesystem::remove_all( m_pUpdater->GetPackageDir() );
	}
}

// Packages of incompressible files of the given sizes (so each is about as large), written with their
// manifest into the content directory of each host.
void WritePackagesOfSizes( const std::string &strSourceDir, const std::vector< size_t > &vecSizes, const std::vector< const CTestContentHost * > &vecHosts )
{
	ManifestContent_t content;
	uint64_t ulState = 0x9e3779b97f4a7c15ull;
	for ( size_t i = 0; i < vecSizes.size(); ++i )
	{
		const std::string strDir = strSourceDir + "/" + std::to_string( i );
		std::filesystem::create_directories( strDir );
		std::string strBytes( vecSizes[ i ], '\0' );
		for ( char &ch : strBytes )
		{
			ulState ^= ulState << 13;
			ulState ^= ulState >> 7;
			ulState ^= ulState << 17;
			ch = char( ulState >> 56 );
		}
		WriteWholeFile( strDir + "/data", strBytes );
		content.m_vecPackages.push_back( { "pkg" + std::to_string( i ) + "_linuxarm64", "", strDir, false } );
	}
	for ( const CTestContentHost *pHost : vecHosts )
	{
		std::string strError;
		ASSERT_TRUE( BWriteContentManifest( pHost->ContentDir(), "linuxarm64", content, &strError ) ) << strError;
	}
}

// The number right after pchWord that follows the first strPrefix of the log, within that line ("...
// delivered <n> bytes over the last <s> s (<r> bytes/s)"); -1 without one.
double LoggedNumber( const std::string &strLog, const std::string &strPrefix, const char *pchWord )
{
	const size_t i = strLog.find( strPrefix );
	const size_t iWord = i == std::string::npos ? i : strLog.find( pchWord, i );
	if ( iWord == std::string::npos || iWord > strLog.find( '\n', i ) )
		return -1.0;
	return atof( strLog.c_str() + iWord + strlen( pchWord ) );
}

// Four packages at once, three of them each more than the grace period's worth of bytes at the minimum
// rate: the three share the line about evenly until they all end.
std::vector< size_t > PackagesAroundTheGrace()
{
	const double flGraceBytes = double( g_UpdaterBuiltIns.m_cubPackageMinBytesPerSecond ) * g_UpdaterBuiltIns.m_unPackageRateGraceMS / 1000.0;
	return { size_t( 1.25 * flGraceBytes ), size_t( 1.25 * flGraceBytes ) + 1, size_t( 1.25 * flGraceBytes ) + 2, size_t( 0.5 * flGraceBytes ) };
}

TEST_F( DownloadLiveTest, EveryFailedPackageRequestIsLoggedWithItsReason )
{
	// The host serves the package gzip-coded, which a body streamed to disk cannot take; the built-in
	// host after it refuses the connection. Each failure line says why, never just a status or "no
	// answer".
	std::string strError;
	const std::string strContent = m_Dir.Path( "content" );
	std::filesystem::create_directories( strContent );
	ManifestContent_t content = PackagedContent( m_Dir.Path( "src" ) );
	content.m_vecPackages.resize( 1 );
	ASSERT_TRUE( BWriteContentManifest( strContent, "linuxarm64", content, &strError ) ) << strError;
	std::vector< std::pair< std::string, std::string > > vecCoded;
	for ( const std::string &strName : FilesIn( strContent ) )
		if ( strName.find( ".zip." ) != std::string::npos )
			vecCoded.emplace_back( strName, "add_header Content-Encoding gzip;" );
	ASSERT_EQ( 1u, vecCoded.size() );
	const std::string &strPackage = vecCoded[ 0 ].first;
	CTestContentHost &host = AddHost( vecCoded, false );
	for ( const std::string &strName : FilesIn( strContent ) )
		std::filesystem::copy_file( strContent + "/" + strName, host.ContentDir() + "/" + strName );
	StartUpdater();
	CBootstrapLogTail log;
	EXPECT_FALSE( DownloadUpdate() );
	EXPECT_EQ( 2u, PackageRequestsThroughSentinel( host ).size() ) << "asked as is and past the caches";

	std::vector< std::string > vecFailures;
	std::istringstream text( log.Text() );
	for ( std::string strLine; std::getline( text, strLine ); )
		if ( strLine.find( "] Package download failed: " ) != std::string::npos )
			vecFailures.push_back( strLine );
	ASSERT_EQ( 4u, vecFailures.size() ) << log.Text();
	for ( size_t i = 0; i < vecFailures.size(); ++i )
	{
		SCOPED_TRACE( vecFailures[ i ] );
		const bool bFromHost = i < 2;
		const std::string strURL = bFromHost ? "http://" + host.HostAndPort() + "/client/" + strPackage : "https://127.0.0.1:1/" + strPackage;
		const std::string strReason = bFromHost ? "answer with status 200 refused: the response's content-encoding (gzip) cannot be decoded while the body is streamed"
												: "connection refused by 127.0.0.1:1";
		EXPECT_NE( std::string::npos, vecFailures[ i ].find( "Package download failed: " + strURL ) );
		EXPECT_EQ( vecFailures[ i ].substr( vecFailures[ i ].size() - std::min( vecFailures[ i ].size(), strReason.size() + 1 ) ), strReason + "\r" );
	}
	EXPECT_EQ( std::vector< std::string >{ "kestrel_cmd_metrics.bin" }, FilesIn( m_pUpdater->GetPackageDir() ) );
}

TEST_F( DownloadLiveTest, APackageHostThatTricklesCostsItsGracePeriodAndTheNextHostServes )
{
	// Both hosts hold the same content; the first sends each package a byte a second.
	std::string strError;
	const std::string strContent = m_Dir.Path( "content" );
	std::filesystem::create_directories( strContent );
	ASSERT_TRUE( BWriteContentManifest( strContent, "linuxarm64", PackagedContent( m_Dir.Path( "src" ) ), &strError ) ) << strError;
	std::vector< std::pair< std::string, std::string > > vecTrickle;
	for ( const std::string &strName : FilesIn( strContent ) )
		if ( strName.find( ".zip." ) != std::string::npos )
			vecTrickle.emplace_back( strName, "limit_rate 1;" );
	ASSERT_EQ( 2u, vecTrickle.size() );
	CTestContentHost &first = AddHost( vecTrickle, false );
	CTestContentHost &second = AddHost( {}, false );
	for ( const std::string &strName : FilesIn( strContent ) )
	{
		std::filesystem::copy_file( strContent + "/" + strName, first.ContentDir() + "/" + strName );
		std::filesystem::copy_file( strContent + "/" + strName, second.ContentDir() + "/" + strName );
	}
	StartUpdater();
	CBootstrapLogTail log;

	// The test tree's grace is 4 s; each package is asked of the first host twice (as is, then past the
	// caches), so about 8 s go to it. Well within 30 s, where a trickle of the 300 KB packages would
	// take days.
	bool bResult = false;
	const double flSeconds = RunAsUpdaterThreadBounded( [ & ] { bResult = m_pUpdater->BDownloadUpdate( false ); }, 30.0 );
	EXPECT_TRUE( bResult ) << m_pUpdater->GetErrorText();
	EXPECT_LT( flSeconds, 30.0 );
	// The rule, and what the line delivered: both packages' trickles together.
	const std::string strTooSlow = "Package download too slow: below the minimum rate of " + std::to_string( g_UpdaterBuiltIns.m_cubPackageMinBytesPerSecond )
								   + " bytes/s: the line to http://" + first.HostAndPort() + " delivered ";
	EXPECT_NE( std::string::npos, log.Text().find( strTooSlow ) ) << log.Text();
	EXPECT_LT( LoggedNumber( log.Text(), strTooSlow, " s (" ), 10.0 ) << log.Text();
	EXPECT_NE( std::string::npos, log.Text().find( "Package download: send request" ) ) << log.Text();
	// nginx logs a request once it sees the client gone, which takes a while when it trickles: the
	// sentinel waits for that.
	const std::vector< CTestContentHost::Request_t > vecFirst = PackageRequestsThroughSentinel( first );
	EXPECT_EQ( 4u, vecFirst.size() ) << "as is and past the caches, each given up";
	for ( const CTestContentHost::Request_t &request : vecFirst )
		EXPECT_LT( request.m_cubBodySent, 1024u ) << request.m_strURI;
	EXPECT_EQ( 2u, PackageRequestsThroughSentinel( second ).size() );
	// Only the packages from the second host, the pending manifest and the metrics record: no
	// temporary of the given-up downloads is left.
	std::vector< std::string > vecExpected = ServedPackages( second );
	vecExpected.push_back( k_szManifest );
	vecExpected.push_back( "kestrel_cmd_metrics.bin" );
	std::sort( vecExpected.begin(), vecExpected.end() );
	EXPECT_EQ( vecExpected, FilesIn( m_pUpdater->GetPackageDir() ) );
}

// The download step over a line shared by four package requests (three HTTP/1.1 connections, or four
// streams of one HTTP/2 connection), at twice and at 1.2 times the minimum rate: each request alone
// gets less than the minimum, the line more.
class DownloadLiveLineTest : public DownloadLiveTest
{
protected:
	void ExpectEveryPackageComesOverALineAboveTheMinimum( bool bHTTP2 )
	{
		const double flMin = g_UpdaterBuiltIns.m_cubPackageMinBytesPerSecond;
		const CTLSTestPKI &pki = CTLSTestPKI::Get();
		ASSERT_TRUE( pki.BValid() );
		COpenSSLContext::SetTrustedRootPathsForTesting( pki.Path( "ca.pem" ).c_str(), nullptr, nullptr );
		CScopedEnv http2( "KESTREL_TEST_HTTP2", bHTTP2 ? "1" : nullptr );
		const std::vector< size_t > vecSizes = PackagesAroundTheGrace();
		for ( const double flTimesMinimum : { 2.0, 1.2 } )
		{
			SCOPED_TRACE( testing::Message() << flTimesMinimum << " times the minimum" );
			CTestContentHost host;
			if ( bHTTP2 )
				host.SetHTTPS();
			ASSERT_TRUE( host.BStart() );
			WritePackagesOfSizes( m_Dir.Path( "src_" + std::to_string( flTimesMinimum ) ), vecSizes, { &host } );
			CTestSharedLine line;
			ASSERT_TRUE( line.BStart( host.Port(), flTimesMinimum * flMin ) );
			StartUpdaterWithHosts( {}, { "-overridepackageurl", std::string( bHTTP2 ? "https://" : "http://" ) + line.HostAndPort() + "/client" } );
			CBootstrapLogTail log;

			EXPECT_TRUE( DownloadUpdate() ) << m_pUpdater->GetErrorText();

			const std::string strLog = log.Text();
			EXPECT_EQ( std::string::npos, strLog.find( "Package download too slow" ) ) << strLog;
			EXPECT_EQ( std::string::npos, strLog.find( "Package download failed" ) ) << strLog;
			// Each package asked for once and sent whole, in the protocol of the case.
			const std::vector< CTestContentHost::Request_t > vecRequests = host.RequestsThroughSentinel();
			std::vector< CTestContentHost::Request_t > vecPackages;
			for ( const CTestContentHost::Request_t &request : vecRequests )
				if ( request.Path().find( ".zip." ) != std::string::npos )
					vecPackages.push_back( request );
			EXPECT_EQ( vecSizes.size(), vecPackages.size() );
			for ( const CTestContentHost::Request_t &request : vecPackages )
			{
				EXPECT_EQ( 200, request.m_nStatus ) << request.m_strURI;
				EXPECT_EQ( bHTTP2 ? "HTTP/2.0" : "HTTP/1.1", request.m_strProtocol ) << request.m_strURI;
			}
			if ( !bHTTP2 )
			{
				EXPECT_GE( line.MostConnectionsOpen(), 3 ) << "three requests at once";
			}
			// The larger packages each came at less than the minimum rate on their own.
			CClientMetrics_ClientBootstrap_Summary summary;
			ASSERT_TRUE( summary.ParseFromString( ReadText( m_pUpdater->GetPackageDir() + std::string( "/kestrel_cmd_metrics.bin" ) ) ) );
			int cLarge = 0;
			for ( const CClientMetrics_ClientBootstrap_RequestInfo &record : summary.package_requests() )
			{
				EXPECT_TRUE( record.success() ) << record.path();
				if ( record.bytes_received() < vecSizes[ 0 ] )
					continue;
				++cLarge;
				EXPECT_LT( double( record.bytes_received() ), flMin * record.response_time_ms() / 1000.0 ) << record.path();
			}
			EXPECT_EQ( 3, cLarge );
			m_pUpdater->Shutdown();
			std::filesystem::remove_all( m_pUpdater->GetPackageDir() );
		}
		COpenSSLContext::SetTrustedRootPathsForTesting( nullptr, nullptr, nullptr );
	}
};

TEST_F( DownloadLiveLineTest, ALineAboveTheMinimumRateCarriesEveryPackageOverHTTP1 )
{
	ExpectEveryPackageComesOverALineAboveTheMinimum( false );
}

TEST_F( DownloadLiveLineTest, ALineAboveTheMinimumRateCarriesEveryPackageOverHTTP2 )
{
	ExpectEveryPackageComesOverALineAboveTheMinimum( true );
}

TEST_F( DownloadLiveTest, ALineThatSlowsPartWayIsGivenUpOnceItsWindowShowsItAndTheNextHostServes )
{
	// The first host's line is fast for more than the window's worth of bytes at the minimum rate, then
	// trickles or falls silent; the second host is good.
	const uint32_t cubMin = g_UpdaterBuiltIns.m_cubPackageMinBytesPerSecond;
	const double flWindow = g_UpdaterBuiltIns.m_unPackageRateWindowMS / 1000.0;
	struct Case_t
	{
		const char *m_pchName;
		double m_flRateAfter;
		std::string m_strFirstFailure; // what the first failed package's line says after the host
		bool m_bFullWindow;            // the rule's line names at least the whole window
	};
	const Case_t rgCases[] = {
		{ "a trickle", 200.0, ": below the minimum rate of " + std::to_string( cubMin ) + " bytes/s: the line to http://", true },
		{ "silence", 0.0,
			": network activity time-out: no byte for " + std::to_string( g_UpdaterBuiltIns.m_unPackageActivityTimeoutMS / 1000 )
				+ " s while the line to http://",
			false },
	};
	for ( const Case_t &c : rgCases )
	{
		SCOPED_TRACE( c.m_pchName );
		m_vecHosts.clear();
		CTestContentHost &first = AddHost( {}, false );
		CTestContentHost &second = AddHost( {}, false );
		const std::vector< size_t > vecSizes = PackagesAroundTheGrace();
		WritePackagesOfSizes( m_Dir.Path( std::string( "src_" ) + std::to_string( &c - rgCases ) ), vecSizes, { &first, &second } );
		CTestSharedLine line;
		ASSERT_TRUE( line.BStart( first.Port(), 1e8, uint64_t( 1.25 * flWindow * cubMin ), c.m_flRateAfter ) );
		StartUpdaterWithHosts( { line.HostAndPort(), second.HostAndPort() } );
		CBootstrapLogTail log;

		bool bResult = false;
		const double flSeconds = RunAsUpdaterThreadBounded( [ & ] { bResult = m_pUpdater->BDownloadUpdate( false ); }, 40.0 );

		EXPECT_TRUE( bResult ) << m_pUpdater->GetErrorText();
		EXPECT_LT( flSeconds, 40.0 );
		const std::string strLog = log.Text();
		const std::string strFailed = "Package download failed: http://" + line.HostAndPort() + "/client/pkg";
		const size_t iFailed = strLog.find( strFailed );
		ASSERT_NE( std::string::npos, iFailed ) << strLog;
		const std::string strFailure = strLog.substr( iFailed, strLog.find( '\n', iFailed ) - iFailed );
		EXPECT_NE( std::string::npos, strFailure.find( c.m_strFirstFailure + line.HostAndPort() + " delivered " ) ) << strFailure;
		if ( c.m_bFullWindow )
		{
			const std::string strTooSlow = "Package download too slow: below the minimum rate of " + std::to_string( cubMin ) + " bytes/s: the line to http://"
										   + line.HostAndPort() + " delivered ";
			EXPECT_LT( LoggedNumber( strLog, strTooSlow, " s (" ), double( cubMin ) ) << strLog;
			// Not before the fast part had left the window.
			EXPECT_GE( LoggedNumber( strLog, strTooSlow, " over the last " ), flWindow ) << strLog;
		}
		// The rest came from the second host: every package is in the package directory as served.
		EXPECT_FALSE( PackageRequests( second, 1 ).empty() );
		for ( const std::string &strName : ServedPackages( second ) )
			EXPECT_EQ( ReadText( second.ContentDir() + "/" + strName ), ReadText( m_pUpdater->GetPackageDir() + std::string( "/" ) + strName ) ) << strName;
		m_pUpdater->Shutdown();
		std::filesystem::remove_all( m_pUpdater->GetPackageDir() );
	}
}

TEST_F( DownloadLiveTest, ASuspendAbortsNoPackageAndLeavesTheManifestStepItsTime )
{
	// Ten minutes asleep while the first host trickles the manifest (it fails at its own time-out, and
	// the step's time limit still has room for the next host), and ten more while the packages come
	// over a line at twice the minimum rate.
	CTestContentHost &trickling = AddHost( { { k_szManifest, "limit_rate 8;" } } );
	CTestContentHost &host = AddHost( {}, false );
	const std::vector< size_t > vecSizes = PackagesAroundTheGrace();
	WritePackagesOfSizes( m_Dir.Path( "src" ), vecSizes, { &host } );
	CTestSharedLine line;
	ASSERT_TRUE( line.BStart( host.Port(), 2.0 * g_UpdaterBuiltIns.m_cubPackageMinBytesPerSecond ) );
	StartUpdaterWithHosts( { trickling.HostAndPort(), line.HostAndPort() } );
	CBootstrapLogTail log;

	const auto start = std::chrono::steady_clock::now();
	int cSuspends = 0;
	bool bResult = false;
	RunAsUpdaterThreadBounded( [ & ] { bResult = m_pUpdater->BDownloadUpdate( false ); }, 40.0,
		[ & ]
		{
			const bool bManifestUnderWay = cSuspends == 0 && std::chrono::steady_clock::now() - start > std::chrono::seconds( 1 );
			const bool bPackagesUnderWay = cSuspends == 1 && m_pUpdater->GetBytesDownloading() > 0;
			if ( bManifestUnderWay || bPackagesUnderWay )
				Plat_SetSuspendedTimeForTesting( 600.0 * ++cSuspends );
		} );
	Plat_SetSuspendedTimeForTesting( 0.0 );

	EXPECT_EQ( 2, cSuspends );
	EXPECT_TRUE( bResult ) << m_pUpdater->GetErrorText();
	const std::string strLog = log.Text();
	EXPECT_NE( std::string::npos, strLog.find( "Download failed: absolute time-out" ) ) << strLog;
	EXPECT_EQ( std::string::npos, strLog.find( "time limit of" ) ) << strLog;
	EXPECT_EQ( std::string::npos, strLog.find( "Package download too slow" ) ) << strLog;
	EXPECT_EQ( std::string::npos, strLog.find( "Package download failed" ) ) << strLog;
	EXPECT_EQ( vecSizes.size(), PackageRequestsThroughSentinel( host ).size() ) << "each package asked for once";
}

TEST_F( DownloadLiveTest, AHostsListOfThousandsOfRefusingHostsEndsTheManifestStepSoon )
{
	// 5,000 signed hosts on loopback addresses where nothing listens, and one good host of the
	// highest weight among them; no configured host, and the built-in host (refusing too) follows.
	CTestContentHost good;
	ASSERT_TRUE( good.BStart() );
	std::string strError;
	ASSERT_TRUE( BWriteContentManifest( good.ContentDir(), "linuxarm64", ManifestContent_t(), &strError ) ) << strError;
	HostsCacheFile_t file;
	for ( int i = 0; i < 5000; ++i )
		file.m_vecHosts.push_back( HostsCacheHost_t( "127.0." + std::to_string( 1 + i / 250 ) + "." + std::to_string( 1 + i % 250 ) + ":1" ).Weight( 1 ) );
	file.m_vecHosts.push_back( HostsCacheHost_t( good.HostAndPort() ).Weight( 5000 ) );
	ASSERT_TRUE( BWriteContentHostsCache( m_Inst.Dir(), EUniverse( 1 ), EUniverse( 1 ), file, &strError ) ) << strError;
	CBootstrapLogTail log;
	{
		// The cache is read from the working directory, the install directory.
		CWorkingDirScope cwd( m_Inst.Dir() );
		StartUpdater();
	}
	// The first 32 of the list's weighted order and the built-in host, nothing more.
	EXPECT_EQ( 33, m_pUpdater->GetHosts().Count() );
	EXPECT_NE( std::string::npos, log.Text().find( "Cached hosts file lists 5001 hosts, using the first 32" ) ) << log.Text();

	// Refused connections move on at once: the step ends (with the manifest, or exhausted) in well
	// under the 20 s it is given, where one host per 250 ms poll took 42 minutes for 10,000.
	DownloadResult_t result;
	const double flSeconds = RunAsUpdaterThreadBounded(
		[ & ]
		{
			m_pUpdater->ResetHostIndex();
			result.m_pManifest.reset( m_pUpdater->DownloadManifest( &result.m_nStatus, true, &result.m_Summary ) );
		},
		20.0 );
	EXPECT_LT( flSeconds, 20.0 );
	EXPECT_FALSE( m_UI.m_bUserQuit.load() ) << "the step ended on its own";
	EXPECT_LE( result.m_Summary.manifest_requests_size(), 33 );
	if ( result.m_pManifest )
	{
		EXPECT_EQ( 200, result.m_nStatus );
		EXPECT_EQ( 1u, good.RequestsThroughSentinel().size() );
	}
	else
	{
		EXPECT_EQ( 33, result.m_Summary.manifest_requests_size() );
		EXPECT_NE( std::string::npos, log.Text().find( "DownloadManifest - exhausted list of download hosts" ) ) << log.Text();
	}
}

TEST_F( DownloadLiveTest, PastTheManifestStepsTimeLimitOnlyTheBuiltInHostIsAsked )
{
	// Four hosts trickling the manifest, each failing at the test tree's 3 s absolute time-out: the
	// step's 8 s limit cuts the third host short and skips the fourth for the built-in host.
	for ( int i = 0; i < 4; ++i )
		AddHost( { { k_szManifest, "limit_rate 8;" } } );
	StartUpdater();
	CBootstrapLogTail log;
	const DownloadResult_t result = Download( true );
	EXPECT_FALSE( result.m_pManifest );
	EXPECT_GE( result.m_flSeconds, 7.5 );
	EXPECT_LT( result.m_flSeconds, 11.0 ) << "never the 12 s of four whole time-outs";
	ASSERT_EQ( 4, result.m_Summary.manifest_requests_size() );
	EXPECT_EQ( m_pUpdater->GetHosts()[ m_pUpdater->BuiltInHostIndex() ].m_strHost.Get(), result.m_Summary.manifest_requests( 3 ).original_hostname() );
	EXPECT_TRUE( m_vecHosts[ 3 ]->RequestsThroughSentinel().empty() );
	const std::string strLog = log.Text();
	EXPECT_NE( std::string::npos, strLog.find( "Manifest download: time limit of 8 s for the manifest step reached, aborting" ) ) << strLog;
	EXPECT_NE( std::string::npos, strLog.find( "Download failed: aborted at the manifest step's time limit (" + m_vecHosts[ 2 ]->HostAndPort() ) )
		<< strLog;
	EXPECT_NE( std::string::npos, strLog.find( "skipping to the built-in host" ) ) << strLog;
}

TEST_F( DownloadLiveTest, AHostThatBreaksHTTP2FailsAtOnceAndTheNextHostServes )
{
	// The signed hosts list names a scripted HTTP/2 peer first and an honest nginx over HTTP/2 second.
	// Whatever way the first breaks the session while it keeps the connection open, its manifest
	// request fails within about a second, naming why, and the second host serves the manifest: the
	// step's 8 s limit and the request's own 3 s time-out are never reached.
	const CTLSTestPKI &pki = CTLSTestPKI::Get();
	ASSERT_TRUE( pki.BValid() );
	COpenSSLContext::SetTrustedRootPathsForTesting( pki.Path( "ca.pem" ).c_str(), nullptr, nullptr );
	CScopedEnv http2( "KESTREL_TEST_HTTP2", "1" );
	CTestContentHost honest;
	honest.SetHTTPS();
	ASSERT_TRUE( honest.BStart() );
	std::string strError;
	ASSERT_TRUE( BWriteContentManifest( honest.ContentDir(), "linuxarm64", ManifestContent_t(), &strError ) ) << strError;
	for ( const H2Misbehaviour_t &c : k_rgH2Misbehaviours )
	{
		SCOPED_TRACE( c.m_pchName );
		CTestH2Peer hostile;
		ASSERT_TRUE( hostile.BStart( { "--misbehave", c.m_pchName } ) ) << hostile.Output();
		const std::string strHostile = "127.0.0.1:" + std::to_string( hostile.Port() );
		HostsCacheFile_t file;
		// The list's order is drawn by weight: the first is all but certain to come first.
		file.m_vecHosts.push_back( HostsCacheHost_t( strHostile ).HTTPS().Weight( 1000000 ) );
		file.m_vecHosts.push_back( HostsCacheHost_t( honest.HostAndPort() ).HTTPS().Weight( 1 ) );
		ASSERT_TRUE( BWriteContentHostsCache( m_Inst.Dir(), EUniverse( 1 ), EUniverse( 1 ), file, &strError ) ) << strError;
		{
			CWorkingDirScope cwd( m_Inst.Dir() );
			StartUpdaterWithHosts( {} );
		}
		const size_t cHonestBefore = honest.RequestsThroughSentinel().size();
		CBootstrapLogTail log;
		const DownloadResult_t result = Download( true, [ & ] { hostile.Drain(); } );
		EXPECT_TRUE( result.m_pManifest );
		EXPECT_EQ( 200, result.m_nStatus );
		EXPECT_LT( result.m_flSeconds, 2.5 );
		ASSERT_EQ( 2, result.m_Summary.manifest_requests_size() ) << log.Text();
		EXPECT_FALSE( result.m_Summary.manifest_requests( 0 ).success() );
		EXPECT_TRUE( result.m_Summary.manifest_requests( 1 ).success() );
		const std::vector< CTestContentHost::Request_t > vecHonest = honest.RequestsThroughSentinel();
		ASSERT_EQ( cHonestBefore + 1, vecHonest.size() );
		EXPECT_EQ( "HTTP/2.0", vecHonest.back().m_strProtocol );
		const std::string strLog = log.Text();
		// After the status when the head came before the session broke.
		const size_t iLine = strLog.find( "Download failed: " );
		ASSERT_NE( std::string::npos, iLine ) << strLog;
		const size_t iEnd = strLog.find( "\r\n", iLine );
		const size_t iCause = strLog.find( "the HTTP/2 session with " + strHostile + " ended: ", iLine );
		EXPECT_LT( iCause, iEnd ) << strLog;
		EXPECT_LT( strLog.find( c.m_pchCause, iCause ), iEnd ) << strLog;
		EXPECT_LT( strLog.find( "(" + strHostile + "/client/" + k_szManifest + ")", iLine ), iEnd ) << strLog;
		EXPECT_EQ( std::string::npos, strLog.find( "time limit of" ) ) << strLog;
		m_pUpdater->Shutdown();
	}
	COpenSSLContext::SetTrustedRootPathsForTesting( nullptr, nullptr, nullptr );
}

TEST_F( DownloadLiveTest, BehindAProxyOnlyTheHostsOwnAnswerCountsAndARefusalNamesTheProxy )
{
	// The manifest over https through the proxy the environment names. An honest proxy carries it; one
	// that puts a 304 of its own after its answer to CONNECT, in the same write, withholds nothing
	// silently; one that asks for a password is named with its status.
	const CTLSTestPKI &pki = CTLSTestPKI::Get();
	ASSERT_TRUE( pki.BValid() );
	COpenSSLContext::SetTrustedRootPathsForTesting( pki.Path( "ca.pem" ).c_str(), nullptr, nullptr );
	CTestContentHost host;
	host.SetHTTPS();
	ASSERT_TRUE( host.BStart() );
	std::string strError;
	ASSERT_TRUE( BWriteContentManifest( host.ContentDir(), "linuxarm64", ManifestContent_t(), &strError ) ) << strError;
	HostsCacheFile_t file;
	file.m_vecHosts.push_back( HostsCacheHost_t( host.HostAndPort() ).HTTPS().Weight( 1 ) );
	ASSERT_TRUE( BWriteContentHostsCache( m_Inst.Dir(), EUniverse( 1 ), EUniverse( 1 ), file, &strError ) ) << strError;

	CTestTinyproxy honest;
	ASSERT_TRUE( honest.BStart( host.Port() ) ) << honest.Output();
	CTestTinyproxy asking;
	ASSERT_TRUE( asking.BStart( host.Port(), "user", "secret" ) ) << asking.Output();
	CTestScriptedServer injecting;
	ASSERT_TRUE( injecting.BStart( R"([{"read": "head"}, {"send": "HTTP/1.1 200 Connection established\r\n\r\nHTTP/1.1 304 Not Modified\r\n\r\n"}, )"
								   R"({"relay": )" + std::to_string( host.Port() ) + "}]" ) )
		<< injecting.Output();
	struct Case_t
	{
		const char *m_pchName;
		int m_nProxyPort;
		std::string m_strFailure; // after "the proxy 127.0.0.1:<port> "; empty: the manifest comes
	};
	const Case_t rgCases[] = {
		{ "an honest proxy", honest.Port(), "" },
		{ "a proxy that answers for the host", injecting.Port(),
			"sent 29 bytes after its answer to CONNECT for " + host.HostAndPort() + ", before the server could speak" },
		{ "a proxy that asks for a password", asking.Port(), "refused the tunnel to " + host.HostAndPort() + ": 407 Proxy Authentication Required" },
	};
	for ( const Case_t &c : rgCases )
	{
		SCOPED_TRACE( c.m_pchName );
		const std::string strProxy = "127.0.0.1:" + std::to_string( c.m_nProxyPort );
		CScopedEnv httpsProxy( "https_proxy", ( "http://" + strProxy ).c_str() );
		CScopedEnv rgOthers[] = { { "HTTPS_PROXY", nullptr }, { "ALL_PROXY", nullptr }, { "all_proxy", nullptr }, { "NO_PROXY", nullptr },
			{ "no_proxy", nullptr } };
		{
			CWorkingDirScope cwd( m_Inst.Dir() );
			StartUpdaterWithHosts( {} );
		}
		const size_t cHostBefore = host.RequestsThroughSentinel().size();
		CBootstrapLogTail log;
		const DownloadResult_t result = Download( false );
		const std::string strLog = log.Text();
		EXPECT_EQ( std::string::npos, strLog.find( "Download skipped by HTTP 304" ) ) << strLog;
		if ( c.m_strFailure.empty() )
		{
			EXPECT_TRUE( result.m_pManifest ) << strLog;
			EXPECT_EQ( 200, result.m_nStatus );
			EXPECT_EQ( cHostBefore + 1, host.RequestsThroughSentinel().size() );
			continue;
		}
		EXPECT_FALSE( result.m_pManifest ) << strLog;
		EXPECT_NE( 304, result.m_nStatus );
		EXPECT_NE( std::string::npos, strLog.find( "Download failed: " ) ) << strLog;
		EXPECT_NE( std::string::npos, strLog.find( "the proxy " + strProxy + " " + c.m_strFailure + " (" + host.HostAndPort() + "/client/" ) ) << strLog;
		EXPECT_EQ( cHostBefore, host.RequestsThroughSentinel().size() ) << "no request reached the host";
		m_pUpdater->Shutdown();
	}
	EXPECT_NE( std::string::npos, asking.Output().find( "CONNECT" ) ) << asking.Output();
	COpenSSLContext::SetTrustedRootPathsForTesting( nullptr, nullptr, nullptr );
}

TEST_F( DownloadLiveTest, ACertificateForAnotherNameLogsTheTLSReasonAndTheHost )
{
	// https with a certificate of the trusted test CA for "localhost" only, asked for as 127.0.0.1.
	const CTLSTestPKI &pki = CTLSTestPKI::Get();
	ASSERT_TRUE( pki.BValid() );
	COpenSSLContext::SetTrustedRootPathsForTesting( pki.Path( "ca.pem" ).c_str(), nullptr, nullptr );
	CTestNginx server;
	ASSERT_TRUE( server.BStart( "localhostdns" ) );
	const std::string strHost = "127.0.0.1:" + std::to_string( server.HTTPSPort() );
	StartUpdater( { "-overridepackageurl", "https://" + strHost + "/client" } );
	CBootstrapLogTail log;
	const DownloadResult_t result = Download( true );
	COpenSSLContext::SetTrustedRootPathsForTesting( nullptr, nullptr, nullptr );
	EXPECT_FALSE( result.m_pManifest );
	const std::string strLog = log.Text();
	EXPECT_NE( std::string::npos, strLog.find( "Download failed: TLS failure with 127.0.0.1" ) ) << strLog;
	EXPECT_NE( std::string::npos, strLog.find( "certificate verify failed" ) ) << strLog;
	EXPECT_NE( std::string::npos, strLog.find( "mismatch (" + strHost + "/client/" + k_szManifest + ")" ) ) << strLog;
	EXPECT_EQ( std::string::npos, strLog.find( "http error 0 (" + strHost ) ) << strLog;
}

TEST_F( DownloadLiveTest, NothingOfAManifestIsLoggedBeforeItsSignatureHolds )
{
	struct Case_t
	{
		const char *m_pchName;
		bool m_bSign;
		bool m_bTamper;
	};
	const Case_t rgCases[] = { { "unsigned", false, false }, { "tampered", true, true } };
	for ( const Case_t &c : rgCases )
	{
		SCOPED_TRACE( c.m_pchName );
		m_vecHosts.clear();
		CTestContentHost &host = AddHost( {}, false );
		ManifestContent_t content;
		content.m_nVersion = 4242;
		content.m_bSign = c.m_bSign;
		content.m_bTamper = c.m_bTamper;
		std::string strError;
		ASSERT_TRUE( BWriteContentManifest( host.ContentDir(), "linuxarm64", content, &strError ) ) << strError;
		StartUpdater();
		CBootstrapLogTail log;
		EXPECT_FALSE( DownloadUpdate() );
		EXPECT_NE( std::string::npos, std::string( m_pUpdater->GetErrorText() ).find( "Failed to verify manifest" ) ) << m_pUpdater->GetErrorText();
		const std::string strLog = log.Text();
		EXPECT_NE( std::string::npos, strLog.find( "its signature does not verify" ) ) << strLog;
		EXPECT_EQ( std::string::npos, strLog.find( "4242" ) ) << strLog;
		m_pUpdater->Shutdown();
	}
}

} // namespace
