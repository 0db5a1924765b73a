// The one allocator behind every crypto block that may hold a secret: key buffers, the salted
// digest's buffer and OpenSSL's own heap (through its memory hooks). Blocks are overwritten with
// zeros over their whole allocated size before they are freed. Safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

class IMemAlloc;

// The global allocator unless a test has set its own.
IMemAlloc *CryptoMemAlloc();
// A test allocator must serve the blocks that were already live (wrap the global one): OpenSSL frees
// through it whatever it allocated before. Null restores the global allocator.
void SetCryptoMemAllocForTesting( IMemAlloc *pAlloc );

// Overwrites with zeros; never optimised away.
void CryptoWipe( void *pData, size_t cubData );
// Never null (the allocator ends the process when memory runs out).
void *CryptoAlloc( size_t cubData, const char *pchFile = __builtin_FILE(), int nLine = __builtin_LINE() );
// Wipes the block over its allocated size, then frees it. Null is ignored.
void CryptoFreeWiped( void *pData, const char *pchFile = __builtin_FILE(), int nLine = __builtin_LINE() );

// A scratch block for secrets: from the crypto allocator, wiped and freed when it goes away.
class CCryptoScratch
{
public:
	explicit CCryptoScratch( size_t cub ) : m_pub( static_cast< uint8_t * >( CryptoAlloc( cub ? cub : 1 ) ) ) {}
	~CCryptoScratch() { CryptoFreeWiped( m_pub ); }
	CCryptoScratch( const CCryptoScratch & ) = delete;
	CCryptoScratch &operator=( const CCryptoScratch & ) = delete;
	uint8_t *Get() const { return m_pub; }

private:
	uint8_t *m_pub;
};
