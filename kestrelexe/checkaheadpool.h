// Runs a list of independent checks ahead of a caller that takes their answers strictly in list
// order: up to three helper threads (four threads in all with the caller) work from the front of the
// list, and the caller does an item itself when it gets there first. Whatever order the items finish
// in, the caller sees answer i only when it asks for i, so what it does with them (log lines, the
// first failure, a stop) is what a one-thread loop would do. A check must have no effect besides its
// answer. Without a spare CPU no thread is started and every check runs in Take.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "raro1/utlstring.h"

class CCheckAheadPool
{
public:
	// Each thread (and the caller) has a scratch buffer of this size to work in.
	static constexpr size_t k_cubScratch = 256 * 1024;
	// Computes the answer of item i; may give up early (with any answer) once bCancelled is set.
	typedef std::function< CUtlString( int i, uint8_t *pScratch, size_t cubScratch, const std::atomic< bool > &bCancelled ) > CheckFn_t;

	CCheckAheadPool( int cItems, CheckFn_t fnCheck );
	// Cancels the items nobody has started and waits for the threads.
	~CCheckAheadPool();
	CCheckAheadPool( const CCheckAheadPool & ) = delete;
	CCheckAheadPool &operator=( const CCheckAheadPool & ) = delete;

	// The answer of item i, waiting for a thread that is on it. Only the owner's thread calls this.
	CUtlString Take( int i );

	int GetThreadCount() const { return static_cast< int >( m_vecThreads.size() ); }

	// At most four threads check at once, the caller among them.
	static constexpr int k_cThreadsMax = 4;
	// The helper threads a pool of cItems would start on this machine (the CPUs this process may use).
	static int HelperThreadsFor( int cItems );

private:
	enum EState : int32_t
	{
		k_eWaiting = 0,
		k_eRunning = 1,
		k_eDone = 2,
	};
	struct Item_t
	{
		std::atomic< int32_t > m_eState{ k_eWaiting };
		CUtlString m_strAnswer; // written by whoever ran the item before it set k_eDone
	};

	void ThreadMain();
	void Run( Item_t &item, int i, uint8_t *pScratch );

	const CheckFn_t m_fnCheck;
	std::unique_ptr< Item_t[] > m_pItems;
	const int m_cItems;
	std::atomic< int > m_iNext{ 0 };
	std::atomic< bool > m_bCancelled{ false };
	std::unique_ptr< uint8_t[] > m_pCallerScratch;
	std::vector< std::thread > m_vecThreads;
};
