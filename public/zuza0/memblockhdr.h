// A captured call stack of up to 20 return addresses with a hash: the allocator's tracking, the
// assertion handler and the validator capture and print it. A plain value; one owner at a time.
#pragma once

#include <cstdint>

// One resolved frame. Symbols come from the executable's dynamic symbol table, so the file name is
// always empty and the line 0 on this platform.
struct CallStackFrame_t
{
	void *m_pReturnAddress;
	const char *m_pchFileName;
	int m_nLine;
	const char *m_pchSymbol;
};

typedef void ( *CallStackSymbolsFunc_t )( int nFrames, const CallStackFrame_t *pFrames, void *pUserData );

class CCallStack
{
public:
	static constexpr int k_nMaxFrames = 20;

	// Fills the record from Plat_Backtrace (at most min(nMaxFrames, 128) frames), drops the capture
	// itself and nSkip + 1 callers above it, keeps at most 20 and computes the hash.
	void Capture( int nMaxFrames, int nSkip );
	// One line per frame through the "console" spew group, or as assertion spews with bAsAssert.
	// An empty record prints "Failed to capture callstack" unless bQuietWhenEmpty.
	void Print( bool bQuietWhenEmpty, bool bAsAssert ) const;
	// Resolves the frames and hands them to the callback (an empty record as one "Failed to capture
	// callstack" entry with line -1).
	void GetSymbols( CallStackSymbolsFunc_t pfnCallback, void *pUserData ) const;
	// Prints entries 1 to nFrames - 1 of an address array (entry 0 is the caller's own frame).
	static void PrintFrames( void *const *ppFrames, int nFrames, bool bQuietWhenEmpty, bool bAsAssert );

	// Order of interned stacks: hash, then frame count, then the frames bytewise.
	static bool Less( const CCallStack &left, const CCallStack &right );

	void ComputeHash();

	void *m_StackPC[ k_nMaxFrames ];
	int32_t m_iStackPC;
	int64_t m_nHash;
};
