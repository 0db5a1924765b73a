/*
 * Checks a push JSON parser by turning its callbacks into short text tokens and comparing those
 * tokens, the verdict and the error code with what is expected. Most tests go through one helper
 * that configures a parser, feeds it the text, asks whether the document is finished, copies the
 * results out and destroys the parser. The expected results come from a Python script for
 * generated texts and from tables or counts for the rest. The allocation and terminating zero
 * tests call the parser directly, the first with heap hooks whose static counters are reset at the
 * start of each run.
 */
#include "raro1/jsonpushparser.h"

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "raro1/testsupport/scopedenv.h"
#include "raro1/testsupport/scratchdir.h"

namespace
{

// Gives two lowercase digits per byte, so the bytes c3 a9 become "c3a9". Strings are logged this
// way because spaces and zero bytes inside them would break the space-separated token form.
std::string Hex( const char *pch, size_t cch )
{
	static const char k_szDigits[] = "0123456789abcdef";
	std::string hex;
	for ( size_t i = 0; i < cch; ++i )
	{
		// The cast matters where char is signed: byte 0xc3 would otherwise be negative, and so
		// would the index into the digits.
		hex += k_szDigits[ ( unsigned char )pch[ i ] >> 4 ];
		hex += k_szDigits[ ( unsigned char )pch[ i ] & 15 ];
	}
	return hex;
}

// The events of a parse as the reference script spells them.
struct JsonEventLog
{
	std::vector< std::string > events;
	int nStopAfter = -1; // answer 0 to this event (counting from 0)
	// Has to match bHandleFloatsManually in the parser's config, because it decides whether a
	// float's pValue is read as text or as the bytes of a double.
	bool bManualFloats = false;

	// Serves as the parser's callback. It is static, so the log comes back through pContext, and
	// the return value tells the parser whether to go on (nonzero) or stop (0).
	static int Record( void *pContext, int nType, const void *pValue )
	{
		JsonEventLog *pLog = static_cast< JsonEventLog * >( pContext );
		std::string event;
		switch ( nType )
		{
		case k_EJsonValueArrayBegin: event = "["; break;
		case k_EJsonValueArrayEnd: event = "]"; break;
		case k_EJsonValueObjectBegin: event = "{"; break;
		case k_EJsonValueObjectEnd: event = "}"; break;
		case k_EJsonValueNull: event = "n"; break;
		case k_EJsonValueTrue: event = "t"; break;
		case k_EJsonValueFalse: event = "F"; break;
		case k_EJsonValueInteger: event = "i" + std::to_string( *static_cast< const int64_t * >( pValue ) ); break;
		case k_EJsonValueFloat:
			if ( pLog->bManualFloats )
			{
				const JsonParserText *pText = static_cast< const JsonParserText * >( pValue );
				event = "f:" + std::string( pText->pchText, pText->cchText );
			}
			else
			{
				// The bits are logged instead of a decimal form, so two doubles agree only when
				// they are identical. For 1.5 the token is f3ff8000000000000.
				uint64_t unBits;
				memcpy( &unBits, pValue, sizeof( unBits ) );
				char sz[ 24 ];
				snprintf( sz, sizeof( sz ), "f%016llx", ( unsigned long long )unBits );
				event = sz;
			}
			break;
		case k_EJsonValueString:
		case k_EJsonValueKey:
		{
			const JsonParserText *pText = static_cast< const JsonParserText * >( pValue );
			// Text arrives with a length, since it may hold zero bytes, but a zero must also
			// follow its last byte.
			EXPECT_EQ( '\0', pText->pchText[ pText->cchText ] );
			// The prefix keeps a string apart from a key with the same bytes: "a" is s61 as a
			// value and k61 as a key.
			event = ( nType == k_EJsonValueString ? "s" : "k" ) + Hex( pText->pchText, pText->cchText );
			break;
		}
		// A type outside the list still leaves a token, so it shows up as a mismatch and does not
		// vanish from the log.
		default: event = "?" + std::to_string( nType ); break;
		}
		pLog->events.push_back( event );
		// The event just stored has index size - 1. With nStopAfter 0 the first event gives 0 !=
		// 0, which is false, so the parser is told to stop with that event already logged. The
		// default -1 matches no index.
		return ( int )pLog->events.size() - 1 != pLog->nStopAfter;
	}
};

// Holds copies, so it stays valid after the parser is destroyed. The verdict and the error are
// separate because a parse stopped by its callback is not accepted and yet has no error.
struct ParseOutcome
{
	bool bAccepted;
	EJsonParserError eError;
	std::vector< std::string > events;
};

// The ways of cutting a text into feed calls; the parser has to give the same result for all of
// them.
enum EFeedMode
{
	k_EFeedWhole,
	k_EFeedBytes,
	k_EFeedChunks,
};

struct ParseOptions
{
	// With -1 there is no nesting limit; the depth test gets 1000 levels through with it.
	int nDepth = -1;
	bool bComments = false;
	bool bManualFloats = false;
	int nStopAfter = -1;
};

// Runs one complete parse and returns its result. uSeed matters only for k_EFeedChunks, where it
// decides the cuts.
ParseOutcome ParseJson( const std::string &text, const ParseOptions &options, EFeedMode eMode = k_EFeedWhole, unsigned uSeed = 1 )
{
	JsonEventLog log;
	log.nStopAfter = options.nStopAfter;
	log.bManualFloats = options.bManualFloats;
	JsonParserConfig config;
	// Comes before the assignments because it fills the fields that are not set here, such as the
	// allocation hooks.
	JsonParserInitConfig( &config );
	config.pfnCallback = JsonEventLog::Record;
	config.pContext = &log;
	config.nDepth = options.nDepth;
	config.bAllowComments = options.bComments;
	config.bHandleFloatsManually = options.bManualFloats;
	JsonPushParser *pParser = JsonParserCreate( &config );
	EXPECT_NE( nullptr, pParser );

	bool bOk = true;
	if ( eMode == k_EFeedWhole )
		bOk = JsonParserFeed( pParser, text.data(), text.size() ) != 0;
	else if ( eMode == k_EFeedBytes )
	{
		// The cast keeps bytes from 0x80 up positive. As a signed char, 0xff would arrive as -1,
		// which the parser refuses as an invalid character.
		for ( size_t i = 0; i < text.size() && bOk; ++i )
			bOk = JsonParserFeedChar( pParser, ( unsigned char )text[ i ] ) != 0;
	}
	else
	{
		// The same seed gives the same sequence of cuts, so a failing text can be run again with
		// identical chunks.
		std::mt19937 rng( uSeed );
		for ( size_t i = 0; i < text.size() && bOk; )
		{
			// A piece is 1 to 9 bytes, cut down to what is left: a draw of 7 with 3 bytes
			// remaining feeds 3. It is at least 1, so the loop moves on every time.
			const size_t cch = std::min< size_t >( text.size() - i, 1 + rng() % 9 );
			bOk = JsonParserFeed( pParser, text.data() + i, cch ) != 0;
			i += cch;
		}
	}
	// After a refused feed the short circuit skips JsonParserDone, and the error read next is the
	// one the feed left.
	bOk = bOk && JsonParserDone( pParser );
	// The error has to be read while the parser still exists.
	ParseOutcome outcome{ bOk, JsonParserGetError( pParser ), log.events };
	JsonParserDestroy( pParser );
	return outcome;
}

std::string Join( const std::vector< std::string > &events )
{
	std::string joined;
	// No token is empty, so an empty result means this is the first one and needs no space before
	// it.
	for ( const std::string &event : events )
		joined += ( joined.empty() ? "" : " " ) + event;
	return joined;
}

// Undoes Hex: "5b5d" becomes "[]". Testing i + 1 < size() copes with an empty string and leaves
// out a last digit that has no partner.
std::string FromHex( const std::string &hex )
{
	std::string bytes;
	for ( size_t i = 0; i + 1 < hex.size(); i += 2 )
		bytes += ( char )strtol( hex.substr( i, 2 ).c_str(), nullptr, 16 );
	return bytes;
}

// Events agree when they are equal, or the reference could not hold the integer in 64 bits.
bool EventsAgree( const std::vector< std::string > &reference, const std::vector< std::string > &events )
{
	// Equal sizes are settled first, since the loop uses one index for both lists.
	if ( reference.size() != events.size() )
		return false;
	for ( size_t i = 0; i < events.size(); ++i )
	{
		// The reference token "i?" accepts any integer token, and no other kind of token starts
		// with 'i'. Everything else has to match exactly.
		if ( reference[ i ] == "i?" ? events[ i ][ 0 ] != 'i' : reference[ i ] != events[ i ] )
			return false;
	}
	return true;
}

} // namespace

// python3's json module on random documents and mutations of them is the independent reference.
TEST( JsonPushParser, AgreesWithPythonOnGeneratedDocuments )
{
	FILE *pPipe = popen( "/usr/bin/python3 " KESTREL_TESTDATA_DIR "/json_reference.py 500", "r" );
	ASSERT_NE( nullptr, pPipe );
	std::string output;
	char szChunk[ 65536 ];
	size_t cch;
	// The output is read to its end before pclose waits for the script, which could otherwise
	// block on a full pipe.
	while ( ( cch = fread( szChunk, 1, sizeof( szChunk ), pPipe ) ) > 0 )
		output.append( szChunk, cch );
	// A script that fails ends the test here, so partial output is not taken as the reference.
	ASSERT_EQ( 0, pclose( pPipe ) );

	std::istringstream lines( output );
	std::string line;
	int nCompared = 0;
	int nAccepted = 0;
	unsigned uSeed = 0;
	while ( std::getline( lines, line ) )
	{
		// A line holds the text in hex, a verdict and then the events. For "5b5d A [ ]" the text
		// is "[]", the verdict is A and the reference has two events.
		std::istringstream fields( line );
		std::string hex, verdict, event;
		fields >> hex >> verdict;
		std::vector< std::string > reference;
		while ( fields >> event )
			reference.push_back( event );
		// The empty text is written as "-", because reading with >> skips blanks and would take
		// the verdict for the text.
		const std::string text = hex == "-" ? std::string() : FromHex( hex );
		SCOPED_TRACE( "text " + hex );

		// Every way of feeding the text gives the same events and verdict, excluded texts included.
		const ParseOutcome whole = ParseJson( text, ParseOptions() );
		const ParseOutcome bytes = ParseJson( text, ParseOptions(), k_EFeedBytes );
		// Counting the seed up gives each line its own cuts, and the same ones on every run with
		// the same script output.
		const ParseOutcome chunks = ParseJson( text, ParseOptions(), k_EFeedChunks, ++uSeed );
		EXPECT_EQ( Join( whole.events ), Join( bytes.events ) );
		EXPECT_EQ( Join( whole.events ), Join( chunks.events ) );
		EXPECT_EQ( whole.bAccepted, bytes.bAccepted );
		EXPECT_EQ( whole.eError, chunks.eError );

		// With X there is no reference verdict to hold the parser to, so the line adds to neither
		// count.
		if ( verdict == "X" )
			continue;
		++nCompared;
		EXPECT_EQ( verdict == "A", whole.bAccepted ) << "error " << whole.eError;
		// Events are compared only when both sides accept; a difference in the verdict was already
		// reported by the check above.
		if ( verdict == "A" && whole.bAccepted )
		{
			++nAccepted;
			EXPECT_TRUE( EventsAgree( reference, whole.events ) ) << "reference: " << Join( reference ) << "\nparsed:    " << Join( whole.events );
		}
	}
	// The script's mix: about half the texts are valid documents.
	EXPECT_GT( nCompared, 1500 );
	// These lower bounds keep the test from passing when the script prints few lines or few valid
	// documents.
	EXPECT_GT( nAccepted, 700 );
}

// The error depends on where the parser stands, not just on the character. In "[+1]" the '+' comes
// where a value or ']' may follow and counts as an unbalanced collection; in "[1,+1]" only a value
// may follow, and the same '+' is an invalid character.
TEST( JsonPushParser, RejectsWithTheErrorOfTheState )
{
	// pszText becomes a std::string up to its first zero byte, so a case cannot contain a zero.
	struct Case { const char *pszText; bool bComments; int nDepth; EJsonParserError eError; };
	const Case cases[] = {
		{ "]", false, -1, k_EJsonParserErrorUnbalancedCollection },
		{ "x", false, -1, k_EJsonParserErrorInvalidChar },
		{ "1", false, -1, k_EJsonParserErrorInvalidChar },
		{ "[+1]", false, -1, k_EJsonParserErrorUnbalancedCollection },
		{ "[1,+1]", false, -1, k_EJsonParserErrorInvalidChar },
		{ "[01]", false, -1, k_EJsonParserErrorInvalidNumber },
		{ "[0e5]", false, -1, k_EJsonParserErrorInvalidNumber },
		{ "[1e]", false, -1, k_EJsonParserErrorInvalidNumber },
		{ "[-]", false, -1, k_EJsonParserErrorInvalidNumber },
		{ "[tru]", false, -1, k_EJsonParserErrorInvalidKeyword },
		{ "[nul1]", false, -1, k_EJsonParserErrorInvalidKeyword },
		{ "{1:2}", false, -1, k_EJsonParserErrorExpectedKey },
		{ "{\"a\",1}", false, -1, k_EJsonParserErrorExpectedColon },
		{ "{\"a\":1,}", false, -1, k_EJsonParserErrorExpectedKey },
		{ "[1,]", false, -1, k_EJsonParserErrorInvalidChar },
		{ "[1}", false, -1, k_EJsonParserErrorUnbalancedCollection },
		{ "{\"a\":1]", false, -1, k_EJsonParserErrorUnbalancedCollection },
		{ "[1] [2]", false, -1, k_EJsonParserErrorInvalidChar },
		{ "[1],", false, -1, k_EJsonParserErrorInvalidChar },
		{ "[\"\\x\"]", false, -1, k_EJsonParserErrorInvalidEscapeSequence },
		{ "[\"\\u12g4\"]", false, -1, k_EJsonParserErrorInvalidUnicodeSequence },
		{ "[\"\\udc00\"]", false, -1, k_EJsonParserErrorInvalidUnicodeSequence },
		{ "[\"\\ud83d\"]", false, -1, k_EJsonParserErrorInvalidUnicodeSequence },
		{ "[\"\\ud83d\\u0041\"]", false, -1, k_EJsonParserErrorInvalidUnicodeSequence },
		{ "[\"\\ud83d\\ud83d\"]", false, -1, k_EJsonParserErrorInvalidUnicodeSequence },
		{ "[\"a\tb\"]", false, -1, k_EJsonParserErrorInvalidChar },
		{ "[\"a\nb\"]", false, -1, k_EJsonParserErrorInvalidChar },
		{ "[\"a\x01\"]", false, -1, k_EJsonParserErrorInvalidChar },
		{ "[1]\x0b", false, -1, k_EJsonParserErrorInvalidChar },
		// Comments: never when not allowed, never "//", and not inside a number's exponent or point.
		{ "[1/**/]", false, -1, k_EJsonParserErrorInvalidChar },
		{ "[1//x\n]", true, -1, k_EJsonParserErrorInvalidChar },
		{ "[1e5/**/]", true, -1, k_EJsonParserErrorInvalidNumber },
		{ "[1./**/]", true, -1, k_EJsonParserErrorInvalidChar },
		{ "[tru/**/e]", true, -1, k_EJsonParserErrorInvalidKeyword },
		{ "[true/*", true, -1, k_EJsonParserErrorUnbalancedCollection },
		// Unfinished documents fail when done.
		{ "[1", false, -1, k_EJsonParserErrorUnbalancedCollection },
		{ "{\"a\":", false, -1, k_EJsonParserErrorUnbalancedCollection },
		{ "[[[[", false, 3, k_EJsonParserErrorNestingDepthReached },
		{ "[[]]", false, 1, k_EJsonParserErrorNestingDepthReached },
	};
	for ( const Case &c : cases )
	{
		// Adds the case's text to a failure message, which would otherwise not tell which row of
		// the table failed.
		SCOPED_TRACE( c.pszText );
		ParseOptions options;
		options.bComments = c.bComments;
		options.nDepth = c.nDepth;
		const ParseOutcome outcome = ParseJson( c.pszText, options );
		EXPECT_FALSE( outcome.bAccepted );
		EXPECT_EQ( c.eError, outcome.eError );
	}
}

TEST( JsonPushParser, AcceptsAndReports )
{
	struct Case { const char *pszText; bool bComments; bool bManualFloats; const char *pszEvents; };
	// The strings are listed as UTF-8 bytes. The surrogates d83d and de00 combine to 0x10000 +
	// (0x3d << 10) + 0x200 = 0x1f600, which is f0 9f 98 80. An escaped zero stays in the string as
	// byte 00. For integers, -0 is reported as 0, and the lowest 64-bit value has to come through
	// exactly.
	const Case cases[] = {
		{ "[]", false, false, "[ ]" },
		{ " {\"a\" : [true,false,null] } ", false, false, "{ k61 [ t F n ] }" },
		{ "[-0,12,-9223372036854775808]", false, false, "[ i0 i12 i-9223372036854775808 ]" },
		// A point with no digits after it is still a float; so is an exponent after it.
		{ "[1.,1.e1]", false, true, "[ f:1. f:1.e1 ]" },
		{ "[1.5e-3,2E+2]", false, true, "[ f:1.5e-3 f:2E+2 ]" },
		{ "[\"\\ud83d\\ude00\"]", false, false, "[ sf09f9880 ]" },
		{ "[\"\\u00e9\\u4e2d\\u0000\"]", false, false, "[ sc3a9e4b8ad00 ]" },
		{ "[\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"]", false, false, "[ s225c2f080c0a0d09 ]" },
		{ "[\"\x7f\xc3\xa9\"]", false, false, "[ s7fc3a9 ]" },
		// Comments where a value, a key, the colon or the end may stand; after integer digits a
		// comment ends the number.
		{ "/**/[/*a*/1/**/,/***/2]/* end **/", true, false, "[ i1 i2 ]" },
		{ "{/**/\"a\"/**/:/**/0/**/}", true, false, "{ k61 i0 }" },
		{ "[true/**/,1.5/**/]", true, true, "[ t f:1.5 ]" },
		{ "", false, false, "" },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszText );
		ParseOptions options;
		options.bComments = c.bComments;
		options.bManualFloats = c.bManualFloats;
		const ParseOutcome outcome = ParseJson( c.pszText, options );
		EXPECT_TRUE( outcome.bAccepted ) << outcome.eError;
		EXPECT_EQ( c.pszEvents, Join( outcome.events ) );
	}
}

TEST( JsonPushParser, DepthLimit )
{
	// Builds n arrays inside one another, so nested( 2 ) is "[[]]" and yields 2 * n events when
	// accepted.
	auto nested = []( int n ) { return std::string( n, '[' ) + std::string( n, ']' ); };
	ParseOptions depth19;
	depth19.nDepth = 19;
	EXPECT_TRUE( ParseJson( nested( 19 ), depth19 ).bAccepted );
	const ParseOutcome twenty = ParseJson( nested( 20 ), depth19 );
	EXPECT_FALSE( twenty.bAccepted );
	EXPECT_EQ( k_EJsonParserErrorNestingDepthReached, twenty.eError );
	EXPECT_EQ( 19u, twenty.events.size() ); // the twentieth opening is never reported

	ParseOptions depth0;
	// A limit of 0 still lets the outermost array through and refuses the second level. The table
	// of rejected texts shows the same for a limit of 1.
	depth0.nDepth = 0;
	EXPECT_TRUE( ParseJson( "[1]", depth0 ).bAccepted );
	EXPECT_FALSE( ParseJson( "[[]]", depth0 ).bAccepted );

	// Deeper than the inline stack, limited and unlimited.
	ParseOptions depth300;
	depth300.nDepth = 300;
	EXPECT_TRUE( ParseJson( nested( 300 ), depth300 ).bAccepted );
	EXPECT_EQ( k_EJsonParserErrorNestingDepthReached, ParseJson( nested( 301 ), depth300 ).eError );
	const ParseOutcome unlimited = ParseJson( nested( 1000 ), ParseOptions() );
	EXPECT_TRUE( unlimited.bAccepted );
	// One event for each of the 1000 openings and 1000 closings.
	EXPECT_EQ( 2000u, unlimited.events.size() );
}

TEST( JsonPushParser, CallbackStopsTheParse )
{
	// The four stops fall on the outer '[', the 1, the string and the inner '['.
	for ( int nStop = 0; nStop < 4; ++nStop )
	{
		ParseOptions options;
		options.nStopAfter = nStop;
		const ParseOutcome outcome = ParseJson( "[1,\"two\",[3]]", options );
		EXPECT_FALSE( outcome.bAccepted );
		// A stop by the callback leaves the error at none, which is how a caller can tell it from
		// a bad document.
		EXPECT_EQ( k_EJsonParserErrorNone, outcome.eError );
		// The stopping event is the last one logged: a stop at index 2 leaves 3 events.
		EXPECT_EQ( size_t( nStop + 1 ), outcome.events.size() );
	}
}

TEST( JsonPushParser, LongStringsGrowTheBuffer )
{
	std::string text = "[\"";
	for ( int i = 0; i < 100 * 1024; ++i )
		text += ( char )( 'a' + i % 26 );
	// The escape comes last, so it is decoded after the buffer has grown; it adds the two bytes c3
	// a9.
	text += "\\u00e9\"]";
	for ( EFeedMode eMode : { k_EFeedWhole, k_EFeedBytes } )
	{
		const ParseOutcome outcome = ParseJson( text, ParseOptions(), eMode );
		ASSERT_TRUE( outcome.bAccepted );
		// The opening, the string and the closing. It is an ASSERT because the next lines index
		// the string event.
		ASSERT_EQ( 3u, outcome.events.size() );
		// One prefix letter plus two digits for each of 102400 + 2 bytes, which is 204805.
		EXPECT_EQ( 1 + 2 * ( 100 * 1024 + 2 ), ( int )outcome.events[ 1 ].size() );
		EXPECT_EQ( "c3a9", outcome.events[ 1 ].substr( outcome.events[ 1 ].size() - 4 ) );
	}
}

namespace
{
// Heap hooks that count. The hooks get no context pointer, so the counters are static and shared
// by all runs.
struct CountingHeap
{
	static inline int s_nLive = 0;
	static inline int s_nCalls = 0;
	static inline int s_nFailAt = -1; // the allocation (counting from 0) that fails

	static void *Allocate( size_t cub )
	{
		// The count before the increment is compared, so s_nFailAt 0 fails the first call. A
		// failed call still counts as a call but not as a live block.
		if ( s_nCalls++ == s_nFailAt )
			return nullptr;
		++s_nLive;
		return malloc( cub );
	}
	static void Free( void *p )
	{
		// Every call lowers the count, even one with null, so it returns to 0 only when the frees
		// match the successful allocations.
		--s_nLive;
		free( p );
	}
};

// Resets the counters at the start and leaves them alone at the end, so the caller can read
// s_nCalls and s_nLive afterwards.
EJsonParserError ParseWithCountingHeap( const std::string &text, int nDepth, int nFailAt )
{
	CountingHeap::s_nLive = 0;
	CountingHeap::s_nCalls = 0;
	CountingHeap::s_nFailAt = nFailAt;
	JsonParserConfig config;
	JsonParserInitConfig( &config );
	config.nDepth = nDepth;
	config.pfnAllocate = CountingHeap::Allocate;
	config.pfnFree = CountingHeap::Free;
	JsonPushParser *pParser = JsonParserCreate( &config );
	// Without a parser there is nothing to ask for an error, so a null result is reported as out
	// of memory.
	if ( !pParser )
		return k_EJsonParserErrorOutOfMemory;
	// The results of feeding and finishing are not needed here, because the error is read from the
	// parser afterwards.
	JsonParserFeed( pParser, text.data(), text.size() );
	JsonParserDone( pParser );
	const EJsonParserError eError = JsonParserGetError( pParser );
	JsonParserDestroy( pParser );
	return eError;
}
} // namespace

TEST( JsonPushParser, AllocatesOnlyThroughItsHooks )
{
	// A long string and deep nesting make the buffer and the stack grow; everything is given back.
	const std::string text = std::string( 500, '[' ) + "\"" + std::string( 10000, 'x' ) + "\"" + std::string( 500, ']' );
	EXPECT_EQ( k_EJsonParserErrorNone, ParseWithCountingHeap( text, -1, -1 ) );
	EXPECT_GE( CountingHeap::s_nCalls, 4 );
	EXPECT_EQ( 0, CountingHeap::s_nLive );

	// Each allocation failing in turn: creation answers null, growth fails with error 10, nothing leaks.
	const int nCalls = CountingHeap::s_nCalls;
	// nCalls is a copy because each run resets the counter. The text and settings are the same as
	// in the first run, so each number names an allocation that really happens.
	for ( int nFail = 0; nFail < nCalls; ++nFail )
	{
		SCOPED_TRACE( nFail );
		EXPECT_EQ( k_EJsonParserErrorOutOfMemory, ParseWithCountingHeap( text, -1, nFail ) );
		EXPECT_EQ( 0, CountingHeap::s_nLive );
	}

	// A limited stack beyond the inline one is allocated at creation.
	EXPECT_EQ( k_EJsonParserErrorNone, ParseWithCountingHeap( "[]", 1000, -1 ) );
	EXPECT_EQ( 2, CountingHeap::s_nCalls );
	// Call 1 is the second allocation, the one for the stack. The parser's own block was already
	// handed out by then and has to be given back.
	EXPECT_EQ( k_EJsonParserErrorOutOfMemory, ParseWithCountingHeap( "[]", 1000, 1 ) );
	EXPECT_EQ( 0, CountingHeap::s_nLive );
}

TEST( JsonPushParser, FeedStopsAtATerminatingZero )
{
	JsonPushParser *pParser = JsonParserCreate( nullptr );
	// The length 4 covers the three characters and the literal's own terminator, which is accepted
	// as the end of the text.
	EXPECT_NE( 0, JsonParserFeed( pParser, "[1]", 4 ) ); // the 0 after the text
	EXPECT_TRUE( JsonParserDone( pParser ) );
	JsonParserDestroy( pParser );

	pParser = JsonParserCreate( nullptr );
	// Here a ']' follows the zero within the given length, and the feed is refused.
	EXPECT_EQ( 0, JsonParserFeed( pParser, "[1]\0]", 5 ) );
	EXPECT_EQ( k_EJsonParserErrorInvalidChar, JsonParserGetError( pParser ) );
	EXPECT_EQ( 0, JsonParserFeedChar( pParser, ']' ) ); // an error stays
	EXPECT_FALSE( JsonParserDone( pParser ) );
	JsonParserDestroy( pParser );

	pParser = JsonParserCreate( nullptr );
	// A negative character is an error, not a mark for the end of input.
	EXPECT_EQ( 0, JsonParserFeedChar( pParser, -1 ) );
	EXPECT_EQ( k_EJsonParserErrorInvalidChar, JsonParserGetError( pParser ) );
	JsonParserDestroy( pParser );
}

// The point is converted with the locale that is current when the parser is made.
TEST( JsonPushParser, FractionsReadTheSameUnderACommaLocale )
{
	// The locale is built in a scratch directory, so the machine need not have it installed.
	CScratchDir dir;
	ASSERT_TRUE( dir.IsValid() );
	const std::string command = "localedef -i de_DE -f UTF-8 " + dir.Path( "de_DE.UTF-8" ) + " >/dev/null 2>&1";
	if ( system( command.c_str() ) != 0 )
		GTEST_SKIP() << "localedef could not build de_DE.UTF-8";
	// glibc looks for locales in LOCPATH, so it has to be set before setlocale is called.
	CScopedEnv locpath( "LOCPATH", dir.Dir().c_str() );
	// Copied into a string, because a later setlocale call may overwrite the text that the
	// returned pointer refers to.
	const std::string previous = setlocale( LC_NUMERIC, nullptr );
	ASSERT_NE( nullptr, setlocale( LC_NUMERIC, "de_DE.UTF-8" ) );
	EXPECT_STREQ( ",", localeconv()->decimal_point );
	const ParseOutcome converted = ParseJson( "[1.5,-2.25e1]", ParseOptions() );
	ParseOptions manual;
	manual.bManualFloats = true;
	const ParseOutcome text = ParseJson( "[1.5]", manual );
	// The locale belongs to the whole process, so it is put back before the results are checked.
	setlocale( LC_NUMERIC, previous.c_str() );

	char szExpected[ 64 ];
	uint64_t unOne, unTwo;
	// -2.25e1 is -22.5. Both values are exact in binary, so their bits can be compared.
	const double dOne = 1.5, dTwo = -22.5;
	memcpy( &unOne, &dOne, 8 );
	memcpy( &unTwo, &dTwo, 8 );
	snprintf( szExpected, sizeof( szExpected ), "[ f%016llx f%016llx ]", ( unsigned long long )unOne, ( unsigned long long )unTwo );
	EXPECT_EQ( szExpected, Join( converted.events ) );
	EXPECT_EQ( "[ f:1.5 ]", Join( text.events ) );
}
