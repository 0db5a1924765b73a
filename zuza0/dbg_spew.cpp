// Spew core: formatting, the standard-error copy of assertions and errors, and the output function.
#include "zuza0/dbg.h"

#include "zuza0/threadtools.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>
#include <unistd.h>

namespace
{
// Prefix and message together; one more byte holds the newline an assertion gets.
constexpr int k_cchSpewText = 5019;

SpewRetval_t DefaultSpewOutputFunc( SpewType_t spewType, const char *pMsg )
{
	printf( "%s", pMsg );
	return spewType == SPEW_ASSERT ? SPEW_DEBUGGER : SPEW_CONTINUE;
}

std::atomic< SpewOutputFunc_t > s_pfnSpewOutput{ DefaultSpewOutputFunc };

// Never destroyed: threads and static destructors still spew while the process exits.
CThreadFastMutex &SpewLock()
{
	alignas( CThreadFastMutex ) static unsigned char s_storage[ sizeof( CThreadFastMutex ) ];
	static CThreadFastMutex *s_pMutex = new ( s_storage ) CThreadFastMutex();
	return *s_pMutex;
}

class CSpewLockGuard
{
public:
	CSpewLockGuard() { SpewLock().Lock(); }
	~CSpewLockGuard() { SpewLock().Unlock(); }
	CSpewLockGuard( const CSpewLockGuard & ) = delete;
	CSpewLockGuard &operator=( const CSpewLockGuard & ) = delete;
};

// Set under the spew lock once an abort is under way, so that an output function answering
// SPEW_ABORT to the farewell message itself cannot recurse.
bool s_bExitingOnSpewAbort = false;

// The path from its first "src" component on ("/data/src/zuza0/dbg" -> "src/zuza0/dbg"); whole otherwise.
const char *ShortenSourcePath( const char *pchFile )
{
	for ( const char *pch = pchFile; *pch; ++pch )
	{
		if ( ( pch[ 0 ] == '/' || pch[ 0 ] == '\\' ) && strncmp( pch + 1, "src", 3 ) == 0 && ( pch[ 4 ] == '/' || pch[ 4 ] == '\\' ) )
			return pch + 1;
	}
	return pchFile;
}
} // namespace

void SetSpewOutputFunc( SpewOutputFunc_t func )
{
	s_pfnSpewOutput.store( func ? func : DefaultSpewOutputFunc, std::memory_order_release );
}

SpewOutputFunc_t GetSpewOutputFunc() { return s_pfnSpewOutput.load( std::memory_order_acquire ); }

SpewRetval_t SpewMessageV( SpewType_t spewType, const char *pchFile, int nLine, const char *pMsgFormat, va_list args )
{
	CSpewLockGuard lock;

	char rgchText[ k_cchSpewText + 1 ];
	int cchPrefix = 0;
	if ( spewType == SPEW_ASSERT && pchFile )
	{
		cchPrefix = snprintf( rgchText, k_cchSpewText, "%s (%d) : ", ShortenSourcePath( pchFile ), nLine );
		if ( cchPrefix < 0 )
			cchPrefix = 0;
		else if ( cchPrefix > k_cchSpewText - 1 )
			cchPrefix = k_cchSpewText - 1;
	}

	const int cchRoom = k_cchSpewText - cchPrefix;
	int cchMsg = vsnprintf( rgchText + cchPrefix, cchRoom, pMsgFormat, args );
	if ( cchMsg < 0 )
		return SPEW_ABORT;
	if ( cchMsg >= cchRoom )
		cchMsg = cchRoom - 1;
	int cchText = cchPrefix + cchMsg;

	if ( spewType == SPEW_ASSERT || spewType == SPEW_ERROR )
	{
		fflush( stdout );
		fwrite( rgchText, 1, cchText, stderr );
		fputc( '\n', stderr );
		fflush( stderr );
		if ( spewType == SPEW_ASSERT )
		{
			rgchText[ cchText++ ] = '\n';
			rgchText[ cchText ] = '\0';
		}
	}

	const SpewRetval_t ret = GetSpewOutputFunc()( spewType, rgchText );

	if ( ret == SPEW_DEBUGGER && spewType != SPEW_ASSERT && Plat_IsDebuggerPresent() )
		KESTREL_DEBUGGER_BREAK();

	if ( ret == SPEW_ABORT )
	{
		if ( !s_bExitingOnSpewAbort )
		{
			s_bExitingOnSpewAbort = true;
			SpewGroupMsg( "console", 1, "Exiting on SPEW_ABORT\n" );
		}
		_exit( 1 );
	}
	return ret;
}

SpewRetval_t SpewMessageTypeV( SpewType_t spewType, const char *pMsgFormat, va_list args )
{
	return SpewMessageV( spewType, nullptr, 0, pMsgFormat, args );
}

SpewRetval_t SpewMessage( SpewType_t spewType, const char *pchFile, int nLine, const char *pMsgFormat, ... )
{
	va_list args;
	va_start( args, pMsgFormat );
	const SpewRetval_t ret = SpewMessageV( spewType, pchFile, nLine, pMsgFormat, args );
	va_end( args );
	return ret;
}

#define KESTREL_SPEW_TYPE_FUNC( name, type ) \
	SpewRetval_t name( const char *pMsgFormat, ... ) \
	{ \
		va_list args; \
		va_start( args, pMsgFormat ); \
		const SpewRetval_t ret = SpewMessageV( type, nullptr, 0, pMsgFormat, args ); \
		va_end( args ); \
		return ret; \
	}

KESTREL_SPEW_TYPE_FUNC( SpewMsg, SPEW_MESSAGE )
KESTREL_SPEW_TYPE_FUNC( SpewWarning, SPEW_WARNING )
KESTREL_SPEW_TYPE_FUNC( SpewError, SPEW_ERROR )
KESTREL_SPEW_TYPE_FUNC( SpewLog, SPEW_LOG )
