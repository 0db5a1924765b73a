// Session-ticket keys: the manager's families, rotation, look-up and export rules.
#include "common/tls/openssltickets.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "common/tls/testsupport/ticketclock.h"
#include "raro1/utlbuffer.h"

namespace
{

// Builds a record whose fill byte stays in the last 11 name bytes and in both keys, so one byte
// identifies it after an export. The expiry goes in low byte first: 0x01020304 is stored as 04 03
// 02 01.
TLSTicketKey_t KeyRecord( uint32_t unExpiry, uint8_t ubFamily, uint8_t ubFill )
{
	TLSTicketKey_t key;
	memset( &key, ubFill, sizeof( key ) );
	key.m_rgubName[ 0 ] = uint8_t( unExpiry );
	key.m_rgubName[ 1 ] = uint8_t( unExpiry >> 8 );
	key.m_rgubName[ 2 ] = uint8_t( unExpiry >> 16 );
	key.m_rgubName[ 3 ] = uint8_t( unExpiry >> 24 );
	key.m_rgubName[ 4 ] = ubFamily;
	return key;
}

// Reads the manager's keys back through its own export format, a count followed by 80-byte
// records, so tests can compare whole keys.
std::vector< TLSTicketKey_t > Exported( COpenSSLTicketKeyMgr &mgr )
{
	CUtlBuffer buf;
	mgr.ExportKeys( buf );
	const int32_t cKeys = buf.GetInt();
	// A negative count becomes an empty list instead of a huge size_t.
	std::vector< TLSTicketKey_t > vec( size_t( cKeys > 0 ? cKeys : 0 ) );
	for ( TLSTicketKey_t &key : vec )
		EXPECT_TRUE( buf.Get( &key, sizeof( key ) ) );
	// Leftover bytes would mean that the count and the records written disagree.
	EXPECT_EQ( 0, buf.GetBytesRemaining() );
	return vec;
}

std::string NameHex( const uint8_t *pubName )
{
	static const char k_rgchHex[] = "0123456789abcdef";
	std::string str;
	for ( int i = 0; i < 16; ++i )
	{
		str += k_rgchHex[ pubName[ i ] >> 4 ];
		str += k_rgchHex[ pubName[ i ] & 15 ];
	}
	return str;
}

} // namespace

TEST( OpenSSLTicketKeys, CipherNamesPickFamiliesAndNoTripleDES )
{
	struct Case
	{
		const char *pchCipher;
		int nFamily;
	};
	// The match ignores case and may sit anywhere in the name; names without Camellia, triple DES
	// included, fall to family 0.
	const Case cases[] = {
		{ "DES-CBC3-SHA", 0 },
		{ "CAMELLIA256-SHA", 1 },
		{ "ECDHE-RSA-camellia128-SHA256", 1 },
		{ "TLS_AES_256_GCM_SHA384", 0 },
		{ "ECDHE-ECDSA-AES128-GCM-SHA256", 0 },
	};
	for ( const Case &c : cases )
		EXPECT_EQ( c.nFamily, COpenSSLTicketKeyMgr::FamilyForCipherName( c.pchCipher ) ) << c.pchCipher;

	// With automatic creation off, the two keys exported below can come only from GenerateKeys.
	COpenSSLTicketKeyMgr mgr( 600, false );
	mgr.GenerateKeys();
	const std::vector< TLSTicketKey_t > vec = Exported( mgr );
	ASSERT_EQ( 2u, vec.size() );
	EXPECT_EQ( 0, vec[ 0 ].GetFamily() );
	EXPECT_EQ( 1, vec[ 1 ].GetFamily() );
	// Read after the keys were made, so the comparison allows two seconds for the clock moving on.
	const uint32_t unNow = uint32_t( time( nullptr ) );
	EXPECT_NEAR( double( unNow + 600 ), double( vec[ 0 ].GetExpiry() ), 2.0 );
	EXPECT_NE( 0, memcmp( vec[ 0 ].m_rgubCipherKey, vec[ 1 ].m_rgubCipherKey, 32 ) );
	// Without automatic creation the current key is the first one as it stands.
	TLSTicketKey_t key;
	EXPECT_TRUE( mgr.BGetCurrentKey( 1, &key ) );
	EXPECT_EQ( 0, memcmp( &key, &vec[ 1 ], sizeof( key ) ) );
	// Valid families are 0 and 1, so 2 is the first value out of range.
	EXPECT_FALSE( mgr.BGetCurrentKey( 2, &key ) );
}

TEST( OpenSSLTicketKeys, FindRejectsImplausibleNamesAndImportKeepsLiveKeysByFamily )
{
	// The real clock runs in this test; the offsets leave wide margins, such as 700 against the
	// 600-second limit, so a short delay changes no result.
	const uint32_t unNow = uint32_t( time( nullptr ) );
	const TLSTicketKey_t records[] = {
		KeyRecord( unNow + 300, 1, 0x11 ), // kept
		KeyRecord( unNow - 1, 0, 0x22 ), // expired
		KeyRecord( unNow + 700, 0, 0x33 ), // kept, but its name is too far ahead to be found
		KeyRecord( unNow + 300, 2, 0x44 ), // no such family
		KeyRecord( unNow + 200, 0, 0x55 ), // kept
		KeyRecord( unNow + 400, 1, 0x66 ), // kept
	};
	CUtlBuffer buf;
	buf.PutInt( int32_t( std::size( records ) ) + 1 ); // one more than there are: the short record is skipped
	for ( const TLSTicketKey_t &key : records )
		buf.Put( &key, sizeof( key ) );
	// Half of an 80-byte record, standing where the announced seventh should be.
	buf.Put( &records[ 0 ], 40 );

	COpenSSLTicketKeyMgr mgr( 600 );
	mgr.GenerateKeys(); // replaced by the import
	mgr.ImportKeys( buf );
	const std::vector< TLSTicketKey_t > vec = Exported( mgr );
	std::vector< uint8_t > vecFills;
	for ( const TLSTicketKey_t &key : vec )
		vecFills.push_back( key.m_rgubCipherKey[ 0 ] );
	// Families are grouped, but inside each one the import order stays: 0x11 expires before 0x66
	// and still comes first.
	EXPECT_EQ( ( std::vector< uint8_t >{ 0x33, 0x55, 0x11, 0x66 } ), vecFills );

	struct Case
	{
		TLSTicketKey_t key;
		bool bFound;
	};
	const Case cases[] = {
		{ records[ 0 ], true },
		{ records[ 4 ], true },
		{ records[ 2 ], false },
		{ records[ 3 ], false },
		{ records[ 1 ], false },
		{ KeyRecord( unNow + 300, 1, 0x77 ), false }, // plausible but unknown
	};
	for ( const Case &c : cases )
	{
		TLSTicketKey_t found;
		// Zeroed so that the comparison after a refused look-up reads defined bytes, which can't
		// equal a record with a non-zero fill.
		memset( &found, 0, sizeof( found ) );
		EXPECT_EQ( c.bFound, mgr.BFindKey( c.key.m_rgubName, &found ) ) << NameHex( c.key.m_rgubName );
		EXPECT_EQ( c.bFound, memcmp( &found, &c.key, sizeof( found ) ) == 0 );
	}

	// Into another manager: the same keys, family 0 first.
	CUtlBuffer bufShared;
	mgr.ExportKeys( bufShared );
	COpenSSLTicketKeyMgr other( 600 );
	other.ImportKeys( bufShared );
	const std::vector< TLSTicketKey_t > vecOther = Exported( other );
	// Must stop the test on a mismatch, since the memcmp below reads vec.size() records from both
	// lists.
	ASSERT_EQ( vec.size(), vecOther.size() );
	EXPECT_EQ( 0, memcmp( vec.data(), vecOther.data(), vec.size() * sizeof( TLSTicketKey_t ) ) );
}

TEST( OpenSSLTicketKeys, KeysRotateAtThreeQuartersAndExpire )
{
	// Made before the manager, so the first key's expiry is exactly 600 seconds after the frozen
	// start.
	CTicketClock clock;
	COpenSSLTicketKeyMgr mgr( 600 );
	TLSTicketKey_t first, key;
	ASSERT_TRUE( mgr.BGetCurrentKey( 0, &first ) );
	// The key has 451 seconds left here and 449 at step 151, so the two steps lie on either side
	// of 450, three quarters of the lifetime.
	clock.Set( 149 );
	ASSERT_TRUE( mgr.BGetCurrentKey( 0, &key ) );
	EXPECT_EQ( 0, memcmp( &key, &first, sizeof( key ) ) );
	clock.Set( 151 );
	ASSERT_TRUE( mgr.BGetCurrentKey( 0, &key ) );
	EXPECT_NE( 0, memcmp( &key, &first, sizeof( key ) ) );
	// Rotation adds a key and keeps the old one, which must still open tickets already handed out.
	EXPECT_EQ( 2, mgr.KeyCountForTesting( 0 ) );
	EXPECT_TRUE( mgr.BFindKey( first.m_rgubName, &key ) );
	// One second past the first key's expiry; the second, made at 151, lasts until 751 and is the
	// one that remains below.
	clock.Set( 601 );
	EXPECT_FALSE( mgr.BFindKey( first.m_rgubName, &key ) );
	// The expired key goes when the next one is added, and ExpireKeys drops it too.
	mgr.ExpireKeys();
	EXPECT_EQ( 1, mgr.KeyCountForTesting( 0 ) );
	// Keys are made per family on request, and family 1 was never asked for.
	EXPECT_EQ( 0, mgr.KeyCountForTesting( 1 ) );
}
