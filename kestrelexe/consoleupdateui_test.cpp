// The console update UI: status and fatal-error lines with their percent prefix, the yes/no question
// over standard input, the frame pacing, the show request and the life cycle without a crash handler
// (none lies beside this executable).
#include <gtest/gtest.h>

#include "kestrelexe/consoleupdateui.h"

#include <climits>
#include <cstdio>
#include <string>
#include <stdio_ext.h>
#include <thread>
#include <unistd.h>

#include "common/runtime/framefunction.h"
#include "raro1/testsupport/scratchdir.h"
#include "zuza0/platform.h"

namespace
{

// Puts the text on standard input (through a file) for the life of the object.
class CScopedStdin
{
public:
	CScopedStdin( const CScratchDir &dir, const std::string &text )
	{
		const std::string strPath = dir.Path( "stdin.txt" );
		FILE *pFile = fopen( strPath.c_str(), "w" );
		fputs( text.c_str(), pFile );
		// Closing writes the buffered text out, so the reopened file below already holds it.
		fclose( pFile );
		// Characters an earlier user of standard input left in stdio's buffer are dropped,
		// otherwise getchar would return them ahead of this text.
		fflush( stdin );
		__fpurge( stdin );
		m_fdSaved = dup( 0 );
		FILE *pIn = fopen( strPath.c_str(), "r" );
		// Descriptor 0 becomes a duplicate of the file's, so closing pIn afterwards leaves
		// standard input open.
		dup2( fileno( pIn ), 0 );
		fclose( pIn );
		// The end-of-file mark sticks to the stream: after a case that read to the end, getchar
		// could return EOF without looking at the new file.
		clearerr( stdin );
	}
	~CScopedStdin()
	{
		// A case may leave text unread, as "yes\n" does after two reads; purging keeps the rest
		// from passing for input of the restored descriptor.
		__fpurge( stdin );
		dup2( m_fdSaved, 0 );
		close( m_fdSaved );
		clearerr( stdin );
	}
	CScopedStdin( const CScopedStdin & ) = delete;
	CScopedStdin &operator=( const CScopedStdin & ) = delete;

private:
	int m_fdSaved = -1;
};

struct AnswerRecord_t
{
	int nCalls = 0;
	// Neither answer is -1, so a callback that did not run cannot pass for a yes (0) or a no (1).
	int nAnswer = -1;
};

int RecordAnswer( int nAnswer, void *pUserData )
{
	AnswerRecord_t *pRecord = static_cast< AnswerRecord_t * >( pUserData );
	++pRecord->nCalls;
	pRecord->nAnswer = nAnswer;
	// The offset gives 100 for yes and 101 for no, which tells the callback's result apart from
	// the bare answer.
	return 100 + nAnswer;
}

// Counts Show calls; everything else does nothing.
class CShowCountingUI final : public IUpdateStatusUI
{
public:
	bool Init( int *, char *** ) override { return true; }
	bool CreateInitialWindow() override { return true; }
	void Hide() override {}
	void Shutdown() override {}
	void SetStatusText( const char * ) override {}
	void SetProgressPercent( int ) override {}
	bool BUserQuit() override { return false; }
	void ShowFatalError( const char * ) override {}
	int AskYesNo( const char *, AnswerCallback_t, void * ) override { return 0; }
	bool RunFrame( const CFrameTimeLimit * ) override { return true; }
	bool BAllowLaunch() override { return true; }
	void PreClientLaunch() override {}
	void Show() override { ++m_nShows; }

	int m_nShows = 0;
};

} // namespace

TEST( ConsoleUpdateUI, PercentPrefixOfStatusAndFatalError )
{
	struct Case
	{
		int nPercent;
		const char *pchPrefix;
	};
	// Both edges of the shown range are covered: 100 is printed and 101 is not, while -1 turns
	// into 4294967295 in the unsigned test and gets the dashes.
	const Case cases[] = {
		{ 0, "[  0%]" }, { 7, "[  7%]" }, { 42, "[ 42%]" }, { 100, "[100%]" },
		{ 101, "[----]" }, { -1, "[----]" }, { -201, "[----]" }, { INT_MIN, "[----]" }, { INT_MAX, "[----]" },
	};
	CConsoleUpdateUI ui;
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.nPercent );
		ui.SetProgressPercent( c.nPercent );
		testing::internal::CaptureStdout();
		ui.SetStatusText( "Verifying installation..." );
		ui.ShowFatalError( "Forcing a fatal error" );
		fflush( stdout );
		const std::string strOut = testing::internal::GetCapturedStdout();
		EXPECT_EQ( std::string( c.pchPrefix ) + " Verifying installation...\n" + c.pchPrefix + " !!! Fatal Error: Forcing a fatal error\n", strOut );
	}
}

TEST( ConsoleUpdateUI, StatusTextPrintedVerbatim )
{
	// A percent sign in the text is not a format.
	CConsoleUpdateUI ui;
	testing::internal::CaptureStdout();
	ui.SetStatusText( "50%s done %d" );
	fflush( stdout );
	// No progress was set, so the prefix shows the initial 0 percent.
	EXPECT_EQ( "[  0%] 50%s done %d\n", testing::internal::GetCapturedStdout() );
}

TEST( ConsoleUpdateUI, AskYesNoReadsOneCharacter )
{
	struct Case
	{
		const char *pchInput;
		int nAnswer;
		int chNextUnread; // EOF when nothing is left
	};
	// Only the first character decides: "\ny\n" is a no because of its newline, and the y stays
	// unread. Empty input gives EOF, which also counts as no.
	const Case cases[] = {
		{ "yes\n", 0, 'e' },
		{ "Y", 0, EOF },
		{ "no\n", 1, 'o' },
		{ "\ny\n", 1, 'y' },
		{ "", 1, EOF },
	};
	CScratchDir dir;
	ASSERT_TRUE( dir.IsValid() );
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( testing::PrintToString( std::string( c.pchInput ) ) );
		CConsoleUpdateUI ui;
		AnswerRecord_t record;
		// Must stay alive until the getchar below, which reads what AskYesNo left; its destructor
		// restores standard input before the next case.
		CScopedStdin in( dir, c.pchInput );
		testing::internal::CaptureStdout();
		const int nResult = ui.AskYesNo( "Install now?", RecordAnswer, &record );
		const std::string strOut = testing::internal::GetCapturedStdout();
		EXPECT_EQ( "Install now? [y/N]\n", strOut );
		EXPECT_EQ( 1, record.nCalls );
		EXPECT_EQ( c.nAnswer, record.nAnswer );
		EXPECT_EQ( 100 + c.nAnswer, nResult ) << "the callback's result is the answer";
		EXPECT_EQ( c.chNextUnread, getchar() );
	}
}

TEST( ConsoleUpdateUI, FrameSleepMilliseconds )
{
	constexpr uint64_t k_ulRate = 1000000000ull;
	struct Case
	{
		const char *pchName;
		uint64_t ulDeadline;
		uint64_t ulNow;
		uint64_t ulRate;
		uint32_t unExpected;
	};
	// At this rate a tick is a nanosecond: 999999 ticks give 999 microseconds and so 0 ms, 1900000
	// give 1. UINT64_MAX ticks exceed the 32-bit result and are clamped. 40 days are 3456000000
	// ms, which still fits, though the product with 1000000 needs more than 64 bits.
	const Case cases[] = {
		{ "25 ms ahead", 1000 + 25000000ull, 1000, k_ulRate, 25 },
		{ "partial millisecond rounds down", 1999999, 1000000, k_ulRate, 0 },
		{ "1.9 ms", 1900000, 0, k_ulRate, 1 },
		{ "deadline reached", 5000, 5000, k_ulRate, 0 },
		{ "deadline past", 5000, 9000, k_ulRate, 0 },
		{ "tick rate 0", 5000000, 0, 0, 0 },
		{ "microsecond clock", 50000, 0, 1000000, 50 },
		{ "far deadline does not wrap", UINT64_MAX, 0, k_ulRate, UINT32_MAX },
		{ "40 days ahead", 40ull * 86400 * k_ulRate, 0, k_ulRate, 40u * 86400u * 1000u },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pchName );
		EXPECT_EQ( c.unExpected, ConsoleUIFrameSleepMilliseconds( c.ulDeadline, c.ulNow, c.ulRate ) );
	}
}

TEST( ConsoleUpdateUI, RunFrameReturnsAtTheDeadline )
{
	CConsoleUpdateUI ui;
	CFrameTimeLimit limit( 30000 );
	EXPECT_TRUE( ui.RunFrame( &limit ) );
	// Whole milliseconds are slept, so the return may come up to 1 ms before the deadline.
	const uint64_t ulNow = Plat_GetTicks();
	EXPECT_GE( ulNow + Plat_GetTicksPerSecond() / 1000, limit.m_ulDeadlineTick );

	CFrameTimeLimit past( 0 );
	// A deadline one tick before the start has passed by the time RunFrame reads the clock, so the
	// sleep comes out as 0.
	past.m_ulDeadlineTick = past.m_ulStartTick - 1;
	EXPECT_TRUE( ui.RunFrame( &past ) );

	const uint64_t ulBefore = Plat_GetTicks();
	EXPECT_TRUE( ui.RunFrame( nullptr ) );
	// 20 ms in ticks, multiplied before dividing so that a low tick rate does not round to 0.
	EXPECT_GE( Plat_GetTicks() - ulBefore, 20 * Plat_GetTicksPerSecond() / 1000 ) << "no limit sleeps 20 ms";
}

TEST( ConsoleUpdateUI, TrivialAnswersAndLifeCycleWithoutCrashHandler )
{
	CConsoleUpdateUI ui;
	int argc = 0;
	char **argv = nullptr;
	// Init reports success without a crash handler too, leaving the handler pointer null.
	EXPECT_TRUE( ui.Init( &argc, &argv ) );
	EXPECT_TRUE( ui.CreateInitialWindow() );
	EXPECT_FALSE( ui.BUserQuit() );
	EXPECT_TRUE( ui.BAllowLaunch() );
	ui.Shutdown();
	// With a null handler Shutdown returns at once, so repeating it is harmless.
	ui.Shutdown();
}

TEST( ConsoleUpdateUI, RequestShowShowsOnceOnTheMainThread )
{
	CShowCountingUI ui;
	EXPECT_FALSE( ui.BShowRequested() );
	// RequestShow tests the thread before it exchanges the shown flag. In the other order this
	// call would use up the flag, and the main thread's request would show nothing.
	std::thread other( [ &ui ] { ui.RequestShow(); } );
	other.join();
	EXPECT_TRUE( ui.BShowRequested() );
	EXPECT_FALSE( ui.BShown() );
	EXPECT_EQ( 0, ui.m_nShows ) << "off the main thread only the request is recorded";

	// The first call turns the shown flag from false to true and calls Show; the second finds it
	// true and skips Show.
	ui.RequestShow();
	ui.RequestShow();
	EXPECT_TRUE( ui.BShown() );
	EXPECT_EQ( 1, ui.m_nShows );
}

TEST( ConsoleUpdateUI, OneProcessWideInstance )
{
	IUpdateStatusUI *pUI = GetPUpdateStatusUI();
	ASSERT_NE( nullptr, pUI );
	// The instance is a function-local static, so repeated calls return the same address.
	EXPECT_EQ( pUI, GetPUpdateStatusUI() );
	EXPECT_NE( nullptr, dynamic_cast< CConsoleUpdateUI * >( pUI ) );
}
