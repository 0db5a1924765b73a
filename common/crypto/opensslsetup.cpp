// OpenSSL's process-wide set-up: memory hooks, random method, ex-data indices, user count.
// The legacy random-method interface is the one place that still routes RAND_bytes to us.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "common/crypto/opensslsetup.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "common/crypto/crypto.h"
#include "common/crypto/crypto_internal.h"
#include "common/crypto/cryptomemory.h"
#include "zuza0/dbg.h"
#include "zuza0/memalloc.h"
#include "zuza0/qprof.h"
#include "zuza0/threadtools_interlocked.h"
#include "zuza0/threadtools_mutex.h"
#include "zuza0/threadtools_thread.h"
#include "zuza0/validator.h"

using KestrelThreadTools::CThreadMutex;

namespace
{
// Changed only by the interlocked calls in AddRefOpenSSL and ReleaseOpenSSL: the step from 0 to 1
// runs the set-up, the step back to 0 frees the lock table.
int32_t volatile s_cOpenSSLUsers = 0;
int32_t volatile s_nOpenSSLOnceState = 0;
// A table of one mutex, null before set-up and again after the last release.
CThreadMutex **s_ppOpenSSLLocks = nullptr;
int s_nContextExDataIndex = -1;
int s_nConnectionExDataIndex = -1;

// pBlock must not be null; both callers check. The free hook is given no size, so the allocator is
// asked for it and the whole block is wiped before it goes back.
void WipeAndFree( void *pBlock, const char *pchFile, int nLine )
{
	IMemAlloc *pAlloc = CryptoMemAlloc();
	CryptoWipe( pBlock, pAlloc->GetSize( pBlock ) );
	pAlloc->Free( pBlock, pchFile, nLine );
}

void *CryptoDbgMalloc( size_t cubSize, const char *pchFile, int nLine )
{
	CQProfScope scope( "ZORVIK_CRYPTO_dbg_malloc", k_nBudgetGroupEncryption );
	return CryptoMemAlloc()->Alloc( cubSize, pchFile, nLine );
}

// Never grows or shrinks in place: the old block is copied, wiped and freed, so no earlier size of a
// buffer holding a secret survives in freed memory.
void *CryptoDbgRealloc( void *pBlock, size_t cubSize, const char *pchFile, int nLine )
{
	CQProfScope scope( "ZORVIK_CRYPTO_dbg_realloc", k_nBudgetGroupEncryption );
	// Size 0 acts as a free and returns null, also when there was no block.
	if ( cubSize == 0 )
	{
		if ( pBlock )
			WipeAndFree( pBlock, pchFile, nLine );
		return nullptr;
	}
	IMemAlloc *pAlloc = CryptoMemAlloc();
	void *pNew = pAlloc->Alloc( cubSize, pchFile, nLine );
	if ( pBlock )
	{
		// The smaller size bounds the copy: going from 64 to 16 bytes copies 16, and growing
		// copies no more than the old block holds.
		memcpy( pNew, pBlock, std::min( pAlloc->GetSize( pBlock ), cubSize ) );
		WipeAndFree( pBlock, pchFile, nLine );
	}
	return pNew;
}

void CryptoDbgFree( void *pBlock, const char *pchFile, int nLine )
{
	CQProfScope scope( "ZORVIK_CRYPTO_dbg_free", k_nBudgetGroupEncryption );
	if ( pBlock )
		WipeAndFree( pBlock, pchFile, nLine );
}

int PlatformRandomBytes( unsigned char *pubBuf, int cubBuf )
{
	// Without this test a length of -1 would become 4294967295 in the cast. Zero or negative
	// lengths write nothing and still count as success.
	if ( cubBuf > 0 )
		CCrypto::GenerateRandomBlock( pubBuf, uint32_t( cubBuf ) );
	return 1;
}

int PlatformRandomStatus()
{
	return 1;
}

// The entries are positional. OpenSSL keeps the pointer and not a copy, so the table needs static
// lifetime.
const RAND_METHOD k_PlatformRandomMethod = {
	nullptr, // seed
	PlatformRandomBytes,
	nullptr, // cleanup
	nullptr, // add
	PlatformRandomBytes, // pseudo-random bytes
	PlatformRandomStatus,
};

void SetUpOpenSSL()
{
	// Refused (and harmless) once the library has allocated: then a later 0 -> 1 keeps the hooks it has.
	CRYPTO_set_mem_functions( CryptoDbgMalloc, CryptoDbgRealloc, CryptoDbgFree );
	OPENSSL_init_ssl( 0, nullptr );
	OPENSSL_init_ssl( OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr );

	// The mutex is built by placement new in raw memory, so ReleaseOpenSSL must run its destructor
	// by hand before freeing it. The global is set once the entry exists.
	CThreadMutex **ppLocks = static_cast< CThreadMutex ** >( g_pMemAllocKestrel()->Alloc( sizeof( CThreadMutex * ), __FILE__, __LINE__ ) );
	ppLocks[ 0 ] = new ( g_pMemAllocKestrel()->Alloc( sizeof( CThreadMutex ), __FILE__, __LINE__ ) ) CThreadMutex;
	s_ppOpenSSLLocks = ppLocks;

	OPENSSL_init_crypto( OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS | OPENSSL_INIT_NO_LOAD_CONFIG, nullptr );

	// Both indices come from the same SSL class, so the second is the larger. With no callbacks
	// given, OpenSSL never frees the pointers stored under them.
	s_nContextExDataIndex = CRYPTO_get_ex_new_index( CRYPTO_EX_INDEX_SSL, 0, const_cast< char * >( "COpenSSLContext" ), nullptr, nullptr, nullptr );
	s_nConnectionExDataIndex = CRYPTO_get_ex_new_index( CRYPTO_EX_INDEX_SSL, 0, const_cast< char * >( "COpenSSLConnection" ), nullptr, nullptr, nullptr );

	// Installed before the status check, so that PlatformRandomStatus answers it.
	RAND_set_rand_method( &k_PlatformRandomMethod );
	AssertMsg( RAND_status() == 1, "OpenSSL random number system reports not enough entropy" );
}

void ReleaseOpenSSLAtExit()
{
	ReleaseOpenSSL();
}
} // namespace

int InitOpenSSLOnce()
{
	// The acquire load pairs with the exchange below: a thread that reads 1 also sees what the
	// set-up wrote, such as the ex-data indices.
	if ( __atomic_load_n( &s_nOpenSSLOnceState, __ATOMIC_ACQUIRE ) == 1 )
		return 1;
	if ( !ThreadOnceBegin( &s_nOpenSSLOnceState ) )
		return 0;
	// This reference is held until exit, so two contexts coming and going move the count 1, 3, 1
	// and do not run the set-up again.
	AddRefOpenSSL();
	atexit( ReleaseOpenSSLAtExit );
	// Set last, since a 1 lets other callers skip straight past the set-up.
	ThreadInterlockedExchange( &s_nOpenSSLOnceState, 1 );
	return 1;
}

void AddRefOpenSSL()
{
	if ( ThreadInterlockedIncrement( &s_cOpenSSLUsers ) == 1 )
		SetUpOpenSSL();
}

void ReleaseOpenSSL()
{
	if ( ThreadInterlockedDecrement( &s_cOpenSSLUsers ) != 0 )
		return;
	CThreadMutex **ppLocks = s_ppOpenSSLLocks;
	// Cleared before the mutex is destroyed, so that ValidateOpenSSLGlobals does not claim a freed
	// table. The hooks, random method and indices stay installed.
	s_ppOpenSSLLocks = nullptr;
	if ( ppLocks )
	{
		ppLocks[ 0 ]->~CThreadMutex();
		g_pMemAllocKestrel()->Free( ppLocks[ 0 ], __FILE__, __LINE__ );
		g_pMemAllocKestrel()->Free( ppLocks, __FILE__, __LINE__ );
	}
}

int32_t GetOpenSSLUserCount()
{
	return __atomic_load_n( &s_cOpenSSLUsers, __ATOMIC_ACQUIRE );
}

int GetOpenSSLContextExDataIndex()
{
	return s_nContextExDataIndex;
}

int GetOpenSSLConnectionExDataIndex()
{
	return s_nConnectionExDataIndex;
}

void DrainOpenSSLErrors()
{
	char rgchError[ 1024 ];
	// ERR_get_error removes the oldest entry and returns 0 once the queue is empty; the formatted
	// text is dropped.
	while ( unsigned long ulError = ERR_get_error() )
		ERR_error_string_n( ulError, rgchError, sizeof( rgchError ) );
}

void ValidateOpenSSLGlobals( CValidator &validator )
{
	if ( !s_ppOpenSSLLocks )
		return;
	// The table and its mutex are separate allocations, so each is claimed.
	validator.ClaimMemory( s_ppOpenSSLLocks );
	validator.ClaimMemory( s_ppOpenSSLLocks[ 0 ] );
}
