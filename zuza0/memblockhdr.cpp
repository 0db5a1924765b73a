// Capturing, comparing and printing call stacks. Symbols come from backtrace_symbols, which knows
// only the executable's dynamic symbols: good enough to tell allocation sites apart.
#include "zuza0/memblockhdr.h"

#include "zuza0/dbg.h"
#include "zuza0/platform.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <execinfo.h>

namespace
{
constexpr const char *k_pchMemBlockHdrSource = "/data/src/zuza0/memblockhdr";
constexpr const char *k_pchMemBlockHdrHeaderSource = "/data/src/public/zuza0/memblockhdr";
constexpr const char *k_pchFailedToCapture = "Failed to capture callstack";

// Only reports a null entry; the callers go on and keep it in the record.
void CheckFrame( void *const *ppFrames, int iFrame )
{
	if ( ppFrames[ iFrame ] == nullptr )
		KESTREL_ASSERT_BREAK_IF( AssertFailed( k_pchMemBlockHdrSource, __LINE__, "ppFrames[iFrame] != NULL" ) );
}
}

// Must not be inlined: the skip arithmetic counts on entry 0 being this function's own frame.
// nMaxFrames limits the frames taken before dropping, so Capture( 3, -1 ) keeps at most 2.
__attribute__( ( noinline ) ) void CCallStack::Capture( int nMaxFrames, int nSkip )
{
	void *rgpFrames[ 128 ];
	const int nFrames = Plat_Backtrace( std::min( nMaxFrames, 128 ), rgpFrames );
	// Entry 0 is this function; nSkip counts the frames above the caller's.
	const int nDrop = std::clamp( nSkip + 2, 0, nFrames );
	// Dropped frames are checked as well, so a null among them is still reported.
	for ( int iFrame = 0; iFrame < nDrop; ++iFrame )
		CheckFrame( rgpFrames, iFrame );
	// Resetting the count lets the same record be captured into again.
	m_iStackPC = 0;
	for ( int iFrame = nDrop; iFrame < nFrames && m_iStackPC < k_nMaxFrames; ++iFrame )
	{
		CheckFrame( rgpFrames, iFrame );
		m_StackPC[ m_iStackPC++ ] = rgpFrames[ iFrame ];
	}
	// Has to follow the last stored frame, since Less compares the hashes before anything else.
	ComputeHash();
}

// The shift makes the order of the frames count: frames 1, 2 give 2 ^ ( 1 << 2 ) = 6, while 2, 1
// give 1 ^ ( 2 << 2 ) = 9. An empty stack hashes to 0. The work is done unsigned so that bits
// shifted out at the top are simply lost.
void CCallStack::ComputeHash()
{
	uint64_t uHash = 0;
	for ( int i = 0; i < m_iStackPC; ++i )
		uHash = reinterpret_cast< uintptr_t >( m_StackPC[ i ] ) ^ ( uHash << 2 );
	m_nHash = static_cast< int64_t >( uHash );
}

// A strict ordering by hash, then frame count, then the raw bytes of the frames. The frames are
// read only when hash and count both match, and equal stacks are not less than each other in
// either direction.
bool CCallStack::Less( const CCallStack &left, const CCallStack &right )
{
	if ( left.m_nHash != right.m_nHash )
		return left.m_nHash < right.m_nHash;
	if ( left.m_iStackPC != right.m_iStackPC )
		return left.m_iStackPC < right.m_iStackPC;
	const CCallStack *pLeft = &left;
	if ( pLeft->m_iStackPC > k_nMaxFrames )
		KESTREL_ASSERT_BREAK_IF( AssertFailed( k_pchMemBlockHdrHeaderSource, 89, "pLeft->m_iStackPC <= Q_ARRAYSIZE(pLeft->m_StackPC)" ) );
	// Keeps memcmp inside both arrays even when execution continues after the assertion above.
	const int nFrames = std::clamp( left.m_iStackPC, 0, static_cast< int >( k_nMaxFrames ) );
	return memcmp( left.m_StackPC, right.m_StackPC, sizeof( void * ) * nFrames ) < 0;
}

// Calls the callback exactly once, with a single placeholder frame of line -1 if nothing was
// captured. The frame array and the resolved symbol texts last only for that call, so a callback
// must copy what it wants to keep.
void CCallStack::GetSymbols( CallStackSymbolsFunc_t pfnCallback, void *pUserData ) const
{
	if ( m_iStackPC <= 0 )
	{
		const CallStackFrame_t failed = { nullptr, "", -1, k_pchFailedToCapture };
		pfnCallback( 1, &failed, pUserData );
		return;
	}
	const int nFrames = std::min( m_iStackPC, static_cast< int >( k_nMaxFrames ) );
	// backtrace_symbols returns one malloc'd block owned by the C library's heap.
	char **ppchSymbols = backtrace_symbols( m_StackPC, nFrames );
	CallStackFrame_t rgFrames[ k_nMaxFrames ];
	// File names stay empty here. If no symbols came back the symbol is empty too, and printing
	// falls back to the address.
	for ( int i = 0; i < nFrames; ++i )
		rgFrames[ i ] = { m_StackPC[ i ], "", 0, ppchSymbols ? ppchSymbols[ i ] : "" };
	pfnCallback( nFrames, rgFrames, pUserData );
	free( ppchSymbols );
}

namespace
{
struct PrintOptions_t
{
	bool m_bAsAssert;
};

// Prints one line per frame in the most detailed form available: file and line, else symbol, else
// bare address. As assertions, the three forms carry the fixed line numbers 858, 882 and 893.
void PrintResolvedFrames( int nFrames, const CallStackFrame_t *pFrames, void *pUserData )
{
	const bool bAsAssert = static_cast< const PrintOptions_t * >( pUserData )->m_bAsAssert;
	for ( int i = 0; i < nFrames; ++i )
	{
		const CallStackFrame_t &frame = pFrames[ i ];
		const unsigned long long ullAddress = reinterpret_cast< uintptr_t >( frame.m_pReturnAddress );
		if ( frame.m_pchFileName && frame.m_pchFileName[ 0 ] )
		{
			if ( bAsAssert )
				SpewMessage( SPEW_ASSERT, k_pchMemBlockHdrSource, 858, "Assertion Failed: stack%2d: %s (%d): %s", i, frame.m_pchFileName, frame.m_nLine, frame.m_pchSymbol );
			else
				SpewGroupMsg( "console", 1, "Stack:%2d    %s (%d): %s\n", i, frame.m_pchFileName, frame.m_nLine, frame.m_pchSymbol );
		}
		else if ( frame.m_pchSymbol && frame.m_pchSymbol[ 0 ] )
		{
			if ( bAsAssert )
				SpewMessage( SPEW_ASSERT, k_pchMemBlockHdrSource, 882, "Assertion Failed: stack%2d: %s", i, frame.m_pchSymbol );
			else
				SpewGroupMsg( "console", 1, "Stack%2d: %s\n", i, frame.m_pchSymbol );
		}
		else
		{
			if ( bAsAssert )
				SpewMessage( SPEW_ASSERT, k_pchMemBlockHdrSource, 893, "Assertion Failed: stack%2d: 0x%llX", i, ullAddress );
			else
				SpewGroupMsg( "console", 1, "Stack%2d: 0x%llX\n", i, ullAddress );
		}
	}
}
}

// Handles the empty record itself, so the placeholder frame from GetSymbols is never printed as a
// numbered line. The failure text goes to the console group even when bAsAssert is set.
void CCallStack::Print( bool bQuietWhenEmpty, bool bAsAssert ) const
{
	if ( m_iStackPC <= 0 )
	{
		if ( !bQuietWhenEmpty )
			SpewGroupMsg( "console", 1, "%s\n", k_pchFailedToCapture );
		return;
	}
	// A local is enough, because GetSymbols runs the callback before it returns.
	PrintOptions_t options = { bAsAssert };
	GetSymbols( &PrintResolvedFrames, &options );
}

// Prints a raw frame array by copying it into a temporary record. Entry 0 is left out unchecked,
// so an array of one entry or none counts as empty. Null entries are reported and still printed.
void CCallStack::PrintFrames( void *const *ppFrames, int nFrames, bool bQuietWhenEmpty, bool bAsAssert )
{
	CCallStack callStack;
	callStack.m_iStackPC = 0;
	for ( int iFrame = 1; iFrame < nFrames && callStack.m_iStackPC < k_nMaxFrames; ++iFrame )
	{
		CheckFrame( ppFrames, iFrame );
		callStack.m_StackPC[ callStack.m_iStackPC++ ] = ppFrames[ iFrame ];
	}
	callStack.ComputeHash();
	callStack.Print( bQuietWhenEmpty, bAsAssert );
}
