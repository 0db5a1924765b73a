/*
 * Checks how log calls are filtered, captured and delivered on the two routes they can take.
 * Without a log instance a line goes straight to the platform spew, where a CSpewRecorder sees it.
 * With a scoped recording instance it is queued, and the main thread drains the queue into that
 * instance, whose events can be read back with their text, levels and param. Other tests cover the
 * queue's limits, the timed flush and small helpers. Much of the state is static to the process,
 * so levels are restored after each fixture test, counters are compared as differences, and some
 * reports can be seen just once.
 */
#include <cstdarg>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/logging/logger.h"
#include "common/logging/testsupport/recordinglog.h"
#include "raro1/testsupport/assertcapture.h"
#include "stat.h"

namespace
{
// The address type is left at its default, so only the IPv6 cases below set one.
CIPAndPort IPv4( uint32_t unAddr, uint16_t usPort )
{
	CIPAndPort adr;
	adr.m_unIPv4 = unAddr;
	adr.m_usPort = usPort;
	return adr;
}

// Each test starts from the levels at start (0, 0) and leaves them so.
class Logger : public ::testing::Test
{
protected:
	// Levels are static, so each group is set back, whichever of them the test changed.
	void TearDown() override
	{
		for ( int i = 0; i < k_ESpew_ArraySize; ++i )
			CLogger::SetSpewGroupLevels( ESpewGroup( i ), 0, 0 );
	}
};
} // namespace

// ---------------------------------------------------------------------------------------------
// Direct path (no log instance)

TEST_F( Logger, DirectPathFiltersMessagesByTheConsoleLevelOnly )
{
	// The high log-file level is there to show that it is ignored: the first message, at console
	// level 4 and log-file level 1, is within 9 but must still be dropped.
	CLogger::SetSpewGroupLevels( k_ESpewNetwork, 3, 9 );
	CSpewRecorder spew;
	LogEvent( nullptr, 0, k_ESpewNetwork, SPEW_MESSAGE, 4, 1, nullptr, "message at 4\n" );
	LogEvent( nullptr, 0, k_ESpewNetwork, SPEW_MESSAGE, 3, 9, nullptr, "message at %d\n", 3 );
	// The same console level 4 that stops a message does not stop a warning.
	LogEvent( nullptr, 0, k_ESpewNetwork, SPEW_WARNING, 4, 9, nullptr, "warning at %d\n", 4 );
	// An invalid group has no levels to pass, so even a level 0 message is dropped, while the
	// error after it gets through.
	LogEvent( nullptr, 0, ESpewGroup( 46 ), SPEW_MESSAGE, 0, 0, nullptr, "invalid group message\n" );
	LogEvent( nullptr, 0, ESpewGroup( 46 ), SPEW_ERROR, 9, 9, nullptr, "invalid group error\n" );
	// This variant also takes a source file and line, and neither shows up in the spewed text.
	LogEventNoContext( "src/x.cpp", 1, k_ESpewNetwork, SPEW_LOG, 8, 8, "%s %s\n", "log", "spew" );

	// No prefix is added: the text is exactly the formatted line, under the caller's spew type.
	const std::vector< RecordedSpew_t > spews = spew.All();
	// Six calls were made. The message at 4 and the one for the invalid group are missing.
	ASSERT_EQ( spews.size(), 4u );
	EXPECT_EQ( spews[ 0 ].m_eType, SPEW_MESSAGE );
	EXPECT_EQ( spews[ 0 ].m_strText, "message at 3\n" );
	EXPECT_EQ( spews[ 1 ].m_eType, SPEW_WARNING );
	EXPECT_EQ( spews[ 1 ].m_strText, "warning at 4\n" );
	EXPECT_EQ( spews[ 2 ].m_eType, SPEW_ERROR );
	EXPECT_EQ( spews[ 2 ].m_strText, "invalid group error\n" );
	EXPECT_EQ( spews[ 3 ].m_eType, SPEW_LOG );
	EXPECT_EQ( spews[ 3 ].m_strText, "log spew\n" );
}

TEST_F( Logger, DirectPathBeforeLevelsAreSetPassesOnlyNonMessages )
{
	CSpewRecorder spew;
	// Walks through all spew types by number, from messages at 0 to log spew at 4.
	for ( int nType = SPEW_MESSAGE; nType <= SPEW_LOG; ++nType )
		LogEvent( nullptr, 0, k_ESpewFileop, SpewType_t( nType ), 1, 1, nullptr, "type %d\n", nType );
	LogEvent( nullptr, 0, k_ESpewFileop, SPEW_MESSAGE, 0, 0, nullptr, "level 0 message\n" );
	// "type 0" is missing because it is a message at level 1 while the threshold is 0. The message
	// at level 0 meets the threshold and passes.
	const std::vector< std::string > expected = { "type 1\n", "type 2\n", "type 3\n", "type 4\n", "level 0 message\n" };
	std::vector< std::string > texts;
	for ( const RecordedSpew_t &s : spew.All() )
	{
		// The platform spew ends assertion text with a line break of its own.
		std::string strText = s.m_strText;
		// An assertion's text arrives with two line breaks, the logged one and the added one.
		// Dropping one gives the form in the expected list.
		if ( s.m_eType == SPEW_ASSERT && strText.size() > 1 && strText.back() == '\n' )
			strText.pop_back();
		// Keeps the lines logged above and leaves out other text that may be spewed along with an
		// assertion.
		if ( strText.rfind( "type", 0 ) == 0 || strText.rfind( "level", 0 ) == 0 )
			texts.push_back( strText );
	}
	EXPECT_EQ( texts, expected );
}

namespace
{
// A spew output hook that logs again from inside the spew of a log line.
void LogAgainFromSpew( SpewType_t, const char *pchText )
{
	// Each nested line carries a number one higher than the line that caused it, so the numbers
	// show the depth. The hook itself has no limit; the logger's depth check is what ends the
	// chain.
	int nDepth = 0;
	if ( sscanf( pchText, "nested %d", &nDepth ) == 1 )
		LogEvent( nullptr, 0, k_ESpewConsole, SPEW_WARNING, 1, 1, nullptr, "nested %d\n", nDepth + 1 );
}
} // namespace

TEST_F( Logger, ThirdNestedLogCallOnOneThreadIsDropped )
{
	// The recorder calls the hook for spewed lines, still inside the log call that produced them.
	CSpewRecorder spew( LogAgainFromSpew );
	LogEvent( nullptr, 0, k_ESpewConsole, SPEW_WARNING, 1, 1, nullptr, "nested %d\n", 1 );
	// "nested 1" is at depth one and "nested 2" at depth two. The call for "nested 3" would be the
	// third and is dropped before it spews.
	const std::vector< std::string > expected = { "nested 1\n", "nested 2\n" };
	EXPECT_EQ( spew.TextsOf( SPEW_WARNING ), expected );
	// The depth is restored: the next outermost call nests twice again.
	LogEvent( nullptr, 0, k_ESpewConsole, SPEW_WARNING, 1, 1, nullptr, "nested %d\n", 5 );
	EXPECT_EQ( spew.CountContaining( "nested 6\n" ), 1 );
	EXPECT_EQ( spew.CountContaining( "nested 7\n" ), 0 );
}

// ---------------------------------------------------------------------------------------------
// The event's param

TEST( LoggerParam, BuiltFromTheContext )
{
	// Differs from the all-zero address in its last byte alone, which is enough to count as
	// present.
	CIPAndPort adrIPv6;
	adrIPv6.m_usType = k_EIPTypeV6;
	adrIPv6.m_rgubIPv6[ 15 ] = 1;
	CIPAndPort adrIPv6Zero;
	adrIPv6Zero.m_usType = k_EIPTypeV6;

	struct Case
	{
		const char *pchName;
		CLogWatchContext context;
		// The ID expected in the param. It is copied even where the flag for it is not set.
		uint64_t ulKestrelID;
		bool bAddress;
		// All ones means that there is no transaction.
		uint64_t ulTransactionID;
		uint32_t unFlags;
	};
	// A transaction of 0 and one of all ones both count as absent. The server type flag is
	// expected in each row, as the param carries a server type whatever the context holds.
	const Case cases[] = {
		{ "empty", {}, 0, false, UINT64_MAX, k_unLogWatchFlagServerType },
		{ "transaction 7", { 0, {}, 7 }, 0, false, 7, k_unLogWatchFlagServerType | k_unLogWatchFlagTransactionID },
		{ "transaction all ones", { 0, {}, UINT64_MAX }, 0, false, UINT64_MAX, k_unLogWatchFlagServerType },
		{ "account", { 0x0110000100000005ull, {}, 0 }, 0x0110000100000005ull, false, UINT64_MAX,
			k_unLogWatchFlagServerType | k_unLogWatchFlagKestrelID },
		// Copied, but without an account number it does not count as present.
		{ "account without number", { 0x0110000100000000ull, {}, 0 }, 0x0110000100000000ull, false, UINT64_MAX, k_unLogWatchFlagServerType },
		{ "IPv4 address", { 0, IPv4( 0x0A010203, 27015 ), 0 }, 0, true, UINT64_MAX, k_unLogWatchFlagServerType | k_unLogWatchFlagAddress },
		{ "IPv4 0.0.0.0 with a port", { 0, IPv4( 0, 80 ), 0 }, 0, false, UINT64_MAX, k_unLogWatchFlagServerType },
		{ "IPv6 address", { 0, adrIPv6, 0 }, 0, true, UINT64_MAX, k_unLogWatchFlagServerType | k_unLogWatchFlagAddress },
		{ "IPv6 ::", { 0, adrIPv6Zero, 0 }, 0, false, UINT64_MAX, k_unLogWatchFlagServerType },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pchName );
		const CLogWatchParam param = LogWatchParamFromContext( &c.context, SPEW_ERROR );
		EXPECT_EQ( param.m_ulKestrelID, c.ulKestrelID );
		EXPECT_EQ( param.m_ulTransactionID, c.ulTransactionID );
		EXPECT_EQ( param.m_unFlags, c.unFlags );
		EXPECT_EQ( param.m_nSpewType, SPEW_ERROR );
		// This is the placeholder for the group's default, which is replaced by a real value when
		// the event is emitted.
		EXPECT_EQ( param.m_nServerType, -2 );
		if ( c.bAddress )
			EXPECT_TRUE( param.m_adr.CompareAdr( c.context.m_adr, false ) );
		else
			EXPECT_TRUE( param.m_adr.CompareAdr( CIPAndPort(), false ) ) << "an absent address is IPv4 0.0.0.0";
	}
	// A null context is allowed and gives the same flags and transaction as an empty one.
	const CLogWatchParam none = LogWatchParamFromContext( nullptr, SPEW_MESSAGE );
	EXPECT_EQ( none.m_unFlags, k_unLogWatchFlagServerType );
	EXPECT_EQ( none.m_ulTransactionID, UINT64_MAX );
}

// ---------------------------------------------------------------------------------------------
// Queue path (with the recording instance)

TEST_F( Logger, QueueFiltersByEitherLevelAndPassesNonMessages )
{
	// Messages need console level 2 or lower, or log-file level 4 or lower.
	CLogger::SetSpewGroupLevels( k_ESpewJob, 2, 4 );
	// While this object is in scope, log calls take the queue route. The test logs on the main
	// thread, so each event is drained into the instance before LogEvent returns.
	CScopedRecordingLog log;
	CSpewRecorder spew;
	// Above both thresholds. The next two calls each meet just one of them, which is enough.
	LogEvent( nullptr, 0, k_ESpewJob, SPEW_MESSAGE, 5, 5, nullptr, "dropped\n" );
	LogEvent( nullptr, 0, k_ESpewJob, SPEW_MESSAGE, 5, 4, nullptr, "log-file level passes\n" );
	LogEvent( nullptr, 0, k_ESpewJob, SPEW_MESSAGE, 2, 9, nullptr, "console level passes\n" );
	LogEvent( nullptr, 0, ESpewGroup( 46 ), SPEW_MESSAGE, 0, 0, nullptr, "invalid group message\n" );
	LogEvent( nullptr, 0, ESpewGroup( 46 ), SPEW_ERROR, 9, 9, nullptr, "invalid group error %d\n", 3 );

	const std::vector< RecordedEvent_t > events = log.Instance().Events();
	// The first message and the one for the invalid group were dropped. The error for that same
	// group is kept, with its group number unchanged.
	ASSERT_EQ( events.size(), 3u );
	EXPECT_EQ( events[ 0 ].m_strText, "log-file level passes\n" );
	EXPECT_EQ( events[ 1 ].m_strText, "console level passes\n" );
	EXPECT_EQ( events[ 2 ].m_strText, "invalid group error 3\n" );
	EXPECT_EQ( events[ 2 ].m_eGroup, ESpewGroup( 46 ) );
	EXPECT_EQ( events[ 2 ].m_param.m_nSpewType, SPEW_ERROR );
	// With an instance nothing goes to the platform spew directly.
	EXPECT_EQ( spew.All().size(), 0u );
}

TEST_F( Logger, CaptureFillsTheGroupsDefaultServerType )
{
	CScopedRecordingLog log;
	CLogWatchContext context;
	context.m_ulTransactionID = 7;
	// The short texts "a" to "e" name the cases in the trace below.
	LogEvent( nullptr, 0, k_ESpewParental, SPEW_WARNING, 1, 2, &context, "a" );
	LogEvent( nullptr, 0, k_ESpewNetworkMgr, SPEW_WARNING, 1, 2, nullptr, "b" );
	LogEvent( nullptr, 0, k_ESpewBulwark, SPEW_WARNING, 1, 2, nullptr, "c" );
	// An invalid group is given here on purpose, and its server type must come out as -1.
	LogEvent( nullptr, 0, ESpewGroup( -1 ), SPEW_WARNING, 1, 2, nullptr, "d" );
	CLogWatchParam param = LogWatchParamFromContext( nullptr, SPEW_WARNING );
	param.m_nServerType = 5; // a caller's own server type stays
	CLogger::EmitEvent( k_ESpewPublish, 1, 2, param, "e" );

	const std::vector< RecordedEvent_t > events = log.Instance().Events();
	ASSERT_EQ( events.size(), 5u );
	// In the order of the calls: the parental group gives 69, the network manager -3, bulwark -2
	// and the invalid group -1. The last is the caller's own 5, which the group's default must not
	// replace.
	const int32_t expected[] = { 69, -3, -2, -1, 5 };
	for ( size_t i = 0; i < 5; ++i )
	{
		SCOPED_TRACE( events[ i ].m_strText );
		EXPECT_EQ( events[ i ].m_param.m_nServerType, expected[ i ] );
		// Holds for the caller's own value as well, since the param already had this flag when it
		// was built.
		EXPECT_NE( events[ i ].m_param.m_unFlags & k_unLogWatchFlagServerType, 0u );
		// The two levels differ in the calls, so a mix-up between them would show here and in the
		// next check.
		EXPECT_EQ( events[ i ].m_nConsoleLevel, 1 );
		EXPECT_EQ( events[ i ].m_nLogFileLevel, 2 );
	}
	EXPECT_EQ( events[ 0 ].m_param.m_ulTransactionID, 7u );
	EXPECT_NE( events[ 0 ].m_param.m_unFlags & k_unLogWatchFlagTransactionID, 0u );
}

TEST_F( Logger, MainThreadEventsAreWrittenAtOnceOthersAtTheFlush )
{
	CScopedRecordingLog log;
	LogEvent( nullptr, 0, k_ESpewSystem, SPEW_WARNING, 1, 1, nullptr, "main %s\n", "thread" );
	// No flush was asked for: the main thread drained the queue within the log call.
	ASSERT_EQ( log.Instance().Count(), 1u );
	EXPECT_EQ( log.Instance().Events()[ 0 ].m_strText, "main thread\n" );
	EXPECT_EQ( CLogger::GetEventQueueCountForTesting(), 0 );

	std::string strOwned = "worker";
	// The text belongs to this test and is passed by pointer, so it can be changed after the call
	// has returned.
	std::thread worker( [ & ] { LogEvent( nullptr, 0, k_ESpewSystem, SPEW_WARNING, 1, 1, nullptr, "%s %d\n", strOwned.c_str(), 2 ); } );
	worker.join();
	// The caller's text may be gone by the time the event is written: the capture holds a copy.
	strOwned.assign( "overwritten" );
	// Still one event, because a worker only queues and leaves the writing to the main thread.
	EXPECT_EQ( log.Instance().Count(), 1u );
	EXPECT_EQ( CLogger::GetEventQueueCountForTesting(), 1 );

	// The difference is what counts, so that the check below sees just the flush made by FlushLog.
	const int cFlushesBefore = log.Instance().Flushes();
	CLogger::FlushLog();
	const std::vector< RecordedEvent_t > events = log.Instance().Events();
	ASSERT_EQ( events.size(), 2u );
	EXPECT_EQ( events[ 1 ].m_strText, "worker 2\n" );
	// Logged by the worker but written here, by the thread that made the flush.
	EXPECT_TRUE( events[ 1 ].m_bOnMainThread );
	EXPECT_FALSE( events[ 1 ].m_bCrashFlush );
	EXPECT_EQ( log.Instance().Flushes(), cFlushesBefore + 1 );
	EXPECT_EQ( CLogger::GetEventQueueCountForTesting(), 0 );
}

TEST_F( Logger, NoFlushEmitWaitsForTheNextFlush )
{
	CScopedRecordingLog log;
	CLogWatchParam param = LogWatchParamFromContext( nullptr, SPEW_WARNING );
	// Made on the main thread, where a normal emit would have been written at once, so the wait
	// comes from the call used.
	CLogger::EmitEventNoFlush( k_ESpewSystem, 1, 1, param, "later %d", 1 );
	EXPECT_EQ( log.Instance().Count(), 0u );
	CLogger::FlushEventQueue( false );
	ASSERT_EQ( log.Instance().Count(), 1u );
	EXPECT_EQ( log.Instance().Events()[ 0 ].m_strText, "later 1" );
}

TEST_F( Logger, QueueSizeLimits )
{
	CScopedRecordingLog log;
	CLogWatchParam param = LogWatchParamFromContext( nullptr, SPEW_WARNING );
	// Queues numbered events without draining them. The number in the text later shows which ones
	// were lost.
	auto fill = [ & ]( int cEvents )
	{
		for ( int i = 0; i < cEvents; ++i )
		{
			// Emitting writes the resolved server type into the param it is given, so each event
			// starts from a fresh copy.
			CLogWatchParam copy = param;
			CLogger::EmitEventNoFlush( k_ESpewSystem, 1, 1, copy, "event %d", i );
		}
	};

	// More than 8,000 waiting events at a flush is reported; 8,000 is not.
	for ( const int cEvents : { 8000, 8001 } )
	{
		SCOPED_TRACE( cEvents );
		// A new capture in each round keeps the two counts apart.
		CAssertCapture asserts;
		fill( cEvents );
		CLogger::FlushEventQueue( false );
		// The limit is exclusive: 8,001 is reported and 8,000 is not. The flush drains the queue
		// in both rounds.
		EXPECT_EQ( asserts.CountOf( "Log event queue grew unreasonably large in a short time!" ), cEvents > 8000 ? 1 : 0 );
		EXPECT_EQ( CLogger::GetEventQueueCountForTesting(), 0 );
	}

	// At 100,000 waiting events the next one is dropped and the oldest discarded, reported once per
	// process.
	CLogger::ClearEventQueueForTesting();
	// This capture lives to the end of the test, so it covers both times the cap is reached.
	CAssertCapture asserts;
	fill( 100000 );
	ASSERT_EQ( CLogger::GetEventQueueCountForTesting(), 100000 );
	// The new event is lost and "event 0" is removed, so 100,000 becomes 99,999.
	CLogger::EmitEventNoFlush( k_ESpewSystem, 1, 1, param, "dropped" );
	EXPECT_EQ( CLogger::GetEventQueueCountForTesting(), 99999 );
	EXPECT_EQ( asserts.CountOf( "Hit absolute maximum emit event queue size -- NOT adding this event" ), 1 );
	// Below the cap again, the next event is taken; at the cap once more, one more old event goes.
	CLogger::EmitEventNoFlush( k_ESpewSystem, 1, 1, param, "taken" );
	EXPECT_EQ( CLogger::GetEventQueueCountForTesting(), 100000 );
	// The queue is full for the second time, so this event is lost as well and "event 1" goes.
	CLogger::EmitEventNoFlush( k_ESpewSystem, 1, 1, param, "dropped" );
	EXPECT_EQ( CLogger::GetEventQueueCountForTesting(), 99999 );
	// Still one: the second time at the cap is not reported. The shortened text is enough, as the
	// search matches part of a message.
	EXPECT_EQ( asserts.CountOf( "Hit absolute maximum emit event queue size" ), 1 );

	const size_t cBefore = log.Instance().Count();
	CLogger::FlushLog();
	const std::vector< RecordedEvent_t > events = log.Instance().Events();
	// 100,000 filled, two of them removed and one taken later make 99,999.
	ASSERT_EQ( events.size() - cBefore, 99999u );
	// Events 0 and 1 were the oldest when the cap was reached, so the survivors start at 2. The
	// order of arrival is kept up to the one taken last.
	EXPECT_EQ( events[ cBefore ].m_strText, "event 2" );
	EXPECT_EQ( events.back().m_strText, "taken" );
}

TEST_F( Logger, SpewToLogAsAnOutputHook )
{
	// A value BSpewToLog does not store, so finding it afterwards shows that the result was left
	// untouched.
	int nRet = -7;
	EXPECT_FALSE( CLogger::BSpewToLog( SPEW_WARNING, "no instance", &nRet ) );
	EXPECT_EQ( nRet, -7 );

	// The events are messages of level 1 too, which the "console" group must let through.
	CLogger::SetSpewGroupLevels( k_ESpewConsole, 1, 1 );
	CScopedRecordingLog log;
	struct Case
	{
		SpewType_t eType;
		int nRet;
	};
	// The result is 0 for an assertion and 1 for the other types.
	const Case cases[] = { { SPEW_MESSAGE, 1 }, { SPEW_WARNING, 1 }, { SPEW_ASSERT, 0 }, { SPEW_ERROR, 1 }, { SPEW_LOG, 1 } };
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.eType );
		nRet = -7;
		// The text holds a "%s" with no argument behind it, so it must come through as plain text
		// and not be used as a format.
		EXPECT_TRUE( CLogger::BSpewToLog( c.eType, "100% of %s\n", &nRet ) );
		EXPECT_EQ( nRet, c.nRet );
	}
	// Queued without an immediate write; the text is taken as it is.
	EXPECT_EQ( log.Instance().Count(), 0u );
	CLogger::FlushLog();
	const std::vector< RecordedEvent_t > events = log.Instance().Events();
	ASSERT_EQ( events.size(), std::size( cases ) );
	for ( size_t i = 0; i < events.size(); ++i )
	{
		EXPECT_EQ( events[ i ].m_strText, "100% of %s\n" );
		EXPECT_EQ( events[ i ].m_eGroup, k_ESpewConsole );
		EXPECT_EQ( events[ i ].m_nConsoleLevel, 1 );
		EXPECT_EQ( events[ i ].m_nLogFileLevel, 1 );
		EXPECT_EQ( events[ i ].m_param.m_nSpewType, cases[ i ].eType );
		// This is not the placeholder for the group's default, so emitting leaves it as it is.
		EXPECT_EQ( events[ i ].m_param.m_nServerType, -1 );
		EXPECT_EQ( events[ i ].m_param.m_ulTransactionID, UINT64_MAX );
	}
}

TEST_F( Logger, FlushWithoutInstanceReportsOncePerProcessAndDrains )
{
	CAssertCapture asserts;
	CLogger::FlushEventQueue( false );
	CLogger::FlushEventQueue( false );
	// Two flushes give one report. The flag behind it lasts for the whole process, so the count
	// depends on no earlier flush having been made without an instance.
	EXPECT_EQ( asserts.CountOf( "sm_bShuttingDown && sm_pLogInstance" ), 1 );
	// FlushLog and FlushLogIfNecessary do nothing without an instance.
	CLogger::FlushLog();
	CLogger::FlushLogIfNecessary();
	// The count has not moved, as both calls return before they reach the queue.
	EXPECT_EQ( asserts.CountOf( "sm_bShuttingDown && sm_pLogInstance" ), 1 );
}

TEST_F( Logger, FlushIfNecessaryWaitsThreeSecondsOfFrameTime )
{
	CScopedRecordingLog log;
	CLogWatchParam param = LogWatchParamFromContext( nullptr, SPEW_WARNING );
	struct Step
	{
		int64_t usNow;
		bool bFlushes;
	};
	// Times are in microseconds. 12,999,999 is one short of 3 seconds after the first flush, and
	// 13,000,000 is exactly enough. The interval then starts over from there, so 14,000,000 is too
	// early and 16,000,000 is due.
	const Step steps[] = {
		{ 10000000, true },
		{ 12999999, false },
		{ 13000000, true },
		{ 14000000, false },
		{ 16000000, true },
	};
	for ( const Step &step : steps )
	{
		SCOPED_TRACE( step.usNow );
		// The flush reads this server time and not the real clock, so the test needs no waiting.
		CSTime::SetServerTimeCur( uint64_t( step.usNow ) );
		CLogger::EmitEventNoFlush( k_ESpewSystem, 1, 1, param, "at %lld", static_cast< long long >( step.usNow ) );
		const int cFlushes = log.Instance().Flushes();
		CLogger::FlushLogIfNecessary();
		EXPECT_EQ( log.Instance().Flushes() - cFlushes, step.bFlushes ? 1 : 0 );
		// A step without a flush leaves its event waiting, and the next step that flushes writes
		// it together with its own. At 13,000,000 two events are drained.
		EXPECT_EQ( CLogger::GetEventQueueCountForTesting(), step.bFlushes ? 0 : 1 );
	}
	// Each of the five events arrived: a skipped flush delays an event but does not lose it.
	EXPECT_EQ( log.Instance().Count(), std::size( steps ) );
}

TEST_F( Logger, FlushesAreForTheMainThreadOnly )
{
	CScopedRecordingLog log;
	CAssertCapture asserts;
	std::thread worker( []
		{
			CLogger::FlushLog();
			CLogger::FlushLogIfNecessary();
		} );
	worker.join();
	// One report from each of the two calls, which then return without flushing.
	EXPECT_EQ( asserts.CountOf( "ThreadInMainThread()" ), 2 );
	EXPECT_EQ( log.Instance().Flushes(), 0 );
}

TEST_F( Logger, StripSourcePathPrefix )
{
	struct Case
	{
		const char *pchPath;
		const char *pchExpected;
	};
	// The path is cut after the first "src" directory, so "/a/src/b/src/c.cpp" keeps its second
	// one. The name must match in full and have the same separator on both sides; otherwise the
	// path is returned whole.
	const Case cases[] = {
		{ "/data/src/zuza0/dbg.cpp", "zuza0/dbg.cpp" },
		{ "C:\\build\\src\\raro1\\x.cpp", "raro1\\x.cpp" },
		{ "/a/src/b/src/c.cpp", "b/src/c.cpp" },
		{ "src/dbg.cpp", "src/dbg.cpp" },        // no separator before it
		{ "/data/source/dbg.cpp", "/data/source/dbg.cpp" },
		{ "/data/src\\dbg.cpp", "/data/src\\dbg.cpp" }, // the two separators differ
		{ "/data/mysrc/dbg.cpp", "/data/mysrc/dbg.cpp" },
		{ "/src/", "" },
		{ "", "" },
	};
	for ( const Case &c : cases )
		EXPECT_STREQ( StripSourcePathPrefix( c.pchPath ), c.pchExpected ) << c.pchPath;
	// Null is accepted and comes back as null.
	EXPECT_EQ( StripSourcePathPrefix( nullptr ), nullptr );
	const char *pchNone = "plain.cpp";
	// Compares pointers and not text: a path with nothing to strip is returned as the very same
	// string.
	EXPECT_EQ( StripSourcePathPrefix( pchNone ), pchNone );
}

TEST( LoggerCounters, SpewCountsEventCounterAndThreadContext )
{
	// The counters have no reset and other tests may have raised them, so the checks use the
	// difference from here.
	const int32_t cWarnings = CLogger::GetSpewCount( SPEW_WARNING );
	const int32_t cSevere = CLogger::GetSpewCount( SPEW_ASSERT );
	const int32_t cOther = CLogger::GetSpewCount( SPEW_MESSAGE );
	// Warnings appear twice. An assertion and an error share one counter, and a message and log
	// spew share another, so each of the three rises by 2.
	for ( SpewType_t eType : { SPEW_MESSAGE, SPEW_WARNING, SPEW_ASSERT, SPEW_ERROR, SPEW_LOG, SPEW_WARNING } )
		CLogger::CountSpewByType( eType );
	EXPECT_EQ( CLogger::GetSpewCount( SPEW_WARNING ) - cWarnings, 2 );
	// The start value was read through SPEW_ASSERT and the end value through SPEW_ERROR, which
	// works because both name the same counter.
	EXPECT_EQ( CLogger::GetSpewCount( SPEW_ERROR ) - cSevere, 2 );
	EXPECT_EQ( CLogger::GetSpewCount( SPEW_LOG ) - cOther, 2 );

	const int32_t nFirst = CLogger::IncrementEventCounter();
	// The call returns the value after the increment, so two calls in a row differ by one.
	EXPECT_EQ( CLogger::IncrementEventCounter(), nFirst + 1 );

	CLogger::SetThreadLogContext( 42 );
	// Starts at -1 so that a 0 afterwards must have been read by the worker.
	intptr_t nOnOtherThread = -1;
	std::thread worker( [ & ] { nOnOtherThread = CLogger::GetThreadLogContext(); } );
	worker.join();
	EXPECT_EQ( CLogger::GetThreadLogContext(), 42 );
	// The context belongs to a thread, so the worker sees the initial 0 and not the 42 set here.
	EXPECT_EQ( nOnOtherThread, 0 );
}
