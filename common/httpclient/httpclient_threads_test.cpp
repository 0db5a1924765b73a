// The client across threads: an owner polling its handle from another thread, and the worker pool's
// thread limit and ordered hand-back.
#include "common/httpclient/httpclient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/httpclient/httpclientworkitem.h"
#include "common/httpclient/testsupport/clienttestenv.h"

namespace
{
// Blocks its worker until released; records the order in which the main thread gets it back.
class CGatedWorkItem final : public CWorkItem
{
public:
	CGatedWorkItem( int nIndex, std::vector< int > *pvecDispatched, std::atomic< int > *pcRunning )
		: m_nIndex( nIndex ), m_pvecDispatched( pvecDispatched ), m_pcRunning( pcRunning )
	{
	}
	const char *GetWorkItemClassName() const override { return "CGatedWorkItem"; }
	const char *GetThreadProcessName() const override { return "CGatedWorkItem::ThreadProcess"; }
	bool ThreadProcess( CWorkThread *pThread ) override
	{
		m_bClientThread = dynamic_cast< CHTTPClientWorkThread * >( pThread ) != nullptr;
		m_strThreadName = pThread->GetName();
		m_pcRunning->fetch_add( 1 );
		while ( !m_bReleased.load( std::memory_order_acquire ) )
			std::this_thread::sleep_for( std::chrono::milliseconds( 1 ) );
		m_pcRunning->fetch_sub( 1 );
		return true;
	}
	bool DispatchCompletedWorkItem( CJobMgr * ) override
	{
		m_pvecDispatched->push_back( m_nIndex );
		return true;
	}

	std::atomic< bool > m_bReleased{ false };
	bool m_bClientThread = false;
	std::string m_strThreadName;

private:
	int m_nIndex;
	std::vector< int > *m_pvecDispatched;
	std::atomic< int > *m_pcRunning;
};
} // namespace

TEST( HTTPClientThreads, AnOwnerPollingFromItsThreadSeesTheFinalOutcome )
{
	CClientTestEnv env;
	std::unique_ptr< CHTTPClient > pClient = env.NewClient();
	for ( int nRound = 0; nRound < 20; ++nRound )
	{
		SCOPED_TRACE( nRound );
		// A redirect chain: the outcome reaches the owner's root from the last leg.
		CReleasedAtEnd< CHTTPClientRequest > first( NewGet( "h.test", "/a" ) );
		CReleasedAtEnd< CHTTPClientRequest > second( NewGet( "h.test", "/b" ) );
		CHTTPRequestHandle *pHandle = new CHTTPRequestHandle( first.Get(), pClient.get(), nullptr );
		CHTTPRequestHandle *pChild = new CHTTPRequestHandle( second.Get(), pClient.get(), pHandle );
		pHandle->m_pRedirectRequestHandle = pChild;
		pHandle->AddRef(); // the poller's reference
		std::atomic< bool > bPolling{ false };
		bool bSuccessful = false;
		bool bTimedOut = true;
		int nStatus = 0;
		std::string strBody;
		std::string strActualUrl;
		std::thread poller( [ & ] {
			bPolling.store( true );
			while ( !pHandle->m_bFinished.load( std::memory_order_acquire ) )
				std::this_thread::sleep_for( std::chrono::milliseconds( 2 ) );
			bSuccessful = pHandle->m_bSuccessful;
			bTimedOut = pHandle->m_bTimedOutAbsolute;
			nStatus = pHandle->m_pResponse->m_eStatusCode;
			strBody.assign( ( const char * )pHandle->m_pResponse->m_bufBody.Base(), ( size_t )pHandle->m_pResponse->m_bufBody.TellPut() );
			strActualUrl = pHandle->m_pResponse->m_strActualUrl.Get();
			pHandle->Release();
		} );
		while ( !bPolling.load() )
			std::this_thread::yield();
		std::this_thread::sleep_for( std::chrono::milliseconds( nRound % 3 ) );

		// What a connection leaves behind, written on the main thread just before dispatch.
		pHandle->m_bTimedOutAbsolute = true;
		pChild->m_pResponse->SetStatusCode( EHTTPStatusCode( 200 ) );
		pChild->m_pResponse->m_bufBody.PutStringWithoutTerminator( "payload" );
		pChild->m_bSuccessful = true;
		pChild->DispatchRequest();
		pHandle->Release();
		poller.join();

		EXPECT_TRUE( bSuccessful );
		EXPECT_FALSE( bTimedOut );
		EXPECT_EQ( nStatus, 200 );
		EXPECT_EQ( strBody, "payload" );
		EXPECT_EQ( strActualUrl, "/b" );
	}
}

TEST( HTTPClientThreads, WorkersAreAtMostThreeAndHandBackInSubmissionOrder )
{
	CClientTestEnv env;
	std::unique_ptr< CHTTPClient > pClient = env.NewClient();
	std::vector< int > vecDispatched;
	std::atomic< int > cRunning{ 0 };
	std::vector< CGatedWorkItem * > vecItems;
	auto AddItem = [ & ] {
		CGatedWorkItem *pItem = new CGatedWorkItem( ( int )vecItems.size(), &vecDispatched, &cRunning );
		ASSERT_TRUE( pClient->m_ThreadPool.AddWorkItem( pItem ) );
		vecItems.push_back( pItem );
	};

	// The pool grows with its backlog, one thread at a time; keep feeding it until it stops growing.
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds( 5 );
	while ( pClient->m_ThreadPool.GetThreadCount() < 3 && std::chrono::steady_clock::now() < deadline )
	{
		AddItem();
		std::this_thread::sleep_for( std::chrono::milliseconds( 5 ) );
	}
	for ( int i = 0; i < 50; ++i )
		AddItem();
	while ( cRunning.load() < 3 && std::chrono::steady_clock::now() < deadline )
		std::this_thread::sleep_for( std::chrono::milliseconds( 1 ) );
	std::this_thread::sleep_for( std::chrono::milliseconds( 300 ) );
	EXPECT_EQ( pClient->m_ThreadPool.GetThreadCount(), 3 );
	EXPECT_EQ( cRunning.load(), 3 );

	// The later items finish first; the main thread still gets them back in the order they came.
	for ( auto it = vecItems.rbegin(); it != vecItems.rend(); ++it )
		( *it )->m_bReleased.store( true, std::memory_order_release );
	ASSERT_TRUE( env.RunFramesUntil( [ & ] { return vecDispatched.size() == vecItems.size(); } ) );
	for ( size_t i = 0; i < vecDispatched.size(); ++i )
		ASSERT_EQ( vecDispatched[ i ], ( int )i );
	for ( CGatedWorkItem *pItem : vecItems )
	{
		EXPECT_TRUE( pItem->m_bClientThread );
		EXPECT_EQ( pItem->m_strThreadName.rfind( "CHTTPClientThreadPool:", 0 ), 0u ) << pItem->m_strThreadName;
		pItem->Release();
	}
}
