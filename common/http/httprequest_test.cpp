/*
 * Exercises a CHTTPRequest from parsing and storing parameters to building headers, holding a body
 * and reporting its memory. POST parameters have two look-up paths, a linear walk and a tree of
 * name hashes that a long enough run of misses builds, so the tests reach into the vector and the
 * tree to steer which path is taken and to check that both give the same answers. Setters look a
 * name up before they store, which means that filling a request can itself build the tree. Table
 * cases run in a loop under SCOPED_TRACE, so a failure tells which row it came from.
 */
#include "common/http/httprequest.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "raro1/ipaddress.h"
#include "raro1/keyvalues.h"
#include "raro1/murmurhash3.h"
#include "raro1/testsupport/assertcapture.h"
#include "raro1/testsupport/claimrecorder.h"
#include "raro1/testsupport/commandoutput.h"

namespace
{

// A request is released, never deleted: this holder gives up its reference.
struct CRequestHolder
{
	// The holder owns the one reference that comes with the new request. Helpers take the raw
	// pointer, since a copied holder would release the same reference a second time.
	CRequestHolder() : pRequest( new CHTTPRequest ) {}
	~CRequestHolder() { pRequest->Release(); }
	CHTTPRequest *operator->() const { return pRequest; }
	CHTTPRequest *pRequest;
};

// Built from the explicit length, so a value with a NUL inside is compared whole.
std::string ValueBytes( const CHTTPRequestParam &param ) { return std::string( param.GetValue(), param.GetValueLength() ); }

// Joins the parameters in vector order, as in "a=three;b=2;", so one string comparison covers
// names, values, order and count.
std::string NamesOf( const CHTTPRequestParamVector &vecParams )
{
	std::string str;
	for ( const CHTTPRequestParam &param : vecParams )
		str += std::string( param.GetName() ) + "=" + ValueBytes( param ) + ";";
	return str;
}

TEST( HTTPRequestParams, URLEncodedData )
{
	struct Case
	{
		std::string strText;
		std::vector< std::pair< std::string, std::string > > params;
	};
	const Case cases[] = {
		{ "?a=1&b=&c", { { "a", "1" }, { "b", "" } } },
		{ "a=b=c", { { "a", "b=c" } } },
		{ "%41+b=x%2By", { { "A b", "x+y" } } },
		{ "?", {} },
		{ "", {} },
		{ "k=%00z", { { "k", std::string( "\0z", 2 ) } } },
		{ "=v&&x=1&", { { "", "v" }, { "x", "1" } } },
		{ "??a=1", { { "?a", "1" } } },
		{ "a=%zz%4", { { "a", "%zz" } } }, // a '%' without two characters after it ends the text
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.strText );
		CHTTPRequestParamVector vecParams;
		CHTTPRequest::RetrieveURLEncodedData( c.strText.data(), ( int )c.strText.size(), vecParams );
		// Must stop the test on a mismatch, because the loop below indexes the expected list with
		// the parsed count.
		ASSERT_EQ( vecParams.Count(), ( int )c.params.size() );
		for ( int i = 0; i < vecParams.Count(); ++i )
		{
			EXPECT_STREQ( vecParams[ i ].GetName(), c.params[ i ].first.c_str() );
			EXPECT_EQ( ValueBytes( vecParams[ i ] ), c.params[ i ].second );
			// The byte after the value is a terminator that the length leaves out, so callers may
			// also read the value as a C string.
			EXPECT_EQ( vecParams[ i ].GetValue()[ vecParams[ i ].GetValueLength() ], '\0' );
		}
	}
}

TEST( HTTPRequestParams, SetGETParamRawReplacesInPlaceAndDropsTheRawQuery )
{
	CRequestHolder request;
	// A raw query left in place would contradict the parameters set afterwards, so the first set
	// has to empty it.
	request->m_strRawQueryString = "?raw=1";
	request->SetGETParamRaw( "a", "1", 1 );
	EXPECT_TRUE( request->m_strRawQueryString.IsEmpty() );
	request->SetGETParamRaw( "b", "2", 1 );
	request->SetGETParamRaw( "a", "three", 5 );
	// Setting matches names by exact case: "a" was overwritten at index 0, but "A" is a new name
	// and is appended at index 2.
	request->SetGETParamRaw( "A", "4", 1 );
	EXPECT_EQ( NamesOf( request->m_vecGetParams ), "a=three;b=2;A=4;" );
	// Ignoring case, both "a" and "A" match and the first in order wins. With exact case the
	// look-up passes over index 0 and reaches index 2.
	EXPECT_EQ( request->FindGETParam( "a", false ), &request->m_vecGetParams[ 0 ] );
	EXPECT_EQ( request->FindGETParam( "A", true ), &request->m_vecGetParams[ 2 ] );
	EXPECT_EQ( request->FindGETParam( "c" ), nullptr );
}

TEST( HTTPRequestParams, SetPOSTParamRawKeepsFileDetailsUnlessGiven )
{
	CRequestHolder request;
	request->SetPOSTParamRaw( "f", "x", 1, "a.txt", "text/plain" );
	request->SetPOSTParamRaw( "f", "yz", 2 );
	ASSERT_EQ( request->m_vecPostParams.Count(), 1 );
	// This reference is still used after the next set. That works because "f" already exists and
	// is changed in place, so the vector doesn't grow and move its elements.
	const CHTTPRequestParam &param = request->m_vecPostParams[ 0 ];
	EXPECT_EQ( ValueBytes( param ), "yz" );
	EXPECT_STREQ( param.GetFileName(), "a.txt" );
	EXPECT_STREQ( param.GetContentType(), "text/plain" );
	// An omitted or null detail keeps the old one, but an empty string counts as given: the
	// content type becomes "" here. An empty value is stored with length 0.
	request->SetPOSTParamRaw( "f", "", 0, "b.bin", "" );
	EXPECT_STREQ( param.GetFileName(), "b.bin" );
	EXPECT_STREQ( param.GetContentType(), "" );
	EXPECT_EQ( param.GetValueLength(), 0u );
}

// The index holds node i = parameter i, with the caseless name hash.
void ExpectIndexMatchesParams( CHTTPRequest *pRequest )
{
	// An ASSERT in a helper leaves only the helper, so the calling test goes on after a failure
	// here.
	ASSERT_EQ( pRequest->m_treePostParamNameHashes.Count(), pRequest->m_vecPostParams.Count() );
	for ( int i = 0; i < pRequest->m_vecPostParams.Count(); ++i )
	{
		const char *pchName = pRequest->m_vecPostParams[ i ].GetName();
		// The seed 1047 and the caseless flag must match what the request uses to fill its tree.
		// Node numbers are 16 bits wide, which is why the index has an upper limit on parameters.
		EXPECT_EQ( pRequest->m_treePostParamNameHashes[ ( uint16_t )i ], MurmurHash3_32( pchName, strlen( pchName ), 1047, true ) ) << i;
	}
}

TEST( HTTPRequestParams, NameIndexIsBuiltByMissesAndFollowsNewParams )
{
	CRequestHolder request;
	// Placed directly: setting looks each name up, which would build the index on its own.
	for ( int i = 0; i < 9; ++i )
	{
		// The reference is good only until the next insertion, which may move the elements.
		CHTTPRequestParam &param = request->m_vecPostParams[ request->m_vecPostParams.InsertAt( i ) ];
		param.SetName( ( "p" + std::to_string( i ) ).c_str() );
		param.SetValue( "v", 1 );
	}
	EXPECT_EQ( request->m_treePostParamNameHashes.Count(), 0 );
	// With nine parameters, the failed walk passes the eighth miss, and that is what builds the
	// index. It then has to cover all nine, including those already walked past.
	EXPECT_EQ( request->FindPOSTParam( "missing" ), nullptr );
	ExpectIndexMatchesParams( request.pRequest );
	EXPECT_EQ( request->m_treePostParamNameHashes.Count(), 9 );

	// The index exists by now, so adding a tenth parameter must also add its node. Otherwise the
	// look-up of "p9" through the index would miss it.
	request->SetPOSTParamRaw( "p9", "tenth", 5 );
	ExpectIndexMatchesParams( request.pRequest );
	const CHTTPRequestParam *pTenth = request->FindPOSTParam( "p9" );
	ASSERT_NE( pTenth, nullptr );
	EXPECT_EQ( ValueBytes( *pTenth ), "tenth" );
	EXPECT_EQ( request->FindPOSTParam( "P9", false ), pTenth );
	// "P9" and "p9" share one caseless hash, so the index finds a candidate in both calls and the
	// comparison of the name itself has to reject it here.
	EXPECT_EQ( request->FindPOSTParam( "P9", true ), nullptr );
}

TEST( HTTPRequestParams, CaseOfNamesWithAndWithoutTheIndex )
{
	// The same expectations run twice. Two parameters are too few for the eighth miss and stay
	// linear; twelve are enough for the look-up of "missing" to build the index.
	for ( const bool bIndexed : { false, true } )
	{
		SCOPED_TRACE( bIndexed ? "indexed" : "linear" );
		CRequestHolder request;
		request->SetPOSTParamRaw( "A", "upper", 5 );
		request->SetPOSTParamRaw( "a", "lower", 5 );
		if ( bIndexed )
		{
			for ( int i = 0; i < 10; ++i )
				request->SetPOSTParamRaw( ( "q" + std::to_string( i ) ).c_str(), "v", 1 );
			EXPECT_EQ( request->FindPOSTParam( "missing" ), nullptr );
			ExpectIndexMatchesParams( request.pRequest );
		}
		// In the index "A" and "a" have equal hashes, so an exact search must go on past the first
		// node with that hash, and a caseless one must still return the earliest parameter.
		EXPECT_EQ( request->FindPOSTParam( "a", true ), &request->m_vecPostParams[ 1 ] );
		EXPECT_EQ( request->FindPOSTParam( "a", false ), &request->m_vecPostParams[ 0 ] );
		CUtlVector< const CHTTPRequestParam * > vecFound;
		request->GetPOSTParamsByName( "a", vecFound, false );
		// Results are appended to the vector, not replaced: the caseless call adds indexes 0 and
		// 1, the exact call adds 1 again, three in all.
		request->GetPOSTParamsByName( "a", vecFound, true );
		ASSERT_EQ( vecFound.Count(), 3 );
		EXPECT_EQ( vecFound[ 0 ], &request->m_vecPostParams[ 0 ] );
		EXPECT_EQ( vecFound[ 1 ], &request->m_vecPostParams[ 1 ] );
		EXPECT_EQ( vecFound[ 2 ], &request->m_vecPostParams[ 1 ] );
	}
}

TEST( HTTPRequestParams, IndexRefusedAt65535Parameters )
{
	CRequestHolder request;
	for ( int i = 0; i < 65535; ++i )
	{
		const std::string strNumber = std::to_string( i );
		// Names are unique, so each call appends and the vector ends with exactly 65535 entries,
		// the first count that the index refuses.
		request->SetPOSTParamRaw( ( "p" + strNumber ).c_str(), strNumber.data(), ( uint32_t )strNumber.size() );
	}
	// The index built along the way was dropped before it could miss a parameter.
	EXPECT_EQ( request->m_treePostParamNameHashes.Count(), 0 );

	// Capturing starts after the filling, so the counts below cover only the calls that follow.
	CAssertCapture asserts;
	EXPECT_FALSE( request->BPopulatePostParamNameHashes() );
	EXPECT_EQ( request->FindPOSTParam( "missing" ), nullptr );
	// One assertion comes from the direct call and one from the failed look-up, which tried to
	// build the index after its eighth miss.
	EXPECT_EQ( asserts.CountOf( "m_vecPostParams.Count() < 65535" ), 2 ) << asserts.All();
	// Look-ups still answer, linearly.
	EXPECT_EQ( request->FindPOSTParam( "P65534", false ), &request->m_vecPostParams[ 65534 ] );
	EXPECT_EQ( request->GetPOSTParamInt( "p7", -1 ), 7 ); // found before the eighth miss: no index attempt
	EXPECT_EQ( request->m_treePostParamNameHashes.Count(), 0 );
	// The third assertion is from "P65534", which lies behind 65534 misses. "p7" has only seven
	// parameters before it, so it adds none.
	EXPECT_EQ( asserts.Count(), 3 ) << asserts.All();
}

// Each value is set once as a GET and once as a POST parameter; every family must answer only for
// its own source, the combined one for both.
template < class T >
void ExpectFamilies( const char *pchValue, T defaultValue, T expected, T ( CHTTPRequest::*pfnGET )( const char *, T, bool ),
	T ( CHTTPRequest::*pfnPOST )( const char *, T, bool ), T ( CHTTPRequest::*pfnEither )( const char *, T, bool ) )
{
	SCOPED_TRACE( pchValue );
	for ( const bool bPost : { false, true } )
	{
		// A fresh request for each source, so that the other source is really empty and its getter
		// can only answer the default.
		CRequestHolder request;
		if ( bPost )
			request->SetPOSTParamRaw( "Key", pchValue, ( uint32_t )strlen( pchValue ) );
		else
			request->SetGETParamRaw( "Key", pchValue, ( uint32_t )strlen( pchValue ) );
		// The member pointers are applied to the raw pointer because the holder overloads only the
		// arrow operator.
		EXPECT_EQ( ( request.pRequest->*pfnGET )( "Key", defaultValue, true ), bPost ? defaultValue : expected );
		EXPECT_EQ( ( request.pRequest->*pfnPOST )( "Key", defaultValue, true ), bPost ? expected : defaultValue );
		EXPECT_EQ( ( request.pRequest->*pfnEither )( "Key", defaultValue, true ), expected );
		EXPECT_EQ( ( request.pRequest->*pfnEither )( "key", defaultValue, false ), expected );
		// The parameter is named "Key", so an exact search for "key" misses it in either source
		// and returns the default.
		EXPECT_EQ( ( request.pRequest->*pfnEither )( "key", defaultValue, true ), defaultValue );
	}
}

// Pastes the suffix onto the three getter names. The type is given explicitly because a literal
// such as 9 would be deduced as int and clash with the int64_t in the member pointers.
#define EXPECT_FAMILIES( Suffix, Type, pchValue, defaultValue, expected )                                             \
	ExpectFamilies< Type >( pchValue, defaultValue, expected, &CHTTPRequest::GetGETParam##Suffix, &CHTTPRequest::GetPOSTParam##Suffix, \
		&CHTTPRequest::GetParam##Suffix )

TEST( HTTPRequestParams, TypedGetters )
{
	struct BoolCase
	{
		const char *pszValue;
		bool bExpected;
	};
	// The default is the opposite of the expected result, so a getter that merely returned its
	// default would fail. Any nonzero number is true, but "yes" is not.
	for ( const BoolCase &c : { BoolCase{ "TRUE", true }, { "true", true }, { "2", true }, { "yes", false }, { "0", false } } )
		EXPECT_FAMILIES( Bool, bool, c.pszValue, !c.bExpected, c.bExpected );
	// An empty value gives the default, here and for the other types below.
	EXPECT_FAMILIES( Bool, bool, "", true, true );

	struct IntCase
	{
		const char *pszValue;
		int32_t nExpected;
	};
	// Hexadecimal and a quoted character are understood ("'A" is 65), and parsing stops at the
	// first character that doesn't fit, so "12abc" is 12.
	for ( const IntCase &c : { IntCase{ "0x10", 16 }, { "-5", -5 }, { "'A", 65 }, { "12abc", 12 }, { "", -1 } } )
		EXPECT_FAMILIES( Int, int32_t, c.pszValue, -1, c.nExpected );

	struct Uint32Case
	{
		const char *pszValue;
		uint32_t unExpected;
	};
	// 4294967297 is 2^32 + 1 and keeps only its low 32 bits, which gives 1. The largest 32-bit
	// value must not be clamped to the signed range.
	for ( const Uint32Case &c : { Uint32Case{ "4294967297", 1u }, { "4294967295", 4294967295u }, { "7", 7u }, { "", 3u } } )
		EXPECT_FAMILIES( Uint32, uint32_t, c.pszValue, 3u, c.unExpected );

	struct Int64Case
	{
		const char *pszValue;
		int64_t lExpected;
	};
	// These values need more than the 53 bits a double holds exactly, so a conversion through
	// floating point would change their last digits.
	for ( const Int64Case &c : { Int64Case{ "-9223372036854775807", -9223372036854775807ll }, { "1234567890123456789", 1234567890123456789ll }, { "", 9 } } )
		EXPECT_FAMILIES( Int64, int64_t, c.pszValue, 9, c.lExpected );

	struct Uint64Case
	{
		const char *pszValue;
		uint64_t ulExpected;
	};
	// Both numbers exceed the largest signed 64-bit value, so parsing them as signed would not
	// return them.
	for ( const Uint64Case &c : { Uint64Case{ "18446744073709551615", 18446744073709551615ull }, { "10000000000000000000", 10000000000000000000ull }, { "", 9 } } )
		EXPECT_FAMILIES( Uint64, uint64_t, c.pszValue, 9, c.ulExpected );

	// 1.5 and -22.5 have exact binary forms, so plain equality is enough.
	EXPECT_FAMILIES( Float, float, "1.5", 0.0f, 1.5f );
	EXPECT_FAMILIES( Float, float, "-2.25e1", 0.0f, -22.5f );
	EXPECT_FAMILIES( String, const char *, "", "dflt", "dflt" );

	// The combined family takes the POST value over the GET one, and the string family hands out the
	// value bytes themselves.
	CRequestHolder request;
	request->SetGETParamRaw( "n", "1", 1 );
	request->SetPOSTParamRaw( "n", "2", 1 );
	EXPECT_EQ( request->GetParamInt( "n", 0 ), 2 );
	// Two char pointers are compared by address here, which proves that no copy is returned.
	EXPECT_EQ( request->GetParamString( "n", nullptr ), request->m_vecPostParams[ 0 ].GetValue() );
	EXPECT_EQ( request->FindParam( "n" ), &request->m_vecPostParams[ 0 ] );
}

#undef EXPECT_FAMILIES

// The text is put between single quotes in a shell command, so it must not hold a single quote
// itself. The script prints no newline, so the output can be compared as it is.
std::string PythonBase64( const std::string &strText )
{
	return RunCommand( "/usr/bin/python3 -c 'import base64,sys; print(base64.b64encode(sys.argv[1].encode()).decode(), end=\"\")' '" +
		strText + "'" );
}

TEST( HTTPRequestHeaders, BasicAuthorizationEncodesTheWholeText )
{
	struct Case
	{
		std::string strUser;
		std::string strPassword;
	};
	// The long user name makes 2000 + 1 + 2 = 2003 bytes, or 2672 characters of base64, which
	// would show up a fixed-size buffer. An empty user or password still leaves the colon in
	// place.
	const Case cases[] = {
		{ "user", "" },
		{ std::string( 2000, 'u' ), "pw" },
		{ "", "p:w" },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.strUser.size() );
		CRequestHolder request;
		request->SetBasicAuthorization( c.strUser.c_str(), c.strPassword.c_str() );
		const std::string strReference = PythonBase64( c.strUser + ":" + c.strPassword );
		ASSERT_FALSE( strReference.empty() ) << "python3 is needed for the reference";
		EXPECT_EQ( request->m_pkvRequestHeaders->FindKey( "authorization" )->GetString(), "Basic " + strReference );
	}
	CRequestHolder request;
	request->SetBasicAuthorization( "user", "" );
	// A fixed result beside the computed ones: "user:" is five bytes, so the encoding has eight
	// characters with one '=' of padding.
	EXPECT_STREQ( request->m_pkvRequestHeaders->FindKey( "Authorization" )->GetString(), "Basic dXNlcjo=" );
}

TEST( HTTPRequestHeaders, XForwardedForAddress )
{
	struct Case
	{
		const char *pszHeader; // null: no header
		const char *pszAddress; // null: no address
	};
	const Case cases[] = {
		{ "192.0.2.1, 198.51.100.7", "198.51.100.7" },
		{ "198.51.100.7:8080", "198.51.100.7" },
		{ "192.0.2.1,\t 198.51.100.7", "198.51.100.7" },
		{ "2001:db8::1", "2001:db8::1" },
		{ "192.0.2.1, [2001:db8::2]:443", "2001:db8::2" },
		{ "not an address", nullptr },
		{ "198.51.100.7, unknown", nullptr },
		{ "198.51.100.7,", nullptr },
		{ "", nullptr },
		{ nullptr, nullptr },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszHeader ? c.pszHeader : "(no header)" );
		CRequestHolder request;
		if ( c.pszHeader )
			request->m_pkvRequestHeaders->FindKey( "X-Forwarded-For", true )->SetString( c.pszHeader );
		CIPAddress address;
		// A recognisable start value, so the comparison at the end can tell whether a failed
		// look-up wrote to the output.
		address.m_unIPv4 = 0x01020304;
		const bool bFound = request->BGetXForwardedForAddress( &address );
		EXPECT_EQ( bFound, c.pszAddress != nullptr );
		CIPAddress expected;
		if ( c.pszAddress )
			ASSERT_TRUE( expected.BSetFromString( c.pszAddress, nullptr ) );
		else
			expected.m_unIPv4 = 0x01020304; // untouched
		EXPECT_TRUE( address == expected );
	}
}

// Key names are shared without regard to case, and the spelling interned first is the one every
// later key reports. That is why "User-Agent" comes back in lower case and "set-cookie"
// capitalised.
TEST( HTTPRequestHeaders, NamesInternedFirstKeepTheirSpelling )
{
	CRequestHolder request;
	EXPECT_STREQ( request->m_pkvRequestHeaders->GetName(), "RequestHeaders" );
	for ( const char *pszName : { "User-Agent", "Accept-Encoding", "Accept-Charset", "CONTENT-LENGTH", "set-cookie" } )
		request->m_pkvRequestHeaders->FindKey( pszName, true )->SetString( "x" );
	std::string strNames;
	for ( KeyValues *pkv = request->m_pkvRequestHeaders->GetFirstSubKey(); pkv; pkv = pkv->GetNextKey() )
		strNames += std::string( pkv->GetName() ) + ";";
	EXPECT_EQ( strNames, "user-agent;accept-encoding;accept-charset;Content-Length;Set-Cookie;" );
}

TEST( HTTPRequestBody, SetAndTake )
{
	CRequestHolder request;
	request->SetBodyData( "abc", 3 );
	// The second call is shorter on purpose: appending would leave "abcxy", and a stale length
	// would leave a third byte.
	EXPECT_TRUE( request->SetBodyData( "xy", 2 ) );
	EXPECT_EQ( std::string( ( const char * )request->m_bufBody.Base(), request->m_bufBody.TellPut() ), "xy" );
	CUtlBuffer buf;
	buf.Put( "moved", 5 );
	request->TakeBodyBuffer( buf );
	EXPECT_EQ( std::string( ( const char * )request->m_bufBody.Base(), request->m_bufBody.TellPut() ), "moved" );
	// The source must end up empty, since its contents now belong to the request.
	EXPECT_EQ( buf.TellPut(), 0 );
}

TEST( HTTPRequestValidate, ClaimsItsBlocksUnderTheirMembers )
{
	CRequestHolder request;
	request->m_strHostname = "host:8080";
	request->SetGETParamRaw( "g", "1", 1 );
	// Set after the GET parameter, because setting one empties the raw query and there would be no
	// block to claim.
	request->m_strRawQueryString = "?raw";
	request->SetPOSTParamRaw( "p", "2", 1, "f.txt", nullptr );
	request->SetBodyData( "body", 4 );
	// A value too long to sit inside its node gets a block of its own, which has to be claimed as
	// well.
	request->m_pkvRequestHeaders->FindKey( "X-Long", true )->SetString( "a value longer than a node holds" );
	CClaimRecorder recorder;
	// The recorder is asked by address below, so nothing may reallocate the request's blocks after
	// this call.
	request->Validate( recorder.Validator(), "request" );

	const CHTTPRequestParam &post = request->m_vecPostParams[ 0 ];
	// The "[]" path stands for blocks owned by the elements; the array holding the elements is
	// claimed separately under m_Memory.
	EXPECT_EQ( recorder.PathOf( post.GetValue() ), "request/m_vecPostParams[]" );
	EXPECT_EQ( recorder.PathOf( post.GetName() ), "request/m_vecPostParams[]" );
	EXPECT_EQ( recorder.PathOf( post.GetFileName() ), "request/m_vecPostParams[]" );
	EXPECT_EQ( recorder.PathOf( request->m_vecGetParams[ 0 ].GetValue() ), "request/m_vecGetParams[]" );
	EXPECT_EQ( recorder.PathOf( request->m_vecPostParams.Base() ), "request/m_vecPostParams/m_Memory" );
	EXPECT_EQ( recorder.PathOf( request->m_bufBody.Base() ), "request/m_bufBody" );
	// The request itself claims the root of the header section, and the section then claims its
	// keys and long values one level deeper.
	EXPECT_EQ( recorder.PathOf( request->m_pkvRequestHeaders ), "request" );
	KeyValues *pkvLong = request->m_pkvRequestHeaders->FindKey( "X-Long" );
	EXPECT_EQ( recorder.PathOf( pkvLong ), "request/m_pkvRequestHeaders" );
	EXPECT_EQ( recorder.PathOf( pkvLong->GetString() ), "request/m_pkvRequestHeaders" );
	for ( const CUtlString *pString : { &request->m_strURL, &request->m_strHostname, &request->m_strRawQueryString } )
		EXPECT_EQ( recorder.PathOf( pString->Get() ), "request" ) << pString->Get();
}

} // namespace
