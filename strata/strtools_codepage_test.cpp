// Checks the code-page converters against reference decodings written by
// testdata/make_codepage_fixtures.py.

#include "strata/strtools_number.h"

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "raro1/testsupport/hexbytes.h"
#include "zuza0/memalloc.h"

namespace
{

typedef int ( *CodePageConverter_t )( const char *, int, char *, int );

struct FixtureRecord
{
	std::string codePage;
	unsigned char byte;
	std::string utf8;
};

std::vector< FixtureRecord > LoadFixtures()
{
	std::vector< FixtureRecord > records;
	std::ifstream in( KESTREL_TESTDATA_DIR "/codepage_fixtures.txt" );
	std::string line;
	while ( std::getline( in, line ) )
	{
		if ( line.empty() || line[ 0 ] == '#' )
			continue;
		std::istringstream fields( line );
		FixtureRecord record;
		std::string byteHex, utf8Hex;
		fields >> record.codePage >> byteHex >> utf8Hex;
		record.byte = ( unsigned char )std::stoi( byteHex, nullptr, 16 );
		record.utf8 = BytesFromHex( utf8Hex );
		records.push_back( record );
	}
	return records;
}

std::string Convert( CodePageConverter_t pfn, const std::string &in, int *pResult = nullptr )
{
	std::vector< char > out( in.size() * 3 + 1, '#' );
	const int nResult = pfn( in.data(), int( in.size() ), out.data(), int( out.size() ) );
	if ( pResult )
		*pResult = nResult;
	return std::string( out.data(), nResult > 0 ? size_t( nResult - 1 ) : 0 );
}

CodePageConverter_t ConverterFor( const std::string &codePage )
{
	return codePage == "cp437" ? Q_CP437ToUTF8 : Q_CP1252ToUTF8;
}

TEST( CodePages, EveryHighByteMatchesReference )
{
	const std::vector< FixtureRecord > records = LoadFixtures();
	ASSERT_EQ( records.size(), 256u ) << "fixture missing or incomplete";

	std::string all437, all1252, expected437, expected1252;
	for ( const FixtureRecord &r : records )
	{
		SCOPED_TRACE( r.codePage + " byte " + std::to_string( r.byte ) );
		int nResult = 0;
		const std::string in( 1, char( r.byte ) );
		EXPECT_EQ( Convert( ConverterFor( r.codePage ), in, &nResult ), r.utf8 );
		EXPECT_EQ( nResult, int( r.utf8.size() ) + 1 );
		( r.codePage == "cp437" ? all437 : all1252 ) += in;
		( r.codePage == "cp437" ? expected437 : expected1252 ) += r.utf8;
	}
	// The same bytes as one text, so neighbouring bytes cannot disturb each other.
	EXPECT_EQ( Convert( Q_CP437ToUTF8, all437 ), expected437 );
	EXPECT_EQ( Convert( Q_CP1252ToUTF8, all1252 ), expected1252 );
}

TEST( CodePages, AsciiLengthAndEmbeddedNul )
{
	for ( CodePageConverter_t pfn : { Q_CP437ToUTF8, Q_CP1252ToUTF8 } )
	{
		std::string ascii;
		for ( int c = 1; c < 0x80; ++c )
			ascii += char( c );
		EXPECT_EQ( Convert( pfn, ascii ), ascii );

		// A negative length means up to the terminator.
		char szOut[ 16 ];
		EXPECT_EQ( pfn( "abc\x80", -1, szOut, sizeof( szOut ) ), pfn( "abc\x80", 4, szOut, sizeof( szOut ) ) );
		EXPECT_EQ( pfn( "", -1, szOut, sizeof( szOut ) ), 1 );
		EXPECT_STREQ( szOut, "" );

		// A NUL inside the counted length is an ordinary character.
		int nResult = 0;
		EXPECT_EQ( Convert( pfn, std::string( "a\0b", 3 ), &nResult ), std::string( "a\0b", 3 ) );
		EXPECT_EQ( nResult, 4 );
	}
}

TEST( CodePages, LongInputUsesHeapScratchAndReleasesIt )
{
	// Byte 0x80 is U+00C7 (two UTF-8 bytes) in code page 437 and U+20AC (three) in Windows-1252.
	const std::string in( 2000, '\x80' );
	std::string expected437, expected1252;
	for ( int i = 0; i < 2000; ++i )
	{
		expected437 += "\xC3\x87";
		expected1252 += "\xE2\x82\xAC";
	}
	const int64_t nBlocksBefore = g_pMemAllocKestrel()->GetBlocksAllocated();
	EXPECT_EQ( Convert( Q_CP437ToUTF8, in ), expected437 );
	EXPECT_EQ( Convert( Q_CP1252ToUTF8, in ), expected1252 );
	EXPECT_EQ( g_pMemAllocKestrel()->GetBlocksAllocated(), nBlocksBefore );

	// Exactly at the stack limit and one past it convert the same way.
	for ( int n : { 512, 513 } )
	{
		SCOPED_TRACE( n );
		EXPECT_EQ( Convert( Q_CP437ToUTF8, std::string( size_t( n ), '\x80' ) ), expected437.substr( 0, size_t( n ) * 2 ) );
	}
}

TEST( CodePages, ShortOutputNeverSplitsACharacter )
{
	// Room for one two-byte character and the terminator, not for the second character.
	char szOut[ 4 ] = { '#', '#', '#', '#' };
	const int nResult = Q_CP437ToUTF8( "\x80\x80", 2, szOut, 4 );
	EXPECT_EQ( nResult, 3 );
	EXPECT_EQ( std::string( szOut ), "\xC3\x87" );
	EXPECT_EQ( szOut[ 3 ], '#' );
}

} // namespace
