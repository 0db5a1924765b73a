// Blocks for the TLS connection's copies of lent ciphertext.
#include "common/tls/opensslciphertextcopies_internal.h"

#include <cstring>

#include "zuza0/dbg.h"

namespace
{
// Spares kept while data keeps coming (8 MiB: more than a run's output).
constexpr int k_cMaxSpareBlocks = 32;
} // namespace

CCiphertextCopies::~CCiphertextCopies()
{
	Assert( !m_pOpen || m_pOpen->m_cRefs == 0 );
	delete m_pOpen;
	for ( CBlock *pBlock : m_vecSpare )
		delete pBlock;
}

CCiphertextCopies::CBlock *CCiphertextCopies::Copy( const uint8_t *pubData, uint32_t cubData, const uint8_t **ppubCopy )
{
	if ( cubData > k_cubBlock )
		return nullptr;
	if ( !m_pOpen || m_pOpen->m_cubUsed + cubData > k_cubBlock )
	{
		CBlock *pFull = m_pOpen;
		if ( m_vecSpare.Count() > 0 )
		{
			m_pOpen = m_vecSpare[ m_vecSpare.Count() - 1 ];
			m_vecSpare.Remove( m_vecSpare.Count() - 1 );
		}
		else
		{
			m_pOpen = new CBlock;
			m_pOpen->m_mem.EnsureCapacity( ( int )k_cubBlock );
		}
		if ( pFull && pFull->m_cRefs == 0 )
			Recycle( pFull );
	}
	uint8_t *pubCopy = m_pOpen->m_mem.Base() + m_pOpen->m_cubUsed;
	memcpy( pubCopy, pubData, cubData );
	m_pOpen->m_cubUsed += cubData;
	++m_pOpen->m_cRefs;
	*ppubCopy = pubCopy;
	return m_pOpen;
}

void CCiphertextCopies::Release( CBlock *pBlock )
{
	Assert( pBlock->m_cRefs > 0 );
	if ( --pBlock->m_cRefs > 0 )
		return;
	// The open block starts over; a full one is done with.
	if ( pBlock == m_pOpen )
		pBlock->m_cubUsed = 0;
	else
		Recycle( pBlock );
}

void CCiphertextCopies::Trim()
{
	for ( CBlock *pBlock : m_vecSpare )
		delete pBlock;
	m_vecSpare.Purge();
	if ( m_pOpen && m_pOpen->m_cRefs == 0 )
	{
		delete m_pOpen;
		m_pOpen = nullptr;
	}
}

void CCiphertextCopies::Recycle( CBlock *pBlock )
{
	if ( m_vecSpare.Count() >= k_cMaxSpareBlocks )
	{
		delete pBlock;
		return;
	}
	pBlock->m_cubUsed = 0;
	m_vecSpare.Append( pBlock );
}
