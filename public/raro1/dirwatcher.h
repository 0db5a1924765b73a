// CDirWatcher: watches a directory tree by polling. A background thread ("Kestrel - DirWatcher") walks
// the tree every two seconds and hands over the files whose modification time changed since it last
// looked; they wait, relative to the root, each name once (letter case ignored), until the owner takes
// them with GetChangedFile. The first pass only records; deleted files are never reported.
// CDirContentsWatcher also keeps every file's SHA-1 and drops notifications whose contents are the same.
// The owner's thread and the polling thread meet only in the changed-file list, which is locked.
#pragma once

#include <cstdint>

#include "raro1/sha1.h"
#include "raro1/utllinkedlist.h"
#include "raro1/utlmap.h"
#include "raro1/utlstring.h"
#include "zuza0/threadtools_mutex.h"

class CValidator;
class CDirWatcherPollingThread;

class CDirWatcher
{
public:
	CDirWatcher();
	virtual ~CDirWatcher();
	CDirWatcher( const CDirWatcher & ) = delete;
	CDirWatcher &operator=( const CDirWatcher & ) = delete;

	// Starts watching the tree at the path (normalised); a null or empty path, or a second call while
	// watching, changes nothing. When the system refuses the polling thread nothing is watched (the
	// refusal is logged) and a later call tries again.
	virtual void SetDirToWatch( const char *pszPath );
	bool BWatching() const { return m_pthreadWatcher != nullptr; }
	// Called by the polling thread with a name relative to the root; kept unless already waiting.
	virtual void AddFileChange( const char *pszFile );
	// The oldest waiting name, removed from the list; false when none waits.
	bool GetChangedFile( CUtlString &sOut );

	virtual void Validate( CValidator &validator, const char *pchName );

	// The pause before each pass; 2000 ms unless changed (0 restores it). Applies from the next pause on.
	static void SetPollIntervalForTesting( uint32_t unMilliseconds );
	static uint32_t GetPollInterval();
	// Passes the polling thread has finished; 0 while not watching.
	int GetCompletedPassesForTesting() const;

protected:
	// Ends the polling thread and waits for it. Every destructor of the tree calls it first, so the
	// thread never calls into a watcher that is partly destroyed.
	void StopWatching();

	CUtlLinkedList< CUtlString > m_listChangedFiles;
	CUtlString m_strDirectory;
	CDirWatcherPollingThread *m_pthreadWatcher = nullptr;
	KestrelThreadTools::CThreadMutex m_mutex;

	friend class CDirWatcherPollingThread;
};

class CDirContentsWatcher : public CDirWatcher
{
public:
	CDirContentsWatcher() = default;
	~CDirContentsWatcher() override;

	// Records the digest of every file below the path, then watches it.
	void SetDirToWatch( const char *pszPath ) override;
	// Passes the name on unless the file's digest is the one recorded; says so on standard error when
	// it drops a notification.
	void AddFileChange( const char *pszFile ) override;

	void Validate( CValidator &validator, const char *pchName ) override;

private:
	struct FileWatchData
	{
		SHA1Digest_t m_digest;
	};

	CUtlString m_strWatchPath;
	CUtlMap< CUtlString, FileWatchData > m_mapFileWatchData;
};
