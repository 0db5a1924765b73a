#include "common/tls/openssl_internal.h"

#include <openssl/err.h>

#include <cstdarg>

#include "common/logging/logger.h"

void LogTLS( bool bAlways, int nConsoleLevel, int nLogFileLevel, const char *pchFormat, ... )
{
	va_list args;
	va_start( args, pchFormat );
	const CLogWatchContext context;
	// Warnings pass every group level: that is how a line is shown always.
	LogEventV( nullptr, 0, k_ESpewNetwork, bAlways ? SPEW_WARNING : SPEW_MESSAGE, nConsoleLevel, nLogFileLevel, &context, pchFormat, args );
	va_end( args );
}

const char *PeekOpenSSLErrorText( char *pchBuf, size_t cchBuf )
{
	pchBuf[ 0 ] = 0;
	if ( const unsigned long ulError = ERR_peek_error() )
		ERR_error_string_n( ulError, pchBuf, cchBuf );
	return pchBuf;
}
