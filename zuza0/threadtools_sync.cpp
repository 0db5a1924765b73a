// Events, full mutexes and semaphores: the anonymous (pthread) and the named (SysV semaphore) forms.
#include "zuza0/threadtools_sync.h"

#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <unistd.h>

#include "zuza0/dbg.h"
#include "zuza0/memalloc.h"
#include "zuza0/threadtools_semset.h"

namespace
{
// The name field holds at most 4096 characters; event names are formatted into 4096 bytes.
constexpr size_t k_cchNameField = 4097;
constexpr size_t k_cchEventNameFormat = 4096;
// Named waits with a timeout do not block in the kernel: WaitNamed tries without blocking and
// sleeps this many microseconds between tries.
constexpr int64_t k_usNamedWaitPoll = 500;
// A set removed again and again while we reopen it is left as an error after this many reopens.
constexpr int k_nReopenAttempts = 3;

// The caller owns the buffer and returns it through FreeNameField, which goes to the same
// allocator. It starts as an empty string, which BReopenRemovedSet treats as having no name.
char *AllocNameField()
{
	char *pszName = static_cast< char * >( g_pMemAllocKestrel()->Alloc( k_cchNameField ) );
	pszName[ 0 ] = '\0';
	return pszName;
}

void FreeNameField( char *pszName )
{
	if ( pszName )
		g_pMemAllocKestrel()->Free( pszName );
}

// False when a signal cut the sleep short.
bool SleepMicroseconds( int64_t usSleep )
{
	// nanosleep rejects a nanosecond part of a full second or more, hence the split: 1500000
	// microseconds become 1 second and 500000000 nanoseconds.
	const struct timespec ts = { static_cast< time_t >( usSleep / 1000000 ), static_cast< long >( ( usSleep % 1000000 ) * 1000 ) };
	return nanosleep( &ts, nullptr ) == 0;
}

// The kind is part of the name, so "door" becomes "/edoor" for an auto-reset event and "/emdoor"
// for a manual-reset one. snprintf cuts a longer result to 4095 characters and still terminates
// it.
void FormatEventName( char *pszOut, const char *pszName, bool bManualReset )
{
	snprintf( pszOut, k_cchEventNameFormat, "/e%s%s", bManualReset ? "m" : "", pszName );
}
} // namespace

CThreadSyncObject::CThreadSyncObject() = default;

CThreadSyncObject::~CThreadSyncObject()
{
	// An object whose setup failed has already released what it acquired, so only its name field
	// may be left to free.
	if ( m_bInitialized )
	{
		// An id of -1 marks the anonymous form throughout this class. For the others the set is a
		// kernel object that outlives the process, so the object marked as owner removes it, and
		// only once it is reported unused.
		if ( m_nSemId == -1 )
		{
			pthread_cond_destroy( &m_Condition );
			pthread_mutex_destroy( &m_Mutex );
		}
		else if ( m_bSemOwner && BIsSemaphoreUnused( m_nSemId, getpid() ) )
		{
			ThreadSemaphoreSetRemove( m_nSemId );
		}
	}
	FreeNameField( m_pszName );
}

bool CThreadSyncObject::InitAnonymous( bool bManualReset, bool bSignalled )
{
	int nError = pthread_mutex_init( &m_Mutex, nullptr );
	if ( nError != 0 )
	{
		AssertMsg( false, "%s", strerror( nError ) );
		return false;
	}
	pthread_condattr_t condAttr;
	nError = pthread_condattr_init( &condAttr );
	if ( nError == 0 )
	{
		// WaitAnonymous computes its deadline from CLOCK_MONOTONIC, so the condition must measure
		// by that clock too. Changes to the wall clock then neither shorten nor lengthen a wait.
		nError = pthread_condattr_setclock( &condAttr, CLOCK_MONOTONIC );
		if ( nError == 0 )
			nError = pthread_cond_init( &m_Condition, &condAttr );
		pthread_condattr_destroy( &condAttr );
	}
	if ( nError != 0 )
	{
		AssertMsg( false, "%s", strerror( nError ) );
		// m_bInitialized is still false here, so the destructor will not destroy this mutex.
		pthread_mutex_destroy( &m_Mutex );
		return false;
	}
	m_bManualReset = bManualReset;
	m_bSignalled = bSignalled;
	m_bInitialized = true;
	return true;
}

bool CThreadSyncObject::AssertUsable() const
{
	if ( m_bInitialized )
		return true;
	AssertMsg( false, "Thread synchronization object is unuseable" );
	return false;
}

bool CThreadSyncObject::SemTake( bool bNoWait )
{
	// With IPC_NOWAIT a count of 0 fails at once with EAGAIN; without it the call blocks until the
	// count can be lowered.
	return SemOp( -1, static_cast< short >( bNoWait ? IPC_NOWAIT : 0 ) );
}

bool CThreadSyncObject::SemGive( int32_t nCount )
{
	return SemOp( static_cast< short >( nCount ), 0 );
}

// Callers read errno after a false result to tell an empty count (EAGAIN) or a signal (EINTR) from
// a real failure, so nothing on the failing path may overwrite it.
bool CThreadSyncObject::SemOp( short nDelta, short nFlags )
{
	// SEM_UNDO makes the kernel reverse this process's operations when it exits, so a named mutex
	// held by a dying process becomes free again.
	struct sembuf op = { 0, nDelta, static_cast< short >( nFlags | ( m_bUseUndo ? SEM_UNDO : 0 ) ) };
	for ( int nAttempt = 0;; ++nAttempt )
	{
		// Read anew on each attempt, because a reopen by this or another thread replaces the id.
		const int32_t nSemId = m_nSemId.load( std::memory_order_acquire );
		if ( semop( nSemId, &op, 1 ) == 0 )
			return true;
		// EIDRM: removed while we waited; EINVAL: gone before the call.
		if ( ( errno != EIDRM && errno != EINVAL ) || nAttempt >= k_nReopenAttempts || !BReopenRemovedSet( nSemId ) )
			return false;
	}
}

// Returns true when the caller should retry with the current m_nSemId. A set made anew here starts
// from the initial value given at construction, not from the count the removed one had.
bool CThreadSyncObject::BReopenRemovedSet( int32_t nRemovedSemId )
{
	// Opening the set can change errno, while SemOp's callers need the error of the failed semop.
	const int nError = errno;
	if ( !m_pszName || !m_pszName[ 0 ] )
		return false;
	bool bCreated = false;
	const int32_t nSemId = ThreadSemaphoreSetCreateOrOpen( m_pszName, m_nNamedInitialValue, m_bNamedAllUsers, &bCreated );
	// Getting the same id back means the set was not replaced, so retrying would only repeat the
	// error.
	if ( nSemId == -1 || nSemId == nRemovedSemId )
	{
		errno = nError;
		return false;
	}
	int32_t nExpected = nRemovedSemId;
	// Another thread of this process may have opened it again first; its set is the same one.
	if ( m_nSemId.compare_exchange_strong( nExpected, nSemId, std::memory_order_acq_rel ) )
		m_bSemOwner = bCreated;
	return true;
}

void CThreadSyncObject::SetNamedSet( int32_t nSemId, bool bCreated, int nInitialValue, bool bAllUsers )
{
	m_nSemId.store( nSemId, std::memory_order_release );
	m_bSemOwner = bCreated;
	m_nNamedInitialValue = nInitialValue;
	m_bNamedAllUsers = bAllUsers;
}

bool CThreadSyncObject::Wait( uint32_t unMilliseconds )
{
	if ( !AssertUsable() )
		return false;
	return m_nSemId == -1 ? WaitAnonymous( unMilliseconds ) : WaitNamed( unMilliseconds );
}

bool CThreadSyncObject::WaitAnonymous( uint32_t unMilliseconds )
{
	pthread_mutex_lock( &m_Mutex );
	if ( !m_bSignalled )
	{
		if ( unMilliseconds == 0 )
		{
			pthread_mutex_unlock( &m_Mutex );
			return false;
		}
		// The deadline is absolute and computed once, so spurious wakeups do not extend the wait.
		struct timespec deadline = {};
		if ( unMilliseconds != k_unThreadWaitInfinite )
		{
			clock_gettime( CLOCK_MONOTONIC, &deadline );
			deadline.tv_sec += unMilliseconds / 1000;
			deadline.tv_nsec += static_cast< long >( unMilliseconds % 1000 ) * 1000000;
			// The nanosecond part must stay below one second: 1500 ms from 10.7 s gives 11 s and
			// 1200000000 ns, which is carried to 12 s and 200000000 ns.
			if ( deadline.tv_nsec >= 1000000000 )
			{
				deadline.tv_sec += 1;
				deadline.tv_nsec -= 1000000000;
			}
		}
		// A manual-reset Set bumps the generation, so its waiters succeed even when a Reset follows at once.
		const int32_t nGeneration = m_nWakeGeneration;
		while ( !m_bSignalled && nGeneration == m_nWakeGeneration )
		{
			const int nError = unMilliseconds == k_unThreadWaitInfinite ? pthread_cond_wait( &m_Condition, &m_Mutex )
																		 : pthread_cond_timedwait( &m_Condition, &m_Mutex, &deadline );
			if ( nError == 0 || nError == EINTR )
				continue;
			// The mutex is held again after a timeout, and a Set may have come in before it was
			// reacquired; that still counts as success.
			if ( m_bSignalled || nGeneration != m_nWakeGeneration )
				break;
			pthread_mutex_unlock( &m_Mutex );
			return false;
		}
	}
	// An auto-reset event is consumed under the same lock that saw it signalled, so one Set lets
	// one waiter through.
	if ( !m_bManualReset )
		m_bSignalled = false;
	pthread_mutex_unlock( &m_Mutex );
	return true;
}

bool CThreadSyncObject::WaitNamed( uint32_t unMilliseconds )
{
	if ( unMilliseconds == k_unThreadWaitInfinite )
	{
		while ( !SemTake( false ) )
		{
			if ( errno != EINTR )
				return false;
		}
	}
	else
	{
		// A timeout of 1 ms is 1000 microseconds: try, sleep 500, try, sleep 500, give up. A
		// timeout of 0 makes a single try.
		int64_t usLeft = static_cast< int64_t >( unMilliseconds ) * 1000;
		while ( !SemTake( true ) )
		{
			if ( errno != EINTR && errno != EAGAIN )
				return false;
			if ( usLeft < k_usNamedWaitPoll )
			{
				SleepMicroseconds( usLeft );
				return false;
			}
			// Only a completed sleep is charged against the timeout, so signals can make the wait
			// longer but not shorter.
			if ( SleepMicroseconds( k_usNamedWaitPoll ) )
			{
				usLeft -= k_usNamedWaitPoll;
				if ( usLeft == 0 )
					return false;
			}
		}
	}
	// A manual-reset event stays signalled for the next waiter.
	if ( m_bManualReset )
		SemGive( 1 );
	return true;
}

bool CThreadSyncObject::AnonymousSet()
{
	pthread_mutex_lock( &m_Mutex );
	m_bSignalled = true;
	int nError;
	if ( m_bManualReset )
	{
		++m_nWakeGeneration;
		nError = pthread_cond_broadcast( &m_Condition );
	}
	else
	{
		nError = pthread_cond_signal( &m_Condition );
	}
	pthread_mutex_unlock( &m_Mutex );
	return nError == 0;
}

bool CThreadSyncObject::AnonymousReset()
{
	pthread_mutex_lock( &m_Mutex );
	m_bSignalled = false;
	pthread_mutex_unlock( &m_Mutex );
	return true;
}

// Never blocks on the condition, but like a successful wait it uses up an auto-reset signal.
bool CThreadSyncObject::AnonymousCheck()
{
	pthread_mutex_lock( &m_Mutex );
	const bool bWasSignalled = m_bSignalled;
	if ( !m_bManualReset )
		m_bSignalled = false;
	pthread_mutex_unlock( &m_Mutex );
	return bWasSignalled;
}

CThreadEvent::CThreadEvent( bool bManualReset )
{
	InitAnonymous( bManualReset, false );
}

CThreadEvent::CThreadEvent( const char *pszName, bool bAllUsers, bool bManualReset )
{
	if ( !pszName || !*pszName )
	{
		AssertMsg( false, "Attempting to create a named event with a null name" );
		pszName = "";
	}
	// Room for "/e", the "m" of a manual-reset event and the terminator in the 4096-byte field.
	const size_t cchLimit = bManualReset ? 4093 : 4094;
	if ( strlen( pszName ) >= cchLimit )
		AssertMsg( false, "Semaphore name (%s) is longer than POSIX can handle, truncating.", pszName );

	m_pszName = AllocNameField();
	FormatEventName( m_pszName, pszName, bManualReset );

	bool bCreated = false;
	const int32_t nSemId = ThreadSemaphoreSetCreateOrOpen( m_pszName, 0, bAllUsers, &bCreated );
	if ( nSemId == -1 )
	{
		AssertMsg( false, "semaphore creation failed %s", strerror( errno ) );
		return;
	}
	SetNamedSet( nSemId, bCreated, 0, bAllUsers );
	m_bManualReset = bManualReset;

	// Both kinds under one name would split the waiters between two sets: join the one already there.
	char *pszOtherName = AllocNameField();
	FormatEventName( pszOtherName, pszName, !bManualReset );
	const int32_t nOtherSemId = ThreadSemaphoreSetOpenLive( pszOtherName, bAllUsers );
	if ( nOtherSemId != -1 )
	{
		AssertMsg( false, "the same event name (%s) was created as both manual and auto reset, something's fubar'd", pszName );
		// Must come before m_nSemId is overwritten, since afterwards nothing here would know the
		// id of the set just created.
		if ( m_bSemOwner && BIsSemaphoreUnused( m_nSemId, getpid() ) )
			ThreadSemaphoreSetRemove( m_nSemId );
		m_nSemId = nOtherSemId;
		m_bSemOwner = false;
		m_bManualReset = !bManualReset;
		FreeNameField( m_pszName );
		m_pszName = pszOtherName;
		// m_pszName now owns this buffer; clearing the pointer keeps the call below from freeing
		// it.
		pszOtherName = nullptr;
	}
	FreeNameField( pszOtherName );
	m_bInitialized = true;
}

bool CThreadEvent::Set()
{
	if ( !AssertUsable() )
		return false;
	if ( m_nSemId == -1 )
		return AnonymousSet();

	// Take, then give: the count never rises above 1 however often Set is called.
	bool bTaken;
	do
	{
		bTaken = SemTake( true );
	} while ( !bTaken && errno == EINTR );
	if ( bTaken || errno == EAGAIN || errno == EDEADLK )
		SemGive( 1 );
	return true;
}

bool CThreadEvent::Reset()
{
	if ( !AssertUsable() )
		return false;
	if ( m_nSemId == -1 )
		return AnonymousReset();

	bool bTaken;
	do
	{
		bTaken = SemTake( true );
	} while ( !bTaken && errno == EINTR );
	// EAGAIN means the count was already 0, so the event is in the wanted state.
	return bTaken || errno == EAGAIN;
}

bool CThreadEvent::Check()
{
	if ( !AssertUsable() )
		return false;
	if ( m_nSemId == -1 )
		return AnonymousCheck();
	return Wait( 0 );
}

CThreadFullMutex::CThreadFullMutex( bool bInitiallyOwned, const char *pszName, bool bAllAccess, bool bInherit )
{
	if ( bInherit )
		AssertMsg( false, "POSIX does not support inheriting full mutexes" );

	if ( !pszName )
	{
		if ( bAllAccess )
			AssertMsg( false, "Anonymous mutex cannot have bAllAccess == true" );
		// An anonymous mutex is an auto-reset event that is signalled while free: a successful
		// Wait takes it and Release signals it again.
		InitAnonymous( false, !bInitiallyOwned );
		return;
	}

	// clang-format off
	Assert( pszName == NULL || *pszName == '/' || (isalpha((unsigned char) *pszName) && pszName[1] == ':' && pszName[2] == '/') );
	// clang-format on
	if ( isalpha( static_cast< unsigned char >( pszName[ 0 ] ) ) && pszName[ 1 ] == ':' )
		pszName += 2;
	// Measured after a drive prefix is skipped, so "c:/lock" is stored as "/lock".
	const size_t cchName = strlen( pszName );
	if ( cchName >= k_cchNameField - 1 )
		AssertMsg( false, "Semaphore name (%s) is longer than POSIX can handle, truncating.", pszName );
	m_pszName = AllocNameField();
	const size_t cchCopy = cchName < k_cchNameField - 1 ? cchName : k_cchNameField - 1;
	memcpy( m_pszName, pszName, cchCopy );
	m_pszName[ cchCopy ] = '\0';

	// Needed before the first take below, so that this take is undone at exit as well.
	m_bUseUndo = true;
	bool bCreated = false;
	const int32_t nSemId = ThreadSemaphoreSetCreateOrOpen( m_pszName, 1, bAllAccess, &bCreated );
	if ( nSemId == -1 )
	{
		FreeNameField( m_pszName );
		m_pszName = nullptr;
		return;
	}
	SetNamedSet( nSemId, bCreated, 1, bAllAccess );
	m_bInitialized = true;
	// Initial ownership applies only to a newly created set. If another process opened it and took
	// the count first, this object gives up its owner mark.
	if ( bCreated && bInitiallyOwned && !Wait( 0 ) )
		m_bSemOwner = false;
}

bool CThreadFullMutex::Release()
{
	if ( !AssertUsable() )
		return false;
	return m_nSemId == -1 ? AnonymousSet() : SemGive( 1 );
}

CThreadSemaphore::CThreadSemaphore( int32_t nInitialCount, int32_t nMaxCount )
{
	if ( nMaxCount == 0 )
		return;
	if ( nMaxCount < 0 )
		AssertMsg( false, "Invalid max value for semaphore" );
	// Both checks only report: with an initial count of 4 and a maximum of 3, the semaphore still
	// starts at 4.
	if ( nInitialCount < 0 || nInitialCount > nMaxCount )
		AssertMsg( false, "Invalid initial value for semaphore" );

	// A private set: a semaphore is never found by name, so no other process can reach its count.
	const int32_t nSemId = semget( IPC_PRIVATE, 1, IPC_CREAT | 0600 );
	if ( nSemId == -1 )
	{
		AssertMsg( false, "%s", strerror( errno ) );
		return;
	}
	if ( !ThreadSemaphoreSetValue( nSemId, nInitialCount ) )
	{
		AssertMsg( false, "%s", strerror( errno ) );
		// m_nSemId is not assigned yet, so the destructor would not remove this set.
		ThreadSemaphoreSetRemove( nSemId );
		return;
	}
	m_nSemId = nSemId;
	m_bSemOwner = true;
	m_bInitialized = true;
}

bool CThreadSemaphore::Release( int32_t nCount )
{
	if ( !AssertUsable() )
		return false;
	return SemGive( nCount );
}
