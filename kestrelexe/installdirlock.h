// One start at a time may change an installation: an exclusive advisory lock (flock) on the install
// folder's own descriptor. Taking it needs no write access and leaves no file behind, and the kernel
// drops it with the process, so a start that crashed or was killed never keeps the others out. The
// descriptor is close-on-exec: a program the bootstrapper starts does not hold the lock on. Any thread
// may ask or release; the holding descriptor is kept under a mutex.
#pragma once

#include <functional>
#include <mutex>

class CInstallDirLock
{
public:
	enum EResult
	{
		k_EAcquired,    // this object holds the lock now (or already did)
		k_EHeldByOther, // another open of the folder holds it (TryAcquire only)
		k_EUnavailable, // the folder could not be opened or does not take the lock; nothing is held
	};

	CInstallDirLock() = default;
	~CInstallDirLock() { Release(); }
	CInstallDirLock( const CInstallDirLock & ) = delete;
	CInstallDirLock &operator=( const CInstallDirLock & ) = delete;

	// Waits for the lock as long as another holder keeps it, without a time-out. fnWaiting (may be
	// empty) runs once, before the wait, when the lock was found held. On the thread that owns the
	// start, before other threads use this object: one object never waits for itself.
	EResult Acquire( const char *pchDir, const std::function< void() > &fnWaiting );
	// Takes the lock only when it is free at once.
	EResult TryAcquire( const char *pchDir );
	// Drops the lock; nothing when it is not held.
	void Release();
	bool BHeld() const;

private:
	EResult Take( const char *pchDir, bool bWait, const std::function< void() > &fnWaiting );

	mutable std::mutex m_Mutex;
	int m_fd = -1;
};
