#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "common/logging/logger.h"
#include "common/logging/logger_internal.h"
#include "common/logging/loginstance.h"
#include "common/logging/testsupport/recordinglog.h"
#include "raro1/testsupport/assertcapture.h"
#include "raro1/testsupport/scratchdir.h"

// A thread that holds the main instance across shutdown can still use it afterwards: shutdown leaves
// the instance allocated and hands out no new references. (Run under ASan.)
TEST( LoggerShutdown, AThreadHoldingTheInstanceKeepsItAlive )
{
	CScratchDir dir;
	ASSERT_TRUE( dir.IsValid() );
	ASSERT_TRUE( CLogger::BInit( dir.Path( "held" ).c_str() ) );

	std::promise< CLogInstance * > acquired;
	std::promise< void > shutDown;
	std::future< void > shutDownSeen = shutDown.get_future();
	uint64_t cubSeenByHolder = 0;
	std::thread holder( [ & ]
		{
			CLogInstance *pInstance = LoggerInternal::AcquireLogInstance();
			acquired.set_value( pInstance );
			shutDownSeen.wait();
			if ( !pInstance )
				return;
			cubSeenByHolder = pInstance->GetBytesTotal();
			pInstance->BFlushAnyThread();
			LoggerInternal::ReleaseLogInstance( pInstance );
		} );
	CLogInstance *pHeld = acquired.get_future().get();
	ASSERT_NE( pHeld, nullptr );

	{
		CAssertCapture asserts;
		CLogger::Shutdown();
		EXPECT_EQ( asserts.CountOf( "sm_cRef == 0" ), 1 );
	}
	EXPECT_EQ( CLogger::GetLogInstanceForTesting(), pHeld );
	EXPECT_EQ( LoggerInternal::AcquireLogInstance(), nullptr ) << "no new reference once shutdown began";
	EXPECT_EQ( CLogger::GetLogBytesWritten(), 0u );

	shutDown.set_value();
	holder.join();
	EXPECT_EQ( cubSeenByHolder, 13u );
	EXPECT_EQ( LoggerInternal::sm_cRef.load(), 0 );
	// Nobody holds it any more: the test seam frees it.
	CLogger::ResetShutdownForTesting();
	EXPECT_EQ( CLogger::GetLogInstanceForTesting(), nullptr );
}

// Threads that keep asking for the instance while the main thread shuts down either get a live one
// or none; shutdown finishes within its wait.
TEST( LoggerShutdown, ConcurrentReferencesDuringShutdown )
{
	CScratchDir dir;
	ASSERT_TRUE( dir.IsValid() );
	// A thread that finds no instance while shutdown is under way spews its message directly, once per
	// spin: tens of thousands of lines on a loaded machine. They are counted, not printed.
	CSpewRecorder spew;
	CLogger::SetSpewGroupLevels( k_ESpewThreads, 3, 4 );
	ASSERT_TRUE( CLogger::BInit( dir.Path( "busy" ).c_str() ) );
	std::atomic< bool > bStop{ false };
	std::atomic< int > cStarted{ 0 };
	std::vector< std::thread > threads;
	for ( int i = 0; i < 4; ++i )
	{
		threads.emplace_back( [ & ]
			{
				++cStarted;
				while ( !bStop.load() )
				{
					LogEvent( nullptr, 0, k_ESpewThreads, SPEW_MESSAGE, 3, 4, nullptr, "busy %d\n", 1 );
					CUtlString sName;
					CLogger::GetCurrentLogFilename( sName );
				}
			} );
	}
	while ( cStarted.load() < 4 )
		std::this_thread::yield();
	CLogger::Shutdown();
	bStop.store( true );
	for ( std::thread &t : threads )
		t.join();
	printf( "messages spewed directly during shutdown: %d\n", spew.CountContaining( "busy 1" ) );
	CLogger::ResetShutdownForTesting();
	EXPECT_EQ( CLogger::GetLogInstanceForTesting(), nullptr );
	EXPECT_EQ( LoggerInternal::sm_cRef.load(), 0 );
	CLogger::SetSpewGroupLevels( k_ESpewThreads, 0, 0 );
}
