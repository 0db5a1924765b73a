/*
 * Stores the body of a client response, inflating gzip where the headers call for it, and clears
 * the response for reuse. The SetBodyDataWithin forms choose their path by GetBodyCoding, so the
 * headers have to be in place before the body; SetDecodedBodyData skips that choice for bytes
 * already decoded. If m_bWipeOnDestroy is set, both Reset and the destructor overwrite the body
 * and the header strings before the base class lets go of them.
 */
#include "common/httpclient/httpclientresponse.h"

#include <algorithm>
#include <cstring>

#include "common/http/httpheadernames.h"
#include "common/zip/deflatebuffer.h"
#include "raro1/keyvalues.h"
#include "strata/strtools.h"
#include "zuza0/validator.h"

namespace
{

// One hook for the whole process, set without a lock; null means nobody is watching.
CHTTPClientResponse::WipeObserverFn_t s_pfnWipeObserver = nullptr;

void ObserveWipe( const void *pvBytes, size_t cubBytes )
{
	if ( s_pfnWipeObserver )
		s_pfnWipeObserver( pvBytes, cubBytes );
}

// Descends into sections and overwrites string values only; values of other types are left as they
// are.
void WipeHeaderValues( KeyValues *pkvSection )
{
	for ( KeyValues *pkv = pkvSection->GetFirstSubKey(); pkv; pkv = pkv->GetNextKey() )
	{
		if ( pkv->GetDataType() == KeyValues::TYPE_NONE )
		{
			WipeHeaderValues( pkv );
			continue;
		}
		if ( pkv->GetDataType() != KeyValues::TYPE_STRING )
			continue;
		const char *pchValue = pkv->GetString( nullptr );
		// Measured before the wipe, since an overwritten string no longer shows its length.
		const size_t cchValue = strlen( pchValue );
		pkv->WipeStringValue();
		ObserveWipe( pchValue, cchValue );
	}
}

} // namespace

void CHTTPClientResponse::SetWipeObserverForTesting( WipeObserverFn_t pfnObserver ) { s_pfnWipeObserver = pfnObserver; }

CHTTPClientResponse::CHTTPClientResponse() : m_cubBodyBytesReceived( 0 ), m_cubExpectedBodyLength( 0 ), m_bWipeOnDestroy( false )
{
	ClearFlags();
}

CHTTPClientResponse::~CHTTPClientResponse()
{
	if ( m_bWipeOnDestroy )
		WipeContents();
}

// Leaves m_bWipeOnDestroy alone, so a response that wipes goes on doing so after Reset.
void CHTTPClientResponse::ClearFlags()
{
	m_bHTTP11Response = false;
	m_bSentOverHTTP2 = false;
	m_bHTTPS = false;
	m_bCertificateHostMatched = false;
	m_bKeepContentEncoding = false;
	m_bConnectionReused = false;
	m_bServedFromCache = false;
}

void CHTTPClientResponse::WipeContents()
{
	if ( m_bufBody.Base() && !m_bufBody.IsReadOnly() )
	{
		// Covers the whole allocation and not just the bytes put, so the tail of an earlier,
		// longer body goes too.
		memset( m_bufBody.Base(), 0, ( size_t )m_bufBody.Size() );
		ObserveWipe( m_bufBody.Base(), ( size_t )m_bufBody.Size() );
	}
	WipeHeaderValues( m_pkvResponseHeaders );
}

void CHTTPClientResponse::Reset()
{
	// A reset response is reused along a redirect chain: what it held is freed or overwritten now,
	// not at destruction.
	if ( m_bWipeOnDestroy )
		WipeContents();
	CHTTPResponse::Reset();
	m_cubBodyBytesReceived = 0;
	m_cubExpectedBodyLength = 0;
	ClearFlags();
}

void CHTTPClientResponse::Validate( CValidator &validator, const char *pchName )
{
	validator.Push( "CHTTPClientResponse", this, pchName );
	CHTTPResponse::Validate( validator, "CHTTPResponse" );
	for ( CUtlString *pString : { &m_strActualUrl, &m_strActualHostName } )
		if ( pString->Access() )
			validator.ClaimMemory( pString->Access() );
	validator.Pop();
}

// Names are compared whole and without regard to case, so a list such as "gzip, br" counts as
// unknown.
CHTTPClientResponse::EBodyCoding CHTTPClientResponse::GetBodyCoding()
{
	if ( m_bKeepContentEncoding )
		return k_EBodyCodingStoreAsIs;
	KeyValues *pkvEncoding = m_pkvResponseHeaders->FindKey( g_symHTTPHeaderContentEncoding );
	const char *pchEncoding = pkvEncoding ? pkvEncoding->GetString( nullptr ) : nullptr;
	if ( !pchEncoding || !*pchEncoding || !Q_stricmp( pchEncoding, "none" ) || !Q_stricmp( pchEncoding, "identity" ) )
		return k_EBodyCodingStoreAsIs;
	if ( !Q_stricmp( pchEncoding, "gzip" ) || !Q_stricmp( pchEncoding, "x-gzip" ) )
		return k_EBodyCodingGzip;
	return k_EBodyCodingUnknown;
}

bool CHTTPClientResponse::BSetBodyData( const void *pvData, uint32_t cubData )
{
	return SetBodyDataWithin( pvData, cubData, 0 ) == k_EResultOK;
}

bool CHTTPClientResponse::BSetBodyData( CUtlBuffer &buf )
{
	return SetBodyDataWithin( buf, 0 ) == k_EResultOK;
}

// A cubMaxBody of 0 means that the caller sets no limit.
EResult CHTTPClientResponse::SetBodyDataWithin( const void *pvData, uint32_t cubData, uint32_t cubMaxBody )
{
	switch ( GetBodyCoding() )
	{
	case k_EBodyCodingStoreAsIs:
		m_bufBody.Clear();
		if ( cubMaxBody != 0 && cubData > cubMaxBody )
			return k_EResultLimitExceeded;
		m_bufBody.Put( pvData, ( int )cubData );
		return k_EResultOK;
	case k_EBodyCodingGzip:
	{
		m_bufBody.Clear();
		// The limit applies to the inflated size, and the smaller of the two wins; without a
		// caller's limit k_cubMaxInflatedBody still holds.
		const uint32_t cubMaxInflated = cubMaxBody != 0 ? std::min( cubMaxBody, k_cubMaxInflatedBody ) : k_cubMaxInflatedBody;
		const EResult eResult = DecompressGzipBuffer( pvData, cubData, m_bufBody, cubMaxInflated );
		// What a failed inflation left behind is no body.
		if ( eResult != k_EResultOK )
			m_bufBody.Clear();
		return eResult;
	}
	case k_EBodyCodingUnknown:
		break;
	}
	AssertMsg( false, "Unknown content encoding in CHTTPResponse::BSetBodyData()" );
	return k_EResultFail;
}

EResult CHTTPClientResponse::SetBodyDataWithin( CUtlBuffer &buf, uint32_t cubMaxBody )
{
	if ( GetBodyCoding() == k_EBodyCodingStoreAsIs )
	{
		if ( cubMaxBody != 0 && ( uint32_t )buf.TellPut() > cubMaxBody )
		{
			m_bufBody.Clear();
			return k_EResultLimitExceeded;
		}
		// Swapping avoids a copy, and hands the caller the previous body in buf.
		m_bufBody.Swap( buf );
		return k_EResultOK;
	}
	return SetBodyDataWithin( buf.Base(), ( uint32_t )buf.TellPut(), cubMaxBody );
}

bool CHTTPClientResponse::SetDecodedBodyData( const void *pvData, uint32_t cubData )
{
	if ( m_bKeepContentEncoding )
	{
		KeyValues *pkvEncoding = m_pkvResponseHeaders->FindKey( g_symHTTPHeaderContentEncoding );
		// The stored bytes are no longer compressed, so a header still naming the old coding would
		// mislead whoever reads the response.
		if ( pkvEncoding )
			pkvEncoding->SetString( "identity" );
	}
	m_bufBody.Clear();
	m_bufBody.Put( pvData, ( int )cubData );
	return true;
}
