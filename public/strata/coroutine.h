// Stack-copying coroutines: one thread runs many call stacks, one at a time, on its own stack. A
// coroutine that yields has the part of the stack it uses copied to the heap, and copied back to the
// same addresses when it is continued; so an object on a coroutine's stack must never be handed to
// code that keeps its address across a yield (Coroutine_IsAddressOnStack tells). Each thread has its
// own manager and handles; a handle means nothing on another thread. Memory is the only limit.
#pragma once

#include <cstdint>

#include "raro1/utllinkedlist.h"
#include "raro1/utlvector.h"

class CValidator;
struct CCoroutine;

// Index of the coroutine in its thread's manager; 0 is the thread's own code outside any coroutine.
typedef int32_t HCoroutine;

// While set, Coroutine_Continue refuses (with a message) and changes nothing.
extern bool g_bPreventCoroutineContinue;

// Makes a coroutine that will run pfnFunc( pvParam ); nothing runs yet.
HCoroutine Coroutine_Create( void ( *pfnFunc )( void * ), void *pvParam );
// Runs the coroutine until it yields (true) or returns (false: its handle is free again). A non-null
// name replaces the one its messages use. From the thread's own code or from inside a coroutine.
bool Coroutine_Continue( HCoroutine hCoroutine, const char *pchName );
// Calls pfnCallback on a suspended coroutine's own stack and suspends it again at the same yield (a
// coroutine that never ran simply starts).
bool Coroutine_RunInside( HCoroutine hCoroutine, void ( *pfnCallback )() );
// Returns to whoever continued the running coroutine; returns when it is continued again.
void Coroutine_Yield();
bool Coroutine_IsActive();
HCoroutine Coroutine_GetCurrent();
// Bytes of stack the running coroutine uses now.
int Coroutine_GetStackUsage();
// The address lies on the running coroutine's part of the stack (it moves while the coroutine waits).
bool Coroutine_IsAddressOnStack( const void *pAddress );
// For a coroutine that never runs again: frees it without running it further.
void Coroutine_Destroy( HCoroutine hCoroutine );
void Coroutine_Validate( CValidator &validator );
// Frees the calling thread's manager and whatever coroutines it still holds; a later use makes a new one.
void Coroutine_ReleaseThreadMgr();
bool Coroutine_SelfTest();

// One thread's coroutines: the records by handle (element 0 is the thread's own code) and the stack
// of coroutines now running, the thread's own code at the bottom and the running one on top.
class CCoroutineMgr
{
public:
	bool IsAnyCoroutineActive() const { return m_VecCoroutineStack.Count() > 1; }
	bool IsValidCoroutine( HCoroutine hCoroutine ) const { return hCoroutine > 0 && m_ListCoroutines.IsValidIndex( hCoroutine ); }
	// Behind Coroutine_Continue (and, with bRunInside, Coroutine_RunInside) and Coroutine_Yield.
	bool Continue( HCoroutine hCoroutine, const char *pchName, bool bRunInside );
	void Yield();

	void ( *m_pfnRunInside )() = nullptr;
	CUtlLinkedList< CCoroutine *, int > m_ListCoroutines;
	CUtlVector< int > m_VecCoroutineStack;
};

// The calling thread's manager, made on first use.
CCoroutineMgr &GCoroutineMgr();
