// The system's own incremental SHA-1 (FIPS 180-1) with file hashing and the 40-character hex forms
// of a digest. A CSHA1 belongs to one thread at a time; after Final it must be Reset before hashing
// again. Nothing here allocates except the CUtlString that SHA1DigestToHexString returns.
#pragma once

#include <cstddef>
#include <cstdint>

class CUtlString;

constexpr int k_cubSHA1Hash = 20;
typedef uint8_t SHA1Digest_t[ k_cubSHA1Hash ];

class CSHA1
{
public:
	CSHA1();

	void Reset();
	void Update( const void *pData, uint32_t cubData );
	// Pads, stores the digest and wipes every message-dependent value from the working state.
	void Final();
	void GetHash( uint8_t *pDigest ) const;

	// 40 upper-case hex digits and a NUL; a buffer of 40 bytes or fewer gets only the NUL (size 0: nothing).
	static void GetHashString( const uint8_t *pDigest, char *pchOut, uint32_t cchOut );

	// Hashes the whole file (read in 8000-byte chunks); with bFinish also runs Final. False for a null
	// path, a file that cannot be opened or measured, or a short read; the hasher then holds a
	// partial hash.
	bool HashFile( const char *pchPath, bool bFinish );

private:
	void Transform( const uint8_t *pBlock );
	void TransformBlocks( const uint8_t *pBlocks, size_t cBlocks );

	uint8_t m_digest[ k_cubSHA1Hash ];
	uint32_t m_state[ 5 ];
	uint32_t m_count[ 2 ]; // message length in bits: low word, high word
	uint8_t m_buffer[ 64 ];
	uint8_t m_workspace[ 64 ];
	uint8_t *m_pBlock; // the transform works on each block through this, in m_workspace
};

// True and the file's digest, or false.
bool ComputeSHA1OfFile( const char *pchPath, SHA1Digest_t *pDigest );

// Lower-case hex forms; the upper-case form of CSHA1::GetHashString compares only with its own kind.
CUtlString SHA1DigestToHexString( const uint8_t *pDigest );
void SHA1DigestToHexBuffer( char *pchOut41, const uint8_t *pDigest );
// True and the 20 bytes when the text is exactly 40 hex digits of either case; otherwise false and
// the digest untouched.
bool SHA1DigestFromHexString( uint8_t *pDigest, const char *pchHex );
