// The default uniform stream: Park-Miller minimal standard generator (Schrage's method) with a
// Bays-Durham shuffle table.
#include "strata/random.h"

#include <cfloat>
#include <unistd.h>

#include "zuza0/platform.h"

namespace
{
constexpr int32_t k_nMultiplier = 16807;           // A
constexpr int32_t k_nModulus = 2147483647;         // M = 2^31 - 1
constexpr int32_t k_nQuotient = 127773;            // Q = M / A
constexpr int32_t k_nRemainder = 2836;             // R = M % A
constexpr int32_t k_nTableDivisor = 1 + ( k_nModulus - 1 ) / 32;
constexpr float k_flScale = 1.0f / ( float )k_nModulus; // 2^-31
constexpr float k_flCap = 1.0f - FLT_EPSILON;           // the float just below 1

// One step of state = A * state mod M without overflow.
inline int32_t Step( int32_t nState )
{
	const int32_t k = nState / k_nQuotient;
	nState = k_nMultiplier * ( nState - k * k_nQuotient ) - k_nRemainder * k;
	if ( nState < 0 )
		nState += k_nModulus;
	return nState;
}
} // namespace

CUniformRandomStream::CUniformRandomStream()
{
	SetSeed( ( int32_t )( ( uint32_t )Plat_GetTicks() ^ ( uint32_t )getpid() ) );
}

void CUniformRandomStream::SetSeed( int32_t iSeed )
{
	m_idum = iSeed < 0 ? iSeed : -iSeed;
	m_iy = 0;
}

int32_t CUniformRandomStream::NextShuffledNumber()
{
	if ( m_idum <= 0 || m_iy == 0 )
	{
		// Reduced modulo M: a state of M (seed +-2147483647) would step to 0 and stay there, and
		// negating -2^31 overflows.
		int64_t nState = -( int64_t )m_idum % k_nModulus;
		m_idum = nState < 1 ? 1 : ( int32_t )nState;
		for ( int j = k_nTableSize + 7; j >= 0; --j )
		{
			m_idum = Step( m_idum );
			if ( j < k_nTableSize )
				m_iv[ j ] = m_idum;
		}
		m_iy = m_iv[ 0 ];
	}

	m_idum = Step( m_idum );
	const int j = m_iy / k_nTableDivisor;
	m_iy = m_iv[ j ];
	m_iv[ j ] = m_idum;
	return m_iy;
}

float CUniformRandomStream::RandomFloat( float flLow, float flHigh )
{
	float fl = k_flScale * ( float )NextShuffledNumber();
	if ( fl > k_flCap )
		fl = k_flCap;
	// Separate statements keep the compiler from fusing the multiply and the add, so every platform
	// rounds alike.
	const float flRange = flHigh - flLow;
	const float flOffset = flRange * fl;
	return flLow + flOffset;
}

int32_t CUniformRandomStream::RandomInt( int32_t iLow, int32_t iHigh )
{
	const int64_t x = ( int64_t )iHigh - iLow;
	if ( x <= 0 )
		return iLow;

	// Draws above the last whole multiple of n below 2^31 are redrawn so every value is equally
	// likely; past 2^31 values there is no whole multiple and every draw is taken.
	const int64_t n = x + 1;
	const int64_t nTwo31 = ( int64_t )1 << 31;
	const int64_t nLimit = n > nTwo31 ? nTwo31 - 1 : nTwo31 - 1 - nTwo31 % n;
	int64_t nNumber;
	do
	{
		nNumber = NextShuffledNumber();
	} while ( nNumber > nLimit );
	return ( int32_t )( iLow + nNumber % n );
}

int32_t CUniformRandomStream::RandomPrintableChar()
{
	return RandomInt( 32, 126 );
}

void CUniformRandomStream::RandomBytes( uint8_t *pubBuffer, size_t cubBuffer )
{
	for ( size_t i = 0; i < cubBuffer; ++i )
		pubBuffer[ i ] = ( uint8_t )NextShuffledNumber();
}
