// The download step end to end against a content host stood in for at the request handle (the seam
// the main-thread step sends through): what each answer leads to, the host failover with and
// without caches, the checks of a package body, a package that cannot be saved, the beta and OS-type
// fallbacks, the disk-space limit, and the metrics record it leaves for the client.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/crypto/crypto.h"
#include "common/crypto/kvsignature.h"
#include "common/httpclient/httpclientrequest.h"
#include "common/httpclient/httpclientresponse.h"
#include "common/httpclient/httprequesthandle.h"
#include "common/registry/registry.h"
#include "kestrelexe/kestrelupdater.h"
#include "kestrelexe/packagedownloadsink.h"
#include "kestrelexe/testmain/recordingupdateui.h"
#include "kestrelexe/testtools/contentfixture.h"
#include "kestrelexe/testtools/releasepackages.h"
#include "kestrelexe/testupdater/packagefixture.h"
#include "kestrelexe/testupdater/updaterclient.h"
#include "kestrelexe/testupdater/updatertestscope.h"
#include "kestrelexe/updatermanifest.h"
#include "raro1/diskspace.h"
#include "raro1/fileio_path.h"
#include "raro1/keyvalues.h"
#include "raro1/sha1.h"
#include "raro1/testsupport/scopedenv.h"
#include "raro1/utlbuffer.h"
#include "schema/clientmetrics.pb.h"
#include "strata/strtools_number.h"

// Runs CKestrelUpdater::BDownloadUpdate on a worker thread while the test thread pumps the
// client's frames, and answers its requests inline through a replaced request sender. A test calls
// Start, sets the host's answers, calls Download, and then reads the outcome from the package
// folder, the host's list of requests, the error text, the status UI, the log and the metrics
// record. The install directory and the host's request list outlive a Start, so a test can restart
// the updater over what an earlier run left. For the same reason, table-driven tests remove
// leftovers and compare request counts by difference.
static CScratchHome &s_UpdaterDownloadScratchHome = ScratchHome();

namespace
{
// One request as the content host saw it.
struct SentRequest_t
{
	// The flags below are kept apart because a cache-busting request must carry both the headers
	// and the time parameter, and a test checks that the two agree.
	std::string m_strHost;
	std::string m_strPath; // without the query
	bool m_bNoCacheHeaders = false;
	bool m_bTimeParam = false;
};

// The HTTP status and the success of the exchange are independent: { 200, body, false } is a
// transfer that broke off after a good head, which the updater reports as "(0 : 200)", while a
// plain 404 is "(1 : 404)".
struct Answer_t
{
	int m_nStatus = 404;
	std::string m_strBody;
	bool m_bSuccessful = true;
};

// Answers every request at once with a finished handle, as the client would once the exchange ended.
class CFakeContentHost
{
public:
	// Read without the lock in Send, so it must be replaced only while no download step is
	// running. When unset, requests get the default 404 with an empty body.
	std::function< Answer_t( const SentRequest_t & ) > m_fnAnswer;

	// Records the request, asks m_fnAnswer, and returns a new handle that is already finished, so
	// nothing touches the network. The caller owns the returned reference and releases it.
	CHTTPRequestHandle *Send( CHTTPClientRequest *pRequest, CHTTPClient *pClient )
	{
		SentRequest_t sent;
		sent.m_strHost = pRequest->m_strHostname.Get();
		sent.m_strPath = pRequest->m_strURL.Get();
		// Without a '?' find gives npos, and substr then keeps the whole path. Cutting the query
		// lets tests match the path's end even when the time parameter was added.
		sent.m_strPath = sent.m_strPath.substr( 0, sent.m_strPath.find( '?' ) );
		KeyValues *pPragma = pRequest->m_pkvRequestHeaders->FindKey( "Pragma" );
		KeyValues *pCacheControl = pRequest->m_pkvRequestHeaders->FindKey( "Cache-Control" );
		// Both headers must be present and read exactly "no-cache"; the pointer tests come first
		// so that a missing header is not dereferenced.
		sent.m_bNoCacheHeaders = pPragma && pCacheControl && std::string( pPragma->GetString( "" ) ) == "no-cache"
								 && std::string( pCacheControl->GetString( "" ) ) == "no-cache";
		// The presence of "t" is what is noted, not its value, which changes with the time.
		CHTTPRequestParam *pTime = pRequest->FindGETParam( "t" );
		sent.m_bTimeParam = pTime != nullptr;
		// Called before the lock is taken, so an answer function may itself call Sent() without
		// deadlocking on the non-recursive mutex.
		const Answer_t answer = m_fnAnswer ? m_fnAnswer( sent ) : Answer_t();
		{
			std::lock_guard< std::mutex > lock( m_Mutex );
			m_vecSent.push_back( sent );
		}
		CHTTPRequestHandle *pHandle = new CHTTPRequestHandle( pRequest, pClient, nullptr );
		pHandle->m_pResponse->SetStatusCode( EHTTPStatusCode( answer.m_nStatus ) );
		// A streaming request hears the head and the body, as the client tells it; another gets the body
		// in its response.
		if ( IHTTPStreamingResponseHandler *pStreaming = pRequest->m_pHTTPStreamingResponseHandler )
		{
			// The head goes first because the sink decides from the status whether to write: a 404
			// head makes it drop the body that follows.
			pStreaming->OnHeadersReceived( pHandle, pHandle->m_pResponse->GetResponseHeaders() );
			CUtlBuffer buf;
			buf.Put( answer.m_strBody.data(), int( answer.m_strBody.size() ) );
			pStreaming->OnStreamingDataReceived( pHandle, buf );
			pStreaming->OnStreamingComplete( pHandle, uint32_t( answer.m_strBody.size() ) );
		}
		else
		{
			pHandle->m_pResponse->GetBodyBuffer()->Put( answer.m_strBody.data(), int( answer.m_strBody.size() ) );
		}
		// The result is set before the release store on the finished flag, so a thread that sees
		// the flag through an acquire load also sees the status, the body and this value.
		pHandle->m_bSuccessful = answer.m_bSuccessful;
		pHandle->m_bFinished.store( true, std::memory_order_release );
		return pHandle;
	}
	std::vector< SentRequest_t > Sent()
	{
		// The copy is made under the lock, so the caller can walk it while further requests are
		// being recorded.
		std::lock_guard< std::mutex > lock( m_Mutex );
		return m_vecSent;
	}
	// The package requests only (the manifest's path ends in its name).
	std::vector< SentRequest_t > PackagesSent()
	{
		std::vector< SentRequest_t > vec;
		for ( const SentRequest_t &sent : Sent() )
			if ( sent.m_strPath.find( ".zip." ) != std::string::npos )
				vec.push_back( sent );
		return vec;
	}

private:
	std::mutex m_Mutex;
	// Grows for the whole life of the fixture and is not cleared by Start, so tests that start
	// several updaters note the count beforehand.
	std::vector< SentRequest_t > m_vecSent;
};

// The file name is derived from the body, so a package is consistent by construction: the manifest
// carries no SHA-256 here, and the SHA-1 after the last '.' is what a download is checked against.
// To test a bad body, serve other bytes under the unchanged name.
struct Package_t
{
	std::string m_strSection;
	std::string m_strBody;
	std::string FileName() const { return m_strSection + ".zip." + SHA1HexOfText( m_strBody ); }
};

// A manifest signed with the test manifest key, listing the packages as top-level sections.
std::string BuildPackageManifest( const std::vector< Package_t > &vecPackages, const char *pchOSType = nullptr, bool bSign = true )
{
	// Each section gets a "file" and a "size"; for k_Client that is "client_linuxarm64.zip." plus
	// 40 hex digits, and "20". Section names must differ, since FindKey would hand back the same
	// section for a repeated one.
	KeyValuesPtr pManifest( new KeyValues( k_szManifestName ) );
	pManifest->FindKey( "version", true )->SetString( "1000" );
	if ( pchOSType )
		pManifest->FindKey( "ostype", true )->SetString( pchOSType );
	for ( const Package_t &package : vecPackages )
	{
		KeyValues *pSection = pManifest->FindKey( package.m_strSection.c_str(), true );
		pSection->FindKey( "file", true )->SetString( package.FileName().c_str() );
		pSection->FindKey( "size", true )->SetString( std::to_string( package.m_strBody.size() ).c_str() );
	}
	// Signing comes last because the signature has to cover the finished content; with bSign false
	// the same text is what the updater must refuse.
	return ManifestSignedText( pManifest.get(), bSign );
}

bool BEndsWith( const std::string &str, const std::string &strEnd )
{
	// The length test must come first: the unsigned subtraction would wrap for a shorter string,
	// and compare throws when the position is past the end.
	return str.size() >= strEnd.size() && str.compare( str.size() - strEnd.size(), strEnd.size(), strEnd ) == 0;
}

// An updater over a scratch install directory (the working directory, so the packages go to its
// "package" folder) with the two configured hosts "hosta" and "hostb" before the built-in one, a live
// client that never sends (the seam answers instead), and a recording UI.
class UpdaterDownloadTest : public ::testing::Test
{
protected:
	// m_Config's initialiser uses m_Dir, so m_Dir has to stay declared before it. The config file
	// is written here, before a Start builds the updater that reads the hosts, and the install
	// directory must exist before it can become the working directory.
	UpdaterDownloadTest() : m_Config( "KESTREL_CLIENT_CONFIG_FILE", m_Dir.Path( "admin.cfg" ).c_str() )
	{
		WriteWholeFile( m_Dir.Path( "admin.cfg" ), "ClientDownloadHost=hosta\nClientDownloadHost=hostb\n" );
		m_strInstall = m_Dir.Path( "inst" );
		mkdir( m_strInstall.c_str(), 0755 );
		m_pCwd = std::make_unique< CWorkingDirScope >( m_strInstall );
	}
	// Stopping here covers tests that leave early through an ASSERT: the updater is shut down
	// while the UI and the host it points to still exist.
	~UpdaterDownloadTest() override { Stop(); }

	// Builds and initialises the updater with the switches (and a session beta).
	void Start( std::vector< std::string > vecArgs = {}, const char *pchSessionBeta = nullptr )
	{
		// Makes Start double as a restart: the running updater is shut down first, while its files
		// in the install directory stay for the next one to find.
		Stop();
		// The switches must be in place before the updater is constructed and initialised, and
		// Stop takes them away only after the updater is gone.
		m_pArgs = std::make_unique< CUpdaterCommandLineScope >( std::move( vecArgs ) );
		m_pUpdater = std::make_unique< CKestrelUpdater >();
		m_pUpdater->SetInstallDirForTesting( m_strInstall.c_str() );
		m_pUpdater->SetUpdateStatusUI( &m_UI );
		m_pClient = std::make_unique< CUpdaterTestClient >( *m_pUpdater );
		CHTTPClient *pClient = &m_pClient->Client();
		// The sender is replaced before BInit so that no request can go out by another way. It
		// captures a raw pointer into m_pClient, which is valid until Stop resets the client.
		m_pUpdater->SetRequestSenderForTesting( [ this, pClient ]( CHTTPClientRequest *pRequest ) { return m_Host.Send( pRequest, pClient ); } );
		// ASSERT_TRUE needs a function returning void, so Start cannot report a result; a failure
		// is recorded by gtest but returns from Start only.
		ASSERT_TRUE( m_pUpdater->BInit( NewUpdaterTestHTTPClient(), true, pchSessionBeta ) );
	}
	void Stop()
	{
		// Lets the first Start, and the destructor after an explicit Stop, pass through without
		// work.
		if ( !m_pUpdater )
			return;
		// The test client was built on a reference to the updater, so it goes first; then the
		// updater is shut down and destroyed.
		m_pClient.reset();
		m_pUpdater->Shutdown();
		m_pUpdater.reset();
		m_pArgs.reset();
	}

	// One download step on its own thread while this thread runs the frames.
	bool Download( bool bForce )
	{
		// bResult can be a plain bool because it is read only after the join. bReturned is atomic
		// because the frame loop polls it while the worker runs.
		std::atomic< bool > bReturned{ false };
		bool bResult = false;
		std::thread updaterThread(
			[ & ]
			{
				bResult = m_pUpdater->BDownloadUpdate( bForce );
				bReturned = true;
			} );
		// The step's requests are served by frames run on this thread, so it must not simply block
		// in join. A timeout is only recorded and the join still follows, because destroying a
		// joinable std::thread ends the process.
		EXPECT_TRUE( m_pClient->RunFramesUntil( [ & ] { return bReturned.load(); }, 60 ) );
		updaterThread.join();
		return bResult;
	}

	// Serves the manifest from every host and each package from the hosts fnServes allows.
	void Serve( const std::string &strManifest, const std::vector< Package_t > &vecPackages,
		std::function< bool( const SentRequest_t & ) > fnServes = nullptr )
	{
		// Captures by value, since callers pass temporaries such as { k_Client } that are gone by
		// the time Download runs.
		m_Host.m_fnAnswer = [ = ]( const SentRequest_t &sent ) -> Answer_t
		{
			if ( BEndsWith( sent.m_strPath, std::string( "/" ) + k_szManifestName ) )
				return { 200, strManifest };
			for ( const Package_t &package : vecPackages )
			{
				// A package the hosts do not know and one that fnServes refuses end alike in the
				// 404 below. The full file name must match, digest included.
				if ( BEndsWith( sent.m_strPath, "/" + package.FileName() ) && ( !fnServes || fnServes( sent ) ) )
					return { 200, package.m_strBody };
			}
			return { 404, "" };
		};
	}

	// With an empty name this gives the folder itself with a trailing slash, which one test uses
	// to list its content.
	std::string PackagePath( const std::string &strName ) const { return m_strInstall + "/package/" + strName; }
	std::string PendingManifestPath() const { return PackagePath( k_szManifestName ); }
	std::string MetricsPath() const { return PackagePath( "kestrel_cmd_metrics.bin" ); }
	bool BSavedMetrics( CClientMetrics_ClientBootstrap_Summary *pSummary ) const
	{
		// The empty check is needed because protobuf can take an empty string for a valid message
		// with no fields set, which would make a missing record look saved.
		const std::string strRecord = ReadText( MetricsPath() );
		return !strRecord.empty() && pSummary->ParseFromString( strRecord );
	}
	// A status starting with the text reached the UI (from its iFrom-th call on).
	bool BStatusShown( const std::string &strPrefix, size_t iFrom = 0 )
	{
		// rfind with position 0 tries only the start of the text, so this is a prefix test.
		// Passing the earlier call count as iFrom leaves out statuses from a previous download; an
		// iFrom past the end gives false.
		const std::vector< std::string > vecCalls = m_UI.Calls();
		for ( size_t i = iFrom; i < vecCalls.size(); ++i )
			if ( vecCalls[ i ].rfind( "SetStatusText(" + strPrefix, 0 ) == 0 )
				return true;
		return false;
	}

	// Declaration order matters: members are destroyed in reverse, so the updater and its client
	// go before the UI and host they use, and the scratch directory goes last.
	CScratchDir m_Dir;
	CScopedEnv m_Config;
	std::string m_strInstall;
	std::unique_ptr< CWorkingDirScope > m_pCwd;
	CRecordingUpdateUI m_UI;
	CFakeContentHost m_Host;
	std::unique_ptr< CUpdaterCommandLineScope > m_pArgs;
	std::unique_ptr< CKestrelUpdater > m_pUpdater;
	std::unique_ptr< CUpdaterTestClient > m_pClient;
};

// The bodies are 20 and 31 bytes long; the 20 appears literally in an expected error text below,
// so changing this body means changing that text.
const Package_t k_Client = { "client_linuxarm64", "client package bytes" };
const Package_t k_Public = { "public_all", "public package, a little longer" };

// Covers the plain successful path, then a repeat of it with everything already on disk. The
// updater keeps using the host that gave it the manifest, so one failed manifest request moves the
// packages to "hostb" too.
TEST_F( UpdaterDownloadTest, MissingPackagesAreFetchedCheckedAndTheManifestSavedAsPending )
{
	Start();
	const std::string strManifest = BuildPackageManifest( { k_Client, k_Public } );
	Serve( strManifest, { k_Client, k_Public } );
	// The first host fails the manifest, so the packages come from the second.
	const auto fnServe = m_Host.m_fnAnswer;
	// Wraps the answers made by Serve, so it must come after that call; a later Serve would
	// replace it.
	m_Host.m_fnAnswer = [ fnServe ]( const SentRequest_t &sent )
	{ return sent.m_strHost == "hosta" ? Answer_t{ 500, "" } : fnServe( sent ); };
	CBootstrapLogTail log;
	ASSERT_TRUE( Download( false ) );

	EXPECT_EQ( ReadText( PackagePath( k_Client.FileName() ) ), k_Client.m_strBody );
	EXPECT_EQ( ReadText( PackagePath( k_Public.FileName() ) ), k_Public.m_strBody );
	// 20 + 31 = 51 bytes, which both the expected and the received totals must reach.
	const uint64_t cubAll = k_Client.m_strBody.size() + k_Public.m_strBody.size();
	EXPECT_EQ( m_pUpdater->GetBytesDownloaded(), cubAll );
	EXPECT_EQ( m_pUpdater->GetBytesToDownload(), cubAll );
	EXPECT_EQ( m_pUpdater->GetPendingVersion(), 1000 );
	EXPECT_TRUE( BStatusShown( "Downloading update (" ) );
	EXPECT_TRUE( BStatusShown( "Download Complete." ) );
	EXPECT_NE( log.Text().find( "Package file " + k_Client.FileName() + " missing or incorrect size" ), std::string::npos ) << log.Text();

	// The pending manifest carries its signature along and verifies again.
	KeyValuesPtr pPending( new KeyValues( "pending" ) );
	const std::string strPending = ReadText( PendingManifestPath() );
	// The saved text is parsed afresh, so this shows that the signature survived being written
	// out, not merely that it was valid in memory.
	ASSERT_TRUE( pPending->LoadFromBuffer( "pending", strPending.c_str() ) );
	EXPECT_TRUE( BVerifyManifestSignature( pPending.get() ) );

	// The second host served both, without any cache-busting.
	const std::vector< SentRequest_t > vecPackages = m_Host.PackagesSent();
	ASSERT_EQ( vecPackages.size(), 2u );
	for ( const SentRequest_t &sent : vecPackages )
	{
		EXPECT_EQ( sent.m_strHost, "hostb" );
		EXPECT_FALSE( sent.m_bNoCacheHeaders || sent.m_bTimeParam );
	}

	CClientMetrics_ClientBootstrap_Summary summary;
	ASSERT_TRUE( BSavedMetrics( &summary ) );
	EXPECT_EQ( summary.launcher_type(), 3u );
	EXPECT_EQ( summary.kestrel_realm(), 1u );
	EXPECT_TRUE( summary.download_completed() );
	// One request for each host tried: the 500 from "hosta" and the 200 from "hostb". Unlike a
	// package, the manifest is not asked for a second time from the same host.
	ASSERT_EQ( summary.manifest_requests_size(), 2 );
	EXPECT_EQ( summary.manifest_requests( 0 ).status_code(), 500u );
	EXPECT_EQ( summary.manifest_requests( 1 ).status_code(), 200u );
	ASSERT_EQ( summary.package_requests_size(), 2 );
	std::vector< std::string > vecBaseNames;
	for ( const CClientMetrics_ClientBootstrap_RequestInfo &request : summary.package_requests() )
	{
		vecBaseNames.push_back( request.base_name() );
		EXPECT_TRUE( request.success() );
		EXPECT_EQ( request.original_hostname(), "hostb" );
		EXPECT_EQ( request.status_code(), 200u );
		// Rebuilds the path from the base name and the part from ".zip." on, so it checks the
		// folder and base name without spelling out the digest.
		EXPECT_EQ( request.path(), "/client/" + request.base_name() + request.path().substr( request.path().find( ".zip." ) ) );
	}
	// The finished handles of a pass are taken from the last to the first.
	EXPECT_EQ( vecBaseNames, ( std::vector< std::string >{ "public_all", "client_linuxarm64" } ) );

	// A second check finds everything present: no download, the manifest saved again, and the record
	// of the first check kept as it was.
	const std::string strRecord = ReadText( MetricsPath() );
	// Removed so that its return proves the second check wrote it, and not that the first one's
	// copy was still lying there.
	unlink( PendingManifestPath().c_str() );
	const size_t iCallsBefore = m_UI.Calls().size();
	ASSERT_TRUE( Download( true ) );
	EXPECT_FALSE( BStatusShown( "Downloading update", iCallsBefore ) );
	EXPECT_EQ( ReadText( PendingManifestPath() ), strPending );
	EXPECT_EQ( ReadText( MetricsPath() ), strRecord );
	// The count covers both checks, so two means the second one asked for no package.
	EXPECT_EQ( m_Host.PackagesSent().size(), 2u );
}

TEST_F( UpdaterDownloadTest, ManifestOutcomesDecideWhetherAnyPackageIsAsked )
{
	struct Case_t
	{
		const char *m_pchName;
		Answer_t m_manifestAnswer;
		bool m_bResult;
		const char *m_pchError; // the last error reported, or "" for none
		bool m_bRecordSaved;
	};
	// A 304 is a success that leaves neither a pending manifest nor a record, while the two
	// failures leave a record without any package request.
	const Case_t cases[] = {
		{ "nothing new", { 304, "" }, true, "", false },
		{ "unsigned", { 200, BuildPackageManifest( { k_Client }, nullptr, false ) }, false, "Failed to verify manifest", true },
		{ "every host fails", { 500, "" }, false, "Download failed: http error 500", true },
	};
	for ( const Case_t &c : cases )
	{
		SCOPED_TRACE( c.m_pchName );
		// A record left by the previous case would be loaded again by Start and would spoil the
		// check of whether this case saved one.
		unlink( MetricsPath().c_str() );
		Start();
		const Answer_t answer = c.m_manifestAnswer;
		// Packages would be served if asked for, so an empty PackagesSent shows that the updater
		// itself stopped at the manifest.
		m_Host.m_fnAnswer = [ answer ]( const SentRequest_t &sent ) -> Answer_t
		{ return sent.m_strPath.find( ".zip." ) == std::string::npos ? answer : Answer_t{ 200, k_Client.m_strBody }; };
		const size_t cSentBefore = m_Host.Sent().size();
		EXPECT_EQ( Download( false ), c.m_bResult );
		EXPECT_STREQ( m_pUpdater->GetErrorText(), c.m_pchError );
		EXPECT_TRUE( m_Host.PackagesSent().empty() );
		EXPECT_FALSE( BFileExists( PendingManifestPath().c_str() ) );
		CClientMetrics_ClientBootstrap_Summary summary;
		ASSERT_EQ( BSavedMetrics( &summary ), c.m_bRecordSaved );
		if ( c.m_bRecordSaved )
		{
			EXPECT_FALSE( summary.download_completed() );
			// No package was asked for, so each request since the count was taken is a manifest
			// request and must have its own entry, however many hosts were tried.
			EXPECT_EQ( size_t( summary.manifest_requests_size() ), m_Host.Sent().size() - cSentBefore );
			EXPECT_EQ( summary.package_requests_size(), 0 );
		}
	}
}

TEST_F( UpdaterDownloadTest, AnUnforcedCheckOnAnUnsupportedOSWaitsFiveMinutes )
{
	Start( { "-forceunsupportedos" } );
	// The unsigned manifest makes each check that reaches a host fail, so all three return false
	// and the number of requests is what tells a waiting check from a real one.
	Serve( BuildPackageManifest( { k_Client }, nullptr, false ), { k_Client } );
	EXPECT_FALSE( Download( false ) );
	const size_t cSent = m_Host.Sent().size();
	// Without this, the comparison after the second check would also hold if the first had never
	// asked anything.
	EXPECT_GT( cSent, 0u );
	EXPECT_FALSE( Download( false ) );
	EXPECT_EQ( m_Host.Sent().size(), cSent ) << "the second check within 300 s asks nothing";
	EXPECT_FALSE( Download( true ) );
	EXPECT_GT( m_Host.Sent().size(), cSent ) << "a forced one does";
	EXPECT_FALSE( BFileExists( MetricsPath().c_str() ) ) << "no record on an unsupported OS";
}

// Each host is asked plainly, then once more with the cache-busting marks, before the next one is
// tried. Serve gives the manifest from every host, so the packages start at "hosta".
TEST_F( UpdaterDownloadTest, AFailingHostIsAskedAgainPastTheCachesThenTheNextOne )
{
	struct Case_t
	{
		const char *m_pchName;
		std::function< bool( const SentRequest_t & ) > m_fnServes;
		std::vector< std::string > m_vecExpected; // host and whether the request busted the caches
		// True when the last host in the list had to be used up to its second try; the log then
		// says so even though that sixth request succeeds and the download completes.
		bool m_bExhausted;
	};
	const Case_t cases[] = {
		{ "second host serves", []( const SentRequest_t &sent ) { return sent.m_strHost == "hostb"; },
			{ "hosta", "hosta no-cache", "hostb" }, false },
		{ "only the last host past its cache", []( const SentRequest_t &sent ) { return sent.m_strHost == "127.0.0.1:1" && sent.m_bNoCacheHeaders; },
			{ "hosta", "hosta no-cache", "hostb", "hostb no-cache", "127.0.0.1:1", "127.0.0.1:1 no-cache" }, true },
	};
	for ( const Case_t &c : cases )
	{
		SCOPED_TRACE( c.m_pchName );
		// A package of the right size left by the previous case would count as present and no
		// request would be sent.
		unlink( PackagePath( k_Client.FileName() ).c_str() );
		Start();
		ASSERT_EQ( m_pUpdater->GetHosts().Count(), 3 );
		const size_t cBefore = m_Host.PackagesSent().size();
		Serve( BuildPackageManifest( { k_Client } ), { k_Client }, c.m_fnServes );
		CBootstrapLogTail log;
		EXPECT_TRUE( Download( false ) );
		std::vector< std::string > vecSeen;
		const std::vector< SentRequest_t > vecSent = m_Host.PackagesSent();
		for ( size_t i = cBefore; i < vecSent.size(); ++i )
		{
			EXPECT_EQ( vecSent[ i ].m_bNoCacheHeaders, vecSent[ i ].m_bTimeParam );
			vecSeen.push_back( vecSent[ i ].m_strHost + ( vecSent[ i ].m_bNoCacheHeaders ? " no-cache" : "" ) );
		}
		EXPECT_EQ( vecSeen, c.m_vecExpected );
		EXPECT_EQ( log.Text().find( "Exhausted list of download hosts" ) != std::string::npos, c.m_bExhausted ) << log.Text();
		EXPECT_TRUE( BFileExists( PendingManifestPath().c_str() ) );
		EXPECT_EQ( ReadText( PackagePath( k_Client.FileName() ) ), k_Client.m_strBody );
	}
}

TEST_F( UpdaterDownloadTest, BadBodiesAreNeverSavedAndEveryHostGetsItsTwoChances )
{
	// Changes one letter and keeps the length at 20, so the body passes the size check and only
	// the digest can refuse it.
	const std::string strFlipped = std::string( k_Client.m_strBody ).replace( 0, 1, "C" );
	struct Case_t
	{
		const char *m_pchName;
		Answer_t m_answer;
		std::string m_strError;
	};
	// The error tells how far a download got: the short body stops at the size check with 20 - 3 =
	// 17 bytes, while "cut off" has all 20 bytes and a 200 but fails on the success flag, the 0 in
	// "(0 : 200)".
	const Case_t cases[] = {
		{ "short body", { 200, k_Client.m_strBody.substr( 3 ) },
			"Download of package (client_linuxarm64) failed after " + std::to_string( k_Client.m_strBody.size() - 3 ) + " bytes (1 : 200)." },
		{ "flipped byte", { 200, strFlipped }, "Download of package (client_linuxarm64) failed due to checksum mismatch" },
		{ "not found", { 404, "" }, "Download of package (client_linuxarm64) failed after 0 bytes (1 : 404)." },
		{ "cut off", { 200, k_Client.m_strBody, false }, "Download of package (client_linuxarm64) failed after 20 bytes (0 : 200)." },
	};
	const std::string strManifest = BuildPackageManifest( { k_Client } );
	for ( const Case_t &c : cases )
	{
		SCOPED_TRACE( c.m_pchName );
		unlink( MetricsPath().c_str() );
		Start();
		const Answer_t answer = c.m_answer;
		m_Host.m_fnAnswer = [ answer, strManifest ]( const SentRequest_t &sent ) -> Answer_t
		{ return sent.m_strPath.find( ".zip." ) == std::string::npos ? Answer_t{ 200, strManifest } : answer; };
		const size_t cBefore = m_Host.PackagesSent().size();
		CBootstrapLogTail log;
		EXPECT_FALSE( Download( false ) );
		EXPECT_EQ( m_Host.PackagesSent().size() - cBefore, 6u ) << "three hosts, twice each";
		EXPECT_STREQ( m_pUpdater->GetErrorText(), c.m_strError.c_str() );
		EXPECT_NE( log.Text().find( "Repeatedly failed to download packages, giving up" ), std::string::npos );
		EXPECT_FALSE( BFileExists( PackagePath( k_Client.FileName() ).c_str() ) );
		EXPECT_FALSE( BFileExists( PendingManifestPath().c_str() ) );
		// Bytes did arrive in most cases, but a refused body must not count towards the progress.
		EXPECT_EQ( m_pUpdater->GetBytesDownloaded(), 0u );
		CClientMetrics_ClientBootstrap_Summary summary;
		ASSERT_TRUE( BSavedMetrics( &summary ) );
		EXPECT_FALSE( summary.download_completed() );
		ASSERT_EQ( summary.package_requests_size(), 6 );
		EXPECT_FALSE( summary.package_requests( 5 ).success() );
		// Index 5 is the last of the six tries; the record keeps the bytes received even for a
		// body that was refused.
		EXPECT_EQ( summary.package_requests( 5 ).bytes_received(), c.m_answer.m_strBody.size() );
	}
}

TEST_F( UpdaterDownloadTest, SimulatedErrorsLetOnlyEveryHostCountthPositionSucceed )
{
	// With this switch, the position modulo the number of hosts decides which finished requests
	// count; with three hosts, positions 0, 3 and 6 succeed and the others are treated as failed.
	Start( { "-simulatedownloaderrors" } );
	ASSERT_EQ( m_pUpdater->GetHosts().Count(), 3 );
	std::vector< Package_t > vecPackages;
	for ( int i = 0; i < 7; ++i )
		vecPackages.push_back( { "pkg" + std::to_string( i ), "body of package " + std::to_string( i ) } );
	const std::string strManifest = BuildPackageManifest( vecPackages );
	Serve( strManifest, vecPackages );

	// Every host "fails" the manifest, so the last answer is taken with no host left for packages:
	// nothing may then count as downloaded.
	CBootstrapLogTail log;
	EXPECT_FALSE( Download( false ) );
	EXPECT_NE( log.Text().find( "No download hosts, but we need to download files" ), std::string::npos ) << log.Text();
	EXPECT_FALSE( BFileExists( PendingManifestPath().c_str() ) );
	EXPECT_TRUE( m_Host.PackagesSent().empty() );

	// Finished package requests at positions 0 to 6 of a pass: only every third one counts.
	KeyValuesPtr pManifest( new KeyValues( "manifest" ) );
	ASSERT_TRUE( pManifest->LoadFromBuffer( "manifest", strManifest.c_str() ) );
	CClientMetrics_ClientBootstrap_Summary summary;
	for ( int i = 0; i < 7; ++i )
	{
		SCOPED_TRACE( i );
		CHTTPClientRequest *pRequest = new CHTTPClientRequest( k_EHTTPMethodGET, "hosta", ( "/client/" + vecPackages[ size_t( i ) ].FileName() ).c_str(), false );
		CPackageDownloadSink *pSink = new CPackageDownloadSink( PackagePath( vecPackages[ size_t( i ) ].FileName() ).c_str() );
		// Must be set before Send, which chooses between streaming the body and storing it in the
		// response by whether a handler is there.
		pRequest->SetStreamingResponseHandler( pSink );
		Serve( strManifest, vecPackages );
		CHTTPRequestHandle *pHandle = m_Host.Send( pRequest, &m_pClient->Client() );
		bool bPassFailed = false;
		// The call returns true for a simulated failure as well; the failure comes out through
		// bPassFailed, which is reset for each package here so that one failure does not hide in
		// the next.
		EXPECT_TRUE( m_pUpdater->BHandleFinishedPackage( pHandle, pSink, i, pManifest.get(), &summary, &bPassFailed ) );
		pSink->Release();
		EXPECT_EQ( bPassFailed, i % 3 != 0 );
		// Each call adds one entry to the summary, failed or not, so entry i belongs to package i.
		EXPECT_EQ( summary.package_requests( i ).success(), i % 3 == 0 );
		EXPECT_EQ( BFileExists( PackagePath( vecPackages[ size_t( i ) ].FileName() ).c_str() ), i % 3 == 0 );
		pHandle->Release();
		pRequest->Release();
	}
}

// The 404 for the beta's manifest must clear the beta and lead to a request for the default
// manifest within the same step, so one Download call is enough to succeed.
TEST_F( UpdaterDownloadTest, AForcedBetaWithoutAManifestFallsBackToTheDefault )
{
	Start( {}, "b" );
	const std::string strManifest = BuildPackageManifest( { k_Client } );
	m_Host.m_fnAnswer = [ strManifest ]( const SentRequest_t &sent ) -> Answer_t
	{
		if ( BEndsWith( sent.m_strPath, "/kestrel_cmd_b_linuxarm64" ) )
			return { 404, "" };
		if ( BEndsWith( sent.m_strPath, std::string( "/" ) + k_szManifestName ) )
			return { 200, strManifest };
		return { 200, k_Client.m_strBody };
	};
	CBootstrapLogTail log;
	EXPECT_TRUE( Download( true ) );
	EXPECT_NE( log.Text().find( "Backing out of client beta 'b' due to manifest download error 404" ), std::string::npos ) << log.Text();
	EXPECT_TRUE( m_pUpdater->GetClientBeta().IsEmpty() );
	EXPECT_TRUE( BFileExists( PendingManifestPath().c_str() ) ) << "the default manifest is the pending one";
}

// The refusal is remembered in the registry, so it outlives the updater; a later run whose system
// fits the manifest must remove the value, not just leave it unread.
TEST_F( UpdaterDownloadTest, AManifestForANewerOSMarksTheSystemUnsupportedUntilOneFits )
{
	const char *pchKey = "Software\\Zorvik\\Kestrel";
	Start( { "-forceosver", "linux5x" } );
	Serve( BuildPackageManifest( { k_Client }, "linux6x" ), { k_Client } );
	EXPECT_FALSE( Download( false ) );
	EXPECT_STREQ( m_pUpdater->GetErrorText(), "System OS is not compatible with manifest OS type" );
	EXPECT_TRUE( m_Host.PackagesSent().empty() );
	// Starts at 0 so that the 1 checked below can only have come from the registry.
	uint32_t unValue = 0;
	EXPECT_TRUE( Registry_GetDWORD( k_ERegistryRootCurrentUser, pchKey, "OSVersionUnsupported", &unValue ) );
	EXPECT_EQ( unValue, 1u );

	Start( { "-forceosver", "linux6x" } );
	Serve( BuildPackageManifest( { k_Client }, "linux6x" ), { k_Client } );
	EXPECT_TRUE( Download( false ) );
	EXPECT_FALSE( Registry_GetDWORD( k_ERegistryRootCurrentUser, pchKey, "OSVersionUnsupported", &unValue ) );
}

TEST_F( UpdaterDownloadTest, TwoHundredFiftyMegabytesFreeAreNotEnough )
{
	Start();
	Serve( BuildPackageManifest( { k_Client } ), { k_Client } );
	// 250 * 1024 * 1024 = 262144000: exactly this much free is still refused, and the one byte
	// more set further down is enough.
	CFakeFreeDiskSpace fakeFree( 262144000 );
	EXPECT_FALSE( Download( false ) );
	EXPECT_TRUE( m_pUpdater->BOutOfDiskSpace() );
	EXPECT_TRUE( m_pUpdater->m_bFatalError );
	EXPECT_STREQ( m_pUpdater->GetErrorText(), "Duduzoziro needs at least 250MB of free disk space to update." );
	// The space is checked before the manifest is requested, so not a single request goes out.
	EXPECT_TRUE( m_Host.Sent().empty() );

	fakeFree.Set( 262144001 );
	EXPECT_TRUE( Download( true ) );
	EXPECT_FALSE( m_pUpdater->BOutOfDiskSpace() );
}

// A local write error would repeat with any host, so it ends the step after one request, where a
// bad body gets six. The error names the target path and the errno.
TEST_F( UpdaterDownloadTest, AFailedSaveEndsTheStepWithItsErrorAndAsksNoOtherHost )
{
	struct Case_t
	{
		const char *m_pchName;
		const char *m_pchFault; // the fault seam during the step
	};
	// The disk fills up while the body arrives, or once it is written, before it reaches the disk.
	const Case_t cases[] = {
		{ "a full disk while it arrives", "enospc:write" },
		{ "a full disk at the sync", "enospc:sync" },
	};
	const std::string strError = "Saving package (client_linuxarm64) failed: " + PackagePath( k_Client.FileName() )
								 + ": No space left on device (errno 28)";
	for ( const Case_t &c : cases )
	{
		SCOPED_TRACE( c.m_pchName );
		unlink( MetricsPath().c_str() );
		Start();
		Serve( BuildPackageManifest( { k_Client } ), { k_Client } );
		const size_t cBefore = m_Host.PackagesSent().size();
		CBootstrapLogTail log;
		{
			// The fault covers just the download, so starting the updater and reading the results
			// afterwards work normally.
			CUpdaterFaultScope fault( c.m_pchFault );
			EXPECT_FALSE( Download( false ) );
		}
		EXPECT_EQ( m_pUpdater->GetErrorText(), strError );
		EXPECT_EQ( m_Host.PackagesSent().size() - cBefore, 1u ) << "neither the same host past its cache nor another one";
		EXPECT_EQ( log.Text().find( "checksum mismatch" ), std::string::npos ) << log.Text();
		EXPECT_FALSE( BFileExists( PendingManifestPath().c_str() ) );
		// Neither failure may leave the sink's temporary behind in the package folder.
		for ( const auto &entry : std::filesystem::directory_iterator( PackagePath( "" ) ) )
			EXPECT_FALSE( BEndsWith( entry.path().string(), ".tmp" ) ) << entry.path();
		CClientMetrics_ClientBootstrap_Summary summary;
		ASSERT_TRUE( BSavedMetrics( &summary ) );
		EXPECT_FALSE( summary.download_completed() );
		EXPECT_EQ( summary.package_requests_size(), 1 );
		for ( const CClientMetrics_ClientBootstrap_RequestInfo &request : summary.package_requests() )
			EXPECT_FALSE( request.success() );
	}
}

TEST_F( UpdaterDownloadTest, TheClientTakesTheRecordOnceAndARestartReloadsIt )
{
	Start();
	// Failing every manifest request is the shortest way to a saved record, and no package is
	// needed for it.
	m_Host.m_fnAnswer = []( const SentRequest_t & ) { return Answer_t{ 500, "" }; };
	EXPECT_FALSE( Download( false ) );
	const std::string strRecord = ReadText( MetricsPath() );
	const int cubRecord = int( strRecord.size() );
	ASSERT_GT( cubRecord, 0 );

	// A restart reads the record back.
	CBootstrapLogTail log;
	Start();
	EXPECT_NE( log.Text().find( "Loading cached metrics from disk (" + MetricsPath() + ")" ), std::string::npos ) << log.Text();

	// The buffer is 8 bytes longer than the record and filled with 'x', so a write that is refused
	// or runs past the record's end shows up.
	std::vector< char > vecDest( size_t( cubRecord ) + 8, 'x' );
	int cbWritten = -5;
	// One byte too few, and a negative room: both must fail, report the size needed and keep the
	// record, so that the caller can try again with a larger buffer.
	for ( const int cbRoom : { cubRecord - 1, -1 } )
	{
		SCOPED_TRACE( cbRoom );
		EXPECT_FALSE( m_pUpdater->GetClientBootstrapMetrics( vecDest.data(), cbRoom, &cbWritten ) );
		EXPECT_EQ( cbWritten, cubRecord );
		EXPECT_EQ( vecDest[ 0 ], 'x' ) << "nothing written";
	}
	// Room for exactly the record is enough. This successful call also deletes the file, which is
	// why the same call further down finds nothing and reports 0.
	EXPECT_TRUE( m_pUpdater->GetClientBootstrapMetrics( vecDest.data(), cubRecord, &cbWritten ) );
	EXPECT_EQ( cbWritten, cubRecord );
	EXPECT_EQ( std::string( vecDest.data(), size_t( cubRecord ) ), strRecord );
	EXPECT_EQ( vecDest[ size_t( cubRecord ) ], 'x' );
	EXPECT_FALSE( BFileExists( MetricsPath().c_str() ) );
	EXPECT_NE( log.Text().find( "Clearing cached metrics (" + MetricsPath() + ")" ), std::string::npos );
	EXPECT_FALSE( m_pUpdater->GetClientBootstrapMetrics( vecDest.data(), cubRecord, &cbWritten ) );
	EXPECT_EQ( cbWritten, 0 );
}

TEST_F( UpdaterDownloadTest, AnUnsupportedOSNeitherLoadsNorHandsOverARecord )
{
	// The folder is made by hand because the record has to be there before the updater starts.
	mkdir( ( m_strInstall + "/package" ).c_str(), 0755 );
	CClientMetrics_ClientBootstrap_Summary summary;
	summary.set_launcher_type( 3 );
	WriteWholeFile( MetricsPath(), summary.SerializeAsString() );
	CBootstrapLogTail log;
	Start( { "-forceunsupportedos" } );
	EXPECT_EQ( log.Text().find( "Loading cached metrics" ), std::string::npos );
	// The record holds a single small field and fits easily, so the refusal cannot come from a
	// lack of room.
	char szDest[ 64 ];
	int cbWritten = -1;
	EXPECT_FALSE( m_pUpdater->GetClientBootstrapMetrics( szDest, sizeof( szDest ), &cbWritten ) );
	EXPECT_EQ( cbWritten, 0 );
	// The record is ignored but not deleted, unlike one that was handed over.
	EXPECT_TRUE( BFileExists( MetricsPath().c_str() ) );
}

} // namespace
