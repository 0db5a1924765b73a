// Command-line text: tokenising and quoting in the POSIX shell form and the Windows form.
#include <climits>
#include <cstdlib>
#include <cstring>

#include "raro1/utlstring.h"
#include "raro1/utlvector.h"
#include "strata/strtools.h"
#include "zuza0/dbg.h"

namespace
{

bool IsCommandLineSpace( char c )
{
	return c == ' ' || c == '\t' || c == '\n';
}

const char *SkipCommandLineSpace( const char *p )
{
	while ( IsCommandLineSpace( *p ) )
		++p;
	return p;
}

// The frame both tokenisers share: token assembly, white-space splitting and the argument limit.
class CTokenSink
{
public:
	CTokenSink( CUtlVector< CUtlString > &args, int maxArgs ) : m_args( args ), m_maxArgs( maxArgs ) { m_args.RemoveAll(); }

	void Add( char c )
	{
		m_sb.AppendChar( c );
		m_bStarted = true;
	}
	void Add( const char *p, size_t n )
	{
		m_sb.Append( p, n );
		m_bStarted = true;
	}
	void Start() { m_bStarted = true; }

	// Ends a started token; true when the limit is now reached.
	bool Finish()
	{
		if ( !m_bStarted )
			return false;
		const int i = m_args.Append( CUtlString() );
		if ( i >= 0 )
			m_args[ i ].SetValue( m_sb.Get() );
		m_sb.Clear();
		m_bStarted = false;
		return m_maxArgs != -1 && m_args.Count() == m_maxArgs;
	}

private:
	CUtlVector< CUtlString > &m_args;
	int m_maxArgs;
	CUtlStringBuilder m_sb;
	bool m_bStarted = false;
};

// p points at white space outside quotes (or the terminator): ends the token and reports the rest
// when the limit is reached. Returns the next position, or null to stop.
const char *EndToken( CTokenSink &sink, const char *p, const char **ppRest )
{
	if ( sink.Finish() )
	{
		if ( ppRest )
			*ppRest = SkipCommandLineSpace( p );
		return nullptr;
	}
	return *p ? p + 1 : p;
}

// Runs the frame around a tokeniser's quoting rules: fnQuoting( sink, p ) takes what the rules give a
// meaning to at p and returns the position after it, or null for a plain character or for white space
// outside quotes, which the frame adds or splits on.
template < typename Fn >
void TokenizeWith( const char *pText, CUtlVector< CUtlString > &args, int maxArgs, const char **ppRest, Fn &&fnQuoting )
{
	CTokenSink sink( args, maxArgs );
	const char *p = pText ? pText : "";
	while ( *p )
	{
		if ( const char *pNext = fnQuoting( sink, p ) )
			p = pNext;
		else if ( IsCommandLineSpace( *p ) )
		{
			p = EndToken( sink, p, ppRest );
			if ( !p )
				return;
		}
		else
			sink.Add( *p++ );
	}
	sink.Finish();
	if ( ppRest )
		*ppRest = p;
}

bool IsWindowsBareChar( unsigned char c )
{
	if ( ( c >= 'a' && c <= 'z' ) || ( c >= 'A' && c <= 'Z' ) || ( c >= '0' && c <= '9' ) )
		return true;
	return c == '-' || c == '.' || c == '/' || c == ':' || c == '_' || c == '+' || c == '\\';
}

// Shared tail of both quoting forms: find pDest's end, decide on the separating space and check room.
// Returns the offset to write at (the space included when needed), or -1 when nothing may be written.
int PrepareAppend( char *pDest, size_t maxLen, const char *pArg, size_t cchQuoted, bool *pbSpace )
{
	if ( maxLen > INT_MAX )
	{
		AssertMsg( false, "maxLen <= INT_MAX" );
		return -1;
	}
	if ( !pArg || maxLen == 0 || !pDest )
		return -1;
	const int checkLen = Q_TerminatorIndex( pDest, ( int )maxLen );
	if ( checkLen < 0 )
	{
		AssertMsg( false, "checkLen >= 0" );
		return -1;
	}
	const size_t cchFree = maxLen - ( size_t )checkLen;
	*pbSpace = false;
	if ( checkLen > 0 )
	{
		if ( cchFree < 4 )
			return -1;
		*pbSpace = pDest[ checkLen - 1 ] != ' ';
	}
	if ( ( *pbSpace ? 1 : 0 ) + cchQuoted + 1 > cchFree )
		return -1;
	return checkLen;
}

size_t ShellQuotedLength( const char *pArg )
{
	size_t n = 2;
	for ( const char *p = pArg; *p; ++p )
		n += *p == '\'' ? 4 : 1;
	return n;
}

char *WriteShellQuoted( char *pOut, const char *pArg )
{
	*pOut++ = '\'';
	for ( const char *p = pArg; *p; ++p )
	{
		if ( *p == '\'' )
		{
			memcpy( pOut, "'\\''", 4 );
			pOut += 4;
		}
		else
			*pOut++ = *p;
	}
	*pOut++ = '\'';
	return pOut;
}

bool NeedsWindowsQuotes( const char *pArg )
{
	if ( !*pArg )
		return true;
	for ( const char *p = pArg; *p; ++p )
	{
		if ( !IsWindowsBareChar( ( unsigned char )*p ) )
			return true;
	}
	return false;
}

// Writes the quoted form when pOut is given; returns its length either way.
size_t WindowsQuoted( char *pOut, const char *pArg )
{
	if ( !NeedsWindowsQuotes( pArg ) )
	{
		const size_t n = strlen( pArg );
		if ( pOut )
			memcpy( pOut, pArg, n );
		return n;
	}
	size_t n = 0;
	auto put = [ & ]( char c, size_t count ) {
		if ( pOut )
			memset( pOut + n, c, count );
		n += count;
	};
	put( '"', 1 );
	for ( const char *p = pArg; *p; )
	{
		size_t nBackslashes = 0;
		while ( p[ nBackslashes ] == '\\' )
			++nBackslashes;
		if ( p[ nBackslashes ] == '"' )
		{
			put( '\\', 2 * nBackslashes + 1 );
			put( '"', 1 );
			p += nBackslashes + 1;
		}
		else if ( p[ nBackslashes ] == '\0' )
		{
			put( '\\', 2 * nBackslashes );
			p += nBackslashes;
		}
		else
		{
			put( '\\', nBackslashes );
			put( p[ nBackslashes ], 1 );
			p += nBackslashes + 1;
		}
	}
	put( '"', 1 );
	return n;
}

} // namespace

void Q_TokenizeCommandLine( const char *pText, CUtlVector< CUtlString > &args, int maxArgs, const char **ppRest )
{
	TokenizeWith( pText, args, maxArgs, ppRest, []( CTokenSink &sink, const char *p ) -> const char * {
		if ( *p == '\\' )
		{
			if ( p[ 1 ] == '\n' )
				return p + 2;
			if ( p[ 1 ] == '\0' )
				return p + 1;
			sink.Add( p[ 1 ] );
			return p + 2;
		}
		if ( *p == '\'' )
		{
			const char *pStart = ++p;
			while ( *p && *p != '\'' )
				++p;
			sink.Add( pStart, ( size_t )( p - pStart ) );
			return *p ? p + 1 : p;
		}
		if ( *p == '"' )
		{
			sink.Start();
			++p;
			while ( *p && *p != '"' )
			{
				if ( *p == '\\' && p[ 1 ] && strchr( "\\\"$`\n", p[ 1 ] ) )
				{
					sink.Add( p[ 1 ] );
					p += 2;
				}
				else
					sink.Add( *p++ );
			}
			return *p ? p + 1 : p;
		}
		return nullptr;
	} );
}

void Q_TokenizeWindowsCommandLine( const char *pText, CUtlVector< CUtlString > &args, int maxArgs, const char **ppRest )
{
	bool bInQuotes = false;
	TokenizeWith( pText, args, maxArgs, ppRest, [ &bInQuotes ]( CTokenSink &sink, const char *p ) -> const char * {
		if ( *p == '\\' )
		{
			size_t nBackslashes = 0;
			while ( p[ nBackslashes ] == '\\' )
				++nBackslashes;
			if ( p[ nBackslashes ] != '"' )
			{
				sink.Add( p, nBackslashes );
				return p + nBackslashes;
			}
			for ( size_t i = 0; i < nBackslashes / 2; ++i )
				sink.Add( '\\' );
			if ( nBackslashes % 2 )
				sink.Add( '"' );
			else
			{
				sink.Start();
				bInQuotes = !bInQuotes;
			}
			return p + nBackslashes + 1;
		}
		if ( *p == '"' )
		{
			sink.Start();
			bInQuotes = !bInQuotes;
			return p + 1;
		}
		if ( bInQuotes && IsCommandLineSpace( *p ) )
		{
			sink.Add( *p );
			return p + 1;
		}
		return nullptr;
	} );
}

int Q_AppendShellQuotedArg( char *pDest, size_t maxLen, const char *pArg )
{
	bool bSpace = false;
	const int nAt = PrepareAppend( pDest, maxLen, pArg, pArg ? ShellQuotedLength( pArg ) : 0, &bSpace );
	if ( nAt < 0 )
		return 0;
	char *pOut = pDest + nAt;
	if ( bSpace )
		*pOut++ = ' ';
	pOut = WriteShellQuoted( pOut, pArg );
	*pOut = '\0';
	return ( int )( pOut - ( pDest + nAt ) );
}

int Q_AppendWindowsQuotedArg( char *pDest, size_t maxLen, const char *pArg )
{
	bool bSpace = false;
	const int nAt = PrepareAppend( pDest, maxLen, pArg, pArg ? WindowsQuoted( nullptr, pArg ) : 0, &bSpace );
	if ( nAt < 0 )
		return 0;
	char *pOut = pDest + nAt;
	if ( bSpace )
		*pOut++ = ' ';
	pOut += WindowsQuoted( pOut, pArg );
	*pOut = '\0';
	return ( int )( pOut - ( pDest + nAt ) );
}

size_t Q_AppendQuotedArgument( CUtlStringBuilder &sb, const char *pArg, bool bWindowsStyle )
{
	if ( !pArg )
		return 0;
	const size_t argLen = strlen( pArg );
	if ( argLen >= 0x10000000u )
	{
		AssertMsg( false, "argLen < 0x10000000u" );
		return 0;
	}
	// The worst quoted form is four characters per input character plus quotes and terminator.
	const size_t cubScratch = 4 * argLen + 5;
	char *pScratch = static_cast< char * >( malloc( cubScratch ) );
	if ( !pScratch )
		return 0;
	pScratch[ 0 ] = '\0';
	const int nQuoted = bWindowsStyle ? Q_AppendWindowsQuotedArg( pScratch, cubScratch, pArg ) : Q_AppendShellQuotedArg( pScratch, cubScratch, pArg );
	size_t nGrown = 0;
	if ( nQuoted > 0 )
	{
		const size_t nBefore = sb.Length();
		if ( nBefore > 0 && sb.Get()[ nBefore - 1 ] != ' ' )
			sb.AppendChar( ' ' );
		sb.Append( pScratch, ( size_t )nQuoted );
		nGrown = sb.HasError() ? 0 : sb.Length() - nBefore;
	}
	free( pScratch );
	return nGrown;
}

bool Q_BackslashEscape( char *pDest, int destSize, const char *pSrc, bool bForDoubleQuotes )
{
	AssertMsg( pDest, "pDest" );
	if ( !pDest || destSize < 1 )
		return false;
	const char *pEscaped = bForDoubleQuotes ? "\\\"$" : "\\'";
	int nOut = 0;
	for ( const char *p = pSrc ? pSrc : ""; *p; ++p )
	{
		const bool bEscape = strchr( pEscaped, *p ) != nullptr;
		const int nNeeded = bEscape ? 2 : 1;
		if ( nOut + nNeeded > destSize - 1 )
		{
			pDest[ nOut ] = '\0';
			return false;
		}
		if ( bEscape )
			pDest[ nOut++ ] = '\\';
		pDest[ nOut++ ] = *p;
	}
	pDest[ nOut ] = '\0';
	return true;
}
