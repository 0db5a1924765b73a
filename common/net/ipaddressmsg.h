// Conversions between CIPAddress and the protocol message CMsgIPAddress (oneof v4 / v6), the address
// bucket record, and the masked peer address that message headers carry: an optional CMsgIPAddress
// and, for IPv4, a legacy 32-bit field, both XORed with a fixed pattern shared with the peers.
#pragma once

#include <cstdint>

#include "raro1/ipaddress.h"

class CMsgIPAddress;
class CMsgIPAddressBucket;

// v4 gives IPv4, a 16-byte v6 gives IPv6; anything else (no value, v6 of another length) IPv4 0.0.0.0.
void IPAddressFromMsg( const CMsgIPAddress &msg, CIPAddress *pOut );
CIPAddress IPAddressFromMsg( const CMsgIPAddress &msg );
// Sets v4 or v6; leaves the message alone for an address that is not a valid IPv4 or IPv6 value.
void IPAddressToMsg( const CIPAddress &addr, CMsgIPAddress *pMsg );
// The address (the sub-message is created even when it stays empty) and its network prefix with
// rgBits[0] IPv4 bits or rgBits[1] IPv6 bits as the bucket.
void FillIPAddressBucket( const CIPAddress &addr, const uint8_t rgBits[ 2 ], CMsgIPAddressBucket *pBucket );

// Writes the masked form: IPv4 into the legacy field and v4, IPv6 into v6 (the 16 bytes XOR the pattern,
// repeated over each half, most significant byte first). Other types write nothing.
void SetMaskedHeaderIPAddress( const CIPAddress &addr, CMsgIPAddress *pMsgIP, uint32_t *punLegacyIP );
// Reads it back: from the sub-message when the header has one (pMsgIP not null), else from the legacy
// field. A sub-message without a usable value reads as the pattern itself.
CIPAddress GetMaskedHeaderIPAddress( const CMsgIPAddress *pMsgIP, uint32_t unLegacyIP );
