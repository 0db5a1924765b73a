// The update-status interface through which start-up, the updater and the client launch report
// progress, fatal errors and questions and pace the main loop, and its one implementation: the console
// UI, which prints status lines to standard output, reads answers from standard input and registers
// the process with the crash handler. Life-cycle calls belong to the main thread; status text,
// progress, fatal errors and BUserQuit may come from the updater thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "zuza0/crashhandler.h"

class CFrameTimeLimit;

class IUpdateStatusUI
{
public:
	// Answer callback of AskYesNo: 0 for yes, 1 for no; its result is AskYesNo's result.
	typedef int ( *AnswerCallback_t )( int nAnswer, void *pUserData );

	virtual ~IUpdateStatusUI() = default;

	virtual bool Init( int *pArgc, char ***pArgv ) = 0;
	virtual bool CreateInitialWindow() = 0;
	virtual void Hide() = 0;
	virtual void Shutdown() = 0;
	virtual void SetStatusText( const char *pchText ) = 0;
	virtual void SetProgressPercent( int nPercent ) = 0;
	virtual bool BUserQuit() = 0;
	virtual void ShowFatalError( const char *pchText ) = 0;
	virtual int AskYesNo( const char *pchQuestion, AnswerCallback_t pfnCallback, void *pUserData ) = 0;
	// Paces the caller: returns at the limit's deadline (no limit: after 20 ms).
	virtual bool RunFrame( const CFrameTimeLimit *pLimit ) = 0;
	virtual bool BAllowLaunch() = 0;
	virtual void PreClientLaunch() = 0;
	virtual void Show() = 0;

	// Records the request from any thread; only the main thread shows, and only once.
	void RequestShow();

	bool BShowRequested() const { return m_bShowRequested.load(); }
	bool BShown() const { return m_bShown.load(); }

private:
	std::atomic< bool > m_bShowRequested{ false };
	std::atomic< bool > m_bShown{ false };
};

class CConsoleUpdateUI final : public IUpdateStatusUI
{
public:
	CConsoleUpdateUI() = default;
	CConsoleUpdateUI( const CConsoleUpdateUI & ) = delete;
	CConsoleUpdateUI &operator=( const CConsoleUpdateUI & ) = delete;

	bool Init( int *pArgc, char ***pArgv ) override;
	bool CreateInitialWindow() override { return true; }
	void Hide() override {}
	void Shutdown() override;
	void SetStatusText( const char *pchText ) override;
	void SetProgressPercent( int nPercent ) override { m_nProgressPercent.store( nPercent, std::memory_order_relaxed ); }
	bool BUserQuit() override { return false; }
	void ShowFatalError( const char *pchText ) override;
	int AskYesNo( const char *pchQuestion, AnswerCallback_t pfnCallback, void *pUserData ) override;
	bool RunFrame( const CFrameTimeLimit *pLimit ) override;
	bool BAllowLaunch() override { return true; }
	void PreClientLaunch() override {}
	void Show() override {}

private:
	ICrashHandler *m_pCrashHandler = nullptr;
	HCrashContext m_hCrashContext = 0;
	// Written by the updater thread, read by the printing thread.
	std::atomic< int > m_nProgressPercent{ 0 };
};

// The process's one console UI, created on first use and destroyed at exit. Never null.
IUpdateStatusUI *GetPUpdateStatusUI();

// Milliseconds RunFrame sleeps for a deadline seen at tick ulNowTick with the given tick rate: the
// remaining whole milliseconds, 0 when the deadline has passed or the rate is 0.
uint32_t ConsoleUIFrameSleepMilliseconds( uint64_t ulDeadlineTick, uint64_t ulNowTick, uint64_t ulTicksPerSecond );
