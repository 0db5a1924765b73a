/*
 * Races eight threads for the first call of GMessageList and checks that they all get the same,
 * fully registered object with no assertion raised. Each thread writes only its own slot of the
 * result vectors and the main thread reads them after joining, so the slots need no lock.
 */
#include "common/msg/messagelist.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "raro1/testsupport/assertcapture.h"

namespace
{

TEST( MessageListThreads, FirstUseFromEightThreadsBuildsOneRegistry )
{
	constexpr int k_cThreads = 8;
	CAssertCapture asserts;
	std::atomic< int > cReady{ 0 };
	// Sized before the threads start: growing the vector during the race would move the slots
	// being written.
	std::vector< CMessageList * > vecSeen( k_cThreads, nullptr );
	std::vector< const char * > vecNames( k_cThreads, nullptr );
	std::vector< std::thread > threads;
	for ( int t = 0; t < k_cThreads; ++t )
	{
		threads.emplace_back( [ &, t ] {
			// Release every thread at once, so they race for the first use.
			cReady.fetch_add( 1 );
			while ( cReady.load() < k_cThreads )
				std::this_thread::yield();
			vecSeen[ t ] = &GMessageList();
			vecNames[ t ] = PchMsgNameFromEMsg( k_EMsgClientHello );
		} );
	}
	for ( std::thread &thread : threads )
		thread.join();

	for ( int t = 0; t < k_cThreads; ++t )
	{
		EXPECT_EQ( vecSeen[ 0 ], vecSeen[ t ] ) << t;
		EXPECT_STREQ( "k_EMsgClientHello", vecNames[ t ] ) << t;
	}
	EXPECT_EQ( 0, asserts.Count() ) << asserts.All();

	const MsgInfo_t *pRows = nullptr;
	int cRows = 0;
	GetEMsgInfoTable( &pRows, &cRows );
	for ( int i = 0; i < cRows; ++i )
		ASSERT_EQ( &pRows[ i ], GMessageList().GetMessageInfoTableRow( ( EMsg )pRows[ i ].eMsg ) ) << pRows[ i ].pchMsgName;
}

} // namespace
