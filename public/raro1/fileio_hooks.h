// Hooks through which the completion-port manager sees the file layer: the enqueue hook receives each
// finished positional read or write, the finalize hook is told (fd, k_nFioFinalizeOnClose) just before
// any descriptor of the file primitives, the reader or the writer is closed. Both start null; they are
// installed once at start-up and then only read, from any thread.
#pragma once

#include <atomic>
#include <cstdint>

// Completion of one positional transfer, filled before it is handed to the enqueue hook.
struct FioAsyncCompletion_t
{
	bool m_bDone = false;
	int32_t m_nError = 0;          // errno value, 0 on success
	int32_t m_cubTransferred = 0;  // bytes read or written
};

typedef void ( *FioAsyncEnqueueFunc_t )( int fd, FioAsyncCompletion_t *pCompletion );
typedef void ( *FioAsyncFinalizeFunc_t )( int fd, int nReason );

// The reason every close passes to the finalize hook.
constexpr int k_nFioFinalizeOnClose = 9;

extern std::atomic< FioAsyncEnqueueFunc_t > g_pFioAsyncEnqueue;
extern std::atomic< FioAsyncFinalizeFunc_t > g_pFioAsyncFinalize;

// Store the hook; replacing an installed one fails an assertion first and then replaces it.
void SetFioAsyncEnqueueHook( FioAsyncEnqueueFunc_t pfn );
void SetFioAsyncFinalizeHook( FioAsyncFinalizeFunc_t pfn );

// Tells the finalize hook, when one is installed, that fd is about to be closed. Every close of a
// descriptor owned by the file layer goes through this (PosixFileClose does it itself).
void FioAsyncFinalizeBeforeClose( int fd );

// Removes both hooks without the replacement assertion, so tests can install recording hooks in turn.
void ResetFioAsyncHooksForTesting();
