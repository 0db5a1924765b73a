// Session-ticket keys of a TLS server context: creation, rotation, look-up by ticket key name, export
// and import, and the library callback that encrypts and opens tickets with them.
#include "common/tls/openssltickets.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <atomic>
#include <cstring>
#include <ctime>

#include "common/crypto/opensslsetup.h"
#include "common/tls/openssl_internal.h"
#include "common/tls/opensslcontext.h"
#include "raro1/utlbuffer.h"
#include "zuza0/validator.h"

namespace
{
// Zero means the real clock is in use. The value is shared by all managers in the process.
std::atomic< int64_t > s_nTimeForTesting{ 0 };

// Any family other than Camellia gets AES. Both ciphers take a 256-bit key and a 16-byte IV, so
// one key layout serves either.
const EVP_CIPHER *FamilyCipher( int nFamily )
{
	return nFamily == k_nTicketKeyFamilyCamellia256CBC ? EVP_camellia_256_cbc() : EVP_aes_256_cbc();
}

// HMAC-SHA256 under the key's HMAC key.
bool BInitTicketMAC( EVP_MAC_CTX *pMACCtx, const TLSTicketKey_t &key )
{
	// A writable array because the parameter constructor takes a non-const char pointer; the
	// length 0 passed with it makes the library measure the string. The parameters only point at
	// this array and at the key, so both must live until the set call returns.
	char szDigest[] = "SHA256";
	OSSL_PARAM params[] = {
		OSSL_PARAM_construct_octet_string( OSSL_MAC_PARAM_KEY, const_cast< uint8_t * >( key.m_rgubHMACKey ), sizeof( key.m_rgubHMACKey ) ),
		OSSL_PARAM_construct_utf8_string( OSSL_MAC_PARAM_DIGEST, szDigest, 0 ),
		OSSL_PARAM_construct_end(),
	};
	return EVP_MAC_CTX_set_params( pMACCtx, params ) == 1;
}
} // namespace

// The first four name bytes are the expiry in seconds, lowest byte first, as BMakeKey writes them:
// 0x10 0x0E 0x00 0x00 reads as 0x0E10, or 3600.
uint32_t TLSTicketKey_t::GetExpiry() const
{
	return uint32_t( m_rgubName[ 0 ] ) | uint32_t( m_rgubName[ 1 ] ) << 8 | uint32_t( m_rgubName[ 2 ] ) << 16 | uint32_t( m_rgubName[ 3 ] ) << 24;
}

COpenSSLTicketKeyMgr::COpenSSLTicketKeyMgr( int32_t nKeyLifetimeSeconds, bool bAutoCreate )
	: m_nKeyLifetimeSeconds( nKeyLifetimeSeconds ), m_bAutoCreate( bAutoCreate )
{
}

COpenSSLTicketKeyMgr::~COpenSSLTicketKeyMgr()
{
	for ( KeyList_t &vecKeys : m_rgvecKeys )
		CryptoWipe( vecKeys.data(), vecKeys.size() * sizeof( TLSTicketKey_t ) );
}

int64_t COpenSSLTicketKeyMgr::Now()
{
	const int64_t nTime = s_nTimeForTesting.load();
	return nTime ? nTime : int64_t( time( nullptr ) );
}

void COpenSSLTicketKeyMgr::SetTimeForTesting( int64_t nTime )
{
	s_nTimeForTesting = nTime;
}

// Counts expired keys too, as long as nothing has removed them; an unknown family gives 0.
int COpenSSLTicketKeyMgr::KeyCountForTesting( int nFamily )
{
	CScopedMutexLock lock( m_mutex );
	return nFamily >= 0 && nFamily < k_cTicketKeyFamilies ? int( m_rgvecKeys[ nFamily ].size() ) : 0;
}

int COpenSSLTicketKeyMgr::FamilyForCipherName( const char *pchCipherName )
{
	// Triple-DES suites take AES: a 64-bit block is too small to protect long-lived tickets.
	return pchCipherName && strcasestr( pchCipherName, "CAMELLIA" ) ? k_nTicketKeyFamilyCamellia256CBC : k_nTicketKeyFamilyAES256CBC;
}

// The caller holds m_mutex. A key counts as current only during the first quarter of its life:
// with a lifetime of 3600, a key made at 1000 expires at 4600 and is current while now + 2700 <
// 4600, that is before 1900. After that it can still open tickets until it expires.
bool COpenSSLTicketKeyMgr::BIsCurrentLocked( int nFamily, int64_t nNow ) const
{
	const KeyList_t &vecKeys = m_rgvecKeys[ nFamily ];
	return m_bAutoCreate && !vecKeys.empty() && nNow + m_nKeyLifetimeSeconds * 3 / 4 < int64_t( vecKeys.front().GetExpiry() );
}

// Touches no key list, so it needs no lock. The 16 name bytes are four of expiry, one of family
// and eleven random ones. If any draw fails, the partly filled key is wiped and false is returned.
bool COpenSSLTicketKeyMgr::BMakeKey( int nFamily, int64_t nNow, TLSTicketKey_t *pKey ) const
{
	const uint32_t unExpiry = uint32_t( nNow + m_nKeyLifetimeSeconds );
	pKey->m_rgubName[ 0 ] = uint8_t( unExpiry );
	pKey->m_rgubName[ 1 ] = uint8_t( unExpiry >> 8 );
	pKey->m_rgubName[ 2 ] = uint8_t( unExpiry >> 16 );
	pKey->m_rgubName[ 3 ] = uint8_t( unExpiry >> 24 );
	pKey->m_rgubName[ 4 ] = uint8_t( nFamily );
	const bool bDrawn = RAND_bytes( pKey->m_rgubName + 5, 11 ) == 1 && RAND_bytes( pKey->m_rgubCipherKey, sizeof( pKey->m_rgubCipherKey ) ) == 1 &&
		RAND_bytes( pKey->m_rgubHMACKey, sizeof( pKey->m_rgubHMACKey ) ) == 1;
	if ( !bDrawn )
		CryptoWipe( pKey, sizeof( *pKey ) );
	return bDrawn;
}

void COpenSSLTicketKeyMgr::RemoveExpiredLocked( KeyList_t &vecKeys, int64_t nNow )
{
	// Walking from the end means the key moved into a gap has already been checked. With A expired
	// and B and C alive, [A, B, C] becomes [C, B], so order is not kept. A key whose expiry equals
	// nNow is removed.
	for ( size_t i = vecKeys.size(); i-- > 0; )
	{
		if ( int64_t( vecKeys[ i ].GetExpiry() ) > nNow )
			continue;
		vecKeys[ i ] = vecKeys.back();
		CryptoWipe( &vecKeys.back(), sizeof( TLSTicketKey_t ) );
		vecKeys.pop_back();
	}
}

// Hands out the front key of the family, first putting a new one there if keys are created
// automatically and the front one is no longer current. If drawing a new key fails, the old front
// key is still served until it expires. The caller gets a copy of the secrets and has to wipe it.
bool COpenSSLTicketKeyMgr::BGetCurrentKey( int nFamily, TLSTicketKey_t *pKey )
{
	if ( nFamily < 0 || nFamily >= k_cTicketKeyFamilies || !pKey )
		return false;
	const int64_t nNow = Now();
	bool bCurrent = true;
	if ( m_bAutoCreate )
	{
		{
			CScopedMutexLock lock( m_mutex );
			bCurrent = BIsCurrentLocked( nFamily, nNow );
		}
		if ( !bCurrent )
		{
			// Drawn outside the lock; the re-check below keeps a racing thread's key instead.
			TLSTicketKey_t newKey;
			const bool bDrawn = BMakeKey( nFamily, nNow, &newKey );
			CScopedMutexLock lock( m_mutex );
			KeyList_t &vecKeys = m_rgvecKeys[ nFamily ];
			if ( bDrawn && !BIsCurrentLocked( nFamily, nNow ) )
			{
				RemoveExpiredLocked( vecKeys, nNow );
				// The front is the encrypting position, so the new key goes there; older keys stay
				// behind it to open tickets already issued.
				vecKeys.insert( vecKeys.begin(), newKey );
			}
			CryptoWipe( &newKey, sizeof( newKey ) );
		}
	}
	CScopedMutexLock lock( m_mutex );
	const KeyList_t &vecKeys = m_rgvecKeys[ nFamily ];
	if ( vecKeys.empty() || nNow >= int64_t( vecKeys.front().GetExpiry() ) )
		return false;
	*pKey = vecKeys.front();
	return true;
}

bool COpenSSLTicketKeyMgr::BFindKey( const uint8_t *pubKeyName, TLSTicketKey_t *pKey )
{
	if ( !pubKeyName || !pKey )
		return false;
	const int64_t nNow = Now();
	TLSTicketKey_t name;
	memcpy( name.m_rgubName, pubKeyName, sizeof( name.m_rgubName ) );
	const int64_t nExpiry = name.GetExpiry();
	const int nFamily = name.GetFamily();
	// The name comes from the ticket, so its fields are checked before use. A key made here never
	// expires later than now plus the lifetime, so a larger expiry cannot match one, and the
	// family check keeps the array index below in range.
	if ( nNow >= nExpiry || nNow + m_nKeyLifetimeSeconds < nExpiry || nFamily >= k_cTicketKeyFamilies )
		return false;
	CScopedMutexLock lock( m_mutex );
	for ( const TLSTicketKey_t &key : m_rgvecKeys[ nFamily ] )
	{
		if ( memcmp( key.m_rgubName, pubKeyName, sizeof( key.m_rgubName ) ) == 0 )
		{
			*pKey = key;
			return true;
		}
	}
	return false;
}

void COpenSSLTicketKeyMgr::ExpireKeys()
{
	const int64_t nNow = Now();
	CScopedMutexLock lock( m_mutex );
	for ( KeyList_t &vecKeys : m_rgvecKeys )
	{
		RemoveExpiredLocked( vecKeys, nNow );
		// Brings the key with the latest expiry to the front, where BGetCurrentKey takes it; on a
		// tie the earlier position wins. This is how a key appended by GenerateKeys comes into use
		// for encryption.
		size_t iNewest = 0;
		for ( size_t i = 1; i < vecKeys.size(); ++i )
			iNewest = vecKeys[ i ].GetExpiry() > vecKeys[ iNewest ].GetExpiry() ? i : iNewest;
		if ( iNewest != 0 )
			std::swap( vecKeys[ 0 ], vecKeys[ iNewest ] );
	}
}

// Appends one key per family at the back, so it can open tickets at once but encrypts only after
// it reaches the front, for instance through ExpireKeys. In an empty list it is the front already.
// A family whose draw failed is skipped.
void COpenSSLTicketKeyMgr::GenerateKeys()
{
	const int64_t nNow = Now();
	TLSTicketKey_t rgKeys[ k_cTicketKeyFamilies ];
	bool rgbDrawn[ k_cTicketKeyFamilies ];
	for ( int nFamily = 0; nFamily < k_cTicketKeyFamilies; ++nFamily )
		rgbDrawn[ nFamily ] = BMakeKey( nFamily, nNow, &rgKeys[ nFamily ] );
	{
		CScopedMutexLock lock( m_mutex );
		for ( int nFamily = 0; nFamily < k_cTicketKeyFamilies; ++nFamily )
		{
			if ( rgbDrawn[ nFamily ] )
				m_rgvecKeys[ nFamily ].push_back( rgKeys[ nFamily ] );
		}
	}
	CryptoWipe( rgKeys, sizeof( rgKeys ) );
}

void COpenSSLTicketKeyMgr::ExportKeys( CUtlBuffer &buf )
{
	KeyList_t vecAll;
	{
		CScopedMutexLock lock( m_mutex );
		for ( const KeyList_t &vecKeys : m_rgvecKeys )
			vecAll.insert( vecAll.end(), vecKeys.begin(), vecKeys.end() );
	}
	// The count comes from the copy, so it matches the keys that follow even if another thread
	// changes the lists meanwhile. Keys are written as raw structs, so a change to TLSTicketKey_t
	// changes the exported format.
	buf.PutInt( int32_t( vecAll.size() ) );
	for ( const TLSTicketKey_t &key : vecAll )
		buf.Put( &key, sizeof( key ) );
	CryptoWipe( vecAll.data(), vecAll.size() * sizeof( TLSTicketKey_t ) );
}

// Replaces all keys, even when the buffer brings none. Expired keys and unknown families are
// skipped, and reading stops at the first short read. Order within a family is kept, so the first
// accepted key becomes the encrypting one.
void COpenSSLTicketKeyMgr::ImportKeys( CUtlBuffer &buf )
{
	const int32_t cKeys = buf.GetInt();
	const int64_t nNow = Now();
	CScopedMutexLock lock( m_mutex );
	for ( KeyList_t &vecKeys : m_rgvecKeys )
	{
		CryptoWipe( vecKeys.data(), vecKeys.size() * sizeof( TLSTicketKey_t ) );
		vecKeys.clear();
	}
	for ( int32_t i = 0; i < cKeys; ++i )
	{
		TLSTicketKey_t key;
		const bool bRead = buf.Get( &key, sizeof( key ) );
		if ( bRead && nNow < int64_t( key.GetExpiry() ) && key.GetFamily() < k_cTicketKeyFamilies )
			m_rgvecKeys[ key.GetFamily() ].push_back( key );
		CryptoWipe( &key, sizeof( key ) );
		if ( !bRead )
			break;
	}
}

void COpenSSLTicketKeyMgr::Validate( CValidator &validator, const char *pchName ) const
{
	validator.Push( "COpenSSLTicketKeyMgr", this, pchName );
	CScopedMutexLock lock( m_mutex );
	for ( const KeyList_t &vecKeys : m_rgvecKeys )
	{
		// Tests capacity, not size, because a cleared list still owns its memory.
		if ( vecKeys.capacity() > 0 )
			validator.ClaimMemory( const_cast< TLSTicketKey_t * >( vecKeys.data() ) );
	}
	validator.Pop();
}

// Returns 1 when both contexts are set up, 0 when there is no manager or no key for the ticket,
// and -1 when a step fails. On decryption, 0 leads the library to a full handshake instead of an
// error.
int COpenSSLTicketKeyMgr::TicketKeyCallback( SSL *pSSL, unsigned char *pubKeyName, unsigned char *pubIV, EVP_CIPHER_CTX *pCipherCtx,
	EVP_MAC_CTX *pMACCtx, int bEncrypt )
{
	COpenSSLContext *pContext = pSSL ? static_cast< COpenSSLContext * >( SSL_get_ex_data( pSSL, GetOpenSSLContextExDataIndex() ) ) : nullptr;
	COpenSSLTicketKeyMgr *pMgr = pContext ? pContext->GetTicketKeyMgr() : nullptr;
	if ( !pMgr )
		return 0;
	TLSTicketKey_t key;
	int nResult = 1;
	if ( bEncrypt )
	{
		// When encrypting, the connection's cipher suite picks the family; when decrypting, the
		// family comes from the key found by the ticket's name, whatever suite is in use now.
		const int nFamily = FamilyForCipherName( SSL_CIPHER_get_name( SSL_get_current_cipher( pSSL ) ) );
		const EVP_CIPHER *pCipher = FamilyCipher( nFamily );
		if ( !pMgr->BGetCurrentKey( nFamily, &key ) || RAND_bytes( pubIV, EVP_CIPHER_get_iv_length( pCipher ) ) != 1 )
			nResult = -1;
		else
		{
			memcpy( pubKeyName, key.m_rgubName, sizeof( key.m_rgubName ) );
			if ( EVP_EncryptInit_ex( pCipherCtx, pCipher, nullptr, key.m_rgubCipherKey, pubIV ) != 1 || !BInitTicketMAC( pMACCtx, key ) )
				nResult = -1;
		}
	}
	else if ( !pMgr->BFindKey( pubKeyName, &key ) )
		nResult = 0;
	else if ( !BInitTicketMAC( pMACCtx, key ) ||
			  EVP_DecryptInit_ex( pCipherCtx, FamilyCipher( key.GetFamily() ), nullptr, key.m_rgubCipherKey, pubIV ) != 1 )
		nResult = -1;
	CryptoWipe( &key, sizeof( key ) );
	return nResult;
}
