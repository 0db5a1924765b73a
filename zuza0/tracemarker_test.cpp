// gtest first: the assertion macros of dbg.h would otherwise rename its internals.
#include <gtest/gtest.h>

#include "zuza0/testsupport/tracemarkercapture.h"
#include "zuza0/tracemarker.h"

#include <atomic>
#include <filesystem>
#include <memory>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

// A marker of the test's own: two marker files in a temporary directory and a clock the test sets.

namespace
{
// Drives the public trace-marker functions against ordinary files in a temporary directory and
// compares the files' whole contents. The fixture installs a marker that reads this variable as
// its clock, so tests step through the retry interval without waiting. Tables of cases rebuild the
// fixture for each entry, which restarts the ids and the open attempts. Files must be created by
// the test, because the marker opens only existing ones.
std::atomic< double > g_flNow{ 0.0 };

double FakeNow()
{
	return g_flNow.load();
}

class TraceMarkerTest : public testing::Test
{
protected:
	void SetUp() override
	{
		g_flNow = 0.0;
		m_pDir = std::make_unique< CTempDir >( "kestrel-tracemarker" );
		m_strFirst = m_pDir->File( "first" );
		m_strSecond = m_pDir->File( "second" );
		// The marker keeps the bare character pointers, so both path strings are members that
		// outlive it and are not changed while it exists.
		m_pMarker = std::make_unique< CTraceMarker >( m_strFirst.c_str(), m_strSecond.c_str(), &FakeNow );
		TraceMarker_SetForTesting( m_pMarker.get() );
	}
	void TearDown() override
	{
		// Uninstalled first, or the global functions would be left with a pointer to a destroyed
		// marker. The marker then closes its file before the directory object goes.
		TraceMarker_SetForTesting( nullptr );
		m_pMarker.reset();
		m_pDir.reset();
	}

	static void Create( const std::string &strPath ) { std::ofstream( strPath ).close(); }
	static std::string WithPid( const std::string &strText ) { return CTraceMarkerCapture::WithPid( strText ); }

	std::unique_ptr< CTempDir > m_pDir;
	std::string m_strFirst;
	std::string m_strSecond;
	std::unique_ptr< CTraceMarker > m_pMarker;
};

TEST_F( TraceMarkerTest, OpensAtMostEveryFiveSeconds )
{
	struct Step
	{
		double flNow;
		const char *pszCreate; // "first", "second" or null
		bool bRemoveSecond;
		bool bEnabled;
	};
	struct Case
	{
		const char *pszName;
		std::vector< Step > vecSteps;
		const char *pszWrittenTo; // where a scope then goes; null: not checked
	};
	// The clock starts at 0 and the first attempt is due at 5.0, so a file made at 2 s is still
	// unseen at 4.99. The last step of that case removes the file, and the marker stays enabled
	// through its open descriptor. In the last case the attempt at 5.0 fails; 9.99 is only 4.99
	// seconds later, and 10.0 is the next time a file can be opened.
	const Case cases[] = {
		{ "neither path", { { 5.0, nullptr, false, false }, { 30.0, nullptr, false, false } }, nullptr },
		{ "only the second path", { { 5.0, "second", false, true } }, "second" },
		{ "the first path wins", { { 0.0, "second", false, false }, { 5.0, "first", false, true } }, "first" },
		{ "made at 2 s", { { 2.0, "second", false, false }, { 4.99, nullptr, false, false }, { 5.0, nullptr, false, true }, { 6.0, nullptr, true, true } }, nullptr },
		{ "a failed attempt waits 5 s", { { 5.0, nullptr, false, false }, { 6.0, "second", false, false }, { 9.99, nullptr, false, false }, { 10.0, nullptr, false, true } }, "second" },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszName );
		// The test framework has already run SetUp once, so it is undone before a new marker is
		// built for this case.
		TearDown();
		SetUp();
		for ( const Step &step : c.vecSteps )
		{
			// Clock and files are changed before the question, since TraceMarker_IsEnabled itself
			// makes the open attempt when one is due.
			g_flNow = step.flNow;
			if ( step.pszCreate )
				Create( m_pDir->File( step.pszCreate ) );
			if ( step.bRemoveSecond )
				std::filesystem::remove( m_strSecond );
			EXPECT_EQ( TraceMarker_IsEnabled(), step.bEnabled ) << "at " << step.flNow;
		}
		if ( !c.pszWrittenTo )
			continue;
		// Id 1 also shows that the enabled checks before it used up no ids.
		EXPECT_EQ( TraceMarker_BeginScope( "A" ), 1 );
		const std::string strExpected = WithPid( "[A] tgid=<pid> begin_ctx=1" );
		// The path that was not chosen must read as empty, so a text sent to both files would fail
		// here.
		EXPECT_EQ( ReadFile( m_strFirst ), std::string( c.pszWrittenTo ) == "first" ? strExpected : "" );
		EXPECT_EQ( ReadFile( m_strSecond ), std::string( c.pszWrittenTo ) == "second" ? strExpected : "" );
	}
}

TEST_F( TraceMarkerTest, ClosedMarkerWritesNothing )
{
	// Past the first interval, so the next call really tries both paths and fails, which sets the
	// attempt time to 10.
	g_flNow = 10.0;
	EXPECT_FALSE( TraceMarker_IsEnabled() );
	// Returns 0 and takes no id, which is why the IPC scope below still gets 1.
	EXPECT_EQ( TraceMarker_BeginScope( "A" ), 0 );
	TraceMarker_EndScope( "A", 0 );
	TraceMarker_RenderFrameMark();
	TraceMarker_Event( "x", 1 );
	// IPC, callback and dispatch scopes take ids even while closed.
	EXPECT_EQ( TraceMarker_IPCSendBegin(), 1 );
	EXPECT_EQ( TraceMarker_CallbacksBegin(), 2 );
	EXPECT_EQ( TraceMarker_DispatchCallbackBegin(), 3 );
	EXPECT_EQ( TraceMarker_IPCRecvBegin(), 4 );

	Create( m_strSecond );
	// Exactly 5 seconds after the failed attempt, the earliest time at which the new file can be
	// opened.
	g_flNow = 15.0;
	// Ids 1 to 4 went to the scopes begun while closed, so this one gets 5.
	EXPECT_EQ( TraceMarker_BeginScope( "A" ), 5 );
	TraceMarker_EndScope( "A", 0 ); // no scope: nothing even while open
	TraceMarker_RenderFrameMark();   // the closed frame left no scope to end
	EXPECT_EQ( ReadFile( m_strSecond ), WithPid( "[A] tgid=<pid> begin_ctx=5[RenderFrameMark] tgid=<pid> begin_ctx=6" ) );
}

// Each case starts with a fresh marker and compares everything it wrote. The expected texts run
// together because the marker adds no line ends.
TEST_F( TraceMarkerTest, LinesWritten )
{
	// Longer than the 1023 characters that fit. As a scope name it leaves room for the bracket and
	// 1022 letters, so the process id and the context id are cut off.
	const std::string strLong( 2000, 'a' );
	struct Case
	{
		const char *pszName;
		std::function< void() > fnDrive;
		std::string strExpected;
	};
	const Case cases[] = {
		{ "scopes", [] {
			  EXPECT_EQ( TraceMarker_BeginScope( "A" ), 1 );
			  EXPECT_EQ( TraceMarker_BeginScope( "B" ), 2 );
			  // A ends while the later B is still open: scopes may overlap, as the id and not the
			  // nesting pairs the lines.
			  TraceMarker_EndScope( "A", 1 );
			  TraceMarker_EndScope( "B", 2 );
		  },
		  "[A] tgid=<pid> begin_ctx=1[B] tgid=<pid> begin_ctx=2[A] tgid=<pid> end_ctx=1[B] tgid=<pid> end_ctx=2" },
		{ "render frames", [] {
			  // Three marks give three begins but two ends, since the last frame stays open.
			  for ( int i = 0; i < 3; ++i )
				  TraceMarker_RenderFrameMark();
		  },
		  "[RenderFrameMark] tgid=<pid> begin_ctx=1"
		  "[RenderFrameMark] tgid=<pid> end_ctx=1[RenderFrameMark] tgid=<pid> begin_ctx=2"
		  "[RenderFrameMark] tgid=<pid> end_ctx=2[RenderFrameMark] tgid=<pid> begin_ctx=3" },
		{ "overlay frames beside render frames", [] {
			  TraceMarker_RenderFrameMark();
			  // The two kinds of frame remember their scopes separately but draw ids from one
			  // counter. This call gets 2 and leaves render frame 1 open; the next one ends 2 and
			  // begins 3.
			  TraceMarker_OverlayFrameMark();
			  TraceMarker_OverlayFrameMark();
		  },
		  "[RenderFrameMark] tgid=<pid> begin_ctx=1[OverlayFrameMark] tgid=<pid> begin_ctx=2"
		  "[OverlayFrameMark] tgid=<pid> end_ctx=2[OverlayFrameMark] tgid=<pid> begin_ctx=3" },
		{ "IPC and callbacks", [] {
			  const int64_t nSend = TraceMarker_IPCSendBegin();
			  TraceMarker_IPCSendEnd( nSend, "IFoo", "Bar" );
			  const int64_t nRecv = TraceMarker_IPCRecvBegin();
			  TraceMarker_IPCRecvEnd( nRecv, "IBaz", "Qux" );
			  const int64_t nCallbacks = TraceMarker_CallbacksBegin();
			  // Begun inside the callbacks scope, so it takes id 4 and ends before id 3 does.
			  const int64_t nDispatch = TraceMarker_DispatchCallbackBegin();
			  TraceMarker_DispatchCallbackEnd( nDispatch, 1, 2, -3, 4 );
			  TraceMarker_CallbacksEnd( nCallbacks );
		  },
		  "[Kestrelkit_IPCSend] tgid=<pid> begin_ctx=1[Kestrelkit_IPCSend: IFoo::Bar] tgid=<pid> end_ctx=1"
		  "[Kestrelkit_IPCRecv] tgid=<pid> begin_ctx=2[Kestrelkit_IPCRecv: IBaz::Qux] tgid=<pid> end_ctx=2"
		  "[KestrelCallbacks] tgid=<pid> begin_ctx=3[Kestrelkit_DispatchCallback] tgid=<pid> begin_ctx=4"
		  "[Kestrelkit_DispatchCallback: 1,2 -> -3, 4] tgid=<pid> end_ctx=4[KestrelCallbacks] tgid=<pid> end_ctx=3" },
		{ "events", [] {
			  TraceMarker_Event( "x", 1 );
			  TraceMarker_Event( "x", 1, 2 );
			  TraceMarker_Event( "x", 1, 2, -3 );
			  TraceMarker_Event( "x", "a" );
			  TraceMarker_Event( "x", "a", "b" );
			  TraceMarker_StreamingSendPacket( "n", 1, 2, 3, 4, 5, -6 );
			  TraceMarker_Write( "plain" );
			  TraceMarker_WriteFormat( "%d-%s", 7, "y" );
		  },
		  "x: 1x: 1, 2x: 1, 2, -3x: ax: 'a', 'b'StreamingSendPacket: n 1 2 3 4 5 -6plain7-y" },
		{ "2000 characters", [ &strLong ] { TraceMarker_Write( strLong.c_str() ); }, std::string( 1023, 'a' ) },
		{ "2000 formatted characters", [ &strLong ] { TraceMarker_WriteFormat( "%s", strLong.c_str() ); }, std::string( 1023, 'a' ) },
		{ "a 2000-character scope name", [ &strLong ] { TraceMarker_BeginScope( strLong.c_str() ); }, "[" + std::string( 1022, 'a' ) },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszName );
		TearDown();
		SetUp();
		// Only the second path exists, so each case also goes through the failed open of the
		// first.
		Create( m_strSecond );
		g_flNow = 5.0;
		c.fnDrive();
		// The marker is still open here; its text can be read at once because it goes out through
		// write without a buffer in the process.
		EXPECT_EQ( ReadFile( m_strSecond ), WithPid( c.strExpected ) );
	}
}

} // namespace
