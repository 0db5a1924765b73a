// Stand-in crash-handler library: records what the process asks of it (see testcrashhandler.h).
#include "zuza0/testcrashhandler/testcrashhandler.h"

#include "zuza0/validator.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace
{
// Provides a crash handler that writes each call it gets as a line of text into one shared
// recorder, which a test reads back through its own interface. CreateInterface hands out the
// recorder, the handler and a validation object by name, and logs the names asked for in a
// separate list. Two environment variables steer it: one picks the handler version that is
// answered, the other decides whether an info block is returned. One mutex guards the lists, the
// write callback and the echo flag.
class CRecorder final : public ITestCrashHandlerRecorder
{
public:
	// The format attribute counts the hidden this as argument 1, hence 2 and 3. Text beyond 2047
	// characters is cut off. Echoing under the lock keeps the stderr lines in the order of the
	// list.
	void Record( const char *pchFormat, ... ) __attribute__( ( format( printf, 2, 3 ) ) )
	{
		char szCall[ 2048 ];
		va_list args;
		va_start( args, pchFormat );
		vsnprintf( szCall, sizeof( szCall ), pchFormat, args );
		va_end( args );
		std::lock_guard< std::mutex > lock( m_mutex );
		m_calls.emplace_back( szCall );
		if ( m_bEcho )
			fprintf( stderr, "testcrashhandler: %s\n", szCall );
	}

	void RecordQuery( const char *pchName )
	{
		std::lock_guard< std::mutex > lock( m_mutex );
		// A std::string must not be built from a null pointer, so a null name is stored as text.
		m_queries.emplace_back( pchName ? pchName : "(null)" );
	}

	// Copies the pair under the lock but calls it after release: the mutex is not recursive, and a
	// callback that reads the recorded calls would otherwise deadlock.
	void RunWriteCallback()
	{
		void ( *pfnCallback )( void * );
		void *pUser;
		{
			std::lock_guard< std::mutex > lock( m_mutex );
			pfnCallback = m_pfnWriteCallback;
			pUser = m_pWriteCallbackUser;
		}
		if ( pfnCallback )
			pfnCallback( pUser );
	}

	int GetCallCount() override
	{
		std::lock_guard< std::mutex > lock( m_mutex );
		return static_cast< int >( m_calls.size() );
	}
	// The pointer leads into the stored string. ClearCalls ends its life, and a later Record may
	// do so too when the vector grows, so copy the text if it must last. An index out of range
	// gives null.
	const char *GetCall( int iCall ) override
	{
		std::lock_guard< std::mutex > lock( m_mutex );
		return iCall >= 0 && iCall < static_cast< int >( m_calls.size() ) ? m_calls[ iCall ].c_str() : nullptr;
	}
	// Leaves the queries, the callback and the echo flag as they are.
	void ClearCalls() override
	{
		std::lock_guard< std::mutex > lock( m_mutex );
		m_calls.clear();
	}
	int GetQueryCount() override
	{
		std::lock_guard< std::mutex > lock( m_mutex );
		return static_cast< int >( m_queries.size() );
	}
	const char *GetQuery( int iQuery ) override
	{
		std::lock_guard< std::mutex > lock( m_mutex );
		return iQuery >= 0 && iQuery < static_cast< int >( m_queries.size() ) ? m_queries[ iQuery ].c_str() : nullptr;
	}
	// Both values change under one lock, so a callback never runs with another's user pointer. A
	// null function switches it off.
	void SetWriteCallback( void ( *pfnCallback )( void *pUser ), void *pUser ) override
	{
		std::lock_guard< std::mutex > lock( m_mutex );
		m_pfnWriteCallback = pfnCallback;
		m_pWriteCallbackUser = pUser;
	}
	void SetEchoToStderr( bool bEcho ) override
	{
		std::lock_guard< std::mutex > lock( m_mutex );
		m_bEcho = bEcho;
	}
	// Defined further down, because it needs g_block and HandsOutBlock.
	CrashHandlerInfo_t *GetBlock() override;
	CValidator *GetLastValidator() override { return m_pLastValidator.load(); }

	// Only an address to compare with; the validator itself may be gone by the time it is read.
	std::atomic< CValidator * > m_pLastValidator{ nullptr };

private:
	std::mutex m_mutex;
	std::vector< std::string > m_calls;
	std::vector< std::string > m_queries;
	void ( *m_pfnWriteCallback )( void * ) = nullptr;
	void *m_pWriteCallbackUser = nullptr;
	bool m_bEcho = false;
};

CRecorder g_recorder;
CrashHandlerInfo_t g_block = {};

// The variable is read on every call, and only the exact text "1" turns the block on.
bool HandsOutBlock()
{
	const char *pchBlock = getenv( "TESTCRASHHANDLER_BLOCK" );
	return pchBlock && strcmp( pchBlock, "1" ) == 0;
}

CrashHandlerInfo_t *CRecorder::GetBlock() { return HandsOutBlock() ? &g_block : nullptr; }

// Passing null to %s is undefined, so null texts are recorded as "null".
const char *TextOrNull( const char *pchText ) { return pchText ? pchText : "null"; }

class CRecordingCrashHandler final : public ICrashHandler
{
public:
	HCrashContext BeginContext() override
	{
		// Incremented before use, so the first context is 1 and is recorded as "begin->1".
		const HCrashContext hContext = ++m_nLastContext;
		g_recorder.Record( "begin->%llu", static_cast< unsigned long long >( hContext ) );
		return hContext;
	}
	void DescribeContext( HCrashContext hContext, const char *pchAppName, const char *pchVersion, const char *pchBuildStamp, bool bFlag, uint32_t unReserved1, uint32_t unReserved2 ) override
	{
		g_recorder.Record( "describe(%llu,%s,%s,%s,%d,%u,%u)", static_cast< unsigned long long >( hContext ), TextOrNull( pchAppName ), TextOrNull( pchVersion ),
			TextOrNull( pchBuildStamp ), bFlag ? 1 : 0, unReserved1, unReserved2 );
	}
	void EndContext( HCrashContext hContext ) override { g_recorder.Record( "end(%llu)", static_cast< unsigned long long >( hContext ) ); }
	bool WriteMinidump( HCrashContext hContext, void *pReserved, uint32_t unReserved ) override
	{
		// The pointer is printed as a number, so null reads as 0, as in "write(1,0,0)". Recording
		// comes before the callback, which can therefore already find this write in the list.
		g_recorder.Record( "write(%llu,%llu,%u)", static_cast< unsigned long long >( hContext ), static_cast< unsigned long long >( reinterpret_cast< uintptr_t >( pReserved ) ), unReserved );
		g_recorder.RunWriteCallback();
		return true;
	}
	void SetAssertText( const char *pchText ) override { g_recorder.Record( "settext(%s)", TextOrNull( pchText ) ); }
	void SetData( void *pData ) override
	{
		// What %p prints for null depends on the C library, so null gets a fixed text.
		if ( pData )
			g_recorder.Record( "setdata(%p)", pData );
		else
			g_recorder.Record( "setdata(null)" );
	}
	void Reserved1() override { g_recorder.Record( "reserved1" ); }
	void Reserved2() override { g_recorder.Record( "reserved2" ); }
	CrashHandlerInfo_t *GetInfoBlock() override
	{
		// Recorded whether or not a block is then handed out.
		g_recorder.Record( "block" );
		return g_recorder.GetBlock();
	}
	int Query() override
	{
		g_recorder.Record( "query" );
		return 42;
	}
	void WriteObject( void *pObject, uint64_t ulValue ) override
	{
		g_recorder.Record( "writeobject(%p,%llu)", pObject, static_cast< unsigned long long >( ulValue ) );
	}
	bool SetComment( const char *pchComment ) override
	{
		g_recorder.Record( "setcomment(%s)", TextOrNull( pchComment ) );
		return true;
	}
	void Reserved3() override { g_recorder.Record( "reserved3" ); }
	void SetMode( uint32_t unMode ) override { g_recorder.Record( "setmode(%u)", unMode ); }

private:
	std::atomic< HCrashContext > m_nLastContext{ 0 };
};

class CRecordingValidate final : public IValidate
{
public:
	void Validate( CValidator &validator ) override
	{
		g_recorder.m_pLastValidator.store( &validator );
		g_recorder.Record( "validate" );
	}
};

CRecordingCrashHandler g_crashHandler;
CRecordingValidate g_validate;

// Without the variable the level is 4. Text that is not a number gives 0, which matches no handler
// name, since the lowest accepted digit is 2.
int AnsweringLevel()
{
	const char *pchLevel = getenv( "TESTCRASHHANDLER_LEVEL" );
	return pchLevel ? atoi( pchLevel ) : 4;
}
} // namespace

extern "C" __attribute__( ( visibility( "default" ) ) ) void *CreateInterface( const char *pchName, int *pnReturnCode )
{
	void *pInterface = nullptr;
	if ( pchName && strcmp( pchName, k_szTestCrashHandlerRecorder ) == 0 )
	{
		// The cast to the interface comes before the conversion to void *, since the caller casts
		// back to exactly that type. Asking for the recorder is not logged as a query.
		pInterface = static_cast< ITestCrashHandlerRecorder * >( &g_recorder );
	}
	else
	{
		g_recorder.RecordQuery( pchName );
		const int nLevel = AnsweringLevel();
		// The validation object is answered at every level. A handler name must be the
		// 14-character prefix, one digit equal to the level, and nothing more: at level 4
		// "crashhandler004" matches, "crashhandler003" and "crashhandler0041" do not.
		if ( pchName && strcmp( pchName, k_szValidateInterfaceVersion ) == 0 )
			pInterface = static_cast< IValidate * >( &g_validate );
		else if ( pchName && strncmp( pchName, "crashhandler00", 14 ) == 0 && pchName[ 14 ] >= '2' && pchName[ 14 ] - '0' == nLevel && pchName[ 15 ] == '\0' )
			pInterface = static_cast< ICrashHandler * >( &g_crashHandler );
	}
	// The code is optional; 0 means an interface was found, 1 that the name got null.
	if ( pnReturnCode )
		*pnReturnCode = pInterface ? 0 : 1;
	return pInterface;
}
