// Coroutines: running to a yield or the end, handle reuse, nesting, resuming from other stack depths,
// the refusal switch, the stack-address test, run-inside, profiler scopes across yields, large saves,
// many coroutines, and one manager per thread.
#include "strata/coroutine.h"

#include <alloca.h>
#include <cstring>
#include <gtest/gtest.h>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "raro1/testsupport/assertcapture.h"
#include "raro1/testsupport/qprofcapture.h"
#include "strata/strtools.h"
#include "zuza0/memalloc.h"
#include "zuza0/qprof.h"
#include "zuza0/testsupport/spewcapture.h"

namespace
{
// Static storage, so its address lies outside any stack region; ProbeAddresses passes it as one
// that must be refused.
int g_nGlobalProbe = 0;

// Covers the calling thread alone, since each thread has its own manager. A result of 0 means that
// every coroutine this thread created has ended or been destroyed.
int LiveCoroutines()
{
	return GCoroutineMgr().m_ListCoroutines.Count() - 1; // element 0 is the thread's own code
}

// Used as a difference between two readings; the absolute number depends on whatever else is
// allocated at the time.
int64_t LiveBlocks()
{
	return g_pMemAllocKestrel()->GetBlocksAllocated();
}

// Has no yield, so the first continue runs it to its end and returns false.
void ReturnAtOnce( void *pvRuns )
{
	++*static_cast< int * >( pvRuns );
}

// Counts its steps: one before each of five yields.
void FiveYields( void *pvSteps )
{
	int *pnSteps = static_cast< int * >( pvSteps );
	// Six continues are needed to finish: the first five each stop at a yield and return true, the
	// sixth leaves the loop and returns false.
	for ( int i = 0; i < 5; ++i )
	{
		++*pnSteps;
		Coroutine_Yield();
	}
}

// One full cycle first, so later block counts do not see the thread's first manager, profile or
// container growth.
void WarmUp()
{
	int nSteps = 0;
	const HCoroutine hCoroutine = Coroutine_Create( FiveYields, &nSteps );
	// Continue returns true for a yield and false once the function has returned. By then the
	// coroutine is already freed, so no destroy follows.
	while ( Coroutine_Continue( hCoroutine, nullptr ) )
	{
	}
}

TEST( Coroutine, SelfTestPasses )
{
	// Set up ahead of the self test, so that an assert raised in it is counted and its text
	// appears in the failure message.
	CAssertCapture asserts;
	EXPECT_TRUE( Coroutine_SelfTest() );
	EXPECT_EQ( LiveCoroutines(), 0 );
	EXPECT_EQ( asserts.Count(), 0 ) << asserts.All();
}

TEST( Coroutine, ContinueRunsToTheNextYieldOrTheEnd )
{
	int nRuns = 0;
	const HCoroutine hOnce = Coroutine_Create( ReturnAtOnce, &nRuns );
	EXPECT_EQ( nRuns, 0 ) << "created coroutines do not run";
	EXPECT_FALSE( Coroutine_Continue( hOnce, "once" ) );
	EXPECT_EQ( nRuns, 1 );
	// Running to the end releases the handle by itself; Coroutine_Destroy is needed just for
	// coroutines left suspended.
	EXPECT_FALSE( GCoroutineMgr().IsValidCoroutine( hOnce ) );

	// The freed handle is the next one handed out.
	int nSteps = 0;
	const HCoroutine hFive = Coroutine_Create( FiveYields, &nSteps );
	EXPECT_EQ( hFive, hOnce );
	// The counter goes up before each yield, so after continue number i it holds exactly i. The
	// sixth continue below adds no step: it returns from the last yield and ends.
	for ( int i = 1; i <= 5; ++i )
	{
		EXPECT_TRUE( Coroutine_Continue( hFive, "five" ) ) << i;
		EXPECT_EQ( nSteps, i );
		// Control is back on the thread's own code here, although the coroutine still exists.
		EXPECT_FALSE( Coroutine_IsActive() );
	}
	EXPECT_FALSE( Coroutine_Continue( hFive, "five" ) );
	EXPECT_EQ( LiveCoroutines(), 0 );
}

TEST( Coroutine, DestroyFreesASuspendedCoroutine )
{
	WarmUp();
	const int64_t nBlocksBefore = LiveBlocks();
	int nSteps = 0;
	const HCoroutine hCoroutine = Coroutine_Create( FiveYields, &nSteps );
	// Runs to the first yield, so that there is a saved stack for the destroy to free. ASSERT
	// stops the test here if the coroutine has already ended, as its handle would then be invalid.
	ASSERT_TRUE( Coroutine_Continue( hCoroutine, nullptr ) );
	Coroutine_Destroy( hCoroutine );
	EXPECT_FALSE( GCoroutineMgr().IsValidCoroutine( hCoroutine ) );
	EXPECT_EQ( nSteps, 1 ) << "destroying runs nothing further";
	EXPECT_EQ( LiveBlocks(), nBlocksBefore ) << "the record, its register context and its saved stack are freed";
}

// Shared by both nested coroutines and the test. The two write to one log, so the order of entries
// shows the order in which control moved. hInner lets the test continue the inner coroutine itself
// once the outer one has yielded.
struct NestedState_t
{
	HCoroutine hInner = 0;
	std::vector< std::string > vecLog;
};

void NestedInner( void *pvState )
{
	NestedState_t &state = *static_cast< NestedState_t * >( pvState );
	state.vecLog.push_back( "inner 1" );
	Coroutine_Yield();
	state.vecLog.push_back( "inner 2" );
	Coroutine_Yield();
	state.vecLog.push_back( "inner 3" );
}

// Creates and continues a coroutine from inside another, then yields while the inner one is still
// suspended. Its own handle is read before the inner one runs, so the comparison afterwards shows
// whether control came back to this coroutine.
void NestedOuter( void *pvState )
{
	NestedState_t &state = *static_cast< NestedState_t * >( pvState );
	state.hInner = Coroutine_Create( NestedInner, pvState );
	const HCoroutine hSelf = Coroutine_GetCurrent();
	const bool bInnerYielded = Coroutine_Continue( state.hInner, "inner" );
	// The inner coroutine yielded back here, not to the thread's own code.
	state.vecLog.push_back( std::string( "outer back " ) + ( bInnerYielded ? "yielded" : "ended" ) +
							( Coroutine_GetCurrent() == hSelf ? " in outer" : " elsewhere" ) );
	Coroutine_Yield();
	state.vecLog.push_back( "outer 2" );
}

// The inner coroutine has two continuers in turn: first the outer coroutine, then the thread's own
// code. Continuing outer logs "inner 1" and "outer back"; continuing inner logs "inner 2"; outer
// then logs "outer 2" and ends; inner logs "inner 3" and ends.
TEST( Coroutine, NestedCoroutineYieldsToItsContinuer )
{
	NestedState_t state;
	const HCoroutine hOuter = Coroutine_Create( NestedOuter, &state );
	EXPECT_TRUE( Coroutine_Continue( hOuter, "outer" ) );
	EXPECT_TRUE( Coroutine_Continue( state.hInner, "inner" ) ) << "continued from the thread's own code now";
	// The outer coroutine ends while the one it created is still suspended. The inner one must
	// outlive it and finish in the next call.
	EXPECT_FALSE( Coroutine_Continue( hOuter, "outer" ) );
	EXPECT_FALSE( Coroutine_Continue( state.hInner, "inner" ) );
	const std::vector< std::string > vecExpected = { "inner 1", "outer back yielded in outer", "inner 2", "outer 2", "inner 3" };
	EXPECT_EQ( state.vecLog, vecExpected );
	EXPECT_EQ( LiveCoroutines(), 0 );
}

// A coroutine whose locals must survive every switch: a string in a 256-byte buffer and a patterned
// block, checked after each resume.
struct KeeperState_t
{
	// Resumes reached, and how many of them found both locals unchanged. A complete run leaves
	// both at 2.
	int cResumes = 0;
	int cIntact = 0;
};

void KeepLocals( void *pvState )
{
	KeeperState_t &state = *static_cast< KeeperState_t * >( pvState );
	char rgchBuffer[ 256 ];
	Q_strncpy( rgchBuffer, "test string", sizeof( rgchBuffer ) );
	uint8_t rgubPattern[ 32 * 1024 ];
	// The bytes run 3, 10, 17 and so on, and since 7 is odd they pass through all 256 values
	// before repeating. A block restored a few bytes off therefore fails the check as well.
	for ( size_t i = 0; i < sizeof( rgubPattern ); ++i )
		rgubPattern[ i ] = uint8_t( i * 7 + 3 );
	// Two yields mean three continues: the launch, one resume that checks and yields again, and
	// one that checks and ends.
	for ( int i = 0; i < 2; ++i )
	{
		Coroutine_Yield();
		++state.cResumes;
		bool bIntact = strcmp( rgchBuffer, "test string" ) == 0;
		for ( size_t j = 0; j < sizeof( rgubPattern ); ++j )
			bIntact = bIntact && rgubPattern[ j ] == uint8_t( j * 7 + 3 );
		state.cIntact += bIntact;
	}
}

// Continues from cubDeeper bytes below the caller, and checks that this frame's own bytes (the
// continuer's stack) came back as well.
__attribute__( ( noinline ) ) bool ContinueBelow( HCoroutine hCoroutine, size_t cubDeeper, bool *pbContinuerIntact )
{
	// Moves the stack pointer down, so that the continue below starts from a lower position. The
	// volatile write keeps the reservation from being dropped as unused, and the extra 16 bytes
	// keep the size above zero when cubDeeper is 0. The space goes away when this function
	// returns, so the depths of successive calls do not add up.
	volatile uint8_t *pReserve = static_cast< volatile uint8_t * >( alloca( cubDeeper + 16 ) );
	pReserve[ 0 ] = 1;
	uint8_t rgubMine[ 512 ];
	// Filled before the switch and compared after it. If the coroutine's stack covers this frame,
	// the bytes survive only when they were saved and put back.
	memset( rgubMine, 0x5a, sizeof( rgubMine ) );
	const bool bYielded = Coroutine_Continue( hCoroutine, "keeper" );
	bool bIntact = true;
	for ( uint8_t ub : rgubMine )
		bIntact = bIntact && ub == 0x5a;
	*pbContinuerIntact = bIntact;
	return bYielded;
}

TEST( Coroutine, ResumesFromDeeperAndShallowerStackPositions )
{
	// Stack offsets of the launch and of the two resumes. The coroutine's region starts about 64 KiB
	// below the launching frame and is over 32 KiB deep; a continuer that resumes it from inside that
	// range has its own live frames there, and they must be saved around the coroutine's run.
	struct Case
	{
		// Extra depth passed to ContinueBelow for the launch, the first resume and the second
		// resume.
		size_t cubLaunch, cubFirst, cubSecond;
	};
	// In { 0, 80 KiB, 90 KiB } the region runs from about 64 KiB to past 96 KiB below the test, so
	// both resumes start inside it. In { 96 KiB, 32 KiB, 0 } the region starts near 160 KiB and
	// both resumes come from above it. The 200 and 300 KiB resumes start well below a region
	// launched from 0.
	const Case cases[] = {
		{ 0, 0, 0 },
		{ 0, 8 * 1024, 512 },
		{ 0, 80 * 1024, 90 * 1024 },
		{ 150 * 1024, 0, 230 * 1024 },
		{ 96 * 1024, 32 * 1024, 0 },
		{ 0, 200 * 1024, 300 * 1024 },
	};
	// Saving a continuer that went far below the coroutine reports its size.
	CAssertCapture asserts;
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( testing::Message() << c.cubLaunch << " / " << c.cubFirst << " / " << c.cubSecond );
		KeeperState_t state;
		const HCoroutine hCoroutine = Coroutine_Create( KeepLocals, &state );
		bool bContinuerIntact = false;
		// Each call overwrites bContinuerIntact, so it has to be checked before the next one.
		EXPECT_TRUE( ContinueBelow( hCoroutine, c.cubLaunch, &bContinuerIntact ) );
		EXPECT_TRUE( bContinuerIntact );
		EXPECT_TRUE( ContinueBelow( hCoroutine, c.cubFirst, &bContinuerIntact ) );
		EXPECT_TRUE( bContinuerIntact );
		// The third continue makes the last check and returns from KeepLocals, so it reports an
		// end and not a yield.
		EXPECT_FALSE( ContinueBelow( hCoroutine, c.cubSecond, &bContinuerIntact ) );
		EXPECT_TRUE( bContinuerIntact );
		EXPECT_EQ( state.cResumes, 2 );
		EXPECT_EQ( state.cIntact, 2 );
	}
	EXPECT_EQ( LiveCoroutines(), 0 );
}

TEST( Coroutine, PreventContinueRefusesAndChangesNothing )
{
	struct Case
	{
		const char *pchName;
		const char *pchExpected;
	};
	// The second case shows that a null name is reported as "Unknown".
	const Case cases[] = {
		{ "job name", "Not continuing coroutine due to g_bPreventCoroutineContinue, job name" },
		{ nullptr, "Not continuing coroutine due to g_bPreventCoroutineContinue, Unknown" },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pchExpected );
		int nSteps = 0;
		const HCoroutine hCoroutine = Coroutine_Create( FiveYields, &nSteps );
		// Brings the coroutine to its first yield, giving a step count of 1 to compare with after
		// the refusal.
		ASSERT_TRUE( Coroutine_Continue( hCoroutine, nullptr ) );
		{
			CSpewCapture spew;
			g_bPreventCoroutineContinue = true;
			// The result is kept in a local so that the switch is off again before anything is
			// checked. While it is on, continues are refused, including the ones later tests rely
			// on.
			const bool bContinued = Coroutine_Continue( hCoroutine, c.pchName );
			g_bPreventCoroutineContinue = false;
			EXPECT_FALSE( bContinued );
			EXPECT_EQ( spew.Count( c.pchExpected ), 1 );
		}
		EXPECT_EQ( nSteps, 1 );
		EXPECT_TRUE( GCoroutineMgr().IsValidCoroutine( hCoroutine ) );
		// The one entry is the thread's own code, so the refused call left nothing behind on the
		// stack of running coroutines.
		EXPECT_EQ( GCoroutineMgr().m_VecCoroutineStack.Count(), 1 );
		// Still suspended at its first yield.
		EXPECT_TRUE( Coroutine_Continue( hCoroutine, nullptr ) );
		// Going from 1 to 2 shows that the refused call used up no step.
		EXPECT_EQ( nSteps, 2 );
		Coroutine_Destroy( hCoroutine );
	}
}

// Filled in by the coroutine and checked by the test after it ends. Each flag starts as the
// opposite of the expected answer, and the usage starts at 0, so a probe that did not run fails
// the test.
struct AddressProbe_t
{
	const void *pContinuerLocal = nullptr;
	const void *pHeap = nullptr;
	bool bOwnLocal = false, bOwnBuffer = false, bHeap = true, bGlobal = true, bContinuer = true;
	int cubUsage = 0;
};

void ProbeAddresses( void *pvProbe )
{
	AddressProbe_t &probe = *static_cast< AddressProbe_t * >( pvProbe );
	int nLocal = 0;
	char rgchBuffer[ 64 ] = {};
	probe.bOwnLocal = Coroutine_IsAddressOnStack( &nLocal );
	// The buffer's last byte, so an address inside an object is tested as well as the start of
	// one.
	probe.bOwnBuffer = Coroutine_IsAddressOnStack( &rgchBuffer[ 63 ] );
	probe.bHeap = Coroutine_IsAddressOnStack( probe.pHeap );
	probe.bGlobal = Coroutine_IsAddressOnStack( &g_nGlobalProbe );
	probe.bContinuer = Coroutine_IsAddressOnStack( probe.pContinuerLocal );
	probe.cubUsage = Coroutine_GetStackUsage();
}

TEST( Coroutine, IsAddressOnStackKnowsTheRunningCoroutinesRegion )
{
	int nMainLocal = 0;
	std::vector< int > vecHeap( 4 );
	AddressProbe_t probe;
	// This local is on the thread's stack but belongs to the continuer. The running coroutine must
	// not take it for its own.
	probe.pContinuerLocal = &nMainLocal;
	probe.pHeap = vecHeap.data();
	// The probe has no yield, so this one continue runs it to the end and frees it; the handle
	// need not be kept.
	EXPECT_FALSE( Coroutine_Continue( Coroutine_Create( ProbeAddresses, &probe ), nullptr ) );
	EXPECT_TRUE( probe.bOwnLocal );
	EXPECT_TRUE( probe.bOwnBuffer );
	EXPECT_FALSE( probe.bHeap );
	EXPECT_FALSE( probe.bGlobal );
	EXPECT_FALSE( probe.bContinuer );
	// The 64-byte buffer alone accounts for the lower bound. The upper one rules out a figure that
	// counts the continuer's distance as usage.
	EXPECT_GT( probe.cubUsage, 64 );
	EXPECT_LT( probe.cubUsage, 64 * 1024 );

	// No coroutine is running from here on. Both calls still answer, with false and 0, and each
	// raises the same assert, which gives the count of 2.
	CAssertCapture asserts;
	EXPECT_FALSE( Coroutine_IsAddressOnStack( &nMainLocal ) );
	EXPECT_EQ( Coroutine_GetStackUsage(), 0 );
	EXPECT_EQ( asserts.CountOf( "GCoroutineMgr().IsAnyCoroutineActive()" ), 2 );
}

struct RunInsideSeen_t
{
	int cCalls = 0;
	bool bActive = false;
	HCoroutine hCurrent = 0;
};
// Global because the callback takes no argument through which it could reach a local. The test
// resets it before use.
RunInsideSeen_t g_RunInsideSeen;

void RecordRunInside()
{
	++g_RunInsideSeen.cCalls;
	g_RunInsideSeen.bActive = Coroutine_IsActive();
	g_RunInsideSeen.hCurrent = Coroutine_GetCurrent();
}

TEST( Coroutine, RunInsideCallsBackOnTheSuspendedCoroutine )
{
	g_RunInsideSeen = RunInsideSeen_t();
	int nOtherSteps = 0, nSteps = 0;
	// A second suspended coroutine, so that the handle seen by the callback shows the requested
	// one was entered and not just any.
	const HCoroutine hOther = Coroutine_Create( FiveYields, &nOtherSteps );
	const HCoroutine hCoroutine = Coroutine_Create( FiveYields, &nSteps );
	ASSERT_TRUE( Coroutine_Continue( hOther, nullptr ) );
	ASSERT_TRUE( Coroutine_Continue( hCoroutine, nullptr ) );

	// The callback runs with hCoroutine current, yet the code after its yield does not run: nSteps
	// stays 1, and true means it is still suspended.
	EXPECT_TRUE( Coroutine_RunInside( hCoroutine, RecordRunInside ) );
	EXPECT_EQ( g_RunInsideSeen.cCalls, 1 );
	EXPECT_TRUE( g_RunInsideSeen.bActive );
	EXPECT_EQ( g_RunInsideSeen.hCurrent, hCoroutine );
	EXPECT_EQ( nSteps, 1 ) << "still suspended at the same yield";
	EXPECT_FALSE( Coroutine_IsActive() );

	EXPECT_TRUE( Coroutine_Continue( hCoroutine, nullptr ) );
	EXPECT_EQ( nSteps, 2 );
	// The callback was used once; an ordinary continue afterwards does not call it again.
	EXPECT_EQ( g_RunInsideSeen.cCalls, 1 );

	// A coroutine that never ran only starts.
	int nNewSteps = 0;
	const HCoroutine hNew = Coroutine_Create( FiveYields, &nNewSteps );
	// There is no yield to come back from yet, so the call acts as a first continue: FiveYields
	// takes its first step, and the callback count stays at 1.
	EXPECT_TRUE( Coroutine_RunInside( hNew, RecordRunInside ) );
	EXPECT_EQ( nNewSteps, 1 );
	EXPECT_EQ( g_RunInsideSeen.cCalls, 1 );

	// All three still have yields ahead of them, so none would be freed by itself.
	for ( HCoroutine h : { hOther, hCoroutine, hNew } )
		Coroutine_Destroy( h );
	EXPECT_EQ( LiveCoroutines(), 0 );
}

const char g_szContinuerScope[] = "CoroutineTestContinuerScope";
const char g_szCoroutineScope[] = "CoroutineTestCoroutineScope";

struct ScopeSeen_t
{
	const CQProfNode *pBeforeYield = nullptr;
	const CQProfNode *pAfterResume = nullptr;
};

// One scope object stays alive across the yield. The current node is read on both sides of it, and
// the test compares the two with the node it finds by name.
void ScopeAcrossYield( void *pvSeen )
{
	ScopeSeen_t &seen = *static_cast< ScopeSeen_t * >( pvSeen );
	CQProfScope scope( g_szCoroutineScope, 0 );
	seen.pBeforeYield = scope.Profile() ? scope.Profile()->GetCurrentNode() : nullptr;
	Coroutine_Yield();
	seen.pAfterResume = scope.Profile() ? scope.Profile()->GetCurrentNode() : nullptr;
}

TEST( Coroutine, ProfilerScopesCloseAtAYieldAndReopenAtTheResume )
{
	WarmUp();
	CQProfCapture capture;
	ASSERT_NE( capture.Profile(), nullptr );
	ScopeSeen_t seen;
	{
		// The enclosing block keeps this scope open during both continues, so there is an outer
		// node to return to after each switch.
		CQProfScope continuerScope( g_szContinuerScope, 0 );
		const CQProfNode *pContinuerNode = capture.Find( g_szContinuerScope );
		ASSERT_NE( pContinuerNode, nullptr );

		const HCoroutine hCoroutine = Coroutine_Create( ScopeAcrossYield, &seen );
		ASSERT_TRUE( Coroutine_Continue( hCoroutine, nullptr ) );
		const CQProfNode *pCoroutineNode = capture.Find( g_szCoroutineScope );
		ASSERT_NE( pCoroutineNode, nullptr );
		EXPECT_EQ( seen.pBeforeYield, pCoroutineNode );
		// Closed at the yield; the continuer's scope stays open.
		EXPECT_EQ( pCoroutineNode->m_nRecursions, 0 );
		// If the coroutine's scope were still open here, the continuer's later work would be
		// counted under it.
		EXPECT_EQ( capture.Profile()->GetCurrentNode(), pContinuerNode );
		EXPECT_EQ( pContinuerNode->m_nRecursions, 1 );

		EXPECT_FALSE( Coroutine_Continue( hCoroutine, nullptr ) );
		EXPECT_EQ( seen.pAfterResume, pCoroutineNode ) << "the same node is open again inside";
		// The opening before the yield and the reopening at the resume each count as a call, hence
		// 2 from a single scope object.
		EXPECT_EQ( pCoroutineNode->m_nCurFrameCalls, 2 );
		EXPECT_EQ( capture.Profile()->GetCurrentNode(), pContinuerNode );
	}
}

struct BigFrameState_t
{
	int cIntact = 0;
};

void BigFrame( void *pvState )
{
	BigFrameState_t &state = *static_cast< BigFrameState_t * >( pvState );
	// Large enough that each save of this stack raises the size report the test counts.
	uint8_t rgubBig[ 80 * 1024 ];
	for ( size_t i = 0; i < sizeof( rgubBig ); ++i )
		rgubBig[ i ] = uint8_t( i * 13 + 1 );
	// Each of the two yields saves the frame once. The third continue ends the function, so it
	// adds no report.
	for ( int nYield = 0; nYield < 2; ++nYield )
	{
		Coroutine_Yield();
		bool bIntact = true;
		for ( size_t i = 0; i < sizeof( rgubBig ); ++i )
			bIntact = bIntact && rgubBig[ i ] == uint8_t( i * 13 + 1 );
		state.cIntact += bIntact;
	}
}

TEST( Coroutine, LargeSavesAreReportedEachTimeAndStillResume )
{
	CAssertCapture asserts;
	BigFrameState_t state;
	const HCoroutine hCoroutine = Coroutine_Create( BigFrame, &state );
	EXPECT_TRUE( Coroutine_Continue( hCoroutine, "big frame" ) );
	EXPECT_EQ( asserts.CountOf( "Coroutine 'big frame' stack save size is " ), 1 );
	EXPECT_TRUE( Coroutine_Continue( hCoroutine, "big frame" ) );
	EXPECT_EQ( asserts.CountOf( "Coroutine 'big frame' stack save size is " ), 2 );
	EXPECT_FALSE( Coroutine_Continue( hCoroutine, "big frame" ) );
	EXPECT_EQ( state.cIntact, 2 );
	// Compares the total as well, so an assert with any other text also fails the test.
	EXPECT_EQ( asserts.Count(), 2 ) << asserts.All();
}

// Counts after the yield, so a coroutine that was started but not resumed adds nothing.
void YieldOnceThenEnd( void *pvEnded )
{
	Coroutine_Yield();
	++*static_cast< int * >( pvEnded );
}

TEST( Coroutine, TenThousandCoroutinesFinishAndAreFreed )
{
	WarmUp();
	constexpr int k_cCoroutines = 10000;
	std::vector< HCoroutine > vecHandles;
	vecHandles.reserve( k_cCoroutines );
	int cEnded = 0;
	const int64_t nBlocksBefore = LiveBlocks();
	for ( int i = 0; i < k_cCoroutines; ++i )
		vecHandles.push_back( Coroutine_Create( YieldOnceThenEnd, &cEnded ) );
	// The first loop leaves all 10000 suspended at the same time, and the second lets each one
	// finish. A true result adds 1 to cYielded, a false one adds 1 to cFinished.
	int cYielded = 0, cFinished = 0;
	for ( HCoroutine h : vecHandles )
		cYielded += Coroutine_Continue( h, nullptr );
	for ( HCoroutine h : vecHandles )
		cFinished += !Coroutine_Continue( h, nullptr );
	EXPECT_EQ( cYielded, k_cCoroutines );
	EXPECT_EQ( cFinished, k_cCoroutines );
	EXPECT_EQ( cEnded, k_cCoroutines );
	EXPECT_EQ( LiveCoroutines(), 0 );
	EXPECT_EQ( LiveBlocks(), nBlocksBefore );
}

// Each thread interleaves coroutines of its own, each with a thread-specific text on its stack.
struct ThreadCoroutine_t
{
	// Read by the coroutine after each resume as the reference for the copy on its stack.
	std::string strText;
	int cIntact = 0;
};

void KeepText( void *pvState )
{
	ThreadCoroutine_t &state = *static_cast< ThreadCoroutine_t * >( pvState );
	char rgchText[ 64 ];
	Q_strncpy( rgchText, state.strText.c_str(), sizeof( rgchText ) );
	// A full run compares 200 times, once after each yield, and each match adds 1.
	for ( int i = 0; i < 200; ++i )
	{
		Coroutine_Yield();
		state.cIntact += state.strText == rgchText;
	}
}

TEST( Coroutine, ThreadsRunTheirOwnCoroutinesAndManagers )
{
	// Lets neither thread start continuing until both have created their coroutines, so that the
	// two really overlap.
	std::latch bothReady( 2 );
	auto runThread = [ &bothReady ]( int nThread, int *pcIntact, int *pcMgrsSeen ) {
		ThreadCoroutine_t rgStates[ 3 ];
		HCoroutine rghCoroutines[ 3 ];
		for ( int i = 0; i < 3; ++i )
		{
			rgStates[ i ].strText = "thread " + std::to_string( nThread ) + " coroutine " + std::to_string( i );
			rghCoroutines[ i ] = Coroutine_Create( KeepText, &rgStates[ i ] );
		}
		*pcMgrsSeen = GCoroutineMgr().m_ListCoroutines.Count();
		bothReady.arrive_and_wait();
		// Round robin until a round in which nothing yields. The continue stands left of the ||,
		// so it is called even when bAny is already true. All three coroutines have 200 yields and
		// therefore end together in round 201, so no ended handle is continued again.
		for ( bool bAny = true; bAny; )
		{
			bAny = false;
			for ( HCoroutine h : rghCoroutines )
				bAny = Coroutine_Continue( h, nullptr ) || bAny;
		}
		for ( const ThreadCoroutine_t &state : rgStates )
			*pcIntact += state.cIntact;
		// Has to run on the thread itself, since it releases the calling thread's manager. The
		// coroutines have ended and the results are copied by then.
		Coroutine_ReleaseThreadMgr();
	};
	// Each thread writes to its own elements, and they are read after the joins, so no lock is
	// needed.
	int rgcIntact[ 2 ] = {}, rgcListed[ 2 ] = {};
	std::thread first( runThread, 0, &rgcIntact[ 0 ], &rgcListed[ 0 ] );
	std::thread second( runThread, 1, &rgcIntact[ 1 ], &rgcListed[ 1 ] );
	first.join();
	second.join();
	for ( int i = 0; i < 2; ++i )
	{
		EXPECT_EQ( rgcListed[ i ], 4 ) << "each thread has its own list: its own code and three coroutines";
		EXPECT_EQ( rgcIntact[ i ], 3 * 200 );
	}

	// After a release this thread starts over with a fresh manager, and nothing of the old one, not
	// even a coroutine it still held, stays allocated.
	WarmUp();
	const int64_t nBlocksBefore = LiveBlocks();
	int nSteps = 0;
	// Left suspended on purpose, so the release has a record with a saved stack to free.
	const HCoroutine hLeftOver = Coroutine_Create( FiveYields, &nSteps );
	ASSERT_TRUE( Coroutine_Continue( hLeftOver, nullptr ) );
	Coroutine_ReleaseThreadMgr();
	CCoroutineMgr &fresh = GCoroutineMgr();
	EXPECT_EQ( fresh.m_ListCoroutines.Count(), 1 );
	EXPECT_EQ( fresh.m_VecCoroutineStack.Count(), 1 );
	// Checked before another coroutine is created, because a new one may be given the same handle
	// value.
	EXPECT_FALSE( fresh.IsValidCoroutine( hLeftOver ) );
	// Lets the fresh manager make the same first allocations as the earlier one, so the two block
	// counts can be compared.
	WarmUp();
	EXPECT_EQ( LiveBlocks(), nBlocksBefore );
	int nFreshSteps = 0;
	const HCoroutine hFresh = Coroutine_Create( FiveYields, &nFreshSteps );
	EXPECT_TRUE( Coroutine_Continue( hFresh, nullptr ) );
	EXPECT_EQ( nFreshSteps, 1 );
	// Releasing the manager freed the old coroutine without running it any further.
	EXPECT_EQ( nSteps, 1 );
	Coroutine_Destroy( hFresh );
}
} // namespace
