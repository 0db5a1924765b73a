#include "strata/strtools.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "raro1/testsupport/assertcapture.h"
#include "raro1/testsupport/commandoutput.h"

namespace
{

struct PythonUUID
{
	std::string strDashed; // upper-case str()
	std::string strHex;    // upper-case hex
	UUID_t uuid;           // from the six fields python reports
};

// Random UUIDs as python3's uuid module prints and splits them.
std::vector< PythonUUID > PythonUUIDs( int n )
{
	std::mt19937_64 rng( 54 );
	std::string command = "/usr/bin/python3 -c 'import uuid,sys\n"
						  "for a in sys.argv[1:]:\n"
						  " u = uuid.UUID(hex=a); f = u.fields\n"
						  " print(str(u).upper(), u.hex.upper(), \"%08X %04X %04X %02X %02X %012X\" % f)'";
	for ( int i = 0; i < n; ++i )
	{
		char rgch[ 40 ];
		snprintf( rgch, sizeof( rgch ), "%016llx%016llx", ( unsigned long long )rng(), ( unsigned long long )rng() );
		command += std::string( " " ) + rgch;
	}
	std::vector< PythonUUID > result;
	for ( const std::string &text : CommandOutputLines( command ) )
	{
		std::istringstream line( text );
		PythonUUID entry;
		std::string rgField[ 6 ];
		line >> entry.strDashed >> entry.strHex;
		for ( std::string &field : rgField )
			line >> field;
		entry.uuid.m_unFirst = uint32_t( std::stoul( rgField[ 0 ], nullptr, 16 ) );
		entry.uuid.m_usSecond = uint16_t( std::stoul( rgField[ 1 ], nullptr, 16 ) );
		entry.uuid.m_usThird = uint16_t( std::stoul( rgField[ 2 ], nullptr, 16 ) );
		entry.uuid.m_rgubRest[ 0 ] = uint8_t( std::stoul( rgField[ 3 ], nullptr, 16 ) );
		entry.uuid.m_rgubRest[ 1 ] = uint8_t( std::stoul( rgField[ 4 ], nullptr, 16 ) );
		const unsigned long long ullNode = std::stoull( rgField[ 5 ], nullptr, 16 );
		for ( int i = 0; i < 6; ++i )
			entry.uuid.m_rgubRest[ 2 + i ] = uint8_t( ullNode >> ( 8 * ( 5 - i ) ) );
		result.push_back( entry );
	}
	return result;
}

std::wstring Widen( const std::string &s )
{
	return std::wstring( s.begin(), s.end() );
}

std::string Lower( std::string s )
{
	for ( char &c : s )
		c = char( tolower( ( unsigned char )c ) );
	return s;
}

bool operator==( const UUID_t &a, const UUID_t &b )
{
	return memcmp( &a, &b, sizeof( a ) ) == 0;
}

} // namespace

TEST( UUIDText, FormsAgreeWithPython )
{
	const std::vector< PythonUUID > uuids = PythonUUIDs( 50 );
	ASSERT_EQ( uuids.size(), 50u ) << "python3 is needed for the reference";
	for ( const PythonUUID &ref : uuids )
	{
		SCOPED_TRACE( ref.strDashed );
		const std::string rgForms[ 4 ] = { "{" + ref.strDashed + "}", "{" + ref.strDashed + "}", ref.strDashed, ref.strHex };
		for ( int flags = 0; flags < 4; ++flags )
		{
			SCOPED_TRACE( flags );
			const std::string &form = rgForms[ flags ];
			char rgch[ 64 ];
			ASSERT_TRUE( Q_ConvertUUIDToString( &ref.uuid, flags, rgch, sizeof( rgch ) ) );
			EXPECT_EQ( std::string( rgch ), form );
			wchar_t rgwch[ 64 ];
			ASSERT_TRUE( Q_ConvertUUIDToString( &ref.uuid, flags, rgwch, 64 ) );
			EXPECT_EQ( std::wstring( rgwch ), Widen( form ) );

			for ( const std::string &text : { form, Lower( form ) } )
			{
				UUID_t uuid;
				EXPECT_TRUE( Q_ConvertStringToUUID( text.c_str(), flags, &uuid ) ) << text;
				EXPECT_TRUE( uuid == ref.uuid ) << text;
				EXPECT_TRUE( Q_ConvertStringToUUID( Widen( text ).c_str(), flags, &uuid ) ) << text;
				EXPECT_TRUE( uuid == ref.uuid ) << text;
			}
		}
		// Flags 1 also read the form without braces.
		UUID_t uuid;
		EXPECT_TRUE( Q_ConvertStringToUUID( ref.strDashed.c_str(), 1, &uuid ) );
		EXPECT_TRUE( uuid == ref.uuid );
		EXPECT_TRUE( Q_ConvertStringToUUID( Widen( ref.strDashed ).c_str(), 1, &uuid ) );
		EXPECT_TRUE( uuid == ref.uuid );
	}
}

TEST( UUIDText, FailuresLeaveNothingBehind )
{
	const UUID_t uuid = { 0x01234567, 0x89AB, 0xCDEF, { 0, 1, 2, 3, 4, 5, 6, 7 } };

	// A destination must hold the form and its terminator.
	char rgch[ 40 ];
	memset( rgch, 'x', sizeof( rgch ) );
	EXPECT_FALSE( Q_ConvertUUIDToString( &uuid, 2, rgch, 36 ) );
	EXPECT_EQ( rgch[ 0 ], 'x' );
	EXPECT_TRUE( Q_ConvertUUIDToString( &uuid, 2, rgch, 37 ) );
	EXPECT_STREQ( rgch, "01234567-89AB-CDEF-0001-020304050607" );
	wchar_t rgwch[ 40 ];
	EXPECT_FALSE( Q_ConvertUUIDToString( &uuid, 0, rgwch, 38 ) );
	EXPECT_TRUE( Q_ConvertUUIDToString( &uuid, 0, rgwch, 39 ) );
	EXPECT_EQ( std::wstring( rgwch ), L"{01234567-89AB-CDEF-0001-020304050607}" );

	// Text that does not hold all eleven fields fails and leaves a zero UUID.
	struct Case
	{
		const char *psz;
		int flags;
	};
	const Case cases[] = {
		{ "0123456789ABCDEF0001020304", 3 },
		{ "01234567-89AB-CDEF-0001-0203040506", 2 },
		{ "01234567-89AB-CDEF-0001-020304050607", 0 },
		{ "{01234567-89AB-CDEF-0001-020304050607}", 2 },
		{ "", 1 },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.psz );
		UUID_t out;
		memset( &out, 0xAA, sizeof( out ) );
		EXPECT_FALSE( Q_ConvertStringToUUID( c.psz, c.flags, &out ) );
		EXPECT_TRUE( out == UUID_t{} );
		memset( &out, 0xAA, sizeof( out ) );
		EXPECT_FALSE( Q_ConvertStringToUUID( Widen( c.psz ).c_str(), c.flags, &out ) );
		EXPECT_TRUE( out == UUID_t{} );
	}

	CAssertCapture asserts;
	UUID_t out;
	EXPECT_FALSE( Q_ConvertStringToUUID( "01234567-89AB-CDEF-0001-020304050607", 4, &out ) );
	EXPECT_FALSE( Q_ConvertStringToUUID( L"01234567-89AB-CDEF-0001-020304050607", -1, &out ) );
	EXPECT_EQ( asserts.CountOf( "Invalid flags in Q_ConvertStringToUUID" ), 2 ) << asserts.All();
	EXPECT_FALSE( Q_ConvertUUIDToString( &uuid, 4, rgch, sizeof( rgch ) ) );
	EXPECT_FALSE( Q_ConvertUUIDToString( &uuid, 4, rgwch, 40 ) );
	EXPECT_EQ( asserts.CountOf( "Invalid flags in Q_ConvertUUIDToString" ), 2 ) << asserts.All();
}
