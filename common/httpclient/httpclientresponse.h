// CHTTPClientResponse: the response object of the HTTP client, a CHTTPResponse with the URL and host
// that produced it after redirects, progress counts and per-response flags. It stores received
// bodies, inflating gzip ones (at most 512 MiB, or the request's own body limit), and, when
// m_bWipeOnDestroy is set, zeroes its body
// and header values before their memory is freed. Same threading as CHTTPResponse: counted
// references from any thread, the fields filled and read by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/enum_names/enum_names.h"
#include "common/http/httpresponse.h"
#include "raro1/utlstring.h"

class CHTTPClientResponse : public CHTTPResponse
{
public:
	// The most a gzip body may inflate to.
	static constexpr uint32_t k_cubMaxInflatedBody = 536870912;

	CHTTPClientResponse();
	~CHTTPClientResponse() override;

	// The base reset, the counts to 0 and every flag but m_bWipeOnDestroy cleared.
	void Reset() override;
	// The base members and the two strings.
	void Validate( CValidator &validator, const char *pchName ) override;

	// Stores a received body as its "Content-Encoding" (caseless) asks: absent, empty, "none" and
	// "identity" as they are, "gzip" and "x-gzip" inflated (false when that fails in any way); any
	// other coding asserts and leaves the body as it was (false). Under m_bKeepContentEncoding the
	// bytes are always stored as they are. The header stays as received.
	bool BSetBodyData( const void *pvData, uint32_t cubData );
	// The same; bytes stored as they are are swapped in, so the caller's buffer then holds the
	// previous body.
	bool BSetBodyData( CUtlBuffer &buf );
	// BSetBodyData with the stored body held to cubMaxBody bytes (0: only the inflation cap), for a
	// request with a body limit of its own: a gzip body stops inflating as soon as it passes the limit,
	// so a small body that would inflate to far more never costs more memory than the limit.
	// k_EResultOK; k_EResultLimitExceeded for a body that is, or inflates to, more than cubMaxBody;
	// any other result for a body that does not decode. The body is then empty, except after an
	// unknown coding, which is refused as BSetBodyData refuses it.
	EResult SetBodyDataWithin( const void *pvData, uint32_t cubData, uint32_t cubMaxBody );
	EResult SetBodyDataWithin( CUtlBuffer &buf, uint32_t cubMaxBody );
	// Stores a body that is already decoded; under m_bKeepContentEncoding a "Content-Encoding"
	// header is rewritten to "identity" so that the header describes the stored bytes.
	bool SetDecodedBodyData( const void *pvData, uint32_t cubData );

	// Called with each block that a wiping response zeroed, just before the block is freed or reused.
	typedef void ( *WipeObserverFn_t )( const void *pvBytes, size_t cubBytes );
	static void SetWipeObserverForTesting( WipeObserverFn_t pfnObserver );

	uint32_t m_cubBodyBytesReceived;
	uint32_t m_cubExpectedBodyLength; // from Content-Length; 0 when unknown
	CUtlString m_strActualUrl;
	CUtlString m_strActualHostName;
	bool m_bHTTP11Response;
	bool m_bSentOverHTTP2;
	bool m_bHTTPS;
	bool m_bCertificateHostMatched;
	bool m_bKeepContentEncoding;
	bool m_bWipeOnDestroy; // survives Reset
	bool m_bConnectionReused;
	bool m_bServedFromCache;

private:
	// What the body's "Content-Encoding" asks of a received body.
	enum EBodyCoding
	{
		k_EBodyCodingStoreAsIs,
		k_EBodyCodingGzip,
		k_EBodyCodingUnknown,
	};
	EBodyCoding GetBodyCoding();
	void ClearFlags();
	// Zeroes the body's memory and every header value in place.
	void WipeContents();
};
