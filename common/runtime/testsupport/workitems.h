// Test helpers for the work-thread pool tests: an item whose work, answer and dispatch each test sets,
// with counters that outlive it, and a pool that reports every completion through an event.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/runtime/workthreadpool.h"
#include "zuza0/dbg.h"

// What happened to one item; kept outside it so it can be read after the item is gone.
struct ItemStats_t
{
	std::atomic< int > m_cProcessed{ 0 };
	std::atomic< int > m_cDispatched{ 0 };
	std::atomic< int > m_cDestroyed{ 0 };
	std::atomic< bool > m_bTimedOutAtDispatch{ false };
	std::atomic< uint64_t > m_ulSequenceAtDispatch{ 0 };
};

// At namespace scope so that its run-time class name is the plain "9CTestItem".
class CTestItem : public CWorkItem
{
public:
	explicit CTestItem( int nId = 0, ItemStats_t *pStats = nullptr ) : m_nId( nId ), m_pStats( pStats ) {}
	~CTestItem() override
	{
		if ( m_pStats )
			++m_pStats->m_cDestroyed;
	}

	const char *GetWorkItemClassName() const override { return "CTestItem"; }
	const char *GetThreadProcessName() const override { return "CTestItem::ThreadProcess"; }

	bool ThreadProcess( CWorkThread * ) override
	{
		if ( m_pStarted )
			m_pStarted->Set();
		if ( m_pHold )
			m_pHold->Wait( 10000 );
		if ( m_pStats )
			++m_pStats->m_cProcessed;
		return m_Body ? m_Body( *this ) : true;
	}

	bool DispatchCompletedWorkItem( CJobMgr * ) override
	{
		if ( m_pStats )
		{
			++m_pStats->m_cDispatched;
			m_pStats->m_bTimedOutAtDispatch = BTimedOut();
			m_pStats->m_ulSequenceAtDispatch = GetSequenceNumber();
		}
		if ( m_pDispatchLog )
			m_pDispatchLog->push_back( m_nId );
		return m_bDispatchAnswer;
	}

	void Validate( CValidator &, const char * ) override { ++m_cValidated; }

	int m_nId;
	ItemStats_t *m_pStats;
	CThreadEvent *m_pStarted = nullptr; // set when ThreadProcess begins
	CThreadEvent *m_pHold = nullptr;    // ThreadProcess waits for it (at most 10 s)
	std::function< bool( CTestItem & ) > m_Body;
	std::vector< int > *m_pDispatchLog = nullptr;
	bool m_bDispatchAnswer = true;
	std::atomic< int > m_cValidated{ 0 };
};

// Counts completions and signals each one, so a test can wait for work without sleeping.
class CTestPool : public CWorkThreadPool
{
public:
	using CWorkThreadPool::CWorkThreadPool;
	// The workers call into this class: they end before its members go.
	~CTestPool() override { StopWorkThreads(); }

	void OnWorkItemCompleted( CWorkItem *pWorkItem ) override
	{
		// Read before the base hands the item to the owner's thread.
		const CTestItem *pTestItem = dynamic_cast< const CTestItem * >( pWorkItem );
		const int nId = pTestItem ? pTestItem->m_nId : -1;
		if ( m_pOnCompleted )
			m_pOnCompleted( nId );
		CWorkThreadPool::OnWorkItemCompleted( pWorkItem );
		{
			std::lock_guard< std::mutex > lock( m_mutex );
			m_vecCompletionOrder.push_back( nId );
		}
		++m_cCompletions;
		m_evCompleted.Set();
		if ( m_pAfterCompleted )
			m_pAfterCompleted( nId );
	}

	// False when they did not all arrive within 10 s.
	bool WaitForCompletions( int cCompletions )
	{
		while ( m_cCompletions.load() < cCompletions )
		{
			if ( !m_evCompleted.Wait( 10000 ) && m_cCompletions.load() < cCompletions )
				return false;
		}
		return true;
	}

	std::vector< int > CompletionOrder()
	{
		std::lock_guard< std::mutex > lock( m_mutex );
		return m_vecCompletionOrder;
	}

	std::atomic< int > m_cCompletions{ 0 };
	CThreadEvent m_evCompleted;
	std::function< void( int ) > m_pOnCompleted;
	std::function< void( int ) > m_pAfterCompleted;

private:
	std::mutex m_mutex;
	std::vector< int > m_vecCompletionOrder;
};

// Records every spew text (messages and assertions) from any thread.
class CSpewLog
{
public:
	CSpewLog()
	{
		s_pActive = this;
		SetSpewOutputFunc( Record );
	}
	~CSpewLog()
	{
		SetSpewOutputFunc( nullptr );
		s_pActive = nullptr;
	}
	// Spews of the type that contain the text.
	int CountOf( const std::string &needle, SpewType_t eType )
	{
		std::lock_guard< std::mutex > lock( m_mutex );
		int n = 0;
		for ( size_t i = 0; i < m_vecTexts.size(); ++i )
			n += m_vecTypes[ i ] == eType && m_vecTexts[ i ].find( needle ) != std::string::npos;
		return n;
	}
	std::string All()
	{
		std::lock_guard< std::mutex > lock( m_mutex );
		std::string all;
		for ( const std::string &text : m_vecTexts )
			all += text;
		return all;
	}

private:
	static SpewRetval_t Record( SpewType_t eType, const char *pchText )
	{
		std::lock_guard< std::mutex > lock( s_pActive->m_mutex );
		s_pActive->m_vecTexts.emplace_back( pchText );
		s_pActive->m_vecTypes.push_back( eType );
		return SPEW_CONTINUE;
	}
	inline static CSpewLog *s_pActive = nullptr;
	std::mutex m_mutex;
	std::vector< std::string > m_vecTexts;
	std::vector< SpewType_t > m_vecTypes;
};
