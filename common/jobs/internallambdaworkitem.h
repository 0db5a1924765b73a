// A work item that runs one callable on a pool thread and keeps what it returned, for a job that waits
// for it (CJob::BYieldingWaitForWorkItem). Both of its names are the name it was made with, which must
// outlive it. The callable's captures are its inputs: they must not point into the waiting job's
// coroutine stack, which is not in place while the job is suspended. The result is written on the
// pool thread and read by the owner after the completion has been dispatched.
#pragma once

#include <functional>
#include <type_traits>
#include <utility>

#include "common/jobs/job.h"
#include "common/runtime/workthreadpool.h"

template < typename TResult = void >
class CInternalLambdaWorkItem : public CWorkItem
{
public:
	// Made inside a job, the item carries that job's id.
	template < typename TFunc >
	CInternalLambdaWorkItem( const char *pchName, TFunc &&func ) : m_pchName( pchName ), m_Func( std::forward< TFunc >( func ) )
	{
		if ( g_pJobCur )
			SetJobID( g_pJobCur->GetJobID().ToUint64() );
	}

	const char *GetWorkItemClassName() const override { return m_pchName; }
	const char *GetThreadProcessName() const override { return m_pchName; }
	bool ThreadProcess( CWorkThread * ) override
	{
		if constexpr ( std::is_void_v< TResult > )
			m_Func();
		else
			m_Result = m_Func();
		return true;
	}

	template < typename T = TResult, typename = std::enable_if_t< !std::is_void_v< T > > >
	const T &GetResult() const
	{
		return m_Result;
	}

private:
	struct NoResult_t
	{
	};

	const char *m_pchName;
	std::function< TResult() > m_Func;
	std::conditional_t< std::is_void_v< TResult >, NoResult_t, TResult > m_Result{};
};
