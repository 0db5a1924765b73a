// Coroutines: the records, each thread's manager, saving and restoring a coroutine's part of the stack
// and the switches between records (_setjmp and longjmp), plus the self-test.

// The checked longjmp of a fortified build aborts every jump into a deeper frame, and resuming a
// coroutine is exactly that.
#if defined( _FORTIFY_SOURCE ) && _FORTIFY_SOURCE > 0
#error "coroutine.cpp must be compiled without _FORTIFY_SOURCE (-U_FORTIFY_SOURCE)"
#endif

#include "strata/coroutine.h"

#include <alloca.h>
#include <cstring>
#include <new>
#include <pthread.h>
#include <setjmp.h>

#include "strata/strtools.h"
#include "zuza0/dbg.h"
#include "zuza0/memalloc.h"
#include "zuza0/qprof.h"
#include "zuza0/threadtools_local.h"
#include "zuza0/threadtools_mutex.h"
#include "zuza0/threadtools_thread.h"
#include "zuza0/validator.h"

#include "zuza0/sanitizers.h"
#if KESTREL_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#define KESTREL_COROUTINE_NO_ASAN __attribute__( ( no_sanitize( "address" ) ) )
#else
#define KESTREL_COROUTINE_NO_ASAN
#endif

#define KESTREL_COROUTINE_NOINLINE __attribute__( ( noinline ) )

namespace
{
// The value a longjmp into a record carries.
constexpr int k_nCoroutineJumpContinue = 1;
constexpr int k_nCoroutineJumpFinished = 2;
constexpr int k_nCoroutineJumpRunInside = 3;

// A coroutine launched from the thread's own code starts this far below the continuer's frame, so
// that code can later call that much deeper without reaching the coroutine's part of the stack.
constexpr size_t k_cubLaunchGapFromMain = 65536;
constexpr size_t k_cubLaunchGapNested = 64;
// Restoring runs at least this far below the region it overwrites.
constexpr intptr_t k_cubRestoreMargin = 64;
constexpr int32_t k_cubLargestQuietSave = 65535;

constexpr int k_cSelfTestSpawned = 20;
constexpr int k_cSelfTestMany = 10000;
} // namespace

struct SavedProfScope_t
{
	CQProfile *m_pProfile;
	CQProfNode *m_pNode;
	const void *m_pvScope;
};

// One coroutine (or, as handle 0, the thread's own code). Freed when its coroutine finishes or is
// destroyed. Only the bytes from the stack pointer at the last save up to m_pStackHigh are its own.
struct CCoroutine
{
	jmp_buf *m_pJmpBuf = nullptr;
	uint8_t *m_pStackHigh = nullptr; // exclusive; for handle 0 set only while it holds a saved copy
	uint8_t *m_pStackLow = nullptr;
	uint8_t *m_pSavedStack = nullptr;
	int32_t m_cubSavedStack = 0;
	const char *m_pchName = "(none)";
	int32_t m_nJumpCode = 0;
	void ( *m_pfnFunc )( void * ) = nullptr; // null only for handle 0
	void *m_pvParam = nullptr;
	CUtlVector< SavedProfScope_t > m_vecProfScopes; // innermost first

	void EnsureJmpBuf();
	void SaveStack();
	[[noreturn]] void RestoreStack( int nJumpCode );
	[[noreturn]] void CopyBackAndJump();
	[[noreturn]] void Launch();
	[[noreturn]] static void Finish();

private:
	void ExitProfScopes();
	void ReenterProfScopes();
};

bool g_bPreventCoroutineContinue = false;

namespace
{
CThreadLocalBase g_CoroutineMgrThreadLocal;
CUtlVector< CCoroutineMgr * > g_VecPCoroutineMgr;
CThreadMutex g_CoroutineMgrMutex;

CCoroutine *NewRecord()
{
	return new ( g_pMemAllocKestrel()->Alloc( sizeof( CCoroutine ), __FILE__, __LINE__ ) ) CCoroutine();
}

void FreeRecord( CCoroutine *pRecord )
{
	if ( pRecord->m_pSavedStack )
		g_pMemAllocKestrel()->Free( pRecord->m_pSavedStack, __FILE__, __LINE__ );
	if ( pRecord->m_pJmpBuf )
		g_pMemAllocKestrel()->Free( pRecord->m_pJmpBuf, __FILE__, __LINE__ );
	pRecord->m_vecProfScopes.Purge();
	pRecord->~CCoroutine();
	g_pMemAllocKestrel()->Free( pRecord, __FILE__, __LINE__ );
}

CQProfile *ThreadProfile()
{
	CQProfile *pProfile = static_cast< CQProfile * >( g_QProfile.Get() );
	return pProfile ? pProfile : QProfCreateThreadProfile();
}

// Between the stack and a saved copy. The stack holds frames that are not running (and under ASan
// their poisoned redzones), so the copy is never checked, nor handed to the checked memcpy.
KESTREL_COROUTINE_NO_ASAN KESTREL_COROUTINE_NOINLINE void CopyStackBytes( uint8_t *pDest, const uint8_t *pSrc, size_t cub )
{
#if KESTREL_ASAN
	volatile uint8_t *pvDest = pDest;
	const volatile uint8_t *pvSrc = pSrc;
	for ( size_t i = 0; i < cub; ++i )
		pvDest[ i ] = pvSrc[ i ];
#else
	memcpy( pDest, pSrc, cub );
#endif
}

#if KESTREL_ASAN
// Every switch stays on the thread's own stack; announcing it keeps ASan's idea of the stack (and
// of a fake stack, when one is used) in step with the jump.
thread_local void *t_pvAsanFakeStack = nullptr;
thread_local void *t_pvStackBottom = nullptr;
thread_local size_t t_cubStack = 0;

void AnnounceSwitch()
{
	if ( !t_pvStackBottom )
	{
		pthread_attr_t attr;
		if ( pthread_getattr_np( pthread_self(), &attr ) == 0 )
		{
			pthread_attr_getstack( &attr, &t_pvStackBottom, &t_cubStack );
			pthread_attr_destroy( &attr );
		}
	}
	__sanitizer_start_switch_fiber( &t_pvAsanFakeStack, t_pvStackBottom, t_cubStack );
}

void AnnounceArrival()
{
	__sanitizer_finish_switch_fiber( t_pvAsanFakeStack, nullptr, nullptr );
}

// The restored frames' old redzones no longer describe what lies there.
void UnpoisonRestored( const uint8_t *pLow, size_t cub )
{
	ASAN_UNPOISON_MEMORY_REGION( pLow, cub );
}
#else
inline void AnnounceSwitch() {}
inline void AnnounceArrival() {}
inline void UnpoisonRestored( const uint8_t *, size_t ) {}
#endif

CCoroutine *RecordAt( CCoroutineMgr &manager, int nFromTop )
{
	return manager.m_ListCoroutines[ manager.m_VecCoroutineStack[ manager.m_VecCoroutineStack.Count() - 1 - nFromTop ] ];
}
} // namespace

// ---------------------------------------------------------------------------------------------
// Saving, restoring and switching

void CCoroutine::EnsureJmpBuf()
{
	if ( !m_pJmpBuf )
		m_pJmpBuf = static_cast< jmp_buf * >( g_pMemAllocKestrel()->Alloc( sizeof( jmp_buf ), __FILE__, __LINE__ ) );
}

// Not inlined: the region starts at this function's own stack pointer, below the caller's frame and
// so below the context the caller's _setjmp stored.
KESTREL_COROUTINE_NOINLINE void CCoroutine::SaveStack()
{
	if ( m_pSavedStack )
		g_pMemAllocKestrel()->Free( m_pSavedStack, __FILE__, __LINE__ );
	uint8_t *pStackPointer = static_cast< uint8_t * >( GetStackPointer() );
	m_pStackLow = pStackPointer;
	m_cubSavedStack = int32_t( m_pStackHigh - pStackPointer );
	m_pSavedStack = static_cast< uint8_t * >( g_pMemAllocKestrel()->Alloc( size_t( m_cubSavedStack ), __FILE__, __LINE__ ) );
	if ( m_cubSavedStack > k_cubLargestQuietSave )
		AssertMsg( false, "Coroutine '%s' stack save size is %d bytes", m_pchName, m_cubSavedStack );
	ExitProfScopes();
	CopyStackBytes( m_pSavedStack, m_pStackLow, size_t( m_cubSavedStack ) );
}

// Closes the profiler scopes opened inside the region being saved, innermost first; they are
// entered again when the region comes back.
void CCoroutine::ExitProfScopes()
{
	m_vecProfScopes.Purge();
	CQProfile *pProfile = ThreadProfile();
	if ( !pProfile )
		return;
	const uint8_t *pLow = m_pStackLow;
	const uint8_t *pHigh = m_pStackLow + m_cubSavedStack;
	while ( CQProfNode *pNode = pProfile->GetCurrentNode() )
	{
		const uint8_t *pScope = static_cast< const uint8_t * >( pNode->m_pScopeRecord );
		if ( pNode == pProfile->GetRoot() || !( pScope > pLow && pScope < pHigh ) )
			break;
		m_vecProfScopes.Append( SavedProfScope_t{ pProfile, pNode, pNode->m_pScopeRecord } );
		const int32_t nRecursions = pNode->m_nRecursions;
		pProfile->ExitScope();
		if ( pProfile->GetCurrentNode() == pNode && pNode->m_nRecursions == nRecursions )
			break;
	}
}

void CCoroutine::ReenterProfScopes()
{
	CQProfile *pProfile = ThreadProfile();
	for ( int i = m_vecProfScopes.Count() - 1; pProfile && i >= 0; --i )
	{
		const SavedProfScope_t &saved = m_vecProfScopes[ i ];
		if ( saved.m_pProfile != pProfile )
			break;
		const CQProfNode *pNode = saved.m_pNode;
		if ( !pNode->m_pOwner->IsProfiling() )
			continue;
		AssertMsg( pNode->m_pszName, "m_pszName" );
		// Scopes match by the caller's name pointer, so this re-enters the very node.
		pNode->m_pOwner->EnterScope( pNode->m_pszNameKey, pNode->m_nBudgetGroup, saved.m_pvScope );
	}
	m_vecProfScopes.Purge();
}

// Moves below the region before handing over to CopyBackAndJump, whose frame (and everything it
// calls) must not lie in the bytes it overwrites.
KESTREL_COROUTINE_NOINLINE void CCoroutine::RestoreStack( int nJumpCode )
{
	m_nJumpCode = nJumpCode;
	if ( m_cubSavedStack != 0 )
	{
		const intptr_t nDistance = intptr_t( GetStackPointer() ) - intptr_t( m_pStackLow );
		if ( nDistance >= 1 - k_cubRestoreMargin )
		{
			volatile uint8_t *pReserve = static_cast< volatile uint8_t * >( alloca( size_t( nDistance + k_cubRestoreMargin ) ) );
			pReserve[ 0 ] = 0;
			CopyBackAndJump();
		}
	}
	CopyBackAndJump();
}

KESTREL_COROUTINE_NOINLINE void CCoroutine::CopyBackAndJump()
{
	if ( m_cubSavedStack != 0 )
	{
		Assert( m_pStackHigh );
		Assert( m_pSavedStack );
		if ( m_pSavedStack )
		{
			CopyStackBytes( m_pStackLow, m_pSavedStack, size_t( m_cubSavedStack ) );
			UnpoisonRestored( m_pStackLow, size_t( m_cubSavedStack ) );
			g_pMemAllocKestrel()->Free( m_pSavedStack, __FILE__, __LINE__ );
		}
		m_cubSavedStack = 0;
		m_pSavedStack = nullptr;
		// The thread's own code measures its region afresh at its next save.
		if ( !m_pfnFunc )
		{
			m_pStackHigh = nullptr;
			m_pStackLow = nullptr;
		}
		ReenterProfScopes();
	}
	EnsureJmpBuf();
	AnnounceSwitch();
	longjmp( *m_pJmpBuf, m_nJumpCode );
}

// Entered on freshly reserved stack; the top of this frame is the top of the coroutine's region.
KESTREL_COROUTINE_NOINLINE void CCoroutine::Launch()
{
	m_pStackHigh = static_cast< uint8_t * >( __builtin_dwarf_cfa() );
	m_pfnFunc( m_pvParam );
	Finish();
}

// The finished coroutine's stack is dropped, not saved.
void CCoroutine::Finish()
{
	Assert( Coroutine_IsActive() );
	RecordAt( GCoroutineMgr(), 1 )->RestoreStack( k_nCoroutineJumpFinished );
}

// ---------------------------------------------------------------------------------------------
// The manager's operations

bool CCoroutineMgr::Continue( HCoroutine hCoroutine, const char *pchName, bool bRunInside )
{
	if ( g_bPreventCoroutineContinue )
	{
		SpewMsg( "Not continuing coroutine due to g_bPreventCoroutineContinue, %s", pchName ? pchName : "Unknown" );
		return false;
	}
	Assert( GCoroutineMgr().IsValidCoroutine(hCoroutine) );
	if ( !IsValidCoroutine( hCoroutine ) )
		return false;

	const bool bNested = IsAnyCoroutineActive();
	m_VecCoroutineStack.Append( hCoroutine );
	CCoroutine *const pContinuer = RecordAt( *this, 1 );
	CCoroutine *const pTarget = RecordAt( *this, 0 );
	if ( pchName )
		pTarget->m_pchName = pchName;

	pContinuer->EnsureJmpBuf();
	const int nJump = _setjmp( *pContinuer->m_pJmpBuf );
	if ( nJump == 0 )
	{
		if ( pTarget->m_cubSavedStack == 0 )
		{
			volatile uint8_t *pReserve = static_cast< volatile uint8_t * >( alloca( bNested ? k_cubLaunchGapNested : k_cubLaunchGapFromMain ) );
			pReserve[ 0 ] = 0;
			pTarget->Launch();
		}
		// Still live above the region: the continuer's frames survive the restore. Otherwise they
		// reach into it and are saved first.
		if ( static_cast< uint8_t * >( GetStackPointer() ) <= pTarget->m_pStackHigh )
		{
			if ( !pContinuer->m_pStackHigh )
				pContinuer->m_pStackHigh = pTarget->m_pStackHigh;
			pContinuer->SaveStack();
		}
		pTarget->RestoreStack( bRunInside ? k_nCoroutineJumpRunInside : k_nCoroutineJumpContinue );
	}
	AnnounceArrival();

	bool bResult = true;
	if ( nJump == k_nCoroutineJumpFinished )
	{
		Assert( Coroutine_IsActive() );
		const HCoroutine hFinished = m_VecCoroutineStack[ m_VecCoroutineStack.Count() - 1 ];
		FreeRecord( m_ListCoroutines[ hFinished ] );
		m_ListCoroutines.Remove( hFinished );
		bResult = false;
	}
	Assert( m_VecCoroutineStack.Count() > 1 );
	if ( m_VecCoroutineStack.Count() > 1 )
		m_VecCoroutineStack.Remove( m_VecCoroutineStack.Count() - 1 );
	return bResult;
}

void CCoroutineMgr::Yield()
{
	Assert( Coroutine_IsActive() );
	if ( !IsAnyCoroutineActive() )
		return;
	CCoroutine *const pRunning = RecordAt( *this, 0 );
	pRunning->EnsureJmpBuf();
	const int nJump = _setjmp( *pRunning->m_pJmpBuf );
	if ( nJump != 0 )
		AnnounceArrival();
	if ( nJump == 0 || nJump == k_nCoroutineJumpRunInside )
	{
		// Woken only to run the callback on this stack; whoever continued it this time gets control
		// back, not the one it first yielded to.
		if ( nJump == k_nCoroutineJumpRunInside && m_pfnRunInside )
			m_pfnRunInside();
		pRunning->SaveStack();
		RecordAt( *this, 1 )->RestoreStack( k_nCoroutineJumpContinue );
	}
}

// ---------------------------------------------------------------------------------------------
// The public operations

CCoroutineMgr &GCoroutineMgr()
{
	if ( void *pManager = g_CoroutineMgrThreadLocal.Get() )
		return *static_cast< CCoroutineMgr * >( pManager );

	g_CoroutineMgrMutex.Lock();
	CCoroutineMgr *pManager = new ( g_pMemAllocKestrel()->Alloc( sizeof( CCoroutineMgr ), __FILE__, __LINE__ ) ) CCoroutineMgr();
	CCoroutine *pMain = NewRecord();
	pManager->m_ListCoroutines.AddAtTail( pMain );
	pMain->m_pchName = "(main)";
	pManager->m_VecCoroutineStack.Append( 0 );
	g_CoroutineMgrThreadLocal.Set( pManager );
	g_VecPCoroutineMgr.Append( pManager );
	g_CoroutineMgrMutex.Unlock();
	return *static_cast< CCoroutineMgr * >( g_CoroutineMgrThreadLocal.Get() );
}

HCoroutine Coroutine_Create( void ( *pfnFunc )( void * ), void *pvParam )
{
	CCoroutine *pRecord = NewRecord();
	pRecord->m_pfnFunc = pfnFunc;
	pRecord->m_pvParam = pvParam;
	return GCoroutineMgr().m_ListCoroutines.AddAtTail( pRecord );
}

bool Coroutine_Continue( HCoroutine hCoroutine, const char *pchName )
{
	return GCoroutineMgr().Continue( hCoroutine, pchName, false );
}

bool Coroutine_RunInside( HCoroutine hCoroutine, void ( *pfnCallback )() )
{
	GCoroutineMgr().m_pfnRunInside = pfnCallback;
	return GCoroutineMgr().Continue( hCoroutine, nullptr, true );
}

void Coroutine_Yield()
{
	GCoroutineMgr().Yield();
}

bool Coroutine_IsActive()
{
	return GCoroutineMgr().IsAnyCoroutineActive();
}

HCoroutine Coroutine_GetCurrent()
{
	Assert( Coroutine_IsActive() );
	const CUtlVector< int > &vecStack = GCoroutineMgr().m_VecCoroutineStack;
	return vecStack[ vecStack.Count() - 1 ];
}

int Coroutine_GetStackUsage()
{
	Assert( GCoroutineMgr().IsAnyCoroutineActive() );
	if ( !GCoroutineMgr().IsAnyCoroutineActive() )
		return 0;
	return int( RecordAt( GCoroutineMgr(), 0 )->m_pStackHigh - static_cast< uint8_t * >( GetStackPointer() ) );
}

bool Coroutine_IsAddressOnStack( const void *pAddress )
{
	Assert( GCoroutineMgr().IsAnyCoroutineActive() );
	if ( !GCoroutineMgr().IsAnyCoroutineActive() )
		return false;
	const uint8_t *pb = static_cast< const uint8_t * >( pAddress );
	return pb > static_cast< const uint8_t * >( GetStackPointer() ) && pb <= RecordAt( GCoroutineMgr(), 0 )->m_pStackHigh;
}

void Coroutine_Destroy( HCoroutine hCoroutine )
{
	CCoroutineMgr &manager = GCoroutineMgr();
	Assert( hCoroutine != 0 );
	if ( hCoroutine == 0 )
		return;
	if ( manager.m_ListCoroutines.IsValidIndex( hCoroutine ) )
		FreeRecord( manager.m_ListCoroutines[ hCoroutine ] );
	// Reports a handle that is not live.
	manager.m_ListCoroutines.Remove( hCoroutine );
}

void Coroutine_Validate( CValidator &validator )
{
	g_CoroutineMgrMutex.Lock();
	for ( int i = 0; i < g_VecPCoroutineMgr.Count(); ++i )
	{
		const CCoroutineMgr *pManager = g_VecPCoroutineMgr[ i ];
		validator.ClaimMemory( pManager );
		validator.Push( "CCoroutineMgr", pManager, "g_VecPCoroutineMgr[i]" );
		pManager->m_ListCoroutines.Validate( validator, "m_ListCoroutines" );
		for ( int iRoutine = pManager->m_ListCoroutines.Head(); iRoutine != pManager->m_ListCoroutines.InvalidIndex();
			  iRoutine = pManager->m_ListCoroutines.Next( iRoutine ) )
		{
			const CCoroutine *pRecord = pManager->m_ListCoroutines[ iRoutine ];
			validator.ClaimMemory( pRecord );
			validator.Push( "CCoroutine", pRecord, "m_ListCoroutines[iRoutine]" );
			if ( pRecord->m_pSavedStack )
				validator.ClaimMemory( pRecord->m_pSavedStack );
			if ( pRecord->m_pJmpBuf )
				validator.ClaimMemory( pRecord->m_pJmpBuf );
			pRecord->m_vecProfScopes.Validate( validator, "m_vecProfScopes" );
			validator.Pop();
		}
		pManager->m_VecCoroutineStack.Validate( validator, "m_VecCoroutineStack" );
		validator.Pop();
	}
	g_VecPCoroutineMgr.Validate( validator, "g_VecPCoroutineMgr" );
	g_CoroutineMgrMutex.Unlock();
}

void Coroutine_ReleaseThreadMgr()
{
	g_CoroutineMgrMutex.Lock();
	if ( CCoroutineMgr *pManager = static_cast< CCoroutineMgr * >( g_CoroutineMgrThreadLocal.Get() ) )
	{
		// Nothing can reach these records once their manager is gone.
		for ( int i = pManager->m_ListCoroutines.Head(); i != pManager->m_ListCoroutines.InvalidIndex(); i = pManager->m_ListCoroutines.Next( i ) )
			FreeRecord( pManager->m_ListCoroutines[ i ] );
		pManager->m_VecCoroutineStack.Purge();
		pManager->m_ListCoroutines.Purge();
		const int iManager = g_VecPCoroutineMgr.Find( pManager );
		if ( iManager >= 0 )
			g_VecPCoroutineMgr.Remove( iManager );
		pManager->~CCoroutineMgr();
		g_pMemAllocKestrel()->Free( pManager, __FILE__, __LINE__ );
		g_CoroutineMgrThreadLocal.Set( nullptr );
	}
	g_CoroutineMgrMutex.Unlock();
}

// ---------------------------------------------------------------------------------------------
// Self-test

namespace
{
// Set by a test routine that finds its stack buffer changed across a switch.
thread_local bool t_bSelfTestCorrupted = false;

void SelfTestFiveYields( void * )
{
	for ( int i = 0; i < 5; ++i )
		Coroutine_Yield();
}

void SelfTestRecursive( void *pvParam )
{
	char rgchBuffer[ 256 ];
	Q_strncpy( rgchBuffer, "test string", sizeof( rgchBuffer ) );
	Coroutine_Yield();
	if ( !pvParam )
	{
		const HCoroutine hInner = Coroutine_Create( SelfTestRecursive, rgchBuffer );
		Coroutine_Continue( hInner, nullptr );
		Coroutine_Continue( hInner, nullptr );
	}
	if ( strcmp( rgchBuffer, "test string" ) != 0 )
		t_bSelfTestCorrupted = true;
}

void SelfTestSpawner( void *pvParam )
{
	CUtlVector< HCoroutine > &vecHandles = *static_cast< CUtlVector< HCoroutine > * >( pvParam );
	for ( int i = 0; i < k_cSelfTestSpawned; ++i )
	{
		const HCoroutine hSpawned = Coroutine_Create( SelfTestFiveYields, nullptr );
		vecHandles.Append( hSpawned );
		Coroutine_Continue( hSpawned, nullptr );
		if ( i % 2 == 1 )
			Coroutine_Yield();
	}
}

KESTREL_COROUTINE_NOINLINE void SelfTestContinueDeeper( HCoroutine hCoroutine )
{
	volatile uint8_t *pReserve = static_cast< volatile uint8_t * >( alloca( 64 ) );
	pReserve[ 0 ] = 0;
	Coroutine_Continue( hCoroutine, nullptr );
}
} // namespace

bool Coroutine_SelfTest()
{
	t_bSelfTestCorrupted = false;

	HCoroutine hRecursive = Coroutine_Create( SelfTestRecursive, nullptr );
	Coroutine_Continue( hRecursive, nullptr );
	Coroutine_Continue( hRecursive, nullptr );

	CUtlVector< HCoroutine > vecHandles;
	const HCoroutine hSpawner = Coroutine_Create( SelfTestSpawner, &vecHandles );
	bool bSpawnerAlive = Coroutine_Continue( hSpawner, nullptr );
	while ( vecHandles.Count() > 0 )
	{
		if ( bSpawnerAlive )
			bSpawnerAlive = Coroutine_Continue( hSpawner, nullptr );
		for ( int i = vecHandles.Count() - 1; i >= 0; --i )
		{
			if ( !Coroutine_Continue( vecHandles[ i ], nullptr ) )
				vecHandles.Remove( i );
		}
	}

	// Resumed from another depth of the continuer's stack.
	hRecursive = Coroutine_Create( SelfTestRecursive, nullptr );
	Coroutine_Continue( hRecursive, nullptr );
	SelfTestContinueDeeper( hRecursive );

	CUtlVector< HCoroutine > coroutines;
	Assert( coroutines.Base() == NULL );
	for ( int i = 0; i < k_cSelfTestMany; ++i )
		coroutines.Append( Coroutine_Create( SelfTestRecursive, nullptr ) );
	for ( int pass = 0; pass < 2; ++pass )
	{
		for ( int i = 0; i < coroutines.Count(); ++i )
			Coroutine_Continue( coroutines[ i ], nullptr );
	}
	coroutines.Purge();
	vecHandles.Purge();
	return !t_bSelfTestCorrupted;
}
