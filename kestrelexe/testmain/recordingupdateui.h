// A status UI for the bootstrap tests: records every call as text (from any thread), keeps the limits
// that RunFrame receives and paces like the console UI (returns at the limit's deadline).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "common/runtime/framefunction.h"
#include "kestrelexe/consoleupdateui.h"
#include "zuza0/platform.h"
#include "zuza0/threadtools_thread.h"

// Appends one string per notification to a single mutex-guarded list, so a test can check the
// order and text of what the updater told its UI. BUserQuit, AskYesNo and BAllowLaunch only answer
// and leave no entry. The readers hand out copies, so a test may look while another thread is
// still recording.
class CRecordingUpdateUI final : public IUpdateStatusUI
{
public:
	bool Init( int *, char *** ) override { return Record( "Init" ), true; }
	bool CreateInitialWindow() override { return Record( "CreateInitialWindow" ), true; }
	void Hide() override { Record( "Hide" ); }
	void Shutdown() override { Record( "Shutdown" ); }
	void SetStatusText( const char *pchText ) override { Record( std::string( "SetStatusText(" ) + pchText + ")" ); }
	void SetProgressPercent( int nPercent ) override { Record( "SetProgressPercent(" + std::to_string( nPercent ) + ")" ); }
	bool BUserQuit() override { return m_bUserQuit.load(); }
	void ShowFatalError( const char *pchText ) override { Record( std::string( "ShowFatalError(" ) + pchText + ")" ); }
	// Answers 1 through the callback at once, on the calling thread, and returns what the callback
	// returns.
	int AskYesNo( const char *, AnswerCallback_t pfnCallback, void *pUserData ) override { return pfnCallback( 1, pUserData ); }
	bool RunFrame( const CFrameTimeLimit *pLimit ) override
	{
		const uint64_t ulSpanTicks = pLimit->m_ulDeadlineTick - pLimit->m_ulStartTick;
		{
			// One lock covers both lists, so the nth "RunFrame" entry matches the nth span. Record
			// would take this non-recursive mutex again, hence the direct push.
			std::lock_guard< std::mutex > lock( m_Mutex );
			// Multiplies first to keep fractions of a second: 50,000 ticks at 1,000,000 per second
			// give 50,000.
			m_vecFrameMicroSec.push_back( ulSpanTicks * 1000000 / Plat_GetTicksPerSecond() );
			m_vecCalls.push_back( "RunFrame" );
		}
		// Sleeps after the lock is released, so other threads can record meanwhile.
		ThreadSleep( ConsoleUIFrameSleepMilliseconds( pLimit->m_ulDeadlineTick, Plat_GetTicks(), Plat_GetTicksPerSecond() ) );
		return true;
	}
	bool BAllowLaunch() override { return true; }
	void PreClientLaunch() override { Record( "PreClientLaunch" ); }
	void Show() override { Record( "Show" ); }

	std::vector< std::string > Calls()
	{
		std::lock_guard< std::mutex > lock( m_Mutex );
		return m_vecCalls;
	}
	std::vector< uint64_t > FrameMicroSec()
	{
		std::lock_guard< std::mutex > lock( m_Mutex );
		return m_vecFrameMicroSec;
	}
	int Count( const std::string &strCall )
	{
		// Matches whole entries, arguments included: "SetProgressPercent(50)" counts,
		// "SetProgressPercent" alone finds nothing.
		int n = 0;
		for ( const std::string &str : Calls() )
			n += str == strCall;
		return n;
	}

	std::atomic< bool > m_bUserQuit{ false };

private:
	void Record( std::string strCall )
	{
		std::lock_guard< std::mutex > lock( m_Mutex );
		m_vecCalls.push_back( std::move( strCall ) );
	}

	std::mutex m_Mutex;
	std::vector< std::string > m_vecCalls;
	std::vector< uint64_t > m_vecFrameMicroSec;
};
