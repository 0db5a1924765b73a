// IP address and endpoint values: an IPv4 or IPv6 address (CIPAddress) and an address with a port
// (CIPAndPort). Trivially copyable values with public fields; no locking, no name resolution. This unit
// holds the validity test, the text form and address equality that the logger needs.
#pragma once

#include <cstdint>
#include <type_traits>

// Stored in CIPAddress::m_usType.
enum EIPType : uint16_t
{
	k_EIPTypeInvalid = 0,
	k_EIPTypeLoopback = 1, // the loopback address of whichever family is used
	k_EIPTypeBroadcast = 2,
	k_EIPTypeV4 = 3,
	k_EIPTypeV6 = 4,
};

class CIPAddress
{
public:
	// IPv4 0.0.0.0. Written out (not defaulted) so that a const default-initialised value is
	// accepted by every compiler despite the anonymous union.
	CIPAddress() {}

	EIPType GetType() const { return static_cast< EIPType >( m_usType ); }
	// IPv4 other than 0.0.0.0 or IPv6 other than ::. The loopback and broadcast types are not
	// addresses of their own and assert.
	bool IsValid() const;

	// Equal type and address (IPv4: the 32-bit value; IPv6: the 16 bytes; the scope is not compared).
	// Addresses of the invalid, loopback or broadcast type never compare equal.
	bool operator==( const CIPAddress &other ) const;
	bool operator!=( const CIPAddress &other ) const { return !( *this == other ); }

	// "loopback", "broadcast", "unknown", dotted IPv4 (":port" appended when pusPort is given), or
	// IPv6 text ("[text%scope]:port" when pusPort is given). Always terminated, cut to cchBuf.
	void ToString( char *pchBuf, uint32_t cchBuf, const uint16_t *pusPort ) const;

	// IPv6: network byte order. IPv4: the first four bytes hold the address as a host-order uint32
	// (10.1.2.3 is 0x0A010203).
	union
	{
		uint8_t m_rgubIPv6[ 16 ] = {};
		uint32_t m_unIPv4;
	};
	uint32_t m_unIPv6Scope = 0;
	uint16_t m_usType = k_EIPTypeV4;
};

class CIPAndPort : public CIPAddress
{
public:
	CIPAndPort() = default;

	uint16_t GetPort() const { return m_usPort; }
	// The IPv4 value; asserts for an IPv6 address.
	uint32_t GetIPv4() const;

	// The address text, with the port unless bBaseOnly.
	void ToString( char *pchBuf, uint32_t cchBuf, bool bBaseOnly ) const;
	// Address equality as CIPAddress::operator==, and equal ports unless bBaseOnly.
	bool CompareAdr( const CIPAndPort &other, bool bBaseOnly ) const;

	uint16_t m_usPort = 0; // host byte order
};

static_assert( std::is_trivially_copyable_v< CIPAndPort >, "addresses are copied as plain bytes" );
