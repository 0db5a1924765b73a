// The flat Plat_ layer through which the rest of the system reads time and asks the OS about the
// process: a nanosecond boot-time tick clock with a start latch, wall-clock conversions, the raw
// command line saved before main, the executable path, random bytes, memory and host facts, and the
// OS/device/session tests (computed once and cached). Every function may be called from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>

// ---------------------------------------------------------------------------------------------
// String functions of the platform core (bytes, no locale beyond the C library's character classes).

// Copies src including its terminator, at most destSize - 1 bytes, and always terminates dest.
// destSize 0 writes nothing.
void Plat_strncpy( char *dest, const char *src, size_t destSize );
// ASCII letters fold to lower case; bytes compare unsigned. When b ends first the answer is a's
// byte unfolded; when a ends first it is minus b's folded byte.
int Plat_stricmp( const char *a, const char *b );
// Removes leading and trailing isspace() bytes in place; returns the new length.
int Plat_StripWhitespace( char *text );

// ---------------------------------------------------------------------------------------------
// Clocks. Ticks are CLOCK_BOOTTIME nanoseconds (absolute, counting suspended time). Every clock call
// latches the start tick first when a static initialiser has not done so yet. The awake clock
// (CLOCK_MONOTONIC) stands still while the machine is suspended.

extern int64_t g_nPlatTicksPerSecond;       // 1,000,000,000
extern double g_flPlatMicrosecondsPerTick;  // 0.001
extern double g_flPlatMillisecondsPerTick;  // 1e-6
extern double g_flPlatSecondsPerTick;       // 1e-9

uint64_t Plat_GetTicks();
uint64_t Plat_GetTicksPerSecond();
// Tests: pfnTicks (null: the boot-time clock) answers Plat_GetTicks, so that deadlines measured in
// ticks can be passed, or the clock stepped back, without waiting.
void Plat_SetTicksForTesting( uint64_t ( *pfnTicks )() );
uint64_t Plat_TickDeltaToMilliseconds( uint64_t nStartTick, uint64_t nEndTick ); // truncated
uint64_t Plat_TickDeltaToMicroseconds( uint64_t nStartTick, uint64_t nEndTick ); // truncated
uint64_t Plat_TickAddMicroseconds( uint64_t nTicks, int64_t nMicroseconds );
double Plat_FloatTime();   // seconds since start
uint32_t Plat_MSTime();    // milliseconds since start; wraps after about 49.7 days
uint64_t Plat_MSTime64();  // milliseconds since start
uint64_t Plat_USTime();    // microseconds since start
// Seconds since start that the machine was awake: for limits that judge a peer or a line by what it
// did while this process could listen (time-outs, rates, step deadlines), which a suspend must not
// run out all at once.
double Plat_AwakeFloatTime();
// Tests: the boot-time clock (ticks and times since start) reads flSeconds more than the machine's
// while the awake clock does not, as after a suspend of that length; 0 restores.
void Plat_SetSuspendedTimeForTesting( double flSeconds );

// Set by the first CFastTimer constructed; owners convert microsecond budgets to ticks with it.
extern std::atomic< int64_t > g_nFastTimerTicksPerSecond;

// Tick stopwatch driven inline by its owners (start = Plat_GetTicks(), end = start + budget).
class CFastTimer
{
public:
	CFastTimer();

	uint64_t m_nStartTick;
	uint64_t m_nCurrentTick;
	uint64_t m_nEndTick;
};

// ---------------------------------------------------------------------------------------------
// Wall clock. File time counts 100 ns intervals since 1601-01-01 UTC.

uint64_t Plat_GetFileTime();
double Plat_FileTimeToUnixTime( uint64_t nFileTime );
// Reentrant C-library forms with the caller's buffers (asctime/ctime buffers hold at least 26 bytes).
char *Plat_asctime( const struct tm *pTime, char *pchBuf );
char *Plat_ctime( const time_t *pTime, char *pchBuf );
struct tm *Plat_gmtime( const time_t *pTime, struct tm *pResult );
struct tm *Plat_localtime( const time_t *pTime, struct tm *pResult ); // null on failure
time_t Plat_timegm( struct tm *pTime );
long Plat_GetTimezone(); // seconds west of UTC
int Plat_GetDaylight();

// ---------------------------------------------------------------------------------------------
// Process and raw command line. The argument vector is the one the C runtime handed to the process,
// saved before main, so these work before any command-line object exists. argv[0] is never a switch.

char **Plat_GetCommandLineArgs( int *pArgc );
// Case-sensitive prefix match: "-ibis" matches -ibis and -ibis=1, not -ibisx; "-stack=" matches -stack=abc.
bool Plat_HasCommandLineParm( const char *pchSwitch );
// The rest of the element for a switch ending in '=', the text after '=', else the next element;
// null when the switch is absent or is the last element.
const char *Plat_GetCommandLineParmValue( const char *pchSwitch );
// Replaces the saved argument vector (the caller keeps it alive). Cached OS tests keep their answers.
void Plat_SetCommandLineForTesting( int argc, char **argv );

// readlink of /proc/self/exe, cut to size - 1 bytes; false and an empty string on failure.
bool Plat_GetExecutablePath( char *pchBuf, uint32_t cchBuf );
bool Plat_GetExecutablePath64( char *pchBuf, uint64_t cchBuf );

// Fills the buffer from /dev/urandom (opened once, close-on-exec). An unusable source is fatal.
void Plat_GetRandomBytes( void *pBuf, size_t cubBuf );

void Plat_StderrPrintf( const char *pchFormat, ... ) __attribute__( ( format( printf, 1, 2 ) ) );
void Plat_StderrPuts( const char *pchText );

// At most min(nFrames, 128) return addresses of the calling thread; returns how many were stored.
int Plat_Backtrace( int nFrames, void **ppFrames );

// ---------------------------------------------------------------------------------------------
// System facts.

bool Plat_Is64BitOS();
// MemTotal in MiB, capped at 131072; MemFree in MiB. 0 when /proc/meminfo or the line is missing.
uint64_t Plat_GetTotalPhysicalMemoryMB();
uint64_t Plat_GetFreePhysicalMemoryMB();
uint64_t Plat_GetTotalPhysicalMemoryMBForTesting( const char *pchMemInfoPath );
uint64_t Plat_GetFreePhysicalMemoryMBForTesting( const char *pchMemInfoPath );
const char *Plat_GetLibcVersion();
// The official (resolved) host name, cut to size - 1 bytes. False when the host name is unknown.
bool Plat_GetFullHostName( char *pchBuf, size_t cchBuf );
// The host name up to its first '.', or "unknown"; computed once.
const char *Plat_GetShortHostName();
const char *Plat_GetApplicationId();

// Protection flags: read 1, write 2, execute 4 (the mmap bits).
int Plat_MemoryProtectionToPosix( int nProtection );
// Anonymous private mapping; null when bReserveOnly is set or mmap fails.
void *Plat_VirtualAlloc( void *pAddressHint, size_t cubSize, int bReserveOnly, int nProtection );
bool Plat_VirtualProtect( void *pAddress, size_t cubSize, int nProtection );
// Only mode 1 (release) unmaps.
bool Plat_VirtualFree( void *pAddress, size_t cubSize, int nMode );

// ---------------------------------------------------------------------------------------------
// OS and session tests, computed once (a switch or variable changed later is not seen).

bool Plat_IsKestrelOS();          // OS switch, else os-release ID, else device-mode switch
bool Plat_IsKestrelOSRelease();   // read on every call
bool Plat_IsKestrelOS3();
bool Plat_IsKestrelOSOOBEImage();
bool Plat_IsCompositorSession();
bool Plat_IsKestrelOSCompositorSession();
bool Plat_IsChromeOS();
bool Plat_IsKestrelVisor();
bool Plat_IsIbis();
bool Plat_IsKestrelSlate();       // always false
bool Plat_IsWSL();
// The os-release test on given files: the host file first, the second when the first cannot be opened.
bool Plat_IsKestrelOSReleaseForTesting( const char *pchHostOsReleasePath, const char *pchOsReleasePath );
