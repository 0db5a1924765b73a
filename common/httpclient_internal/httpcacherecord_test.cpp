/*
 * Checks the cache record's bytes, its file names and the reader's refusals. Most tests start from
 * SmallExchange, change one thing, write it with BuildCacheRecord and read it into a fresh
 * ReadBack, so that a result can be traced to that one change. Layout and names are also compared
 * with values computed by a Python program, because a writer and reader that share a mistake would
 * still agree with each other. Those two tests need /usr/bin/python3 on the machine.
 */
#include "common/httpclient_internal/httpcacherecord.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "common/http/httpheaderindex.h"
#include "common/httpclient/httpclientrequest.h"
#include "common/httpclient/httpclientresponse.h"
#include "raro1/keyvalues.h"
#include "raro1/testsupport/assertcapture.h"
#include "raro1/testsupport/commandoutput.h"

namespace
{

constexpr EHTTPStatusCode k_eStatus200 = ( EHTTPStatusCode )200;

// Lower-case digits, two for each byte, to match what Python's hex() prints.
std::string Hex( const void *pv, int cub )
{
	static const char k_rgchHex[] = "0123456789abcdef";
	std::string str;
	for ( int i = 0; i < cub; ++i )
	{
		const uint8_t ub = ( ( const uint8_t * )pv )[ i ];
		str += k_rgchHex[ ub >> 4 ];
		str += k_rgchHex[ ub & 15 ];
	}
	return str;
}

// The program is wrapped in single quotes for the shell, so it must not contain one itself. A
// failed run is reported but does not stop the test; the comparison that follows then fails as
// well.
std::string Python( const std::string &strProgram )
{
	// Starts at -1 so that a status that was never set does not pass for success.
	int nStatus = -1;
	std::string strOut = RunCommand( "/usr/bin/python3 -c '" + strProgram + "'", &nStatus );
	EXPECT_EQ( nStatus, 0 ) << strProgram;
	while ( !strOut.empty() && strOut.back() == '\n' )
		strOut.pop_back();
	return strOut;
}

std::string RecordText( const CUtlBuffer &buf )
{
	// Built with an explicit length, since the record has zero bytes in it and a plain C string
	// would end at the first.
	return std::string( ( const char * )buf.Base(), buf.TellPut() );
}

// Null means the header is absent, which the tests tell apart from an empty value. The pointer
// belongs to the response's header tree, so use it while the response lives.
const char *ReadBackHeader( CHTTPClientResponse &response, const char *pchName )
{
	KeyValues *pkv = response.GetResponseHeaders()->FindKey( pchName );
	return pkv ? pkv->GetString() : nullptr;
}

void SetRequestHeader( CHTTPClientRequest &request, const char *pchName, const char *pchValue )
{
	request.m_pkvRequestHeaders->FindKey( pchName, true )->SetString( pchValue );
}

// GET "h" "/a" with x=1, answered 200 with one header and "hello".
struct SmallExchange
{
	SmallExchange()
	{
		request.SetGETParamRaw( "x", "1", 1 );
		response.SetStatusCode( k_eStatus200 );
		response.SetHeaderValue( "Content-Type", "text/plain" );
		// There is no Content-Length header, so the reader has nothing to compare the five bytes
		// with.
		response.SetDecodedBodyData( "hello", 5 );
	}
	CHTTPClientRequest request{ k_EHTTPMethodGET, "h", "/a", false };
	CHTTPClientResponse response;
};

// The starting values (an invalid method, a lifetime of -1, a store time of 0) differ from what
// the test records hold, so a field the reader failed to set shows up. Use a new one for each
// read, as ReadCacheRecord does not clear its outputs.
struct ReadBack
{
	ECacheRecordRead Read( CUtlBuffer &buf, const CHTTPClientRequest &live )
	{
		return ReadCacheRecord( buf, live, &request, &response, &nLifetime, &rtStored );
	}
	CHTTPClientRequest request{ k_EHTTPMethodInvalid, "", "/", false };
	CHTTPClientResponse response;
	int64_t nLifetime = -1;
	uint32_t rtStored = 0;
};

TEST( HTTPCacheRecord, LayoutMatchesAnIndependentBuildAndReadsBack )
{
	SmallExchange exchange;
	// The expected bytes below hold a request header count of 0, so a header added by the
	// constructor has to stop the test here.
	ASSERT_EQ( exchange.request.m_pkvRequestHeaders->GetFirstSubKey(), nullptr );
	CUtlBuffer buf;
	BuildCacheRecord( exchange.request, exchange.response, 60, 1700000000, buf );

	// The "<" means little-endian without padding. Version, lifetime, store time and method take
	// 4+8+4+4 = 20 bytes, host and URL 5, the two counts 8, the parameter 2+4+1 = 7, status and
	// header count 8, the header 13+11 = 24, and the body 4+5 = 9: 81 bytes in all. The method's 1
	// ties the format to the numeric value of k_EHTTPMethodGET.
	const std::string strExpected = Python(
		"import struct,sys; p=struct.pack; "
		"b=p(\"<iqII\",2,60,1700000000,1)+b\"h\\0/a\\0\"+p(\"<ii\",0,1)+b\"x\\0\"+p(\"<I\",1)+b\"1\""
		"+p(\"<Ii\",200,1)+b\"Content-Type\\0text/plain\\0\"+p(\"<I\",5)+b\"hello\"; "
		"sys.stdout.write(b.hex())" );
	EXPECT_EQ( Hex( buf.Base(), buf.TellPut() ), strExpected );

	ReadBack back;
	ASSERT_EQ( back.Read( buf, exchange.request ), ECacheRecordRead::OK );
	EXPECT_EQ( back.nLifetime, 60 );
	EXPECT_EQ( back.rtStored, 1700000000u );
	EXPECT_EQ( back.request.m_eRequestMethod, k_EHTTPMethodGET );
	EXPECT_STREQ( back.request.m_strHostname.Get(), "h" );
	EXPECT_STREQ( back.request.m_strURL.Get(), "/a" );
	ASSERT_EQ( back.request.m_vecGetParams.Count(), 1 );
	EXPECT_STREQ( back.request.m_vecGetParams[ 0 ].GetName(), "x" );
	EXPECT_STREQ( back.request.m_vecGetParams[ 0 ].GetValue(), "1" );
	EXPECT_EQ( back.response.GetStatusCode(), k_eStatus200 );
	EXPECT_STREQ( ReadBackHeader( back.response, "Content-Type" ), "text/plain" );
	EXPECT_EQ( std::string( ( const char * )back.response.GetBodyBuffer()->Base(), back.response.GetBodyBuffer()->TellPut() ), "hello" );
	EXPECT_TRUE( back.response.m_bServedFromCache );
	// The reader used up exactly what the writer put, so neither has a field the other lacks.
	EXPECT_EQ( buf.GetBytesRemaining(), 0 );
}

TEST( HTTPCacheRecord, FileNamesAreTheDigestsOfHostURLAndParameters )
{
	auto NameOf = []( const char *pchURL, std::initializer_list< std::pair< const char *, const char * > > params ) {
		CHTTPClientRequest request( k_EHTTPMethodGET, "h", pchURL, false );
		for ( const auto &param : params )
			request.SetGETParamRaw( param.first, param.second, ( uint32_t )strlen( param.second ) );
		return std::string( CacheFileNameForRequest( request ).Get() );
	};
	const std::string strXY = NameOf( "/a", { { "x", "1" }, { "y", "2" } } );
	const std::string strYX = NameOf( "/a", { { "y", "2" }, { "x", "1" } } );
	const std::string strNone = NameOf( "/a", {} );
	// Shows that nothing separates the parts: the hashed inputs are "h/a" and "x1y2".
	EXPECT_EQ( strXY,
		Python( "import hashlib,sys; h=lambda b: hashlib.sha1(b).hexdigest(); sys.stdout.write(h(b\"h/a\")+\"_\"+h(b\"x1y2\"))" ) );
	// The first 41 characters are digest A and the underscore. Swapping the parameters leaves them
	// alone and changes only digest B.
	EXPECT_EQ( strXY.substr( 0, 41 ), strYX.substr( 0, 41 ) );
	EXPECT_NE( strXY.substr( 41 ), strYX.substr( 41 ) );
	// This is the SHA-1 of empty input, which a request without parameters gets as digest B.
	EXPECT_EQ( strNone.substr( 40 ), "_da39a3ee5e6b4b0d3255bfef95601890afd80709" );
	// A query written into the URL itself counts towards digest A, not B.
	EXPECT_NE( NameOf( "/a?x=1", {} ).substr( 0, 40 ), NameOf( "/a?x=2", {} ).substr( 0, 40 ) );
	EXPECT_TRUE( BIsCacheFileName( strXY.c_str() ) );

	EXPECT_STREQ( CacheFilePath( "/c", strXY.c_str() ).Get(), ( "/c/" + strXY.substr( 0, 2 ) + "/" + strXY ).c_str() );
}

TEST( HTTPCacheRecord, OnlyDigestShapedNamesAreCacheFileNames )
{
	const std::string strA( 40, 'a' ), strDigits( 40, '0' );
	struct Case
	{
		std::string strName;
		bool bValid;
	};
	// The wrong names differ from a good one in one respect where possible: one digit too many, a
	// wrong separator, upper case, a bad last digit. The "../" case replaces three digits and
	// keeps the length at 81, so the digit check has to refuse it and not the length check.
	const Case rgCases[] = {
		{ strA + "_" + strDigits, true },
		{ strA + "_" + strDigits + "0", false },
		{ strA + "-" + strDigits, false },
		{ std::string( 40, 'A' ) + "_" + strDigits, false },
		{ strA + "_" + std::string( 39, '0' ) + "g", false },
		{ "../" + strA.substr( 3 ) + "_" + strDigits, false },
		{ "junk", false },
		{ "", false },
	};
	for ( const Case &c : rgCases )
		EXPECT_EQ( BIsCacheFileName( c.strName.c_str() ), c.bValid ) << c.strName;
	EXPECT_FALSE( BIsCacheFileName( nullptr ) );
}

TEST( HTTPCacheRecord, SecretsHopByHopAndNoCacheFieldsAreNotStored )
{
	SmallExchange exchange;
	SetRequestHeader( exchange.request, "Accept", "text/*" );
	SetRequestHeader( exchange.request, "Authorization", "Basic c2VjcmV0" );
	SetRequestHeader( exchange.request, "Proxy-Authorization", "Basic cHJveHk=" );
	SetRequestHeader( exchange.request, "Cookie", "session=abc" );
	SetRequestHeader( exchange.request, "Connection", "keep-alive" );
	SetRequestHeader( exchange.request, "TE", "trailers" );
	exchange.response.SetHeaderValue( "Set-Cookie", "session=def" );
	exchange.response.SetHeaderValue( "Set-Cookie2", "old=1" );
	exchange.response.SetHeaderValue( "X-Foo", "foo" );
	exchange.response.SetHeaderValue( "X-Bar", "bar" );
	// Set-Cookie is left out with or without this list; X-Foo is left out only because it is named
	// here.
	exchange.response.SetHeaderValue( "Cache-Control", "no-cache=\"Set-Cookie, X-Foo\", max-age=60" );

	CUtlBuffer buf;
	BuildCacheRecord( exchange.request, exchange.response, 60, 1700000000, buf );
	const std::string strRecord = RecordText( buf );
	// Header names are looked for with their terminator: the kept Cache-Control value names X-Foo.
	using namespace std::string_literals;
	// The s suffix keeps the zero byte inside each literal. "Authorization" and "Cookie" with
	// their terminators also match the ends of Proxy-Authorization and Set-Cookie, and "session="
	// covers the cookie values of both sides.
	for ( const std::string &strGone : { "Authorization\0"s, "c2VjcmV0"s, "cHJveHk="s, "Cookie\0"s, "session="s, "old=1"s, "Connection\0"s,
			  "TE\0"s, "X-Foo\0"s, "foo\0"s } )
		EXPECT_EQ( strRecord.find( strGone ), std::string::npos ) << strGone;
	for ( const std::string &strKept : { "Accept\0text/*\0"s, "X-Bar\0bar\0"s, "Content-Type\0"s, "max-age=60"s } )
		EXPECT_NE( strRecord.find( strKept ), std::string::npos ) << strKept;

	ReadBack back;
	ASSERT_EQ( back.Read( buf, exchange.request ), ECacheRecordRead::OK );
	ASSERT_NE( back.request.m_pkvRequestHeaders->FindKey( "Accept" ), nullptr );
	EXPECT_STREQ( back.request.m_pkvRequestHeaders->FindKey( "Accept" )->GetString(), "text/*" );
	EXPECT_EQ( back.request.m_pkvRequestHeaders->FindKey( "Authorization" ), nullptr );
	EXPECT_EQ( ReadBackHeader( back.response, "X-Foo" ), nullptr );
	EXPECT_STREQ( ReadBackHeader( back.response, "X-Bar" ), "bar" );

	// Without the closing quote no field list is read, so only the cookies stay out.
	exchange.response.SetHeaderValue( "Cache-Control", "no-cache=\"X-Foo, X-Bar" );
	// A new buffer, because BuildCacheRecord appends to what is there.
	CUtlBuffer bufUnclosed;
	BuildCacheRecord( exchange.request, exchange.response, 0, 1700000000, bufUnclosed );
	const std::string strUnclosed = RecordText( bufUnclosed );
	EXPECT_NE( strUnclosed.find( "X-Foo\0foo\0"s ), std::string::npos );
	EXPECT_NE( strUnclosed.find( "X-Bar\0bar\0"s ), std::string::npos );
	EXPECT_EQ( strUnclosed.find( "Set-Cookie\0"s ), std::string::npos );
}

TEST( HTTPCacheRecord, NoCacheFieldLists )
{
	struct Case
	{
		const char *pchCacheControl;
		std::vector< std::string > vecNames;
	};
	// The second case covers upper case, blanks around the equals sign and two directives whose
	// names are gathered in order. An unclosed quote gives no names.
	const Case rgCases[] = {
		{ "no-cache=\"Set-Cookie, X-Foo\", max-age=60", { "Set-Cookie", "X-Foo" } },
		{ "NO-CACHE = \"a\"\t, no-cache=\"b c\"", { "a", "b", "c" } },
		{ "no-cache, max-age=5", {} },
		{ "no-cache=\"a", {} },
		{ "", {} },
	};
	for ( const Case &c : rgCases )
	{
		CUtlVector< CUtlString > vecNames;
		GetNoCacheFieldNames( c.pchCacheControl, vecNames );
		std::vector< std::string > vecGot;
		for ( const CUtlString &str : vecNames )
			vecGot.push_back( str.Get() );
		EXPECT_EQ( vecGot, c.vecNames ) << c.pchCacheControl;
	}
}

TEST( HTTPCacheRecord, DamagedRecordsAreRefused )
{
	SmallExchange exchange;
	CUtlBuffer buf;
	BuildCacheRecord( exchange.request, exchange.response, 60, 1700000000, buf );

	// Tries each length short of the whole record. Below 4 bytes the version cannot be read, hence
	// WrongVersion; from 4 on the version is good and something later is missing. At 80 bytes, for
	// example, the body length says 5 but only 4 bytes remain.
	for ( int cub = 0; cub < buf.TellPut(); ++cub )
	{
		CUtlBuffer cut( buf.Base(), cub, CUtlBuffer::READONLY_DATA );
		ReadBack back;
		EXPECT_EQ( back.Read( cut, exchange.request ), cub < 4 ? ECacheRecordRead::WrongVersion : ECacheRecordRead::Corrupt ) << cub;
	}

	// A header name or value that could not have been written (a line break inside) is damage too,
	// refused without the response's assertion on such headers.
	const std::string strRecord = RecordText( buf );
	for ( const char *pchSpot : { "Content-Type", "text/plain" } )
	{
		std::string strDamaged = strRecord;
		// Overwrites one character inside the name or value. The length and the terminators stay
		// as they were, so only the header field check can refuse the record.
		strDamaged[ strDamaged.find( pchSpot ) + 2 ] = '\n';
		CUtlBuffer damaged( strDamaged.data(), ( int )strDamaged.size(), CUtlBuffer::READONLY_DATA );
		// Counts assertions during the read: zero shows that the reader refused the header before
		// handing it to the response.
		CAssertCapture asserts;
		ReadBack back;
		EXPECT_EQ( back.Read( damaged, exchange.request ), ECacheRecordRead::Corrupt ) << pchSpot;
		EXPECT_EQ( asserts.Count(), 0 ) << asserts.All();
	}
	// SmallExchange has no request headers, so one is added to reach the reader's separate loop
	// for them.
	SetRequestHeader( exchange.request, "Accept", "text/*" );
	CUtlBuffer bufWithRequestHeader;
	BuildCacheRecord( exchange.request, exchange.response, 60, 1700000000, bufWithRequestHeader );
	std::string strDamaged = RecordText( bufWithRequestHeader );
	strDamaged[ strDamaged.find( "Accept" ) ] = '\r';
	CUtlBuffer damaged( strDamaged.data(), ( int )strDamaged.size(), CUtlBuffer::READONLY_DATA );
	ReadBack damagedBack;
	EXPECT_EQ( damagedBack.Read( damaged, exchange.request ), ECacheRecordRead::Corrupt );

	CUtlBuffer old;
	old.Put( buf.Base(), buf.TellPut() );
	const int32_t nVersion1 = 1;
	// Replaces just the leading four bytes, so the version is the sole reason for the refusal.
	memcpy( old.Base(), &nVersion1, sizeof( nVersion1 ) );
	ReadBack back;
	EXPECT_EQ( back.Read( old, exchange.request ), ECacheRecordRead::WrongVersion );
}

// A record holds no more headers than a response may bring; a damaged count is not a cue to build a
// tree of millions of headers.
TEST( HTTPCacheRecord, MoreHeadersThanAResponseMayHaveAreCorrupt )
{
	// The limit itself must still be read; one more must not. The writer sets no limit, so it can
	// produce both records.
	for ( uint32_t cHeaders : { k_cHTTPMaxHeaderLines, k_cHTTPMaxHeaderLines + 1 } )
	{
		SmallExchange exchange;
		// Starts at 1 because Content-Type is already there, which makes cHeaders in total.
		for ( uint32_t i = 1; i < cHeaders; ++i )
			exchange.response.SetHeaderValue( ( "X-" + std::to_string( i ) ).c_str(), "v" );
		CUtlBuffer buf;
		BuildCacheRecord( exchange.request, exchange.response, 60, 1700000000, buf );
		ReadBack back;
		EXPECT_EQ( back.Read( buf, exchange.request ), cHeaders <= k_cHTTPMaxHeaderLines ? ECacheRecordRead::OK : ECacheRecordRead::Corrupt ) << cHeaders;
	}
}

TEST( HTTPCacheRecord, ShortBodyIsCorruptUnlessItWasDecoded )
{
	const std::string strBody( 100, 'b' );
	// The empty string stands for no Content-Encoding header: 100 bytes against a stated 200 is
	// then Corrupt. With gzip the 200 counts compressed bytes and the same body is accepted.
	// "X-GZIP" shows that the encoding is compared without case.
	for ( const char *pchEncoding : { "", "gzip", "X-GZIP" } )
	{
		SmallExchange exchange;
		exchange.response.SetHeaderValue( "Content-Length", "200" );
		if ( pchEncoding[ 0 ] )
			exchange.response.SetHeaderValue( "Content-Encoding", pchEncoding );
		exchange.response.SetDecodedBodyData( strBody.data(), ( uint32_t )strBody.size() );
		CUtlBuffer buf;
		BuildCacheRecord( exchange.request, exchange.response, 60, 1700000000, buf );
		ReadBack back;
		EXPECT_EQ( back.Read( buf, exchange.request ), pchEncoding[ 0 ] ? ECacheRecordRead::OK : ECacheRecordRead::Corrupt ) << pchEncoding;
	}
}

TEST( HTTPCacheRecord, MethodRules )
{
	SmallExchange exchange;
	CUtlBuffer bufGet;
	BuildCacheRecord( exchange.request, exchange.response, 60, 1700000000, bufGet );

	// A HEAD is answered from a GET record without the body.
	CHTTPClientRequest head( k_EHTTPMethodHEAD, "h", "/a", false );
	// The live request has no x=1 parameter, which makes no difference: ReadCacheRecord looks only
	// at its method and range, and finding the right file is left to the caller.
	ReadBack fromGet;
	ASSERT_EQ( fromGet.Read( bufGet, head ), ECacheRecordRead::OK );
	EXPECT_EQ( fromGet.response.GetStatusCode(), k_eStatus200 );
	EXPECT_STREQ( ReadBackHeader( fromGet.response, "Content-Type" ), "text/plain" );
	EXPECT_EQ( fromGet.response.GetBodyBuffer()->TellPut(), 0 );

	// A GET never takes a HEAD record.
	exchange.request.m_eRequestMethod = k_EHTTPMethodHEAD;
	CUtlBuffer bufHead;
	BuildCacheRecord( exchange.request, exchange.response, 60, 1700000000, bufHead );
	// Set back to GET because the same object serves as the live request below; HEAD was needed
	// only while the record was built.
	exchange.request.m_eRequestMethod = k_EHTTPMethodGET;
	ReadBack fromHead;
	EXPECT_EQ( fromHead.Read( bufHead, exchange.request ), ECacheRecordRead::HeadForGet );

	// Other methods and byte ranges are never read.
	CHTTPClientRequest post( k_EHTTPMethodPOST, "h", "/a", false );
	ReadBack forPost;
	// bufGet has already been read to its end, but the method is refused before the first read, so
	// the position does not matter.
	EXPECT_EQ( forPost.Read( bufGet, post ), ECacheRecordRead::NotReadable );
	// The end alone is set, since either bound being nonzero makes it a range request.
	exchange.request.m_ulRangeEnd = 10;
	ReadBack forRange;
	EXPECT_EQ( forRange.Read( bufGet, exchange.request ), ECacheRecordRead::NotReadable );
}

} // namespace
