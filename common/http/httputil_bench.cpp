// Header-block parsing in bytes per second: CHTTPUtil::BFindNextHeader up to the blank line against
// http-parser 2.9 over the same block, both storing every header into a fresh KeyValues tree per
// block (the peer through CHTTPUtil::AppendHeaderValue). Two blocks: eight short headers of a small
// answer (about 250 bytes) and forty headers with long values and two Set-Cookie (about 5 KB). The
// peer also reads a status line before the block, which is not counted. Last, heads of 16 to 1,024
// distinct short lines (the most a response may have) in lines per second, the tree walked for every
// line against the parser's header index: only the index keeps the rate flat as the count grows.
#include <string>

#include <benchmark/benchmark.h>
#include <http_parser.h>

#include "common/http/httpheaderindex.h"
#include "common/http/httputil.h"
#include "raro1/keyvalues.h"
#include "raro1/utlbuffer.h"

namespace
{

const std::string &SmallBlock()
{
	static const std::string s_strBlock = "Server: edge/1.22.1\r\n"
										  "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
										  "Content-Type: application/octet-stream\r\n"
										  "Content-Length: 1048576\r\n"
										  "Last-Modified: Sat, 05 Nov 1994 18:02:11 GMT\r\n"
										  "Connection: keep-alive\r\n"
										  "ETag: \"3a7c0e5f-100000\"\r\n"
										  "Accept-Ranges: bytes\r\n"
										  "\r\n";
	return s_strBlock;
}

const std::string &LargeBlock()
{
	static const std::string s_strBlock = [] {
		std::string str = SmallBlock().substr( 0, SmallBlock().size() - 2 );
		str += "Set-Cookie: session=" + std::string( 180, 'a' ) + "; Path=/; Secure; HttpOnly; SameSite=Lax\r\n";
		str += "Set-Cookie: preferences=" + std::string( 120, 'b' ) + "; Path=/; Max-Age=31536000\r\n";
		for ( int i = 0; i < 30; ++i )
			str += "X-Header-" + std::to_string( i ) + ": " + std::string( 120 + i % 11, char( 'c' + i % 20 ) ) + "\r\n";
		str += "\r\n";
		return str;
	}();
	return s_strBlock;
}

void ParseOurs( benchmark::State &state, const std::string &strBlock )
{
	// One byte of the body follows, as it does when a response arrives in one read.
	const std::string strData = strBlock + "X";
	CUtlBuffer buf( strData.data(), ( int )strData.size(), CUtlBuffer::READONLY_DATA );
	CUtlBuffer scratch;
	int cHeaders = 0;
	for ( auto _ : state )
	{
		KeyValues *pkvHeaders = new KeyValues( "ResponseHeaders" );
		int iPosition = 0;
		bool bError = false;
		while ( CHTTPUtil::BFindNextHeader( nullptr, &buf, &iPosition, pkvHeaders, &bError, &scratch ) )
			++cHeaders;
		if ( bError || iPosition + 2 != ( int )strBlock.size() )
			state.SkipWithError( "the block did not parse" );
		pkvHeaders->Delete();
	}
	benchmark::DoNotOptimize( cHeaders );
	state.SetBytesProcessed( ( int64_t )state.iterations() * ( int64_t )strBlock.size() );
}

// The peer's callbacks collect the current name and value and store a pair when the next name
// starts or the head ends.
struct PeerState_t
{
	KeyValues *pkvHeaders;
	std::string strName;
	std::string strValue;
	bool bInValue;
};

void StorePair( PeerState_t *pState )
{
	if ( pState->bInValue )
		CHTTPUtil::AppendHeaderValue( pState->pkvHeaders, pState->strName.c_str(), pState->strValue.c_str() );
	pState->strName.clear();
	pState->strValue.clear();
	pState->bInValue = false;
}

int OnHeaderField( http_parser *pParser, const char *pch, size_t cch )
{
	PeerState_t *pState = static_cast< PeerState_t * >( pParser->data );
	if ( pState->bInValue )
		StorePair( pState );
	pState->strName.append( pch, cch );
	return 0;
}

int OnHeaderValue( http_parser *pParser, const char *pch, size_t cch )
{
	PeerState_t *pState = static_cast< PeerState_t * >( pParser->data );
	pState->bInValue = true;
	pState->strValue.append( pch, cch );
	return 0;
}

int OnHeadersComplete( http_parser *pParser )
{
	StorePair( static_cast< PeerState_t * >( pParser->data ) );
	return 1; // no body wanted
}

void ParsePeer( benchmark::State &state, const std::string &strBlock )
{
	const std::string strData = "HTTP/1.1 200 OK\r\n" + strBlock;
	http_parser_settings settings;
	http_parser_settings_init( &settings );
	settings.on_header_field = OnHeaderField;
	settings.on_header_value = OnHeaderValue;
	settings.on_headers_complete = OnHeadersComplete;
	PeerState_t peer{ nullptr, {}, {}, false };
	for ( auto _ : state )
	{
		peer.pkvHeaders = new KeyValues( "ResponseHeaders" );
		http_parser parser;
		http_parser_init( &parser, HTTP_RESPONSE );
		parser.data = &peer;
		const size_t cubParsed = http_parser_execute( &parser, &settings, strData.data(), strData.size() );
		if ( cubParsed != strData.size() || HTTP_PARSER_ERRNO( &parser ) != HPE_OK )
			state.SkipWithError( "the block did not parse" );
		peer.pkvHeaders->Delete();
	}
	state.SetBytesProcessed( ( int64_t )state.iterations() * ( int64_t )strBlock.size() );
}

void BM_HeaderBlockSmall_Ours( benchmark::State &state ) { ParseOurs( state, SmallBlock() ); }
void BM_HeaderBlockSmall_Peer( benchmark::State &state ) { ParsePeer( state, SmallBlock() ); }
void BM_HeaderBlockLarge_Ours( benchmark::State &state ) { ParseOurs( state, LargeBlock() ); }
void BM_HeaderBlockLarge_Peer( benchmark::State &state ) { ParsePeer( state, LargeBlock() ); }

void ParseManyLines( benchmark::State &state, bool bIndex )
{
	std::string strData;
	for ( int64_t i = 0; i < state.range( 0 ); ++i )
		strData += "X-Line-" + std::to_string( i ) + ": v\r\n";
	strData += "\r\nX";
	CUtlBuffer buf( strData.data(), ( int )strData.size(), CUtlBuffer::READONLY_DATA );
	CUtlBuffer scratch;
	for ( auto _ : state )
	{
		KeyValues *pkvHeaders = new KeyValues( "ResponseHeaders" );
		CHTTPHeaderIndex index;
		int iPosition = 0;
		bool bError = false;
		while ( CHTTPUtil::BFindNextHeader( nullptr, &buf, &iPosition, pkvHeaders, &bError, &scratch, bIndex ? &index : nullptr ) )
			;
		if ( bError || iPosition + 3 != ( int )strData.size() )
			state.SkipWithError( "the block did not parse" );
		pkvHeaders->Delete();
	}
	state.SetItemsProcessed( ( int64_t )state.iterations() * state.range( 0 ) );
}

void BM_ManyLines_Walk( benchmark::State &state ) { ParseManyLines( state, false ); }
void BM_ManyLines_Index( benchmark::State &state ) { ParseManyLines( state, true ); }

BENCHMARK( BM_HeaderBlockSmall_Ours );
BENCHMARK( BM_HeaderBlockSmall_Peer );
BENCHMARK( BM_HeaderBlockLarge_Ours );
BENCHMARK( BM_HeaderBlockLarge_Peer );
BENCHMARK( BM_ManyLines_Walk )->RangeMultiplier( 4 )->Range( 16, 1024 );
BENCHMARK( BM_ManyLines_Index )->RangeMultiplier( 4 )->Range( 16, 1024 );

} // namespace
