// System V semaphore sets behind the named sync objects: the key of a name, create-or-open with the
// reclaim of sets abandoned by dead processes, and the small semctl calls. Platform-core internal.
// A set found under our key is used only when this user made it (or the object is for all users).
#pragma once

#include <cstddef>
#include <cstdint>

// CRC-32 of the name followed, unless bAllUsers, by USER when set and non-empty.
uint32_t ThreadSemaphoreKey( const char *pszName, bool bAllUsers );

// The id of the set for pszName, or -1 with errno set (after asserting the error text). *pbCreated
// tells whether this call made the set (and set its value to nInitialValue).
int32_t ThreadSemaphoreSetCreateOrOpen( const char *pszName, int nInitialValue, bool bAllUsers, bool *pbCreated );

// The id of a live set for pszName made by another object, or -1. Never creates; an abandoned set
// of ours is removed on the way.
int32_t ThreadSemaphoreSetOpenLive( const char *pszName, bool bAllUsers );

// The contended-creation wait: polls the set under nKey until its creator has given it its value.
int32_t ThreadSemaphoreSetAwaitCreator( uint32_t unKey, int nInitialValue, bool bAllUsers, bool *pbCreated );

bool ThreadSemaphoreSetValue( int32_t nSemId, int nValue );
void ThreadSemaphoreSetRemove( int32_t nSemId );
