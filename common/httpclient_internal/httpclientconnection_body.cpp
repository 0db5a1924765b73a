// The connection's reading of a response body: its framing chosen from the head (a length, chunks,
// or until the peer closes), a range answer checked against what was asked, the content coding
// judged, and the bytes gathered whole into the response or handed to a streaming handler as they
// come. Lengths and chunk sizes that do not fit 32 bits are refused rather than cut short, and a body
// beyond the request's own limit (on the wire, or once its content coding is decoded), or beyond
// 256 MiB without a streaming handler, ends the connection.
#include <algorithm>
#include <cstring>

#include "common/crypto/cryptomemory.h"
#include "common/http/httputil.h"
#include "common/httpclient/httpclient.h"
#include "common/httpclient/httpclientrequest.h"
#include "common/httpclient/httpclientresponse.h"
#include "common/httpclient/httprequesthandle.h"
#include "common/httpclient_internal/httpclientconnection.h"
#include "raro1/keyvalues.h"
#include "strata/strtools.h"
#include "strata/strtools_number.h"

namespace
{
// Doubles as the ceiling of the 32-bit byte counts and as the point where the number parsers in
// this file stop accumulating.
constexpr uint64_t k_ulMaxUint32 = 0xFFFFFFFFull;

// Gives null both for an absent header and for one without a value, so callers pass the result on
// to BIsEmpty or test it before use.
const char *FindHeader( KeyValues *pkvHeaders, const char *pchName )
{
	KeyValues *pkv = pkvHeaders->FindKey( pchName );
	return pkv ? pkv->GetString( nullptr ) : nullptr;
}

// Lets a header that is present but blank count as absent.
bool BIsEmpty( const char *pch )
{
	return !pch || !*pch;
}

// Decimal digits and nothing else; a value past 64 bits stays above every limit that is checked.
bool BParseUnsignedDecimal( const char *pch, uint64_t *pul )
{
	// An absent or empty value fails here, which is how a response without a Content-Length ends
	// up framed by the peer's close.
	if ( BIsEmpty( pch ) )
		return false;
	uint64_t ul = 0;
	for ( ; *pch; ++pch )
	{
		if ( *pch < '0' || *pch > '9' )
			return false;
		// Accumulation stops once the value exceeds 32 bits, so the 64-bit sum cannot wrap: at
		// most 4294967295 * 10 + 9 is ever formed. "99999999999" stays at 9999999999 after its
		// tenth digit, still over the limit, while the remaining characters are still checked to
		// be digits.
		ul = ul > k_ulMaxUint32 ? ul : ul * 10 + uint64_t( *pch - '0' );
	}
	*pul = ul;
	return true;
}

} // namespace

// The order matters: the range answer is judged first because it can shorten the length, a
// transfer coding takes precedence over Content-Length, then come the size limits and the content
// coding. The streaming handler hears of the headers last, so it is not told of a response that
// these checks refuse.
bool CHTTPClientConnection::BChooseBodyFraming( CHTTPClientNetworkRequest *pRequest )
{
	CHTTPRequestHandle *pHandle = pRequest->m_pRequestHandle;
	CHTTPClientRequest *pClientRequest = pHandle->m_pClientRequest;
	CHTTPClientResponse *pResponse = pHandle->m_pResponse;
	KeyValues *pkvHeaders = pResponse->m_pkvResponseHeaders;
	const bool bStreaming = pClientRequest->m_pHTTPStreamingResponseHandler != nullptr;
	const char *pchTransferEncoding = FindHeader( pkvHeaders, "transfer-encoding" );
	const char *pchContentLength = FindHeader( pkvHeaders, "content-length" );
	const char *pchContentRange = FindHeader( pkvHeaders, "content-range" );

	pRequest->m_cubRangeExpected = 0;
	// Both bounds at 0 mean that no range was asked for; m_cubRangeExpected then stays 0, which
	// the body parsers read as "no range to stop at".
	if ( ( pClientRequest->m_ulRangeStart != 0 || pClientRequest->m_ulRangeEnd != 0 ) && !BCheckRangeAnswer( pRequest, pchContentRange, pchContentLength ) )
		return false;

	m_cubChunkSize = 0;
	m_cubChunkReceived = 0;
	pRequest->m_cubResponseContentLength = 0;
	// "identity" is no transfer coding at all: the body is framed as if the header were absent.
	if ( pchTransferEncoding && Q_stricmp( pchTransferEncoding, "identity" ) != 0 )
	{
		// The whole header value is compared, so a list such as "gzip, chunked" is refused too.
		if ( Q_stricmp( pchTransferEncoding, "chunked" ) != 0 )
		{
			AssertMsg( false, "transfer-encoding: %s not yet implemented\n", pchTransferEncoding );
			// The reason is recorded before the abort, because the abort is what fails the
			// request. The server's text is cut to 64 characters.
			NoteFailureReason( pHandle, CUtlString::FromFormat( "the response's transfer-encoding (%.64s) is not supported", pchTransferEncoding ).Get() );
			AbortConnectionOrDefer();
			return false;
		}
		// A Content-Length sent alongside is not used for framing; m_cubResponseContentLength
		// stays 0 and the chunk sizes decide.
		m_eConnectionState = k_EHTTPClientConnectionState_WAITING_BODY_CHUNKED_HEADER;
	}
	else
	{
		uint64_t ulContentLength = 0;
		// A value that is absent or not purely decimal leaves only the peer's close, or the end of
		// the expected range, to finish the body.
		if ( !BParseUnsignedDecimal( pchContentLength, &ulContentLength ) )
		{
			m_eConnectionState = k_EHTTPClientConnectionState_WAITING_BODY_UNKNOWN_LENGTH;
		}
		else if ( ulContentLength > k_ulMaxUint32 )
		{
			AbortResponse( 1, 1, "Aborting HTTP request because we received a response with a content-length over 4G\n" );
			return false;
		}
		else
		{
			uint32_t cubLength = ( uint32_t )ulContentLength;
			if ( pRequest->m_cubRangeExpected != 0 && pRequest->m_cubRangeExpected < cubLength )
			{
				// The server sent the whole entity: only the range asked for is read.
				cubLength = pRequest->m_cubRangeExpected;
				// Asked for bytes 0-99 and answered with a Content-Length of 5000 and no
				// Content-Range, the body is read as 100 bytes. The flag records that the other
				// 4900 still belong to this response.
				if ( BIsEmpty( pchContentRange ) )
					pRequest->m_bBodyCutShort = true;
			}
			pRequest->m_cubResponseContentLength = cubLength;
			// The owner is told the length that will be read, after any shortening to the range.
			pResponse->m_cubExpectedBodyLength = cubLength;
			m_eConnectionState = k_EHTTPClientConnectionState_WAITING_BODY_WITH_LENGTH;
		}
	}

	// Only this framing knows its size in advance and can be refused before a body byte is stored;
	// the others are measured by BCheckBodyLimits as bytes arrive.
	if ( m_eConnectionState == k_EHTTPClientConnectionState_WAITING_BODY_WITH_LENGTH )
	{
		const uint32_t cubLength = pRequest->m_cubResponseContentLength;
		// A limit of 0 means the request set none. This compares the size on the wire; the size
		// after decoding is checked when the response stores the body.
		if ( pClientRequest->m_cubMaxResponseBody != 0 && cubLength > pClientRequest->m_cubMaxResponseBody )
		{
			AbortResponse( 1, 1, "Aborting HTTP request because the response's content-length %u is over the request's limit of %u bytes\n", cubLength,
				pClientRequest->m_cubMaxResponseBody );
			return false;
		}
		if ( !bStreaming )
		{
			if ( cubLength > k_cubHTTPMaxUnstreamedBody )
			{
				AbortResponse( 1, 1, "Aborting HTTP request because we received a response with a content-length over 256M and we are not streaming\n" );
				return false;
			}
			// The whole body lands in the receive buffer and goes to the response from there.
			EnsureReceiveCapacity( m_nParseOffset + cubLength, BIsSensitive( pClientRequest ) );
		}
	}
	// On false the connection has been aborted and may be gone, so no member is touched after it.
	if ( !BCheckContentEncoding( pRequest ) )
		return false;
	// The owner may abort from inside this call; BCallOwner then answers false and the parser
	// stops.
	if ( bStreaming )
		return BCallOwner( [ & ] { pClientRequest->m_pHTTPStreamingResponseHandler->OnHeadersReceived( pHandle, pkvHeaders ); } );
	return true;
}

// Separates a server that ignored the range (no Content-Range) from one that honoured it.
// Positions are inclusive. An honoured range must start exactly where asked but may end earlier:
// for 100-199, an answer of 100-149 with a Content-Length of 50 is accepted.
bool CHTTPClientConnection::BCheckRangeAnswer( CHTTPClientNetworkRequest *pRequest, const char *pchContentRange, const char *pchContentLength )
{
	const CHTTPClientRequest *pClientRequest = pRequest->m_pRequestHandle->m_pClientRequest;
	const uint64_t ulFirst = pClientRequest->m_ulRangeStart;
	const uint64_t ulLast = pClientRequest->m_ulRangeEnd;
	if ( BIsEmpty( pchContentRange ) )
	{
		// A whole entity starts at byte 0, so it can stand in for the range only when the range
		// starts there as well; leading bytes are not skipped.
		if ( ulFirst != 0 )
		{
			AbortResponse( 4, 4, "Aborting HTTP request because server doesn't support range requests (and lower offset isn't 0)\n" );
			return false;
		}
		// The server may send the whole entity: the body ends early, after the range asked for.
		if ( ulLast != 0 && ulLast < k_ulMaxUint32 )
			pRequest->m_cubRangeExpected = ( uint32_t )( ulLast + 1 );
		// For a last position of 99 the expected count is 100. A last position of 4294967295 or
		// more leaves it at 0, since adding one would not fit 32 bits, and the entity is then read
		// to its own end.
		return true;
	}
	// The length is the cross-check on the range, so a chunked partial answer without one is
	// refused.
	if ( BIsEmpty( pchContentLength ) )
	{
		AbortResponse( 4, 4, "Aborting HTTP request because we are making a range request and received no content length\n" );
		return false;
	}
	uint64_t ulRangeFirst = 0;
	uint64_t ulRangeLast = 0;
	if ( !CHTTPUtil::BParseContentRange( &ulRangeFirst, &ulRangeLast, pchContentRange ) )
	{
		AbortResponse( 4, 4, "Aborting HTTP request because we are making a range request content-range was invalid\n" );
		return false;
	}
	// A later end than asked for would deliver surplus bytes; an earlier one is normal when the
	// entity is shorter than the range.
	if ( ulRangeFirst != ulFirst || ulRangeLast > ulLast )
	{
		AbortResponse( 4, 4, "Aborting HTTP request because range request response header didn't match\n" );
		return false;
	}
	uint64_t ulContentLength = 0;
	const uint64_t ulRangeLength = ulRangeLast - ulRangeFirst + 1;
	// Content-Length must equal the span exactly, so a shorter body is refused here as well as a
	// longer one. The last test keeps the conversion to 32 bits below from losing bits.
	if ( !BParseUnsignedDecimal( pchContentLength, &ulContentLength ) || ulContentLength != ulRangeLength || ulRangeLength > k_ulMaxUint32 )
	{
		AbortResponse( 4, 4, "Aborting HTTP request because body content is larger than range request\n" );
		return false;
	}
	pRequest->m_cubRangeExpected = ( uint32_t )ulRangeLength;
	return true;
}

// Only decides whether the body's coding can be handled; the inflating happens later, when the
// response stores the complete body. A request that keeps the content encoding gets the body as
// sent, whatever its coding.
bool CHTTPClientConnection::BCheckContentEncoding( CHTTPClientNetworkRequest *pRequest )
{
	const CHTTPClientRequest *pClientRequest = pRequest->m_pRequestHandle->m_pClientRequest;
	if ( pClientRequest->m_bKeepContentEncoding )
		return true;
	const char *pchEncoding = FindHeader( pRequest->m_pRequestHandle->m_pResponse->m_pkvResponseHeaders, "content-encoding" );
	// These values mean that the body arrives as it is, so it needs no decoding and may be
	// streamed.
	if ( BIsEmpty( pchEncoding ) || !Q_stricmp( pchEncoding, "none" ) || !Q_stricmp( pchEncoding, "identity" ) )
		return true;
	if ( !Q_stricmp( pchEncoding, "gzip" ) || !Q_stricmp( pchEncoding, "x-gzip" ) )
	{
		// The whole body is inflated when it is complete, which a streamed body never is here.
		if ( !pClientRequest->m_pHTTPStreamingResponseHandler )
			return true;
		AssertMsg( false, "content-encoding: %s is not supported with streaming\n", pchEncoding );
		NoteFailureReason( pRequest->m_pRequestHandle,
			CUtlString::FromFormat( "the response's content-encoding (%.64s) cannot be decoded while the body is streamed", pchEncoding ).Get() );
	}
	else
	{
		AssertMsg( false, "content-encoding: %s not yet implemented\n", pchEncoding );
		NoteFailureReason( pRequest->m_pRequestHandle, CUtlString::FromFormat( "the response's content-encoding (%.64s) is not supported", pchEncoding ).Get() );
	}
	// Both refusals above noted their reason first, so the request fails with it. The connection
	// may be deleted by this call, hence the plain return after it.
	AbortConnectionOrDefer();
	return false;
}

// The caller keeps cub within the bytes received and within the body's remaining length. The bytes
// are copied and the cursor passes them; the originals stay in the receive buffer until it is
// emptied.
void CHTTPClientConnection::MoveToBodyDataBuffer( CHTTPClientNetworkRequest *pRequest, uint32_t cub )
{
	if ( cub == 0 )
		return;
	CUtlBuffer &buf = pRequest->m_BodyDataBuffer;
	// Room is made before Put so that Put has no need to move the block itself, which could leave
	// a sensitive request's bytes in the old one.
	EnsureBufferCapacity( buf, ( uint32_t )buf.TellPut() + cub, BIsSensitive( pRequest->m_pRequestHandle->m_pClientRequest ),
		m_pHTTPClient->GetConnectionRecvBufferSize() );
	buf.Put( m_ReceiveBuffer.Base() + m_nParseOffset, ( int )cub );
	m_nParseOffset += cub;
	// Counts the body since its start, not the buffer's fill, because a streamed buffer is emptied
	// after each delivery.
	pRequest->m_cubResponseBodyReceived += cub;
	// BCheckBodyLimits reads the count from the response, so the two must advance together.
	pRequest->m_pRequestHandle->m_pResponse->m_cubBodyBytesReceived = pRequest->m_cubResponseBodyReceived;
}

// A streamed body is moved out piece by piece; an unstreamed one waits in the receive buffer until
// all of it is there and is then stored in one step.
bool CHTTPClientConnection::BParseBodyWithLength( CHTTPClientNetworkRequest *pRequest, bool *pbAborted )
{
	CHTTPRequestHandle *pHandle = pRequest->m_pRequestHandle;
	CHTTPClientResponse *pResponse = pHandle->m_pResponse;
	const uint32_t cubLength = pRequest->m_cubResponseContentLength;
	const uint32_t cubAvailable = ( uint32_t )m_ReceiveBuffer.TellPut() - m_nParseOffset;
	if ( pHandle->m_pClientRequest->m_pHTTPStreamingResponseHandler )
	{
		// Bytes past the body stay unread. With a length of 100, 90 received and 30 available, 10
		// are moved and 20 remain behind the cursor.
		MoveToBodyDataBuffer( pRequest, std::min( cubAvailable, cubLength - pRequest->m_cubResponseBodyReceived ) );
		if ( pRequest->m_cubResponseBodyReceived < cubLength )
			return false;
		m_eConnectionState = k_EHTTPClientConnectionState_RESPONSE_COMPLETE;
		return true;
	}
	// Assigned rather than added: the waiting bytes have not left the buffer, so each pass counts
	// them again from the start.
	pResponse->m_cubBodyBytesReceived = std::min( cubAvailable, cubLength );
	if ( cubAvailable < cubLength )
		return false;
	uint8_t *pubBody = m_ReceiveBuffer.Base() + m_nParseOffset;
	// The limit goes along although the length already passed it, because a gzip body can outgrow
	// it once inflated.
	const EResult eStored = pResponse->SetBodyDataWithin( pubBody, cubLength, pHandle->m_pClientRequest->m_cubMaxResponseBody );
	if ( eStored != k_EResultOK )
	{
		*pbAborted = true;
		// The abort can free the request and the connection, so neither may be used after it.
		AbortUnstoredBody( pRequest, eStored );
		return false;
	}
	// Wiping has to follow the store, or the response would be given zeros.
	if ( BIsSensitive( pHandle->m_pClientRequest ) && cubLength > 0 )
		CryptoWipe( pubBody, cubLength );
	m_nParseOffset += cubLength;
	pRequest->m_cubResponseBodyReceived = cubLength;
	m_eConnectionState = k_EHTTPClientConnectionState_RESPONSE_COMPLETE;
	return true;
}

// Without an expected range this keeps answering false: only the peer's close ends such a body,
// and that is handled outside the parser. With a range, the body completes as soon as the range is
// filled.
bool CHTTPClientConnection::BParseBodyUnknownLength( CHTTPClientNetworkRequest *pRequest, bool *pbAborted )
{
	CHTTPRequestHandle *pHandle = pRequest->m_pRequestHandle;
	CHTTPClientResponse *pResponse = pHandle->m_pResponse;
	const uint32_t cubAvailable = ( uint32_t )m_ReceiveBuffer.TellPut() - m_nParseOffset;
	const uint32_t cubRange = pRequest->m_cubRangeExpected;
	if ( pHandle->m_pClientRequest->m_pHTTPStreamingResponseHandler )
	{
		// With 100 bytes expected and 60 received, at most 40 more are taken.
		const uint32_t cubWanted = cubRange != 0 ? cubRange - pRequest->m_cubResponseBodyReceived : cubAvailable;
		MoveToBodyDataBuffer( pRequest, std::min( cubAvailable, cubWanted ) );
		if ( cubRange == 0 || pRequest->m_cubResponseBodyReceived < cubRange )
			return false;
	}
	else
	{
		// The body stays where it arrived until the peer's close, or the range's end, completes it.
		pResponse->m_cubBodyBytesReceived = cubAvailable;
		pRequest->m_cubResponseBodyReceived = cubAvailable;
		if ( cubRange == 0 || cubAvailable < cubRange )
			return false;
		uint8_t *pubBody = m_ReceiveBuffer.Base() + m_nParseOffset;
		// Only the range is stored, even when more bytes have arrived behind it.
		const EResult eStored = pResponse->SetBodyDataWithin( pubBody, cubRange, pHandle->m_pClientRequest->m_cubMaxResponseBody );
		if ( eStored != k_EResultOK )
		{
			*pbAborted = true;
			AbortUnstoredBody( pRequest, eStored );
			return false;
		}
		if ( BIsSensitive( pHandle->m_pClientRequest ) )
			CryptoWipe( pubBody, cubAvailable );
		// The cursor passes the surplus too, so entity bytes beyond the range are not taken for
		// the start of another response; the wipe above covers them for the same reason of extent.
		m_nParseOffset += cubAvailable;
		pRequest->m_cubResponseBodyReceived = cubRange;
	}
	// The peer has not marked an end, so more of the entity may still be on its way.
	pRequest->m_bBodyCutShort = true;
	m_eConnectionState = k_EHTTPClientConnectionState_RESPONSE_COMPLETE;
	return true;
}

// Reads one size line. "1a;name=x" gives 1 * 16 + 10 = 26, and the extension is ignored. Size 0 is
// the last chunk and leads to the trailer; any other size leads to the chunk's data.
bool CHTTPClientConnection::BParseChunkHeader( CHTTPClientNetworkRequest *pRequest, bool *pbAborted )
{
	const uint8_t *pub = m_ReceiveBuffer.Base();
	const uint32_t cubPut = ( uint32_t )m_ReceiveBuffer.TellPut();
	// The line ends that close the previous chunk's data.
	while ( cubPut >= m_nParseOffset + 2 && pub[ m_nParseOffset ] == '\r' && pub[ m_nParseOffset + 1 ] == '\n' )
		m_nParseOffset += 2;
	if ( !BLineEndArrived( 0 ) )
	{
		// Without this bound a peer that sends no line end could make the buffer grow without
		// limit.
		if ( cubPut - m_nParseOffset >= k_cubHTTPMaxChunkPrefix )
		{
			*pbAborted = true;
			AbortResponse( 1, 1, "Aborting HTTP request, exceeded 2000 bytes while looking for a HTTP/1.1 chunk prefix\n" );
		}
		return false;
	}
	// The search left its offset on the line feed itself, so one past it is the next line. A
	// carriage return before it is no hex digit and ends the number.
	const uint32_t iLineEnd = m_nLineEndScanOffset;
	uint32_t i = m_nParseOffset;
	while ( i < iLineEnd && ( pub[ i ] == ' ' || pub[ i ] == '\t' ) )
		++i;
	// Hex digits up to the first other character: an extension after ';' is not read.
	uint64_t ulSize = 0;
	// Tells a real "0" from a line without digits, which would otherwise pass as size 0 and end
	// the body early.
	int cDigits = 0;
	// Saturates as the decimal parser does: "FFFFFFFF" is still accepted, "100000000" goes over
	// the limit and is refused, and further digits cannot wrap the value back into range.
	for ( ; i < iLineEnd && Q_HexCharValue( char( pub[ i ] ) ) >= 0; ++i, ++cDigits )
		ulSize = ulSize > k_ulMaxUint32 ? ulSize : ulSize * 16 + uint64_t( Q_HexCharValue( char( pub[ i ] ) ) );
	m_nParseOffset = iLineEnd + 1;
	if ( cDigits == 0 )
	{
		*pbAborted = true;
		AbortResponse( 1, 1, "Aborting HTTP request, received an invalid HTTP/1.1 chunk prefix\n" );
		return false;
	}
	if ( ulSize > k_ulMaxUint32 )
	{
		*pbAborted = true;
		AbortResponse( 1, 1, "Aborting HTTP request, received an HTTP/1.1 chunk size over 4G\n" );
		return false;
	}
	if ( ulSize == 0 )
	{
		// A streaming handler has had the header tree since the head ended: it is read afresh.
		pRequest->m_ResponseHeaderIndex.Forget();
		m_eConnectionState = k_EHTTPClientConnectionState_WAITING_BODY_CHUNKED_TRAILER;
		return true;
	}
	m_cubChunkSize = ( uint32_t )ulSize;
	m_cubChunkReceived = 0;
	m_eConnectionState = k_EHTTPClientConnectionState_WAITING_BODY_CHUNKED_CHUNK;
	return true;
}

// Reached from the last chunk's trailer and from a range that ends inside the chunks. A streamed
// body is left in its buffer for BDeliverStreamedBody. On failure the caller has to set its
// aborted flag, since this method has no access to it.
bool CHTTPClientConnection::BEndGatheredBody( CHTTPClientNetworkRequest *pRequest )
{
	CHTTPRequestHandle *pHandle = pRequest->m_pRequestHandle;
	if ( !pHandle->m_pClientRequest->m_pHTTPStreamingResponseHandler )
	{
		const EResult eStored = pHandle->m_pResponse->SetBodyDataWithin( pRequest->m_BodyDataBuffer, pHandle->m_pClientRequest->m_cubMaxResponseBody );
		// The buffer is wiped and emptied before the result is looked at, so a refused body leaves
		// nothing behind either, and because the abort below may free the record that owns the
		// buffer.
		if ( BIsSensitive( pHandle->m_pClientRequest ) && pRequest->m_BodyDataBuffer.TellPut() > 0 )
			CryptoWipe( pRequest->m_BodyDataBuffer.Base(), ( size_t )pRequest->m_BodyDataBuffer.TellPut() );
		pRequest->m_BodyDataBuffer.Clear();
		if ( eStored != k_EResultOK )
		{
			AbortUnstoredBody( pRequest, eStored );
			return false;
		}
	}
	m_eConnectionState = k_EHTTPClientConnectionState_RESPONSE_COMPLETE;
	return true;
}

// A limit result without a limit of the request's own gets the general wording, as there is no
// number to name.
CUtlString CHTTPClientConnection::UnstoredBodyReason( EResult eStored, uint32_t cubMaxBody )
{
	if ( eStored == k_EResultLimitExceeded && cubMaxBody != 0 )
		return CUtlString::FromFormat( "the response body is over the request's limit of %u bytes", cubMaxBody );
	return CUtlString( "the response body does not decode as its Content-Encoding says" );
}

// The line keeps the "Aborting ... because" opening that is stripped when it becomes the request's
// failure reason, so the text after it must read as a sentence of its own.
void CHTTPClientConnection::AbortUnstoredBody( CHTTPClientNetworkRequest *pRequest, EResult eStored )
{
	const uint32_t cubMaxBody = pRequest->m_pRequestHandle->m_pClientRequest->m_cubMaxResponseBody;
	if ( eStored == k_EResultLimitExceeded && cubMaxBody != 0 )
		AbortResponse( 1, 1, "Aborting HTTP request because %s\n", UnstoredBodyReason( eStored, cubMaxBody ).Get() );
	else
		AbortResponse( 1, 1, "Aborting HTTP request because %s (BSetBodyData() failed)\n", UnstoredBodyReason( eStored, cubMaxBody ).Get() );
}

bool CHTTPClientConnection::BParseChunkData( CHTTPClientNetworkRequest *pRequest, bool *pbAborted )
{
	const uint32_t cubAvailable = ( uint32_t )m_ReceiveBuffer.TellPut() - m_nParseOffset;
	const uint32_t cubRange = pRequest->m_cubRangeExpected;
	// Stops at the chunk's end. With a size of 100, 70 received and 50 available, 30 are moved,
	// and the other 20 start with the line end that BParseChunkHeader skips.
	uint32_t cubMove = std::min( cubAvailable, m_cubChunkSize - m_cubChunkReceived );
	if ( cubRange != 0 )
		cubMove = std::min( cubMove, cubRange - pRequest->m_cubResponseBodyReceived );
	MoveToBodyDataBuffer( pRequest, cubMove );
	m_cubChunkReceived += cubMove;
	// The range can be filled in the middle of a chunk; the rest of that chunk, later chunks and
	// the trailer then stay unread, which the flag records.
	if ( cubRange != 0 && pRequest->m_cubResponseBodyReceived >= cubRange )
	{
		pRequest->m_bBodyCutShort = true;
		if ( !BEndGatheredBody( pRequest ) )
		{
			*pbAborted = true;
			return false;
		}
		return true;
	}
	if ( m_cubChunkReceived < m_cubChunkSize )
		return false;
	m_eConnectionState = k_EHTTPClientConnectionState_WAITING_BODY_CHUNKED_HEADER;
	return true;
}

bool CHTTPClientConnection::BParseChunkTrailer( CHTTPClientNetworkRequest *pRequest, bool *pbAborted )
{
	// Trailer fields join the head's.
	if ( !BReadHeaderBlock( pRequest, pbAborted, "Aborting HTTP request because we received invalid headers (RecvHTTPResponseData)\n" ) )
		return false;
	// BReadHeaderBlock sets the aborted flag itself, while BEndGatheredBody leaves that to its
	// caller.
	if ( !BEndGatheredBody( pRequest ) )
	{
		*pbAborted = true;
		return false;
	}
	return true;
}

// The handler has the bytes only for the duration of the call: the buffer is emptied afterwards
// and reused for the next piece.
bool CHTTPClientConnection::BDeliverStreamedBody( CHTTPClientNetworkRequest *pRequest )
{
	CHTTPRequestHandle *pHandle = pRequest->m_pRequestHandle;
	IHTTPStreamingResponseHandler *pHandler = pHandle->m_pClientRequest->m_pHTTPStreamingResponseHandler;
	CUtlBuffer &buf = pRequest->m_BodyDataBuffer;
	if ( !pHandler || buf.TellPut() == 0 )
		return true;
	const bool bGoOn = BCallOwner( [ & ] { pHandler->OnStreamingDataReceived( pHandle, buf ); } );
	// An abort made inside the handler is deferred, so the buffer still exists here even when
	// bGoOn is false. The wipe precedes Clear, which resets the length it needs.
	if ( BIsSensitive( pHandle->m_pClientRequest ) && buf.TellPut() > 0 )
		CryptoWipe( buf.Base(), ( size_t )buf.TellPut() );
	buf.Clear();
	return bGoOn;
}

// Spares a copy for streamed bodies. True with *pcubUsed at 0 means that nothing was taken and the
// bytes must go through the receive buffer as usual.
bool CHTTPClientConnection::BStreamArrivedBody( CHTTPClientNetworkRequest *pRequest, const uint8_t *pubData, uint32_t cubData, uint32_t *pcubUsed )
{
	*pcubUsed = 0;
	CHTTPRequestHandle *pHandle = pRequest->m_pRequestHandle;
	IHTTPStreamingResponseHandler *pHandler = pHandle->m_pClientRequest->m_pHTTPStreamingResponseHandler;
	// Bytes still waiting in either buffer come earlier in the body, so handing over new ones now
	// would break their order.
	if ( !pHandler || ( uint32_t )m_ReceiveBuffer.TellPut() != m_nParseOffset || pRequest->m_BodyDataBuffer.TellPut() != 0 )
		return true;
	uint32_t cub = 0;
	// Chunked bodies are left out because size lines are mixed into their bytes, and an open-ended
	// body with an expected range because it has to be cut at the range's end.
	if ( m_eConnectionState == k_EHTTPClientConnectionState_WAITING_BODY_WITH_LENGTH )
		cub = std::min( cubData, pRequest->m_cubResponseContentLength - pRequest->m_cubResponseBodyReceived );
	else if ( m_eConnectionState == k_EHTTPClientConnectionState_WAITING_BODY_UNKNOWN_LENGTH && pRequest->m_cubRangeExpected == 0 )
		cub = cubData;
	if ( cub == 0 )
		return true;
	// Counted before the check below, which judges the total including these bytes.
	pRequest->m_cubResponseBodyReceived += cub;
	pHandle->m_pResponse->m_cubBodyBytesReceived = pRequest->m_cubResponseBodyReceived;
	// Bytes over a limit are never handed on.
	if ( !BCheckBodyLimits( pRequest ) )
		return false;
	// The handler gets the bytes as the buffer it would have got them in, only read-only. A sensitive
	// request's bytes are zeroed where they lie once it had them, as a delivered buffer would be:
	// they were handed over, and their owner (the packet, or the TLS connection's received
	// plaintext) only frees them.
	CUtlBuffer buf( pubData, ( int )cub, CUtlBuffer::READONLY_DATA );
	const bool bGoOn = BCallOwner( [ & ] { pHandler->OnStreamingDataReceived( pHandle, buf ); } );
	if ( BIsSensitive( pHandle->m_pClientRequest ) )
		CryptoWipe( const_cast< uint8_t * >( pubData ), cub );
	*pcubUsed = cub;
	// The state is not advanced here. When these were the last bytes of a known length,
	// BParseBodyWithLength finds nothing left to move and completes the response.
	return bGoOn;
}

// Keeps the receive buffer from growing through a long streamed body. States that read lines are
// left alone.
void CHTTPClientConnection::EmptyConsumedReceiveBuffer( CHTTPClientNetworkRequest *pRequest )
{
	if ( m_eConnectionState != k_EHTTPClientConnectionState_WAITING_BODY_WITH_LENGTH
		 && m_eConnectionState != k_EHTTPClientConnectionState_WAITING_BODY_UNKNOWN_LENGTH
		 && m_eConnectionState != k_EHTTPClientConnectionState_WAITING_BODY_CHUNKED_CHUNK )
		return;
	const uint32_t cubPut = ( uint32_t )m_ReceiveBuffer.TellPut();
	// Any unread byte forbids the reset, including an unstreamed body that waits in place for its
	// end.
	if ( cubPut == 0 || m_nParseOffset != cubPut )
		return;
	if ( BIsSensitive( pRequest->m_pRequestHandle->m_pClientRequest ) )
		CryptoWipe( m_ReceiveBuffer.Base(), cubPut );
	m_ReceiveBuffer.Clear();
	// The offsets all index the buffer, so they have to return to 0 together with it.
	m_nParseOffset = 0;
	m_nLineEndScanOffset = 0;
	m_nResponseStartOffset = 0;
}

// The request's own limit holds for streamed bodies too; the 256 MiB bound is for bodies held in
// memory.
bool CHTTPClientConnection::BCheckBodyLimits( CHTTPClientNetworkRequest *pRequest )
{
	const CHTTPClientRequest *pClientRequest = pRequest->m_pRequestHandle->m_pClientRequest;
	const uint32_t cubReceived = pRequest->m_pRequestHandle->m_pResponse->m_cubBodyBytesReceived;
	if ( pClientRequest->m_cubMaxResponseBody != 0 && cubReceived > pClientRequest->m_cubMaxResponseBody )
	{
		AbortResponse( 1, 1, "Aborting HTTP request because the response body is over the request's limit of %u bytes\n", pClientRequest->m_cubMaxResponseBody );
		return false;
	}
	// Relies on the order of the state values, from the body of unknown length through the chunk
	// trailer. A body with a known length lies outside, as its size was checked when the framing
	// was chosen.
	if ( pClientRequest->m_pHTTPStreamingResponseHandler || m_eConnectionState < k_EHTTPClientConnectionState_WAITING_BODY_UNKNOWN_LENGTH
		 || m_eConnectionState > k_EHTTPClientConnectionState_WAITING_BODY_CHUNKED_TRAILER )
		return true;
	// Chunks gather in the body buffer, while a body of unknown length waits in the receive
	// buffer, so both are measured.
	if ( ( uint32_t )pRequest->m_BodyDataBuffer.TellPut() > k_cubHTTPMaxUnstreamedBody
		 || ( uint32_t )m_ReceiveBuffer.TellPut() - m_nParseOffset > k_cubHTTPMaxUnstreamedBody )
	{
		AbortResponse( 1, 1, "Aborting HTTP request because we received over 256M in response without finding end of body" );
		return false;
	}
	return true;
}
