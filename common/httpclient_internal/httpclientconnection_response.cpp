// The connection's reading of a response head: the status line and the header block into the
// request's response, answers that carry no body (a CONNECT answer, HEAD, 1xx, 204, 205, 304), the
// state loop that runs the body states too (httpclientconnection_body.cpp), and the end of a
// response: keeping the connection or closing it, and completing the request. The bytes of sensitive
// requests never stay behind in memory the receive buffer gives up.
#include "common/httpclient_internal/httpclientconnection.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>

#include "common/crypto/cryptomemory.h"
#include "common/http/httputil.h"
#include "common/httpclient/httpclient.h"
#include "common/httpclient/httpclientrequest.h"
#include "common/httpclient/httpclientresponse.h"
#include "common/httpclient/httprequesthandle.h"
#include "common/logging/logger.h"
#include "common/net/netmisc.h"
#include "raro1/keyvalues.h"
#include "raro1/refcount.h"
#include "strata/strtools.h"
#include "zuza0/platform.h"

namespace
{
// The longest version or status token kept.
constexpr int k_cchMaxToken = 63;
// Growth of a sensitive receive buffer: doubling up to 1 MiB, then a MiB at a time.
constexpr uint32_t k_cubDoublingLimit = 1048575;
constexpr uint32_t k_cubLinearGrowth = 1048576;

bool BIsBlank( uint8_t ch )
{
	return ch == ' ' || ch == '\t';
}

bool BEndsToken( uint8_t ch )
{
	return BIsBlank( ch ) || ch == '\r' || ch == '\n';
}

// The token that starts at or after *piPos (after blanks): its text (at most 63 characters kept) and
// *piPos just past it. False while the byte that ends it has not arrived; a token longer than any
// valid one is taken as it is, cut short, without waiting for its end.
bool BReadToken( const uint8_t *pub, uint32_t cub, uint32_t *piPos, char ( &rgchToken )[ k_cchMaxToken + 1 ] )
{
	uint32_t i = *piPos;
	while ( i < cub && BIsBlank( pub[ i ] ) )
		++i;
	const uint32_t iStart = i;
	while ( i < cub && !BEndsToken( pub[ i ] ) && i - iStart <= k_cchMaxToken )
		++i;
	if ( i >= cub )
		return false;
	const uint32_t cch = std::min< uint32_t >( i - iStart, k_cchMaxToken );
	memcpy( rgchToken, pub + iStart, cch );
	rgchToken[ cch ] = '\0';
	*piPos = i;
	return true;
}

const char *HeaderValue( KeyValues *pkvHeaders, const char *pchName )
{
	KeyValues *pkv = pkvHeaders->FindKey( pchName );
	return pkv ? pkv->GetString( nullptr ) : nullptr;
}

bool BHeaderIs( KeyValues *pkvHeaders, const char *pchName, const char *pchValue )
{
	const char *pchHeader = HeaderValue( pkvHeaders, pchName );
	return pchHeader && Q_strnicmp( pchHeader, pchValue, 0x7fffffff ) == 0;
}

bool BIsThreeDigits( const char *pchToken )
{
	return strlen( pchToken ) == 3 && pchToken[ 0 ] >= '0' && pchToken[ 0 ] <= '9' && pchToken[ 1 ] >= '0' && pchToken[ 1 ] <= '9'
		&& pchToken[ 2 ] >= '0' && pchToken[ 2 ] <= '9';
}
} // namespace

bool CHTTPClientConnection::BIsSensitive( const CHTTPClientRequest *pRequest )
{
	return pRequest->m_bHTTPS || pRequest->m_bWipeResponseData;
}

void CHTTPClientConnection::AbortResponse( int nConsoleLevel, int nLogFileLevel, const char *pchFormat, ... )
{
	va_list args;
	va_start( args, pchFormat );
	CUtlString strLine;
	strLine.VFormat( pchFormat, args );
	va_end( args );
	if ( m_bHTTPSTunnelRequestSent )
	{
		// The answer was the proxy's: the request never reached the server.
		AbortTunnel( nConsoleLevel, nLogFileLevel, CUtlString::FromFormat( "the proxy %s refused the tunnel to %s: %s", ProxyForLog().Get(),
														  TunnelHostForLog(), FailureReasonOfLogLine( strLine.Get() ).Get() ) );
		return;
	}
	LogEvent( nullptr, 0, k_ESpewHTTPClient, SPEW_MESSAGE, nConsoleLevel, nLogFileLevel, nullptr, "%s", strLine.Get() );
	// The owner would otherwise see only a status that arrived before the refusal.
	for ( int i = m_mapRequestsAwaitingCompletion.FirstInOrder(); i != m_mapRequestsAwaitingCompletion.InvalidIndex();
		  i = m_mapRequestsAwaitingCompletion.NextInOrder( i ) )
		NoteFailureReason( m_mapRequestsAwaitingCompletion[ i ]->m_pRequestHandle, strLine.Get() );
	AbortConnectionOrDefer();
}

CUtlString CHTTPClientConnection::FailureReasonOfLogLine( const char *pchLogLine )
{
	const char *pchReason = pchLogLine;
	for ( const char *pchOpening : { "Aborting HTTP request because ", "Aborting HTTP/2 request because ", "Aborting HTTP request, " } )
	{
		if ( strncmp( pchReason, pchOpening, strlen( pchOpening ) ) == 0 )
		{
			pchReason += strlen( pchOpening );
			break;
		}
	}
	size_t cchReason = strlen( pchReason );
	while ( cchReason > 0 && ( pchReason[ cchReason - 1 ] == '\n' || pchReason[ cchReason - 1 ] == '\r' ) )
		--cchReason;
	CUtlString strReason;
	strReason.SetDirect( pchReason, cchReason );
	return strReason;
}

void CHTTPClientConnection::NoteFailureReason( CHTTPRequestHandle *pHandle, const char *pchLogLine )
{
	if ( !pHandle || !pHandle->m_strFailureReason.IsEmpty() )
		return;
	pHandle->m_strFailureReason = FailureReasonOfLogLine( pchLogLine );
}

const char *CHTTPClientConnection::RequestHostForLog( CHTTPClientNetworkRequest *pRequest ) const
{
	const CUtlString &strHost = pRequest->m_pRequestHandle->m_pClientRequest->m_strHostname;
	return strHost.IsEmpty() ? "unknown hostname" : strHost.Get();
}

void CHTTPClientConnection::EnsureBufferCapacity( CUtlBuffer &buf, uint32_t cubNeeded, bool bSensitive, uint32_t cubGrow )
{
	const uint32_t cubSize = ( uint32_t )buf.Size();
	if ( cubNeeded <= cubSize )
		return;
	// Grown by more than was asked for: data that arrives a few bytes at a time is not copied again
	// for every piece.
	const uint32_t cubGrown = std::max( cubNeeded, cubSize <= k_cubDoublingLimit ? cubSize * 2 : cubSize + k_cubLinearGrowth );
	if ( !bSensitive )
	{
		buf.EnsureCapacity( ( int )cubGrown );
		return;
	}
	// Growing in place would leave the old block to the allocator as it is: the bytes move to a new
	// block and the old one is zeroed before it goes.
	CUtlBuffer bufNew( ( int )cubGrow, ( int )cubGrown );
	bufNew.Put( buf.Base(), buf.TellPut() );
	if ( buf.Size() > 0 )
		CryptoWipe( buf.Base(), ( size_t )buf.Size() );
	buf.Swap( bufNew );
}

void CHTTPClientConnection::EnsureReceiveCapacity( uint32_t cubNeeded, bool bSensitive )
{
	EnsureBufferCapacity( m_ReceiveBuffer, cubNeeded, bSensitive, m_pHTTPClient->GetConnectionRecvBufferSize() );
}

void CHTTPClientConnection::AppendToReceiveBuffer( const uint8_t *pubData, uint32_t cubData, bool bSensitive )
{
	EnsureReceiveCapacity( ( uint32_t )m_ReceiveBuffer.TellPut() + cubData, bSensitive );
	m_ReceiveBuffer.Put( pubData, ( int )cubData );
}

void CHTTPClientConnection::CompactReceiveBuffer( bool bSensitive )
{
	const uint32_t cubPut = ( uint32_t )m_ReceiveBuffer.TellPut();
	const uint32_t cubConfigured = m_pHTTPClient->GetConnectionRecvBufferSize();
	if ( m_nParseOffset >= cubPut )
	{
		if ( bSensitive && m_ReceiveBuffer.Size() > 0 )
			CryptoWipe( m_ReceiveBuffer.Base(), ( size_t )m_ReceiveBuffer.Size() );
		if ( ( uint32_t )m_ReceiveBuffer.Size() > cubConfigured )
			m_ReceiveBuffer.Purge();
		else
			m_ReceiveBuffer.Clear();
		m_nParseOffset = 0;
		m_nLineEndScanOffset = 0;
		return;
	}
	m_nLineEndScanOffset = 0;
	const uint32_t cubLeft = cubPut - m_nParseOffset;
	if ( cubPut > cubConfigured && m_nParseOffset > cubConfigured / 2 )
	{
		CUtlBuffer bufNew( ( int )cubConfigured, ( int )std::max( cubLeft, cubConfigured ) );
		bufNew.Put( m_ReceiveBuffer.Base() + m_nParseOffset, ( int )cubLeft );
		if ( bSensitive )
			CryptoWipe( m_ReceiveBuffer.Base(), ( size_t )m_ReceiveBuffer.Size() );
		m_ReceiveBuffer.Swap( bufNew );
		m_nParseOffset = 0;
		return;
	}
	if ( bSensitive )
		CryptoWipe( m_ReceiveBuffer.Base(), m_nParseOffset );
}

bool CHTTPClientConnection::BLineEndArrived( uint32_t cubAfter )
{
	const uint32_t cubPut = ( uint32_t )m_ReceiveBuffer.TellPut();
	const uint32_t iStart = std::max( m_nParseOffset, m_nLineEndScanOffset );
	const uint32_t iEnd = cubPut > cubAfter ? cubPut - cubAfter : 0;
	if ( iStart < iEnd )
	{
		const uint8_t *pub = m_ReceiveBuffer.Base();
		if ( const void *pvLF = memchr( pub + iStart, '\n', iEnd - iStart ) )
		{
			m_nLineEndScanOffset = ( uint32_t )( static_cast< const uint8_t * >( pvLF ) - pub );
			return true;
		}
	}
	m_nLineEndScanOffset = std::max( iStart, iEnd );
	return false;
}

bool CHTTPClientConnection::BCheckLimitsWhileWaiting()
{
	if ( m_eConnectionState >= k_EHTTPClientConnectionState_WAITING_RESPONSELINE_VERSION
		 && m_eConnectionState <= k_EHTTPClientConnectionState_WAITING_HEADERS
		 && ( uint32_t )m_ReceiveBuffer.TellPut() - m_nResponseStartOffset > k_cubHTTPMaxResponseHead )
	{
		AbortResponse( 1, 1, "Aborting HTTP request because we received over 2M in response without finding end of headers" );
		return false;
	}
	return true;
}

void CHTTPClientConnection::RecvBufferedResponseData()
{
	if ( m_mapRequestsAwaitingCompletion.Count() == 0 )
		return;
	AssertMsg( m_mapRequestsAwaitingCompletion.Count() == 1, "m_mapRequestsAwaitingCompletion.Count() == 1" );
	CHTTPClientNetworkRequest *pRequest = m_mapRequestsAwaitingCompletion[ m_mapRequestsAwaitingCompletion.FirstInOrder() ];
	CSmartPtr< CHTTPRequestHandle > pHandle( pRequest->m_pRequestHandle );
	RecvHTTPResponseData( nullptr, 0, pRequest );
}

void CHTTPClientConnection::RecvHTTPResponseData( const uint8_t *pubData, uint32_t cubData, CHTTPClientNetworkRequest *pRequest )
{
	m_schedRecvBuffered.Cancel();
	// A closing connection reads nothing more, its requests are disposed of by the close; except while
	// a graceful TLS close waits: what the peer sent before its close may still come out of the TLS
	// work, the TCP close having been seen first.
	if ( m_bAborted || ( m_bDisconnecting && m_cCloseRetries == 0 ) )
		return;
	CHTTPRequestHandle *pHandle = pRequest ? pRequest->m_pRequestHandle : nullptr;
	if ( !pHandle )
	{
		AssertMsg( false, "pRequestHandle" );
		return;
	}
	pRequest->ResetActivityTimeout();
	UpdateAbortStaleConnectionTimeout();
	if ( pHandle->BIsAbandonedInChain() )
	{
		HTTPClientSpew( 4, 5, "HTTP Connection (%p) handle (%X) Dispatching pending request (%p) as failed due to AsyncAbort() called before RecvHTTPResponseData\n",
			( void * )this, m_hConnection, ( void * )pHandle );
		const int iQueued = m_vecRequestsToSend.Find( pRequest );
		if ( iQueued != m_vecRequestsToSend.InvalidIndex() )
			m_vecRequestsToSend.Remove( iQueued );
		for ( int i = m_mapRequestsAwaitingCompletion.FirstInOrder(); i != m_mapRequestsAwaitingCompletion.InvalidIndex();
			  i = m_mapRequestsAwaitingCompletion.NextInOrder( i ) )
		{
			if ( m_mapRequestsAwaitingCompletion[ i ] == pRequest )
			{
				m_mapRequestsAwaitingCompletion.RemoveAt( i );
				break;
			}
		}
		delete pRequest;
		pHandle->m_bSuccessful = false;
		pHandle->DispatchRequest();
		pHandle->Release();
		return;
	}
	CHTTPClientRequest *pClientRequest = pHandle->m_pClientRequest;

	uint32_t cubStreamed = 0;
	if ( cubData > 0 && !BStreamArrivedBody( pRequest, pubData, cubData, &cubStreamed ) )
		return;
	if ( cubData > cubStreamed )
		AppendToReceiveBuffer( pubData + cubStreamed, cubData - cubStreamed, BIsSensitive( pClientRequest ) );
	if ( IHTTPResponseHandler *pResponseHandler = pClientRequest->m_pHTTPResponseHandler;
		 pResponseHandler && !BCallOwner( [ & ] { pResponseHandler->OnResponseDataReceived( pHandle, cubData ); } ) )
		return;

	for ( ;; )
	{
		bool bAborted = false;
		bool bNext = false;
		switch ( m_eConnectionState )
		{
		case k_EHTTPClientConnectionState_WAITING_RESPONSELINE_VERSION:
			bNext = BParseResponseVersion( pRequest, &bAborted );
			break;
		case k_EHTTPClientConnectionState_WAITING_RESPONSELINE_STATUSCODE:
			bNext = BParseResponseStatusCode( pRequest, &bAborted );
			break;
		case k_EHTTPClientConnectionState_WAITING_RESPONSELINE_STATUSSTRING:
			bNext = BParseResponseStatusString();
			break;
		case k_EHTTPClientConnectionState_WAITING_HEADERS:
			bNext = BParseResponseHeaders( pRequest, &bAborted );
			break;
		case k_EHTTPClientConnectionState_WAITING_BODY_WITH_LENGTH:
			bNext = BParseBodyWithLength( pRequest, &bAborted );
			break;
		case k_EHTTPClientConnectionState_WAITING_BODY_UNKNOWN_LENGTH:
			bNext = BParseBodyUnknownLength( pRequest, &bAborted );
			break;
		case k_EHTTPClientConnectionState_WAITING_BODY_CHUNKED_HEADER:
			bNext = BParseChunkHeader( pRequest, &bAborted );
			break;
		case k_EHTTPClientConnectionState_WAITING_BODY_CHUNKED_CHUNK:
			bNext = BParseChunkData( pRequest, &bAborted );
			break;
		case k_EHTTPClientConnectionState_WAITING_BODY_CHUNKED_TRAILER:
			bNext = BParseChunkTrailer( pRequest, &bAborted );
			break;
		case k_EHTTPClientConnectionState_RESPONSE_COMPLETE:
			// The connection may be gone once the response is complete.
			if ( BDeliverStreamedBody( pRequest ) )
				CompleteResponse( pRequest );
			return;
		default:
			// Still writing the request: the bytes wait in the buffer until it is written.
			return;
		}
		if ( bAborted )
			return;
		if ( m_eConnectionState >= k_EHTTPClientConnectionState_WAITING_BODY_WITH_LENGTH
			 && m_eConnectionState <= k_EHTTPClientConnectionState_RESPONSE_COMPLETE && !BCheckBodyLimits( pRequest ) )
			return;
		if ( !bNext )
		{
			if ( !BDeliverStreamedBody( pRequest ) )
				return;
			EmptyConsumedReceiveBuffer( pRequest );
			BCheckLimitsWhileWaiting();
			return;
		}
	}
}

bool CHTTPClientConnection::BParseResponseVersion( CHTTPClientNetworkRequest *pRequest, bool *pbAborted )
{
	m_nResponseStartOffset = m_nParseOffset;
	char rgchVersion[ k_cchMaxToken + 1 ];
	uint32_t iPos = m_nParseOffset;
	if ( !BReadToken( m_ReceiveBuffer.Base(), ( uint32_t )m_ReceiveBuffer.TellPut(), &iPos, rgchVersion ) )
		return false;
	m_nParseOffset = iPos;

	if ( Q_strnicmp( rgchVersion, "HTTP/1.1", 0x7fffffff ) == 0 )
	{
		m_bResponseIsHTTP11 = true;
	}
	else if ( Q_strnicmp( rgchVersion, "HTTP/1.0", 0x7fffffff ) == 0 )
	{
		m_bResponseIsHTTP11 = false;
	}
	else
	{
		char rgchAddress[ 64 ];
		m_ipAndPortConnect.ToString( rgchAddress, sizeof( rgchAddress ), false );
		// A server of our own or of the local network answering nonsense is worth seeing.
		const bool bOurs = m_ipAndPortConnect.BIsPrivate() || BIsInBuiltInIPRanges( m_ipAndPortConnect );
		*pbAborted = true;
		AbortResponse( bOurs ? 1 : 4, 3, "Unsupported HTTP version in response received by HTTP client from %s (%s): %s\n", RequestHostForLog( pRequest ),
			rgchAddress, rgchVersion );
		return false;
	}
	CHTTPClientResponse *pResponse = pRequest->m_pRequestHandle->m_pResponse;
	pResponse->m_bHTTP11Response = m_bResponseIsHTTP11;
	pResponse->m_bConnectionReused = !m_bInitialRequest;
	m_eConnectionState = k_EHTTPClientConnectionState_WAITING_RESPONSELINE_STATUSCODE;
	return true;
}

bool CHTTPClientConnection::BParseResponseStatusCode( CHTTPClientNetworkRequest *pRequest, bool *pbAborted )
{
	char rgchStatus[ k_cchMaxToken + 1 ];
	uint32_t iPos = m_nParseOffset;
	if ( !BReadToken( m_ReceiveBuffer.Base(), ( uint32_t )m_ReceiveBuffer.TellPut(), &iPos, rgchStatus ) )
		return false;
	m_nParseOffset = iPos;

	CHTTPRequestHandle *pHandle = pRequest->m_pRequestHandle;
	if ( pHandle->m_flTimeFirstByteReceived == 0 )
		pHandle->m_flTimeFirstByteReceived = ( float )Plat_FloatTime();
	// Exactly three digits: anything else ("2x0", "0200", a word) is no status code at all.
	int nStatus = BIsThreeDigits( rgchStatus ) ? Q_atoi( rgchStatus ) : -1;
	if ( nStatus >= 0 && !EHTTPStatusCode_IsValid( EHTTPStatusCode( nStatus ) ) )
	{
		if ( nStatus >= 400 && nStatus <= 499 )
		{
			HTTPClientSpew( 4, 4, "(%p) Remapping HTTP %d to k_EHTTPStatusCode4xxUnknown (%d)\n", ( void * )this, nStatus, k_EHTTPStatusCode4xxUnknown );
			nStatus = k_EHTTPStatusCode4xxUnknown;
		}
		else if ( nStatus >= 500 && nStatus <= 599 )
		{
			HTTPClientSpew( 4, 4, "(%p) Remapping HTTP %d to k_EHTTPStatusCode5xxUnknown (%d)\n", ( void * )this, nStatus, k_EHTTPStatusCode5xxUnknown );
			nStatus = k_EHTTPStatusCode5xxUnknown;
		}
	}
	if ( nStatus < 0 || !EHTTPStatusCode_IsValid( EHTTPStatusCode( nStatus ) ) )
	{
		char rgchAddress[ 64 ];
		m_ipAndPortConnect.ToString( rgchAddress, sizeof( rgchAddress ), false );
		*pbAborted = true;
		AbortResponse( 1, 1, "Invalid status code in response received by HTTP client from %s (%s): %s\n", RequestHostForLog( pRequest ), rgchAddress,
			rgchStatus );
		return false;
	}
	CHTTPClientResponse *pResponse = pHandle->m_pResponse;
	pResponse->m_bCertificateHostMatched = m_bCertificateHostMatched;
	pResponse->SetStatusCode( EHTTPStatusCode( nStatus ) );
	m_eConnectionState = k_EHTTPClientConnectionState_WAITING_RESPONSELINE_STATUSSTRING;
	return true;
}

bool CHTTPClientConnection::BParseResponseStatusString()
{
	// The reason phrase is not kept; the status line ends at its own line end, even right after the
	// status code, so the line after it is never taken for the phrase.
	if ( !BLineEndArrived( 0 ) )
		return false;
	m_nParseOffset = m_nLineEndScanOffset + 1;
	m_eConnectionState = k_EHTTPClientConnectionState_WAITING_HEADERS;
	return true;
}

bool CHTTPClientConnection::BReadHeaderBlock( CHTTPClientNetworkRequest *pRequest, bool *pbAborted, const char *pchInvalidLog )
{
	CHTTPRequestHandle *pHandle = pRequest->m_pRequestHandle;
	KeyValues *pkvHeaders = pHandle->m_pResponse->m_pkvResponseHeaders;
	// The proxy's answer to CONNECT is not the server's: its cookies never reach the request's jar.
	CHTTPRequestHandle *pCookieHandle = m_bHTTPSTunnelRequestSent ? nullptr : pHandle;
	for ( ;; )
	{
		const uint8_t *pub = m_ReceiveBuffer.Base();
		const uint32_t cubPut = ( uint32_t )m_ReceiveBuffer.TellPut();
		if ( cubPut >= m_nParseOffset + 2 && pub[ m_nParseOffset ] == '\r' && pub[ m_nParseOffset + 1 ] == '\n' )
		{
			m_nParseOffset += 2;
			return true;
		}
		// A header line is complete only with the byte after its line end, which may continue it.
		if ( !BLineEndArrived( 1 ) )
			return false;
		int iPos = ( int )m_nParseOffset;
		bool bError = false;
		if ( CHTTPUtil::BFindNextHeader( pCookieHandle, &m_ReceiveBuffer, &iPos, pkvHeaders, &bError, nullptr, &pRequest->m_ResponseHeaderIndex ) )
		{
			m_nParseOffset = ( uint32_t )iPos;
			if ( pRequest->m_ResponseHeaderIndex.BOverLineLimit() )
			{
				*pbAborted = true;
				AbortResponse( 1, 1, "Aborting HTTP request because we received over %u header lines in response\n", k_cHTTPMaxHeaderLines );
				return false;
			}
			continue;
		}
		if ( bError )
		{
			*pbAborted = true;
			AbortResponse( 1, 1, "%s", pchInvalidLog );
			return false;
		}
		// The line (or its continuation) is not complete yet: the search goes on after what arrived.
		m_nLineEndScanOffset = cubPut > 1 ? cubPut - 1 : 0;
		return false;
	}
}

bool CHTTPClientConnection::BParseResponseHeaders( CHTTPClientNetworkRequest *pRequest, bool *pbAborted )
{
	if ( !BReadHeaderBlock( pRequest, pbAborted, "Aborting HTTP request because we received invalid headers\n" ) )
		return false;
	// The whole head counts, whether it came in one piece or byte by byte.
	if ( m_nParseOffset - m_nResponseStartOffset > k_cubHTTPMaxResponseHead )
	{
		*pbAborted = true;
		AbortResponse( 1, 1, "Aborting HTTP request because we received over 2M in response without finding end of headers" );
		return false;
	}
	if ( !BChooseResponseFraming( pRequest ) )
	{
		*pbAborted = true;
		return false;
	}
	return true;
}

bool CHTTPClientConnection::BChooseResponseFraming( CHTTPClientNetworkRequest *pRequest )
{
	CHTTPRequestHandle *pHandle = pRequest->m_pRequestHandle;
	CHTTPClientRequest *pClientRequest = pHandle->m_pClientRequest;
	CHTTPClientResponse *pResponse = pHandle->m_pResponse;
	const EHTTPStatusCode eStatus = pResponse->m_eStatusCode;
	if ( eStatus == 100 )
	{
		const EHTTPMethod eMethod = pClientRequest->m_eRequestMethod;
		if ( eMethod == k_EHTTPMethodPOST || eMethod == k_EHTTPMethodPUT || eMethod == k_EHTTPMethodPATCH )
		{
			// The final answer follows; its headers join the ones read so far.
			m_eConnectionState = k_EHTTPClientConnectionState_WAITING_RESPONSELINE_VERSION;
			return true;
		}
		AbortResponse( 1, 1, "Aborting HTTP request due to an unexpected 100 Continue response\n" );
		return false;
	}

	pRequest->m_cubResponseBodyReceived = 0;
	if ( pClientRequest->m_eRequestMethod == k_EHTTPMethodHEAD || m_bHTTPSTunnelRequestSent || !CHTTPUtil::BStatusCodeAllowsBody( eStatus ) )
	{
		if ( IHTTPStreamingResponseHandler *pHandler = pClientRequest->m_pHTTPStreamingResponseHandler;
			 pHandler && !BCallOwner( [ & ] { pHandler->OnHeadersReceived( pHandle, pResponse->m_pkvResponseHeaders ); } ) )
			return false;
		m_eConnectionState = k_EHTTPClientConnectionState_RESPONSE_COMPLETE;
		return true;
	}
	return BChooseBodyFraming( pRequest );
}

void CHTTPClientConnection::CompleteResponse( CHTTPClientNetworkRequest *pRequest )
{
	CHTTPRequestHandle *pHandle = pRequest->m_pRequestHandle;
	CHTTPClientRequest *pClientRequest = pHandle->m_pClientRequest;
	CHTTPClientResponse *pResponse = pHandle->m_pResponse;
	const bool bTunnelAnswer = m_bHTTPSTunnelRequestSent;
	if ( !bTunnelAnswer )
		pHandle->m_flTimeResponseCompleted = ( float )Plat_FloatTime();
	// Bytes past the end of this answer (a body on HEAD, 204 or 304, or a server running ahead) were
	// never asked for: on a kept connection they would be read as the next request's answer.
	const uint32_t cubStray = ( uint32_t )m_ReceiveBuffer.TellPut() - std::min( m_nParseOffset, ( uint32_t )m_ReceiveBuffer.TellPut() );
	const bool bStrayBytes = cubStray > 0;
	// After the proxy's answer every byte is the tunnel's, and none of them may ever be parsed as an
	// answer of the server's: they go with the rest of the buffer.
	if ( bTunnelAnswer )
		m_nParseOffset = ( uint32_t )m_ReceiveBuffer.TellPut();

	CompactReceiveBuffer( BIsSensitive( pClientRequest ) );
	pRequest->m_cubResponseContentLength = 0;
	pRequest->m_cubRangeExpected = 0;
	m_nResponseStartOffset = 0;

	if ( bTunnelAnswer )
	{
		CompleteTunnelAnswer( pRequest, cubStray );
		return;
	}

	if ( pClientRequest->m_pHTTPStreamingResponseHandler && !CHTTPUtil::BStatusCodeIsRedirect( pResponse->m_eStatusCode ) )
	{
		IHTTPStreamingResponseHandler *pHandler = pClientRequest->m_pHTTPStreamingResponseHandler;
		if ( !BCallOwner( [ & ] { pHandler->OnStreamingComplete( pHandle, pRequest->m_cubResponseBodyReceived ); } ) )
			return;
		AssertMsg( pResponse->GetBodyBuffer()->TellPut() == 0, "pRequestHandle->AccessResponse()->GetBodyBuffer()->TellPut() == 0" );
		pClientRequest->ClearStreamingResponseHandler();
	}

	int iAwaiting = m_mapRequestsAwaitingCompletion.Find( pRequest->m_nStreamID );
	if ( iAwaiting != m_mapRequestsAwaitingCompletion.InvalidIndex() && m_mapRequestsAwaitingCompletion[ iAwaiting ] != pRequest )
		iAwaiting = m_mapRequestsAwaitingCompletion.InvalidIndex();
	if ( iAwaiting == m_mapRequestsAwaitingCompletion.InvalidIndex() )
	{
		AssertMsg( false, "Request being dispatched not in m_mapRequestsAwaitingCompletion" );
		AbortConnectionOrDefer();
		return;
	}
	m_mapRequestsAwaitingCompletion.RemoveAt( iAwaiting );
	const bool bBodyCutShort = pRequest->m_bBodyCutShort;
	delete pRequest; // its reference on the handle is released at the end

	KeyValues *pkvHeaders = pResponse->m_pkvResponseHeaders;
	bool bKeepAlive = m_bResponseIsHTTP11 ? !BHeaderIs( pkvHeaders, "Connection", "close" ) : BHeaderIs( pkvHeaders, "Connection", "keep-alive" );
	if ( BHeaderIs( pkvHeaders, "Proxy-Connection", "close" ) )
		bKeepAlive = false;
	if ( pClientRequest->m_pWebSocketConnectionCallback )
	{
		bKeepAlive = false;
		if ( BCompleteWebSocketHandOver( pHandle ) )
			return;
	}

	const bool bPolledIfThrottled = m_pHTTPClient->m_iRecvThrottleGroup == -1 || ( CNet::GetConnectionFlags( m_hConnection ) & k_uNetFlagNoIOCP ) != 0;
	const bool bReuse = !bBodyCutShort && !bStrayBytes && bPolledIfThrottled && m_pHTTPClient->m_unIdleConnectionTimeoutSeconds != 0 && bKeepAlive && BIsConnected();
	pHandle->m_bSuccessful = true;
	if ( bReuse )
	{
		AssertMsg( m_mapRequestsAwaitingCompletion.Count() == 0, "m_mapRequestsAwaitingCompletion.Count() == 0" );
		m_eConnectionState = k_EHTTPClientConnectionState_KEEPALIVE;
		m_bInitialRequest = false;
		UpdateAbortStaleConnectionTimeout();
		// The pool may hand this connection its next request at once, or close it: it is not touched again.
		m_pHTTPClient->AddClientConnectionBackToPool( this );
	}
	else
	{
		// The network core reports the close, and the connection goes then.
		CNet::AsyncDisconnect( m_hConnection );
	}
	pHandle->DispatchRequest();
	pHandle->Release();
}
