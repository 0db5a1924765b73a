// The process's registry state behind the Registry_ calls: the tree, what it was loaded from, and the
// two locks. Internal to the registry library. Lock order: the in-process lock, then the named mutex.
#pragma once

#include <cstdint>
#include <ctime>
#include <sys/types.h>

#include "raro1/sha1.h"
#include "raro1/utlstring.h"
#include "zuza0/threadtools_mutex.h"
#include "zuza0/threadtools_sync.h"

class KeyValues;

// What identifies one version of the file. A save renames a new file over it, but a freed inode can
// come back for a file of the same size within one tick of the file-time clock, and a writer that
// bypasses the rename may keep size and time: the digest of the contents tells those apart.
struct RegistryFileStamp_t
{
	bool m_bExists = false;
	dev_t m_dev = 0;
	ino_t m_ino = 0;
	off_t m_cub = 0;
	timespec m_mtime = {};
	SHA1Digest_t m_digest = {};

	bool operator==( const RegistryFileStamp_t &other ) const;
};
RegistryFileStamp_t GetRegistryFileStamp( const char *pszPath );

class CRegistryManager
{
public:
	static constexpr int k_cchPath = 4096;

	CRegistryManager();
	~CRegistryManager();
	CRegistryManager( const CRegistryManager & ) = delete;
	CRegistryManager &operator=( const CRegistryManager & ) = delete;

	// Caller holds the in-process lock. Reloads the tree when the file changed; takes the named mutex
	// for the reload unless bHoldsNamedMutex.
	void Load( bool bHoldsNamedMutex );
	// Caller holds both locks. Writes the tree when dirty; false when that failed.
	bool Save();
	// Caller holds both locks.
	void Flush();

	KeyValues *Tree() const { return m_pTree; }
	void SetDirty() { m_bDirty = true; }
	const char *Path() const { return m_szPath; }

	CThreadMutex &Lock() { return m_lock; }
	CThreadFullMutex &NamedMutex() { return m_namedMutex; }

private:
	// The tree needs no reload for the file as stamped.
	bool BTreeCurrent( const RegistryFileStamp_t &stamp ) const;
	void Reload();
	void MigrateLegacyFile();
	void CreateFileDirectory();

	char m_szPath[ k_cchPath ];
	RegistryFileStamp_t m_stamp;
	bool m_bHaveStamp = false; // a load or save succeeded since the tree was made
	// A file that did not parse is reported and left alone until it changes.
	RegistryFileStamp_t m_failedStamp;
	bool m_bHaveFailedStamp = false;
	KeyValues *m_pTree = nullptr;
	bool m_bDirty = false;
	int64_t m_nLastSaveTime = 0;
	CThreadMutex m_lock;
	CThreadFullMutex m_namedMutex;
};

// The process's manager, made on first use.
CRegistryManager &RegistryManager();

// $HOME when set and not empty, else the account's home directory from the password database, else "".
CUtlString RegistryHomeDir();

// Holds the in-process lock and a fresh tree for a read.
class CRegistryReadScope
{
public:
	explicit CRegistryReadScope( CRegistryManager &manager );
	~CRegistryReadScope();
	CRegistryReadScope( const CRegistryReadScope & ) = delete;
	CRegistryReadScope &operator=( const CRegistryReadScope & ) = delete;

private:
	CRegistryManager &m_manager;
};

// Holds both locks and a fresh tree from the load to the end of the save.
class CRegistryWriteScope
{
public:
	explicit CRegistryWriteScope( CRegistryManager &manager );
	~CRegistryWriteScope();
	CRegistryWriteScope( const CRegistryWriteScope & ) = delete;
	CRegistryWriteScope &operator=( const CRegistryWriteScope & ) = delete;

private:
	CRegistryManager &m_manager;
	bool m_bNamedLocked;
};
