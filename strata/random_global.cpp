// The process-wide random streams: the installed uniform stream (the default one unless replaced)
// and the default Gaussian stream. Both defaults are built on first use, and before main by the
// initialiser below, so static initialisers of other units may already draw.
#include "strata/random.h"

#include <cstring>

#include "strata/random_internal.h"

namespace
{
IUniformRandomStream *s_pInstalledStream = nullptr; // null: the default stream

CUniformRandomStream &DefaultUniformStream()
{
	static CUniformRandomStream s_stream;
	return s_stream;
}

CGaussianRandomStream &DefaultGaussianStream()
{
	static CGaussianRandomStream s_stream( nullptr );
	return s_stream;
}

[[maybe_unused]] const bool s_bDefaultsBuilt = ( DefaultUniformStream(), DefaultGaussianStream(), true );
} // namespace

IUniformRandomStream *GetInstalledUniformRandomStream()
{
	return s_pInstalledStream ? s_pInstalledStream : &DefaultUniformStream();
}

void InstallUniformRandomStream( IUniformRandomStream *pStream )
{
	s_pInstalledStream = pStream;
}

void RandomSeed( int32_t iSeed )
{
	GetInstalledUniformRandomStream()->SetSeed( iSeed );
	DefaultGaussianStream().AttachToStream( nullptr );
}

float RandomFloat( float flLow, float flHigh )
{
	return GetInstalledUniformRandomStream()->RandomFloat( flLow, flHigh );
}

int32_t RandomInt( int32_t iLow, int32_t iHigh )
{
	return GetInstalledUniformRandomStream()->RandomInt( iLow, iHigh );
}

int32_t RandomPrintableChar()
{
	return GetInstalledUniformRandomStream()->RandomPrintableChar();
}

void RandomBytes( uint8_t *pubBuffer, size_t cubBuffer )
{
	GetInstalledUniformRandomStream()->RandomBytes( pubBuffer, cubBuffer );
}

uint32_t RandomUint32()
{
	uint8_t rgub[ 4 ];
	GetInstalledUniformRandomStream()->RandomBytes( rgub, sizeof( rgub ) );
	uint32_t un;
	memcpy( &un, rgub, sizeof( un ) );
	return un;
}

float RandomGaussianFloat( float flMean, float flStdDev )
{
	return DefaultGaussianStream().RandomFloat( flMean, flStdDev );
}
