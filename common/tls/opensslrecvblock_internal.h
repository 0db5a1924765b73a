// The one wiped plaintext block a TLS connection keeps warm between runs while data keeps arriving:
// the zeroing item that wiped a delivered block parks it here instead of freeing it, and the next run
// decrypts into it, so a stream reuses memory it has already touched instead of faulting in a fresh
// block per run. Shared by reference between the connection and its zeroing items (which may finish
// after the connection has gone, and then meet a closed holder that frees what they bring); lock-free,
// any thread.
#pragma once

#include <atomic>

#include "raro1/refcount.h"
#include "raro1/utlbuffer.h"

class CParkedRecvBlock : public CRefCounted<>
{
public:
	// Takes pBuf, which holds no plaintext any more; a block parked before is freed, and so is pBuf
	// when the holder is closed.
	void Park( CUtlBuffer *pBuf )
	{
		pBuf->Clear();
		CUtlBuffer *pCur = m_pBuf.load( std::memory_order_acquire );
		for ( ;; )
		{
			if ( pCur == Closed() )
			{
				delete pBuf;
				return;
			}
			if ( m_pBuf.compare_exchange_weak( pCur, pBuf, std::memory_order_acq_rel, std::memory_order_acquire ) )
			{
				delete pCur;
				return;
			}
		}
	}

	// The parked block (the caller owns it), or null.
	CUtlBuffer *Take()
	{
		CUtlBuffer *pCur = m_pBuf.load( std::memory_order_acquire );
		while ( pCur && pCur != Closed() )
		{
			if ( m_pBuf.compare_exchange_weak( pCur, nullptr, std::memory_order_acq_rel, std::memory_order_acquire ) )
				return pCur;
		}
		return nullptr;
	}

	// From now on every block that arrives is freed, and so is the one parked now.
	void Close()
	{
		CUtlBuffer *pOld = m_pBuf.exchange( Closed(), std::memory_order_acq_rel );
		if ( pOld != Closed() )
			delete pOld;
	}

private:
	~CParkedRecvBlock() override { Close(); }

	// A marker, never dereferenced.
	CUtlBuffer *Closed() const { return reinterpret_cast< CUtlBuffer * >( const_cast< CParkedRecvBlock * >( this ) ); }

	std::atomic< CUtlBuffer * > m_pBuf{ nullptr };
};
