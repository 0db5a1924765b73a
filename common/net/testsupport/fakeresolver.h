// Test helper: a stand-in for the system resolver behind the resolution seams, so that resolution tests
// never reach a name server. Names answer with the addresses a test gives them (filtered by the
// family asked for) or with an error, addresses with the names a test gives them (else their numeric
// text); every call is recorded with its hints and the asking thread, and a test may hold the calls
// to see what happens while a look-up is under way. One instance at a time; it installs itself while
// it lives and lets held calls go before it goes. Safe from any thread.
#pragma once

#include <arpa/inet.h>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <netdb.h>
#include <pthread.h>
#include <string>
#include <sys/socket.h>
#include <vector>

#include "common/net/hostresolve.h"

class CFakeResolver
{
public:
	struct Call_t
	{
		std::string strName; // for a reverse look-up, the address's numeric text
		int nFamily;
		int nFlags;
		int nSockType;
		int nProtocol;
		std::string strThread; // the name of the thread that asked
	};

	CFakeResolver()
	{
		s_pActive = this;
		SetHostResolverForTesting( GetAddrInfo, FreeAddrInfo );
		SetNameInfoForTesting( GetNameInfo );
	}
	~CFakeResolver()
	{
		LetHeldCallsGo();
		{
			std::unique_lock< std::mutex > lock( m_Mutex );
			m_HeldChanged.wait( lock, [ this ] { return m_cHeld == 0; } );
		}
		SetNameInfoForTesting( nullptr );
		SetHostResolverForTesting( nullptr, nullptr );
		s_pActive = nullptr;
	}
	CFakeResolver( const CFakeResolver & ) = delete;
	CFakeResolver &operator=( const CFakeResolver & ) = delete;

	// The name answers with these numeric addresses, in this order.
	void Answer( const std::string &strName, const std::vector< std::string > &vecAddresses )
	{
		std::lock_guard< std::mutex > lock( m_Mutex );
		m_mapAnswers[ strName ] = vecAddresses;
	}
	// A request for the name with this family (AF_UNSPEC: any family) fails with nError.
	void Fail( const std::string &strName, int nFamily, int nError )
	{
		std::lock_guard< std::mutex > lock( m_Mutex );
		m_mapErrors[ { strName, nFamily } ] = nError;
	}

	// The reverse look-up of the address (numeric text) answers with this name.
	void AnswerReverse( const std::string &strAddress, const std::string &strName )
	{
		std::lock_guard< std::mutex > lock( m_Mutex );
		m_mapNames[ strAddress ] = strName;
	}

	// From now on every call, once recorded, waits until LetHeldCallsGo.
	void HoldCalls()
	{
		std::lock_guard< std::mutex > lock( m_Mutex );
		m_bHold = true;
	}
	// True once a held call waits (within cMilliseconds).
	bool BWaitForHeldCall( int cMilliseconds )
	{
		std::unique_lock< std::mutex > lock( m_Mutex );
		return m_HeldChanged.wait_for( lock, std::chrono::milliseconds( cMilliseconds ), [ this ] { return m_cHeld > 0; } );
	}
	void LetHeldCallsGo()
	{
		std::lock_guard< std::mutex > lock( m_Mutex );
		m_bHold = false;
		m_HeldChanged.notify_all();
	}

	std::vector< Call_t > Calls() const
	{
		std::lock_guard< std::mutex > lock( m_Mutex );
		return m_vecCalls;
	}
	int CallCount() const
	{
		std::lock_guard< std::mutex > lock( m_Mutex );
		return int( m_vecCalls.size() );
	}
	void ClearCalls()
	{
		std::lock_guard< std::mutex > lock( m_Mutex );
		m_vecCalls.clear();
	}

private:
	struct Node_t
	{
		addrinfo info;
		sockaddr_storage addr;
	};

	// Records the call (under the lock) and waits while calls are held.
	void RecordCall( std::unique_lock< std::mutex > &lock, const std::string &strName, int nFamily, int nFlags, int nSockType, int nProtocol )
	{
		char szThread[ 32 ] = {};
		pthread_getname_np( pthread_self(), szThread, sizeof( szThread ) );
		m_vecCalls.push_back( { strName, nFamily, nFlags, nSockType, nProtocol, szThread } );
		if ( !m_bHold )
			return;
		++m_cHeld;
		m_HeldChanged.notify_all();
		m_HeldChanged.wait( lock, [ this ] { return !m_bHold; } );
		--m_cHeld;
		m_HeldChanged.notify_all();
	}

	static int GetAddrInfo( const char *pszNode, const char *, const addrinfo *pHints, addrinfo **ppResult )
	{
		*ppResult = nullptr;
		CFakeResolver &self = *s_pActive;
		std::unique_lock< std::mutex > lock( self.m_Mutex );
		self.RecordCall( lock, pszNode, pHints->ai_family, pHints->ai_flags, pHints->ai_socktype, pHints->ai_protocol );
		for ( int nFamily : { pHints->ai_family, int( AF_UNSPEC ) } )
		{
			auto itError = self.m_mapErrors.find( { pszNode, nFamily } );
			if ( itError != self.m_mapErrors.end() )
				return itError->second;
		}
		auto itAnswer = self.m_mapAnswers.find( pszNode );
		if ( itAnswer == self.m_mapAnswers.end() )
			return EAI_NONAME;

		addrinfo **ppTail = ppResult;
		for ( const std::string &strAddress : itAnswer->second )
		{
			Node_t *pNode = static_cast< Node_t * >( calloc( 1, sizeof( Node_t ) ) );
			auto *pSin = reinterpret_cast< sockaddr_in * >( &pNode->addr );
			auto *pSin6 = reinterpret_cast< sockaddr_in6 * >( &pNode->addr );
			if ( inet_pton( AF_INET, strAddress.c_str(), &pSin->sin_addr ) == 1 && pHints->ai_family != AF_INET6 )
			{
				pSin->sin_family = AF_INET;
				pNode->info.ai_addrlen = sizeof( sockaddr_in );
			}
			else if ( inet_pton( AF_INET6, strAddress.c_str(), &pSin6->sin6_addr ) == 1 && pHints->ai_family != AF_INET )
			{
				pSin6->sin6_family = AF_INET6;
				pNode->info.ai_addrlen = sizeof( sockaddr_in6 );
			}
			else
			{
				free( pNode );
				continue;
			}
			pNode->info.ai_family = pNode->addr.ss_family;
			pNode->info.ai_addr = reinterpret_cast< sockaddr * >( &pNode->addr );
			*ppTail = &pNode->info;
			ppTail = &pNode->info.ai_next;
		}
		return *ppResult ? 0 : EAI_NONAME;
	}

	// getnameinfo's contract for the host name alone; flags 0: an address without a name is answered
	// with its numeric text.
	static int GetNameInfo( const sockaddr *pAddr, socklen_t cubAddr, char *pchHost, socklen_t cchHost, char *, socklen_t, int nFlags )
	{
		CIPAddress adr;
		if ( !adr.BSetFromSockadr( pAddr, cubAddr, nullptr ) )
			return EAI_FAMILY;
		char szAddress[ 64 ];
		adr.ToString( szAddress, sizeof( szAddress ), nullptr );
		CFakeResolver &self = *s_pActive;
		std::unique_lock< std::mutex > lock( self.m_Mutex );
		self.RecordCall( lock, szAddress, pAddr->sa_family, nFlags, 0, 0 );
		auto itName = self.m_mapNames.find( szAddress );
		const std::string strName = itName == self.m_mapNames.end() ? szAddress : itName->second;
		if ( strName.size() >= cchHost )
			return EAI_OVERFLOW;
		memcpy( pchHost, strName.c_str(), strName.size() + 1 );
		return 0;
	}

	static void FreeAddrInfo( addrinfo *pInfo )
	{
		while ( pInfo )
		{
			addrinfo *pNext = pInfo->ai_next;
			free( pInfo ); // the node starts with its addrinfo
			pInfo = pNext;
		}
	}

	inline static CFakeResolver *s_pActive = nullptr;
	mutable std::mutex m_Mutex;
	std::map< std::string, std::vector< std::string > > m_mapAnswers;
	std::map< std::pair< std::string, int >, int > m_mapErrors;
	std::map< std::string, std::string > m_mapNames;
	std::vector< Call_t > m_vecCalls;
	std::condition_variable m_HeldChanged;
	bool m_bHold = false;
	int m_cHeld = 0;
};
