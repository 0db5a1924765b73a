// The network core's packet allocation and the count of live packets.
#include "common/net/net.h"

#include <cstring>
#include <new>

#include "common/net/netpacket.h"
#include "zuza0/dbg.h"
#include "zuza0/memalloc.h"

std::atomic< int32_t > CNet::sm_cNetPackets{ 0 };

// Memory comes from the Kestrel allocator and the packet is built in place, so it must go back
// through FreeNetPacket, never through delete.
CNetPacket *CNet::AllocNetPacket()
{
	sm_cNetPackets.fetch_add( 1, std::memory_order_acq_rel );
	void *pMem = g_pMemAllocKestrel()->Alloc( sizeof( CNetPacket ), __FILE__, __LINE__ );
	return new ( pMem ) CNetPacket;
}

// Copies the data, so the caller keeps its own buffer. With a length of 0 pubData isn't read.
CNetPacket *CNet::AllocNetPacket( const void *pubData, uint32_t cubData )
{
	CNetPacket *pPacket = AllocNetPacket();
	Assert( cubData <= k_cubMaxExpectedMsgDataSize );
	uint8_t *pubCopy = static_cast< uint8_t * >( g_pMemAllocKestrel()->Alloc( cubData, __FILE__, __LINE__ ) );
	if ( cubData )
		memcpy( pubCopy, pubData, cubData );
	pPacket->Init( 0, pubCopy, cubData, pubCopy, true );
	return pPacket;
}

void CNet::FreeNetPacket( CNetPacket *pPacket )
{
	// Balances the increment in AllocNetPacket, so each packet must be freed exactly once.
	sm_cNetPackets.fetch_sub( 1, std::memory_order_acq_rel );
	pPacket->~CNetPacket();
	g_pMemAllocKestrel()->Free( pPacket, __FILE__, __LINE__ );
}
