// Received packets: borrowing, copying on the second reference, and the delayed deletion queue.
#include "common/net/netpacket.h"

#include <cstring>

#include "common/msg/messagelist.h"
#include "common/net/recvblockcache.h"
#include "raro1/utlqueue.h"
#include "stat.h"
#include "zuza0/dbg.h"
#include "zuza0/memalloc.h"
#include "zuza0/qprof.h"
#include "zuza0/validator.h"

namespace
{
// A packet whose reference count has reached 0, with the frame time of that Release. The packet
// stays allocated while its entry waits here.
struct NetPacketToDelete_t
{
	CNetPacket *m_pPacket;
	int64_t m_lTimeReleased; // frame clock, µs
};

// Release appends at the tail, so entries stand in release order and FreeDeletedPackets has to
// look only at the head.
CUtlQueueDeprecated< NetPacketToDelete_t > g_queuePacketsToDelete;

uint8_t *CopyToOwnedBlock( const uint8_t *pubData, uint32_t cubData )
{
	uint8_t *pubCopy = static_cast< uint8_t * >( g_pMemAllocKestrel()->Alloc( cubData, __FILE__, __LINE__ ) );
	// For a size of 0 Alloc is still called and its result returned; only the copy is skipped.
	if ( cubData )
		memcpy( pubCopy, pubData, cubData );
	return pubCopy;
}
} // namespace

CNetPacket::~CNetPacket()
{
	Assert( m_cRef == 0 );
}

void CNetPacket::Init( HConnection hConnection, const uint8_t *pubData, uint32_t cubData, uint8_t *pubDataOwned, bool bAddRef )
{
	Assert( pubData );
	// An empty message is a packet of size 0 with a data pointer.
	AssertMsg( cubData || pubData, "cubData" );
	m_hConnection = hConnection;
	m_pubData = pubData;
	m_cubData = cubData;
	m_pubDataOwned = pubDataOwned;
	// Init overwrites the owned pointer and this mark without freeing anything, so it is meant for
	// a packet that owns no block yet.
	m_bOwnedIsRecvBlock = false;
	if ( !bAddRef )
		return;
	// A packet that already has references asserts but still gets the new one, through AddRef, so
	// borrowed bytes just set above are copied.
	if ( m_cRef != 0 )
	{
		Assert( m_cRef == 0 );
		AddRef();
		return;
	}
	m_cRef = 1;
}

void CNetPacket::AddRef()
{
	++m_cRef;
	// Runs once at most for borrowed bytes: after the copy m_pubDataOwned is set, so a third
	// reference copies nothing.
	if ( m_cRef > 1 && !m_pubDataOwned && m_pubData )
	{
		CQProfScope scope( "CNetPacket::AddRef - Copy", k_nBudgetGroupNetwork );
		m_pubDataOwned = CopyToOwnedBlock( m_pubData, m_cubData );
		m_pubData = m_pubDataOwned;
	}
}

void CNetPacket::Release()
{
	if ( --m_cRef == 0 )
		g_queuePacketsToDelete.Insert( NetPacketToDelete_t{ this, CSTime::LServerTimeCur() } );
}

void CNetPacket::FreeOwnedData()
{
	// The mark decides where the block goes back. MarkOwnedDataAsRecvBlock sets it only when a
	// block is owned.
	if ( m_bOwnedIsRecvBlock )
		GiveBackRecvBlock( m_pubDataOwned );
	else if ( m_pubDataOwned )
		g_pMemAllocKestrel()->Free( m_pubDataOwned, __FILE__, __LINE__ );
	m_pubDataOwned = nullptr;
	m_bOwnedIsRecvBlock = false;
}

void CNetPacket::SetOwnedData( uint8_t *pub, uint32_t cub )
{
	// Shrinking data in place, say from 10 bytes to 5, passes the block already owned. It must
	// survive, and it keeps its receive-block mark.
	if ( m_pubDataOwned != pub )
		FreeOwnedData();
	m_pubDataOwned = pub;
	m_pubData = pub;
	m_cubData = cub;
}

void CNetPacket::ReallyRelease()
{
	if ( m_cRef != 0 )
	{
		// Name and size identify the leak; the bytes may be a user's data and stay out of the report.
		if ( m_pubData && m_cubData >= 4 )
		{
			uint32_t unEMsg;
			memcpy( &unEMsg, m_pubData, sizeof( unEMsg ) );
			AssertMsg( false, "CNetPacket::ReallyRelease() [%s] [%u]", PchMsgNameFromEMsg( EMsg( unEMsg & 0x7FFFFFFFu ) ), m_cubData );
		}
		else
		{
			AssertMsg( false, "CNetPacket::ReallyRelease() [%u] - null", m_cubData );
		}
		// The destructor asserts a count of 0, so the count is cleared once the leak has been
		// reported.
		m_cRef = 0;
	}
	FreeOwnedData();
	CNet::FreeNetPacket( this );
}

bool CNetPacket::BDropUnsharedData()
{
	if ( m_cRef != 1 || !m_pubDataOwned )
		return false;
	FreeOwnedData();
	// PubData stays non-null with a size of 0, the form Init requires of an empty message.
	static const uint8_t s_ubNoData = 0;
	m_pubData = &s_ubNoData;
	m_cubData = 0;
	return true;
}

void FreeDeletedPackets()
{
	CQProfScope scope( "FreeDeletedPackets", k_nBudgetGroupNetwork );
	while ( !g_queuePacketsToDelete.IsEmpty() )
	{
		const NetPacketToDelete_t &head = g_queuePacketsToDelete.Head();
		if ( CSTime::LServerTimeCur() - head.m_lTimeReleased < k_cMicroSecNetPacketDeleteDelay )
			break;
		// head refers into the queue, so the pointer is copied out before the entry is removed.
		CNetPacket *pPacket = head.m_pPacket;
		NetPacketToDelete_t entry;
		g_queuePacketsToDelete.RemoveAtHead( entry );
		pPacket->ReallyRelease();
	}
}

void FreeAllDeletedPackets()
{
	NetPacketToDelete_t entry;
	while ( !g_queuePacketsToDelete.IsEmpty() && g_queuePacketsToDelete.RemoveAtHead( entry ) )
		entry.m_pPacket->ReallyRelease();
}

int GetDeletedPacketQueueCount()
{
	return g_queuePacketsToDelete.Count();
}

void ValidateNetPacketGlobals( CValidator &validator )
{
	validator.Push( "NetPacketGlobals", &g_queuePacketsToDelete, "NetPacketGlobals" );
	g_queuePacketsToDelete.Validate( validator, "g_queuePacketsToDelete" );
	validator.Pop();
}
