// Platform operations this system does not carry out on Linux: each answers a fixed "no value" or
// failure, so the OS, sensor and panel queries built on them take their fallback roads. And the
// process-wide one-time platform hook, which does nothing here. Any thread.
#pragma once

#include <cstdint>

int32_t QueryPlatformInt();                         // -1: no value
float QueryPlatformFloat( int32_t nSensorCode );    // -1.0: no value
bool BWriteDeviceAttributeInt( const char *pchAttributePath, int32_t nValue );   // false: not written
bool BWriteDeviceAttributeFloat( const char *pchAttributePath, float flValue );  // false: not written
uint32_t QueryPlatformUnsigned();                   // 0xFFFFFFFF: no value
int32_t QueryPlatformFlagA();                       // 0
int32_t QueryPlatformFlagB();                       // 0
int32_t QueryPlatformFlagC();                       // 0

// Does nothing on this platform.
void PlatformOneTimeHook();
// The frame-function manager and the network core both start the platform; whichever comes first
// calls PlatformOneTimeHook, the other finds it done. At most one call per process.
void CallPlatformOneTimeHookOnce();

// Tests: pfnObserver (null: none) is called from inside PlatformOneTimeHook.
void SetPlatformOneTimeHookObserverForTesting( void ( *pfnObserver )() );
// Tests: lets the next CallPlatformOneTimeHookOnce call the hook again.
void ResetPlatformOneTimeHookForTesting();
// Tests: pfnObserver (null: none) sees each attribute write the two writers refuse, with its value.
void SetDeviceAttributeWriteObserverForTesting( void ( *pfnObserver )( const char *pchAttributePath, double flValue ) );
// Tests: pfnQuery (null: the stub's own -1) answers QueryPlatformFloat, so the callers' calibration
// roads can be reached.
void SetQueryPlatformFloatForTesting( float ( *pfnQuery )( int32_t nSensorCode ) );
