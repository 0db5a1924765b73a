/*
 * Turns the text of a localization file into language and token calls on a sink. Each reader
 * splits its encoding into key and value tokens held in fixed local buffers, then passes the key
 * and two conversion callables to CPairState, whose section flag decides what the pair means.
 * Nothing is kept from one call to the next. The strings given to the sink sit in the reader's
 * buffers and are overwritten by later pairs, so a sink must copy what it wants to keep.
 */
#include "glyphs2/src/localizationfile.h"

#include "glyphs2/src/widetoken.h"
#include "raro1/keyvalues.h"
#include "raro1/utlbuffer.h"
#include "strata/strtools.h"

namespace
{

constexpr int k_cubTokenParserBuffer = 256 * 1024;
constexpr char k_szEnglishPrefix[] = "[english]";

// The pairing rules shared by both encodings: keys outside the token section pick the language, open
// the section or end the file; inside it every pair is a token until "}" closes it.
class CPairState
{
public:
	CPairState( bool bEnglishFile, ILocalizationFileSink &sink ) : m_bEnglishFile( bEnglishFile ), m_Sink( sink ) {}

	// The value's wide form is made only when the pair becomes a token; false ends the file.
	template < class TMakeValue, class TMakeLanguage >
	bool OnPair( const char *pchKey, TMakeValue makeValue, TMakeLanguage makeLanguage )
	{
		// Opening braces need no case of their own, since each is used up as a value: "lang" "{"
		// matches no key word and is passed over, and "Tokens" "{" sets the flag.
		if ( !m_bInTokens )
		{
			if ( !Q_stricmp( pchKey, "Language" ) )
				m_Sink.OnFileLanguage( makeLanguage() );
			else if ( !Q_stricmp( pchKey, "Tokens" ) )
				m_bInTokens = true;
			else if ( !Q_stricmp( pchKey, "}" ) )
				return false;
			return true;
		}

		// The brace arrives as a key, so the token after it is consumed as its value. In "} }" the
		// second brace is therefore never seen as a key, and reading goes on outside the section.
		if ( !Q_stricmp( pchKey, "}" ) )
		{
			m_bInTokens = false;
			return true;
		}
		// sizeof counts the terminator, so one is taken off and the nine characters of the prefix
		// are compared.
		if ( !m_bEnglishFile && !Q_strnicmp( pchKey, k_szEnglishPrefix, sizeof( k_szEnglishPrefix ) - 1 ) )
			return true;
		m_Sink.OnToken( pchKey, makeValue() );
		return true;
	}

private:
	bool m_bEnglishFile;
	bool m_bInTokens = false;
	ILocalizationFileSink &m_Sink;
};

} // namespace

void ReadLocalizationFileUTF16( const uchar16 *pText, bool bEnglishFile, ILocalizationFileSink &sink )
{
	CPairState state( bEnglishFile, sink );
	uchar16 wszKey[ k_cchLocalizationKey ];
	uchar16 wszValue[ k_cchLocalizationValue ];
	char szKey[ k_cchLocalizationKey ];
	char szLanguage[ 64 ];
	wchar_t wszWideValue[ k_cchLocalizationValue ];

	const uchar16 *pos = pText;
	for ( ;; )
	{
		bool bQuoted = false;
		pos = ReadWideToken( pos, wszKey, k_cchLocalizationKey, &bQuoted );
		if ( !wszKey[ 0 ] )
			return;
		// Comments are known only where a key is expected.
		if ( wszKey[ 0 ] == u'/' && wszKey[ 1 ] == u'/' )
		{
			pos = SkipWideLine( pos );
			continue;
		}

		pos = ReadWideToken( pos, wszValue, k_cchLocalizationValue, &bQuoted );
		// An unquoted empty value is taken as the end of the text, and the key read before it is
		// dropped.
		if ( !wszValue[ 0 ] && !bQuoted )
			return;

		Q_UTF16ToUTF8( wszKey, szKey, sizeof( szKey ), k_EUnicodeConvertDefault );
		const auto makeValue = [ & ]() -> const wchar_t * {
			Q_UTF16ToUTF32( wszValue, wszWideValue, sizeof( wszWideValue ), k_EUnicodeConvertDefault );
			return wszWideValue;
		};
		const auto makeLanguage = [ & ]() -> const char * {
			Q_UTF16ToUTF8( wszValue, szLanguage, sizeof( szLanguage ), k_EUnicodeConvertDefault );
			return szLanguage;
		};
		if ( !state.OnPair( szKey, makeValue, makeLanguage ) )
			return;
	}
}

void ReadLocalizationFileUTF8( const char *pText, int cubText, bool bEnglishFile, ILocalizationFileSink &sink )
{
	CPairState state( bEnglishFile, sink );
	CUtlBuffer buf( pText, cubText, CUtlBuffer::TEXT_BUFFER | CUtlBuffer::READONLY_DATA );
	CKeyValuesTextParser parser( true, k_cubTokenParserBuffer );
	char szKey[ k_cchLocalizationKey ];
	char szValue[ k_cchLocalizationValue ];
	wchar_t wszValue[ k_cchLocalizationValue ];

	for ( ;; )
	{
		bool bQuoted = false;
		bool bConditional = false;
		const char *pchToken = KeyValues::ReadToken( buf, &bQuoted, true, &parser, &bConditional );
		if ( !pchToken || ( !*pchToken && !bQuoted ) )
			return;
		// The key is copied out before the value is read, because the next ReadToken uses the same
		// parser and may reuse its buffer.
		Q_strncpy( szKey, pchToken, sizeof( szKey ) );

		pchToken = KeyValues::ReadToken( buf, &bQuoted, true, &parser, &bConditional );
		if ( !pchToken || ( !*pchToken && !bQuoted ) )
			return;
		Q_strncpy( szValue, pchToken, sizeof( szValue ) );

		const auto makeValue = [ & ]() -> const wchar_t * {
			Q_UTF8ToUTF32( szValue, wszValue, sizeof( wszValue ), k_EUnicodeConvertDefault );
			return wszValue;
		};
		const auto makeLanguage = [ & ]() -> const char * { return szValue; };
		if ( !state.OnPair( szKey, makeValue, makeLanguage ) )
			return;
	}
}
