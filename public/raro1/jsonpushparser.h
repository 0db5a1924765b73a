// Character-at-a-time JSON parser: the caller pushes text in pieces of any size and gets every value,
// key and container boundary through a callback as soon as it is complete. A document is an object or
// an array. Block comments are read only when allowed. Memory comes only from the two allocation hooks
// (the C library's malloc and free by default). A parser belongs to one thread; it reads the locale's
// decimal point when it is created and converts fractions with it.
#pragma once

#include <cstddef>
#include <cstdint>

// What the callback is told; the value pointer it gets depends on the type.
enum EJsonValueType
{
	k_EJsonValueArrayBegin = 1,  // no value
	k_EJsonValueArrayEnd = 2,    // no value
	k_EJsonValueObjectBegin = 3, // no value
	k_EJsonValueObjectEnd = 4,   // no value
	k_EJsonValueInteger = 5,     // const int64_t *
	k_EJsonValueFloat = 6,       // const double *, or const JsonParserText * with floats handled manually
	k_EJsonValueNull = 7,        // no value
	k_EJsonValueTrue = 8,        // no value
	k_EJsonValueFalse = 9,       // no value
	k_EJsonValueString = 10,     // const JsonParserText *
	k_EJsonValueKey = 11,        // const JsonParserText *
};

enum EJsonParserError
{
	k_EJsonParserErrorNone = 0,
	k_EJsonParserErrorInvalidChar = 1,
	k_EJsonParserErrorInvalidKeyword = 2,
	k_EJsonParserErrorInvalidEscapeSequence = 3,
	k_EJsonParserErrorInvalidUnicodeSequence = 4,
	k_EJsonParserErrorInvalidNumber = 5,
	k_EJsonParserErrorNestingDepthReached = 6,
	k_EJsonParserErrorUnbalancedCollection = 7,
	k_EJsonParserErrorExpectedKey = 8,
	k_EJsonParserErrorExpectedColon = 9,
	k_EJsonParserErrorOutOfMemory = 10,
};

// A text handed to the callback: UTF-8, terminated; the length leaves the terminator out (the text
// may hold 0 bytes of its own from "\u0000").
struct JsonParserText
{
	const char *pchText;
	size_t cchText;
};

// Answers non-zero to go on; 0 stops the parse at that event.
typedef int ( *JsonParserCallback )( void *pContext, int nType, const void *pValue );

struct JsonParserConfig
{
	JsonParserCallback pfnCallback; // may be null
	void *pContext;
	// Positive: at most that many open containers; 0: one; negative: no limit.
	int32_t nDepth;
	int bAllowComments;        // non-zero reads /* ... */ between tokens
	int bHandleFloatsManually; // non-zero passes fractions and exponents as their text
	// Used only when both are given.
	void *( *pfnAllocate )( size_t cub );
	void ( *pfnFree )( void *pMemory );
};

struct JsonPushParser;

// No callback, depth 127, both flags clear, malloc and free; returns pConfig.
JsonParserConfig *JsonParserInitConfig( JsonParserConfig *pConfig );
// A null config takes the defaults. Null when an allocation fails.
JsonPushParser *JsonParserCreate( const JsonParserConfig *pConfig );
// Non-zero on success; 0 on an error (then every later call fails too) or when the callback stopped.
int JsonParserFeedChar( JsonPushParser *pParser, int ch );
// Feeds up to cchText bytes; a 0 byte is accepted only as the last one and ends the feed.
int JsonParserFeed( JsonPushParser *pParser, const char *pchText, size_t cchText );
// True when one whole document (or nothing) was read; else error 7.
bool JsonParserDone( JsonPushParser *pParser );
void JsonParserDestroy( JsonPushParser *pParser );
// The first error met, k_EJsonParserErrorNone while there is none.
EJsonParserError JsonParserGetError( const JsonPushParser *pParser );
