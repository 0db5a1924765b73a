// Random numbers, all from the platform source (a test may script it).
#include "common/crypto/crypto.h"

#include <atomic>
#include <cstring>

#include "zuza0/dbg.h"
#include "zuza0/platform.h"

namespace
{
// Null means the platform source is used.
std::atomic< void ( * )( void *, size_t ) > s_pfnRandomSource{ nullptr };

// Exactly 64 characters (26 + 26 + 10 + 2), so a six-bit index reaches each one equally often.
const char k_rgchPrintableAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
} // namespace

void CCrypto::SetRandomSourceForTesting( void ( *pfnSource )( void *pubDest, size_t cubDest ) )
{
	s_pfnRandomSource.store( pfnSource, std::memory_order_release );
}

// The pointer is loaded once, so the one tested is the one called even if another thread swaps it
// meanwhile.
void CCrypto::GenerateRandomBlock( void *pubDest, uint32_t cubDest )
{
	void ( *pfnSource )( void *, size_t ) = s_pfnRandomSource.load( std::memory_order_acquire );
	if ( pfnSource )
		pfnSource( pubDest, cubDest );
	else
		Plat_GetRandomBytes( pubDest, cubDest );
}

void CCrypto::GenerateRandom64( uint64_t *pulDest )
{
	GenerateRandomBlock( pulDest, sizeof( *pulDest ) );
}

// Returns a value from 0 to ulMax inclusive.
uint64_t CCrypto::GenerateRandomNumber( uint64_t ulMax )
{
	if ( ulMax == 0 )
		return 0;
	uint64_t ulDraw;
	// Here ulMax + 1 would wrap to 0 and the modulo below would divide by zero.
	if ( ulMax == UINT64_MAX )
	{
		GenerateRandom64( &ulDraw );
		return ulDraw;
	}
	const uint64_t ulRange = ulMax + 1;
	int iGenerateRandomNumberRetry = 0;
	for ( ;; )
	{
		GenerateRandom64( &ulDraw );
		const uint64_t ulCandidate = ulDraw % ulRange;
		// A draw in the last, incomplete run of ulRange values would favour the small results.
		if ( ulDraw - ulCandidate <= UINT64_MAX - ulMax )
			return ulCandidate;
		// Fewer than half of all draws are refused even in the worst case, ulMax = 2^63, so a
		// 301st refusal in a row points to a broken source.
		AssertFatal( iGenerateRandomNumberRetry < 300 );
		++iGenerateRandomNumberRetry;
	}
}

void CCrypto::GenerateRandomPrintableString( char *pchDest, int cch )
{
	if ( cch <= 0 || !pchDest )
		return;
	if ( cch > 1 )
	{
		GenerateRandomBlock( pchDest, uint32_t( cch - 1 ) );
		for ( int i = 0; i < cch - 1; ++i )
			pchDest[ i ] = k_rgchPrintableAlphabet[ uint8_t( pchDest[ i ] ) & 0x3f ];
	}
	pchDest[ cch - 1 ] = '\0';
}
