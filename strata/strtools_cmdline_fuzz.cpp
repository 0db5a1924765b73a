// Command-line text over arbitrary bytes: both tokenisers on the raw input, and the round trip of
// arguments (the input cut at NUL bytes) quoted in either style and tokenised back, which must give
// the same arguments. The wildcard matchers run on the two halves of the first argument's start.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "raro1/utlstring.h"
#include "raro1/utlvector.h"
#include "strata/strtools.h"

extern "C" int LLVMFuzzerTestOneInput( const uint8_t *pData, size_t nSize )
{
	if ( nSize == 0 || nSize > 1 << 12 )
		return 0;
	const bool bWindows = pData[ 0 ] & 1;
	const std::string text( reinterpret_cast< const char * >( pData + 1 ), nSize - 1 );

	CUtlVector< CUtlString > args;
	const char *pRest = nullptr;
	Q_TokenizeCommandLine( text.c_str(), args, ( pData[ 0 ] >> 1 ) & 3 ? ( pData[ 0 ] >> 1 ) & 3 : -1, &pRest );
	Q_TokenizeWindowsCommandLine( text.c_str(), args, -1, &pRest );

	std::vector< std::string > original;
	size_t nStart = 0;
	for ( size_t i = 0; i <= text.size(); ++i )
	{
		if ( i == text.size() || text[ i ] == '\0' )
		{
			original.push_back( text.substr( nStart, i - nStart ) );
			nStart = i + 1;
		}
	}
	CUtlStringBuilder sb;
	for ( const std::string &arg : original )
	{
		if ( Q_AppendQuotedArgument( sb, arg.c_str(), bWindows ) == 0 )
			abort();
	}
	if ( bWindows )
		Q_TokenizeWindowsCommandLine( sb.Get(), args );
	else
		Q_TokenizeCommandLine( sb.Get(), args );
	if ( args.Count() != ( int )original.size() )
		abort();
	for ( int i = 0; i < args.Count(); ++i )
	{
		if ( original[ i ] != args[ i ].Get() )
			abort();
	}

	// Host names and patterns are short; the matchers' cost grows with the product of the lengths.
	const std::string first = original[ 0 ].substr( 0, 512 );
	const size_t nHalf = first.size() / 2;
	const std::string pattern = first.substr( 0, nHalf );
	const std::string subject = first.substr( nHalf );
	Q_WildcardMatch( pattern.c_str(), subject.c_str(), bWindows );
	Q_WildcardCompareNoDots( pattern.c_str(), subject.c_str() );
	return 0;
}
