/*
 * Checks the conversions between addresses and protocol messages by writing an address, reading it
 * back and comparing. The plain form also passes through serialization, while the masked form is
 * compared with the pattern byte by byte. Zero addresses matter throughout: the plain form drops
 * them, the masked form has to keep them. Outputs are often preset to a recognizable value, so
 * that "left alone" and "overwritten" can be told apart.
 */
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "common/net/ipaddressmsg.h"
#include "common/net/netsettings.h"
#include "raro1/testsupport/ipaddresstext.h"
#include "schema/kestrelmessages_base.pb.h"

TEST( IPAddressMsg, RoundTrips )
{
	struct Case
	{
		const char *pszAddr;
		CMsgIPAddress::IpCase eCase;
	};
	const Case cases[] = {
		{ "10.1.2.3", CMsgIPAddress::kV4 },
		{ "255.255.255.255", CMsgIPAddress::kV4 },
		{ "2001:db8::1", CMsgIPAddress::kV6 },
		{ "::ffff:10.1.2.3", CMsgIPAddress::kV6 },
		{ "0.0.0.0", CMsgIPAddress::IP_NOT_SET },
		{ "::", CMsgIPAddress::IP_NOT_SET },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszAddr );
		CMsgIPAddress msg;
		IPAddressToMsg( ParsedAddress( c.pszAddr ), &msg );
		EXPECT_EQ( msg.ip_case(), c.eCase );
		// Through the wire form, as a peer would see it.
		CMsgIPAddress parsed;
		ASSERT_TRUE( parsed.ParseFromString( msg.SerializeAsString() ) );
		const CIPAddress back = IPAddressFromMsg( parsed );
		// An unset message carries no family, so even "::" is expected back as the default IPv4
		// address.
		const CIPAddress expected = c.eCase == CMsgIPAddress::IP_NOT_SET ? CIPAddress() : ParsedAddress( c.pszAddr );
		EXPECT_TRUE( back == expected ) << AddressText( back );
	}
	CMsgIPAddress v4;
	IPAddressToMsg( ParsedAddress( "10.1.2.3" ), &v4 );
	EXPECT_EQ( v4.v4(), 0x0A010203u ) << "the host-order value, first octet most significant";

	// Types that are not addresses of their own leave the message alone.
	CIPAddress loopbackType;
	loopbackType.m_usType = k_EIPTypeLoopback;
	CMsgIPAddress untouched;
	untouched.set_v4( 7 );
	IPAddressToMsg( loopbackType, &untouched );
	EXPECT_EQ( untouched.v4(), 7u );

	// A v6 value of any length but 16 reads as the empty IPv4 address.
	for ( size_t cub : { 0, 4, 15, 17 } )
	{
		SCOPED_TRACE( cub );
		CMsgIPAddress msg;
		msg.set_v6( std::string( cub, '\x20' ) );
		CIPAddress out = ParsedAddress( "10.0.0.1" );
		IPAddressFromMsg( msg, &out );
		EXPECT_EQ( out.GetType(), k_EIPTypeV4 );
		EXPECT_EQ( AddressText( out ), "0.0.0.0" );
	}
}

TEST( IPAddressMsg, Bucket )
{
	const uint8_t rgBits[ 2 ] = { 24, 48 };
	CMsgIPAddressBucket bucket;
	FillIPAddressBucket( ParsedAddress( "192.168.1.77" ), rgBits, &bucket );
	EXPECT_EQ( bucket.original_ip_address().v4(), 0xC0A8014Du );
	EXPECT_EQ( bucket.bucket(), 0xC0A80100u );

	CMsgIPAddressBucket bucketV6;
	FillIPAddressBucket( ParsedAddress( "2001:db8:1234:5678::1" ), rgBits, &bucketV6 );
	EXPECT_EQ( bucketV6.original_ip_address().v6().size(), 16u );
	EXPECT_EQ( bucketV6.bucket(), 0x20010DB812340000ull );

	// The sub-message exists even when the address leaves it empty.
	CMsgIPAddressBucket empty;
	FillIPAddressBucket( CIPAddress(), rgBits, &empty );
	EXPECT_TRUE( empty.has_original_ip_address() );
	EXPECT_EQ( empty.original_ip_address().ip_case(), CMsgIPAddress::IP_NOT_SET );
	EXPECT_TRUE( empty.has_bucket() );
	EXPECT_EQ( empty.bucket(), 0u );
}

TEST( IPAddressMsg, MaskedHeaderAddress )
{
	for ( const char *pszAddr : { "10.1.2.3", "0.0.0.0", "255.255.255.255", "2001:db8::1", "::" } )
	{
		SCOPED_TRACE( pszAddr );
		const CIPAddress addr = ParsedAddress( pszAddr );
		CMsgIPAddress msg;
		uint32_t unLegacy = 0;
		SetMaskedHeaderIPAddress( addr, &msg, &unLegacy );
		// The unmasked result must equal the original, including its family, so "::" may not come
		// back as 0.0.0.0.
		EXPECT_TRUE( GetMaskedHeaderIPAddress( &msg, unLegacy ) == addr );
		if ( addr.GetType() == k_EIPTypeV4 )
		{
			// The value on the wire is masked, in both fields.
			EXPECT_EQ( unLegacy, addr.m_unIPv4 ^ k_unHeaderIPAddressMask );
			EXPECT_EQ( msg.v4(), unLegacy );
			EXPECT_TRUE( GetMaskedHeaderIPAddress( nullptr, unLegacy ) == addr ) << "a header with the legacy field only";
		}
		else
		{
			// Fatal, because the memcmp below reads 16 bytes.
			ASSERT_EQ( msg.v6().size(), 16u );
			EXPECT_NE( memcmp( msg.v6().data(), addr.m_rgubIPv6, 16 ), 0 );
			// XORing the wire byte with the original leaves the pattern byte. Index 0 must give
			// the most significant one and index 15 the least, which fixes the byte order.
			EXPECT_EQ( uint8_t( msg.v6()[ 0 ] ) ^ addr.m_rgubIPv6[ 0 ], uint8_t( k_unHeaderIPAddressMask >> 24 ) );
			EXPECT_EQ( uint8_t( msg.v6()[ 15 ] ) ^ addr.m_rgubIPv6[ 15 ], uint8_t( k_unHeaderIPAddressMask ) );
			EXPECT_EQ( unLegacy, 0u ) << "the legacy field is IPv4 only";
		}
	}

	// A sub-message without a value reads as the pattern itself.
	const CMsgIPAddress empty;
	// The legacy value is nonzero to show that it is ignored once a sub-message exists, even an
	// empty one.
	const CIPAddress fromEmpty = GetMaskedHeaderIPAddress( &empty, 0x01020304 );
	EXPECT_EQ( fromEmpty.GetType(), k_EIPTypeV4 );
	EXPECT_EQ( fromEmpty.m_unIPv4, k_unHeaderIPAddressMask );

	// Types without a value of their own write nothing.
	CIPAddress broadcastType;
	broadcastType.m_usType = k_EIPTypeBroadcast;
	CMsgIPAddress msg;
	uint32_t unLegacy = 5;
	SetMaskedHeaderIPAddress( broadcastType, &msg, &unLegacy );
	EXPECT_EQ( msg.ip_case(), CMsgIPAddress::IP_NOT_SET );
	EXPECT_EQ( unLegacy, 5u );
}
