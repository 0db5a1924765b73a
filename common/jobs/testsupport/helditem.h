// A work item whose ThreadProcess holds until the test lets it go (at most 10 s), for tests that need
// an item still running or a completion that comes when they choose.
#pragma once

#include <atomic>

#include "common/runtime/workthreadpool.h"
#include "zuza0/threadtools_sync.h"

class CHeldItem final : public CWorkItem
{
public:
	const char *GetWorkItemClassName() const override { return "CHeldItem"; }
	const char *GetThreadProcessName() const override { return "CHeldItem::ThreadProcess"; }
	bool ThreadProcess( CWorkThread * ) override
	{
		m_Started.Set();
		m_Release.Wait( 10000 );
		m_bFinished = true;
		return true;
	}

	CThreadEvent m_Started;
	CThreadEvent m_Release;
	std::atomic< bool > m_bFinished{ false };
};
