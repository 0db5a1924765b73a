// In-process locks, events, thread-local slots and interlocked operations.
#include "zuza0/threadtools.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "zuza0/dbg.h"
#include "zuza0/testsupport/childexitstatus.h"
#include "zuza0/testsupport/spewcapture.h"

namespace
{
void RunThreads( int nThreads, const std::function< void( int ) > &fnBody )
{
	std::vector< std::thread > threads;
	for ( int i = 0; i < nThreads; ++i )
		threads.emplace_back( fnBody, i );
	for ( std::thread &thread : threads )
		thread.join();
}

// pthread_key_create as the library sees it in this test program: it can be made to hand out key 0
// once (which the process's own start-up has long taken) and counts its calls.
// Plain words touched through builtins: std::atomic members are instrumented functions.
bool g_bNextKeyIsZero = false;
int g_nKeyCreateCalls = 0;
} // namespace

// The C library's other name for the real function (no dlsym: sanitizer start-up creates keys too).
extern "C" int __pthread_key_create( pthread_key_t *pKey, void ( *pfnDestructor )( void * ) );

// Not instrumented: the thread sanitizer calls it while it is still starting up.
extern "C" __attribute__( ( no_sanitize( "thread" ) ) ) int pthread_key_create( pthread_key_t *pKey, void ( *pfnDestructor )( void * ) ) noexcept
{
	__atomic_add_fetch( &g_nKeyCreateCalls, 1, __ATOMIC_SEQ_CST );
	if ( __atomic_exchange_n( &g_bNextKeyIsZero, false, __ATOMIC_SEQ_CST ) )
	{
		*pKey = 0;
		return 0;
	}
	return __pthread_key_create( pKey, pfnDestructor );
}

namespace
{
// The thread's state in /proc is "S": blocked in the kernel.
bool IsThreadAsleep( pid_t tid )
{
	char szPath[ 64 ], szStat[ 512 ] = {};
	snprintf( szPath, sizeof( szPath ), "/proc/self/task/%d/stat", static_cast< int >( tid ) );
	FILE *pFile = fopen( szPath, "r" );
	if ( !pFile )
		return false;
	const size_t cb = fread( szStat, 1, sizeof( szStat ) - 1, pFile );
	fclose( pFile );
	szStat[ cb ] = '\0';
	const char *pchState = strrchr( szStat, ')' );
	return pchState && pchState[ 1 ] == ' ' && pchState[ 2 ] == 'S';
}

int64_t ElapsedMilliseconds( std::chrono::steady_clock::time_point start )
{
	return std::chrono::duration_cast< std::chrono::milliseconds >( std::chrono::steady_clock::now() - start ).count();
}
} // namespace

TEST( ThreadInterlocked, ResultsAndStoredValues )
{
	// Each operation starts from 5 and reports (returned value, value left in the target).
	struct Case
	{
		const char *pszName;
		std::function< int64_t( int64_t volatile *pValue ) > fnOp;
		int64_t nExpectedResult;
		int64_t nExpectedStored;
	};
	auto As32 = []( std::function< int32_t( int32_t volatile * ) > fn ) {
		return [ fn ]( int64_t volatile *pValue ) {
			int32_t nValue = static_cast< int32_t >( *pValue );
			const int64_t nResult = fn( &nValue );
			*pValue = nValue;
			return nResult;
		};
	};
	const Case cases[] = {
		{ "Increment", As32( []( int32_t volatile *p ) { return ThreadInterlockedIncrement( p ); } ), 6, 6 },
		{ "Decrement", As32( []( int32_t volatile *p ) { return ThreadInterlockedDecrement( p ); } ), 4, 4 },
		{ "Exchange", As32( []( int32_t volatile *p ) { return ThreadInterlockedExchange( p, 9 ); } ), 5, 9 },
		{ "ExchangeAdd", As32( []( int32_t volatile *p ) { return ThreadInterlockedExchangeAdd( p, -7 ); } ), 5, -2 },
		{ "CompareExchange match", As32( []( int32_t volatile *p ) { return ThreadInterlockedCompareExchange( p, 9, 5 ); } ), 5, 9 },
		{ "CompareExchange miss", As32( []( int32_t volatile *p ) { return ThreadInterlockedCompareExchange( p, 9, 4 ); } ), 5, 5 },
		{ "AssignIf match", As32( []( int32_t volatile *p ) { return int32_t( ThreadInterlockedAssignIf( p, 9, 5 ) ); } ), 1, 9 },
		{ "AssignIf miss", As32( []( int32_t volatile *p ) { return int32_t( ThreadInterlockedAssignIf( p, 9, 4 ) ); } ), 0, 5 },
		{ "Exchange64", []( int64_t volatile *p ) { return ThreadInterlockedExchange64( p, int64_t( 1 ) << 40 ); }, 5, int64_t( 1 ) << 40 },
		{ "CompareExchange64 match", []( int64_t volatile *p ) { return ThreadInterlockedCompareExchange64( p, -1, 5 ); }, 5, -1 },
		{ "CompareExchange64 miss", []( int64_t volatile *p ) { return ThreadInterlockedCompareExchange64( p, -1, 6 ); }, 5, 5 },
		{ "AssignIf64 match", []( int64_t volatile *p ) { return int64_t( ThreadInterlockedAssignIf64( p, int64_t( 3 ) << 33, 5 ) ); }, 1, int64_t( 3 ) << 33 },
		{ "AssignIf64 miss", []( int64_t volatile *p ) { return int64_t( ThreadInterlockedAssignIf64( p, 7, 6 ) ); }, 0, 5 },
		{ "PostIncrement64", []( int64_t volatile *p ) { return ThreadInterlockedPostIncrement64( p ); }, 5, 6 },
		{ "PostDecrement64", []( int64_t volatile *p ) { return ThreadInterlockedPostDecrement64( p ); }, 5, 4 },
		{ "ExchangeAdd64", []( int64_t volatile *p ) { return ThreadInterlockedExchangeAdd64( p, int64_t( 1 ) << 32 ); }, 5, ( int64_t( 1 ) << 32 ) + 5 },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszName );
		int64_t nValue = 5;
		EXPECT_EQ( c.fnOp( &nValue ), c.nExpectedResult );
		EXPECT_EQ( nValue, c.nExpectedStored );
	}
}

TEST( ThreadInterlocked, PointersAnd128Bit )
{
	int a = 0, b = 0;
	void *volatile pTarget = &a;
	EXPECT_EQ( ThreadInterlockedExchangePointer( &pTarget, &b ), &a );
	EXPECT_EQ( ThreadInterlockedCompareExchangePointer( &pTarget, &a, &a ), &b ); // miss
	EXPECT_EQ( pTarget, &b );
	EXPECT_TRUE( ThreadInterlockedAssignPointerIf( &pTarget, nullptr, &b ) );
	EXPECT_FALSE( ThreadInterlockedAssignPointerIf( &pTarget, &a, &b ) );
	EXPECT_EQ( pTarget, nullptr );

	struct alignas( 16 ) Pair
	{
		uint64_t lo, hi;
	};
	Pair target = { 1, 2 };
	const Pair wrongHigh = { 1, 3 }, expected = { 1, 2 }, replacement = { 0xFFFFFFFFFFFFFFFFull, 7 };
	EXPECT_FALSE( ThreadInterlockedAssignIf128( &target, &replacement, &wrongHigh ) );
	EXPECT_EQ( target.hi, 2u );
	EXPECT_TRUE( ThreadInterlockedAssignIf128( &target, &replacement, &expected ) );
	EXPECT_EQ( target.lo, replacement.lo );
	EXPECT_EQ( target.hi, 7u );
}

TEST( ThreadInterlocked, NoLostUpdatesUnderContention )
{
	constexpr int k_nThreads = 8, k_nRounds = 20000;
	int32_t nCount32 = 0;
	int64_t nCount64 = 0;
	RunThreads( k_nThreads, [ & ]( int ) {
		for ( int i = 0; i < k_nRounds; ++i )
		{
			ThreadInterlockedIncrement( &nCount32 );
			ThreadInterlockedPostIncrement64( &nCount64 );
		}
	} );
	EXPECT_EQ( nCount32, k_nThreads * k_nRounds );
	EXPECT_EQ( nCount64, int64_t( k_nThreads ) * k_nRounds );
}

TEST( ThreadGetCurrentId, KernelIdPerThreadAndAfterFork )
{
	EXPECT_EQ( ThreadGetCurrentId(), static_cast< uint32_t >( gettid() ) );
	uint32_t unOtherId = 0;
	std::thread( [ & ] { unOtherId = ThreadGetCurrentId(); } ).join();
	EXPECT_NE( unOtherId, ThreadGetCurrentId() );

	// The child runs on a copy of this thread: a stale cached id would make it the parent's owner.
	EXPECT_EQ( RunInChild( [] { return ThreadGetCurrentId() == static_cast< uint32_t >( gettid() ) ? 0 : 1; } ), 0 );
}

// Recursive mutual exclusion: each round takes the lock twice around an unprotected counter.
template < class Mutex >
void ExpectRecursiveMutualExclusion( Mutex &mutex )
{
	constexpr int k_nThreads = 8, k_nRounds = 20000;
	int64_t nCounter = 0;
	std::atomic< int > nStarted{ 0 };
	// Held while the threads start, so they pile up on the contended path.
	mutex.Lock();
	std::vector< std::thread > threads;
	for ( int t = 0; t < k_nThreads; ++t )
	{
		threads.emplace_back( [ & ] {
			++nStarted;
			for ( int i = 0; i < k_nRounds; ++i )
			{
				mutex.Lock();
				mutex.Lock();
				++nCounter;
				mutex.Unlock();
				mutex.Unlock();
			}
		} );
	}
	while ( nStarted.load() < k_nThreads )
		std::this_thread::yield();
	mutex.Unlock();
	for ( std::thread &thread : threads )
		thread.join();
	EXPECT_EQ( nCounter, int64_t( k_nThreads ) * k_nRounds );
}

TEST( ThreadMutexes, FastMutexIsRecursiveAndExclusive )
{
	CThreadFastMutex mutex;
	ExpectRecursiveMutualExclusion( mutex );
}

TEST( ThreadMutexes, FastMutexTryLockTakesAFreeOrOwnMutexOnly )
{
	CThreadFastMutex mutex;
	ASSERT_TRUE( mutex.TryLock() );
	EXPECT_TRUE( mutex.TryLock() ) << "the owner takes it again";
	bool bOtherTook = true;
	std::thread( [ & ] { bOtherTook = mutex.TryLock(); } ).join();
	EXPECT_FALSE( bOtherTook );
	mutex.Unlock();
	mutex.Unlock();
	std::thread( [ & ] {
		bOtherTook = mutex.TryLock();
		if ( bOtherTook )
			mutex.Unlock();
	} ).join();
	EXPECT_TRUE( bOtherTook );
}

TEST( ThreadMutexes, RecursiveMutexIsRecursiveAndExclusive )
{
	CThreadMutex mutex;
	ExpectRecursiveMutualExclusion( mutex );
}

TEST( ThreadLocal, ValuesArePerThread )
{
	CThreadLocalBase slot;
	ASSERT_TRUE( slot.IsValid() );
	EXPECT_EQ( slot.Get(), nullptr );
	int a = 0, b = 0;
	slot.Set( &a );
	void *pSeenByOther = &a;
	std::thread( [ & ] {
		pSeenByOther = slot.Get();
		slot.Set( &b );
		EXPECT_EQ( slot.Get(), &b );
	} ).join();
	EXPECT_EQ( pSeenByOther, nullptr );
	EXPECT_EQ( slot.Get(), &a );
}

TEST( ThreadLocal, KeyZeroIsSkipped )
{
	// Key 0 would read as "no key": the slot must keep it aside and work with the next one.
	__atomic_store_n( &g_nKeyCreateCalls, 0, __ATOMIC_SEQ_CST );
	__atomic_store_n( &g_bNextKeyIsZero, true, __ATOMIC_SEQ_CST );
	CThreadLocalBase slot;
	EXPECT_FALSE( __atomic_load_n( &g_bNextKeyIsZero, __ATOMIC_SEQ_CST ) );
	EXPECT_EQ( __atomic_load_n( &g_nKeyCreateCalls, __ATOMIC_SEQ_CST ), 2 );
	EXPECT_TRUE( slot.IsValid() );
	int value = 0;
	slot.Set( &value );
	EXPECT_EQ( slot.Get(), &value );
}

TEST( ThreadLocal, SlotWithoutKeyReportsOnceAndYieldsNull )
{
	// Exhausting the process's keys would disturb other tests: do it in a child.
	const int nResult = RunInChild( [] {
		CSpewCapture capture;
		// One assertion first, so the assertion handler has its own slot before the keys run out.
		CThreadSemaphore( 0, 0 ).Wait( 0 );
		pthread_key_t key;
		while ( pthread_key_create( &key, nullptr ) == 0 )
		{
		}
		CThreadLocalBase slotA, slotB;
		int value = 0;
		if ( slotA.IsValid() || slotB.IsValid() )
			return 1;
		if ( capture.Count( "pthread_key_create failed: " ) != 2 || capture.Count( "tid(" ) != 2 )
			return 2;
		slotA.Set( &value );
		slotB.Set( &value );
		if ( slotA.Get() != nullptr || slotB.Get() != nullptr )
			return 3;
		// Once per process, whichever slot: the assertion handler itself reads a slot.
		if ( capture.Count( "Bad thread local: Get" ) != 1 || capture.Count( "Bad thread local: Set" ) != 1 )
			return 4;
		return 0;
	} );
	EXPECT_EQ( nResult, 0 );
}

TEST( ThreadEvent, AnonymousSignalSemantics )
{
	// Steps: S = Set, R = Reset, w/W = Wait(0) expecting false/true, c/C = Check expecting false/true.
	struct Case
	{
		bool bManualReset;
		const char *pszSteps;
	};
	const Case cases[] = {
		{ false, "wSWw" },    // auto: one Set, one successful wait
		{ false, "SSWw" },    // auto: two Sets still count once
		{ false, "SCcw" },    // auto: Check consumes the signal
		{ false, "SRwc" },    // auto: Reset clears it
		{ true, "wSWWCC" },   // manual: stays set for every waiter
		{ true, "SWRwcSW" },  // manual: until Reset
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( std::string( c.bManualReset ? "manual " : "auto " ) + c.pszSteps );
		CThreadEvent event( c.bManualReset );
		for ( const char *pch = c.pszSteps; *pch; ++pch )
		{
			SCOPED_TRACE( *pch );
			switch ( *pch )
			{
			case 'S': EXPECT_TRUE( event.Set() ); break;
			case 'R': EXPECT_TRUE( event.Reset() ); break;
			case 'w': EXPECT_FALSE( event.Wait( 0 ) ); break;
			case 'W': EXPECT_TRUE( event.Wait( 0 ) ); break;
			case 'c': EXPECT_FALSE( event.Check() ); break;
			case 'C': EXPECT_TRUE( event.Check() ); break;
			}
		}
	}
}

TEST( ThreadEvent, AnonymousWaitTimesOutAndWakes )
{
	CThreadEvent event( false );
	const auto start = std::chrono::steady_clock::now();
	EXPECT_FALSE( event.Wait( 30 ) );
	EXPECT_GE( ElapsedMilliseconds( start ), 30 );

	bool bWaitResult = false;
	std::thread waiter( [ & ] { bWaitResult = event.Wait( k_unThreadWaitInfinite ); } );
	EXPECT_TRUE( event.Set() );
	waiter.join();
	EXPECT_TRUE( bWaitResult );
	EXPECT_FALSE( event.Wait( 0 ) );
}

TEST( ThreadEvent, ManualSetWakesAllWaitersEvenWhenResetAtOnce )
{
	constexpr int k_nWaiters = 4;
	CThreadEvent event( true );
	std::atomic< pid_t > waiterIds[ k_nWaiters ] = {};
	std::atomic< int > nWoken{ 0 };
	std::vector< std::thread > waiters;
	for ( int i = 0; i < k_nWaiters; ++i )
	{
		waiters.emplace_back( [ &, i ] {
			waiterIds[ i ] = gettid();
			nWoken += event.Wait( 2000 );
		} );
	}
	// Every waiter asleep inside Wait (nothing else can block it there), then one Set and an
	// immediate Reset: the event is never seen signalled, only the wake generation lets them through.
	const auto start = std::chrono::steady_clock::now();
	for ( int i = 0; i < k_nWaiters && ElapsedMilliseconds( start ) < 1500; )
	{
		if ( waiterIds[ i ] != 0 && IsThreadAsleep( waiterIds[ i ] ) )
			++i;
		else
			std::this_thread::yield();
	}
	event.Set();
	event.Reset();
	for ( std::thread &waiter : waiters )
		waiter.join();
	EXPECT_EQ( nWoken.load(), k_nWaiters );
}

TEST( ThreadFullMutex, AnonymousOwnership )
{
	CThreadFullMutex owned( true );
	EXPECT_FALSE( owned.Wait( 0 ) );
	EXPECT_TRUE( owned.Release() );
	EXPECT_TRUE( owned.Wait( 0 ) );
	EXPECT_FALSE( owned.Wait( 0 ) ); // not recursive

	CThreadFullMutex free( false );
	EXPECT_TRUE( free.BIsSemOwner() );
	EXPECT_TRUE( free.Wait( 0 ) );
	bool bOtherGotIt = false;
	std::thread other( [ & ] { bOtherGotIt = free.Wait( k_unThreadWaitInfinite ); } );
	EXPECT_TRUE( free.Release() );
	other.join();
	EXPECT_TRUE( bOtherGotIt );
}

TEST( ThreadSemaphore, CountsAcrossThreads )
{
	CThreadSemaphore semaphore( 2, 10 );
	ASSERT_FALSE( semaphore.BIsUnusable() );
	EXPECT_TRUE( semaphore.Wait( 0 ) );
	EXPECT_TRUE( semaphore.Wait( 0 ) );
	EXPECT_FALSE( semaphore.Wait( 0 ) );

	std::atomic< int > nAcquired{ 0 };
	std::vector< std::thread > takers;
	for ( int i = 0; i < 3; ++i )
		takers.emplace_back( [ & ] { nAcquired += semaphore.Wait( 10000 ); } );
	EXPECT_TRUE( semaphore.Release( 3 ) );
	for ( std::thread &taker : takers )
		taker.join();
	EXPECT_EQ( nAcquired.load(), 3 );
	EXPECT_FALSE( semaphore.Wait( 0 ) );
}

TEST( ThreadSyncObject, MisuseIsReported )
{
	struct Case
	{
		const char *pszName;
		std::function< void() > fnMake;
		std::vector< const char * > expectedAsserts;
	};
	const Case cases[] = {
		{ "max 0 leaves the semaphore unusable", [] {
			  CThreadSemaphore semaphore( 0, 0 );
			  EXPECT_TRUE( semaphore.BIsUnusable() );
			  EXPECT_FALSE( semaphore.Wait( 0 ) );
			  EXPECT_FALSE( semaphore.Release( 1 ) );
		  },
		  { "Thread synchronization object is unuseable", "Thread synchronization object is unuseable" } },
		{ "negative max", [] { CThreadSemaphore semaphore( 1, -1 ); }, { "Invalid max value for semaphore", "Invalid initial value for semaphore" } },
		{ "initial above max", [] {
			  CThreadSemaphore semaphore( 4, 3 );
			  EXPECT_TRUE( semaphore.Wait( 0 ) ); // not enforced beyond the report
		  },
		  { "Invalid initial value for semaphore" } },
		{ "anonymous all-access mutex", [] { CThreadFullMutex mutex( false, nullptr, true ); }, { "Anonymous mutex cannot have bAllAccess == true" } },
		{ "inherited mutex", [] { CThreadFullMutex mutex( false, nullptr, false, true ); }, { "POSIX does not support inheriting full mutexes" } },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszName );
		CSpewCapture capture;
		c.fnMake();
		size_t nExpected = 0;
		for ( const char *pszAssert : c.expectedAsserts )
		{
			SCOPED_TRACE( pszAssert );
			EXPECT_GE( capture.Count( pszAssert ), 1 );
			++nExpected;
		}
		EXPECT_EQ( capture.Total(), nExpected );
	}
}

TEST( ThreadRWLock, ReaderArrivingBehindWaitingWriterWaits )
{
	CThreadRWLock lock;
	std::mutex orderMutex;
	std::string order;
	auto Record = [ & ]( char ch ) {
		std::lock_guard< std::mutex > guard( orderMutex );
		order += ch;
	};

	lock.LockForRead();
	std::thread writer( [ & ] {
		lock.LockForWrite();
		Record( 'W' );
		lock.UnlockWrite();
	} );
	while ( lock.GetWritersForTesting() == 0 )
		std::this_thread::yield();

	std::thread reader( [ & ] {
		lock.LockForRead();
		Record( 'R' );
		lock.UnlockRead();
	} );
	// Until the reader either queues up (right) or gets in ahead of the writer (wrong).
	auto Order = [ & ] {
		std::lock_guard< std::mutex > guard( orderMutex );
		return order;
	};
	while ( lock.GetPendingReadersForTesting() == 0 && Order().empty() )
		std::this_thread::yield();
	EXPECT_EQ( Order(), "" );
	lock.UnlockRead();
	writer.join();
	reader.join();
	EXPECT_EQ( order, "WR" );
}

TEST( ThreadRWLock, WritersExcludeEveryoneReadersShare )
{
	constexpr int k_nReaders = 4, k_nWriters = 2, k_nRounds = 2000;
	CThreadRWLock lock;
	int64_t nFirst = 0, nSecond = 0; // written only under the write lock, always equal there
	std::atomic< int > nReadersInside{ 0 }, nWritersInside{ 0 };
	std::atomic< bool > bBroken{ false };
	RunThreads( k_nReaders + k_nWriters, [ & ]( int nIndex ) {
		for ( int i = 0; i < k_nRounds; ++i )
		{
			if ( nIndex < k_nWriters )
			{
				lock.LockForWrite();
				if ( nWritersInside.fetch_add( 1 ) != 0 || nReadersInside.load() != 0 )
					bBroken = true;
				++nFirst;
				++nSecond;
				nWritersInside.fetch_sub( 1 );
				lock.UnlockWrite();
			}
			else
			{
				lock.LockForRead();
				nReadersInside.fetch_add( 1 );
				if ( nWritersInside.load() != 0 || nFirst != nSecond )
					bBroken = true;
				nReadersInside.fetch_sub( 1 );
				lock.UnlockRead();
			}
		}
	} );
	EXPECT_FALSE( bBroken.load() );
	EXPECT_EQ( nFirst, int64_t( k_nWriters ) * k_nRounds );
	EXPECT_EQ( nSecond, nFirst );
}
