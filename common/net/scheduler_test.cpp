#include <gtest/gtest.h>

#include "common/net/scheduler.h"
#include "common/net/testsupport/frameclock.h"

// An item is due exactly at its due time, not a microsecond before; popping empties the queue.
TEST( Scheduler, ItemIsDueExactlyAfterTheDelay )
{
	constexpr int64_t usecStart = 5000000;
	constexpr int64_t usecDelay = 200000;
	CScopedFrameClock clock( usecStart );
	CScheduler scheduler( usecDelay );
	scheduler.ScheduleItem( 42, 7 );

	uint32_t unValue = 99;
	clock.Set( usecStart + usecDelay - 1 );
	EXPECT_EQ( scheduler.GetNextDueItem( &unValue ), CScheduler::k_unNoItemDue );
	EXPECT_EQ( unValue, 0u );
	EXPECT_EQ( scheduler.Count(), 1 );

	clock.Set( usecStart + usecDelay );
	EXPECT_EQ( scheduler.GetNextDueItem( &unValue ), 42u );
	EXPECT_EQ( unValue, 7u );
	EXPECT_EQ( scheduler.GetNextDueItem( &unValue ), CScheduler::k_unNoItemDue );
	EXPECT_EQ( unValue, 0u );
}

// Items of one handle come back in the order they were queued, each with its own value, and a later
// item waits for its own due time even when an earlier one is due.
TEST( Scheduler, ItemsComeBackInOrderWithTheirValues )
{
	constexpr int64_t usecDelay = 3000000;
	CScopedFrameClock clock( 1000 );
	CScheduler scheduler( usecDelay );
	scheduler.ScheduleItem( 6, 1 );
	scheduler.ScheduleItem( 6, 2 );
	clock.Set( 1500 );
	scheduler.ScheduleItem( 10, 3 );

	uint32_t unValue = 0;
	clock.Set( 1000 + usecDelay );
	EXPECT_EQ( scheduler.GetNextDueItem( &unValue ), 6u );
	EXPECT_EQ( unValue, 1u );
	EXPECT_EQ( scheduler.GetNextDueItem( &unValue ), 6u );
	EXPECT_EQ( unValue, 2u );
	EXPECT_EQ( scheduler.GetNextDueItem( &unValue ), CScheduler::k_unNoItemDue );

	clock.Set( 1500 + usecDelay );
	EXPECT_EQ( scheduler.GetNextDueItem( &unValue ), 10u );
	EXPECT_EQ( unValue, 3u );
}

TEST( Scheduler, EmptyQueueAnswersNoItemWithValueZero )
{
	CScopedFrameClock clock( 0 );
	CScheduler scheduler( 1 );
	uint32_t unValue = 12345;
	EXPECT_EQ( scheduler.GetNextDueItem( &unValue ), 0xFFFFFFFFu );
	EXPECT_EQ( unValue, 0u );
}
