// The application identity reported to the crash handler: name, version and build stamp, computed
// once, and the describe step every call context and assertion minidump begins with.
#include "zuza0/crashhandler_internal.h"

#include "zuza0/platform.h"

#include <cstdio>
#include <cstring>
#include <pthread.h>

namespace
{
// Writers only: the library may keep the buffers' addresses, so readers use them without a lock.
pthread_mutex_t s_appTextMutex = PTHREAD_MUTEX_INITIALIZER;

// Holds the mutex until the end of the enclosing scope. The mutex is not recursive, so code
// holding this lock must not call CrashHandlerComputeAppTexts or CrashHandlerSetAppNameFromArgv0,
// which both take it.
class CAppTextLock
{
public:
	CAppTextLock() { pthread_mutex_lock( &s_appTextMutex ); }
	~CAppTextLock() { pthread_mutex_unlock( &s_appTextMutex ); }
	CAppTextLock( const CAppTextLock & ) = delete;
	CAppTextLock &operator=( const CAppTextLock & ) = delete;
};

char AsciiLower( char ch ) { return ( ch >= 'A' && ch <= 'Z' ) ? static_cast< char >( ch - 'A' + 'a' ) : ch; }
} // namespace

// A nonzero app id wins and is written as decimal digits. Otherwise the name is the last path
// component, cut at its first dot and lowercased: "/opt/Tool.x.bin" gives "tool". A cchOut of 0
// writes nothing.
void CrashHandlerAppName( const char *pchExePath, uint32_t unAppID, char *pchOut, size_t cchOut )
{
	if ( cchOut == 0 )
		return;
	if ( unAppID != 0 )
	{
		snprintf( pchOut, cchOut, "%u", unAppID );
		return;
	}
	if ( !pchExePath || !pchExePath[ 0 ] )
	{
		Plat_strncpy( pchOut, "Kestrel", cchOut );
	}
	else
	{
		const char *pchSlash = strrchr( pchExePath, '/' );
		Plat_strncpy( pchOut, pchSlash ? pchSlash + 1 : pchExePath, cchOut );
		if ( char *pchDot = strchr( pchOut, '.' ) )
			*pchDot = '\0';
		for ( char *pch = pchOut; *pch; ++pch )
			*pch = AsciiLower( *pch );
	}
	// Runs after the cut and the lowercasing, so the comparison has to ignore case for the
	// mixed-case spelling to match. A name made from an app id has already returned and is not
	// mapped.
	if ( Plat_stricmp( pchOut, "kestrelwebhelper" ) == 0 || Plat_stricmp( pchOut, "Kestrel Helper" ) == 0 )
		Plat_strncpy( pchOut, "pagerunner", cchOut );
}

// Turns "Jan  5 2024" and "09:08:07" into "20240105090807"; sscanf skips the padding before a
// one-digit day. On failure the output is an empty string, provided cchOut is not 0.
bool CrashHandlerBuildStamp( const char *pchDate, const char *pchTime, char *pchOut, size_t cchOut )
{
	static const char k_szMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
	if ( cchOut == 0 )
		return false;
	pchOut[ 0 ] = '\0';
	char szMonth[ 4 ] = {};
	int nDay = 0, nYear = 0, nHour = 0, nMinute = 0, nSecond = 0;
	if ( !pchDate || !pchTime || sscanf( pchDate, "%3s %d %d", szMonth, &nDay, &nYear ) != 3 || sscanf( pchTime, "%d:%d:%d", &nHour, &nMinute, &nSecond ) != 3 )
		return false;
	// The length test rejects a fragment such as "J", which would be found at offset 0. The
	// remainder test rejects matches that straddle two months, such as "anF" at offset 1. "Mar" is
	// at offset 6, so it becomes 6 / 3 + 1 = 3.
	const char *pchMonth = strlen( szMonth ) == 3 ? strstr( k_szMonths, szMonth ) : nullptr;
	if ( !pchMonth || ( pchMonth - k_szMonths ) % 3 != 0 )
		return false;
	const int nMonth = static_cast< int >( pchMonth - k_szMonths ) / 3 + 1;
	snprintf( pchOut, cchOut, "%04d%02d%02d%02d%02d%02d", nYear, nMonth, nDay, nHour, nMinute, nSecond );
	return true;
}

// Fills only the texts that are still empty, so a name set earlier from argv[0] is kept and
// repeated calls change nothing. The lock covers both the test and the write, so two threads
// cannot fill the same buffer at once. Without handler info, the name comes from the executable
// path and the version is "1.0".
void CrashHandlerComputeAppTexts()
{
	CrashHandlerState_t &state = g_CrashHandlerState;
	CAppTextLock lock;
	const CrashHandlerInfo_t *pInfo = state.m_pInfo.load();
	if ( !state.m_szAppName[ 0 ] )
	{
		char szExePath[ 4096 ];
		const bool bHavePath = Plat_GetExecutablePath( szExePath, sizeof( szExePath ) );
		CrashHandlerAppName( bHavePath ? szExePath : nullptr, pInfo ? pInfo->m_unAppID : 0, state.m_szAppName, sizeof( state.m_szAppName ) );
	}
	if ( !state.m_szVersion[ 0 ] )
	{
		if ( pInfo && pInfo->m_unAppVersion != 0 )
			snprintf( state.m_szVersion, sizeof( state.m_szVersion ), "%u", pInfo->m_unAppVersion );
		else
			Plat_strncpy( state.m_szVersion, "1.0", sizeof( state.m_szVersion ) );
	}
	// The date and time are those at which this source was compiled, so the stamp changes only
	// when it is recompiled.
	if ( !state.m_szBuildStamp[ 0 ] )
		CrashHandlerBuildStamp( __DATE__, __TIME__, state.m_szBuildStamp, sizeof( state.m_szBuildStamp ) );
}

// Unlike CrashHandlerAppName, this keeps case and extension: "C:\Bin\Tool.exe" gives "Tool.exe".
// It replaces a name that is already there.
void CrashHandlerSetAppNameFromArgv0( const char *pchArgv0 )
{
	if ( !pchArgv0 )
		return;
	char szPath[ 4096 ];
	// Worked on as a local copy, because the argument is const and its backslashes are rewritten
	// so that one search finds either separator.
	Plat_strncpy( szPath, pchArgv0, sizeof( szPath ) );
	for ( char *pch = szPath; *pch; ++pch )
	{
		if ( *pch == '\\' )
			*pch = '/';
	}
	const char *pchSlash = strrchr( szPath, '/' );
	const char *pchName = pchSlash ? pchSlash + 1 : szPath;
	CAppTextLock lock;
	// Rewriting an equal name would race with readers for nothing.
	if ( strncmp( g_CrashHandlerState.m_szAppName, pchName, sizeof( g_CrashHandlerState.m_szAppName ) - 1 ) != 0 )
		Plat_strncpy( g_CrashHandlerState.m_szAppName, pchName, sizeof( g_CrashHandlerState.m_szAppName ) );
}

// The texts are computed first so that they are filled before they are read, and the lock is
// released again by then. The version is passed as a local copy, the name and build stamp as the
// shared buffers. The context is returned still open; nothing here ends it.
HCrashContext CrashHandlerBeginDescribed( ICrashHandler *pInterface, bool bFlag )
{
	CrashHandlerComputeAppTexts();
	char szVersion[ sizeof( g_CrashHandlerState.m_szVersion ) ];
	Plat_strncpy( szVersion, g_CrashHandlerState.m_szVersion, sizeof( szVersion ) );
	const HCrashContext hContext = pInterface->BeginContext();
	pInterface->DescribeContext( hContext, g_CrashHandlerState.m_szAppName, szVersion, g_CrashHandlerState.m_szBuildStamp, bFlag, 0, 0 );
	return hContext;
}
