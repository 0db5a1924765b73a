/*
 * Runs the handle-based calls of CNet against connections of a test transport and compares their
 * answers, the calls the transport records and the assertions raised. One table of operations
 * drives two tests: handle 0 and the handle of a removed connection must give the failure answers,
 * while a live connection must give the live answers and receive the listed calls. The remaining
 * tests cover how handles are numbered, which misuse asserts, and which address form a dual-stack
 * connection reports. The record and the handle counters outlast a single step, so tests clear the
 * record after set-up and put a changed counter back.
 */
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/net/net.h"
#include "common/net/netconnection.h"
#include "common/net/testsupport/testtransport.h"
#include "raro1/testsupport/assertcapture.h"
#include "raro1/testsupport/ipaddresstext.h"
#include "stat.h"

namespace
{
// Spells a bool as a word, so that answers of every kind can share one string column in the table.
std::string Bool( bool b )
{
	return b ? "true" : "false";
}

// Both callbacks have static storage, so the table's lambdas can name them without capturing. Only
// their addresses matter: the SetConnectionCallback entry recognises the previous callback by
// pointer.
CNullConnectionCallback g_callbackOfLive;
CNullConnectionCallback g_callbackNew;

// One handle operation with its answer as text: for an unknown handle, and for the live connection
// of CLiveConnection (null: needs the started core, covered elsewhere), with the calls it makes there.
struct HandleOperation_t
{
	const char *pszName;
	// The other arguments are fixed inside the lambda; only the handle varies, so one entry serves
	// the failing and the live test.
	std::function< std::string( HConnection ) > fnAnswer;
	// Expected for handle 0 and for a stale handle alike.
	const char *pszFailure;
	// An entry with null here still runs on unknown handles; only OperationsReachTheConnection
	// skips it.
	const char *pszLive;
	// Compared as a whole and in order, so an extra call fails the test too. An empty list means
	// the connection must record no call.
	std::vector< std::string > vecLiveCalls;
};

// Built once, on first use, and shared by reference. The live answers repeat the values the
// CLiveConnection constructor sets, so the two must be changed together: SetUserData( 99 ) there
// is "true 99" here.
const std::vector< HandleOperation_t > &AllHandleOperations()
{
	static const std::vector< HandleOperation_t > s_vecOperations = {
		{ "BIsValidConnection", []( HConnection h ) { return Bool( CNet::BIsValidConnection( h ) ); }, "false", "true", {} },
		{ "AsyncDisconnect", []( HConnection h ) { return Bool( CNet::AsyncDisconnect( h ) ); }, "false", "true", { "AsyncDisconnect" } },
		{ "BGracefulShutdown", []( HConnection h ) { return Bool( CNet::BGracefulShutdown( h ) ); }, "false", "true", { "BGracefulShutdown" } },
		{ "ImmediateDisconnect", []( HConnection h ) { return Bool( CNet::ImmediateDisconnect( h ) ); }, "false", nullptr, {} },
		{ "ReportDisconnect", []( HConnection h ) { return Bool( CNet::ReportDisconnect( h ) ); }, "false", "true", { "OnDisconnect(1)" } },
		{ "RemoveAndDeleteConnection", []( HConnection h ) { return Bool( CNet::RemoveAndDeleteConnection( h ) ); }, "false", "true",
			{ "RemoveFromTableAndDelete" } },
		{ "DestroyConnection", []( HConnection h ) { return Bool( CNet::DestroyConnection( h ) ); }, "false", nullptr, {} },
		{ "AsyncDisconnectAndDestroy", []( HConnection h ) { return Bool( CNet::AsyncDisconnectAndDestroy( h ) ); }, "false", nullptr, {} },
		{ "BAreSendsCompleted", []( HConnection h ) { return Bool( CNet::BAreSendsCompleted( h ) ); }, "false", "true", {} },
		{ "BIsSendBlocked", []( HConnection h ) { return Bool( CNet::BIsSendBlocked( h, 100 ) ); }, "false", "true", { "BIsSendBlocked(100)" } },
		{ "SetResetOnClose", []( HConnection h ) { return Bool( CNet::SetResetOnClose( h ) ); }, "false", "true", {} },
		{ "SetRecvBufferSize", []( HConnection h ) { return Bool( CNet::SetRecvBufferSize( h, 4096 ) ); }, "false", "true",
			{ "SetRecvBufferSize(4096)" } },
		{ "GetDisconnectDescription", []( HConnection h ) {
			 // Building a std::string from a null pointer is undefined, so null, the answer for an
			 // unknown handle, gets its own text.
			 const char *pszDescription = CNet::GetDisconnectDescription( h );
			 return std::string( pszDescription ? pszDescription : "(null)" );
		 },
			"(null)", "test disconnect", {} },
		{ "SetConnectionUserData", []( HConnection h ) { return Bool( CNet::SetConnectionUserData( h, 77 ) ); }, "false", "true", {} },
		{ "GetConnectionUserData", []( HConnection h ) {
			 // The 5 shows whether the call wrote its output: a failed lookup must leave it,
			 // giving "false 5", and the live connection replaces it with 99.
			 uint64_t ulValue = 5;
			 const bool bFound = CNet::GetConnectionUserData( h, &ulValue );
			 return Bool( bFound ) + " " + std::to_string( ulValue );
		 },
			"false 5", "true 99", {} },
		{ "GetRemoteAddress", []( HConnection h ) { return EndpointText( CNet::GetRemoteAddress( h ) ); }, "0.0.0.0:0", "192.0.2.7:443", {} },
		{ "GetRemoteAddr", []( HConnection h ) { return EndpointText( CNet::GetRemoteAddr( h ) ); }, "0.0.0.0:0", "192.0.2.7:443", {} },
		{ "GetLocalAddress", []( HConnection h ) { return EndpointText( CNet::GetLocalAddress( h ) ); }, "0.0.0.0:0", "198.51.100.2:50000", {} },
		{ "GetConnectionMode", []( HConnection h ) { return std::to_string( CNet::GetConnectionMode( h ) ); }, "0", "1", {} },
		{ "GetConnectionFlags", []( HConnection h ) { return std::to_string( CNet::GetConnectionFlags( h ) ); }, "0", "16", {} },
		{ "GetConnectionQOSLevel", []( HConnection h ) { return std::to_string( CNet::GetConnectionQOSLevel( h ) ); }, "2", "3", {} },
		{ "SetConnectionQOSLevel", []( HConnection h ) {
			 // The call returns nothing, so the answer is empty for every handle and only the
			 // recorded call tells success from failure. The 3 in "OnQOSLevelChanged(1,3)" is the
			 // high level the live connection started with.
			 CNet::SetConnectionQOSLevel( h, k_ENetQOSLevelLow );
			 return std::string();
		 },
			"", "", { "OnQOSLevelChanged(1,3)" } },
		{ "GetConnectionBytesSent", []( HConnection h ) { return std::to_string( CNet::GetConnectionBytesSent( h ) ); }, "0", "1000", {} },
		{ "BIsIntraProcess", []( HConnection h ) { return Bool( CNet::BIsIntraProcess( h ) ); }, "false", "true", { "BIsIntraProcess" } },
		{ "ClearSSLConnectionCallback", []( HConnection h ) { return Bool( CNet::ClearSSLConnectionCallback( h ) ); }, "false", "true", {} },
		{ "CloseConnectionSocket", []( HConnection h ) {
			 // Again without a result: the recorded "CloseSocket" is the only evidence that the
			 // handle was found.
			 CNet::CloseConnectionSocket( h );
			 return std::string();
		 },
			"", "", { "CloseSocket" } },
		{ "SetConnectionCallback", []( HConnection h ) {
			 IConnectionCallback *pOld = CNet::SetConnectionCallback( h, &g_callbackNew );
			 // Three outcomes are kept apart: the callback given at creation, no callback, and
			 // some other pointer, which no row expects.
			 return std::string( pOld == &g_callbackOfLive ? "previous" : pOld ? "other" : "(null)" );
		 },
			"(null)", "previous", {} },
		{ "GetTCPConnectionLastPollTime", []( HConnection h ) { return std::to_string( CNet::GetTCPConnectionLastPollTime( h ) ); }, "123456789",
			"4242", {} },
	};
	return s_vecOperations;
}

// A connected TCP connection with a socket, TLS data and values for every answer above.
class CLiveConnection
{
public:
	// Each setter supplies the value that a live answer in the table expects. The order matters at
	// the end: the record is cleared last.
	explicit CLiveConnection( CTestNetTransport &tcp ) : m_tcp( tcp )
	{
		m_pConnection = tcp.Make( k_EConnectionStateConnected, k_uNetFlagRawStream, &g_callbackOfLive );
		m_pConnection->SetAddresses( ParsedEndpoint( "192.0.2.7:443" ), ParsedEndpoint( "198.51.100.2:50000" ) );
		// A real descriptor, though never connected, so that operations which set socket options
		// have something to work on.
		m_hSocket = socket( AF_INET, SOCK_STREAM, 0 );
		m_pConnection->SetSocket( m_hSocket );
		m_pConnection->SetBytesSent( 1000 );
		m_pConnection->SetUserData( 99 );
		m_pConnection->SetQOSLevel( k_ENetQOSLevelHigh );
		// The pointer is only a non-null tag. There is no callback object behind it, so no
		// operation in the table may lead to a call through it.
		m_pConnection->AttachSSLData( reinterpret_cast< INetSSLConnectionCallback * >( &m_tcp ) );
		m_pConnection->m_lLastPollTime = 4242;
		// Kept apart from the pointer because the destructor needs it even after an operation has
		// deleted the connection.
		m_hConnection = m_pConnection->GetHConnection();
		// Drops whatever the set-up above recorded, so that a test sees only the calls of its own
		// operation.
		tcp.m_vecCalls.clear();
	}
	// Goes through the handle, not the pointer: after the RemoveAndDeleteConnection entry the
	// connection is already gone, and a stale handle just answers false.
	~CLiveConnection()
	{
		CNet::RemoveAndDeleteConnection( m_hConnection );
		close( m_hSocket );
	}
	// Must not be used after an operation that deletes the connection; the test reads the handle
	// from it beforehand.
	CTestNetConnection *m_pConnection;

private:
	CTestNetTransport &m_tcp;
	HConnection m_hConnection;
	int m_hSocket;
};

// The counters start at the types and step by 4, so every handle carries its type in its low bits.
// The start is the process's: only a freshly started copy of this program (gtest's "threadsafe"
// death-test style re-executes it) has handed out no handle before; it reports "handle:type" pairs.
[[noreturn]] void ReportFirstHandlesAndExit()
{
	const EConnectionType rgeTypes[] = { k_EConnectionTypeTCP, k_EConnectionTypeUDP, k_EConnectionTypeWebSocket };
	std::string strReport = "handles:";
	// The first round shows the start values 1, 2 and 3, the second the step: 5, 6 and 7.
	for ( int nRound = 0; nRound < 2; ++nRound )
	{
		for ( EConnectionType eType : rgeTypes )
		{
			const HConnection h = CNet::GetNextConnectionHandle( eType );
			// The type is read back from the handle, not copied from eType, so the report also
			// proves that the low bits carry it.
			strReport += " " + std::to_string( h ) + ":" + std::to_string( int( CNet::GetConnectionType( h ) ) );
		}
	}
	// A death test matches its pattern against the child's stderr, so the report has to go there.
	fprintf( stderr, "%s.\n", strReport.c_str() );
	fflush( stderr );
	// Ends the child at once, without running exit handlers or static destructors that could add
	// output or change the exit code.
	_exit( 0 );
}
} // namespace

TEST( NetHandles, FirstHandlesAreTheTypesThenStepByFour )
{
	GTEST_FLAG_SET( death_test_style, "threadsafe" );
	// The escaped dot at the end matches the one the report prints, so the last pair cannot match
	// as the beginning of a longer number.
	EXPECT_EXIT( ReportFirstHandlesAndExit(), testing::ExitedWithCode( 0 ), "handles: 1:1 2:2 3:3 5:1 6:2 7:3\\." );
}

TEST( NetHandles, CountersNeverHandOutZeroOrAllOnes )
{
	struct Case
	{
		EConnectionType eType;
		HConnection hStart;
		// Begins with hStart itself: the counter holds the handle to give out next and advances
		// afterwards.
		std::vector< HConnection > vecExpected;
	};
	// Each start lies two handles before the wrap. For TCP, 0xFFFFFFFD + 4 loses its carry and
	// gives 1; for UDP, 0xFFFFFFFE + 4 gives 2. For WebSocket, 0xFFFFFFFB + 4 would be 0xFFFFFFFF,
	// and one more step gives 3. The low two bits, and with them the type, survive each wrap.
	const Case cases[] = {
		// The only counter that reaches 0xFFFFFFFB steps over 0xFFFFFFFF to 3.
		{ k_EConnectionTypeWebSocket, 0xFFFFFFF7, { 0xFFFFFFF7, 0xFFFFFFFB, 3, 7 } },
		// The others wrap to their start values in plain steps.
		{ k_EConnectionTypeTCP, 0xFFFFFFF9, { 0xFFFFFFF9, 0xFFFFFFFD, 1, 5 } },
		{ k_EConnectionTypeUDP, 0xFFFFFFFA, { 0xFFFFFFFA, 0xFFFFFFFE, 2, 6 } },
	};
	// Wrapping is normal operation, so it must not raise an assertion.
	CAssertCapture asserts;
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.eType );
		// Taken and given back: the tests after this one go on from where the counter was.
		const HConnection hSaved = CNet::GetNextConnectionHandle( c.eType );
		CNet::SetNextConnectionHandleForTesting( c.eType, c.hStart );
		std::vector< HConnection > vecHandles;
		for ( size_t i = 0; i < c.vecExpected.size(); ++i )
			vecHandles.push_back( CNet::GetNextConnectionHandle( c.eType ) );
		CNet::SetNextConnectionHandleForTesting( c.eType, hSaved );
		EXPECT_EQ( vecHandles, c.vecExpected );
	}
	EXPECT_EQ( asserts.Count(), 0 ) << asserts.All();
}

// Tries the values just below and just above the three valid types, 1 to 3. Each must yield handle
// 0 and exactly one assertion naming the type.
TEST( NetHandles, UnknownTypesGetNoHandle )
{
	CAssertCapture asserts;
	EXPECT_EQ( CNet::GetNextConnectionHandle( EConnectionType( 0 ) ), 0u );
	EXPECT_EQ( CNet::GetNextConnectionHandle( EConnectionType( 4 ) ), 0u );
	EXPECT_EQ( asserts.CountOf( "Unknown connection type: 0" ), 1 ) << asserts.All();
	EXPECT_EQ( asserts.CountOf( "Unknown connection type: 4" ), 1 ) << asserts.All();
}

// Low bits 0 never name a connection: a misuse, reported with the type and the handle.
TEST( NetHandles, HandleWithoutTypeBitsAssertsAndFails )
{
	CTestNetTransport tcp( k_EConnectionTypeTCP );
	CAssertCapture asserts;
	// 4 is binary 100, so its two low bits are 0, as with 0x20 below.
	EXPECT_EQ( CNet::InternalGetNetConnection( 4 ), nullptr );
	EXPECT_EQ( asserts.CountOf( "Invalid connection type 0 hConn=4" ), 1 ) << asserts.All();
	EXPECT_FALSE( CNet::BIsValidConnection( 0x20 ) );
	// The message prints the handle in hexadecimal: 0x20 appears as 20, not 32. The handle 4 above
	// could not show this.
	EXPECT_EQ( asserts.CountOf( "Invalid connection type 0 hConn=20" ), 1 ) << asserts.All();
	EXPECT_TRUE( tcp.m_vecCalls.empty() );
}

// Handle 0 and a handle whose connection is gone are not errors: every operation answers its failure
// value without a word, and no connection hears of it.
TEST( NetHandles, ZeroAndStaleHandlesFailQuietly )
{
	// For an unknown handle the last poll time is the current server time, so the clock is fixed
	// at the "123456789" the table expects.
	CSTime::SetServerTimeCur( 123456789 );
	CTestNetTransport tcp( k_EConnectionTypeTCP );
	CTestNetConnection *pConnection = tcp.Make( k_EConnectionStateConnected );
	ASSERT_NE( pConnection, nullptr );
	// Read before the removal, after which pConnection must not be used.
	const HConnection hStale = pConnection->GetHConnection();
	ASSERT_TRUE( CNet::RemoveAndDeleteConnection( hStale ) );
	// A second connection stays in the table, so an operation that wrongly resolved the stale
	// handle would have something to reach and would leave a recorded call.
	tcp.Make( k_EConnectionStateConnected );
	tcp.m_vecCalls.clear();

	CAssertCapture asserts;
	for ( HConnection h : { HConnection( 0 ), hStale } )
	{
		for ( const HandleOperation_t &operation : AllHandleOperations() )
		{
			SCOPED_TRACE( std::string( operation.pszName ) + " on " + std::to_string( h ) );
			EXPECT_EQ( operation.fnAnswer( h ), operation.pszFailure );
		}
	}
	// The single assertion comes from GetTCPConnectionLastPollTime on handle 0, whose type bits
	// are not those of TCP. The stale handle still carries the TCP bits and passes that check.
	EXPECT_EQ( asserts.Count(), 1 ) << asserts.All();
	EXPECT_EQ( asserts.CountOf( "k_EConnectionTypeTCP == GetConnectionType( hConnection )" ), 1 ) << "the poll time of handle 0 is no TCP handle";
	EXPECT_TRUE( tcp.m_vecCalls.empty() );
}

// The same operations on a live connection reach it: the table above does not pass by accident.
TEST( NetHandles, OperationsReachTheConnection )
{
	CTestNetTransport tcp( k_EConnectionTypeTCP );
	for ( const HandleOperation_t &operation : AllHandleOperations() )
	{
		if ( !operation.pszLive )
			continue;
		SCOPED_TRACE( operation.pszName );
		// A new connection for each operation, because many of them change or delete it and would
		// spoil the next answer.
		CLiveConnection live( tcp );
		const HConnection h = live.m_pConnection->GetHConnection();
		// Created after the live connection, so it is gone again before that connection is torn
		// down and counts only what the operation raises.
		CAssertCapture asserts;
		EXPECT_EQ( operation.fnAnswer( h ), operation.pszLive );
		// Looked up by handle in the transport's record, which works even when the operation has
		// deleted the connection.
		EXPECT_EQ( tcp.CallsOf( h ), operation.vecLiveCalls );
		EXPECT_EQ( asserts.Count(), 0 ) << asserts.All();
	}
}

TEST( NetHandles, CallbackAndCountMisuse )
{
	CTestNetTransport tcp( k_EConnectionTypeTCP );
	CNullConnectionCallback callback;
	CTestNetConnection *pConnection = tcp.Make( k_EConnectionStateConnected, 0, &callback );
	const HConnection h = pConnection->GetHConnection();
	EXPECT_EQ( CNet::GetConnectionCount( k_EConnectionTypeTCP ), 1 );

	CAssertCapture asserts;
	// An uncounted type answers 0 and asserts; the TCP count before it passed without needing a
	// capture.
	EXPECT_EQ( CNet::GetConnectionCount( k_EConnectionTypeWebSocket ), 0 );
	EXPECT_EQ( asserts.Count(), 1 ) << "only the TCP and UDP tables are counted";
	EXPECT_EQ( CNet::SetConnectionCallback( h, nullptr ), nullptr );
	EXPECT_EQ( pConnection->GetConnectionCallback(), &callback ) << "a null callback is refused";
	// Setting the callback that is already there still returns it as the old one, but counts as
	// misuse.
	EXPECT_EQ( CNet::SetConnectionCallback( h, &callback ), &callback );
	// The leading separator matters: the bare name also occurs at the end of the other assertion's
	// text.
	EXPECT_EQ( asserts.CountOf( " : pConnectionCallback" ), 1 ) << asserts.All();
	EXPECT_EQ( asserts.CountOf( "pOldCallback != pConnectionCallback" ), 1 ) << asserts.All();
}

// The one handle operation that reports a missing connection.
TEST( NetHandles, SSLConnectionAssertsWithoutConnectionOrTLS )
{
	CTestNetTransport tcp( k_EConnectionTypeTCP );
	CTestNetConnection *pConnection = tcp.Make( k_EConnectionStateConnected );
	CAssertCapture asserts;
	EXPECT_EQ( CNet::GetSSLConnection( pConnection->GetHConnection() ), nullptr );
	EXPECT_EQ( asserts.CountOf( "m_pSSLConnectionData != NULL" ), 1 ) << asserts.All();
	// Adding 4 keeps the type bits, so this is a well-formed TCP handle under which this test made
	// no connection. The lookup itself fails, before any question of TLS data.
	EXPECT_EQ( CNet::GetSSLConnection( pConnection->GetHConnection() + 4 ), nullptr );
	EXPECT_EQ( asserts.CountOf( "pNetConnection" ), 1 ) << asserts.All();
}

// Dual-stack connections see IPv4 peers as mapped addresses; their owners get IPv4 unless they keep
// the mapped form.
TEST( NetHandles, AddressesOfDualStackConnections )
{
	struct Case
	{
		uint32_t uNetFlags;
		const char *pszRemote;
		const char *pszExpectedRemote;
	};
	const Case cases[] = {
		{ k_uNetFlagAllowIPv6, "[::ffff:192.0.2.9]:443", "192.0.2.9:443" },
		{ k_uNetFlagAllowIPv6 | k_uNetFlagKeepMappedAddresses, "[::ffff:192.0.2.9]:443", "[::ffff:192.0.2.9]:443" },
		{ 0, "[::ffff:192.0.2.9]:443", "[::ffff:192.0.2.9]:443" },
		{ k_uNetFlagAllowIPv6, "[2001:db8::5]:80", "[2001:db8::5]:80" },
	};
	CTestNetTransport tcp( k_EConnectionTypeTCP );
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( std::string( c.pszRemote ) + " flags " + std::to_string( c.uNetFlags ) );
		CTestNetConnection *pConnection = tcp.Make( k_EConnectionStateConnected, c.uNetFlags );
		// Remote and local get the same address, so one expected value serves all three getters
		// below.
		pConnection->SetAddresses( ParsedEndpoint( c.pszRemote ), ParsedEndpoint( c.pszRemote ) );
		const CIPAndPort adrExpected = ParsedEndpoint( c.pszExpectedRemote );
		for ( const CIPAndPort &adr : { CNet::GetRemoteAddress( pConnection->GetHConnection() ), CNet::GetRemoteAddr( pConnection->GetHConnection() ),
				  CNet::GetLocalAddress( pConnection->GetHConnection() ) } )
		{
			// Checked separately from the address, so that a failure shows whether the form, IPv4
			// or IPv6, is the wrong part.
			EXPECT_EQ( adr.GetType(), adrExpected.GetType() );
			EXPECT_TRUE( adr.CompareAdr( adrExpected, false ) );
		}
	}
}
