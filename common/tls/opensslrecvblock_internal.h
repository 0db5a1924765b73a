// The wiped plaintext blocks a TLS connection keeps warm between runs: the zeroing item that wiped a
// delivered block parks it here instead of freeing it, and a later run decrypts into it, so a stream
// reuses memory it has already touched instead of faulting in a fresh block per run. Two places, since
// the next run often starts before the last delivery's block is wiped. Shared by reference between
// the connection and its zeroing items (which may finish after the connection has gone, and then meet
// a closed holder that frees what they bring); lock-free, any thread.
#pragma once

#include <atomic>

#include "raro1/refcount.h"
#include "raro1/utlbuffer.h"

class CParkedRecvBlock : public CRefCounted<>
{
public:
	// Takes pBuf, which holds no plaintext any more. With both places taken it replaces the first
	// block (which is freed); a closed holder frees pBuf.
	void Park( CUtlBuffer *pBuf )
	{
		pBuf->Clear();
		for ( std::atomic< CUtlBuffer * > &slot : m_rgpBuf )
		{
			CUtlBuffer *pExpected = nullptr;
			if ( slot.compare_exchange_strong( pExpected, pBuf, std::memory_order_acq_rel, std::memory_order_acquire ) )
				return;
			if ( pExpected == Closed() )
				break;
		}
		CUtlBuffer *pCur = m_rgpBuf[ 0 ].load( std::memory_order_acquire );
		for ( ;; )
		{
			if ( pCur == Closed() )
			{
				delete pBuf;
				return;
			}
			if ( m_rgpBuf[ 0 ].compare_exchange_weak( pCur, pBuf, std::memory_order_acq_rel, std::memory_order_acquire ) )
			{
				delete pCur;
				return;
			}
		}
	}

	// A parked block (the caller owns it), or null.
	CUtlBuffer *Take()
	{
		for ( std::atomic< CUtlBuffer * > &slot : m_rgpBuf )
		{
			CUtlBuffer *pCur = slot.load( std::memory_order_acquire );
			while ( pCur && pCur != Closed() )
			{
				if ( slot.compare_exchange_weak( pCur, nullptr, std::memory_order_acq_rel, std::memory_order_acquire ) )
					return pCur;
			}
		}
		return nullptr;
	}

	// From now on every block that arrives is freed, and so are those parked now.
	void Close()
	{
		for ( std::atomic< CUtlBuffer * > &slot : m_rgpBuf )
		{
			CUtlBuffer *pOld = slot.exchange( Closed(), std::memory_order_acq_rel );
			if ( pOld != Closed() )
				delete pOld;
		}
	}

private:
	~CParkedRecvBlock() override { Close(); }

	// A marker, never dereferenced.
	CUtlBuffer *Closed() const { return reinterpret_cast< CUtlBuffer * >( const_cast< CParkedRecvBlock * >( this ) ); }

	std::atomic< CUtlBuffer * > m_rgpBuf[ 2 ] = { nullptr, nullptr };
};
