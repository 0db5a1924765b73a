// The response cache's store on a scratch directory: what the start-up scan keeps and removes, the
// order of the index, the size and count limits, the busy measure and parked look-ups, deletes and
// clearing, and look-ups answered from disk (hits, damaged records, only-if-cached) and invalidation.
#include "common/httpclient_internal/httprequestcache.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/httpclient/httpclient.h"
#include "common/httpclient/httpclientrequest.h"
#include "common/httpclient/httpclientresponse.h"
#include "common/httpclient/httprequesthandle.h"
#include "common/httpclient/testsupport/clienttestenv.h"
#include "common/httpclient_internal/httpcacherecord.h"
#include "common/httpclient_internal/testhttp/cachetestsupport.h"
#include "common/httpclient_internal/testhttp/httpconnectiontestenv.h"
#include "common/runtime/framefunction.h"
#include "raro1/fileio_path.h"
#include "raro1/keyvalues.h"
#include "raro1/testsupport/assertcapture.h"
#include "raro1/testsupport/claimrecorder.h"
#include "raro1/testsupport/filetext.h"
#include "raro1/testsupport/scratchdir.h"
#include "rtime.h"

namespace
{
namespace fs = std::filesystem;

// A name the cache could have given a file: 40 hex digits starting with the two given, "_", 40 more.
std::string CacheName( const char *pchPrefix, int n )
{
	// The size is exact: 2 prefix characters, 38 digits, "_", 40 digits and the terminator make
	// 82. CacheName( "ab", 1 ) is "ab", 37 zeros, "1_", 39 zeros and "1". The number stands in
	// both halves, so different numbers under one prefix give different names.
	char rgch[ 82 ];
	snprintf( rgch, sizeof( rgch ), "%.2s%038x_%040x", pchPrefix, n, n );
	return rgch;
}

// Permission bits of the path, with the file type masked off. When stat fails the result is
// 0xFFFFFFFF, which no masked mode can equal, so comparing with 0700 or 0600 also fails for a path
// that does not exist.
uint32_t ModeOf( const std::string &strPath )
{
	struct stat st;
	return stat( strPath.c_str(), &st ) == 0 ? ( st.st_mode & 07777 ) : 0xFFFFFFFFu;
}

// Fixture with a scratch directory and one client. The caches are locals of the tests and are gone
// before the fixture's destructor runs, while the handles outlive them: they are held in
// m_vecHandles and released there. Tests normally build a cache, fill it from NewAnswered handles,
// call Drain so the file work is finished, and then look at the index and the disk.
class HTTPRequestCacheStore : public ::testing::Test
{
protected:
	HTTPRequestCacheStore() { CRTime::UpdateRealTime(); }
	~HTTPRequestCacheStore() override
	{
		// Handles sent on to the network (they have no address) fail in the client's frames.
		m_env.RunFramesUntil( [ this ] { return !m_pClient->BHasPendingWork(); } );
		// Released only after the client has no pending work, so that no handle goes away while
		// the client's frames may still have to finish it.
		for ( CHTTPRequestHandle *pHandle : m_vecHandles )
			pHandle->Release();
		CRTime::SetRTime32TimeCurForTesting( 0 );
	}

	// A subdirectory of the scratch directory, which the fixture does not create. The cache has to
	// make it itself, and a test can place files beside it to see that they are left alone.
	std::string CacheDir() const { return m_dir.Path( "cache" ); }
	// Returns a cache whose scan is done, so a test can read the index straight away. A test that
	// needs to see the scan still running, or the state left by the constructor alone, constructs
	// the cache itself. The cache gets a bare pointer to the fixture's client, which outlives it.
	std::unique_ptr< CHTTPRequestCache > NewCache( uint32_t cMaxMB = 100, uint32_t cMaxFiles = 1000 )
	{
		auto pCache = std::make_unique< CHTTPRequestCache >( CacheDir().c_str(), cMaxMB, cMaxFiles, m_pClient.get() );
		pCache->BInitializeIfNeeded();
		return pCache;
	}

	// A handle of the test's (released at the end) for a request of the method to http://h<pchURL>.
	CHTTPRequestHandle *NewHandle( const char *pchURL, EHTTPMethod eMethod = k_EHTTPMethodGET )
	{
		CHTTPClientRequest *pRequest = new CHTTPClientRequest( eMethod, "h", pchURL, false );
		CHTTPRequestHandle *pHandle = new CHTTPRequestHandle( pRequest, m_pClient.get(), nullptr );
		// Drops the creator's reference. The request lives on through the handle, which the tests
		// go on to use as m_pClientRequest.
		pRequest->Release();
		m_vecHandles.push_back( pHandle );
		return pHandle;
	}
	// A finished exchange: 200 with the Cache-Control and body given.
	CHTTPRequestHandle *NewAnswered( const char *pchURL, const std::string &strBody, const char *pchCacheControl = "max-age=60",
		EHTTPMethod eMethod = k_EHTTPMethodGET )
	{
		// No network is involved: the status, headers and body are written straight into the
		// handle's response and the handle is marked successful, which gives the cache something
		// to store.
		CHTTPRequestHandle *pHandle = NewHandle( pchURL, eMethod );
		pHandle->m_pResponse->SetStatusCode( ( EHTTPStatusCode )200 );
		pHandle->m_pResponse->SetHeaderValue( "Cache-Control", pchCacheControl );
		pHandle->m_pResponse->SetHeaderValue( "Content-Length", std::to_string( strBody.size() ).c_str() );
		pHandle->m_pResponse->GetBodyBuffer()->Put( strBody.data(), ( int )strBody.size() );
		pHandle->m_bSuccessful = true;
		return pHandle;
	}
	// Works the path out from the request alone, so two handles for the same request give the same
	// path, and a handle that was never stored can be asked too. A test that alters the request
	// must do so before it calls this.
	std::string PathFor( CHTTPRequestHandle *pHandle ) const
	{
		return CacheFilePath( CacheDir().c_str(), CacheFileNameForRequest( *pHandle->m_pClientRequest ).Get() ).Get();
	}

	// Runs the cache's frames until its file work is done and every completion has run.
	void Drain( CHTTPRequestCache &cache )
	{
		// A guard against hanging. The assertion below leaves only Drain, not the calling test,
		// which goes on to its own checks after the failure has been recorded.
		const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds( 10 );
		for ( ;; )
		{
			CFrameTimeLimit limit( 1000000 );
			const bool bMore = cache.RunFrame( &limit );
			if ( !bMore && !cache.BHasPendingFileIO() )
			{
				// File work can end between the frame above and the check for pending work, with
				// its completion still waiting. This last frame runs it; without it a test could
				// read the index before the result has been entered.
				CFrameTimeLimit limitLast( 1000000 );
				cache.RunFrame( &limitLast );
				return;
			}
			ASSERT_LT( std::chrono::steady_clock::now(), deadline );
			std::this_thread::sleep_for( std::chrono::milliseconds( 1 ) );
		}
	}
	// Looks the handle up and runs the cache and the client until it finishes.
	void LookUp( CHTTPRequestCache &cache, CHTTPRequestHandle *pHandle )
	{
		// The cache's frames run inside the condition and the client's in RunFramesUntil, so both
		// advance in turn. Both are needed: a hit is finished by the cache, a miss only after the
		// client has taken the request over.
		cache.LookupCachedResponse( pHandle );
		EXPECT_TRUE( m_env.RunFramesUntil( [ & ] {
			CFrameTimeLimit limit( 1000000 );
			cache.RunFrame( &limit );
			return pHandle->BFinished();
		} ) );
		// A look-up can leave file work behind after the handle has finished, such as deleting a
		// damaged record. Draining here lets callers check the disk at once.
		Drain( cache );
	}
	// The length comes from the buffer's put position and not from a terminator, so zero bytes in
	// a body would be kept.
	static std::string Body( CHTTPRequestHandle *pHandle )
	{
		CUtlBuffer &buf = *pHandle->m_pResponse->GetBodyBuffer();
		return std::string( ( const char * )buf.Base(), buf.TellPut() );
	}

	// The order of these members matters. They are destroyed from the last to the first, so the
	// client goes before the environment it was made from, and the directory goes last, when
	// nothing uses its files any more.
	CScratchDir m_dir;
	CClientTestEnv m_env;
	std::unique_ptr< CHTTPClient > m_pClient = m_env.NewClient();
	std::vector< CHTTPRequestHandle * > m_vecHandles;
};

TEST_F( HTTPRequestCacheStore, ScanIndexesOnlyCacheFilesInTheirOwnSubdirectoryOldestFirst )
{
	const std::string strDir = CacheDir();
	fs::create_directories( strDir + "/ab/nested/deeper" );
	fs::create_directories( strDir + "/cd" );
	fs::create_directories( m_dir.Path( "outside" ) );
	WriteText( strDir + "/stray.txt", "x" );
	WriteText( strDir + "/ab/nested/deeper/f", "x" );
	WriteText( strDir + "/ab/junk", "x" );
	// A well-formed name that begins with "cd" but lies in "ab". Only its place is wrong, so its
	// removal shows that the scan compares the name with the subdirectory.
	const std::string strMisplaced = strDir + "/ab/" + CacheName( "cd", 9 );
	WriteText( strMisplaced, "x" );
	WriteText( m_dir.Path( "outside/keep" ), "kept" );
	// Links are removed themselves and never followed.
	fs::create_directory_symlink( m_dir.Path( "outside" ), strDir + "/ee" );
	// The link's name is valid and in the right subdirectory, so the scan can reject it only for
	// being a link.
	fs::create_symlink( m_dir.Path( "outside/keep" ), strDir + "/ab/" + CacheName( "ab", 8 ) );

	struct Kept_t
	{
		std::string m_strName;
		int64_t m_tModified;
		std::string m_strBytes;
	};
	// The times disagree with both the order of the array and the order of the names. Oldest first
	// gives entries 1, 2, 0, whereas sorting by name would give 0, 2, 1. The sizes 5, 3 and 6
	// differ too, so the byte total of 14 shows that each file was counted once.
	const Kept_t rgKept[] = {
		{ CacheName( "ab", 1 ), 1700003000, "three" },
		{ CacheName( "cd", 2 ), 1700001000, "one" },
		{ CacheName( "ab", 3 ), 1700002000, "twotwo" },
	};
	for ( const Kept_t &kept : rgKept )
	{
		const std::string strPath = strDir + "/" + kept.m_strName.substr( 0, 2 ) + "/" + kept.m_strName;
		WriteText( strPath, kept.m_strBytes );
		// Set by hand because files written one after another could end up with times too close
		// together to tell apart.
		ASSERT_TRUE( BSetFileTime( strPath.c_str(), kept.m_tModified ) );
	}

	std::unique_ptr< CHTTPRequestCache > pCache = NewCache();
	for ( const char *pchGone : { "/stray.txt", "/ab/nested", "/ab/junk" } )
		EXPECT_FALSE( Exists( strDir + pchGone ) ) << pchGone;
	EXPECT_FALSE( IsLink( strDir + "/ee" ) ) << "the link gave way to a subdirectory of the cache's own";
	EXPECT_FALSE( Exists( strMisplaced ) ) << "a cache name in another name's subdirectory";
	EXPECT_FALSE( Exists( strDir + "/ab/" + CacheName( "ab", 8 ) ) );
	// Both links lead to this directory or file. Its text being intact shows that deleting them
	// did not reach through to the target.
	EXPECT_EQ( ReadText( m_dir.Path( "outside/keep" ) ), "kept" );

	static const char k_rgchHex[] = "0123456789abcdef";
	int cSubdirectories = 0;
	for ( int i = 0; i < 256; ++i )
	{
		// The high four bits choose the first digit and the low four the second: 171 is 10 and 11,
		// which gives "ab".
		const std::string strSub = strDir + "/" + k_rgchHex[ i >> 4 ] + k_rgchHex[ i & 15 ];
		cSubdirectories += fs::is_directory( strSub );
		// Made by the scan (the test made ab and cd itself).
		if ( strSub.substr( strSub.size() - 2 ) != "ab" && strSub.substr( strSub.size() - 2 ) != "cd" )
		{
			EXPECT_EQ( ModeOf( strSub ), 0700u ) << strSub;
		}
	}
	EXPECT_EQ( cSubdirectories, 256 );

	CUtlVector< CUtlString > vecNames;
	pCache->GetFileNamesOldestFirst( vecNames );
	ASSERT_EQ( vecNames.Count(), 3 );
	EXPECT_STREQ( vecNames[ 0 ].Get(), rgKept[ 1 ].m_strName.c_str() );
	EXPECT_STREQ( vecNames[ 1 ].Get(), rgKept[ 2 ].m_strName.c_str() );
	EXPECT_STREQ( vecNames[ 2 ].Get(), rgKept[ 0 ].m_strName.c_str() );
	EXPECT_EQ( pCache->GetCacheFileBytes(), 14u );
	EXPECT_EQ( pCache->GetCacheFileCount(), 3u );
}

TEST_F( HTTPRequestCacheStore, ANewCacheDirectoryAndItsRecordsAreTheUsersAlone )
{
	std::unique_ptr< CHTTPRequestCache > pCache = NewCache();
	EXPECT_EQ( ModeOf( CacheDir() ), 0700u );
	CHTTPRequestHandle *pHandle = NewAnswered( "/a", "hello" );
	// A subdirectory removed behind the cache's back is made again, as private.
	const std::string strSubdirectory = fs::path( PathFor( pHandle ) ).parent_path().string();
	// fs::remove takes away a directory only if it is empty, and returns false if there was none.
	// The assertion therefore also shows that the scan had already made this subdirectory.
	ASSERT_TRUE( fs::remove( strSubdirectory ) );
	ASSERT_TRUE( pCache->BStoreRequestResponseToCache( pHandle ) );
	Drain( *pCache );
	EXPECT_EQ( ModeOf( PathFor( pHandle ) ), 0600u );
	EXPECT_EQ( ModeOf( strSubdirectory ), 0700u );
}

TEST_F( HTTPRequestCacheStore, LimitsAreRaisedToTheirMinimum )
{
	struct Case_t
	{
		uint32_t m_cMB;
		uint32_t m_cFiles;
		uint32_t m_cExpectedMB;
		uint32_t m_cExpectedFiles;
	};
	// The two limits are raised separately: 0 MB becomes 1 and 500 files become 1000, while 5 and
	// 5000 are above both minimums and stay. The last case sits at one minimum and just under the
	// other.
	const Case_t rgCases[] = { { 0, 500, 1, 1000 }, { 5, 5000, 5, 5000 }, { 1, 999, 1, 1000 } };
	for ( const Case_t &c : rgCases )
	{
		std::unique_ptr< CHTTPRequestCache > pCache = NewCache( c.m_cMB, c.m_cFiles );
		EXPECT_EQ( pCache->GetMaxCacheSizeMB(), c.m_cExpectedMB );
		EXPECT_EQ( pCache->GetMaxCacheFiles(), c.m_cExpectedFiles );
	}

	// The client asks for at least 10000 entries; an empty directory means no cache at all.
	const std::pair< uint32_t, uint32_t > rgClientCases[] = { { 0, 10000 }, { 9999, 10000 }, { 20000, 20000 } };
	for ( const auto &c : rgClientCases )
	{
		// The last argument is the number of files asked for. The client's own minimum of 10000 is
		// above the cache's 1000, so 9999 becomes 10000 here although the cache alone would have
		// accepted it.
		CHTTPClient client( &m_env.m_ClientMgr, "Cached", 60, CacheDir().c_str(), 1, 3, nullptr, nullptr, c.first );
		ASSERT_NE( client.m_pRequestCache, nullptr );
		EXPECT_EQ( client.m_pRequestCache->GetMaxCacheFiles(), c.second ) << c.first;
	}
	CHTTPClient clientEmpty( &m_env.m_ClientMgr, "Uncached", 60, "", 1, 3, nullptr, nullptr, 0 );
	EXPECT_EQ( clientEmpty.m_pRequestCache, nullptr );
	// Without a cache object the client still answers these questions, so a caller need not test
	// m_pRequestCache first.
	EXPECT_EQ( clientEmpty.GetCacheEntryCount(), 0u );
	EXPECT_FALSE( clientEmpty.BIsCacheTooBusy() );
}

TEST_F( HTTPRequestCacheStore, ARecordOverTheSizeLimitIsEvictedAtOnce )
{
	// The 0 is raised to 1 MB, and the body of 1100000 bytes alone is more than the 1048576 bytes
	// of a mebibyte. One record is thus enough to pass the limit.
	std::unique_ptr< CHTTPRequestCache > pCache = NewCache( 0, 1000 );
	CHTTPRequestHandle *pHandle = NewAnswered( "/big", std::string( 1100000, 'b' ) );
	ASSERT_TRUE( pCache->BStoreRequestResponseToCache( pHandle ) );
	Drain( *pCache );
	// The write is counted although the record does not stay: it is written first and evicted
	// afterwards, which is why the total is 1 while the index and the disk are empty.
	EXPECT_EQ( pCache->GetTotalWritten(), 1u );
	EXPECT_EQ( pCache->GetCacheFileCount(), 0u );
	EXPECT_EQ( pCache->GetCacheFileBytes(), 0u );
	EXPECT_FALSE( Exists( PathFor( pHandle ) ) );
	// This count is global and not a member of the cache, so bytes left in it would carry over to
	// other caches in the process.
	EXPECT_EQ( g_cubHTTPCacheWritesPending, 0u );
}

TEST_F( HTTPRequestCacheStore, TheNextFileOverTheCountLimitEvictsTheLeastRecentlyUsed )
{
	const std::string strDir = CacheDir();
	for ( int i = 0; i < 1000; ++i )
	{
		const std::string strName = CacheName( "0a", i );
		const std::string strPath = strDir + "/0a/" + strName;
		fs::create_directories( strDir + "/0a" );
		WriteText( strPath, "x" );
		// The first file written is the newest: the order comes from the times, not the names.
		ASSERT_TRUE( BSetFileTime( strPath.c_str(), 1700000000 - i ) );
	}
	// Exactly 1000 files at a limit of 1000: being at the limit evicts nothing, as the count below
	// shows. Only the next record goes over it.
	std::unique_ptr< CHTTPRequestCache > pCache = NewCache( 100, 1000 );
	ASSERT_EQ( pCache->GetCacheFileCount(), 1000u );

	CHTTPRequestHandle *pHandle = NewAnswered( "/new", "new" );
	ASSERT_TRUE( pCache->BStoreRequestResponseToCache( pHandle ) );
	Drain( *pCache );
	EXPECT_EQ( pCache->GetCacheFileCount(), 1000u );
	// File i was given the time 1700000000 - i, so 999 is the oldest and 998 the next. One record
	// in means one record out.
	EXPECT_FALSE( Exists( strDir + "/0a/" + CacheName( "0a", 999 ) ) ) << "the oldest goes";
	EXPECT_TRUE( Exists( strDir + "/0a/" + CacheName( "0a", 998 ) ) );
	EXPECT_TRUE( Exists( PathFor( pHandle ) ) );
	CUtlVector< CUtlString > vecNames;
	pCache->GetFileNamesOldestFirst( vecNames );
	EXPECT_STREQ( vecNames[ 0 ].Get(), CacheName( "0a", 998 ).c_str() );
	// A record just written goes to the newest end of the index, behind the files found by the
	// scan.
	EXPECT_STREQ( vecNames[ vecNames.Count() - 1 ].Get(), CacheFileNameForRequest( *pHandle->m_pClientRequest ).Get() );
}

TEST_F( HTTPRequestCacheStore, WritingTheSameRequestTwiceKeepsOneEntryOfTheSecondSize )
{
	std::unique_ptr< CHTTPRequestCache > pCache = NewCache();
	CHTTPRequestHandle *pFirst = NewAnswered( "/same", "short" );
	CHTTPRequestHandle *pSecond = NewAnswered( "/same", "a good deal longer" );
	ASSERT_TRUE( pCache->BStoreRequestResponseToCache( pFirst ) );
	// Queued without a Drain in between, so the second store is accepted before the test has let
	// the first one's completion run.
	ASSERT_TRUE( pCache->BStoreRequestResponseToCache( pSecond ) );
	Drain( *pCache );
	EXPECT_EQ( pCache->GetCacheFileCount(), 1u );
	// Equal to the size of the one file on disk, so the first record's size was replaced and not
	// added to. The total written below counts writes and not entries, and is 2.
	EXPECT_EQ( pCache->GetCacheFileBytes(), ( uint64_t )fs::file_size( PathFor( pSecond ) ) );
	EXPECT_EQ( pCache->GetTotalWritten(), 2u );
}

TEST_F( HTTPRequestCacheStore, PendingWritesMakeTheCacheBusyAndParkLookUps )
{
	std::unique_ptr< CHTTPRequestCache > pSmall = NewCache( 1000, 1000 );
	// The two caches differ only in their size limit. With the same 5 MiB pending, the one of 1000
	// MB is too busy and the one of 2000 MB is not, so the busy threshold grows with the limit.
	std::unique_ptr< CHTTPRequestCache > pLarge = NewCache( 2000, 1000 );
	std::vector< CHTTPRequestHandle * > vecHandles;
	{
		// Pretends that 5 MiB of writes are pending for as long as the inner scope lasts. Its end
		// is what lets the parked look-ups start.
		CScopedPendingCacheWrites pending( 5 * 1048576 );
		EXPECT_TRUE( pSmall->BIsTooBusy() );
		EXPECT_FALSE( pLarge->BIsTooBusy() );
		pLarge->LookupCachedResponse( NewHandle( "/large" ) );
		EXPECT_EQ( pLarge->GetHandlesWaitingForCacheCount(), 1 ) << "look-ups wait above 4 MiB whatever the size";
		for ( int i = 0; i < 6; ++i )
		{
			vecHandles.push_back( NewHandle( ( "/p" + std::to_string( i ) ).c_str() ) );
			pSmall->LookupCachedResponse( vecHandles.back() );
		}
		CFrameTimeLimit limit( 1000000 );
		pSmall->RunFrame( &limit );
		EXPECT_EQ( pSmall->GetHandlesWaitingForCacheCount(), 6 ) << "nothing starts while busy";
	}
	EXPECT_FALSE( pSmall->BIsTooBusy() );
	CFrameTimeLimit limit( 1000000 );
	// One frame starts at most four look-ups, so the six parked ones take two frames: 6, then 2,
	// then 0. The frame returns true because two are still waiting.
	EXPECT_TRUE( pSmall->RunFrame( &limit ) ) << "four started: more work";
	EXPECT_EQ( pSmall->GetHandlesWaitingForCacheCount(), 2 );
	pSmall->RunFrame( &limit );
	EXPECT_EQ( pSmall->GetHandlesWaitingForCacheCount(), 0 );
	// Every look-up missed and went on to the network, which fails them (they have no address).
	EXPECT_TRUE( m_env.RunFramesUntil( [ & ] {
		CFrameTimeLimit frame( 1000000 );
		pSmall->RunFrame( &frame );
		pLarge->RunFrame( &frame );
		for ( CHTTPRequestHandle *pHandle : vecHandles )
			if ( !pHandle->BFinished() )
				return false;
		return true;
	} ) );
}

// Holds every scan until the test opens the gate.
std::atomic< bool > g_bScanGateOpen{ true };
// Runs on the scan's own thread, which is why it may block while the test goes on running frames,
// and why the flag is atomic.
void WaitAtScanGate()
{
	while ( !g_bScanGateOpen.load() )
		std::this_thread::sleep_for( std::chrono::milliseconds( 1 ) );
}

TEST_F( HTTPRequestCacheStore, ALookUpDuringTheScanWaitsForIt )
{
	// The gate is closed and the hook set before the cache is constructed, because the constructor
	// starts the scan. Set any later, the scan could be over before the look-up is made.
	g_bScanGateOpen.store( false );
	CHTTPRequestCache::SetBeforeScanHookForTesting( WaitAtScanGate );
	// Not NewCache: its BInitializeIfNeeded has to see the scan finished, and the scan is held at
	// the gate that this same thread opens later.
	auto pCache = std::make_unique< CHTTPRequestCache >( CacheDir().c_str(), 100, 1000, m_pClient.get() );
	CHTTPRequestHandle *pHandle = NewHandle( "/early" );
	pCache->LookupCachedResponse( pHandle );
	CFrameTimeLimit limit( 1000000 );
	EXPECT_TRUE( pCache->RunFrame( &limit ) ) << "more work while the scan runs";
	EXPECT_EQ( pCache->GetHandlesWaitingForCacheCount(), 1 );
	EXPECT_FALSE( pCache->BIsInitialized() );

	g_bScanGateOpen.store( true );
	// The hook is static and would otherwise be called by the scan of each later cache. The checks
	// above are EXPECTs, so even when they fail the test gets here and does not leave the gate
	// closed.
	CHTTPRequestCache::SetBeforeScanHookForTesting( nullptr );
	EXPECT_TRUE( m_env.RunFramesUntil( [ & ] {
		CFrameTimeLimit frame( 1000000 );
		pCache->RunFrame( &frame );
		return pHandle->BFinished();
	} ) );
	EXPECT_EQ( pCache->GetHandlesWaitingForCacheCount(), 0 );
	EXPECT_TRUE( pCache->BIsInitialized() );
}

// With no thread for the scan (the system refused it under a limit on processes) the scan runs in the
// constructor: the records are indexed and a look-up goes its way instead of waiting for a scan that
// never comes.
TEST_F( HTTPRequestCacheStore, WithNoThreadForTheScanTheCacheScansAtOnceAndALookUpGoesOn )
{
	const std::string strName = CacheName( "ab", 1 );
	fs::create_directories( CacheDir() + "/ab" );
	WriteText( CacheDir() + "/ab/" + strName, "three" );
	// The refusal covers the constructor only and is lifted right after it, so the look-up below
	// runs under normal conditions.
	ThreadRefuseCreationForTesting( EAGAIN );
	auto pCache = std::make_unique< CHTTPRequestCache >( CacheDir().c_str(), 100, 1000, m_pClient.get() );
	ThreadRefuseCreationForTesting( 0 );
	// Already true without BInitializeIfNeeded, which shows that the constructor itself did the
	// scan.
	EXPECT_TRUE( pCache->BIsInitialized() );
	EXPECT_EQ( pCache->GetCacheFileCount(), 1u );

	CHTTPRequestHandle *pHandle = NewHandle( "/early" );
	LookUp( *pCache, pHandle );
	EXPECT_TRUE( pHandle->BFinished() );
	EXPECT_EQ( pCache->GetHandlesWaitingForCacheCount(), 0 );
}

TEST_F( HTTPRequestCacheStore, UnlinkAcceptsOnlyTheCachesOwnNames )
{
	// Two levels deep so that the escape has somewhere to land inside the scratch directory. For
	// "../victim" the first two characters are "..", and the path becomes a/b/cache/../../victim,
	// which is a/victim.
	const std::string strDeep = m_dir.Path( "a/b/cache" );
	fs::create_directories( strDeep );
	auto pCache = std::make_unique< CHTTPRequestCache >( strDeep.c_str(), 100, 1000, m_pClient.get() );
	pCache->BInitializeIfNeeded();
	// What "<dir>/<c1><c2>/<name>" would reach for "../victim".
	WriteText( m_dir.Path( "a/victim" ), "keep" );
	{
		CAssertCapture asserts;
		pCache->UnlinkCacheFile( "x" );
		pCache->UnlinkCacheFile( "../victim" );
		pCache->UnlinkCacheFile( nullptr );
		EXPECT_EQ( asserts.CountOf( "Invalid filename to UnlinkCacheFile" ), 3 );
	}
	// Checked before Drain: the rejected names, null among them, must not have queued any file
	// work at all.
	EXPECT_FALSE( pCache->BHasPendingFileIO() );
	Drain( *pCache );
	EXPECT_TRUE( Exists( m_dir.Path( "a/victim" ) ) );

	// A name that is not indexed is still deleted at its path.
	const std::string strName = CacheName( "7f", 1 );
	// Written after the scan, so the index knows nothing of it.
	WriteText( strDeep + "/7f/" + strName, "x" );
	pCache->UnlinkCacheFile( strName.c_str() );
	Drain( *pCache );
	EXPECT_FALSE( Exists( strDeep + "/7f/" + strName ) );
}

TEST_F( HTTPRequestCacheStore, ClearCacheDeletesEveryRecord )
{
	std::unique_ptr< CHTTPRequestCache > pCache = NewCache();
	for ( const char *pchURL : { "/1", "/2", "/3" } )
		ASSERT_TRUE( pCache->BStoreRequestResponseToCache( NewAnswered( pchURL, pchURL ) ) );
	Drain( *pCache );
	ASSERT_EQ( pCache->GetCacheFileCount(), 3u );

	CHTTPClientLogCapture log;
	// Only queues the deletions, as the log line says. The files and the index entries are gone
	// after the Drain that follows.
	pCache->ClearCache();
	EXPECT_TRUE( log.BHas( "Queued deletion of 3 files in HTTP cache\n" ) ) << log.Text();
	EXPECT_TRUE( log.BHas( "Clearing HTTP cache, deleting all files under " + CacheDir() ) );
	Drain( *pCache );
	EXPECT_EQ( pCache->GetCacheFileCount(), 0u );
	EXPECT_EQ( pCache->GetCacheFileBytes(), 0u );
	int cFiles = 0;
	// Counts regular files only, since the cache's subdirectories may remain after clearing.
	for ( const auto &entry : fs::recursive_directory_iterator( CacheDir() ) )
		cFiles += entry.is_regular_file();
	EXPECT_EQ( cFiles, 0 );
}

TEST_F( HTTPRequestCacheStore, AFreshRecordAnswersFromDisk )
{
	std::unique_ptr< CHTTPRequestCache > pCache = NewCache();
	ASSERT_TRUE( pCache->BStoreRequestResponseToCache( NewAnswered( "/hit", "from disk" ) ) );
	Drain( *pCache );

	// A new handle for the same URL. It has no answer of its own, so the body can only come from
	// the record, which its max-age of 60 keeps fresh.
	CHTTPRequestHandle *pHandle = NewHandle( "/hit" );
	ASSERT_TRUE( pCache->BShouldCheckCache( pHandle ) );
	LookUp( *pCache, pHandle );
	EXPECT_TRUE( pHandle->m_bSuccessful );
	// The cache marks the responses it serves, so that finishing the request does not write the
	// same record again. The total written therefore stays at 1 below.
	EXPECT_TRUE( pHandle->m_bDontStoreInCache );
	EXPECT_TRUE( pHandle->m_pResponse->m_bServedFromCache );
	EXPECT_EQ( ( int )pHandle->m_pResponse->GetStatusCode(), 200 );
	EXPECT_EQ( Body( pHandle ), "from disk" );
	EXPECT_STREQ( CacheHeaderValue( pHandle->m_pResponse->m_pkvResponseHeaders, "Age" ), "0" );
	EXPECT_EQ( pCache->GetServedWithoutValidation(), 1u );
	EXPECT_EQ( pCache->GetTotalWritten(), 1u ) << "a response from the cache is not stored again";
}

TEST_F( HTTPRequestCacheStore, OnlyIfCachedWithoutARecordAnswers504 )
{
	std::unique_ptr< CHTTPRequestCache > pCache = NewCache();
	CHTTPRequestHandle *pHandle = NewHandle( "/none" );
	// The true makes FindKey create the header if the request does not have it yet.
	pHandle->m_pClientRequest->m_pkvRequestHeaders->FindKey( "Cache-Control", true )->SetString( "only-if-cached" );
	LookUp( *pCache, pHandle );
	// Under only-if-cached the request must not go to the network, so the cache makes up the 504
	// itself. The exchange counts as successful because there is a response, unlike a miss sent to
	// the network here, which fails.
	EXPECT_TRUE( pHandle->m_bSuccessful );
	EXPECT_EQ( ( int )pHandle->m_pResponse->GetStatusCode(), 504 );
	EXPECT_NE( Body( pHandle ).find( "<title>504 Gateway Time-out</title>" ), std::string::npos ) << Body( pHandle );
}

TEST_F( HTTPRequestCacheStore, DamagedRecordsAreDeletedOnTheirFirstRead )
{
	std::unique_ptr< CHTTPRequestCache > pCache = NewCache();
	CHTTPRequestHandle *pStored = NewAnswered( "/damaged", "0123456789" );
	ASSERT_TRUE( pCache->BStoreRequestResponseToCache( pStored ) );
	Drain( *pCache );
	const std::string strPath = PathFor( pStored );
	const std::string strRecord = ReadText( strPath );
	// Makes sure that the cut to 20 bytes below really shortens the record.
	ASSERT_GT( strRecord.size(), 20u );

	std::string strVersion1 = strRecord;
	// The version is at the start of the record. Changing this byte alone leaves the rest intact,
	// so the version is the one reason to reject it.
	strVersion1[ 0 ] = 1;
	struct Case_t
	{
		const char *m_pchName;
		std::string m_strBytes;
	};
	const Case_t rgCases[] = {
		{ "version 1", strVersion1 },
		{ "too short for the version", strRecord.substr( 0, 3 ) },
		{ "cut in the header", strRecord.substr( 0, 20 ) },
		{ "cut in the body", strRecord.substr( 0, strRecord.size() - 1 ) },
	};
	for ( const Case_t &c : rgCases )
	{
		SCOPED_TRACE( c.m_pchName );
		// Each round puts the file back by hand, since the round before ended with its deletion.
		WriteText( strPath, c.m_strBytes );
		CHTTPRequestHandle *pHandle = NewHandle( "/damaged" );
		LookUp( *pCache, pHandle );
		EXPECT_FALSE( Exists( strPath ) );
		// Damage is treated as a miss: the request goes on without the cache and does not get part
		// of the record as its answer.
		EXPECT_FALSE( pHandle->m_pResponse->m_bServedFromCache );
	}
	EXPECT_EQ( pCache->GetCacheFileCount(), 0u );
	EXPECT_EQ( pCache->GetServedWithoutValidation(), 0u );
}

TEST_F( HTTPRequestCacheStore, AHeadRecordDoesNotAnswerAGetAndStays )
{
	std::unique_ptr< CHTTPRequestCache > pCache = NewCache();
	// A response to HEAD has no body, so it cannot stand in for a GET. The record itself is sound,
	// however, and in contrast to a damaged one it stays on disk and in the index.
	CHTTPRequestHandle *pHead = NewAnswered( "/head", "", "max-age=60", k_EHTTPMethodHEAD );
	ASSERT_TRUE( pCache->BStoreRequestResponseToCache( pHead ) );
	Drain( *pCache );

	CHTTPRequestHandle *pGet = NewHandle( "/head" );
	LookUp( *pCache, pGet );
	EXPECT_FALSE( pGet->m_pResponse->m_bServedFromCache );
	EXPECT_TRUE( Exists( PathFor( pHead ) ) );
	EXPECT_EQ( pCache->GetCacheFileCount(), 1u );
}

TEST_F( HTTPRequestCacheStore, ChangingRequestsRemoveEveryRecordOfTheirURL )
{
	std::unique_ptr< CHTTPRequestCache > pCache = NewCache();
	std::vector< std::string > vecKept;
	std::vector< std::string > vecOfA;
	for ( const char *pchURL : { "/a?x=1", "/a?x=2", "/b" } )
	{
		CHTTPRequestHandle *pHandle = NewAnswered( pchURL, pchURL );
		// A query given as a parameter counts in the second half of the name only.
		if ( pchURL[ 1 ] == 'a' )
		{
			CHTTPClientRequest *pRequest = pHandle->m_pClientRequest;
			pRequest->m_strURL = "/a";
			// Turns "/a?x=1" into the URL "/a" with a parameter x, whose value starts at index 5.
			// Both requests then share the first half of their names and differ in the second, and
			// a change to "/a" can find them by that first half. The path must be taken after this
			// step.
			pRequest->SetGETParamRaw( "x", pchURL + 5, 1 );
			vecOfA.push_back( PathFor( pHandle ) );
		}
		else
			vecKept.push_back( PathFor( pHandle ) );
		ASSERT_TRUE( pCache->BStoreRequestResponseToCache( pHandle ) );
	}
	Drain( *pCache );
	ASSERT_EQ( pCache->GetCacheFileCount(), 3u );

	CHTTPRequestHandle *pOptions = NewAnswered( "/a", "", "", k_EHTTPMethodOPTIONS );
	EXPECT_FALSE( pCache->BStoreRequestResponseToCache( pOptions ) );
	Drain( *pCache );
	EXPECT_EQ( pCache->GetCacheFileCount(), 3u ) << "OPTIONS removes nothing";

	for ( EHTTPMethod eMethod : { k_EHTTPMethodPOST, k_EHTTPMethodPATCH } )
	{
		CHTTPRequestHandle *pChange = NewAnswered( "/a", "", "", eMethod );
		// False means only that nothing was stored. The call still queues the deletion of the
		// records for "/a", which the Drain carries out, leaving the one for "/b".
		EXPECT_FALSE( pCache->BStoreRequestResponseToCache( pChange ) );
		Drain( *pCache );
		EXPECT_EQ( pCache->GetCacheFileCount(), 1u );
		for ( const std::string &strPath : vecOfA )
			EXPECT_FALSE( Exists( strPath ) );
		EXPECT_TRUE( Exists( vecKept[ 0 ] ) );
	}
}

TEST_F( HTTPRequestCacheStore, DestructionFailsARequestWaitingForItsRevalidation )
{
	std::unique_ptr< CHTTPRequestCache > pCache = NewCache();
	// No max-age is given, and the ETag added below lets the cache ask the server whether the
	// record still holds instead of serving it directly.
	CHTTPRequestHandle *pStored = NewAnswered( "/validate", "body", "" );
	pStored->m_pResponse->SetHeaderValue( "ETag", "\"v1\"" );
	ASSERT_TRUE( pCache->BStoreRequestResponseToCache( pStored ) );
	Drain( *pCache );

	// Only the cache's frames run: the conditional request stays with the client.
	CHTTPRequestHandle *pHandle = NewHandle( "/validate" );
	// Not LookUp, which also runs the client's frames: those would fail the conditional request,
	// and the handle would be finished before the cache is destroyed.
	pCache->LookupCachedResponse( pHandle );
	Drain( *pCache );
	// The header shows that the record was read and its ETag taken over, so the handle is now
	// waiting for the revalidation.
	ASSERT_STREQ( CacheHeaderValue( pHandle->m_pClientRequest->m_pkvRequestHeaders, "If-None-Match" ), "\"v1\"" );
	ASSERT_FALSE( pHandle->BFinished() );

	// The destructor finishes the waiting handle as failed before it returns, with no further
	// frame. Otherwise the handle would wait for a cache that no longer exists.
	pCache.reset();
	EXPECT_TRUE( pHandle->BFinished() );
	EXPECT_FALSE( pHandle->m_bSuccessful );
	// The conditional request ends later without a cache to report to.
	EXPECT_TRUE( m_env.RunFramesUntil( [ this ] { return !m_pClient->BHasPendingWork(); } ) );
}

TEST_F( HTTPRequestCacheStore, TheClientsValidationWalkReportsItsCache )
{
	CHTTPClient client( &m_env.m_ClientMgr, "Walked", 60, CacheDir().c_str(), 1, 3, nullptr, nullptr, 0 );
	CHTTPRequestCache *pCache = client.m_pRequestCache;
	ASSERT_NE( pCache, nullptr );
	// The handle belongs to the fixture's client and not to this one. The cache stores it all the
	// same, as the record's name is made from the request.
	ASSERT_TRUE( pCache->BStoreRequestResponseToCache( NewAnswered( "/walked", "x" ) ) );
	Drain( *pCache );

	CClaimRecorder recorder;
	client.Validate( recorder.Validator(), "client" );
	// The cache object is claimed under the path of the client that owns it, while the memory it
	// holds is claimed one level down, under the member's name.
	EXPECT_EQ( recorder.PathOf( pCache ), "client" );
	EXPECT_EQ( recorder.PathOf( pCache->GetCacheDirectory() ), "client/m_pRequestCache" );
	size_t cCacheClaims = 0;
	// rfind with position 0 can match only at the start, so this counts the paths that begin with
	// the cache's own.
	for ( const std::string &strPath : recorder.Paths() )
		cCacheClaims += strPath.rfind( "client/m_pRequestCache", 0 ) == 0;
	EXPECT_GE( cCacheClaims, 4u ) << "the directory, the index's list, map and names";
	client.Shutdown();
}

} // namespace
