// COpenSSLTicketKeyMgr: the keys that protect a TLS server context's session tickets. Keys are drawn
// at random when needed, serve new tickets for the first three quarters of their life and still open
// returned tickets until they expire; they can be exported and imported so that servers share them.
// Keys live only in memory (wiped when dropped) and in what ExportKeys writes, which is secret.
// Families: 0 AES-256-CBC, 1 Camellia-256-CBC; HMAC-SHA256 over each ticket. Thread-safe.
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/crypto/cryptomemory.h"
#include "zuza0/threadtools_mutex.h"

class CUtlBuffer;
class CValidator;

// 80 bytes, also the export record. Bytes 0-15 are the key name written into each ticket in clear:
// expiry (uint32 seconds since 1970, little-endian), family, 11 random bytes.
struct TLSTicketKey_t
{
	uint8_t m_rgubName[ 16 ];
	uint8_t m_rgubCipherKey[ 32 ];
	uint8_t m_rgubHMACKey[ 32 ];

	uint32_t GetExpiry() const;
	int GetFamily() const { return m_rgubName[ 4 ]; }
};
static_assert( sizeof( TLSTicketKey_t ) == 80 );

constexpr int k_nTicketKeyFamilyAES256CBC = 0;
constexpr int k_nTicketKeyFamilyCamellia256CBC = 1;
// Families this manager makes, accepts and finds.
constexpr int k_cTicketKeyFamilies = 2;

class COpenSSLTicketKeyMgr
{
public:
	// Made by a server context with tickets: lifetime = its session timeout, automatic creation on.
	explicit COpenSSLTicketKeyMgr( int32_t nKeyLifetimeSeconds, bool bAutoCreate = true );
	virtual ~COpenSSLTicketKeyMgr();
	COpenSSLTicketKeyMgr( const COpenSSLTicketKeyMgr & ) = delete;
	COpenSSLTicketKeyMgr &operator=( const COpenSSLTicketKeyMgr & ) = delete;

	// The key for new tickets of the family; creates one when the newest has less than a quarter of
	// its life left (automatic creation only).
	bool BGetCurrentKey( int nFamily, TLSTicketKey_t *pKey );
	// The key a received ticket names; implausible names (expired, too far ahead, unknown family) are
	// refused without a search.
	bool BFindKey( const uint8_t *pubKeyName, TLSTicketKey_t *pKey );
	// Drops expired keys and puts each family's newest key first.
	void ExpireKeys();
	// One new key per family, appended.
	void GenerateKeys();
	// Count (CUtlBuffer::PutInt), then the 80-byte records, family 0 first.
	void ExportKeys( CUtlBuffer &buf );
	// Replaces every key by the unexpired records of known families.
	void ImportKeys( CUtlBuffer &buf );

	virtual void Validate( CValidator &validator, const char *pchName ) const;

	// The family new tickets take for the negotiated cipher's name.
	static int FamilyForCipherName( const char *pchCipherName );
	// Installed on the SSL_CTX (SSL_CTX_set_tlsext_ticket_key_evp_cb); finds the manager through the
	// context in the SSL object's ex-data.
	static int TicketKeyCallback( SSL *pSSL, unsigned char *pubKeyName, unsigned char *pubIV, EVP_CIPHER_CTX *pCipherCtx, EVP_MAC_CTX *pMACCtx,
		int bEncrypt );

	// Fixes the clock of every manager at a time in seconds since 1970; 0 restores the real clock.
	static void SetTimeForTesting( int64_t nTime );
	int KeyCountForTesting( int nFamily );

private:
	// Wipes what it frees: the lists hold key material.
	template < typename T >
	struct CWipingAllocator
	{
		using value_type = T;
		CWipingAllocator() = default;
		template < typename U >
		CWipingAllocator( const CWipingAllocator< U > & ) {}
		T *allocate( size_t n ) { return static_cast< T * >( CryptoAlloc( n * sizeof( T ) ) ); }
		void deallocate( T *p, size_t ) { CryptoFreeWiped( p ); }
		template < typename U >
		bool operator==( const CWipingAllocator< U > & ) const { return true; }
	};
	typedef std::vector< TLSTicketKey_t, CWipingAllocator< TLSTicketKey_t > > KeyList_t;

	static int64_t Now();
	bool BIsCurrentLocked( int nFamily, int64_t nNow ) const;
	bool BMakeKey( int nFamily, int64_t nNow, TLSTicketKey_t *pKey ) const;
	static void RemoveExpiredLocked( KeyList_t &vecKeys, int64_t nNow );

	mutable KestrelThreadTools::CThreadMutex m_mutex;
	KeyList_t m_rgvecKeys[ k_cTicketKeyFamilies ];
	const int32_t m_nKeyLifetimeSeconds;
	const bool m_bAutoCreate;
};
