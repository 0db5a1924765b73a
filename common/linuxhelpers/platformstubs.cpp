// The constant platform stubs and the once-per-process platform hook.
#include "common/linuxhelpers/platformstubs.h"

#include <atomic>

namespace
{
// Constant-initialised: the frame-function manager is built before main and may come first.
std::atomic< bool > s_bOneTimeHookCalled{ false };
std::atomic< void ( * )() > s_pfnOneTimeHookObserver{ nullptr };
// Shared by the int and float writers, which is why the value travels as a double.
std::atomic< void ( * )( const char *, double ) > s_pfnAttributeWriteObserver{ nullptr };
std::atomic< float ( * )( int32_t ) > s_pfnQueryPlatformFloat{ nullptr };

void ObserveAttributeWrite( const char *pchAttributePath, double flValue )
{
	// The pointer is loaded once and that copy is both tested and called, so a concurrent reset to
	// null cannot fall between the test and the call.
	if ( void ( *pfnObserver )( const char *, double ) = s_pfnAttributeWriteObserver.load() )
		pfnObserver( pchAttributePath, flValue );
}
} // namespace

int32_t QueryPlatformInt()
{
	return -1;
}

float QueryPlatformFloat( int32_t nSensorCode )
{
	// A test's answer is returned unchanged, whatever its range; judging it is left to the caller.
	if ( float ( *pfnQuery )( int32_t ) = s_pfnQueryPlatformFloat.load() )
		return pfnQuery( nSensorCode );
	return -1.0f;
}

bool BWriteDeviceAttributeInt( const char *pchAttributePath, int32_t nValue )
{
	// The observer runs before the refusal is returned. A double holds each int32_t exactly, so
	// the recorded value is the one asked for.
	ObserveAttributeWrite( pchAttributePath, double( nValue ) );
	return false;
}

bool BWriteDeviceAttributeFloat( const char *pchAttributePath, float flValue )
{
	ObserveAttributeWrite( pchAttributePath, double( flValue ) );
	return false;
}

uint32_t QueryPlatformUnsigned()
{
	return 0xFFFFFFFFu;
}

int32_t QueryPlatformFlagA()
{
	return 0;
}

int32_t QueryPlatformFlagB()
{
	return 0;
}

int32_t QueryPlatformFlagC()
{
	return 0;
}

void PlatformOneTimeHook()
{
	if ( void ( *pfnObserver )() = s_pfnOneTimeHookObserver.load() )
		pfnObserver();
}

void CallPlatformOneTimeHookOnce()
{
	// The exchange sets the flag and returns its old value in one step, so of two racing threads
	// only the one that saw false calls the hook. The other returns at once, without waiting for
	// the hook to finish.
	if ( !s_bOneTimeHookCalled.exchange( true ) )
		PlatformOneTimeHook();
}

void SetPlatformOneTimeHookObserverForTesting( void ( *pfnObserver )() )
{
	s_pfnOneTimeHookObserver.store( pfnObserver );
}

void ResetPlatformOneTimeHookForTesting()
{
	// Only the flag is cleared; an installed observer stays and sees the next call.
	s_bOneTimeHookCalled.store( false );
}

void SetDeviceAttributeWriteObserverForTesting( void ( *pfnObserver )( const char *pchAttributePath, double flValue ) )
{
	s_pfnAttributeWriteObserver.store( pfnObserver );
}

void SetQueryPlatformFloatForTesting( float ( *pfnQuery )( int32_t nSensorCode ) )
{
	s_pfnQueryPlatformFloat.store( pfnQuery );
}
