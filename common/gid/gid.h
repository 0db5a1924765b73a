// Global identifiers: 64 bits of system id (13), start time of the issuing process's generator in
// seconds since 2005-01-01 08:00:00 UTC (30) and a running sequence (20); bit 63 is reserved. The
// process-wide generator is initialised once, on the main thread, before any id is drawn; drawing ids
// is safe from any thread. Misusing the generator ends the process (fatal assertion).
#pragma once

#include <cstdint>

// The wall-clock second of the start-time field's zero.
constexpr uint32_t k_unGIDTimeBase = 1104566400;

class GID_t
{
public:
	constexpr GID_t() : m_gid( ~0ull ) {}
	constexpr explicit GID_t( uint64_t ulGID ) : m_gid( ulGID ) {}

	uint32_t UsSysID() const { return uint32_t( ( m_gid >> 50 ) & 0x1FFF ); }
	uint32_t UnStartTime() const { return uint32_t( ( m_gid >> 20 ) & 0x3FFFFFFF ); }
	uint32_t UnSequentialCount() const { return uint32_t( m_gid & 0xFFFFF ); }

	// Each reports a value too large for its field and stores the value's low bits.
	void SetSysID( uint32_t unSysID );
	void SetStartTime( uint32_t unStartTime );
	void SetSequentialCount( uint32_t unSequentialCount );
	void Set( uint64_t ulGID ) { m_gid = ulGID; }

	constexpr uint64_t ToUint64() const { return m_gid; }
	constexpr bool operator==( const GID_t &other ) const { return m_gid == other.m_gid; }
	constexpr bool operator!=( const GID_t &other ) const { return m_gid != other.m_gid; }

private:
	uint64_t m_gid;
};

// No id: all bits set; rendered as "*".
inline constexpr GID_t k_GIDNil( ~0ull );

// Local systems (bRack false) must use system id 0; a second initialisation of either kind, or a local
// one after a rack one, is fatal.
void InitGIDSystem( uint32_t unSysID, bool bRack );
GID_t GetNextGID();
GID_t GetCurrentGID();

// "%.4X_%.8X_%.5X" (system id, start time, sequence) or "*"; pchBuf holds at least 255 bytes.
const char *RenderGID( char *pchBuf, GID_t gid );
// The id of a rendered text; k_GIDNil for null, empty, "*" or unreadable text.
GID_t GIDFromString( const char *pchGID );
// The id was issued no later than now and, when unMinStartTime (seconds since 1970) is given, no
// earlier than that; with bRequireSysID its system id is not 0.
bool BIsValidGID( GID_t gid, bool bRequireSysID, uint32_t unMinStartTime );

// Tests: a fixed wall clock in seconds since 1970 (0 restores the real one), and an uninitialised
// generator again.
void SetGIDWallClockForTesting( uint32_t unSeconds );
void ResetGIDSystemForTesting();
