// IP address values: an IPv4 or IPv6 address (CIPAddress), an address with a port (CIPAndPort), an
// address range (CNetMask) and the address families known for a host (EHostIPFamilies). Trivially
// copyable values with public fields and no shared state; any thread may use them. Parsing takes
// numeric text only: CIPAddress::BSetFromHostString, which resolves names, is defined by the network
// library, and only its callers link it.
#pragma once

#include <cstddef>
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

// The families a host's addresses were found in; the name tables print these values.
enum EHostIPFamilies : int32_t
{
	k_EHostIPFamiliesUnknown = 0,
	k_EHostIPFamiliesIPv4Only = 1,
	k_EHostIPFamiliesIPv6Only = 2,
	k_EHostIPFamiliesDualStack = 3,
	k_EHostIPFamiliesDNSFailed = 4,
};

// A plain record for handing an address across interfaces: IPv4 as the host-order value in the first
// four bytes with the flag 0, IPv6 as its 16 bytes with the flag 1.
struct IPAddressValue_t
{
	uint8_t m_rgubIP[ 16 ];
	uint32_t m_unIsIPv6;
};

class CIPAddress
{
public:
	// IPv4 0.0.0.0. Written out (not defaulted) so that a const default-initialised value is
	// accepted by every compiler despite the anonymous union.
	CIPAddress() {}

	// Up to 0xFFFFFFFE an IPv4 address of that value; above, IPv6 whose first eight bytes are the
	// value in big-endian order (the form of an IPv6 network prefix).
	void SetFromUint64( uint64_t ul );

	// Numeric text only: dotted IPv4 with an optional ":port", or IPv6 text with optional brackets,
	// "%scope" and port. pusPortOut (optional) is set to 0 first and receives a port found in the text;
	// IPv6 text with a port fails when pusPortOut is null. On failure the address is IPv4 0.0.0.0.
	bool BSetFromString( const char *pszText, uint16_t *pusPortOut );
	// From a sockaddr_in (at least 16 bytes) or sockaddr_in6 (at least 28 bytes); the port, in host
	// order, goes to pusPortOut when given. Other families fail silently, short structures assert.
	bool BSetFromSockadr( const void *pSockaddr, size_t cubSockaddr, uint16_t *pusPortOut );
	// Numeric text, else a name (with an optional ":port") looked up through a five-second cache in
	// front of the system resolver; blocks the caller. eLookupFlag chooses the address families
	// (see common/net/hostresolve.h). Defined by the network library.
	bool BSetFromHostString( const char *pszHost, int eLookupFlag, uint16_t *pusPortOut );

	EIPType GetType() const { return static_cast< EIPType >( m_usType ); }
	// IPv4 other than 0.0.0.0 or IPv6 other than ::. The loopback and broadcast types are not
	// addresses of their own and assert.
	bool IsValid() const;
	// An address is set: a non-zero IPv4 or IPv6 value, or the loopback or broadcast type. No assertion.
	bool HasIP() const;

	bool BIsLoopback() const;  // 127.0.0.0/8, ::1, their mapped form and the loopback type
	bool BIsBroadcast() const; // 255.255.255.255, ff02::1, the mapped form and the broadcast type
	// 10/8, 127/8, 169.254/16, 172.16/12, 192.168/16 (mapped IPv6 too), the loopback type, and IPv6
	// whose first byte is at least 0xFC and whose second is at most 0xFD. The invalid type asserts.
	bool BIsPrivate() const;
	bool BIsIPv4Mapped() const; // ::ffff:a.b.c.d

	// The 16-byte IPv6 form of any address: IPv4 as ::ffff:a.b.c.d, loopback ::1, broadcast ff02::1,
	// invalid ::.
	void GetIPv6Bytes( uint8_t *pubOut16 ) const;
	// The top unNetworkBitsIPv4 bits (8..32) of an IPv4 (or mapped) address, or the top
	// unNetworkBitsIPv6 bits (32..64) of an IPv6 address's first eight bytes read big-endian. A count
	// out of range or another type asserts and gives 0.
	uint64_t GetNetworkPrefix( uint32_t unNetworkBitsIPv4, uint32_t unNetworkBitsIPv6 ) const;
	// MurmurHash3-based; equal addresses (operator==) hash alike.
	uint32_t GetHash() const;

	// A mapped IPv6 address becomes its IPv4 address (the scope is kept); false when not mapped.
	bool BConvertMappedToIPv4();
	// An IPv4 address becomes ::ffff:a.b.c.d with scope 0; false when not IPv4.
	bool BConvertIPv4ToMapped();

	// Flag 0 with the IPv4 value, flag 1 with the IPv6 bytes (a mapped address is stored as IPv4);
	// any other type gives an all-zero record.
	void GetAddressValue( IPAddressValue_t *pValue ) const;
	// IPv4 from flag 0, IPv6 from flag 1, IPv4 0.0.0.0 from any other flag.
	void SetFromAddressValue( const IPAddressValue_t &value );

	// Equal type and address (IPv4: the 32-bit value; IPv6: the 16 bytes; the scope is not compared).
	// Addresses of the invalid, loopback or broadcast type never compare equal.
	bool operator==( const CIPAddress &other ) const;
	bool operator!=( const CIPAddress &other ) const { return !( *this == other ); }
	// By type, then IPv6 bytes (memcmp) or the first four bytes as a 32-bit value. operator<= is the
	// same order and true for equal IPv4 or IPv6 values only.
	bool operator<( const CIPAddress &other ) const;
	bool operator<=( const CIPAddress &other ) const;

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

	// The local address of a socket (getsockname); false when the call fails.
	bool BSetFromSocketName( int hSocket );
	// Writes a zeroed sockaddr_in (IPv4, and 127.0.0.1 or 255.255.255.255 for the loopback and broadcast
	// types) or sockaddr_in6 (IPv6, with the scope) and returns its size; 0 after an assertion when the
	// buffer is too small or the type is invalid.
	size_t ToSockadr( void *pBuf, size_t cubBuf ) const;
	// Always a sockaddr_in6 of GetIPv6Bytes (the scope only for IPv6 addresses); 0 after an assertion,
	// with the buffer zeroed, when it is under 28 bytes.
	size_t ToSockadrIPv6( void *pBuf, size_t cubBuf ) const;

	// The address text, with the port unless bBaseOnly.
	void ToString( char *pchBuf, uint32_t cchBuf, bool bBaseOnly ) const;
	// Address equality as CIPAddress::operator==, and equal ports unless bBaseOnly.
	bool CompareAdr( const CIPAndPort &other, bool bBaseOnly ) const;
	// Without IPv6 on either side: the 32-bit values, then the ports (types not compared); otherwise
	// the types, then the IPv6 bytes, then the ports.
	bool operator<( const CIPAndPort &other ) const;
	// The hash of the address and the port, for maps keyed by endpoint; it differs from
	// CIPAddress::GetHash, which it hides.
	uint32_t GetHash() const;

	uint16_t m_usPort = 0; // host byte order
};

// A range of addresses: first and last (inclusive) with the prefix length. The invalid subnet is
// 0.0.0.0 to 0.0.0.0 with 0 bits.
class CNetMask
{
public:
	CNetMask() = default;
	// The single address: 32 bits for IPv4, 128 for IPv6; the invalid subnet for any other type.
	explicit CNetMask( const CIPAddress &addr );
	// A mapped address is taken as IPv4; then the prefix length of its family applies.
	CNetMask( const CIPAddress &addr, uint32_t unNetworkBitsIPv4, uint32_t unNetworkBitsIPv6 );

	// The block of addr with unBits prefix bits; false (and the invalid subnet) for a type other than
	// IPv4 or IPv6 or more bits than the family has.
	bool BSetFromAddressAndBits( const CIPAddress &addr, uint32_t unBits );
	// IPv4 with a netmask such as 0xFFFFFF00; SetFromIPv4AndNetmask does nothing for another type,
	// BSetFromIPv4AndNetmask asserts and fails.
	void SetFromIPv4AndNetmask( const CIPAddress &baseIP, uint32_t unNetmask );
	bool BSetFromIPv4AndNetmask( const CIPAddress &baseIP, uint32_t unNetmask );
	// IPv6 with a 16-byte netmask; the prefix is its leading one bits.
	bool BSetFromIPv6AndNetmask( const CIPAddress &baseIP, const uint8_t *pubMask16 );
	// "address/bits" or a single address (at most 127 characters are read).
	bool BSetFromString( const char *pszText );

	uint32_t GetNetmaskIPv4() const;
	uint64_t GetNetworkPrefix() const { return m_BaseIP.GetNetworkPrefix( m_unNetworkBits, m_unNetworkBits ); }
	// "base/bits".
	void ToString( char *pchBuf, uint32_t cchBuf ) const;

	CIPAddress m_BaseIP;
	CIPAddress m_LastIP;
	uint32_t m_unNetworkBits = 0;
};

// The families of a host after learning one of its addresses of type usType (IPv4 or IPv6); any other
// type or family value asserts and returns eFamilies.
EHostIPFamilies AddIPFamily( EHostIPFamilies eFamilies, uint16_t usType );
// Whether a client with eClientFamilies can reach a server with eServerFamilies; bDefault when either
// side's families are unknown or failed to resolve.
bool BIPFamiliesOverlap( EHostIPFamilies eServerFamilies, EHostIPFamilies eClientFamilies, bool bDefault );

static_assert( std::is_trivially_copyable_v< CIPAndPort >, "addresses are copied as plain bytes" );
static_assert( std::is_trivially_copyable_v< CNetMask >, "subnets are copied as plain bytes" );
static_assert( sizeof( IPAddressValue_t ) == 20, "a 20-byte record" );
