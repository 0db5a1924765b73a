/*
 * Checks the two localization file readers against shared cases and the token file writer against
 * exact bytes. A recording sink joins the pairs it receives into one string such as "A=1|b=2", so
 * a case can compare names, values and order at once. The cases are written in UTF-8; the UTF-16
 * helper converts them first and then runs the other reader on the same text.
 */
#include "glyphs2/src/localizationfile.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "raro1/utlbuffer.h"

namespace
{

class CRecordingSink final : public ILocalizationFileSink
{
public:
	void OnFileLanguage( const char *pchLanguage ) override { m_strLanguage = pchLanguage; }
	void OnToken( const char *pchName, const wchar_t *pwchValue ) override
	{
		if ( !m_strTokens.empty() )
			m_strTokens += "|";
		// Large enough for the longest value a reader hands on: 2047 characters of at most four
		// UTF-8 bytes make 8188, plus the terminator.
		char szValue[ 8192 ];
		Q_UTF32ToUTF8( pwchValue, szValue, sizeof( szValue ), k_EUnicodeConvertDefault );
		m_strTokens += std::string( pchName ) + "=" + szValue;
		m_vecValues.push_back( pwchValue );
	}

	std::string m_strLanguage;
	std::string m_strTokens;
	std::vector< std::wstring > m_vecValues;
};

std::u16string ToUTF16( const std::string &text )
{
	// UTF-16 never needs more units than UTF-8 needs bytes, so the byte count plus one for the
	// terminator is enough room.
	std::u16string units( text.size() + 1, 0 );
	Q_UTF8ToUTF16( text.c_str(), units.data(), ( int )( units.size() * sizeof( char16_t ) ), k_EUnicodeConvertDefault );
	// Building the result from the pointer ends it at the first zero and drops the unused places
	// behind it.
	return std::u16string( units.c_str() );
}

CRecordingSink ReadUTF16( const std::string &text, bool bEnglishFile )
{
	CRecordingSink sink;
	const std::u16string units = ToUTF16( text );
	ReadLocalizationFileUTF16( units.c_str(), bEnglishFile, sink );
	return sink;
}

CRecordingSink ReadUTF8( const std::string &text, bool bEnglishFile )
{
	CRecordingSink sink;
	ReadLocalizationFileUTF8( text.c_str(), ( int )text.size(), bEnglishFile, sink );
	return sink;
}

// Each case runs through both readers; where the two forms differ the case says so.
TEST( LocalizationFile, PairingRulesInBothEncodings )
{
	struct Case
	{
		const char *pszName;
		const char *pszText;
		bool bEnglishFile;
		const char *pszTokensUTF16;
		const char *pszTokensUTF8;
	};
	// In the closing case, "} }" shuts the section and the second "Tokens" opens it again. After B
	// the brace takes "x" as its value and closes the section once more. The next key is the
	// quoted "}", now outside the section, so the file ends there and C is not reported.
	const Case cases[] = {
		{ "key words in any case", "\"lang\" { \"LANGUAGE\" \"German\" \"tokens\" { \"A\" \"1\" \"b\" \"2\" } }", false, "A=1|b=2", "A=1|b=2" },
		{ "[english] pairs skipped in other files", "\"lang\" { \"Tokens\" { \"[english]A\" \"x\" \"A\" \"y\" \"[ENGLISH]B\" \"z\" } }", false, "A=y", "A=y" },
		{ "[english] pairs kept in English files", "\"lang\" { \"Tokens\" { \"[english]A\" \"x\" \"A\" \"y\" } }", true, "[english]A=x|A=y", "[english]A=x|A=y" },
		{ "closing pair ends the section, a later } key ends the file",
		  "\"lang\" { \"Tokens\" { \"A\" \"1\" } } \"Tokens\" { \"B\" \"2\" } \"x\" \"}\" \"y\" \"Tokens\" { \"C\" \"3\" }", false, "A=1|B=2",
		  "A=1|B=2" },
		{ "pairs outside the section are passed over", "\"lang\" { \"A\" \"1\" \"Tokens\" { \"B\" \"2\" } }", false, "B=2", "B=2" },
		{ "quoted empty value is a value", "\"Tokens\" { \"A\" \"\" \"B\" \"2\" }", false, "A=|B=2", "A=|B=2" },
		{ "missing value ends reading", "\"Tokens\" { \"A\" \"1\" \"B\"", false, "A=1", "A=1" },
		{ "quoted empty key ends only the UTF-16 form", "\"Tokens\" { \"A\" \"1\" \"\" \"v\" \"B\" \"2\" }", false, "A=1", "A=1|=v|B=2" },
		{ "unquoted tokens", "lang { Tokens { A one B two } }", false, "A=one|B=two", "A=one|B=two" },
		{ "comment where a key is expected", "\"Tokens\" {\n// \"A\" \"1\"\n\"B\" \"2\" }", false, "B=2", "B=2" },
		{ "escapes in quoted values", "\"Tokens\" { \"A\" \"x\\ny\" \"B\" \"say \\\"hi\\\"\" }", false, "A=x\ny|B=say \"hi\"", "A=x\ny|B=say \"hi\"" },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszName );
		EXPECT_EQ( ReadUTF16( c.pszText, c.bEnglishFile ).m_strTokens, c.pszTokensUTF16 );
		EXPECT_EQ( ReadUTF8( c.pszText, c.bEnglishFile ).m_strTokens, c.pszTokensUTF8 );
	}
}

TEST( LocalizationFile, FileLanguageIsReported )
{
	// The two escaped bytes are one non-ASCII letter in UTF-8. The UTF-16 run converts it there
	// and back, so both readers must report the same bytes.
	const std::string text = "\"lang\" { \"Language\" \"Deutsch \xC3\xBC\" \"Tokens\" { } }";
	EXPECT_EQ( ReadUTF16( text, false ).m_strLanguage, "Deutsch \xC3\xBC" );
	EXPECT_EQ( ReadUTF8( text, false ).m_strLanguage, "Deutsch \xC3\xBC" );
}

TEST( LocalizationFile, LongNamesAndValuesAreCut )
{
	// Both lengths lie above the readers' limits, so the name must come back with 127 bytes and
	// the value with 2047.
	const std::string strName( 200, 'n' );
	const std::string strValue( 3000, 'v' );
	const std::string text = "\"Tokens\" { \"" + strName + "\" \"" + strValue + "\" }";

	const CRecordingSink utf8 = ReadUTF8( text, false );
	EXPECT_EQ( utf8.m_strTokens, std::string( 127, 'n' ) + "=" + std::string( 2047, 'v' ) );

	// The UTF-16 form cuts a token at its room and reads the rest as the next token, so the pairs
	// after an over-long token shift; the first token still holds the cut name and value.
	const std::string text16 = "\"Tokens\" { \"A\" \"" + strValue + "\" }";
	const CRecordingSink utf16 = ReadUTF16( text16, false );
	// Stops the test here if no token arrived, since the next line reads the first element.
	ASSERT_FALSE( utf16.m_vecValues.empty() );
	EXPECT_EQ( utf16.m_vecValues[ 0 ], std::wstring( 2047, L'v' ) );
	// Only the start is compared, because the 953 characters left over from the value are read on
	// as further tokens.
	EXPECT_EQ( utf16.m_strTokens.substr( 0, 2 ), "A=" );
}

TEST( LocalizationFile, TokenFileLayout )
{
	CUtlBuffer buf;
	PutTokenFileHeader( buf );
	// The name holds a two-byte UTF-8 letter and the value a character beyond the 16-bit range, so
	// the line covers both conversions and a surrogate pair.
	PutTokenFileLine( buf, "N\xC3\xBC", L"v\U0001F389" );
	PutTokenFileFooter( buf );

	std::u16string expected = u"\"lang\"\r\n{\r\n\"Language\" \"English\"\r\n\"Tokens\"\r\n{\r\n"
							  u"\t\"N\u00fc\"\t\t\"v\U0001F389\"\r\n}\r\n}\r\n";
	std::string bytes( "\xFF\xFE", 2 );
	// Spells out the low byte first, so the expected bytes are the same on a machine of either
	// byte order.
	for ( char16_t unit : expected )
	{
		bytes += ( char )( unit & 0xFF );
		bytes += ( char )( unit >> 8 );
	}
	EXPECT_EQ( std::string( ( const char * )buf.Base(), ( size_t )buf.TellPut() ), bytes );
}

} // namespace
