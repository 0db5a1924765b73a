// Keys and creation of the System V semaphore sets of named sync objects.
#include "zuza0/threadtools_semset.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <unistd.h>

#include "zuza0/dbg.h"
#include "zuza0/threadtools_sync.h"

namespace
{
union SemUnion
{
	int nValue;
	struct semid_ds *pStat;
	unsigned short *pValues;
};

// Standard reflected CRC-32 (polynomial 0xEDB88320), continued over several spans: start with 0.
// Stands in until the shared checksum code lands in the tree.
uint32_t CRC32Continue( uint32_t unCRC, const char *pData, size_t cbData )
{
	unCRC = ~unCRC;
	for ( size_t i = 0; i < cbData; ++i )
	{
		unCRC ^= static_cast< unsigned char >( pData[ i ] );
		for ( int nBit = 0; nBit < 8; ++nBit )
			unCRC = ( unCRC >> 1 ) ^ ( 0xEDB88320u & ( 0u - ( unCRC & 1u ) ) );
	}
	return ~unCRC;
}

constexpr uint32_t k_unUnusableKey = 0xFFFFFFFFu;
// Readiness polls of a set another process is creating.
constexpr int k_nCreatorPolls = 100;
constexpr useconds_t k_usCreatorPollInterval = 250;
// A set removed under us between our create and its set-up makes us start over, a bounded number of times.
constexpr int k_nCreateRestarts = 100;

int SemMode( bool bAllUsers )
{
	return bAllUsers ? 0666 : 0600;
}

bool StatSet( int32_t nSemId, struct semid_ds *pStat )
{
	SemUnion arg;
	arg.pStat = pStat;
	return semctl( nSemId, 0, IPC_STAT, arg ) == 0;
}

// Another user's set under our key could be a trap (they control its value and its life), so a
// per-user object only joins a set this user both made and owns.
bool BIsSetOurs( int32_t nSemId, bool bAllUsers )
{
	struct semid_ds stat;
	if ( !StatSet( nSemId, &stat ) )
		return false;
	if ( bAllUsers )
		return true;
	const uid_t uid = geteuid();
	if ( stat.sem_perm.uid == uid && stat.sem_perm.cuid == uid )
		return true;
	errno = EACCES;
	return false;
}

// Only a set still under our key, owned by us and abandoned may be removed.
bool BRemoveIfAbandoned( int32_t nSemId, uint32_t unKey )
{
	struct semid_ds stat;
	if ( !StatSet( nSemId, &stat ) )
		return false;
	if ( static_cast< uint32_t >( stat.sem_perm.__key ) != unKey || stat.sem_perm.uid != geteuid() )
		return false;
	if ( !CThreadSyncObject::BIsSemaphoreUnused( nSemId, 0 ) )
		return false;
	return semctl( nSemId, 0, IPC_RMID ) == 0;
}

int32_t ReportFailure()
{
	const int nError = errno;
	AssertMsg( false, "%s", strerror( nError ) );
	errno = nError;
	return -1;
}

// A creator has given its set a value once the set records an operating process: set-value and
// every semop store it, while a set still between semget and set-value shows none.
bool BIsSetReady( int32_t nSemId, int nInitialValue )
{
	struct semid_ds stat;
	if ( !StatSet( nSemId, &stat ) )
		return false;
	return nInitialValue == 0 || stat.sem_otime != 0 || semctl( nSemId, 0, GETPID ) > 0;
}

enum ECreateResult
{
	k_ECreateDone,
	k_ECreateRestart,
};

// Gives a set we just made its value. A set removed before that (by a process that took it for
// abandoned) asks the caller to start over.
ECreateResult FinishCreated( int32_t nSemId, int nInitialValue, int32_t *pnResult )
{
	if ( ThreadSemaphoreSetValue( nSemId, nInitialValue ) )
	{
		*pnResult = nSemId;
		return k_ECreateDone;
	}
	if ( errno == EINVAL || errno == EIDRM )
		return k_ECreateRestart;
	const int nError = errno;
	ThreadSemaphoreSetRemove( nSemId );
	errno = nError;
	*pnResult = ReportFailure();
	return k_ECreateDone;
}

ECreateResult AwaitCreatorStep( uint32_t unKey, int nInitialValue, bool bAllUsers, bool *pbCreated, int32_t *pnResult )
{
	const key_t key = static_cast< key_t >( unKey );
	const int nMode = SemMode( bAllUsers );
	*pbCreated = false;
	for ( ;; )
	{
		int32_t nSemId = semget( key, 1, 0 );
		if ( nSemId == -1 )
		{
			nSemId = semget( key, 1, IPC_CREAT | IPC_EXCL | nMode );
			if ( nSemId == -1 )
			{
				*pnResult = ReportFailure();
				return k_ECreateDone;
			}
			*pbCreated = true;
			return FinishCreated( nSemId, nInitialValue, pnResult );
		}
		if ( !BIsSetOurs( nSemId, bAllUsers ) )
		{
			*pnResult = ReportFailure();
			return k_ECreateDone;
		}
		for ( int nPoll = 0; nPoll < k_nCreatorPolls; ++nPoll )
		{
			if ( BIsSetReady( nSemId, nInitialValue ) )
			{
				*pnResult = nSemId;
				return k_ECreateDone;
			}
			usleep( k_usCreatorPollInterval );
		}
		if ( BRemoveIfAbandoned( nSemId, unKey ) )
		{
			nSemId = semget( key, 1, IPC_CREAT | IPC_EXCL | nMode );
			if ( nSemId != -1 )
			{
				*pbCreated = true;
				return FinishCreated( nSemId, nInitialValue, pnResult );
			}
		}
	}
}

ECreateResult CreateOrOpenStep( uint32_t unKey, int nInitialValue, bool bAllUsers, bool *pbCreated, int32_t *pnResult )
{
	const key_t key = static_cast< key_t >( unKey );
	const int nMode = SemMode( bAllUsers );
	*pbCreated = false;

	int32_t nSemId = semget( key, 1, IPC_CREAT | IPC_EXCL | nMode );
	if ( nSemId != -1 )
	{
		*pbCreated = true;
		return FinishCreated( nSemId, nInitialValue, pnResult );
	}
	if ( errno != EEXIST )
	{
		*pnResult = ReportFailure();
		return k_ECreateDone;
	}

	nSemId = semget( key, 1, 0 );
	if ( nSemId == -1 )
	{
		// Removed since our create failed: someone else is creating or removing it; wait for them.
		if ( errno == ENOENT )
			return AwaitCreatorStep( unKey, nInitialValue, bAllUsers, pbCreated, pnResult );
		*pnResult = ReportFailure();
		return k_ECreateDone;
	}
	if ( !BIsSetOurs( nSemId, bAllUsers ) )
	{
		*pnResult = ReportFailure();
		return k_ECreateDone;
	}
	if ( !CThreadSyncObject::BIsSemaphoreUnused( nSemId, 0 ) || !BIsSetOurs( nSemId, false ) )
	{
		*pnResult = nSemId;
		return k_ECreateDone;
	}

	// Abandoned by a process that is gone: start afresh rather than inherit its state.
	if ( semctl( nSemId, 0, IPC_RMID ) != 0 )
	{
		*pnResult = nSemId;
		return k_ECreateDone;
	}
	nSemId = semget( key, 1, IPC_CREAT | IPC_EXCL | nMode );
	if ( nSemId != -1 )
	{
		*pbCreated = true;
		return FinishCreated( nSemId, nInitialValue, pnResult );
	}
	if ( errno == EEXIST )
		return AwaitCreatorStep( unKey, nInitialValue, bAllUsers, pbCreated, pnResult );
	*pnResult = ReportFailure();
	return k_ECreateDone;
}
} // namespace

uint32_t ThreadSemaphoreKey( const char *pszName, bool bAllUsers )
{
	uint32_t unCRC = CRC32Continue( 0, pszName, strlen( pszName ) );
	const char *pszUser = bAllUsers ? nullptr : getenv( "USER" );
	if ( pszUser && *pszUser )
		unCRC = CRC32Continue( unCRC, pszUser, strlen( pszUser ) );
	return unCRC;
}

int32_t ThreadSemaphoreSetCreateOrOpen( const char *pszName, int nInitialValue, bool bAllUsers, bool *pbCreated )
{
	*pbCreated = false;
	const uint32_t unKey = ThreadSemaphoreKey( pszName, bAllUsers );
	if ( unKey == k_unUnusableKey )
	{
		errno = EINVAL;
		return -1;
	}
	int32_t nResult = -1;
	for ( int nAttempt = 0; nAttempt < k_nCreateRestarts; ++nAttempt )
	{
		if ( CreateOrOpenStep( unKey, nInitialValue, bAllUsers, pbCreated, &nResult ) == k_ECreateDone )
			return nResult;
	}
	*pbCreated = false;
	return ReportFailure();
}

int32_t ThreadSemaphoreSetAwaitCreator( uint32_t unKey, int nInitialValue, bool bAllUsers, bool *pbCreated )
{
	int32_t nResult = -1;
	for ( int nAttempt = 0; nAttempt < k_nCreateRestarts; ++nAttempt )
	{
		if ( AwaitCreatorStep( unKey, nInitialValue, bAllUsers, pbCreated, &nResult ) == k_ECreateDone )
			return nResult;
	}
	*pbCreated = false;
	return ReportFailure();
}

int32_t ThreadSemaphoreSetOpenLive( const char *pszName, bool bAllUsers )
{
	const uint32_t unKey = ThreadSemaphoreKey( pszName, bAllUsers );
	if ( unKey == k_unUnusableKey )
		return -1;
	const int32_t nSemId = semget( static_cast< key_t >( unKey ), 1, 0 );
	if ( nSemId == -1 || !BIsSetOurs( nSemId, bAllUsers ) )
		return -1;
	if ( CThreadSyncObject::BIsSemaphoreUnused( nSemId, 0 ) )
	{
		BRemoveIfAbandoned( nSemId, unKey );
		return -1;
	}
	return nSemId;
}

bool ThreadSemaphoreSetValue( int32_t nSemId, int nValue )
{
	SemUnion arg;
	arg.nValue = nValue;
	return semctl( nSemId, 0, SETVAL, arg ) == 0;
}

void ThreadSemaphoreSetRemove( int32_t nSemId )
{
	semctl( nSemId, 0, IPC_RMID );
}

bool CThreadSyncObject::BIsSemaphoreUnused( int32_t nSemId, int nPid )
{
	const int nWaiting = semctl( nSemId, 0, GETNCNT );
	const int nWaitingForZero = semctl( nSemId, 0, GETZCNT );
	if ( nWaiting < 0 || nWaitingForZero < 0 || nWaiting + nWaitingForZero != 0 )
		return false;
	const int nLastPid = semctl( nSemId, 0, GETPID );
	if ( nLastPid < 0 )
		return false;
	if ( nLastPid == 0 || nLastPid == nPid )
		return true;
	return kill( nLastPid, 0 ) != 0 && errno == ESRCH;
}
