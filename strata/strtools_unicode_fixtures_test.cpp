// Checks every converter against reference encodings written by testdata/make_unicode_fixtures.py.

#include "raro1/testsupport/hexbytes.h"
#include "strata/strtools_unicode.h"

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace
{

// The 32-bit form sits in a wstring, so the tests count on a four-byte wchar_t, as the factor 4 in
// the UTF-32 repair check also does.
struct Text
{
	std::string utf8;
	std::u16string utf16;
	std::wstring utf32;
};

struct ValidRecord
{
	std::string label;
	Text text;
};

struct InvalidRecord
{
	std::string label;
	std::string sourceForm;
	Text source;   // only the member of sourceForm is set
	Text expected;
};

// The fixtures are little-endian bytes; units are assembled from them so the test holds on any host.
template < typename Unit >
std::basic_string< Unit > UnitsFromHex( const std::string &hex )
{
	std::string bytes = BytesFromHex( hex );
	std::basic_string< Unit > units;
	// Bytes left over at the end that do not fill a whole unit are dropped.
	for ( size_t i = 0; i + sizeof( Unit ) <= bytes.size(); i += sizeof( Unit ) )
	{
		uint32_t value = 0;
		// Low byte first: the bytes 3D D8 give 0x3D | 0xD8 << 8 = 0xD83D. The cast to uint8_t
		// matters where char is signed, since sign extension of 0xD8 would set all the higher
		// bits.
		for ( size_t b = 0; b < sizeof( Unit ); ++b )
			value |= uint32_t( uint8_t( bytes[ i + b ] ) ) << ( 8 * b );
		units.push_back( Unit( value ) );
	}
	return units;
}

Text TextFromHex( const std::string &hex8, const std::string &hex16, const std::string &hex32 )
{
	return Text{ BytesFromHex( hex8 ), UnitsFromHex< char16_t >( hex16 ), UnitsFromHex< wchar_t >( hex32 ) };
}

class UnicodeFixtures : public ::testing::Test
{
protected:
	// Runs once before the first test of the suite. The records are static because gtest builds a
	// new fixture object for each test. If the file cannot be opened, the ASSERT returns from here
	// at once and both lists stay empty.
	static void SetUpTestSuite()
	{
		std::ifstream in( KESTREL_TESTDATA_DIR "/unicode_fixtures.txt" );
		ASSERT_TRUE( in.good() ) << "missing " KESTREL_TESTDATA_DIR "/unicode_fixtures.txt";
		std::string line;
		while ( std::getline( in, line ) )
		{
			if ( line.empty() || line[ 0 ] == '#' )
				continue;
			// Fields are split at whitespace, so a label cannot contain a space. A line whose
			// first field is neither "valid" nor "invalid" adds no record.
			std::istringstream fields( line );
			std::string kind, label;
			fields >> kind >> label;
			if ( kind == "valid" )
			{
				std::string h8, h16, h32;
				// The same text three times, as hex of its UTF-8, UTF-16 and UTF-32 bytes.
				fields >> h8 >> h16 >> h32;
				s_valid.push_back( { label, TextFromHex( h8, h16, h32 ) } );
			}
			else if ( kind == "invalid" )
			{
				std::string form, hexSource, h8, h16, h32;
				// The broken source comes in one form only, followed by the repaired text in all
				// three forms.
				fields >> form >> hexSource >> h8 >> h16 >> h32;
				// The source starts with a dash in every hex field; only the member that matches
				// the form is then filled in.
				InvalidRecord record{ label, form, TextFromHex( "-", "-", "-" ), TextFromHex( h8, h16, h32 ) };
				if ( form == "utf8" )
					record.source.utf8 = BytesFromHex( hexSource );
				else if ( form == "utf16" )
					record.source.utf16 = UnitsFromHex< char16_t >( hexSource );
				else
					record.source.utf32 = UnitsFromHex< wchar_t >( hexSource );
				s_invalid.push_back( record );
			}
		}
	}

	static std::vector< ValidRecord > s_valid;
	static std::vector< InvalidRecord > s_invalid;
};

std::vector< ValidRecord > UnicodeFixtures::s_valid;
std::vector< InvalidRecord > UnicodeFixtures::s_invalid;

// Measures with a null destination, converts into a buffer of exactly that size and checks both the
// answer and the text.
template < typename SrcUnit, typename DstUnit >
void ExpectConversion( int ( *pfnConvert )( const SrcUnit *, DstUnit *, int, EUnicodeConvertFlags ),
	const std::basic_string< SrcUnit > &source, const std::basic_string< DstUnit > &expected,
	EUnicodeConvertFlags eFlags, const char *pszWhat )
{
	SCOPED_TRACE( pszWhat );
	// Converters answer in bytes with the terminator counted: one UTF-16 unit of text gives ( 1 +
	// 1 ) * 2 = 4.
	int cubExpected = int( ( expected.size() + 1 ) * sizeof( DstUnit ) );
	EXPECT_EQ( cubExpected, pfnConvert( source.c_str(), nullptr, 0, eFlags ) );

	// Room for the text, its terminator and one guard unit. The converter is told only about the
	// first two, so a changed guard means it wrote past the size it was given.
	std::vector< DstUnit > buffer( expected.size() + 2, DstUnit( 0x55 ) );
	EXPECT_EQ( cubExpected, pfnConvert( source.c_str(), buffer.data(), cubExpected, eFlags ) );
	// Built from a pointer, the string ends at the first zero unit, so a missing or early
	// terminator shows up as a mismatch.
	EXPECT_TRUE( std::basic_string< DstUnit >( buffer.data() ) == expected );
	EXPECT_EQ( DstUnit( 0x55 ), buffer[ expected.size() + 1 ] );
}

// The other tests loop over the records and would pass without checking anything if the lists were
// empty or cut short.
TEST_F( UnicodeFixtures, Loaded )
{
	EXPECT_GT( s_valid.size(), 150u );
	EXPECT_GT( s_invalid.size(), 150u );
}

TEST_F( UnicodeFixtures, ValidTextConvertsExactlyBetweenAllForms )
{
	// Under the fail policy a valid character wrongly taken for an error turns the result into 0,
	// where replacing might only alter the text.
	const EUnicodeConvertFlags eFail = k_EUnicodeConvertFailOnInvalid;
	for ( const ValidRecord &r : s_valid )
	{
		SCOPED_TRACE( r.label );
		const Text &t = r.text;
		ExpectConversion( Q_UTF8ToUTF16, t.utf8, t.utf16, eFail, "UTF8ToUTF16" );
		ExpectConversion( Q_UTF8ToUTF32, t.utf8, t.utf32, eFail, "UTF8ToUTF32" );
		ExpectConversion( Q_UTF16ToUTF8, t.utf16, t.utf8, eFail, "UTF16ToUTF8" );
		ExpectConversion( Q_UTF16ToUTF32, t.utf16, t.utf32, eFail, "UTF16ToUTF32" );
		ExpectConversion( Q_UTF32ToUTF8, t.utf32, t.utf8, eFail, "UTF32ToUTF8" );
		ExpectConversion( Q_UTF32ToUTF16, t.utf32, t.utf16, eFail, "UTF32ToUTF16" );

		// The counted converters get the length instead of relying on the source's terminator, and
		// must give the same sizes and text.
		std::string utf8( t.utf8.size() + 1, '\0' );
		EXPECT_EQ( int( t.utf8.size() + 1 ), Q_UTF32ToUTF8N( t.utf32.data(), int( t.utf32.size() ), utf8.data(), int( utf8.size() ), eFail ) );
		EXPECT_STREQ( t.utf8.c_str(), utf8.c_str() );
		std::u16string utf16( t.utf16.size() + 1, u'\0' );
		EXPECT_EQ( int( 2 * ( t.utf16.size() + 1 ) ), Q_UTF32ToUTF16N( t.utf32.data(), int( t.utf32.size() ), utf16.data(), int( 2 * utf16.size() ), eFail ) );
		EXPECT_TRUE( std::u16string( utf16.c_str() ) == t.utf16 );

		EXPECT_TRUE( Q_IsValidUTF8( t.utf8.c_str() ) );
		EXPECT_TRUE( Q_IsValidUTF16( t.utf16.c_str() ) );
		EXPECT_TRUE( Q_IsValidUTF32( t.utf32.c_str() ) );
		// A valid character is exactly one UTF-32 unit, so the length of that form is the
		// character count expected of the other two.
		EXPECT_EQ( int( t.utf32.size() ), Q_UTF8CharCount( t.utf8.c_str() ) );
		EXPECT_EQ( int( t.utf32.size() ), Q_UTF16CharCount( t.utf16.c_str() ) );
		// Advancing by the full character count must land on the terminator.
		EXPECT_EQ( t.utf8.c_str() + t.utf8.size(), Q_UTF8Advance( t.utf8.c_str(), int( t.utf32.size() ) ) );

		// Repairing valid text in place must change nothing, even under the fail policy, which
		// empties the buffer on an error.
		std::string repaired = t.utf8;
		EXPECT_EQ( int( t.utf8.size() + 1 ), Q_RepairUTF8( repaired.data(), eFail ) );
		EXPECT_EQ( t.utf8, repaired );
	}
}

TEST_F( UnicodeFixtures, SurrogatesAndNonCharactersFollowTheReplacingPolicy )
{
	const EUnicodeConvertFlags eReplace = k_EUnicodeConvertReplaceInvalid;
	for ( const InvalidRecord &r : s_invalid )
	{
		SCOPED_TRACE( r.label + " from " + r.sourceForm );
		const Text &e = r.expected;
		if ( r.sourceForm == "utf8" )
		{
			ExpectConversion( Q_UTF8ToUTF16, r.source.utf8, e.utf16, eReplace, "UTF8ToUTF16" );
			ExpectConversion( Q_UTF8ToUTF32, r.source.utf8, e.utf32, eReplace, "UTF8ToUTF32" );
			std::string repaired = r.source.utf8;
			EXPECT_EQ( int( e.utf8.size() + 1 ), Q_RepairUTF8( repaired.data(), eReplace ) );
			// Compared up to the terminator: the repair can shorten the text, but the std::string
			// keeps the size it had before.
			EXPECT_STREQ( e.utf8.c_str(), repaired.c_str() );
			EXPECT_FALSE( Q_IsValidUTF8( r.source.utf8.c_str() ) );
		}
		else if ( r.sourceForm == "utf16" )
		{
			ExpectConversion( Q_UTF16ToUTF8, r.source.utf16, e.utf8, eReplace, "UTF16ToUTF8" );
			ExpectConversion( Q_UTF16ToUTF32, r.source.utf16, e.utf32, eReplace, "UTF16ToUTF32" );
			std::u16string repaired = r.source.utf16;
			EXPECT_EQ( int( 2 * ( e.utf16.size() + 1 ) ), Q_RepairUTF16( repaired.data(), eReplace ) );
			EXPECT_TRUE( std::u16string( repaired.c_str() ) == e.utf16 );
		}
		else
		{
			ExpectConversion( Q_UTF32ToUTF8, r.source.utf32, e.utf8, eReplace, "UTF32ToUTF8" );
			ExpectConversion( Q_UTF32ToUTF16, r.source.utf32, e.utf16, eReplace, "UTF32ToUTF16" );
			std::wstring repaired = r.source.utf32;
			EXPECT_EQ( int( 4 * ( e.utf32.size() + 1 ) ), Q_RepairUTF32( repaired.data(), eReplace ) );
			EXPECT_TRUE( std::wstring( repaired.c_str() ) == e.utf32 );
			EXPECT_FALSE( Q_IsValidUTF32( r.source.utf32.c_str() ) );
		}
	}
}

} // namespace
