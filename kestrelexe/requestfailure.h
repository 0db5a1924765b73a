// Why a finished request of the updater gave no usable answer, for the bootstrap log: a time-out, the
// reason the HTTP client gave for refusing it (a TLS failure, a head or body over its limit, a body
// that does not decode, a refused connect), an answer refused after its status arrived, or the status
// of a complete answer; "no answer" for a request that failed with nothing more known. Read once the
// handle is finished.
#pragma once

#include "raro1/utlstring.h"

class CHTTPRequestHandle;

CUtlString DescribeRequestFailure( const CHTTPRequestHandle *pHandle );

// Lets go of the updater's reference to a request's handle (null is fine) and clears the pointer.
void ReleaseRequestHandle( CHTTPRequestHandle *&pHandle );
