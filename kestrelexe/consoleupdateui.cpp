#include "kestrelexe/consoleupdateui.h"

#include <cstdio>
#include <limits>

#include "common/runtime/framefunction.h"
#include "common/string_misc/string_misc.h"
#include "strata/strtools.h"
#include "zuza0/platform.h"
#include "zuza0/threadtools_id.h"
#include "zuza0/threadtools_thread.h"

// The bootstrapper's version belongs to the exported interface, which the updater sets. Until that
// unit is linked into a program the reference stays unresolved and the version reads 0, as it does
// before the updater has set it.
extern "C" int64_t GetBootstrapperVersion() __attribute__( ( weak ) );

namespace
{

constexpr char k_szBuildDate[] = "Jul 23 2026";
constexpr char k_szBuildTime[] = "18:14:41";
constexpr uint32_t k_unNoLimitSleepMilliseconds = 20;

// The percent test is unsigned, so negative values (the logo's -201) count as out of range.
bool BIsPercentShown( int nPercent )
{
	return static_cast< unsigned int >( nPercent ) <= 100u;
}

} // namespace

void IUpdateStatusUI::RequestShow()
{
	m_bShowRequested.store( true );
	if ( ThreadInMainThread() && !m_bShown.exchange( true ) )
		Show();
}

bool CConsoleUpdateUI::Init( int *, char *** )
{
	char szVersion[ 64 ];
	Q_snprintf( szVersion, sizeof( szVersion ), "%lld", static_cast< long long >( GetBootstrapperVersion ? GetBootstrapperVersion() : 0 ) );
	char szBuild[ 64 ];
	FormatBuildTimestamp( k_szBuildDate, k_szBuildTime, szBuild, sizeof( szBuild ) );

	CrashHandlerCreateInterfaceFn_t pfnCreateInterface = GetCrashHandlerCreateInterface();
	if ( !pfnCreateInterface )
		return true;
	m_pCrashHandler = static_cast< ICrashHandler * >( pfnCreateInterface( "crashhandler004", nullptr ) );
	if ( !m_pCrashHandler )
		return true;
	m_hCrashContext = m_pCrashHandler->BeginContext();
	m_pCrashHandler->DescribeContext( m_hCrashContext, "kestrel", szVersion, szBuild, false, 0, 0 );
	m_pCrashHandler->SetAssertText( "Kestrel Executable Crash\n" );
	return true;
}

void CConsoleUpdateUI::Shutdown()
{
	if ( !m_pCrashHandler )
		return;
	if ( m_hCrashContext )
	{
		m_pCrashHandler->EndContext( m_hCrashContext );
		m_hCrashContext = 0;
	}
	m_pCrashHandler = nullptr;
}

void CConsoleUpdateUI::SetStatusText( const char *pchText )
{
	const int nPercent = m_nProgressPercent.load( std::memory_order_relaxed );
	if ( BIsPercentShown( nPercent ) )
		printf( "[%3d%%] %s\n", nPercent, pchText );
	else
		printf( "[----] %s\n", pchText );
}

void CConsoleUpdateUI::ShowFatalError( const char *pchText )
{
	const int nPercent = m_nProgressPercent.load( std::memory_order_relaxed );
	if ( BIsPercentShown( nPercent ) )
		printf( "[%3d%%] !!! Fatal Error: %s\n", nPercent, pchText );
	else
		printf( "[----] !!! Fatal Error: %s\n", pchText );
}

int CConsoleUpdateUI::AskYesNo( const char *pchQuestion, AnswerCallback_t pfnCallback, void *pUserData )
{
	printf( "%s [y/N]\n", pchQuestion );
	// The question must be on the terminal before the read blocks.
	fflush( stdout );
	const int ch = getchar();
	const int nAnswer = ( ch == 'y' || ch == 'Y' ) ? 0 : 1;
	return pfnCallback ? pfnCallback( nAnswer, pUserData ) : nAnswer;
}

bool CConsoleUpdateUI::RunFrame( const CFrameTimeLimit *pLimit )
{
	if ( !pLimit )
	{
		ThreadSleep( k_unNoLimitSleepMilliseconds );
		return true;
	}
	ThreadSleep( ConsoleUIFrameSleepMilliseconds( pLimit->m_ulDeadlineTick, Plat_GetTicks(), Plat_GetTicksPerSecond() ) );
	return true;
}

uint32_t ConsoleUIFrameSleepMilliseconds( uint64_t ulDeadlineTick, uint64_t ulNowTick, uint64_t ulTicksPerSecond )
{
	if ( ulTicksPerSecond == 0 || ulNowTick >= ulDeadlineTick )
		return 0;
	// 128 bits: a far deadline must not wrap into a short sleep.
	const unsigned __int128 ulMicroseconds = static_cast< unsigned __int128 >( ulDeadlineTick - ulNowTick ) * 1000000u / ulTicksPerSecond;
	const unsigned __int128 ulMilliseconds = ulMicroseconds / 1000u;
	return ulMilliseconds > std::numeric_limits< uint32_t >::max() ? std::numeric_limits< uint32_t >::max() : static_cast< uint32_t >( ulMilliseconds );
}

IUpdateStatusUI *GetPUpdateStatusUI()
{
	static CConsoleUpdateUI s_ConsoleUpdateUI;
	return &s_ConsoleUpdateUI;
}
