/*
 * Checks the registry against the static table, against small fixture tables with deliberate
 * defects, and by counting traffic and comparing the printed tables as text. Tests that change
 * counters, deprecated names or the interval switch build a local registry, so the shared one
 * stays unmodified and the order of tests does not matter. Capture objects collect assertions,
 * profiler scopes and spew, so each is created before the call it observes. Figures such as 382
 * rows are pinned to the static table and must change with it.
 */
#include "common/msg/messagelist.h"

#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "raro1/convar.h"
#include "raro1/testsupport/assertcapture.h"
#include "raro1/testsupport/qprofcapture.h"
#include "strata/strtools.h"
#include "zuza0/testsupport/spewcapture.h"
#include "zuza0/validator.h"

namespace
{

// Exact text of the printed output, spacing included, since the tests compare whole strings.
// SentNames also relies on the rule arriving as one spew of its own.
const std::string k_sRule = "---------- ------- -------------- ------- ---------- ----------------------------------------------\n";
const std::string k_sSentHeading = "Times Sent     Pct     Bytes Sent     Pct    AvgSize MessageName\n";
const std::string k_sRecvHeading = "Times Recv     Pct     Bytes Recv     Pct    AvgSize MessageName\n";

MsgInfoTableForTesting_t StaticTable()
{
	MsgInfoTableForTesting_t table{};
	GetEMsgInfoTable( &table.pRows, &table.cRows );
	return table;
}

// Counts cTimes messages of cubMsg bytes each: 100 and 3 add 3 to cSent and 300 to cubSent.
void Send( CMessageList &list, EMsg eMsg, uint32_t cubMsg, int cTimes )
{
	for ( int i = 0; i < cTimes; ++i )
		list.AccumulateSendStats( eMsg, cubMsg );
}

std::string AllSpew( const CSpewCapture &capture )
{
	// Joined in order, so a comparison does not depend on how the output is divided among spew
	// calls.
	std::string text;
	for ( const std::string &s : capture.Spews() )
		text += s;
	return text;
}

// Every counter of every record added up: zero until something is counted.
uint64_t SumOfCounters( const CMessageList &list )
{
	// Walks the static table, so it suits only registries built from that table: a row without a
	// record would give a null p, which is dereferenced below.
	const MsgInfoTableForTesting_t table = StaticTable();
	uint64_t sum = 0;
	for ( int i = 0; i < table.cRows; ++i )
	{
		const MessageInfo_t *p = list.FindMessageInfoByID( table.pRows[ i ].eMsg );
		sum += p->cSent + p->cubSent + p->cRecv + p->cubRecv + p->cubSentInterval + p->cubRecvInterval + p->cSentInterval + p->cRecvInterval;
	}
	return sum;
}

TEST( MessageTable, RowsMatchTheirCounts )
{
	const MsgInfoTableForTesting_t table = StaticTable();
	ASSERT_EQ( 382, table.cRows );

	std::set< uint32_t > setIds;
	std::set< std::string > setLowerNames;
	std::map< uint32_t, int > mapFlagCounts;
	int cSendMasks = 0;
	for ( int i = 0; i < table.cRows; ++i )
	{
		const MsgInfo_t &row = table.pRows[ i ];
		SCOPED_TRACE( row.pchMsgName );
		// insert().second is false for a repeated id, so a duplicate fails here with the row's
		// name in the trace.
		EXPECT_TRUE( setIds.insert( row.eMsg ).second );
		// Lower-cased because the registry's name map ignores case: two names that differ only in
		// case would clash there.
		char szLower[ 128 ];
		Q_strncpy( szLower, row.pchMsgName, sizeof( szLower ) );
		Q_strlower( szLower );
		EXPECT_TRUE( setLowerNames.insert( szLower ).second );
		EXPECT_TRUE( EMsg_IsValid( ( int )row.eMsg ) );
		EXPECT_EQ( nullptr, row.pBodyPrototype );

		++mapFlagCounts[ row.nFlags ];
		// Both values contain bit 0x4, which 0x2, 0x2B and 0 lack. The two checks below tie that
		// difference to a service type other than -1 and to k_nMsgFlagHasServiceType.
		const bool bServiceRow = row.nFlags == 0x6 || row.nFlags == 0x2F;
		EXPECT_EQ( bServiceRow, row.nServiceType != -1 ) << row.nServiceType;
		EXPECT_EQ( bServiceRow, ( row.nFlags & k_nMsgFlagHasServiceType ) != 0 );
		// Adds the result of the comparison, 1 or 0, so a mask of -1 or 65 counts once.
		cSendMasks += row.nSendToClientSessions != 0;
	}
	// The counts add up to the whole table, 215 + 128 + 13 + 15 + 11 = 382, and a row with an
	// unlisted flag value breaks the comparison.
	const std::map< uint32_t, int > mapExpected = { { 0x2, 215 }, { 0x6, 128 }, { 0x2F, 13 }, { 0x2B, 15 }, { 0, 11 } };
	EXPECT_EQ( mapExpected, mapFlagCounts );
	EXPECT_EQ( 30, cSendMasks );
}

TEST( MessageList, LookupsByEMsg )
{
	// No case below expects this as a real service type, so finding it after the call shows that
	// the out-pointer was not written.
	constexpr int32_t k_nUntouched = 777;
	struct Case
	{
		EMsg eMsg;
		const char *pszName;
		uint32_t nFlags;
		int32_t nServiceType; // k_nUntouched: not written
		int32_t nSendMask;
	};
	// The first three cases have no record and must give the same results. The others cover the
	// flag values 0x2, 0x2F, 0x2B, 0x6 and 0, with a positive send mask (65) and a negative one
	// (-1).
	const Case cases[] = {
		{ k_EMsgInvalid, "Unknown", 0, k_nUntouched, 0 },
		{ k_EMsgBaseGeneral, "Unknown", 0, k_nUntouched, 0 }, // an EMsg without a row
		{ ( EMsg )3, "Unknown", 0, k_nUntouched, 0 },         // no EMsg at all
		{ k_EMsgClientHello, "k_EMsgClientHello", 0x2, -1, 0 },
		{ k_EMsgClientMMSCreateLobby, "k_EMsgClientMMSCreateLobby", 0x2F, 42, 0 },
		{ k_EMsgServiceMethodResponse, "k_EMsgServiceMethodResponse", 0x2F, 41, 0 },
		{ k_EMsgServiceMethod, "k_EMsgServiceMethod", 0x2B, -1, 0 },
		{ k_EMsgClientPICSProductInfoResponse, "k_EMsgClientPICSProductInfoResponse", 0x6, 14, 65 },
		{ k_EMsgClientPersonaState, "k_EMsgClientPersonaState", 0x2, -1, -1 },
		{ k_EMsgNonStdMsgHTTPClient, "k_EMsgNonStdMsgHTTPClient", 0, -1, 0 },
		{ k_EMSgNonStdMsgSyslog, "k_EMSgNonStdMsgSyslog", 0, -1, 0 },
	};
	const CMessageList &list = GMessageList();
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszName );
		// Three cases share the name "Unknown", so the number tells which of them failed.
		SCOPED_TRACE( ( int )c.eMsg );
		EXPECT_STREQ( c.pszName, PchMsgNameFromEMsg( c.eMsg ) );

		const char *pchName = nullptr;
		int32_t nServiceType = k_nUntouched;
		EXPECT_EQ( c.nFlags, list.GetMessageFlags( c.eMsg, &pchName, &nServiceType ) );
		EXPECT_STREQ( c.pszName, pchName );
		EXPECT_EQ( c.nServiceType, nServiceType );
		EXPECT_EQ( c.nSendMask, list.GetSendToClientSessions( c.eMsg ) );

		// Both out-pointers may be null.
		EXPECT_EQ( ( c.nFlags & k_nMsgFlagRoutableByJobName ) != 0, list.BMessageHasFlags( c.eMsg, nullptr, 1, nullptr ) );
		// 0x2B is made of 0x1, 0x2, 0x8 and 0x20, so flags 0x6 pass through 0x2 alone.
		EXPECT_EQ( ( c.nFlags & 0x2B ) != 0, BMessageHasAnyOfFlags2B( c.eMsg ) );
		// Cleared so that BIsStandardMsg has to write the name itself; the value left from the
		// call above would pass the check unearned.
		pchName = nullptr;
		EXPECT_EQ( ( c.nFlags & k_nMsgFlagStandard ) != 0, BIsStandardMsg( c.eMsg, &pchName ) );
		EXPECT_STREQ( c.pszName, pchName );

		const MessageInfo_t *pMsgInfo = list.GetMessageInfo( c.eMsg );
		// An untouched service type marks the cases without a row, so that column also says
		// whether a record is expected.
		EXPECT_EQ( c.nServiceType != k_nUntouched, pMsgInfo != nullptr );
		if ( pMsgInfo )
		{
			EXPECT_EQ( pMsgInfo, list.FindMessageInfoByName( c.pszName ) );
			EXPECT_EQ( pMsgInfo->pMsgInfoRow, list.GetMessageInfoTableRow( c.eMsg ) );
		}
	}
}

TEST( MessageList, LookupsByNameAndKind )
{
	const CMessageList &list = GMessageList();
	const MessageInfo_t *pHello = list.FindMessageInfoByName( "K_EMSGCLIENTHELLO" );
	ASSERT_NE( nullptr, pHello );
	EXPECT_EQ( 9805u, pHello->eMsg );
	EXPECT_EQ( pHello, list.GetMessageInfo( 9805 ) );
	// One letter short of a registered name: the whole name must match, not a prefix.
	EXPECT_EQ( nullptr, list.FindMessageInfoByName( "k_EMsgClientHell" ) );

	// Nothing adds to the job-name maps, so service methods resolve through their EMsg.
	EXPECT_EQ( nullptr, list.FindMessageInfoByRequestJobName( "Player.GetGameBadgeLevels#1" ) );
	// Null and empty names return before the map is searched.
	EXPECT_EQ( nullptr, list.FindMessageInfoByRequestJobName( nullptr ) );
	EXPECT_EQ( nullptr, list.FindMessageInfoByResponseJobName( "" ) );

	// Ids of another kind are reported and not found; the plain find does not report them.
	for ( uint32_t nKind : { 0x10000000u, 0x80000000u, 0xF0000000u } )
	{
		SCOPED_TRACE( nKind );
		// Made anew for each kind, so the counts below start from zero.
		CAssertCapture asserts;
		// Keeps the low bits of a registered id, so a lookup that dropped the kind bits would find
		// k_EMsgClientHello and fail here.
		EXPECT_EQ( nullptr, list.GetMessageInfo( nKind | 9805u ) );
		EXPECT_EQ( 1, asserts.CountOf( "( id & k_nMessageTypeID_Mask ) == k_nMessageTypeID_EMsg" ) ) << asserts.All();
		EXPECT_EQ( nullptr, list.FindMessageInfoByID( nKind | 9805u ) );
		EXPECT_EQ( 1, asserts.Count() );
	}
}

TEST( MessageList, LookupsRunInsideTheirProfilerScopes )
{
	CQProfCapture profile;
	ASSERT_NE( nullptr, profile.Profile() );
	GMessageList().GetMessageFlags( k_EMsgClientHello );
	// Checked between the two calls: the second scope must not exist until its own method has run.
	EXPECT_EQ( nullptr, profile.Find( "GetSendToClientSessions" ) );
	GMessageList().GetSendToClientSessions( k_EMsgClientHello );
	EXPECT_NE( nullptr, profile.Find( "GetMessageFlags" ) );
	EXPECT_NE( nullptr, profile.Find( "GetSendToClientSessions" ) );
}

TEST( MessageList, DeprecatedServiceMethodRequests )
{
	CMessageList list;
	list.SetDeprecatedServiceMethodRequests( "a,,b" );
	struct Case
	{
		const char *pszName;
		bool bDeprecated;
	};
	// "A" tests case, "" the dropped empty piece, and "a,,b" and "," that the list was split and
	// not stored whole.
	const Case cases[] = { { "a", true }, { "b", true }, { "A", false }, { "", false }, { "a,,b", false }, { ",", false } };
	for ( const Case &c : cases )
		EXPECT_EQ( c.bDeprecated, list.BIsDeprecatedServiceMethodRequest( c.pszName ) ) << c.pszName;

	// A new list replaces the old one.
	list.SetDeprecatedServiceMethodRequests( "Svc.Method#1" );
	EXPECT_FALSE( list.BIsDeprecatedServiceMethodRequest( "a" ) );
	EXPECT_TRUE( list.BIsDeprecatedServiceMethodRequest( "Svc.Method#1" ) );
	EXPECT_FALSE( list.BIsDeprecatedServiceMethodRequest( "svc.method#1" ) );
}

TEST( MessageList, CountingSkipsUnknownTypesAndKeepsIntervalsApart )
{
	CMessageList list;
	// These calls take different ways out: k_EMsgInvalid stops before the lookup, the next two
	// find no record, and the last two pass a null record directly.
	list.AccumulateSendStats( k_EMsgInvalid, 100 );
	list.AccumulateSendStats( k_EMsgBaseGeneral, 100 );
	list.AccumulateSendStats( ( EMsg )3, 100 );
	list.AccumulateSendStats( static_cast< MessageInfo_t * >( nullptr ), 100 );
	list.AccumulateRecvStats( nullptr, 100 );
	EXPECT_EQ( 0u, SumOfCounters( list ) );

	MessageInfo_t *pHello = list.GetMessageInfo( k_EMsgClientHello );
	ASSERT_NE( nullptr, pHello );
	struct Expected
	{
		// The braces below fill these by position: lifetime sent count and bytes, received count
		// and bytes, then the same four for the interval.
		uint64_t cSent, cubSent, cRecv, cubRecv;
		uint32_t cSentInterval;
		uint64_t cubSentInterval;
		uint32_t cRecvInterval;
		uint64_t cubRecvInterval;
	};
	// Captures the record's pointer, not its values, so each call sees the counters as they stand
	// at that step.
	auto check = [ pHello ]( const char *pszStep, const Expected &e ) {
		SCOPED_TRACE( pszStep );
		EXPECT_EQ( e.cSent, pHello->cSent );
		EXPECT_EQ( e.cubSent, pHello->cubSent );
		EXPECT_EQ( e.cRecv, pHello->cRecv );
		EXPECT_EQ( e.cubRecv, pHello->cubRecv );
		EXPECT_EQ( e.cSentInterval, pHello->cSentInterval );
		EXPECT_EQ( e.cubSentInterval, pHello->cubSentInterval );
		EXPECT_EQ( e.cRecvInterval, pHello->cRecvInterval );
		EXPECT_EQ( e.cubRecvInterval, pHello->cubRecvInterval );
	};

	list.AccumulateSendStats( k_EMsgClientHello, 10 );
	check( "interval counters off", { 1, 10, 0, 0, 0, 0, 0, 0 } );

	// The 10 bytes sent before this stay out of the interval: after the next send the lifetime
	// pair is 2 and 30, the interval pair 1 and 20.
	list.SetIntervalStatsEnabled( true );
	list.AccumulateSendStats( pHello, 20 );
	list.AccumulateRecvStats( pHello, 5 );
	check( "interval counters on", { 2, 30, 1, 5, 1, 20, 1, 5 } );

	list.SetIntervalStatsEnabled( false );
	// Only the lifetime pair moves, to 3 messages and 30 + 40 = 70 bytes.
	list.AccumulateSendStats( k_EMsgClientHello, 40 );
	check( "switched off: kept, no longer counted", { 3, 70, 1, 5, 1, 20, 1, 5 } );

	list.SetIntervalStatsEnabled( true );
	check( "switched on again: zeroed", { 3, 70, 1, 5, 0, 0, 0, 0 } );
	// The sum over all records equals this record's totals, so no other record was counted into.
	EXPECT_EQ( 3u + 70u + 1u + 5u, SumOfCounters( list ) );
}

TEST( MessageListStats, NothingCountedPrintsTheBareTables )
{
	CMessageList list;
	CSpewCapture capture;
	list.PrintMessageStats( false, false, false );
	// With no traffic the total lines still show 100.0% and an average of 0, and no message lines
	// follow them.
	const std::string sExpected = k_sSentHeading + k_sRule +
		"         0  100.0%              0  100.0%          0 TOTAL SENT\n" + k_sRule + "\n" + k_sRecvHeading + k_sRule +
		"         0  100.0%              0  100.0%          0 TOTAL RECV\n" + k_sRule;
	EXPECT_EQ( sExpected, AllSpew( capture ) );
}

TEST( MessageListStats, LinesAreSortedByBytes )
{
	CMessageList list;
	Send( list, k_EMsgClientHello, 100, 3 );
	Send( list, k_EMsgClientLogon, 500, 1 );
	list.AccumulateRecvStats( list.GetMessageInfo( k_EMsgClientHello ), 7 );

	CSpewCapture capture;
	list.PrintMessageStats( false, false, false );
	// 3 x 100 and 1 x 500 bytes make 4 messages and 800 bytes, average 200. Logon has 1 / 4 =
	// 25.0% of the messages but 500 / 800 = 62.5% of the bytes, so it comes first although Hello
	// was sent more often.
	const std::string sExpected = k_sSentHeading + k_sRule +
		"         4  100.0%            800  100.0%        200 TOTAL SENT\n"
		"         1   25.0%            500   62.5%        500 k_EMsgClientLogon\n"
		"         3   75.0%            300   37.5%        100 k_EMsgClientHello\n" +
		k_sRule + "\n" + k_sRecvHeading + k_sRule +
		"         1  100.0%              7  100.0%          7 TOTAL RECV\n"
		"         1  100.0%              7  100.0%          7 k_EMsgClientHello\n" +
		k_sRule;
	EXPECT_EQ( sExpected, AllSpew( capture ) );
}

// The message names of the sent section, in printed order.
std::vector< std::string > SentNames( const CMessageList &list, bool bShowAll, bool bSortByCount, bool bInterval )
{
	CSpewCapture capture;
	list.PrintMessageStats( bShowAll, bSortByCount, bInterval );
	std::vector< std::string > names;
	for ( const std::string &s : capture.Spews() )
	{
		// The rule under the heading comes while names is still empty and is passed over; the
		// first rule after a name ends the sent section. The sent section must therefore list at
		// least one message, or names from the received section would be collected.
		if ( s == k_sRule && !names.empty() )
			break;
		// A message line ends in a space, the name and a newline. With size 60 and the last space
		// at 40, the length is 60 - 40 - 2 = 18, which takes characters 41 to 58 and leaves out
		// the newline at 59.
		const size_t iName = s.rfind( ' ' );
		if ( s.find( "k_E" ) != std::string::npos && iName != std::string::npos )
			names.push_back( s.substr( iName + 1, s.size() - iName - 2 ) );
	}
	return names;
}

TEST( MessageListStats, OrderAndSelection )
{
	CMessageList list;
	// Hello and Logon tie on count; Hello has more bytes. Logon registers after Hello.
	Send( list, k_EMsgClientHello, 100, 2 );
	Send( list, k_EMsgClientLogon, 10, 2 );
	// Hello and Logon were counted before this, so the interval listing below holds HeartBeat
	// alone.
	list.SetIntervalStatsEnabled( true );
	list.AccumulateSendStats( k_EMsgClientHeartBeat, 1 );

	typedef std::vector< std::string > Names_t;
	EXPECT_EQ( ( Names_t{ "k_EMsgClientHello", "k_EMsgClientLogon", "k_EMsgClientHeartBeat" } ), SentNames( list, false, false, false ) );
	// By bytes Hello leads with 200 against 20. By count both have 2, and the expected order puts
	// the later-registered Logon first, so bytes do not settle the tie.
	EXPECT_EQ( ( Names_t{ "k_EMsgClientLogon", "k_EMsgClientHello", "k_EMsgClientHeartBeat" } ), SentNames( list, false, true, false ) );
	EXPECT_EQ( ( Names_t{ "k_EMsgClientHeartBeat" } ), SentNames( list, false, true, true ) );
	// bShowAll also lists types without traffic, which gives one line per row of the static table.
	EXPECT_EQ( 382u, SentNames( list, true, true, true ).size() );
}

TEST( MessageList, TableRowsOfAnotherTable )
{
	// The ids differ and the names differ only in case, so just the name check reports. The array
	// is declared before the registry because the records keep pointers into it.
	const MsgInfo_t rows[] = {
		{ k_EMsgClientHello, 0x2, -1, 0, "k_EMsgClientHello", nullptr },
		{ k_EMsgClientLogon, 0x6, 5, 1, "K_EMSGCLIENTHELLO", nullptr },
	};
	// Has to exist before the registry, since the report comes from the constructor.
	CAssertCapture asserts;
	CMessageList list( MsgInfoTableForTesting_t{ rows, 2 } );
	EXPECT_EQ( 1, asserts.CountOf( "More than one message named 'K_EMSGCLIENTHELLO'" ) ) << asserts.All();
	EXPECT_EQ( 1, asserts.Count() );

	// Both ids are registered; the later row holds the name.
	EXPECT_EQ( &rows[ 0 ], list.GetMessageInfoTableRow( k_EMsgClientHello ) );
	EXPECT_EQ( &rows[ 1 ], list.GetMessageInfoTableRow( k_EMsgClientLogon ) );
	ASSERT_NE( nullptr, list.FindMessageInfoByName( "k_emsgclienthello" ) );
	EXPECT_EQ( ( uint32_t )k_EMsgClientLogon, list.FindMessageInfoByName( "k_emsgclienthello" )->eMsg );
	int32_t nServiceType = 0;
	EXPECT_EQ( 0x6u, list.GetMessageFlags( k_EMsgClientLogon, nullptr, &nServiceType ) );
	EXPECT_EQ( 5, nServiceType );
	EXPECT_EQ( nullptr, list.GetMessageInfo( k_EMsgClientLogOff ) );
}

TEST( MessageListDeathTest, BrokenTablesEndTheProcess )
{
	struct Case
	{
		const char *pszRegex;
		MsgInfo_t rows[ 2 ];
	};
	// The first row is valid each time and the second breaks one rule: a repeated id, an id that
	// is no EMsg, an empty name. Two of the patterns quote the asserted expression, so renaming a
	// variable in RegisterTable changes them too.
	const Case cases[] = {
		{ "EMsg 9805 registered multiple times\\.",
			{ { k_EMsgClientHello, 0x2, -1, 0, "k_EMsgClientHello", nullptr }, { k_EMsgClientHello, 0x2, -1, 0, "k_EMsgClientHelloAgain", nullptr } } },
		{ "EMsg_IsValid\\( pOldMsgInfo->eMsg \\)",
			{ { k_EMsgClientHello, 0x2, -1, 0, "k_EMsgClientHello", nullptr }, { 3, 0x2, -1, 0, "k_EMsgThree", nullptr } } },
		{ "\\*pOldMsgInfo->pchMsgName",
			{ { k_EMsgClientHello, 0x2, -1, 0, "k_EMsgClientHello", nullptr }, { k_EMsgClientLogon, 0x2, -1, 0, "", nullptr } } },
	};
	// EXPECT_EXIT runs the constructor in a child process, so the fatal assertion ends that
	// process and not the test run.
	for ( const Case &c : cases )
		EXPECT_EXIT( CMessageList list( MsgInfoTableForTesting_t{ c.rows, 2 } ), testing::ExitedWithCode( 1 ), c.pszRegex );
}

TEST( MessageList, RegistersItsConfigurationVariable )
{
	ConCommandBase *pBase = ConCommandBase::FindCommandBase( "@bMsgErrorDump" );
	ASSERT_NE( nullptr, pBase );
	// Settled before the downcast, because static_cast does not check the object's real type.
	ASSERT_FALSE( pBase->IsCommand() );
	const ConVar *pVar = static_cast< const ConVar * >( pBase );
	EXPECT_STREQ( "0", pVar->GetDefault() );
	EXPECT_EQ( 4u, pVar->GetFlags() );
}

TEST( MessageList, ValidateClaimsRecordsAndDeprecatedNames )
{
	CMessageList list;
	// Each pass gets a validator of its own, so claims from one pass do not add to the next.
	CValidator empty;
	list.Validate( empty, "list" );
	EXPECT_GE( empty.GetClaimCount(), 382 ) << "a block per record";

	list.SetDeprecatedServiceMethodRequests( "a,b" );
	CValidator two;
	list.Validate( two, "list" );
	list.SetDeprecatedServiceMethodRequests( "a,b,c,d" );
	CValidator four;
	list.Validate( four, "list" );
	// Two more names must give two more claims. Comparing two passes over the same registry
	// cancels out the claims for the records.
	EXPECT_EQ( two.GetClaimCount() + 2, four.GetClaimCount() ) << "a block per deprecated name";
}

} // namespace
