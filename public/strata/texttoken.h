// Break-set tokenizer over NUL-terminated text: white space and "//" and "/* */" comments are
// skipped, a double-quoted string (no escapes) is one token, a break character is a token by itself,
// anything else runs to white space or a break character. Never writes past the caller's buffer.
// Safe on any thread; the two shared break sets are built once on first use.
#pragma once

#include <cstddef>

struct BreakCharSet
{
	bool rgbBreak[ 256 ];
};

// Clears every flag, then sets those of the characters of pszChars. Null arguments do nothing.
void BreakCharSetBuild( BreakCharSet *pSet, const char *pszChars );
// The default set: { } ( ) ' : ; the configuration-file set is the same without ':'.
const BreakCharSet *DefaultBreakCharSet();
const BreakCharSet *ConfigBreakCharSet();

// Copies the next token into pszToken (cut to cubToken - 1 characters; the rest of the token is
// consumed) and returns the position just after it; null when pszText is null or holds no further
// token. *pbWasQuoted (may be null) tells whether the token was quoted. pBreakSet null: the default set.
const char *ParseTextToken( const char *pszText, char *pszToken, size_t cubToken, bool *pbWasQuoted, const BreakCharSet *pBreakSet );
const char *ParseTextTokenDefault( const char *pszText, char *pszToken, size_t cubToken, bool *pbWasQuoted );

template < size_t N >
inline const char *ParseTextToken( const char *pszText, char ( &szToken )[ N ], bool *pbWasQuoted, const BreakCharSet *pBreakSet )
{
	return ParseTextToken( pszText, szToken, N, pbWasQuoted, pBreakSet );
}
