// Built-in network values of the service operator: the address blocks that count as the operator's
// own, three single addresses, and the 32-bit pattern that masks peer addresses in message headers
// (it obscures the address, it is no secret; peers must use the same value). Constants, no state.
#pragma once

#include <cstdint>

// Dotted IPv4 address, '/', prefix length.
constexpr const char *k_rgpszBuiltInIPRanges[ 4 ] = {
	"192.0.2.0/24",
	"198.51.100.0/24",
	"203.0.113.0/24",
	"233.252.0.0/24",
};

// Host-order IPv4 values.
constexpr uint32_t k_unBuiltInAddressA = 0xC6336401;       // 198.51.100.1
constexpr uint32_t k_unBuiltInAddressB = 0xC6336402;       // 198.51.100.2
constexpr uint32_t k_unBuiltInDefaultAddress = 0xCB007101; // 203.0.113.1

constexpr uint32_t k_unHeaderIPAddressMask = 0x5A3CC3A5;
