// JSON push parser over arbitrary bytes: feeding the text whole, byte by byte and in pieces split at
// places the input picks must give the same events and the same verdict; then the KeyValues JSON
// loader reads the same text.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "raro1/jsonpushparser.h"
#include "raro1/keyvalues.h"
#include "raro1/testsupport/quietfuzz.h"

namespace
{
// Every event with its value's bytes, one after another.
int Record( void *pContext, int nType, const void *pValue )
{
	std::string &log = *static_cast< std::string * >( pContext );
	log += ( char )nType;
	if ( nType == k_EJsonValueInteger || nType == k_EJsonValueFloat )
		log.append( static_cast< const char * >( pValue ), 8 );
	else if ( nType == k_EJsonValueString || nType == k_EJsonValueKey )
	{
		const JsonParserText *pText = static_cast< const JsonParserText * >( pValue );
		if ( pText->pchText[ pText->cchText ] != '\0' )
			__builtin_trap();
		log.append( pText->pchText, pText->cchText );
		log += '\0';
	}
	return 1;
}

struct Outcome
{
	std::string log;
	bool bOk;
	EJsonParserError eError;
	bool operator!=( const Outcome &other ) const { return log != other.log || bOk != other.bOk || eError != other.eError; }
};

// nMode 0: whole; 1: byte by byte; 2: pieces whose lengths come from pSplits.
Outcome Run( const char *pchText, size_t cchText, uint8_t unConfig, int nMode, const uint8_t *pSplits, size_t cSplits )
{
	Outcome outcome;
	JsonParserConfig config;
	JsonParserInitConfig( &config );
	config.pfnCallback = Record;
	config.pContext = &outcome.log;
	config.bAllowComments = unConfig & 1;
	config.nDepth = ( unConfig & 2 ) ? -1 : ( unConfig >> 4 );
	JsonPushParser *pParser = JsonParserCreate( &config );
	bool bOk = true;
	if ( nMode == 0 )
		bOk = JsonParserFeed( pParser, pchText, cchText );
	else if ( nMode == 1 )
	{
		for ( size_t i = 0; i < cchText && bOk; ++i )
			bOk = JsonParserFeedChar( pParser, ( unsigned char )pchText[ i ] );
	}
	else
	{
		for ( size_t i = 0, iSplit = 0; i < cchText && bOk; ++iSplit )
		{
			const size_t cch = std::min< size_t >( cchText - i, cSplits ? 1 + pSplits[ iSplit % cSplits ] % 16 : 1 );
			bOk = JsonParserFeed( pParser, pchText + i, cch );
			i += cch;
		}
	}
	outcome.bOk = bOk && JsonParserDone( pParser );
	outcome.eError = JsonParserGetError( pParser );
	JsonParserDestroy( pParser );
	return outcome;
}
} // namespace

extern "C" int LLVMFuzzerInitialize( int *, char *** )
{
	QuietFuzzRun( "json_push_parser_fuzz" );
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput( const uint8_t *pData, size_t nSize )
{
	if ( nSize < 2 || nSize > 1 << 16 )
		return 0;
	// The first byte picks the configuration, the second how many of the last bytes split the feed.
	const uint8_t unConfig = pData[ 0 ];
	const size_t cSplits = std::min< size_t >( pData[ 1 ] % 8, nSize - 2 );
	// A 0 byte ends a whole feed early but not a byte-by-byte one: the text stops at the first one.
	const char *pchText = reinterpret_cast< const char * >( pData + 2 );
	const size_t cchAll = nSize - 2 - cSplits;
	const size_t cchText = strnlen( pchText, cchAll );
	const std::vector< char > text( pchText, pchText + cchText );

	const Outcome whole = Run( text.data(), text.size(), unConfig, 0, nullptr, 0 );
	if ( Run( text.data(), text.size(), unConfig, 1, nullptr, 0 ) != whole )
		__builtin_trap();
	if ( Run( text.data(), text.size(), unConfig, 2, pData + nSize - cSplits, cSplits ) != whole )
		__builtin_trap();

	KeyValuesPtr pTree( KeyValues::LoadFromJSON( text.data(), ( int )text.size() ) );
	if ( pTree )
		pTree->SaveToJSONString( KeyValues::k_nJSONNumberedArrays );
	return 0;
}
