// The spew-group table and its level operations, mirrored into the platform spew groups.
#include "common/logging/spewgroups.h"

#include <atomic>
#include <cstdarg>

#include "common/logging/logger.h"
#include "zuza0/dbg.h"

namespace
{
// Rows are indexed by the ESpewGroup value, so their order must follow the enum; a misplaced row
// would give a group another one's name and levels.
struct SpewGroupRow_t
{
	// Also the key under which the platform spew group is addressed.
	const char *m_pchName;
	int32_t m_nDefaultServerType;
	// Read from any thread without a lock; relaxed atomics keep a racing reader well defined.
	std::atomic< int32_t > m_nLogFileLevel;
	// The highest level that still passes. At the initial 0, a message of level 0 is let through
	// and one of level 1 is not.
	std::atomic< int32_t > m_nConsoleLevel;
};

// Constant-initialised, so the table is complete before any static constructor can log.
constinit SpewGroupRow_t s_rgSpewGroups[ k_ESpew_ArraySize ] = {
	{ "console", -2, 0, 0 },
	{ "publish", 8, 0, 0 },
	{ "bootstrap", 8, 0, 0 },
	{ "startup", -2, 0, 0 },
	{ "service", -2, 0, 0 },
	{ "fileop", -2, 0, 0 },
	{ "system", -2, 0, 0 },
	{ "smtp", -2, 0, 0 },
	{ "account", -2, 0, 0 },
	{ "job", -2, 0, 0 },
	{ "crypto", -2, 0, 0 },
	{ "network", -2, 0, 0 },
	{ "bulwark", -2, 0, 0 },
	{ "client", -2, 0, 0 },
	{ "content", -2, 0, 0 },
	{ "cloud", -2, 0, 0 },
	{ "logon", -2, 0, 0 },
	{ "clping", -2, 0, 0 },
	{ "threads", -2, 0, 0 },
	{ "test", -2, 0, 0 },
	{ "filetx", -2, 0, 0 },
	{ "stats", -2, 0, 0 },
	{ "srvping", 1, 0, 0 },
	{ "friends", -2, 0, 0 },
	{ "chat", 3, 0, 0 },
	{ "guestpass", 3, 0, 0 },
	{ "license", 3, 0, 0 },
	{ "p2p", -2, 0, 0 },
	{ "datacoll", 17, 0, 0 },
	{ "drm", 11, 0, 0 },
	{ "svcm", -2, 0, 0 },
	{ "httpclient", -2, 0, 0 },
	{ "httpserver", -2, 0, 0 },
	{ "networkmgr", -3, 0, 0 },
	{ "music", -2, 0, 0 },
	{ "parental", 69, 0, 0 },
	{ "vr", -3, 0, 0 },
	{ "inventory", -2, 0, 0 },
	{ "input", -3, 0, 0 },
	{ "streaming", -3, 0, 0 },
	{ "controller", -3, 0, 0 },
	{ "controller_ui", -3, 0, 0 },
	{ "metrics", -2, 0, 0 },
	{ "china", -2, 0, 0 },
	{ "html", -2, 0, 0 },
	{ "generic", -2, 0, 0 },
};

// Used by the two setters; the read functions answer an invalid group with a fallback and do not
// assert.
bool BAssertValidGroup( ESpewGroup eGroup )
{
	if ( BIsValidSpewGroup( eGroup ) )
		return true;
	KESTREL_ASSERT_BREAK_IF( AssertFailed( __FILE__, __LINE__, "eGroup >= static_cast< ESpewGroup >( 0 ) && eGroup < k_ESpew_ArraySize" ) );
	return false;
}
} // namespace

const char *GetSpewGroupName( ESpewGroup eGroup )
{
	return BIsValidSpewGroup( eGroup ) ? s_rgSpewGroups[ eGroup ].m_pchName : "Invalid spew group";
}

// The -1 for an invalid group occurs in no row, so it cannot be mistaken for a group's default.
int32_t GetSpewGroupDefaultServerType( ESpewGroup eGroup )
{
	return BIsValidSpewGroup( eGroup ) ? s_rgSpewGroups[ eGroup ].m_nDefaultServerType : -1;
}

// The two levels are stored one after the other, so a concurrent reader may briefly see the new
// file level beside the old console level.
void CLogger::SetSpewGroupLevels( ESpewGroup eGroup, int32_t nConsoleLevel, int32_t nLogFileLevel )
{
	if ( !BAssertValidGroup( eGroup ) )
		return;
	SpewGroupRow_t &row = s_rgSpewGroups[ eGroup ];
	row.m_nLogFileLevel.store( nLogFileLevel, std::memory_order_relaxed );
	row.m_nConsoleLevel.store( nConsoleLevel, std::memory_order_relaxed );
	// Keeps the platform group in step, since the level checks here read only the table.
	SpewSetGroupLevel( row.m_pchName, nConsoleLevel, nLogFileLevel );
}

// Changes both levels or neither. With console and file both at 0, the arguments 1, 0, 2, 0 set
// console to 1 and file to 2; had the file level been 3, the console level would stay 0 too.
void CLogger::SetSpewGroupLevelsIfUnchanged( ESpewGroup eGroup, int32_t nNewConsoleLevel, int32_t nExpectedConsoleLevel,
	int32_t nNewLogFileLevel, int32_t nExpectedLogFileLevel )
{
	if ( !BAssertValidGroup( eGroup ) )
		return;
	SpewGroupRow_t &row = s_rgSpewGroups[ eGroup ];
	if ( row.m_nLogFileLevel.load( std::memory_order_relaxed ) != nExpectedLogFileLevel
		|| row.m_nConsoleLevel.load( std::memory_order_relaxed ) != nExpectedConsoleLevel )
		return;
	row.m_nLogFileLevel.store( nNewLogFileLevel, std::memory_order_relaxed );
	row.m_nConsoleLevel.store( nNewConsoleLevel, std::memory_order_relaxed );
	SpewSetGroupLevelIfUnchanged( row.m_pchName, nNewConsoleLevel, nExpectedConsoleLevel, nNewLogFileLevel, nExpectedLogFileLevel );
}

// A group at 2 passes levels 0, 1 and 2 and stops 3. Validity comes first, so that a bad group
// never indexes the table.
bool CLogger::BConsoleLevelEnabled( ESpewGroup eGroup, int32_t nLevel )
{
	return BIsValidSpewGroup( eGroup ) && nLevel <= s_rgSpewGroups[ eGroup ].m_nConsoleLevel.load( std::memory_order_relaxed );
}

bool CLogger::BLogFileLevelEnabled( ESpewGroup eGroup, int32_t nLevel )
{
	return BIsValidSpewGroup( eGroup ) && nLevel <= s_rgSpewGroups[ eGroup ].m_nLogFileLevel.load( std::memory_order_relaxed );
}

// Both results are preset to 1, which is what an invalid group yields. They are written
// unconditionally, so neither pointer may be null.
void CLogger::GetSpewGroupLevels( ESpewGroup eGroup, int32_t *pnConsoleLevel, int32_t *pnLogFileLevel )
{
	*pnConsoleLevel = 1;
	*pnLogFileLevel = 1;
	if ( !BIsValidSpewGroup( eGroup ) )
		return;
	*pnConsoleLevel = s_rgSpewGroups[ eGroup ].m_nConsoleLevel.load( std::memory_order_relaxed );
	*pnLogFileLevel = s_rgSpewGroups[ eGroup ].m_nLogFileLevel.load( std::memory_order_relaxed );
}

// The level is checked before the arguments are touched, so a suppressed message is not formatted.
// An invalid group counts as disabled and prints nothing.
void LogGroupConsoleMsg( ESpewGroup eGroup, int nLevel, const char *pchFormat, ... )
{
	if ( !CLogger::BConsoleLevelEnabled( eGroup, nLevel ) )
		return;
	va_list args;
	va_start( args, pchFormat );
	// This call is given neither group nor level, so the check above is the only place where they
	// count.
	SpewMessageTypeV( SPEW_MESSAGE, pchFormat, args );
	va_end( args );
}
