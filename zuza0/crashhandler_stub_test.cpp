// Crash-handler side with the recording stand-in library as crashhandler.so beside this executable:
// what the process asks of the library, in which order, and when it refrains.
// gtest first: the assertion macros of dbg.h would otherwise rename its internals.
#include <gtest/gtest.h>

#include "zuza0/crashhandler.h"

#include "zuza0/dbg.h"
#include "zuza0/platform.h"
#include "zuza0/testcrashhandler/testcrashhandler.h"
#include "zuza0/testsupport/appnamescope.h"
#include "zuza0/validator.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace
{
SpewRetval_t QuietOutputFunc( SpewType_t, const char * ) { return SPEW_CONTINUE; }

// The recorder is fetched through the same CreateInterface the process uses, so it reports on the
// very module that was loaded. It is null when that library did not load.
ITestCrashHandlerRecorder *Recorder()
{
	CrashHandlerCreateInterfaceFn_t pfnCreateInterface = GetCrashHandlerCreateInterface();
	return pfnCreateInterface ? static_cast< ITestCrashHandlerRecorder * >( pfnCreateInterface( k_szTestCrashHandlerRecorder, nullptr ) ) : nullptr;
}

// Copies the records, so a list taken earlier stays valid after ClearCalls. The recorder must
// exist, which SetUp asserts before each test body.
std::vector< std::string > Calls()
{
	std::vector< std::string > calls;
	ITestCrashHandlerRecorder *pRecorder = Recorder();
	for ( int i = 0; i < pRecorder->GetCallCount(); ++i )
		calls.emplace_back( pRecorder->GetCall( i ) );
	return calls;
}

std::string Joined( const std::vector< std::string > &calls )
{
	std::string text;
	for ( const std::string &call : calls )
		text += call + "\n";
	return text;
}

// Matches by prefix, because handles and pointers in the records vary: "begin" also counts
// "begin->3".
int CountCalls( const std::vector< std::string > &calls, const std::string &prefix )
{
	int nCount = 0;
	for ( const std::string &call : calls )
		nCount += call.compare( 0, prefix.size(), prefix ) == 0 ? 1 : 0;
	return nCount;
}

// A "describe(handle,name,version,stamp,flag,0,0)" record with a 14-digit build stamp; an empty
// handle or a null name or version matches any.
bool IsDescribe( const std::string &call, const std::string &handle, const char *pchName, const char *pchVersion, int nFlag )
{
	const std::string prefix = "describe(";
	// An empty record already fails the prefix comparison, so back() is not reached on an empty
	// string.
	if ( call.compare( 0, prefix.size(), prefix ) != 0 || call.back() != ')' )
		return false;
	std::vector< std::string > fields( 1 );
	// The bound i + 1 < size() leaves out the closing parenthesis. Starting from one empty field,
	// six commas give the seven fields wanted; a comma inside a name would give eight and fail the
	// match.
	for ( size_t i = prefix.size(); i + 1 < call.size(); ++i )
	{
		if ( call[ i ] == ',' )
			fields.emplace_back();
		else
			fields.back() += call[ i ];
	}
	if ( fields.size() != 7 )
		return false;
	const std::string &stamp = fields[ 3 ];
	return ( handle.empty() || fields[ 0 ] == handle ) && ( !pchName || fields[ 1 ] == pchName ) && ( !pchVersion || fields[ 2 ] == pchVersion ) &&
		stamp.size() == 14 && stamp.find_first_not_of( "0123456789" ) == std::string::npos && fields[ 4 ] == std::to_string( nFlag ) &&
		fields[ 5 ] == "0" && fields[ 6 ] == "0";
}

// The handle a "begin->N" record handed out.
std::string HandleOf( const std::string &beginCall )
{
	// "begin->3" gives "3". A record without an arrow gives an empty string, which IsDescribe
	// would take as matching any handle, so the minidump order test first checks that it is not
	// empty.
	const size_t iArrow = beginCall.find( "->" );
	return iArrow == std::string::npos ? std::string() : beginCall.substr( iArrow + 2 );
}

// Death-test children run in a fresh process that loads the library anew, with the environment given.
class CScopedEnv
{
public:
	CScopedEnv( const char *pchName, const char *pchValue )
		: m_pchName( pchName )
	{
		setenv( pchName, pchValue, 1 );
	}
	// The variable is removed rather than set back, so a value it had before the scope is lost.
	~CScopedEnv() { unsetenv( m_pchName ); }
	CScopedEnv( const CScopedEnv & ) = delete;
	CScopedEnv &operator=( const CScopedEnv & ) = delete;

private:
	// Only the pointer is kept, so the name must outlive the scope; the callers pass literals.
	const char *m_pchName;
};

// In a death-test child: report the calls and end with 0 when the check held.
[[noreturn]] void ExitWithCheck( bool bOk )
{
	fprintf( stderr, "%s", Joined( Calls() ).c_str() );
	fflush( stderr );
	// _exit skips static destructors and exit handlers, so the check alone decides the exit code:
	// 0 when it held, 3 when it did not. The printed calls show what went wrong.
	_exit( bOk ? 0 : 3 );
}

// All tests in one process share the one loaded library and its recorder, so the fixture resets
// the call list and the write callback around each of them.
class CrashHandlerStub : public ::testing::Test
{
protected:
	void SetUp() override
	{
		// The "fast" style would merely fork this process, where pthread_once has already run the
		// load, and the variables set for a child would come too late to change it.
		GTEST_FLAG_SET( death_test_style, "threadsafe" );
		SetSpewOutputFunc( QuietOutputFunc );
		ASSERT_NE( Recorder(), nullptr ) << "crashhandler.so is not beside the test executable";
		// This drops the call records only. The list of queried names has to survive, since the
		// first test reads the query made at load time.
		Recorder()->ClearCalls();
		Recorder()->SetWriteCallback( nullptr, nullptr );
	}
	void TearDown() override
	{
		// The callback's user pointer may refer to a local of the test that just ended, so it must
		// not stay registered.
		Recorder()->SetWriteCallback( nullptr, nullptr );
		SetSpewOutputFunc( nullptr );
	}
};

// Starts at -1 so that a body that never ran differs from one that saw no calls.
int g_nBodyCallsSeen = -1;
int g_nDumpHookRuns = 0;
void CountDumpHook() { ++g_nDumpHookRuns; }
void RecordingBody( void * ) { g_nBodyCallsSeen = Recorder()->GetCallCount(); }
int IntBody( int argc, char ** ) { return argc + 40; }

TEST_F( CrashHandlerStub, AsksForTheNewestInterfaceFirst )
{
	ITestCrashHandlerRecorder *pRecorder = Recorder();
	ASSERT_GE( pRecorder->GetQueryCount(), 1 );
	EXPECT_STREQ( pRecorder->GetQuery( 0 ), "crashhandler004" );
	// The first name answered: no older one was asked.
	for ( int i = 1; i < pRecorder->GetQueryCount(); ++i )
		EXPECT_NE( strncmp( pRecorder->GetQuery( i ), "crashhandler", 12 ), 0 ) << pRecorder->GetQuery( i );

	// Loaded once: the library's name beside the executable leads to the module already loaded, whatever
	// name it was loaded through.
	char szPath[ 4096 ] = {};
	ASSERT_TRUE( Plat_GetExecutablePath( szPath, sizeof( szPath ) ) );
	std::string strLibrary = szPath;
	strLibrary = strLibrary.substr( 0, strLibrary.rfind( '/' ) + 1 ) + "crashhandler.so";
	// RTLD_NOLOAD gives a handle only for a module that is already mapped. It still takes a
	// reference, which the dlclose below returns.
	void *hByName = dlopen( strLibrary.c_str(), RTLD_NOW | RTLD_NOLOAD );
	ASSERT_NE( hByName, nullptr ) << strLibrary;
	// Equal addresses show that both handles are one module, although the process opened it
	// through its descriptor path and the test uses the file name.
	EXPECT_EQ( reinterpret_cast< void * >( dlsym( hByName, "CreateInterface" ) ), reinterpret_cast< void * >( GetCrashHandlerCreateInterface() ) );
	dlclose( hByName );
}

// Pins the whole sequence of one assertion minidump: begin, describe, mode, data, text, comment,
// write, text reset, end. A call added to or moved within the write path must be reflected here.
TEST_F( CrashHandlerStub, AssertionMinidumpCallsInOrder )
{
	g_nDumpHookRuns = 0;
	SetAssertDumpHook( CountDumpHook );
	WriteAssertMinidump( "x", "f", 12, false, false );
	SetAssertDumpHook( nullptr );
	EXPECT_EQ( g_nDumpHookRuns, 1 ); // after the minidump is written
	const std::vector< std::string > calls = Calls();
	ASSERT_EQ( calls.size(), 9u ) << Joined( calls );
	const std::string h = HandleOf( calls[ 0 ] );
	ASSERT_FALSE( h.empty() ) << calls[ 0 ];
	EXPECT_TRUE( IsDescribe( calls[ 1 ], h, "zuza0_crashhandler_stub_test", "1.0", 0 ) ) << calls[ 1 ];
	// Mode 1 and null data are what the write path sends when there is no shared block.
	EXPECT_EQ( calls[ 2 ], "setmode(1)" );
	EXPECT_EQ( calls[ 3 ], "setdata(null)" );
	EXPECT_EQ( calls[ 4 ], "settext(Assert( x ):f:12\n)" );
	EXPECT_EQ( calls[ 5 ], "setcomment()" );
	EXPECT_EQ( calls[ 6 ], "write(" + h + ",0,0)" );
	EXPECT_EQ( calls[ 7 ], "settext(null)" );
	EXPECT_EQ( calls[ 8 ], "end(" + h + ")" );
	EXPECT_FALSE( IsWritingMinidump() );

	// The flag argument reaches describe.
	Recorder()->ClearCalls();
	WriteAssertMinidump( "y", "g", 3, true, false );
	ASSERT_GE( Calls().size(), 2u );
	EXPECT_TRUE( IsDescribe( Calls()[ 1 ], "", nullptr, "1.0", 1 ) ) << Calls()[ 1 ];
}

struct WriteProbe_t
{
	// Starts false while the test expects true, so a callback that never ran makes the test fail.
	bool m_bWritingHere = false;
	bool m_bFatalHere = true;
	bool m_bWritingElsewhere = false;
	bool m_bNonFatalElsewhere = false;
	bool m_bFatalElsewhere = true;
};

// Runs inside the library's write: more requests from this thread and from another one.
void ProbeWhileWriting( void *pUser )
{
	WriteProbe_t &probe = *static_cast< WriteProbe_t * >( pUser );
	probe.m_bWritingHere = IsWritingMinidump();
	probe.m_bFatalHere = IsWritingFatalMinidump();
	// Same thread: the recursive lock is granted again, and the writing flags turn the request
	// away.
	WriteAssertMinidump( "nested", "f", 1, false, false );
	std::thread other( [ &probe ] {
		probe.m_bWritingElsewhere = IsWritingMinidump();
		probe.m_bNonFatalElsewhere = IsWritingNonFatalMinidump();
		probe.m_bFatalElsewhere = IsWritingFatalMinidump();
		// Other thread: the request already fails at the lock, so being fatal does not help it.
		WriteAssertMinidump( "other", "f", 2, false, true );
	} );
	// Joined before the callback returns, so the other thread asks while the first still holds the
	// lock, and probe stays alive for it.
	other.join();
}

TEST_F( CrashHandlerStub, RequestsWhileWritingAreSkipped )
{
	WriteProbe_t probe;
	Recorder()->SetWriteCallback( ProbeWhileWriting, &probe );
	WriteAssertMinidump( "x", "f", 12, false, false );
	Recorder()->SetWriteCallback( nullptr, nullptr );

	const std::vector< std::string > calls = Calls();
	// Three requests were made, the outer one, the nested one and the one from the other thread,
	// and only the outer one reaches the library.
	EXPECT_EQ( CountCalls( calls, "write(" ), 1 ) << Joined( calls );
	EXPECT_EQ( CountCalls( calls, "begin" ), 1 ) << Joined( calls );
	EXPECT_TRUE( probe.m_bWritingHere );
	EXPECT_FALSE( probe.m_bFatalHere );
	// Another thread sees the lock held, whatever the flags say.
	EXPECT_TRUE( probe.m_bWritingElsewhere );
	EXPECT_TRUE( probe.m_bNonFatalElsewhere );
	// True although the minidump being written is not fatal: a failed try on the lock is answered
	// with true before the flag is looked at.
	EXPECT_TRUE( probe.m_bFatalElsewhere );
	EXPECT_FALSE( IsWritingMinidump() );
}

TEST_F( CrashHandlerStub, NonFatalAssertionSiteWritesOneMinidump )
{
	static const char k_szSite[] = "crashhandler_stub_test_site.cpp";
	AssertFailed( k_szSite, 40, "first" );
	// The same file and line fail a second time, and no second minidump is expected. The count of
	// "first" below shows whose text was written.
	AssertFailed( k_szSite, 40, "second" );
	const std::vector< std::string > calls = Calls();
	EXPECT_EQ( CountCalls( calls, "write(" ), 1 ) << Joined( calls );
	EXPECT_EQ( CountCalls( calls, "settext(Assert( first ):crashhandler_stub_test_site.cpp:40\n)" ), 1 ) << Joined( calls );

	// Bit 30 of the line word is the flag handed to describe.
	Recorder()->ClearCalls();
	AssertFailed( k_szSite, 41 | k_unAssertDumpFlagBit, "flagged" );
	const std::vector< std::string > flagged = Calls();
	ASSERT_GE( flagged.size(), 2u ) << Joined( flagged );
	EXPECT_TRUE( IsDescribe( flagged[ 1 ], "", nullptr, nullptr, 1 ) ) << flagged[ 1 ];
}

TEST_F( CrashHandlerStub, FatalAssertionWritesItsMinidumpAndExits )
{
	// The child's recorder dies with it, so its calls are echoed to stderr and matched there. The
	// expected text ends in 77, so the fatal bit must be stripped from the line word before the
	// text is built.
	EXPECT_EXIT(
		{
			Recorder()->SetEchoToStderr( true );
			AssertFailed( "fatal_site.cpp", 77 | k_unAssertFatalBit, "boom" );
		},
		::testing::ExitedWithCode( 1 ), "settext\\(Assert\\( boom \\):fatal_site.cpp:77\n\\)\ntestcrashhandler: setcomment\\(\\)\ntestcrashhandler: write\\(" );
}

TEST_F( CrashHandlerStub, CallContextRunsBetweenDescribeAndEnd )
{
	SetCrashHandlerContextFlag( true );
	int nArg = 0;
	CatchAndWriteContext_t context;
	// The void pointer form has no result of its own to pass on, so Set returns 0.
	EXPECT_EQ( context.Set( RecordingBody, &nArg ), 0 );
	SetCrashHandlerContextFlag( false );

	const std::vector< std::string > calls = Calls();
	// Begin, describe, data, comment and end. Unlike an assertion minidump, a call context sends
	// no mode and no assertion text.
	ASSERT_EQ( calls.size(), 5u ) << Joined( calls );
	const std::string h = HandleOf( calls[ 0 ] );
	EXPECT_TRUE( IsDescribe( calls[ 1 ], h, nullptr, "1.0", 1 ) ) << calls[ 1 ];
	EXPECT_EQ( calls[ 2 ], "setdata(null)" );
	EXPECT_EQ( calls[ 3 ], "setcomment()" );
	EXPECT_EQ( calls[ 4 ], "end(" + h + ")" );
	// Begin, describe, setdata and setcomment are the four records present when the body runs; end
	// follows as the fifth.
	EXPECT_EQ( g_nBodyCallsSeen, 4 ) << "the body runs after describe and before end";

	Recorder()->ClearCalls();
	char szProgram[] = "prog";
	char *rgpchArgv[] = { szProgram, nullptr };
	// Int form: the result comes back. (argv[0] names the application from here on in this process,
	// so the name the later tests expect is given back.)
	const CCrashHandlerAppNameScope appName;
	// IntBody returns argc + 40, so one argument gives 41.
	EXPECT_EQ( context.Set( IntBody, 1, rgpchArgv ), 41 );
	EXPECT_EQ( CountCalls( Calls(), "end(" ), 1 );
}

// Death-test child: a context with argv names the application for every later describe.
[[noreturn]] void RunContextWithArgv0()
{
	// The expected name is "My.Tool.exe": a backslash separates folders here, and the name keeps
	// its case and everything after the first dot, unlike a name computed from the executable
	// path.
	char szProgram[] = "C:\\Games\\My.Tool.exe";
	char *rgpchArgv[] = { szProgram, nullptr };
	CatchAndWriteContext_t context;
	context.Set( []( int, char ** ) {}, 1, rgpchArgv );
	WriteAssertMinidump( "x", "f", 1, false, false );
	const std::vector< std::string > calls = Calls();
	int nNamed = 0;
	// The commas on both sides pin the complete name field, followed by the version. One describe
	// comes from the context and one from the assertion minidump, hence two matches.
	for ( const std::string &call : calls )
		nNamed += call.find( ",My.Tool.exe,1.0," ) != std::string::npos ? 1 : 0;
	ExitWithCheck( CountCalls( calls, "describe(" ) == 2 && nNamed == 2 );
}

TEST_F( CrashHandlerStub, FirstContextArgv0NamesTheApplication )
{
	// Run in a child because the name taken from argv[0] stays for the life of the process and
	// would upset the names other tests expect.
	EXPECT_EXIT( RunContextWithArgv0(), ::testing::ExitedWithCode( 0 ), "" );
}

TEST_F( CrashHandlerStub, SharedBlockCarriesIdentityModeAndData )
{
	CScopedEnv block( "TESTCRASHHANDLER_BLOCK", "1" );
	// With a shared block, id 480 takes the place of the application name and version 7 that of
	// "1.0". Mode 3 and the data pointer replace the defaults 1 and null, in the same nine-call
	// order.
	EXPECT_EXIT(
		{
			static int s_nData = 0;
			SetCrashHandlerAppID( 480 );
			SetCrashHandlerAppVersion( 7 );
			SetCrashHandlerMode( 3 );
			SetCrashHandlerData( &s_nData );
			const CrashHandlerInfo_t *pBlock = Recorder()->GetBlock();
			const bool bStored = pBlock && pBlock->m_unAppID == 480 && pBlock->m_unAppVersion == 7 && pBlock->m_unMode == 3 &&
				pBlock->m_pData == &s_nData && GetCrashHandlerAppVersion() == 7 && GetCrashHandlerData() == &s_nData;
			Recorder()->ClearCalls();
			WriteAssertMinidump( "x", "f", 12, false, false );
			const std::vector< std::string > calls = Calls();
			char szData[ 64 ];
			snprintf( szData, sizeof( szData ), "setdata(%p)", static_cast< void * >( &s_nData ) );
			ExitWithCheck( bStored && calls.size() == 9 && IsDescribe( calls[ 1 ], "", "480", "7", 0 ) &&
				calls[ 2 ] == "setmode(3)" && calls[ 3 ] == szData );
		},
		::testing::ExitedWithCode( 0 ), "" );
}

TEST_F( CrashHandlerStub, OlderInterfaceLevels )
{
	struct Case
	{
		const char *pchLevel;
		// Each name is followed by a space, the last one too, because the child builds its list
		// that way.
		const char *pchQueries; // names asked, in order
		bool bComment;          // SetCrashHandlerComment succeeds
		bool bWriteObject;      // CrashHandlerWriteObject reaches the library
		bool bInterface;
	};
	// At level "3" the second name answers, so objects can be written but comments are refused. At
	// level "2" the third answers and both are off. At level "0" none answers.
	const Case cases[] = {
		{ "3", "crashhandler004 crashhandler003 ", false, true, true },
		{ "2", "crashhandler004 crashhandler003 crashhandler002 ", false, false, true },
		{ "0", "crashhandler004 crashhandler003 crashhandler002 ", false, false, false },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pchLevel );
		CScopedEnv level( "TESTCRASHHANDLER_LEVEL", c.pchLevel );
		// The recorder is reachable even at level "0", because CreateInterface is stored before
		// any interface name is tried. nRuns must be 1 at each level: the function runs whether or
		// not there is a context around it.
		EXPECT_EXIT(
			{
				ITestCrashHandlerRecorder *pRecorder = Recorder();
				std::string queries;
				for ( int i = 0; i < pRecorder->GetQueryCount(); ++i )
					queries += std::string( pRecorder->GetQuery( i ) ) + " ";
				const bool bComment = SetCrashHandlerComment( "note" );
				int nObject = 0;
				CrashHandlerWriteObject( &nObject, 5 );
				CatchAndWriteContext_t context;
				int nRuns = 0;
				context.Set( []( void *pRuns ) { ++*static_cast< int * >( pRuns ); }, &nRuns );
				const std::vector< std::string > calls = Calls();
				ExitWithCheck( queries == c.pchQueries && bComment == c.bComment && ( CountCalls( calls, "writeobject(" ) == 1 ) == c.bWriteObject &&
					( CountCalls( calls, "begin" ) == 1 ) == c.bInterface && CountCalls( calls, "setcomment" ) == 0 && nRuns == 1 );
			},
			::testing::ExitedWithCode( 0 ), "" );
	}
}

TEST_F( CrashHandlerStub, CommentQueryWriteObjectAndValidate )
{
	// The comment buffer holds 128 bytes with the terminator, so 200 characters are cut to 127.
	const std::string longComment( 200, 'c' );
	EXPECT_TRUE( SetCrashHandlerComment( longComment.c_str() ) );
	EXPECT_EQ( Calls().back(), "setcomment(" + std::string( 127, 'c' ) + ")" );
	CatchAndWriteContext_t context;
	context.Set( []( void * ) {}, nullptr );
	// One record comes from SetCrashHandlerComment itself and one from the context, which sends
	// the stored comment again.
	EXPECT_EQ( CountCalls( Calls(), "setcomment(" + std::string( 127, 'c' ) + ")" ), 2 );
	// The stored comment outlives this test, and others in the same process expect an empty
	// "setcomment()".
	EXPECT_TRUE( SetCrashHandlerComment( "" ) );

	EXPECT_EQ( CrashHandlerQuery(), 42 );
	int nObject = 0;
	CrashHandlerWriteObject( &nObject, 9 );
	char szExpected[ 64 ];
	snprintf( szExpected, sizeof( szExpected ), "writeobject(%p,9)", static_cast< void * >( &nObject ) );
	EXPECT_EQ( Calls().back(), szExpected );

	CValidator validator;
	ValidateCrashHandler( validator );
	EXPECT_EQ( Recorder()->GetLastValidator(), &validator );
	EXPECT_EQ( Calls().back(), "validate" );
	// Recorder() goes through CreateInterface after the validation, so the check below also relies
	// on recorder lookups staying out of the query list.
	ITestCrashHandlerRecorder *pRecorder = Recorder();
	EXPECT_STREQ( pRecorder->GetQuery( pRecorder->GetQueryCount() - 1 ), "IVALIDATE001" );
}

} // namespace
