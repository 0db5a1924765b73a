// Names for display and sorting: leading articles, the sort form of a name, look-alike letters.

#include "strata/strtools.h"

#include <cctype>
#include <cstring>
#include <cwchar>

#include "raro1/utlmemory.h"
#include "raro1/utlstring.h"

namespace
{

// The trailing space is part of each entry, so an article is recognised only as a separate word:
// "another" and "Theory" are left alone.
const char *const k_rgpszArticles[] = { "the ", "an ", "a " };
const wchar_t *const k_rgpwszArticles[] = { L"the ", L"an ", L"a " };

// One two-byte UTF-8 sequence and the single ASCII letter that replaces it.
struct Lookalike_t
{
	unsigned char lead;
	unsigned char trail;
	char ascii;
};

// Cyrillic and Greek letters that pass for Latin ones in names.
constexpr Lookalike_t k_rgLookalikes[] = {
	{ 0xD0, 0xB5, 'e' }, // U+0435
	{ 0xD0, 0xBE, 'o' }, // U+043E
	{ 0xD0, 0xB0, 'a' }, // U+0430
	{ 0xD0, 0x85, 'S' }, // U+0405
	{ 0xCE, 0xBF, 'o' }, // U+03BF
};

} // namespace

// Returns a pointer into pch rather than a copy. The loop returns on the first hit, so at most one
// article is skipped.
const char *Q_SkipArticle( const char *pch )
{
	if ( pch == nullptr )
		return nullptr;
	for ( const char *pszArticle : k_rgpszArticles )
	{
		size_t len = strlen( pszArticle );
		if ( Q_strnicmp( pch, pszArticle, len ) == 0 )
			return pch + len;
	}
	return pch;
}

const wchar_t *Q_SkipArticleW( const wchar_t *pwch )
{
	if ( pwch == nullptr )
		return nullptr;
	for ( const wchar_t *pwszArticle : k_rgpwszArticles )
	{
		size_t len = wcslen( pwszArticle );
		if ( wcsncasecmp( pwch, pwszArticle, len ) == 0 )
			return pwch + len;
	}
	return pwch;
}

// Writes out and returns true only if the sort form differs from pch; otherwise out keeps its old
// value. "The !Game" loses four characters as an article, then the '!', and becomes "Game".
bool Q_MakeSortName( const char *pch, CUtlString &out )
{
	if ( pch == nullptr )
		return false;
	const char *pTrimmed = Q_SkipArticle( pch );

	// Non-ASCII bytes are dropped everywhere, leading punctuation until the first letter or digit.
	size_t len = strlen( pTrimmed );
	// Filtering only removes bytes, so the length after the article plus a terminator is enough.
	CUtlMemory< char > scratch( 0, int( len + 1 ) );
	char *pDest = scratch.Base();
	size_t copied = 0;
	for ( const char *pSrc = pTrimmed; *pSrc; ++pSrc )
	{
		unsigned char c = static_cast< unsigned char >( *pSrc );
		if ( c >= 0x80 )
			continue;
		if ( copied == 0 && !isalnum( c ) )
			continue;
		pDest[ copied++ ] = char( c );
	}
	pDest[ copied ] = '\0';

	// If no byte was kept, the text after the article is used unfiltered: "!!!" then equals the
	// input and gives false, while "The " gives an empty name and true.
	const char *pResult = copied ? pDest : pTrimmed;
	if ( pResult == pch || strcmp( pResult, pch ) == 0 )
		return false;
	out.SetValue( pResult );
	return true;
}

int Q_ReplaceLookalikeLetters( const char *pch, char *pOut, int outSize )
{
	if ( pch == nullptr || pOut == nullptr || outSize <= 0 )
		return 0;

	int written = 0;
	// One byte of outSize stays reserved for the terminator written after the loop.
	while ( *pch && written < outSize - 1 )
	{
		char replacement = '\0';
		for ( const Lookalike_t &lookalike : k_rgLookalikes )
		{
			// The second byte is read only when the first equals a lead byte and so is not the
			// terminator, which keeps the read inside the string.
			if ( static_cast< unsigned char >( pch[ 0 ] ) == lookalike.lead &&
				 static_cast< unsigned char >( pch[ 1 ] ) == lookalike.trail )
			{
				replacement = lookalike.ascii;
				break;
			}
		}
		if ( replacement )
		{
			pOut[ written++ ] = replacement;
			pch += 2;
		}
		else
		{
			pOut[ written++ ] = *pch++;
		}
	}
	pOut[ written ] = '\0';
	return written;
}
