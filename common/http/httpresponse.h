// An HTTP response as a shared value object: status code, response headers (a KeyValues section
// whose key names compare caselessly) and body. Counted references may be taken and dropped on any
// thread; the members are not locked, so one thread at a time fills or reads a response. The client
// response of the HTTP client derives from it and overrides Reset and Validate.
#pragma once

#include <cstdint>

#include "common/enum_names/enum_names.h"
#include "raro1/refcount.h"
#include "raro1/utlbuffer.h"

class CValidator;
class KeyValues;

class CHTTPResponse : public CRefCounted<>
{
public:
	// A new response has status 500, no headers and no body.
	CHTTPResponse();
	virtual ~CHTTPResponse();
	CHTTPResponse( const CHTTPResponse & ) = delete;
	CHTTPResponse &operator=( const CHTTPResponse & ) = delete;

	// Finds or creates the header and stores the value. A name that is not an HTTP token (an HTTP/2
	// pseudo-header such as ":status" is accepted) or a value holding CR or LF is refused with an
	// assertion and nothing is stored: such a header could not be written out as one header line.
	virtual void SetHeaderValue( const char *pchName, const char *pchValue );
	virtual void SetStatusCode( EHTTPStatusCode eStatusCode ) { m_eStatusCode = eStatusCode; }
	// Back to a new response: status 500, an empty header section, an empty body.
	virtual void Reset();
	// The header section and the body.
	virtual void Validate( CValidator &validator, const char *pchName );

	// "Date" now (the cached calendar time) and "Expires" that many seconds later, as HTTP dates in
	// UTC; both go through SetHeaderValue.
	void SetExpiresIn( uint32_t unSeconds );

	EHTTPStatusCode GetStatusCode() const { return m_eStatusCode; }
	CUtlBuffer *GetBodyBuffer() { return &m_bufBody; }
	KeyValues *GetResponseHeaders() { return m_pkvResponseHeaders; }

	EHTTPStatusCode m_eStatusCode;
	CUtlBuffer m_bufBody;
	KeyValues *m_pkvResponseHeaders; // owned section "ResponseHeaders"
};
