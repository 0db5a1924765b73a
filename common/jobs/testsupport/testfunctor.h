// Test helper of the functor-job tests: a functor that runs a test's callable and counts its runs and
// releases in a record that outlives it; it deletes itself on release.
#pragma once

#include <atomic>
#include <functional>

#include "common/jobs/jobfunctor.h"

struct FunctorCounts_t
{
	std::atomic< int > m_cRuns{ 0 };
	std::atomic< int > m_cReleases{ 0 };
	// Set when the release came while a run was still going on.
	std::atomic< bool > m_bReleasedWhileRunning{ false };
	std::atomic< bool > m_bRunning{ false };
};

class CTestFunctor final : public CFunctor
{
public:
	explicit CTestFunctor( FunctorCounts_t *pCounts, std::function< void() > fn = {} ) : m_pCounts( pCounts ), m_fn( std::move( fn ) ) {}

	void Release() override
	{
		if ( m_pCounts->m_bRunning.load() )
			m_pCounts->m_bReleasedWhileRunning = true;
		++m_pCounts->m_cReleases;
		delete this;
	}
	void Run() override
	{
		m_pCounts->m_bRunning = true;
		++m_pCounts->m_cRuns;
		if ( m_fn )
			m_fn();
		m_pCounts->m_bRunning = false;
	}

private:
	FunctorCounts_t *m_pCounts;
	std::function< void() > m_fn;
};
