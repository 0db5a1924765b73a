// The manual proxy across threads: a worker thread's slow look-up of the proxy name leaves the
// settings free for the main thread's setters, and the next decision takes what they set.
#include "common/httpclient/httpclient.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "common/httpclient/httpclientworkitem.h"
#include "common/httpclient/testsupport/clienttestenv.h"

namespace
{
// A resolver that holds every look-up until the test lets it go, and then finds nothing.
class CHeldResolver
{
public:
	CHeldResolver()
	{
		s_pActive = this;
		SetHostResolverForTesting( GetAddrInfo, FreeAddrInfo );
	}
	~CHeldResolver()
	{
		Release();
		SetHostResolverForTesting( nullptr, nullptr );
		s_pActive = nullptr;
	}
	CHeldResolver( const CHeldResolver & ) = delete;
	CHeldResolver &operator=( const CHeldResolver & ) = delete;

	// Returns once a look-up has begun and is being held; the name it asked for.
	std::string WaitForLookUp()
	{
		std::unique_lock< std::mutex > lock( m_mutex );
		m_cv.wait( lock, [ this ] { return !m_strName.empty(); } );
		return m_strName;
	}
	void Release()
	{
		std::lock_guard< std::mutex > lock( m_mutex );
		m_bReleased = true;
		m_cv.notify_all();
	}

private:
	static int GetAddrInfo( const char *pszNode, const char *, const addrinfo *, addrinfo **ppResult )
	{
		*ppResult = nullptr;
		CHeldResolver &self = *s_pActive;
		std::unique_lock< std::mutex > lock( self.m_mutex );
		self.m_strName = pszNode;
		self.m_cv.notify_all();
		self.m_cv.wait( lock, [ &self ] { return self.m_bReleased; } );
		return EAI_NONAME;
	}
	static void FreeAddrInfo( addrinfo * ) {}

	inline static CHeldResolver *s_pActive = nullptr;
	std::mutex m_mutex;
	std::condition_variable m_cv;
	std::string m_strName;
	bool m_bReleased = false;
};

TEST( HTTPClientProxyThreads, ASlowLookUpOfTheManualProxyLeavesTheSettersFree )
{
	CClientTestEnv env;
	std::unique_ptr< CHTTPClient > pClient = env.NewClient();
	CHTTPClientWorkThread workThread( &pClient->m_ThreadPool, pClient.get() );
	CReleasedAtEnd< CHTTPClientRequest > first( NewGet( "far.test" ) );
	CReleasedAtEnd< CHTTPClientRequest > second( NewGet( "far.test" ) );
	CReleasedAtEnd< CHTTPClientRequest > third( NewGet( "a.near.test" ) );
	pClient->SetManualProxy( true, "slow-proxy.test:3128" );

	bool bFirstUsesProxy = true;
	{
		CHeldResolver resolver;
		ResetHostNameCacheForTesting();
		std::thread worker( [ & ] {
			CIPAndPort adrProxy;
			bFirstUsesProxy = pClient->BShouldRequestUseProxy( &workThread, first.Get(), &adrProxy );
		} );
		EXPECT_EQ( resolver.WaitForLookUp(), "slow-proxy.test" );

		// The look-up cannot end before the release below: the settings mutex must be free meanwhile.
		const bool bSettingsFree = pClient->m_mutexProxySettings.TryLock();
		if ( bSettingsFree )
		{
			pClient->m_mutexProxySettings.Unlock();
			pClient->SetManualProxy( true, "127.0.0.1:3128" );
			pClient->SetManualProxyExclusionList( "*.near.test" );
		}
		EXPECT_TRUE( bSettingsFree ) << "the proxy name is looked up under the settings mutex";
		resolver.Release();
		worker.join();
	}
	EXPECT_FALSE( bFirstUsesProxy ) << "the proxy name did not resolve";
	EXPECT_TRUE( workThread.m_bUserProxyResolveFailed );

	// The next decisions, on the worker thread again, take what the setters set meanwhile.
	std::string strSecond, strThird;
	std::thread worker( [ & ] {
		CIPAndPort adrProxy;
		if ( pClient->BShouldRequestUseProxy( &workThread, second.Get(), &adrProxy ) )
		{
			char rgch[ 64 ];
			adrProxy.ToString( rgch, sizeof( rgch ), false );
			strSecond = rgch;
		}
		strThird = pClient->BShouldRequestUseProxy( &workThread, third.Get(), &adrProxy ) ? "proxy" : "direct";
	} );
	worker.join();
	EXPECT_EQ( strSecond, "127.0.0.1:3128" );
	EXPECT_EQ( strThird, "direct" );
}
} // namespace
