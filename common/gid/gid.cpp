// The global-id generator and the text form of ids.
#include "common/gid/gid.h"

#include <cstdio>
#include <ctime>

#include "strata/strtools.h"
#include "zuza0/dbg.h"
#include "zuza0/threadtools_interlocked.h"

namespace
{
// The next id to hand out: 0 until initialised. Advanced by one interlocked add.
int64_t g_GIDCurrent = 0;
// Rack initialisation clears the local flag again, and GetNextGID uses that flag to decide whether
// system id 0 is acceptable.
bool g_bLocalGIDInitComplete = false;
bool g_bRackGIDInitComplete = false;
// Any value but 0 replaces the real clock in WallClockSeconds.
uint32_t s_unWallClockForTesting = 0;

uint32_t WallClockSeconds()
{
	return s_unWallClockForTesting ? s_unWallClockForTesting : uint32_t( time( nullptr ) );
}

// The acquire load pairs with the release stores in InitGIDSystem and the test reset.
GID_t CurrentGID()
{
	return GID_t( uint64_t( __atomic_load_n( &g_GIDCurrent, __ATOMIC_ACQUIRE ) ) );
}
} // namespace

// Clears the 13-bit field before filling it and leaves the other bits alone. A value of 0x2001 is
// reported and stored as 1.
void GID_t::SetSysID( uint32_t unSysID )
{
	AssertMsg( unSysID < ( 1u << 13 ), "GID SysID out of range" );
	m_gid = ( m_gid & ~( 0x1FFFull << 50 ) ) | ( uint64_t( unSysID & 0x1FFF ) << 50 );
}

void GID_t::SetStartTime( uint32_t unStartTime )
{
	AssertMsg( unStartTime < ( 1u << 30 ), "GID StartTime out of range" );
	m_gid = ( m_gid & ~( 0x3FFFFFFFull << 20 ) ) | ( uint64_t( unStartTime & 0x3FFFFFFF ) << 20 );
}

void GID_t::SetSequentialCount( uint32_t unSequentialCount )
{
	AssertMsg( unSequentialCount < ( 1u << 20 ), "GID SequentialCount out of range" );
	m_gid = ( m_gid & ~0xFFFFFull ) | ( unSequentialCount & 0xFFFFF );
}

// A local start may be followed by one rack start, but not the reverse.
void InitGIDSystem( uint32_t unSysID, bool bRack )
{
	AssertFatalMsg( unSysID < ( 1u << 13 ), "GID Sys ID overflow" );
	if ( bRack )
	{
		AssertFatalMsg( !g_bRackGIDInitComplete, "Duplicate rack initialization of GID system" );
		g_bRackGIDInitComplete = true;
		g_bLocalGIDInitComplete = false;
	}
	else
	{
		AssertFatalMsg( !g_bLocalGIDInitComplete, "Duplicate local initialization of GID system" );
		AssertFatalMsg( !g_bRackGIDInitComplete, "Cannot initialize GID system as local after rack" );
		AssertFatalMsg( unSysID == 0, "Only SysID zero supported for non-rack boxes" );
		g_bLocalGIDInitComplete = true;
	}

	GID_t gid = CurrentGID();
	gid.SetSysID( unSysID );
	const uint32_t unNow = WallClockSeconds();
	uint32_t unStartTime = 0;
	// A clock at or before the base gives start time 0 instead of a wrapped subtraction.
	if ( unNow > k_unGIDTimeBase )
	{
		unStartTime = unNow - k_unGIDTimeBase;
		AssertMsg( unStartTime < ( 1u << 30 ), "GID StartTime out of range" );
		unStartTime &= 0x3FFFFFFF;
	}
	// Keeps bit 63 and the system id and zeroes the rest, so the sequence restarts at 0. System id
	// 1 started 16 seconds after the base renders as "0001_00000010_00000".
	gid.Set( ( gid.ToUint64() & ~( ( 1ull << 50 ) - 1 ) ) | ( uint64_t( unStartTime ) << 20 ) );
	__atomic_store_n( &g_GIDCurrent, int64_t( gid.ToUint64() ), __ATOMIC_RELEASE );
}

GID_t GetNextGID()
{
	const GID_t gidCurrent = CurrentGID();
	AssertFatalMsg( gidCurrent.ToUint64() != 0, "GID System not inited" );
	AssertFatalMsg( ( gidCurrent.ToUint64() >> 63 ) == 0, "Reserved bit set in GID system" );
	Assert( g_bLocalGIDInitComplete || gidCurrent.UsSysID() != 0 );
	// Returns the value from before the add, so the first id has sequence 0 and concurrent callers
	// get different ids. A step past sequence 0xFFFFF carries into the start-time field.
	return GID_t( uint64_t( ThreadInterlockedPostIncrement64( &g_GIDCurrent ) ) );
}

// Reads the next id to be issued without using it up; the result is 0 before initialisation.
GID_t GetCurrentGID()
{
	return CurrentGID();
}

const char *RenderGID( char *pchBuf, GID_t gid )
{
	if ( gid == k_GIDNil )
		Q_strncpy( pchBuf, "*", 255 );
	else
		Q_snprintf( pchBuf, 255, "%.4X_%.8X_%.5X", gid.UsSysID(), gid.UnStartTime(), gid.UnSequentialCount() );
	return pchBuf;
}

GID_t GIDFromString( const char *pchGID )
{
	if ( pchGID == nullptr || pchGID[ 0 ] == '\0' || ( pchGID[ 0 ] == '*' && pchGID[ 1 ] == '\0' ) )
		return k_GIDNil;
	unsigned int unSysID = 0;
	unsigned int unStartTime = 0;
	unsigned int unSequentialCount = 0;
	// All three hex fields must be read. "0001_00000010_00005" gives system id 1, start time 16
	// and sequence 5; the setters report oversized fields.
	if ( sscanf( pchGID, "%X_%X_%X\n", &unSysID, &unStartTime, &unSequentialCount ) != 3 )
		return k_GIDNil;
	GID_t gid( 0 );
	gid.SetSysID( unSysID );
	gid.SetStartTime( unStartTime );
	gid.SetSequentialCount( unSequentialCount );
	return gid;
}

bool BIsValidGID( GID_t gid, bool bRequireSysID, uint32_t unMinStartTime )
{
	const uint32_t unNow = WallClockSeconds() - k_unGIDTimeBase;
	const uint32_t unStart = gid.UnStartTime();
	if ( unMinStartTime != 0 && unMinStartTime - k_unGIDTimeBase > unStart )
		return false;
	if ( unNow < unStart )
		return false;
	// The reserved bit also rules out k_GIDNil, which has every bit set.
	if ( gid.ToUint64() >> 63 )
		return false;
	return !bRequireSysID || gid.UsSysID() != 0;
}

void SetGIDWallClockForTesting( uint32_t unSeconds )
{
	s_unWallClockForTesting = unSeconds;
}

// Clearing both flags allows either kind of initialisation again; a fixed test clock stays in
// force.
void ResetGIDSystemForTesting()
{
	__atomic_store_n( &g_GIDCurrent, 0, __ATOMIC_RELEASE );
	g_bLocalGIDInitComplete = false;
	g_bRackGIDInitComplete = false;
}
