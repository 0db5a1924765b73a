// One start at a time may change an installation: an exclusive advisory lock (flock) on the install
// folder's own descriptor. Taking it needs no write access and leaves no file behind, and the kernel
// drops it with the process, so a start that crashed or was killed never keeps the others out. The
// descriptor is close-on-exec: a program the bootstrapper starts does not hold the lock on. Any thread
// may ask or release; the holding descriptor is kept under a mutex. Any user who can read the folder
// can take the lock, so a start waits only for a holder that could change the installation anyway.
#pragma once

#include <sys/types.h>

#include <functional>
#include <mutex>

class CInstallDirLock
{
public:
	enum EResult
	{
		k_EAcquired,          // this object holds the lock now (or already did)
		k_EHeldByOther,       // another open of the folder holds it (TryAcquire only)
		k_EUnavailable,       // the folder could not be opened or does not take the lock; nothing is held
		k_EHeldByForeignUser, // a user who could not change the installation holds it (Acquire only)
	};

	CInstallDirLock() = default;
	~CInstallDirLock() { Release(); }
	CInstallDirLock( const CInstallDirLock & ) = delete;
	CInstallDirLock &operator=( const CInstallDirLock & ) = delete;

	// Waits for the lock as long as another holder keeps it, without a time-out, while that holder is
	// root, this process's user, the folder's owner or cannot be told; any other holder, found before
	// or during the wait, ends it with k_EHeldByForeignUser and its uid in *puidForeignHolder (may be
	// null). fnWaiting (may be empty) runs once, before the wait, when the lock was found held. On the
	// thread that owns the start, before other threads use this object: one object never waits for itself.
	EResult Acquire( const char *pchDir, const std::function< void() > &fnWaiting, uid_t *puidForeignHolder = nullptr );
	// Takes the lock only when it is free at once.
	EResult TryAcquire( const char *pchDir );
	// Drops the lock; nothing when it is not held.
	void Release();
	bool BHeld() const;

private:
	EResult Take( const char *pchDir, bool bWait, const std::function< void() > &fnWaiting, uid_t *puidForeignHolder );

	mutable std::mutex m_Mutex;
	int m_fd = -1;
};
