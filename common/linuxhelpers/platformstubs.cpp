// The constant platform stubs and the once-per-process platform hook.
#include "common/linuxhelpers/platformstubs.h"

#include <atomic>

namespace
{
// Constant-initialised: the frame-function manager is built before main and may come first.
std::atomic< bool > s_bOneTimeHookCalled{ false };
std::atomic< void ( * )() > s_pfnOneTimeHookObserver{ nullptr };
} // namespace

int32_t QueryPlatformInt()
{
	return -1;
}

float QueryPlatformFloat( int32_t nSensorCode )
{
	( void )nSensorCode;
	return -1.0f;
}

bool BWriteDeviceAttributeInt( const char *pchAttributePath, int32_t nValue )
{
	( void )pchAttributePath;
	( void )nValue;
	return false;
}

bool BWriteDeviceAttributeFloat( const char *pchAttributePath, float flValue )
{
	( void )pchAttributePath;
	( void )flValue;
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
	if ( !s_bOneTimeHookCalled.exchange( true ) )
		PlatformOneTimeHook();
}

void SetPlatformOneTimeHookObserverForTesting( void ( *pfnObserver )() )
{
	s_pfnOneTimeHookObserver.store( pfnObserver );
}

void ResetPlatformOneTimeHookForTesting()
{
	s_bOneTimeHookCalled.store( false );
}
