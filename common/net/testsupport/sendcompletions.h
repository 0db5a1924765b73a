// Test helper: an unbuffered-send completion that records each report (cookie, result, data pointer)
// in order. One owner thread.
#pragma once

#include <vector>

#include "common/net/net.h"

class CRecordingSendCompletion : public IUnbufferedSendCallback
{
public:
	struct Result_t
	{
		uint32_t unCookie;
		EResult eResult;
		const void *pubData;
	};

	void OnUnbufferedSendCompleted( uint32_t unCookie, EResult eResult, const void *pubData ) override
	{
		m_vecResults.push_back( { unCookie, eResult, pubData } );
	}

	std::vector< Result_t > m_vecResults;
};
