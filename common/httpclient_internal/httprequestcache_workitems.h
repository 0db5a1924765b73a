// The response cache's three file work items: read a record, write one, delete a file. Each runs its
// file step on the cache's file thread and, except the delete, reports back to the cache on the main
// thread. Private to the cache's sources.
#pragma once

#include <cstdint>

#include "common/runtime/workthreadpool.h"
#include "raro1/utlbuffer.h"
#include "raro1/utlstring.h"

class CHTTPClientRequest;
class CHTTPClientResponse;
class CHTTPRequestCache;
class CHTTPRequestHandle;

class CWorkItemThreadedGetCachedResponse final : public CWorkItem
{
public:
	CWorkItemThreadedGetCachedResponse( CHTTPRequestHandle *pHandle, CHTTPRequestCache *pCache );
	~CWorkItemThreadedGetCachedResponse() override;

	const char *GetWorkItemClassName() const override { return "CWorkItemThreadedGetCachedResponse"; }
	const char *GetThreadProcessName() const override { return "CWorkItemThreadedGetCachedResponse::ThreadProcess"; }
	bool ThreadProcess( CWorkThread *pThread ) override;
	bool DispatchCompletedWorkItem( CJobMgr *pJobMgr ) override;
	void Validate( CValidator &validator, const char *pchName ) override;

	CHTTPRequestHandle *m_pRequestHandle; // referenced
	CHTTPRequestCache *m_pHTTPRequestCache;
	CHTTPClientRequest *m_cachedRequest;   // referenced
	CHTTPClientResponse *m_cachedResponse; // referenced
	bool m_bFoundCachedData = false;
	int64_t m_nFreshnessLifetime = 0;
	uint32_t m_rtTimeStored = 0;
	CUtlString m_strFilenameToUpdateLRUFor;
	CUtlString m_strFilenameToUnlink;
};

class CWorkItemThreadedWriteResponseToDisk final : public CWorkItem
{
public:
	// Takes the buffer over and counts its bytes as pending until the item is destroyed.
	CWorkItemThreadedWriteResponseToDisk( const char *pchFullPath, const char *pchFilename, CUtlBuffer *pBuffer, CHTTPRequestCache *pCache );
	~CWorkItemThreadedWriteResponseToDisk() override;

	const char *GetWorkItemClassName() const override { return "CWorkItemThreadedWriteResponseToDisk"; }
	const char *GetThreadProcessName() const override { return "CWorkItemThreadedWriteResponseToDisk::ThreadProcess"; }
	bool ThreadProcess( CWorkThread *pThread ) override;
	bool DispatchCompletedWorkItem( CJobMgr *pJobMgr ) override;

	CUtlString m_strFullPath;
	CUtlString m_strFilename;
	bool m_bWriteSucceeded = false;
	CUtlBuffer *m_pBuffer; // owned
	CHTTPRequestCache *m_pHTTPRequestCache;
};

class CWorkItemThreadedDeleteCacheFile final : public CWorkItem
{
public:
	CWorkItemThreadedDeleteCacheFile( const char *pchFullPath, CHTTPRequestCache *pCache ) : m_strFullPath( pchFullPath ), m_pHTTPRequestCache( pCache ) {}

	const char *GetWorkItemClassName() const override { return "CWorkItemThreadedDeleteCacheFile"; }
	const char *GetThreadProcessName() const override { return "CWorkItemThreadedDeleteCacheFile::ThreadProcess"; }
	bool ThreadProcess( CWorkThread *pThread ) override;
	bool DispatchCompletedWorkItem( CJobMgr *pJobMgr ) override;

	CUtlString m_strFullPath;
	CHTTPRequestCache *m_pHTTPRequestCache;
};
