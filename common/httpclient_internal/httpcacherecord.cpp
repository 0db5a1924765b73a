// The response cache's file names and record layout.
#include "common/httpclient_internal/httpcacherecord.h"

#include <cstring>

#include "common/http/httpheaderindex.h"
#include "common/http/httputil.h"
#include "common/httpclient/httpclientrequest.h"
#include "common/httpclient/httpclientresponse.h"
#include "raro1/keyvalues.h"
#include "raro1/sha1.h"
#include "strata/strtools.h"
#include "strata/strtools_number.h"
#include "zuza0/dbg.h"

namespace
{

const char *const k_rgpchHopByHopRequestHeaders[] = { "connection", "keep-alive", "proxy-authenticate", "proxy-authorization", "te",
	"trailers", "transfer-encoding", "upgrade", "proxy-connection" };
const char *const k_rgpchSecretRequestHeaders[] = { "authorization", "proxy-authorization", "cookie" };
const char *const k_rgpchSecretResponseHeaders[] = { "set-cookie", "set-cookie2" };

// The list is taken by reference to array, so its length is deduced and a new entry needs no other
// change.
template < size_t N >
bool BNameInList( const char *pchName, const char *const ( &rgpchList )[ N ] )
{
	for ( const char *pchEntry : rgpchList )
	{
		if ( Q_stricmp( pchName, pchEntry ) == 0 )
			return true;
	}
	return false;
}

// Feeds the bytes without terminator or length, so strings fed in turn run together: host "h" and
// URL "/a" hash as "h/a". Null and empty strings add nothing. A change here gives requests new
// file names, and files already stored would no longer be found.
void FeedString( CSHA1 &digest, const char *pch )
{
	if ( pch && pch[ 0 ] )
		digest.Update( pch, ( uint32_t )strlen( pch ) );
}

// Puts name and value pairs and writes their count into the placeholder put before them.
template < class Skip >
void PutHeaderPairs( CUtlBuffer &buf, KeyValues *pkvHeaders, Skip bSkip )
{
	// Kept as an offset because the puts below may grow the buffer and move its memory, which
	// would leave a pointer dangling.
	const int nCountAt = buf.TellPut();
	buf.PutInt( 0 );
	int32_t cPairs = 0;
	for ( KeyValues *pkv = pkvHeaders ? pkvHeaders->GetFirstSubKey() : nullptr; pkv; pkv = pkv->GetNextKey() )
	{
		if ( bSkip( pkv->GetName() ) )
			continue;
		buf.PutString( pkv->GetName() );
		buf.PutString( pkv->GetString() );
		++cPairs;
	}
	// Skipped headers are not counted, so the number is known only now. Base() is asked again
	// after the last put.
	memcpy( ( uint8_t * )buf.Base() + nCountAt, &cPairs, sizeof( cPairs ) );
}

// Reads cch characters without stopping at a terminator, so the caller must check the length
// first.
bool BIsLowerHex( const char *pch, int cch )
{
	for ( int i = 0; i < cch; ++i )
	{
		if ( !( ( pch[ i ] >= '0' && pch[ i ] <= '9' ) || ( pch[ i ] >= 'a' && pch[ i ] <= 'f' ) ) )
			return false;
	}
	return true;
}

} // namespace

const char *CacheHeaderValue( KeyValues *pkvHeaders, const char *pchName )
{
	for ( KeyValues *pkv = pkvHeaders ? pkvHeaders->GetFirstSubKey() : nullptr; pkv; pkv = pkv->GetNextKey() )
	{
		if ( Q_stricmp( pkv->GetName(), pchName ) == 0 )
			return pkv->GetString();
	}
	return nullptr;
}

// Method and headers are not part of the key, so a GET and a HEAD with the same host, URL and
// parameters share one file name. ReadCacheRecord tells them apart by the method in the record.
void ComputeCacheKeyDigests( const CHTTPClientRequest &request, CSHA1 &digestA, CSHA1 &digestB )
{
	digestA.Reset();
	if ( !request.m_bCacheKeyOmitsHost )
		FeedString( digestA, request.m_strHostname.Get() );
	FeedString( digestA, request.m_strURL.Get() );
	digestA.Final();

	digestB.Reset();
	if ( !request.m_bCacheKeyOmitsParams )
	{
		// Order counts: x=1 then y=2 feeds "x1y2", the reverse feeds "y2x1" and names another
		// file. Without parameters, or with them omitted, digest B is that of no input.
		for ( const CHTTPRequestParam &param : request.m_vecGetParams )
		{
			FeedString( digestB, param.GetName() );
			if ( param.GetValueLength() )
				digestB.Update( param.GetValue(), param.GetValueLength() );
		}
	}
	digestB.Final();
}

CUtlString CacheFileNameForRequest( const CHTTPClientRequest &request )
{
	CSHA1 digestA, digestB;
	ComputeCacheKeyDigests( request, digestA, digestB );
	uint8_t rgubA[ 20 ], rgubB[ 20 ];
	digestA.GetHash( rgubA );
	digestB.GetHash( rgubB );
	// 40 digits, the underscore, 40 digits and a terminator make 82. The underscore replaces the
	// terminator of the first conversion at index 40; the second conversion ends the whole string.
	char szName[ 82 ];
	Q_binarytohex( rgubA, sizeof( rgubA ), szName, 41 );
	szName[ 40 ] = '_';
	Q_binarytohex( rgubB, sizeof( rgubB ), szName + 41, 41 );
	return CUtlString( szName );
}

CUtlString CacheFilePath( const char *pchCacheDir, const char *pchFileName )
{
	char szPath[ 4096 ];
	// With directory "/c", a name starting "3f" goes into "/c/3f/". The name must not be null and
	// needs at least two characters. A path over 4095 characters is cut.
	snprintf( szPath, sizeof( szPath ), "%s/%c%c/%s", pchCacheDir ? pchCacheDir : "", pchFileName[ 0 ], pchFileName[ 1 ], pchFileName );
	return CUtlString( szPath );
}

bool BIsCacheFileName( const char *pchName )
{
	// The length is tested before the rest so that index 40 and both runs of digits lie inside the
	// string.
	return pchName && strlen( pchName ) == 81 && pchName[ 40 ] == '_' && BIsLowerHex( pchName, 40 ) && BIsLowerHex( pchName + 41, 40 );
}

// Joins the quoted lists into one string and splits that once: no-cache="a", no-cache="b c"
// becomes "a,b c," and yields a, b and c. Names keep the case they have in the header, so a caller
// must compare them without case, as BuildCacheRecord does.
void GetNoCacheFieldNames( const char *pchCacheControl, CUtlVector< CUtlString > &vecNames )
{
	CUtlString strList;
	const char *pch = pchCacheControl ? pchCacheControl : "";
	while ( ( pch = Q_stristr( pch, "no-cache" ) ) != nullptr )
	{
		pch += strlen( "no-cache" );
		while ( *pch == ' ' || *pch == '\t' )
			++pch;
		if ( *pch == '=' )
		{
			++pch;
			while ( *pch == ' ' || *pch == '\t' )
				++pch;
		}
		// A bare no-cache names no fields. The position is already past the word, so the next
		// search moves on.
		if ( *pch != '"' )
			continue;
		const char *pchClose = strchr( pch + 1, '"' );
		// Without a closing quote the list has no known end and is dropped; lists collected before
		// it still count.
		if ( !pchClose )
			break;
		CUtlString strField;
		strField.SetDirect( pch + 1, ( size_t )( pchClose - pch - 1 ) );
		strList += strField;
		strList += ",";
		pch = pchClose + 1;
	}
	const char *rgpchSeparators[] = { "\t", " ", "," };
	const char *rgpchScratch[ 3 ];
	Q_SplitString( strList, rgpchSeparators, rgpchScratch, 3, vecNames );
}

void BuildCacheRecord( const CHTTPClientRequest &request, CHTTPClientResponse &response, int64_t nFreshnessLifetime,
	uint32_t rtTimeStored, CUtlBuffer &buf )
{
	// ReadCacheRecord takes the fields in this same order and width. A change of layout needs a
	// new version number, so that older files are refused as WrongVersion and not misread.
	buf.PutInt( k_nHTTPCacheRecordVersion );
	buf.Put( &nFreshnessLifetime, sizeof( nFreshnessLifetime ) );
	buf.Put( &rtTimeStored, sizeof( rtTimeStored ) );
	const uint32_t unMethod = ( uint32_t )request.m_eRequestMethod;
	buf.Put( &unMethod, sizeof( unMethod ) );
	buf.PutString( request.m_strHostname.Get() );
	buf.PutString( request.m_strURL.Get() );

	PutHeaderPairs( buf, request.m_pkvRequestHeaders, []( const char *pchName ) {
		return BNameInList( pchName, k_rgpchHopByHopRequestHeaders ) || BNameInList( pchName, k_rgpchSecretRequestHeaders );
	} );

	buf.PutInt( request.m_vecGetParams.Count() );
	for ( const CHTTPRequestParam &param : request.m_vecGetParams )
	{
		buf.PutString( param.GetName() );
		// The value is stored with its length and no terminator, so it may contain zero bytes.
		buf.PutUnsignedInt( param.GetValueLength() );
		buf.Put( param.GetValue(), ( int )param.GetValueLength() );
	}

	const uint32_t unStatus = ( uint32_t )response.GetStatusCode();
	buf.Put( &unStatus, sizeof( unStatus ) );
	CUtlVector< CUtlString > vecNoCache;
	// Must be filled before the response headers are put, because the skip test reads it for each
	// name.
	GetNoCacheFieldNames( CacheHeaderValue( response.GetResponseHeaders(), "Cache-Control" ), vecNoCache );
	PutHeaderPairs( buf, response.GetResponseHeaders(), [ &vecNoCache ]( const char *pchName ) {
		if ( BNameInList( pchName, k_rgpchSecretResponseHeaders ) )
			return true;
		for ( const CUtlString &strName : vecNoCache )
		{
			if ( Q_stricmp( strName, pchName ) == 0 )
				return true;
		}
		return false;
	} );

	CUtlBuffer *pBody = response.GetBodyBuffer();
	buf.PutUnsignedInt( ( uint32_t )pBody->TellPut() );
	buf.Put( pBody->Base(), pBody->TellPut() );
}

// Fills the outputs as it goes and clears nothing, so pass fresh objects. After a result other
// than OK they may be partly set and are no answer.
ECacheRecordRead ReadCacheRecord( CUtlBuffer &buf, const CHTTPClientRequest &liveRequest, CHTTPClientRequest *pCachedRequest,
	CHTTPClientResponse *pCachedResponse, int64_t *pFreshnessLifetime, uint32_t *pTimeStored )
{
	const EHTTPMethod eLiveMethod = liveRequest.m_eRequestMethod;
	// Tested before the first read, so the buffer's position is unchanged on NotReadable.
	if ( ( eLiveMethod != k_EHTTPMethodGET && eLiveMethod != k_EHTTPMethodHEAD ) || liveRequest.m_ulRangeStart || liveRequest.m_ulRangeEnd )
		return ECacheRecordRead::NotReadable;

	// A buffer too short to hold a version also ends here.
	if ( buf.GetInt() != k_nHTTPCacheRecordVersion )
		return ECacheRecordRead::WrongVersion;

	uint32_t unMethod = 0;
	if ( !buf.Get( pFreshnessLifetime, sizeof( *pFreshnessLifetime ) ) || !buf.Get( pTimeStored, sizeof( *pTimeStored ) ) ||
		 !buf.Get( &unMethod, sizeof( unMethod ) ) || ( unMethod != k_EHTTPMethodGET && unMethod != k_EHTTPMethodHEAD ) )
		return ECacheRecordRead::Corrupt;
	// A HEAD record has no body to give a GET. The reverse is fine: a live HEAD just goes without
	// the stored body.
	if ( unMethod == k_EHTTPMethodHEAD && eLiveMethod == k_EHTTPMethodGET )
		return ECacheRecordRead::HeadForGet;

	pCachedRequest->m_eRequestMethod = ( EHTTPMethod )unMethod;
	const char *pchHost = buf.GetStringFast();
	if ( !pchHost )
		return ECacheRecordRead::Corrupt;
	pCachedRequest->m_strHostname = pchHost;
	const char *pchURL = buf.GetStringFast();
	if ( !pchURL )
		return ECacheRecordRead::Corrupt;
	pCachedRequest->m_strURL = pchURL;

	// No head we take from a server has more lines; storing more would cost a walk of the tree each.
	const int32_t cRequestHeaders = buf.GetInt();
	if ( cRequestHeaders > ( int32_t )k_cHTTPMaxHeaderLines )
		return ECacheRecordRead::Corrupt;
	for ( int32_t i = 0; i < cRequestHeaders; ++i )
	{
		const char *pchName = buf.GetStringFast();
		const char *pchValue = pchName ? buf.GetStringFast() : nullptr;
		// A damaged name could not be sent again as one header line.
		if ( !pchValue || !CHTTPUtil::BIsValidHeaderField( pchName, pchValue ) )
			return ECacheRecordRead::Corrupt;
		pCachedRequest->m_pkvRequestHeaders->FindKey( pchName, true )->SetString( pchValue );
	}

	const int32_t cParams = buf.GetInt();
	for ( int32_t i = 0; i < cParams; ++i )
	{
		const char *pchName = buf.GetStringFast();
		if ( !pchName )
			return ECacheRecordRead::Corrupt;
		const CUtlString strName( pchName );
		const int32_t cubValue = buf.GetInt();
		// A parameter with an empty value is passed over and does not appear in the cached
		// request.
		if ( cubValue <= 0 )
			continue;
		if ( buf.GetBytesRemaining() < cubValue )
			return ECacheRecordRead::Corrupt;
		// PeekGet leaves the position alone, so the seek below has to step over the value.
		pCachedRequest->SetGETParamRaw( strName, buf.PeekGet( cubValue ), ( uint32_t )cubValue );
		buf.SeekGet( CUtlBuffer::SEEK_FROM_CURRENT, cubValue );
	}

	uint32_t unStatus = 0;
	if ( !buf.Get( &unStatus, sizeof( unStatus ) ) )
		return ECacheRecordRead::Corrupt;
	pCachedResponse->SetStatusCode( ( EHTTPStatusCode )unStatus );
	const int32_t cResponseHeaders = buf.GetInt();
	if ( cResponseHeaders > ( int32_t )k_cHTTPMaxHeaderLines )
		return ECacheRecordRead::Corrupt;
	for ( int32_t i = 0; i < cResponseHeaders; ++i )
	{
		const char *pchName = buf.GetStringFast();
		if ( !pchName )
			return ECacheRecordRead::Corrupt;
		const CUtlString strName( pchName );
		const char *pchValue = buf.GetStringFast();
		// Has to come before SetHeaderValue, which asserts on an invalid header.
		if ( !pchValue || !CHTTPUtil::BIsValidHeaderField( strName, pchValue ) )
			return ECacheRecordRead::Corrupt;
		pCachedResponse->SetHeaderValue( strName, pchValue );
	}

	const uint32_t cubBody = buf.GetUnsignedInt();
	KeyValues *pkvResponse = pCachedResponse->GetResponseHeaders();
	const char *pchEncoding = CacheHeaderValue( pkvResponse, "content-encoding" );
	// A gzip body is stored decoded while Content-Length counts its compressed bytes, so the two
	// cannot be compared. A HEAD record may state a length without having a body.
	const bool bCompressed = pchEncoding && ( Q_stricmp( pchEncoding, "gzip" ) == 0 || Q_stricmp( pchEncoding, "x-gzip" ) == 0 );
	const char *pchContentLength = CacheHeaderValue( pkvResponse, "content-length" );
	if ( !bCompressed && unMethod != k_EHTTPMethodHEAD && pchContentLength )
	{
		const int nContentLength = Q_atoi( pchContentLength );
		// Content-Length 200 with 100 stored bytes is Corrupt. A longer body passes, and a length
		// of zero is not compared.
		if ( nContentLength > 0 && cubBody < ( uint32_t )nContentLength )
			return ECacheRecordRead::Corrupt;
	}

	// IsValid catches a failed read of the body length above. The unsigned comparison refuses
	// lengths beyond the int range, so the casts below fit.
	if ( !buf.IsValid() || ( uint32_t )buf.GetBytesRemaining() < cubBody )
		return ECacheRecordRead::Corrupt;
	if ( eLiveMethod == k_EHTTPMethodGET )
		pCachedResponse->SetDecodedBodyData( cubBody ? buf.PeekGet( ( int )cubBody ) : nullptr, cubBody );
	// Done for a live HEAD too, so the position ends behind the body either way.
	buf.SeekGet( CUtlBuffer::SEEK_FROM_CURRENT, ( int )cubBody );
	pCachedResponse->m_bServedFromCache = true;
	return ECacheRecordRead::OK;
}
