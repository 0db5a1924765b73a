/*
 * Hands out reference-counted protobuf arenas shared by many packet headers or many jobs, and
 * counts the bytes they hold. The object and its first arena block share one allocation; further
 * blocks come through two hooks that update the same byte counter. A slot for headers and a slot
 * for jobs each keep a current arena, and a request either reuses it or replaces it. A replaced
 * arena lives until its last holder releases it.
 */
#include "common/msgprotobuf/protobufarena.h"

#include <atomic>
#include <new>

#include "raro1/convar.h"
#include "zuza0/memalloc.h"

namespace
{
constexpr uint64_t k_unArenaConVarFlags = 0x400000004ull;

ConVar nProtobufArenaNumberOfJobsToShare( "@nProtobufArenaNumberOfJobsToShare", "128", k_unArenaConVarFlags,
	"Number of Jobs to give a single protobuf Arena before we create a new one" );
ConVar nProtobufArenaNumberOfHeadersToShare( "@nProtobufArenaNumberOfHeadersToShare", "128", k_unArenaConVarFlags,
	"Number of protobuf packet headers to give a single protobuf Arena before we create a new one" );
ConVar nProtobufArenaInitialBlockSize( "@nProtobufArenaInitialBlockSize", "65536", k_unArenaConVarFlags, "Default initial allocation size for PB arena" );
ConVar nProtobufArenaMaxBlockSize( "@nProtobufArenaMaxBlockSize", "524288", k_unArenaConVarFlags, "Max block allocation size for PB arena" );

std::atomic< int64_t > s_cubProtobufArenaBytesLive{ 0 };

void *AllocArenaBlock( size_t cub )
{
	s_cubProtobufArenaBytesLive.fetch_add( static_cast< int64_t >( cub ) );
	return g_pMemAllocKestrel()->Alloc( cub, __FILE__, __LINE__ );
}

void FreeArenaBlock( void *pv, size_t cub )
{
	s_cubProtobufArenaBytesLive.fetch_sub( static_cast< int64_t >( cub ) );
	g_pMemAllocKestrel()->Free( pv );
}

// The tail of the object's block, after the object, is the arena's first block.
constexpr size_t k_cubArenaObject = ( sizeof( CRefCountedProtobufArena ) + 7 ) & ~size_t( 7 );
// Without room after the object, the first block's size computed below would wrap or be zero.
static_assert( k_cubArenaObject < k_cubRefCountedProtobufArenaBlock );

google::protobuf::ArenaOptions ArenaOptionsForBlock( void *pvObject )
{
	google::protobuf::ArenaOptions options;
	options.start_block_size = static_cast< size_t >( nProtobufArenaInitialBlockSize.GetInt() );
	options.max_block_size = static_cast< size_t >( nProtobufArenaMaxBlockSize.GetInt() );
	options.initial_block = static_cast< char * >( pvObject ) + k_cubArenaObject;
	options.initial_block_size = k_cubRefCountedProtobufArenaBlock - k_cubArenaObject;
	options.block_alloc = AllocArenaBlock;
	options.block_dealloc = FreeArenaBlock;
	return options;
}

// A current slot holds one reference on its arena.
struct ArenaSlot_t
{
	CRefCountedProtobufArena *m_pArena = nullptr;

	// With a limit of 128, the call that creates the arena counts as share 1, the 128th call
	// brings it to 128, and the 129th gets a new arena.
	CRefCountedProtobufArena *Get( int32_t cShareLimit )
	{
		if ( m_pArena && BProtobufArenaHasRoomToShare( m_pArena->m_cShares, cShareLimit, m_pArena->Arena().SpaceUsed() ) )
		{
			++m_pArena->m_cShares;
			return m_pArena;
		}
		Reset();
		m_pArena = CRefCountedProtobufArena::Create();
		// This counts the current caller as a share; the reference from Create stays with the
		// slot.
		m_pArena->m_cShares = 1;
		return m_pArena;
	}
	void Reset()
	{
		CRefCountedProtobufArena *pArena = m_pArena;
		m_pArena = nullptr;
		if ( pArena )
			pArena->Release();
	}
};

ArenaSlot_t s_slotHeaders;
ArenaSlot_t s_slotJobs;
} // namespace

CRefCountedProtobufArena *CRefCountedProtobufArena::Create()
{
	void *pv = g_pMemAllocKestrel()->Alloc( k_cubRefCountedProtobufArenaBlock, __FILE__, __LINE__ );
	return new ( pv ) CRefCountedProtobufArena();
}

CRefCountedProtobufArena::CRefCountedProtobufArena() : m_Arena( ArenaOptionsForBlock( this ) )
{
	// The first block does not pass through AllocArenaBlock, so the whole object block is counted
	// here.
	s_cubProtobufArenaBytesLive.fetch_add( k_cubRefCountedProtobufArenaBlock );
}

CRefCountedProtobufArena::~CRefCountedProtobufArena()
{
	s_cubProtobufArenaBytesLive.fetch_sub( k_cubRefCountedProtobufArenaBlock );
}

// The object was built by placement new in memory from this allocator, so the final release must
// return it there.
void CRefCountedProtobufArena::operator delete( void *pv )
{
	g_pMemAllocKestrel()->Free( pv );
}

bool BProtobufArenaHasRoomToShare( int32_t cShares, int32_t cShareLimit, uint64_t cubSpaceUsed )
{
	// With 1024 bytes of slack, 31629 used bytes still fit the limit of 32653 and 31630 do not.
	return cShares < cShareLimit && cubSpaceUsed + k_cubProtobufArenaShareSlack <= k_cubProtobufArenaShareLimit;
}

CRefCountedProtobufArena *GetProtobufArenaForHeader()
{
	return s_slotHeaders.Get( nProtobufArenaNumberOfHeadersToShare.GetInt() );
}

CRefCountedProtobufArena *GetProtobufArenaForJob()
{
	return s_slotJobs.Get( nProtobufArenaNumberOfJobsToShare.GetInt() );
}

int64_t GetProtobufArenaBytesLive()
{
	return s_cubProtobufArenaBytesLive.load();
}

void ResetProtobufArenasForTesting()
{
	s_slotHeaders.Reset();
	s_slotJobs.Reset();
}
