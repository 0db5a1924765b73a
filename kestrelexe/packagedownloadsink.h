// Where a package body goes while it downloads: straight into the temporary of a file replacement
// (CFileReplacement) beside the package's name, its SHA-1 and length taken on the way, so a package is
// never held in memory whole. Only a 200 answer is written; every new answer head (a resent request)
// starts over. Commit syncs and closes the temporary and renames it over the name, so a crash never
// leaves a short package there; the temporary never outlives the sink otherwise, and goes at once when
// a write fails (a full disk gets its room back while the body still arrives). Each write is a change
// of the updater's fault seam.
// The client calls it on the main thread; the updater thread reads it once the request is finished
// (the handle's finished flag orders the two) and reads the byte count at any time.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/httpclient/httpclientrequest.h"
#include "raro1/filereplace.h"
#include "raro1/sha1.h"
#include "raro1/utlstring.h"

class CPackageDownloadSink final : public IHTTPStreamingResponseHandler
{
public:
	// One reference, the creator's; the request that the sink is set on takes another.
	explicit CPackageDownloadSink( const char *pchTargetPath );

	int AddRef() override { return ++m_cRefs; }
	int Release() override;

	void OnRequestSent( CHTTPRequestHandle * ) override {}
	void OnHeadersReceived( CHTTPRequestHandle *pHandle, KeyValues *pkvResponseHeaders ) override;
	void OnStreamingDataReceived( CHTTPRequestHandle *pHandle, CUtlBuffer &bufData ) override;
	void OnStreamingComplete( CHTTPRequestHandle *, uint32_t ) override {}

	// The package's path, where BCommit puts it.
	const char *TargetPath() const { return m_strTarget.Get(); }
	// Body bytes of the current answer so far (any thread).
	uint64_t BytesReceived() const { return m_cubReceived.load( std::memory_order_relaxed ); }
	// Once finished: every byte reached the temporary.
	bool BWritten() const { return m_replacement.Fd() >= 0 && !m_nWriteError; }
	// Once finished, or after a failed commit: the errno of the temporary's failed creation, write,
	// sync, close or rename, or of the folder's sync after it; 0 when none failed.
	int WriteError() const { return m_nWriteError; }
	// Once finished: the SHA-1 of the body.
	void GetSHA1( uint8_t *pDigest );
	// Once finished and checked: syncs and closes the temporary, renames it over the target and syncs
	// the folder. False, with the temporary gone (and WriteError set when a sync, close or rename
	// failed), when that fails; a failed folder sync answers false with the target already replaced.
	bool BCommit();

private:
	~CPackageDownloadSink() override;
	void Discard();
	// Drops the temporary after a failed file operation, keeping its errno.
	void Fail( int nErr );

	std::atomic< int > m_cRefs{ 1 };
	CUtlString m_strTarget;
	CFileReplacement m_replacement;
	int m_nWriteError = 0;
	bool m_bHashed = false;
	CSHA1 m_SHA1;
	std::atomic< uint64_t > m_cubReceived{ 0 };
};
