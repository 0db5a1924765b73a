// The directory watchers: the polling thread's walk over the tree, the changed-file list, and the
// digests of the contents variant.
#include "raro1/dirwatcher.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "raro1/diriterator.h"
#include "raro1/pathstring.h"
#include "raro1/utlvector.h"
#include "strata/strtools.h"
#include "zuza0/dbg.h"
#include "zuza0/threadtools_sync.h"
#include "zuza0/threadtools_thread.h"
#include "zuza0/validator.h"

namespace
{
// Milliseconds between two passes, and the value that SetPollIntervalForTesting( 0 ) restores.
constexpr uint32_t k_msPollInterval = 2000;
constexpr int k_cchWatchPath = 4096;

// One value for all watchers in the process. It is atomic because polling threads read it while
// another thread may store it; a new value counts from the next pause, not the one already
// running.
std::atomic< uint32_t > s_msPollInterval{ k_msPollInterval };

// Holds the mutex until the end of the enclosing block, so the early returns in Visit and
// AddFileChange release it too. A copy would unlock the mutex a second time, hence the deleted
// copy operations.
class CWatcherLock
{
public:
	explicit CWatcherLock( KestrelThreadTools::CThreadMutex &mutex ) : m_mutex( mutex ) { m_mutex.Lock(); }
	~CWatcherLock() { m_mutex.Unlock(); }
	CWatcherLock( const CWatcherLock & ) = delete;
	CWatcherLock &operator=( const CWatcherLock & ) = delete;

private:
	KestrelThreadTools::CThreadMutex &m_mutex;
};

// Calls fnFile( full path, iterator ) for every file below the root, directories taken from a stack,
// while fnGoOn() holds (asked between entries). Links are not followed into.
template < typename FnFile, typename FnGoOn >
void WalkFiles( const char *pszRoot, FnFile &&fnFile, FnGoOn &&fnGoOn )
{
	CUtlVector< CUtlString > stack;
	stack.Append( CUtlString( pszRoot ) );
	while ( stack.Count() > 0 && fnGoOn() )
	{
		// Taken as a copy, because the element is removed on the next line and later appends may
		// move the stack's storage.
		const CUtlString dir = stack[ stack.Count() - 1 ];
		stack.Remove( stack.Count() - 1 );
		CDirIterator it( dir.Get(), "*" );
		while ( fnGoOn() && it.BNextFile() )
		{
			// Each path is the root's text followed by entry names, which is what lets Visit cut
			// the root off by its length.
			char szPath[ k_cchWatchPath ];
			Q_snprintf( szPath, sizeof( szPath ), "%s/%s", dir.Get(), it.CurrentFileName() );
			if ( it.BCurrentIsDir() )
				stack.Append( CUtlString( szPath ) );
			else
				fnFile( szPath, it );
		}
	}
}

void ValidateString( CValidator &validator, const CUtlString &str, const char *pchName )
{
	validator.Push( "CUtlString", &str, pchName );
	// The cast only reaches the non-const Access() for the buffer's address; the string is not
	// changed.
	validator.ClaimMemory( const_cast< CUtlString & >( str ).Access() );
	validator.Pop();
}
} // namespace

// The thread that walks the tree between pauses and reports changed files to its watcher.
class CDirWatcherPollingThread : public KestrelThreadTools::CThread
{
public:
	// The watcher is borrowed, not owned: it has to outlive this thread, which StopWatching
	// ensures by joining before it returns.
	explicit CDirWatcherPollingThread( CDirWatcher *pWatcher ) : m_pWatcher( pWatcher )
	{
		if ( !pWatcher )
			KESTREL_ASSERT_BREAK_IF( AssertFailed( __FILE__, __LINE__, "pWatcher != NULL" ) );
		SetName( "Kestrel - DirWatcher" );
	}

	// Ends the current pause at once; the walk stops at its next entry.
	void RequestExit()
	{
		// The flag is stored before the event is set, because Run tests it right after waking. In
		// the other order the thread could wake, still read false and begin a whole walk.
		m_bExit.store( true );
		m_evWake.Set();
	}

	int GetCompletedPasses() const { return m_cPasses.load(); }

	void Validate( CValidator &validator, const char *pchName )
	{
		validator.Push( "CDirWatcherPollingThread", this, pchName );
		// The watcher's mutex guards this map as well, since Visit may be inserting on the polling
		// thread. The caller must not be holding it.
		CWatcherLock lock( m_pWatcher->m_mutex );
		m_mapFileTimes.Validate( validator, "m_mapFileTimes" );
		for ( int i = m_mapFileTimes.FirstInOrder(); i != m_mapFileTimes.InvalidIndex(); i = m_mapFileTimes.NextInOrder( i ) )
			ValidateString( validator, m_mapFileTimes.Key( i ), "m_mapFileTimes.Key( i )" );
		validator.Pop();
	}

protected:
	int Run() override
	{
		if ( !m_pWatcher || m_bExit.load() )
			return 0;
		// A reference read without the lock is enough: the directory is set before the thread
		// starts, and SetDirToWatch returns early for as long as the thread exists.
		const CUtlString &root = m_pWatcher->m_strDirectory;
		for ( bool bFirstPass = true; !m_bExit.load(); bFirstPass = false )
		{
			// The pause comes before the walk, so the first pass runs one interval after the start
			// and takes the tree as it then is for the starting state.
			m_evWake.Wait( CDirWatcher::GetPollInterval() );
			if ( m_bExit.load() )
				break;
			WalkFiles(
				root.Get(), [ & ]( const char *pszPath, const CDirIterator &it ) { Visit( pszPath, it, bFirstPass, root ); },
				[ this ] { return !m_bExit.load(); } );
			++m_cPasses;
		}
		return 0;
	}

private:
	// Compares the file's time with the recorded one and passes on what is new or different,
	// except in the first pass, which only records. Only files found by the walk get here, so a
	// deletion is not reported.
	void Visit( const char *pszPath, const CDirIterator &it, bool bFirstPass, const CUtlString &root )
	{
		// The file's own time, to the nanosecond: a change is reported once, in the pass that sees it.
		const int64_t nTime = it.CurrentFileWriteTimeNanoseconds();
		{
			// This block ends before AddFileChange is called, because that method takes the same
			// mutex itself.
			CWatcherLock lock( m_pWatcher->m_mutex );
			const int i = m_mapFileTimes.Find( CUtlString( pszPath ) );
			if ( i != m_mapFileTimes.InvalidIndex() )
			{
				// Tested for equality, not for being later, so a file put back with an older time
				// also counts as changed.
				if ( m_mapFileTimes[ i ] == nTime )
					return;
				m_mapFileTimes[ i ] = nTime;
			}
			else
			{
				m_mapFileTimes.Insert( CUtlString( pszPath ), nTime );
			}
		}
		if ( bFirstPass )
			return;
		// With the root /data, the path /data/sub/a.txt is first cut to /sub/a.txt and then, past
		// the slash, to sub/a.txt.
		const char *pszRelative = pszPath + root.Length();
		if ( *pszRelative == '/' )
			++pszRelative;
		m_pWatcher->AddFileChange( pszRelative );
	}

	CDirWatcher *m_pWatcher;
	std::atomic< bool > m_bExit{ false };
	std::atomic< int > m_cPasses{ 0 };
	CThreadEvent m_evWake;
	// Full path to last seen time, guarded by the watcher's m_mutex. Entries of deleted files
	// stay.
	CUtlMap< CUtlString, int64_t > m_mapFileTimes;
};

// ---------------------------------------------------------------------------------------------
// CDirWatcher

void CDirWatcher::SetPollIntervalForTesting( uint32_t unMilliseconds )
{
	s_msPollInterval.store( unMilliseconds ? unMilliseconds : k_msPollInterval );
}

uint32_t CDirWatcher::GetPollInterval()
{
	return s_msPollInterval.load();
}

int CDirWatcher::GetCompletedPassesForTesting() const
{
	return m_pthreadWatcher ? m_pthreadWatcher->GetCompletedPasses() : 0;
}

CDirWatcher::CDirWatcher() = default;

CDirWatcher::~CDirWatcher()
{
	StopWatching();
}

// The order matters: ask the thread to end, wait until it has, then free the object it was running
// in. Without a thread it does nothing, so repeated calls and the second one from the base
// destructor are harmless.
void CDirWatcher::StopWatching()
{
	if ( !m_pthreadWatcher )
		return;
	m_pthreadWatcher->RequestExit();
	m_pthreadWatcher->Join();
	delete m_pthreadWatcher;
	m_pthreadWatcher = nullptr;
}

void CDirWatcher::SetDirToWatch( const char *pszPath )
{
	if ( !pszPath || !*pszPath || m_pthreadWatcher )
		return;
	const CPathString path( pszPath, static_cast< const char * >( nullptr ) );
	// Must be set before Start, since Run refers to this string without a lock.
	m_strDirectory = path.GetAbsolutePath();
	m_pthreadWatcher = new CDirWatcherPollingThread( this );
	if ( !m_pthreadWatcher->Start() )
	{
		// The system refused the thread (Start logged why): nothing watches, and a later call may.
		delete m_pthreadWatcher;
		m_pthreadWatcher = nullptr;
	}
}

// Keeps one entry per name regardless of case, with the first spelling and place: A.txt followed
// by a.TXT leaves just A.txt. Once GetChangedFile has taken the entry out, the name can be added
// again.
void CDirWatcher::AddFileChange( const char *pszFile )
{
	CWatcherLock lock( m_mutex );
	for ( int i = m_listChangedFiles.Head(); i != m_listChangedFiles.InvalidIndex(); i = m_listChangedFiles.Next( i ) )
	{
		if ( m_listChangedFiles[ i ].BEqualsCaseless( pszFile ) )
			return;
	}
	m_listChangedFiles.AddAtTail( CUtlString( pszFile ) );
}

// Hands out the oldest entry and removes it; when the list is empty, sOut is left alone.
bool CDirWatcher::GetChangedFile( CUtlString &sOut )
{
	CWatcherLock lock( m_mutex );
	const int iHead = m_listChangedFiles.Head();
	if ( iHead == m_listChangedFiles.InvalidIndex() )
		return false;
	sOut = static_cast< CUtlString && >( m_listChangedFiles[ iHead ] );
	m_listChangedFiles.Remove( iHead );
	return true;
}

void CDirWatcher::Validate( CValidator &validator, const char *pchName )
{
	validator.Push( "CDirWatcher", this, pchName );
	{
		// Released before the thread's own Validate below, which locks the same mutex.
		CWatcherLock lock( m_mutex );
		m_listChangedFiles.Validate( validator, "m_listChangedFiles" );
		for ( int i = m_listChangedFiles.Head(); i != m_listChangedFiles.InvalidIndex(); i = m_listChangedFiles.Next( i ) )
			ValidateString( validator, m_listChangedFiles[ i ], "Element( i )" );
	}
	ValidateString( validator, m_strDirectory, "m_strDirectory" );
	if ( m_pthreadWatcher )
	{
		validator.ClaimMemory( m_pthreadWatcher );
		m_pthreadWatcher->Validate( validator, "m_pthreadWatcher" );
	}
	validator.Pop();
}

// ---------------------------------------------------------------------------------------------
// CDirContentsWatcher

CDirContentsWatcher::~CDirContentsWatcher()
{
	// The thread has to end here rather than in the base destructor: by then the digests and the
	// watch path, which AddFileChange uses on that thread, would already be destroyed.
	StopWatching();
}

void CDirContentsWatcher::SetDirToWatch( const char *pszPath )
{
	// While watching, the digests belong to the polling thread.
	if ( !pszPath || !*pszPath || m_pthreadWatcher )
		return;
	// Kept normalised, so the walk's paths and the ones rebuilt from relative names are the same keys.
	const CPathString path( pszPath, static_cast< const char * >( nullptr ) );
	m_strWatchPath = path.GetAbsolutePath();
	// Runs on the caller's thread before polling starts, so the map needs no lock. Should the
	// thread be refused, a later call hashes the tree again and replaces the entries.
	WalkFiles(
		m_strWatchPath.Get(),
		[ this ]( const char *pszFile, const CDirIterator & ) {
			FileWatchData data;
			// A file that cannot be hashed gets no entry, so its first notification counts as a
			// change.
			if ( ComputeSHA1OfFile( pszFile, &data.m_digest ) )
				m_mapFileWatchData.InsertOrReplace( CUtlString( pszFile ), data );
		},
		[] { return true; } );
	CDirWatcher::SetDirToWatch( pszPath );
}

// Hashes the named file again and drops the notification when the digest equals the recorded one.
// The file is read before the lock is taken, so a long read does not hold up the owner's thread.
void CDirContentsWatcher::AddFileChange( const char *pszFile )
{
	const CPathString fullPath( pszFile, m_strWatchPath );
	const CUtlString key( fullPath.GetAbsolutePath() );
	FileWatchData data;
	const bool bHashed = ComputeSHA1OfFile( key.Get(), &data.m_digest );
	bool bUnchanged = false;
	{
		// Locked only against a validation walk on the owner's thread.
		CWatcherLock lock( m_mutex );
		const int i = m_mapFileWatchData.Find( key );
		if ( !bHashed )
		{
			// A file that can no longer be read loses its digest but is still reported; when it is
			// readable again it is treated as new.
			if ( i != m_mapFileWatchData.InvalidIndex() )
				m_mapFileWatchData.RemoveAt( i );
		}
		else if ( i == m_mapFileWatchData.InvalidIndex() )
		{
			m_mapFileWatchData.Insert( key, data );
		}
		else if ( memcmp( m_mapFileWatchData[ i ].m_digest, data.m_digest, sizeof( data.m_digest ) ) == 0 )
		{
			bUnchanged = true;
		}
		else
		{
			memcpy( m_mapFileWatchData[ i ].m_digest, data.m_digest, sizeof( data.m_digest ) );
		}
	}
	if ( bUnchanged )
	{
		fprintf( stderr, "File change notification for %s but no file contents changed based on hash\n", pszFile );
		return;
	}
	CDirWatcher::AddFileChange( pszFile );
}

void CDirContentsWatcher::Validate( CValidator &validator, const char *pchName )
{
	validator.Push( "CDirContentsWatcher", this, pchName );
	CDirWatcher::Validate( validator, "CDirWatcher" );
	ValidateString( validator, m_strWatchPath, "m_strWatchPath" );
	// Taken only after the base Validate has returned, because that one locks and releases the
	// same mutex.
	CWatcherLock lock( m_mutex );
	m_mapFileWatchData.Validate( validator, "m_mapFileWatchData" );
	for ( int i = m_mapFileWatchData.FirstInOrder(); i != m_mapFileWatchData.InvalidIndex(); i = m_mapFileWatchData.NextInOrder( i ) )
		ValidateString( validator, m_mapFileWatchData.Key( i ), "m_mapFileWatchData.Key( i )" );
	validator.Pop();
}
