// Ed25519 signatures (pure form: no context, no pre-hash) and X25519 key agreement on the system's own
// Curve25519 arithmetic. Keys, signatures and u coordinates are little-endian byte strings: 32-byte
// private and public keys, 64-byte signatures (R then S). Reentrant, nothing allocated by the curve
// code (the SHA-512 of Ed25519 comes from OpenSSL). Key derivation, signing and both X25519
// operations run in constant time in their secrets; verification is variable time (public data only).
#pragma once

#include <cstdint>

void Ed25519_PublicKeyFromPrivate( const uint8_t *pubPrivateKey, uint8_t *pubPublicKey );

// Hashes the 32 public-key bytes it is given: pass the key derived from pubPrivateKey.
void Ed25519_Sign( const void *pvMessage, uint64_t cubMessage, const uint8_t *pubPrivateKey, const uint8_t *pubPublicKey,
	uint8_t *pubSignature );

// 0 when the signature is valid, -1 when not. Checks the cofactorless equation [S]B = R + [h]A with R
// compared as bytes against a canonical encoding, and these acceptance rules, kept on purpose because
// the verdicts on existing signed documents must not change:
// - S is refused only from 2^253 up (bits 5-7 of byte 63): S in [L, 2^253) is taken modulo L, so a
//   signature has more than one accepted form;
// - public keys of small order (the neutral point 01 00..00, also written with y = p + 1 or the sign
//   bit set) are accepted, and any message verifies under them;
// - a public key's y from p up is taken modulo p.
// Meant for built-in, trusted public keys (the manifest and hosts-list keys); a key that comes from
// outside must be checked for small order by its caller first.
int Ed25519_Verify( const void *pvMessage, uint64_t cubMessage, const uint8_t *pubPublicKey, const uint8_t *pubSignature );

// X25519(scalar, u): the scalar is clamped on a copy; bit 255 of u is ignored and u from p up is
// taken modulo p. The output is canonical and is not checked: an input u of small order gives 32 zero
// bytes, which the caller must treat as it sees fit.
void X25519_ScalarMult( uint8_t *pubOut, const uint8_t *pubScalar, const uint8_t *pubU );
// The ladder core: correct only for a clamped scalar (bits 0-2 and 255 clear, bit 254 set).
void X25519_Ladder( uint8_t *pubOut, const uint8_t *pubClampedScalar, const uint8_t *pubU );
// X25519(private key, 9), through the Edwards fixed-base multiplication.
void X25519_PublicKeyFromPrivate( uint8_t *pubOut, const uint8_t *pubPrivateKey );
