// Where a TLS connection keeps its copies of received ciphertext that a transport only lent it: a few
// large blocks, filled one packet after another and reused once the engine has read everything in
// them, instead of one fresh block per packet that then waits out the packets' deletion delay. A
// stream keeps its blocks warm; Trim frees them when the connection goes idle. Owner's thread only
// (the engine reads the bytes between a copy and its release, which the completion hands back).
#pragma once

#include <cstdint>

#include "raro1/utlmemory.h"
#include "raro1/utlvector.h"

struct CCiphertextCopyBlock
{
	CUtlMemory< uint8_t > m_mem;
	uint32_t m_cubUsed = 0;
	int m_cRefs = 0; // copies not yet released
};

class CCiphertextCopies
{
public:
	typedef CCiphertextCopyBlock CBlock;

	CCiphertextCopies() = default;
	~CCiphertextCopies();
	CCiphertextCopies( const CCiphertextCopies & ) = delete;
	CCiphertextCopies &operator=( const CCiphertextCopies & ) = delete;

	// Copies the bytes; their block is returned with one more reference and *ppubCopy points at the
	// copy. Null (nothing copied) for more bytes than a block holds.
	CBlock *Copy( const uint8_t *pubData, uint32_t cubData, const uint8_t **ppubCopy );
	// The copy's bytes are no longer read.
	void Release( CBlock *pBlock );
	// Frees every block no copy refers to.
	void Trim();

	static constexpr uint32_t k_cubBlock = 262144;

private:
	void Recycle( CBlock *pBlock );

	// The block being filled; a block still referred to that stops being filled is freed or kept as a
	// spare once its last copy is released.
	CBlock *m_pOpen = nullptr;
	CUtlVector< CBlock * > m_vecSpare;
};
