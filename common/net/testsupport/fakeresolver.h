// Test helper: a stand-in for the system resolver behind the resolution seam, so that resolution tests
// never reach a name server. Names answer with the addresses a test gives them (filtered by the
// family asked for) or with an error; every call is recorded with its hints and the asking thread.
// One instance at a time; it installs itself while it lives. Safe from any thread.
#pragma once

#include <arpa/inet.h>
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
		std::string strName;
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
	}
	~CFakeResolver()
	{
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

	static int GetAddrInfo( const char *pszNode, const char *, const addrinfo *pHints, addrinfo **ppResult )
	{
		*ppResult = nullptr;
		CFakeResolver &self = *s_pActive;
		std::lock_guard< std::mutex > lock( self.m_Mutex );
		char szThread[ 32 ] = {};
		pthread_getname_np( pthread_self(), szThread, sizeof( szThread ) );
		self.m_vecCalls.push_back( { pszNode, pHints->ai_family, pHints->ai_flags, pHints->ai_socktype, pHints->ai_protocol, szThread } );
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
	std::vector< Call_t > m_vecCalls;
};
