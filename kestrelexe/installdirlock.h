// One start at a time may change an installation: an exclusive advisory lock (flock) on the install's
// lock file (installlockfile.h), which only a user who may change the installation can open, so only
// such a user can hold the lock or make a start wait for it. The kernel drops the lock with the
// process, so a start that crashed or was killed never keeps the others out. The descriptor is
// close-on-exec: a program the bootstrapper starts does not hold the lock on. Any thread may ask or
// release; the holding descriptor is kept under a mutex.
#pragma once

#include <functional>
#include <mutex>

class CInstallDirLock
{
public:
	enum EResult
	{
		k_EAcquired,    // this object holds the lock now (or already did)
		k_EHeldByOther, // another open of the lock file holds it, or of a file at its name that is no
						// longer the lock (TryAcquire only)
		k_EUnavailable, // no lock file could be opened or locked (a user who may not change the
						// installation, a read-only folder, one that takes no lock); nothing is held
	};

	CInstallDirLock() = default;
	~CInstallDirLock() { Release(); }
	CInstallDirLock( const CInstallDirLock & ) = delete;
	CInstallDirLock &operator=( const CInstallDirLock & ) = delete;

	// Waits for the lock, without a time-out, as long as another holder keeps it: every holder may
	// change the installation anyway. A file at the lock's name that the folder's rights no longer make
	// the lock is waited for the same way while a user who may change the installation holds it, and
	// judged afresh once free; while a process this start cannot tell holds it, only until a bound when
	// the file lets in users who may not change the installation. fnWaiting (may be empty) runs once, before the first wait, when the
	// lock was found held. On the thread that owns the start, before other threads use this object:
	// one object never waits for itself. fnLog (may be empty) gets a line for a wrong entry set aside
	// and for the cause when the answer is k_EUnavailable.
	EResult Acquire( const char *pchDir, const std::function< void() > &fnWaiting, const std::function< void( const char * ) > &fnLog = {} );
	// Takes the lock only when it is free at once.
	EResult TryAcquire( const char *pchDir, const std::function< void( const char * ) > &fnLog = {} );
	// Drops the lock; nothing when it is not held.
	void Release();
	bool BHeld() const;

private:
	EResult Take( const char *pchDir, bool bWait, const std::function< void() > &fnWaiting, const std::function< void( const char * ) > &fnLog );

	mutable std::mutex m_Mutex;
	int m_fd = -1;
};
