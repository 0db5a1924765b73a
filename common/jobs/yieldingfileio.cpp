// The yielding file operations: the inline test, the work items of the job path and the pattern they
// share (queue on the current job's manager, wait, give the item up when the wait fails).
#include "common/jobs/yieldingfileio.h"

#include <atomic>
#include <cstring>

#include "common/jobs/jobmgr.h"
#include "common/runtime/workthreadpool.h"
#include "raro1/dirtree.h"
#include "raro1/diskspace.h"
#include "raro1/fileio_path.h"
#include "raro1/fileio_posix.h"
#include "raro1/fileio_save.h"
#include "raro1/filemove.h"
#include "raro1/filereader.h"
#include "raro1/fsquery.h"
#include "raro1/utlbuffer.h"
#include "zuza0/dbg.h"
#include "zuza0/memalloc.h"
#include "zuza0/threadtools_thread.h"
#include "zuza0/validator.h"

namespace
{
// Lets file operations be called from a job whose thread must not block. A public function first
// asks BRunInline; if that allows it, the plain file function is called directly. Otherwise the
// arguments go into a reference-counted work item, BRunOnJobPool queues it and pauses the job, and
// a pool thread runs the item's Process, which leaves its answer in the item's fields. Once
// resumed, the job copies or swaps those fields out and then releases the item. The atomic state
// in the base class decides between a pool thread starting the operation and a job giving it up,
// so results must be read only after the wait succeeded or GiveUp returned.
constexpr uint32_t k_unGivenUpItemPollMs = 25;

bool BRunInline()
{
	// The pool is used only when both hold: the thread must not block and a job is current.
	// BRunOnJobPool relies on the second half, since it uses g_pJobCur without testing it.
	return ThreadMayBlock() || !g_pJobCur;
}

// Every job-path item runs its operation at most once. A job whose wait failed gives the item up:
// an item not yet started never runs its operation, and one already running is waited for, so no
// pool thread still works with what the job takes back (the caller's buffer) once it goes on. The
// completion of a given-up item wakes nobody: the job may by then wait for something else.
class CYieldingFileWorkItem : public CWorkItem
{
public:
	// Final, so that derived items supply Process and cannot bypass the state change that guards
	// it.
	bool ThreadProcess( CWorkThread * ) final
	{
		// Claims the item by moving it from queued to running. If GiveUp got there first, the
		// exchange fails and the item's fields are left alone, because the job has already gone on
		// without the answer.
		int32_t eState = k_eQueued;
		if ( !m_eState.compare_exchange_strong( eState, k_eRunning, std::memory_order_acq_rel ) )
			return false;
		const bool bSucceeded = Process();
		// The release store pairs with the acquire load in GiveUp: a job that sees k_eDone also
		// sees everything Process wrote, including the result fields and the buffer. It must
		// therefore stay after Process.
		m_eState.store( k_eDone, std::memory_order_release );
		return bSucceeded;
	}

	bool DispatchCompletedWorkItem( CJobMgr *pJobMgr ) override
	{
		// Answers true without calling the base class, whose handling would resume the job. The
		// item can still arrive here after the job has released it and moved on.
		if ( m_bGivenUp )
			return true;
		return CWorkItem::DispatchCompletedWorkItem( pJobMgr );
	}

	// The job's thread, after a failed wait. True when the operation ran to its end.
	bool GiveUp()
	{
		// Set before the state is examined, so the completion is silenced in both outcomes: the
		// operation never started, or it was running and finishes late.
		m_bGivenUp = true;
		// Puts the deadline just behind the current server time, so it has already expired. The
		// exchange below, not the deadline, is what guarantees that the operation does not start.
		SetDeadline( CSTime::LServerTimeCur() - 1 );
		int32_t eState = k_eQueued;
		// Exactly one side can move the item out of k_eQueued. If this exchange wins,
		// ThreadProcess will refuse the item, and there is nothing to wait for.
		if ( m_eState.compare_exchange_strong( eState, k_eGivenUp, std::memory_order_acq_rel ) )
			return false;
		// Here the job's thread really does block, because a pool thread is still using the item's
		// data. The state is checked before each sleep: an operation that ends 60 ms after the
		// first check is noticed after the third sleep, at about 75 ms.
		while ( m_eState.load( std::memory_order_acquire ) != k_eDone )
			ThreadSleep( k_unGivenUpItemPollMs );
		return true;
	}

protected:
	// The operation, on a pool thread; its answer selects the pool's statistics counter.
	virtual bool Process() = 0;

private:
	static constexpr int32_t k_eQueued = 0;
	static constexpr int32_t k_eRunning = 1;
	static constexpr int32_t k_eDone = 2;
	static constexpr int32_t k_eGivenUp = 3;

	// Moves from queued to running to done, or from queued to given up; no transition leads back,
	// so an item cannot be reused for a second run.
	std::atomic< int32_t > m_eState{ k_eQueued };
	// A plain bool is enough because ThreadProcess never looks at it; the pool side decides by
	// m_eState alone.
	bool m_bGivenUp = false;
};

// The file name and data block that the load and save items hold.
void ValidateFileAndData( CValidator &validator, const char *pchClass, const void *pvItem, const char *pchName, CUtlString &strFilename,
	const CUtlBuffer &bufData )
{
	// The claims between Push and Pop are booked under this item. A name or buffer without storage
	// is skipped, so ClaimMemory is not handed a null pointer.
	validator.Push( pchClass, pvItem, pchName );
	if ( const char *pchText = strFilename.Access() )
		validator.ClaimMemory( pchText );
	if ( bufData.Base() )
		validator.ClaimMemory( bufData.Base() );
	validator.Pop();
}

// Queues the item on the current job's manager and pauses the job until it has run. After a failed
// wait the item is given up (and, when it was running, has finished).
bool BRunOnJobPool( CYieldingFileWorkItem *pItem, const char *pchWaitReason, bool *pbRanAfterFailure = nullptr )
{
	CJob *pJob = g_pJobCur;
	// The job ID has to be in place before AddWorkItem, since a pool thread may take and finish
	// the item as soon as it is queued.
	pItem->SetJobID( pJob->GetJobID().ToUint64() );
	// A pool that takes nothing (no thread could be made for it) fails the call at once.
	if ( pJob->GetJobMgr().AddWorkItem( pItem ) && pJob->BYieldingWaitForSubmittedWork( pchWaitReason, nullptr, k_GIDNil ) )
		return true;
	// Reached when the pool refused the item as well as when the wait failed. A refused item is
	// still in k_eQueued, so GiveUp returns false at once without sleeping.
	const bool bRan = pItem->GiveUp();
	// Written only on failure. A caller that passes a pointer must preset the value it wants to
	// see after a successful wait.
	if ( pbRanAfterFailure )
		*pbRanAfterFailure = bRan;
	return false;
}

class CWorkItemLoadFileIntoBuffer final : public CYieldingFileWorkItem
{
public:
	CWorkItemLoadFileIntoBuffer( const char *pchFilename, bool bText, int nReaderFlags )
		: m_strFilename( pchFilename ), m_bText( bText ), m_nReaderFlags( nReaderFlags )
	{
	}
	const char *GetWorkItemClassName() const override { return "CWorkItemLoadFileIntoBuffer"; }
	const char *GetThreadProcessName() const override { return "CWorkItemLoadFileIntoBuffer::ThreadProcess"; }
	void Validate( CValidator &validator, const char *pchName ) override
	{
		ValidateFileAndData( validator, "CWorkItemLoadFileIntoBuffer", this, pchName, m_strFilename, m_bufData );
	}

	CUtlString m_strFilename;
	bool m_bText;
	int32_t m_nReaderFlags;
	// The pool thread loads into this buffer and not into the caller's, so an abandoned or failed
	// load cannot leave partial data there.
	CUtlBuffer m_bufData;
	bool m_bResult = false;

protected:
	bool Process() override
	{
		m_bResult = BLoadFileIntoBuffer( m_strFilename.Get(), m_bufData, m_bText, uint32_t( m_nReaderFlags ) );
		return m_bResult;
	}
};

class CWorkItemSaveBufferToFile final : public CYieldingFileWorkItem
{
public:
	CWorkItemSaveBufferToFile( const char *pchFilename, int nSaveFlags ) : m_strFilename( pchFilename ), m_nSaveFlags( nSaveFlags ) {}
	const char *GetWorkItemClassName() const override { return "CWorkItemSaveBufferToFile"; }
	const char *GetThreadProcessName() const override { return "CWorkItemSaveBufferToFile::ThreadProcess"; }
	void Validate( CValidator &validator, const char *pchName ) override
	{
		ValidateFileAndData( validator, "CWorkItemSaveBufferToFile", this, pchName, m_strFilename, m_bufData );
	}

	CUtlString m_strFilename;
	int32_t m_nSaveFlags;
	CUtlBuffer m_bufData;
	uint32_t m_unError = k_EFileIOErrorNone;
	bool m_bResult = false;

protected:
	bool Process() override
	{
		m_bResult = BSaveBufferToFile( m_bufData, m_strFilename.Get(), uint32_t( m_nSaveFlags ) );
		// errno belongs to the thread that made the failing call and later calls may overwrite it,
		// so it is translated here, on the pool thread and directly after the save.
		if ( !m_bResult )
			m_unError = FileIOErrorFromErrno();
		return m_bResult;
	}
};

// One or two path arguments, one operation and its answer; named after the operation.
class CWorkItemYieldingFileIO final : public CYieldingFileWorkItem
{
public:
	CWorkItemYieldingFileIO( const char *pchJobName, bool ( *pfnOperation1 )( const char * ), bool ( *pfnOperation2 )( const char *, const char * ),
		const char *pchArg1, const char *pchArg2 )
		: m_pchJobName( pchJobName ), m_pfnOperation1( pfnOperation1 ), m_pfnOperation2( pfnOperation2 ), m_strArg1( pchArg1 ), m_strArg2( pchArg2 )
	{
	}
	const char *GetWorkItemClassName() const override { return m_pchJobName; }
	const char *GetThreadProcessName() const override { return m_pchJobName; }
	void Validate( CValidator &validator, const char *pchName ) override
	{
		validator.Push( "CWorkItemYieldingFileIO", this, pchName );
		for ( CUtlString *pString : { &m_strArg1, &m_strArg2 } )
		{
			if ( const char *pchText = pString->Access() )
				validator.ClaimMemory( pchText );
		}
		validator.Pop();
	}

	bool m_bResult = false;

protected:
	bool Process() override
	{
		// The two-path pointer selects the form: when it is null, the one-path operation is called
		// with the first argument alone. Exactly one of the two pointers is set by the callers of
		// BRunFileIo.
		m_bResult = m_pfnOperation2 ? m_pfnOperation2( m_strArg1.Get(), m_strArg2.Get() ) : m_pfnOperation1( m_strArg1.Get() );
		// A false answer, such as a file that does not exist, is a valid result and not a failed
		// item. The answer travels in m_bResult, while the return value only affects the
		// statistics.
		return true;
	}

private:
	// Only the pointer is kept, so the text must outlive the item, which may itself outlive the
	// call after a failed wait. String literals meet this.
	const char *m_pchJobName;
	bool ( *m_pfnOperation1 )( const char * );
	bool ( *m_pfnOperation2 )( const char *, const char * );
	CUtlString m_strArg1;
	CUtlString m_strArg2;
};

class CWorkItemGetFreeDiskSpace final : public CYieldingFileWorkItem
{
public:
	explicit CWorkItemGetFreeDiskSpace( const char *pchPath ) : m_strPath( pchPath ) {}
	const char *GetWorkItemClassName() const override { return "CWorkItemGetFreeDiskSpace"; }
	const char *GetThreadProcessName() const override { return "CWorkItemGetFreeDiskSpace::ThreadProcess"; }

	CUtlString m_strPath;
	// The sizes start at zero so that the job never copies out indeterminate values if the query
	// fails without writing them.
	int64_t m_cubAvailable = 0;
	int64_t m_cubTotal = 0;
	int64_t m_cubFree = 0;
	bool m_bResult = false;

protected:
	bool Process() override
	{
		m_bResult = BGetFreeDiskSpace( m_strPath.Get(), &m_cubAvailable, &m_cubTotal, &m_cubFree );
		return m_bResult;
	}
};

class CWorkItemGetAvailableDrives final : public CYieldingFileWorkItem
{
public:
	// At least one byte is allocated: a cubBuffer of 0 or -5 gives a 1-byte block, where a
	// negative value converted to size_t would ask for an enormous one. m_cubBuffer keeps the
	// value as passed.
	explicit CWorkItemGetAvailableDrives( int cubBuffer )
		: m_cubBuffer( cubBuffer ),
		  m_pchBuffer( static_cast< char * >( g_pMemAllocKestrel()->Alloc( size_t( cubBuffer > 0 ? cubBuffer : 1 ), __FILE__, __LINE__ ) ) )
	{
		// The job copies back all cubBuffer bytes, not just those written. With a 32-byte buffer
		// and 7 bytes written, the other 25 reach the caller as zeros instead of old heap
		// contents.
		memset( m_pchBuffer, 0, size_t( cubBuffer > 0 ? cubBuffer : 1 ) );
	}
	~CWorkItemGetAvailableDrives() override { g_pMemAllocKestrel()->Free( m_pchBuffer, __FILE__, __LINE__ ); }
	const char *GetWorkItemClassName() const override { return "CWorkItemGetAvailableDrives"; }
	const char *GetThreadProcessName() const override { return "CWorkItemGetAvailableDrives::ThreadProcess"; }
	void Validate( CValidator &validator, const char *pchName ) override
	{
		validator.Push( "CWorkItemGetAvailableDrives", this, pchName );
		validator.ClaimMemory( m_pchBuffer );
		validator.Pop();
	}

	int32_t m_cubBuffer;
	int32_t m_nResult = 0;
	char *m_pchBuffer;

protected:
	bool Process() override
	{
		// The count is kept apart from the return value, so finding no drives does not count as a
		// failed item.
		m_nResult = int32_t( GetAvailableDrives( m_pchBuffer, m_cubBuffer ) );
		return true;
	}
};

class CWorkItemSetFileSize final : public CYieldingFileWorkItem
{
public:
	CWorkItemSetFileSize( const char *pchPath, int64_t cubSize ) : m_strPath( pchPath ), m_cubSize( cubSize ) {}
	const char *GetWorkItemClassName() const override { return "CWorkItemSetFileSize"; }
	const char *GetThreadProcessName() const override { return "CWorkItemSetFileSize::ThreadProcess"; }

	CUtlString m_strPath;
	int64_t m_cubSize;
	bool m_bResult = false;

protected:
	bool Process() override
	{
		m_bResult = BSetFileSize( m_strPath.Get(), uint64_t( m_cubSize ) );
		return true;
	}
};

class CWorkItemMoveFileWithCreateDirectory final : public CYieldingFileWorkItem
{
public:
	CWorkItemMoveFileWithCreateDirectory( const char *pchSource, const char *pchDest, bool bSkipRename )
		: m_strSource( pchSource ), m_strDest( pchDest ), m_bSkipRename( bSkipRename )
	{
	}
	const char *GetWorkItemClassName() const override { return "CWorkItemMoveFileWithCreateDirectory"; }
	const char *GetThreadProcessName() const override { return "CWorkItemMoveFileWithCreateDirectory::ThreadProcess"; }

	CUtlString m_strSource;
	CUtlString m_strDest;
	bool m_bSkipRename;
	bool m_bResult = false;

protected:
	bool Process() override
	{
		m_bResult = BMoveFileWithCreateDirectory( m_strSource.Get(), m_strDest.Get(), m_bSkipRename );
		return true;
	}
};

class CWorkItemGetFileSystemStableId final : public CYieldingFileWorkItem
{
public:
	explicit CWorkItemGetFileSystemStableId( const char *pchPath ) : m_strPath( pchPath ) {}
	const char *GetWorkItemClassName() const override { return "CWorkItemGetFileSystemStableId"; }
	const char *GetThreadProcessName() const override { return "CWorkItemGetFileSystemStableId::ThreadProcess"; }

	CUtlString m_strPath;
	CUtlString m_strFileSystemId;

protected:
	bool Process() override
	{
		m_strFileSystemId = GetFileSystemStableId( m_strPath.Get() );
		return true;
	}
};

bool BRunFileIo( const char *pchJobName, bool ( *pfnOperation1 )( const char * ), bool ( *pfnOperation2 )( const char *, const char * ),
	const char *pchArg1, const char *pchArg2 )
{
	CWorkItemYieldingFileIO *pItem = new CWorkItemYieldingFileIO( pchJobName, pfnOperation1, pfnOperation2, pchArg1, pchArg2 );
	// The short circuit means m_bResult counts only after a successful wait. An unlink that was
	// already running when the wait failed may have removed the file, yet the answer is false;
	// callers cannot take false as proof that nothing happened.
	const bool bResult = BRunOnJobPool( pItem, "BYieldingFileIo" ) && pItem->m_bResult;
	pItem->Release();
	return bResult;
}
} // namespace

bool BYieldingLoadFileIntoBuffer( const char *pchFilename, CUtlBuffer &buf, bool bText, int nReaderFlags )
{
	if ( BRunInline() )
		return BLoadFileIntoBuffer( pchFilename, buf, bText, uint32_t( nReaderFlags ) );
	// Sets the caller's buffer mode before the job pauses, so it is visible during the wait and
	// stays changed even if the load fails. Only the contents are protected from a failure.
	buf.SetBufferMode( bText, bText );
	CWorkItemLoadFileIntoBuffer *pItem = new CWorkItemLoadFileIntoBuffer( pchFilename, bText, nReaderFlags );
	// A load that failed on the pool thread leaves the caller's buffer as it was.
	const bool bResult = BRunOnJobPool( pItem, "BYieldingLoadFileIntoBuffer" ) && pItem->m_bResult;
	// The swap hands over the loaded data, and the caller's old contents go away with the item.
	if ( bResult )
		buf.Swap( pItem->m_bufData );
	pItem->Release();
	return bResult;
}

bool BYieldingSaveBufferToFile( CUtlBuffer &buf, const char *pchFilename, int nSaveFlags, uint32_t *pError )
{
	if ( BRunInline() )
	{
		const bool bSaved = BSaveBufferToFile( buf, pchFilename, uint32_t( nSaveFlags ) );
		// errno means nothing after a success.
		const uint32_t unError = bSaved ? uint32_t( k_EFileIOErrorNone ) : uint32_t( FileIOErrorFromErrno() );
		if ( pError )
			*pError = unError;
		if ( !bSaved )
			AssertMsg( false, "BYieldingSaveBufferToFile inline failed (%u)", unError );
		return bSaved;
	}

	CWorkItemSaveBufferToFile *pItem = new CWorkItemSaveBufferToFile( pchFilename, nSaveFlags );
	// The item takes over the data for the duration of the save, so the caller's buffer is empty
	// while the job waits. Other code that can reach the buffer must not use it as if it still
	// held the data.
	pItem->m_bufData.Swap( buf );
	// Preset to true because BRunOnJobPool leaves it alone on success, when the item has certainly
	// run.
	bool bRan = true;
	const bool bWaited = BRunOnJobPool( pItem, "BYieldingSaveBufferToFile", &bRan );
	// Done on every outcome, so the caller gets its data back even after a failure. This is sound
	// only because GiveUp has by now either prevented the save or waited for it to end.
	buf.Swap( pItem->m_bufData );
	// A save that never started reports k_EFileIOErrorCanceled. One that finished after the wait
	// failed reports its own error, which can be k_EFileIOErrorNone although the function returns
	// false: the file was written, but too late for the wait.
	const uint32_t unError = bRan ? pItem->m_unError : uint32_t( k_EFileIOErrorCanceled );
	if ( pError )
		*pError = unError;
	const bool bResult = bWaited && pItem->m_bResult;
	if ( !bResult )
		AssertMsg( false, "BYieldingSaveBufferToFile async failed (%u)", unError );
	pItem->Release();
	return bResult;
}

bool BYieldingFileIo( bool ( *pfnOperation )( const char * ), const char *pchJobName, const char *pchArg )
{
	if ( BRunInline() )
		return pfnOperation( pchArg );
	// The null second operation is what makes the item's Process choose the one-path call.
	return BRunFileIo( pchJobName, pfnOperation, nullptr, pchArg, nullptr );
}

bool BYieldingFileIo( bool ( *pfnOperation )( const char *, const char * ), const char *pchJobName, const char *pchArg1, const char *pchArg2 )
{
	if ( BRunInline() )
		return pfnOperation( pchArg1, pchArg2 );
	return BRunFileIo( pchJobName, nullptr, pfnOperation, pchArg1, pchArg2 );
}

bool BYieldingGetFreeDiskSpace( const char *pchPath, int64_t *pAvailable, int64_t *pTotal, int64_t *pFree )
{
	if ( BRunInline() )
		return BGetFreeDiskSpace( pchPath, pAvailable, pTotal, pFree );
	CWorkItemGetFreeDiskSpace *pItem = new CWorkItemGetFreeDiskSpace( pchPath );
	const bool bWaited = BRunOnJobPool( pItem, "BYieldingGetFreeDiskSpace" );
	// After a completed wait the outputs are written even if the query answered false, so the
	// return value must be checked before using them. A failed wait leaves them untouched.
	// pAvailable must not be null here, unlike the other two.
	if ( bWaited )
	{
		*pAvailable = pItem->m_cubAvailable;
		if ( pTotal )
			*pTotal = pItem->m_cubTotal;
		if ( pFree )
			*pFree = pItem->m_cubFree;
	}
	const bool bResult = bWaited && pItem->m_bResult;
	pItem->Release();
	return bResult;
}

int YieldingGetAvailableDrives( char *pchBuffer, int cubBuffer )
{
	if ( BRunInline() )
		return int( GetAvailableDrives( pchBuffer, cubBuffer ) );
	CWorkItemGetAvailableDrives *pItem = new CWorkItemGetAvailableDrives( cubBuffer );
	int nResult = 0;
	if ( BRunOnJobPool( pItem, "YieldingGetAvailableDrives" ) )
	{
		// The guard keeps a negative size from becoming a huge size_t. If the wait failed, the
		// caller's buffer is not touched and the count stays 0.
		if ( cubBuffer > 0 )
			memcpy( pchBuffer, pItem->m_pchBuffer, size_t( cubBuffer ) );
		nResult = pItem->m_nResult;
	}
	// Must follow the last read of the item's fields, since dropping this reference may destroy
	// the item and its buffer.
	pItem->Release();
	return nResult;
}

bool BYieldingSetFileSize( const char *pchPath, int64_t cubSize )
{
	if ( BRunInline() )
		return BSetFileSize( pchPath, uint64_t( cubSize ) );
	CWorkItemSetFileSize *pItem = new CWorkItemSetFileSize( pchPath, cubSize );
	const bool bResult = BRunOnJobPool( pItem, "BYieldingSetFileSize" ) && pItem->m_bResult;
	pItem->Release();
	return bResult;
}

bool BYieldingMoveFileWithCreateDirectory( const char *pchSource, const char *pchDest, bool bSkipRename )
{
	if ( BRunInline() )
		return BMoveFileWithCreateDirectory( pchSource, pchDest, bSkipRename );
	CWorkItemMoveFileWithCreateDirectory *pItem = new CWorkItemMoveFileWithCreateDirectory( pchSource, pchDest, bSkipRename );
	const bool bResult = BRunOnJobPool( pItem, "BYieldingMoveFileWithCreateDirectory" ) && pItem->m_bResult;
	pItem->Release();
	return bResult;
}

CUtlString YieldingGetFileSystemStableId( const char *pchPath )
{
	if ( BRunInline() )
		return GetFileSystemStableId( pchPath );
	CWorkItemGetFileSystemStableId *pItem = new CWorkItemGetFileSystemStableId( pchPath );
	CUtlString strResult;
	// Without a successful wait the string stays empty, even if the query ran to its end
	// meanwhile.
	if ( BRunOnJobPool( pItem, "YieldingGetFileSystemStableId" ) )
		strResult = pItem->m_strFileSystemId;
	pItem->Release();
	return strResult;
}

bool BYieldingIsSameFilesystem( const char *pchPath1, const char *pchPath2 )
{
	// The signature of BIsSameFilesystem selects the two-path overload.
	return BYieldingFileIo( BIsSameFilesystem, "BIsSameFilesystem Yielding IO Job", pchPath1, pchPath2 );
}

// The one-path operations: each runs inline or as its job's work item under the operation's name.
#define YIELDING_PATH_OPERATION( YieldingName, Operation ) \
	bool YieldingName( const char *pchPath ) { return BYieldingFileIo( Operation, #Operation " Yielding IO Job", pchPath ); }
// Expands to a function that passes the operation and a name built by stringizing it, here
// "BIsValidDirectory Yielding IO Job". The name is a literal, so the item may keep its pointer. An
// operation added to this list must take one const char * and return bool.
YIELDING_PATH_OPERATION( BYieldingIsValidDirectory, BIsValidDirectory )
YIELDING_PATH_OPERATION( BYieldingIsDirectoryWritable, BIsDirectoryWritable )
YIELDING_PATH_OPERATION( BYieldingFilesystemAllowsExecution, BFilesystemAllowsExecution )
YIELDING_PATH_OPERATION( BYieldingCreateDirectory, BCreateDirectory )
YIELDING_PATH_OPERATION( BYieldingCreateDirRecursive, CreateDirRecursive )
YIELDING_PATH_OPERATION( BYieldingRemoveDirectoryRecursive, BRemoveDirectoryRecursive )
YIELDING_PATH_OPERATION( BYieldingFileExists, BFileExists )
YIELDING_PATH_OPERATION( BYieldingIsFixedDisk, BIsFixedDisk )
YIELDING_PATH_OPERATION( BYieldingUnlinkFile, UnlinkFile )
YIELDING_PATH_OPERATION( BYieldingRemoveDirectory, BRemoveDirectory )
#undef YIELDING_PATH_OPERATION
