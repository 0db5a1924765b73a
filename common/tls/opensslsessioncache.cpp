// Client sessions kept for resumption: the serialised session and the per-context LRU cache keyed by
// the server's address and the SNI name (caseless).
#include <openssl/ssl.h>

#include <ctime>

#include "common/crypto/cryptomemory.h"
#include "common/tls/openssl_internal.h"
#include "common/tls/opensslcachedsession.h"
#include "common/tls/opensslcontext.h"
#include "raro1/utlhashmap.h"
#include "zuza0/dbg.h"
#include "zuza0/validator.h"

// Keeps client TLS sessions so that a later connection to the same server can resume one. A
// session is serialised here into bytes along with its SNI name; CacheSession files it under peer
// address and name, FindCachedSession looks it up, and ApplyToSSL parses the bytes back into a
// session for a new connection. The map is created by the first CacheSession that has something to
// store, and is used under m_mutex. Creation times decide which of two sessions for one key stays
// and when ExpireCachedSessions drops one.
COpenSSLCachedSession::COpenSSLCachedSession( SSL_SESSION *pSession, SSL *pSSL ) : m_rtCreated( ( RTime32 )time( nullptr ) )
{
	const int nBytes = pSession ? i2d_SSL_SESSION( pSession, nullptr ) : 0;
	if ( nBytes > 0 )
	{
		CUtlMemory< uint8_t > data( 0, nBytes );
		unsigned char *pubOut = data.Base();
		// i2d_SSL_SESSION moves the pointer it is given past the bytes it wrote, so it gets the
		// separate pubOut.
		const int nBytes2 = i2d_SSL_SESSION( pSession, &pubOut );
		if ( nBytes2 == data.NumAllocated() )
			m_data.Swap( data );
		else
			AssertMsg( false, "nBytes2 == m_data.NumAllocated()" );
		// After the swap, data holds the former m_data, which was empty. So this wipes only when
		// the two lengths differed and the serialised secret stayed here.
		if ( data.NumAllocated() > 0 )
			CryptoWipe( data.Base(), ( size_t )data.NumAllocated() );
	}
	if ( pSSL && SSL_get_servername_type( pSSL ) == TLSEXT_NAMETYPE_host_name )
		m_strHostname.SetValue( SSL_get_servername( pSSL, TLSEXT_NAMETYPE_host_name ) );
}

COpenSSLCachedSession::~COpenSSLCachedSession()
{
	// The bytes hold the session's master secret.
	if ( m_data.NumAllocated() > 0 )
		CryptoWipe( m_data.Base(), ( size_t )m_data.NumAllocated() );
}

bool COpenSSLCachedSession::BMatchesHostname( const char *pchHost ) const
{
	return m_strHostname.BEqualsCaseless( pchHost ? pchHost : "" );
}

bool COpenSSLCachedSession::ApplyToSSL( SSL *pSSL ) const
{
	if ( m_data.NumAllocated() <= 0 )
		return false;
	const unsigned char *pubIn = m_data.Base();
	SSL_SESSION *pSession = d2i_SSL_SESSION( nullptr, &pubIn, m_data.NumAllocated() );
	if ( !pSession )
		return false;
	SSL_set_session( pSSL, pSession );
	// SSL_set_session takes its own reference, so the one d2i_SSL_SESSION created is dropped here;
	// otherwise each call would leak a session.
	SSL_SESSION_free( pSession );
	return true;
}

void COpenSSLCachedSession::Validate( CValidator &validator, const char *pchName ) const
{
	validator.Push( "COpenSSLCachedSession", this, pchName );
	m_data.Validate( validator, "m_data" );
	if ( !m_strHostname.IsEmpty() )
		validator.ClaimMemory( m_strHostname.Get() );
	validator.Pop();
}

bool COpenSSLContext::SessionCacheKey_t::operator==( const SessionCacheKey_t &other ) const
{
	return m_adr.CompareAdr( other.m_adr, false ) && m_strHostName.BEqualsCaseless( other.m_strHostName.Get() );
}

// Keys that operator== treats as equal must hash alike, so a change to how names compare there
// needs a matching change here.
uint32_t COpenSSLContext::SessionCacheKeyHash_t::operator()( const SessionCacheKey_t &key ) const
{
	return key.m_adr.GetHash() ^ HashStringBytes( key.m_strHostName.Get(), true );
}

COpenSSLCachedSession *COpenSSLContext::FindCachedSession( const CIPAndPort &adr, const char *pchHostName )
{
	CScopedMutexLock lock( m_mutex );
	if ( !m_pmapAdrToClientSessionLRU || !adr.IsValid() || adr.GetPort() == 0 || m_pmapAdrToClientSessionLRU->Count() == 0 )
		return nullptr;
	const int idx = m_pmapAdrToClientSessionLRU->Find( SessionCacheKey_t{ adr, CUtlString( pchHostName ) } );
	return idx == SessionCache_t::InvalidIndex() ? nullptr : m_pmapAdrToClientSessionLRU->Peek( idx ).Get();
}

void COpenSSLContext::CacheSession( const CIPAndPort &adr, COpenSSLCachedSession *pSession )
{
	Assert( GetConnectionType() == k_ESSLConnectionType_Client || GetConnectionType() == k_EDTLSConnectionType_Client );
	if ( !adr.IsValid() || adr.GetPort() == 0 || !pSession )
		return;

	CScopedMutexLock lock( m_mutex );
	if ( !m_pmapAdrToClientSessionLRU )
		m_pmapAdrToClientSessionLRU = new SessionCache_t;
	const SessionCacheKey_t key{ adr, CUtlString( pSession->GetHostname() ) };
	const int idx = m_pmapAdrToClientSessionLRU->Find( key );
	if ( idx != SessionCache_t::InvalidIndex() )
	{
		// Find has made the entry the most recently used. A newer cached session stays.
		CSmartPtr< COpenSSLCachedSession > &pCached = m_pmapAdrToClientSessionLRU->Peek( idx );
		if ( pCached.Get() == pSession )
			return;
		const RTime32 rtNow = CRTime::RTime32TimeCur();
		// Signed ages, so a creation time ahead of the clock gives a negative age and counts as
		// newer. At time 5000 a cached session from 4000 has age 1000: one from 3000 (age 2000) is
		// refused, one from 4500 (age 500) replaces it, and so does one of equal age.
		const int32_t nAgeCached = ( int32_t )( rtNow - pCached->GetCreationTime() );
		const int32_t nAgeNew = ( int32_t )( rtNow - pSession->GetCreationTime() );
		if ( nAgeCached < nAgeNew )
			return;
		pCached = pSession;
		return;
	}
	m_pmapAdrToClientSessionLRU->Insert( key, CSmartPtr< COpenSSLCachedSession >( pSession ) );
	while ( m_pmapAdrToClientSessionLRU->Count() > k_cMaxCachedClientSessions )
		m_pmapAdrToClientSessionLRU->RemoveLeastRecentlyUsed();
}

void COpenSSLContext::ExpireCachedSessions( int nMaxAgeSeconds )
{
	CScopedMutexLock lock( m_mutex );
	if ( !m_pmapAdrToClientSessionLRU )
		return;
	const RTime32 rtNow = CRTime::RTime32TimeCur();
	// Indices are gathered first so the map does not change while it is being iterated. The second
	// loop relies on RemoveAt leaving the other indices valid.
	CUtlVector< int > vecExpired;
	for ( int idx : *m_pmapAdrToClientSessionLRU )
	{
		if ( ( int32_t )( rtNow - m_pmapAdrToClientSessionLRU->Peek( idx )->GetCreationTime() ) >= nMaxAgeSeconds )
			vecExpired.Append( idx );
	}
	for ( int idx : vecExpired )
		m_pmapAdrToClientSessionLRU->RemoveAt( idx );
}

int COpenSSLContext::GetCachedSessionCount()
{
	CScopedMutexLock lock( m_mutex );
	return m_pmapAdrToClientSessionLRU ? m_pmapAdrToClientSessionLRU->Count() : 0;
}
