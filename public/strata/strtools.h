// String tools: the bounded Q_ family used everywhere in place of the C library's unbounded string calls.
// Every function that writes into a caller's buffer takes its size in bytes (terminator included), never
// writes past it and always terminates; no function keeps state, so all are safe on distinct buffers from
// any thread. Byte strings are ASCII or UTF-8 (nothing here decodes UTF-8 except the Unicode clean-up);
// wide strings are 32-bit wchar_t. Misuse is reported by non-fatal assertions, after which the call goes on.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cwchar>

#include "strata/strtools_number.h"
#include "strata/strtools_path.h"
#include "strata/strtools_url.h"

class CUtlBuffer;
class CUtlString;
class CUtlStringBuilder;
template < class T >
class CUtlMemory;
template < class T, class A >
class CUtlVector;

#define Q_PRINTF_FORMAT( fmtIndex, firstArg ) __attribute__( ( format( printf, fmtIndex, firstArg ) ) )

inline bool Q_isempty( const char *pch )
{
	return pch == nullptr || pch[0] == '\0';
}

// ---------------------------------------------------------------------------------------------
// Bounded copying and appending

// At most maxLen-1 characters, always terminated; maxLen 0 writes nothing.
void Q_strncpy( char *pDest, const char *pSrc, size_t maxLen );
// Appends after the string already in pDest, which must be terminated inside destSize.
void Q_strcat( char *pDest, const char *pSrc, int destSize );
// Appends at most maxCharsToCopy characters (all when negative), cut to fit destBufferSize; returns pDest.
char *Q_strncat( char *pDest, const char *pSrc, size_t destBufferSize, int maxCharsToCopy );
// Wide copies: Q_wcsncpy and Q_wcscat count bytes, Q_wcsncat counts characters.
void Q_wcsncpy( wchar_t *pDest, const wchar_t *pSrc, int maxLenInBytes );
void Q_wcscat( wchar_t *pDest, const wchar_t *pSrc, int maxLenInBytes );
wchar_t *Q_wcsncat( wchar_t *pDest, const wchar_t *pSrc, size_t destSizeInChars, int maxCharsToCopy );

// Copies pSrc to pDest + *pPos and leaves *pPos at the terminator written; maxCount < 0 means no limit.
void Q_AppendToBuffer( char *pDest, const char *pSrc, size_t destCapacity, size_t *pPos, ptrdiff_t maxCount );
// Same copy, but *pPos advances by the full length asked for, so *pPos >= destCapacity tells the caller
// the text was cut and how much room it needed; destCapacity 0 only measures.
void Q_AppendToBufferMeasured( char *pDest, const char *pSrc, size_t destCapacity, size_t *pPos, ptrdiff_t maxCount );
// Appends pSrc at pDest inside pBuffer; returns a pointer to the terminator written.
char *Q_AppendAtPointer( char *pBuffer, char *pDest, const char *pSrc, size_t bufferSize );

// A new[] copy of at most maxLen characters (-1: all) from the standard heap; release with delete[].
char *Q_strndup( const char *pStr, int maxLen );
void *Q_memcpy( void *pDest, const void *pSrc, size_t count );

// ---------------------------------------------------------------------------------------------
// Formatting: return the characters written, cut to bufferLen-1 when the output did not fit.

int Q_snprintf( char *pDest, size_t bufferLen, const char *pFormat, ... ) Q_PRINTF_FORMAT( 3, 4 );
int Q_vsnprintf( char *pDest, size_t bufferLen, const char *pFormat, va_list args ) Q_PRINTF_FORMAT( 3, 0 );
// *pbTruncated (may be null) tells whether the output was cut or the C library failed.
int Q_vsnprintfRet( char *pDest, size_t bufferLen, const char *pFormat, va_list args, bool *pbTruncated ) Q_PRINTF_FORMAT( 3, 0 );
// maxLen counts wide characters.
int Q_vsnwprintf( wchar_t *pDest, size_t maxLen, const wchar_t *pFormat, va_list args );
// Format after the text already in pDest; return the characters appended, -1 when pDest is not
// terminated within maxLen.
int Q_snprintfcat( char *pDest, int maxLen, const char *pFormat, ... ) Q_PRINTF_FORMAT( 3, 4 );
int Q_vsnprintfcat( char *pDest, int maxLen, const char *pFormat, va_list args ) Q_PRINTF_FORMAT( 3, 0 );
// Formats at the cursor pDest of a maxLen-byte buffer starting at pBufferStart; returns the new cursor
// (the terminator written), or pDest unchanged when the cursor has no room.
char *Q_snprintfAtCursor( const char *pBufferStart, char *pDest, int maxLen, const char *pFormat, ... ) Q_PRINTF_FORMAT( 4, 5 );

// A fixed text buffer filled by a printf-style Format; owns no heap memory.
template < int N >
class CFormatBufferN
{
public:
	CFormatBufferN() { m_szText[ 0 ] = '\0'; }

	int Format( const char *pFormat, ... ) Q_PRINTF_FORMAT( 2, 3 )
	{
		va_list args;
		va_start( args, pFormat );
		m_nLength = Q_vsnprintfRet( m_szText, N, pFormat, args, nullptr );
		va_end( args );
		m_szText[ N - 1 ] = '\0';
		return m_nLength;
	}

	const char *Get() const { return m_szText; }
	operator const char *() const { return m_szText; }
	int Length() const { return m_nLength; }

	char m_szText[ N ];
	int32_t m_nLength = 0;
};

using CFormatBuffer256 = CFormatBufferN< 256 >;
using CFormatBuffer1024 = CFormatBufferN< 1024 >;

// ---------------------------------------------------------------------------------------------
// Comparison. Q_strnicmp/Q_stricmp fold ASCII towards upper case regardless of locale; the caseless
// searches fold each byte through the current locale's tolower. Results marked "sign" are -1, 0 or 1.

int Q_strncmp( const char *s1, const char *s2, size_t count ); // sign; count 0 -> 0
int Q_strnicmp( const char *s1, const char *s2, size_t n );    // sign; n 0 -> 0; (size_t)-1 -> whole strings
int Q_stricmp( const char *s1, const char *s2 );               // sign
int Q_PathCompareCaseless( const char *s1, const char *s2 );   // sign; '\\' counts as '/'
int Q_wcsicmp( const wchar_t *s1, const wchar_t *s2 );         // sign; towupper
int Q_wcsnicmp( const wchar_t *s1, const wchar_t *s2, int n ); // sign; n < 1 -> 0
// 0 when one string is a prefix of the other, else the difference of the first differing bytes.
int Q_CompareCommonPrefix( const char *pStr1, const char *pStr2 );
int Q_CompareCommonPrefixCaseless( const char *pStr1, const char *pStr2 );

// ---------------------------------------------------------------------------------------------
// Prefix, suffix and substring search

// Just past prefix when str begins with it, else null; an empty prefix gives str.
const char *Q_AfterPrefix( const char *str, const char *prefix );
const char *Q_AfterPrefixCaseless( const char *str, const char *prefix );
// Where suffix begins when str ends with it, else null.
const char *Q_SuffixStart( const char *str, const char *suffix );
const char *Q_SuffixStartCaseless( const char *str, const char *suffix );
// Caseless substring search; unlike strstr an empty text or an empty search gives null.
const char *Q_stristr( const char *pStr, const char *pSearch );
// As Q_stristr, with the whole match inside the first n characters.
const char *Q_strnistr( const char *pStr, const char *pSearch, int n );
// Last caseless occurrence; an empty needle gives the haystack's terminator.
const char *Q_StriRStr( const char *pchHaystack, const char *pchNeedle );
const char *Q_strnchr( const char *pStr, char c, int n );
// Index of the first NUL within maxLen bytes, -1 when there is none.
int Q_TerminatorIndex( const char *pStr, int maxLen );
int Q_StrFind( const char *pchString, const char *pchSearch ); // index or -1
int Q_StrFindChar( const char *pchString, char c );           // index or -1

// ---------------------------------------------------------------------------------------------
// Case

int Q_tolower( int c ); // ASCII only
int Q_toupper( int c ); // ASCII only
char *Q_strlower( char *pch ); // ASCII, in place
char *Q_strupper( char *pch ); // ASCII, in place
char *Q_strlwr( char *pch );   // locale tolower per byte, in place; null passes through
char *Q_strupr( char *pch );   // locale toupper per byte, in place; null passes through
bool Q_IsLowerCase( const char *pch ); // no ASCII A-Z in it

// ---------------------------------------------------------------------------------------------
// Character classes (code points)

bool Q_IsInvisibleChar( uint32_t c );
bool Q_IsUnderscoreLike( uint32_t c );
bool Q_IsBidiFormatChar( uint32_t c );
bool Q_iswspace( uint32_t c );
// Up to 0xFF exactly blank and TAB..FF (not CR, U+0085, U+00A0); above, the C library's iswspace.
bool Q_IsSpace( uint32_t c );
// Classify the UTF-8 character at p; *pLen (when given) receives its length in bytes, 0 when it does not
// decode.
bool Q_IsValidHostNameChar( const char *p, int *pLen );
bool Q_IsValidURLChar( const char *p, int *pLen );

// ---------------------------------------------------------------------------------------------
// Trimming and stripping of byte strings, in place

int Q_StrTrim( char *pch );    // isspace at both ends; returns the new length
int Q_TrimSpaces( char *pch ); // blanks (0x20) only at both ends; returns the new length
void Q_StripTrailingWhitespace( char *pch ); // null is ignored
void Q_RemoveCharacter( char *pch, char c );
void Q_ReplaceCharacter( char *pch, char cFrom, char cTo );

// ---------------------------------------------------------------------------------------------
// Unicode clean-up of UTF-8 strings in place; each returns true when the string changed. A rewritten
// string comes back with '?' in place of any invalid UTF-8 sequence it held.

bool Q_TrimWhitespace( char *pch );
bool Q_TrimInvisibleAndWhitespace( char *pch );
bool Q_StripControlCharacters( char *pch );
bool Q_StripInvisibleCharacters( char *pch );

// The same on wide strings.
bool Q_TrimWhitespaceW( wchar_t *pwch );
bool Q_TrimInvisibleAndWhitespaceW( wchar_t *pwch );
bool Q_StripControlCharactersW( wchar_t *pwch );

// Runs a UTF-32 step over a UTF-8 string: the step gets the string, a scratch of (strlen + 1) x 4 bytes
// (stack up to 4096 bytes, heap above), the string's byte length and the scratch size in bytes.
typedef bool ( *UTF32FilterStep_t )( char *pch, wchar_t *pScratch, int cubString, int cubScratch );
bool Q_RunUTF32Filter( char *pch, UTF32FilterStep_t pfnStep );

// ---------------------------------------------------------------------------------------------
// Names for display and sorting

// Past a leading "the ", "an " or "a " (ASCII-caseless); null stays null.
const char *Q_SkipArticle( const char *pch );
const wchar_t *Q_SkipArticleW( const wchar_t *pwch );
// Stores the sort form of a name in out and returns true when it differs from the name; else false and
// out is left untouched.
bool Q_MakeSortName( const char *pch, CUtlString &out );
// Copies with Cyrillic/Greek look-alike letters replaced by ASCII; returns the characters written.
int Q_ReplaceLookalikeLetters( const char *pch, char *pOut, int outSize );

// ---------------------------------------------------------------------------------------------
// Command-line text. Command-line white space is exactly blank, tab and line feed. The tokenisers
// empty args first; maxArgs -1 means no limit, and when the limit is reached *ppRest (when given)
// receives the rest of the text after its leading white space (at the end: the terminator).

void Q_TokenizeCommandLine( const char *pText, CUtlVector< CUtlString, CUtlMemory< CUtlString > > &args, int maxArgs = -1,
	const char **ppRest = nullptr );
// Double quotes only; runs of backslashes before a double quote are halved.
void Q_TokenizeWindowsCommandLine( const char *pText, CUtlVector< CUtlString, CUtlMemory< CUtlString > > &args, int maxArgs = -1,
	const char **ppRest = nullptr );
// Append pArg quoted (POSIX single quotes / Windows double quotes) after a separating space when pDest
// is not empty and does not end with one; return the characters added, 0 with pDest unchanged when it
// does not fit (maxLen counts the terminator).
int Q_AppendShellQuotedArg( char *pDest, size_t maxLen, const char *pArg );
int Q_AppendWindowsQuotedArg( char *pDest, size_t maxLen, const char *pArg );
// The same onto a builder; returns how much it grew (0 on failure or for a null pArg).
size_t Q_AppendQuotedArgument( CUtlStringBuilder &sb, const char *pArg, bool bWindowsStyle );
// Backslash before each backslash, double quote and '$' (bForDoubleQuotes) or each backslash and single
// quote; false when the copy was cut.
bool Q_BackslashEscape( char *pDest, int destSize, const char *pSrc, bool bForDoubleQuotes );

// Wildcards: '*' any run, '?' any one character, no escape; caseless means ASCII folding.
bool Q_WildcardMatch( const char *pPattern, const char *pText, bool bCaseSensitive );
// Host-name form: ASCII-caseless, '*' does not cross a '.' unless it ends the pattern; '?' is literal.
bool Q_WildcardCompareNoDots( const char *pPattern, const char *pText );

// ---------------------------------------------------------------------------------------------
// Splitting, joining, substitution and slices. Separators are found caselessly (Q_stristr); at one
// position the separator listed first wins. ppScratch is caller memory for nSeparators pointers.

void Q_SplitString( const char *pString, const char **ppSeparators, const char **ppScratch, int nSeparators,
	CUtlVector< CUtlString, CUtlMemory< CUtlString > > &out, bool bIncludeEmptyStrings = false );
// Each piece is a new[] array from the standard heap; the caller delete[]s them.
void Q_SplitStringToPointers( const char *pString, const char **ppSeparators, const char **ppScratch, int nSeparators,
	CUtlVector< char *, CUtlMemory< char * > > &out, bool bIncludeEmptyStrings = false );
// Pieces without empties, and after each piece the separator text that followed it (adjacent separators
// joined into one entry). separators is not emptied first.
void Q_SplitStringKeepSeparators( const char *pString, const char **ppSeparators, int nSeparators,
	CUtlVector< CUtlString, CUtlMemory< CUtlString > > &pieces, CUtlVector< CUtlString, CUtlMemory< CUtlString > > &separators );
CUtlString Q_JoinStrings( const CUtlVector< const char *, CUtlMemory< const char * > > &items, const char *pSeparator );
void Q_JoinInts( char sep, const CUtlVector< int32_t, CUtlMemory< int32_t > > &values, CUtlString &out );
void Q_JoinUInts( char sep, const CUtlVector< uint32_t, CUtlMemory< uint32_t > > &values, CUtlString &out );
void Q_JoinUInt64s( char sep, const CUtlVector< uint64_t, CUtlMemory< uint64_t > > &values, CUtlString &out );
CUtlString Q_JoinInts( char sep, const CUtlVector< int32_t, CUtlMemory< int32_t > > &values );
CUtlString Q_JoinUInts( char sep, const CUtlVector< uint32_t, CUtlMemory< uint32_t > > &values );
CUtlString Q_JoinUInt64s( char sep, const CUtlVector< uint64_t, CUtlMemory< uint64_t > > &values );
// Tokens cut at sep, empty ones skipped, trimmed and read with Q_atoi; returns the count.
int Q_SplitStringToIntVector( const char *pString, char sep, CUtlVector< int, CUtlMemory< int > > &out );
// pItem as a whole item of the comma list (caseless, no trimming).
bool Q_IsInCommaList( const char *pItem, const char *pList );

// Replaces at most nMaxReplacements matches (<= 0: all); false when the result was cut. An empty match
// copies the input unchanged.
bool Q_StrSubst( const char *pIn, const char *pMatch, const char *pReplacement, int nMaxReplacements, char *pOut, int outLen,
	bool bCaseSensitive );
bool Q_StrSubstInPlace( char *pBuf, int bufSize, const char *pMatch, const char *pReplacement, bool bCaseSensitive );
// Characters start..end-1; negative indices count from the end (-n is n), an end above n wraps.
void Q_StrSlice( const char *pStr, int start, int end, char *pDest, int destSize );
// The first nChars characters (negative: all but the last -nChars; above n wraps).
void Q_StrLeft( const char *pStr, int nChars, char *pDest, int destSize );
// The last nChars characters (zero or negative: all but the first -nChars).
void Q_StrRight( const char *pStr, int nChars, char *pDest, int destSize );

// ---------------------------------------------------------------------------------------------
// CJK line breaking (CJK: U+2E80 to U+9FFF) and edit distance

bool Q_IsCJKChar( wchar_t c );
bool Q_CanEndLineWith( wchar_t c );   // false for opening brackets, quotes, currency signs and the like
bool Q_CanStartLineWith( wchar_t c ); // false for closing brackets, small kana, stops, marks and the like
bool Q_IsRepeatBreakable( wchar_t c ); // false for '-', '.' and U+3002, which must not be split when repeated
// Whether a line may break between prev and next (0: the end of the text). Between two characters
// outside the CJK range the answer is false: word breaks there are the caller's business.
bool Q_IsLineBreakAllowed( wchar_t prev, wchar_t next );
// Edit distance counted in code points. Invalid UTF-8 in either string is reported and answers
// 0x7fffffff with *pbError set; pbError may be null.
int Q_LevenshteinDistance( const CUtlString &s1, const CUtlString &s2, bool *pbError );

// ---------------------------------------------------------------------------------------------
// HTML text. The copies read exactly nSrcLen bytes of pSrc and cut their output at nDestSize - 1.

// Replaces '"', '\'', '<', '>' and '&' by entities, and with bEscapeWhitespace a blank by "&nbsp;" and a
// line feed by "<br>". True when the whole output is shorter than nDestSize - 1; false when it was cut
// (possibly inside an entity) or exactly filled the room.
bool Q_HTMLEscape( char *pDest, int nDestSize, const char *pSrc, int nSrcLen, bool bEscapeWhitespace );
// The same into buf, which is emptied first; pass a text-mode buffer (a binary one puts a NUL after each
// entity). Returns true.
bool Q_HTMLEscapeToBuffer( CUtlBuffer &buf, const char *pSrc, bool bEscapeWhitespace );
// Decodes "&#65;", "&#x41;" and the named entities of the HTML 4 Latin-1 set (and a few more) to UTF-8;
// "&nbsp;" gives a plain blank. Anything else, code point 0 included, stays as it is. Returns true.
bool Q_HTMLUnescape( char *pDest, int nDestSize, const char *pSrc, int nSrcLen );
// Drops every "[...]" and collapses white space to single blanks (none at the start). Returns true.
bool Q_StripBracketTags( char *pDest, int nDestSize, const char *pSrc, int nSrcLen );
// Plain text of at most nMaxChars visible characters (then "..."): comments, scripts and tags that are not
// allowed are dropped, allowed tags are kept and closed at the end, list items become "* " bullets and
// white space collapses. A NUL ends the text put into out.
void Q_HTMLToSummaryText( CUtlBuffer &out, const char *pHTML, const char **ppAllowedTags, int nAllowedTags, const char **ppSelfClosingTags,
	int nSelfClosingTags, int nMaxChars );
// The same with "br" and "img" as the self-closing tags.
void Q_HTMLToSummaryTextBasic( CUtlBuffer &out, const char *pHTML, const char **ppAllowedTags, int nAllowedTags, int nMaxChars );

// ---------------------------------------------------------------------------------------------
// UUID text. Flags select the form: 0 "{8-4-4-4-12}" (38 characters), 1 the same (reading also accepts
// form 2), 2 "8-4-4-4-12" (36), 3 32 hex digits. Written upper case, read in either case. Other flags are
// reported and fail.

struct UUID_t
{
	uint32_t m_unFirst;
	uint16_t m_usSecond;
	uint16_t m_usThird;
	uint8_t m_rgubRest[ 8 ];
};

// pOut is zeroed first; true when all eleven fields were read.
bool Q_ConvertStringToUUID( const char *pStr, int flags, UUID_t *pOut );
bool Q_ConvertStringToUUID( const wchar_t *pStr, int flags, UUID_t *pOut );
// False, nothing written, when bufSize (bytes, or wide characters) has no room for the form and its
// terminator.
bool Q_ConvertUUIDToString( const UUID_t *pIn, int flags, char *pBuf, int bufSize );
bool Q_ConvertUUIDToString( const UUID_t *pIn, int flags, wchar_t *pBuf, int bufSize );
