/*
 * Checks that a response starts and resets to the same state, that its date helper stores through
 * the virtual setter, and that malformed header fields are refused. Responses are counted, so each
 * test ends by releasing its own instead of deleting it. The helpers read headers and state
 * through the public getters, and the expected dates come from Python, not from the formatting
 * under test.
 */
#include "common/http/httpresponse.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "raro1/keyvalues.h"
#include "raro1/testsupport/assertcapture.h"
#include "raro1/testsupport/commandoutput.h"
#include "rtime.h"

namespace
{

// Records what reaches the overridable header setter, then stores it as the base does.
class CRecordingResponse : public CHTTPResponse
{
public:
	void SetHeaderValue( const char *pchName, const char *pchValue ) override
	{
		m_vecCalls.emplace_back( pchName, pchValue );
		CHTTPResponse::SetHeaderValue( pchName, pchValue );
	}
	std::vector< std::pair< std::string, std::string > > m_vecCalls;
};

// Sections are walked in the order the headers were created, so the text also checks that order.
std::string HeadersText( CHTTPResponse *pResponse )
{
	std::string str;
	for ( KeyValues *pkv = pResponse->GetResponseHeaders()->GetFirstSubKey(); pkv; pkv = pkv->GetNextKey() )
		str += std::string( pkv->GetName() ) + ": " + pkv->GetString() + "\n";
	return str;
}

void ExpectNewState( CHTTPResponse *pResponse )
{
	EXPECT_EQ( ( int )pResponse->GetStatusCode(), 500 );
	EXPECT_STREQ( pResponse->GetResponseHeaders()->GetName(), "ResponseHeaders" );
	EXPECT_EQ( pResponse->GetResponseHeaders()->GetFirstSubKey(), nullptr );
	EXPECT_EQ( pResponse->GetBodyBuffer()->TellPut(), 0 );
	EXPECT_EQ( pResponse->GetBodyBuffer()->TellGet(), 0 );
	// Resetting the offsets alone would not be enough: the error state from an overlong read must
	// be gone too.
	EXPECT_TRUE( pResponse->GetBodyBuffer()->IsValid() );
}

TEST( HTTPResponse, NewAndResetAreAlike )
{
	CHTTPResponse *pResponse = new CHTTPResponse;
	ExpectNewState( pResponse );

	pResponse->SetStatusCode( ( EHTTPStatusCode )200 );
	pResponse->SetHeaderValue( "Content-Type", "text/plain" );
	pResponse->GetBodyBuffer()->Put( "body", 4 );
	char rgch[ 8 ];
	// Only four bytes were put, so asking for eight must fail.
	EXPECT_FALSE( pResponse->GetBodyBuffer()->Get( rgch, 8 ) ); // leaves the buffer in its error state
	pResponse->Reset();
	ExpectNewState( pResponse );
	pResponse->Release();
}

TEST( HTTPResponse, SetExpiresInGoesThroughTheOverridableSetter )
{
	constexpr RTime32 k_rtimeNow = 784111777;
	CRTime::SetRTime32TimeCurForTesting( k_rtimeNow );
	CRecordingResponse *pResponse = new CRecordingResponse;
	pResponse->SetExpiresIn( 3600 );
	// Put back before the first ASSERT, which could otherwise leave the test early with the fixed
	// time still set for later ones.
	CRTime::SetRTime32TimeCurForTesting( 0 );

	const std::vector< std::string > reference = CommandOutputLines(
		"/usr/bin/python3 -c 'import email.utils, datetime\n"
		"for t in (784111777, 784111777 + 3600):\n"
		"    print(email.utils.format_datetime(datetime.datetime.fromtimestamp(t, datetime.timezone.utc), usegmt=True))'" );
	ASSERT_EQ( reference.size(), 2u ) << "python3 is needed for the reference";
	// Ties the Python output to a known date, including the two-digit day and the "GMT" ending.
	EXPECT_EQ( reference[ 0 ], "Sun, 06 Nov 1994 08:49:37 GMT" );
	ASSERT_EQ( pResponse->m_vecCalls.size(), 2u );
	EXPECT_EQ( pResponse->m_vecCalls[ 0 ], std::make_pair( std::string( "Date" ), reference[ 0 ] ) );
	EXPECT_EQ( pResponse->m_vecCalls[ 1 ], std::make_pair( std::string( "Expires" ), reference[ 1 ] ) );
	EXPECT_EQ( HeadersText( pResponse ), "Date: " + reference[ 0 ] + "\nExpires: " + reference[ 1 ] + "\n" );
	pResponse->Release();
}

TEST( HTTPResponse, SetHeaderValueRefusesFieldsThatCouldNotBeOneLine )
{
	struct Case
	{
		const char *pszName;
		const char *pszValue;
		bool bStored;
	};
	// A null value is accepted and stored as empty text, whereas a null or empty name is refused.
	// A lone LF is enough to refuse a value, and the name is checked for line breaks as well.
	const Case cases[] = {
		{ "X-Plain", "value", true },
		{ ":status", "200", true }, // HTTP/2 answers carry their status as a pseudo-header
		{ "X-Null", nullptr, true },
		{ "X-Split", "a\r\nSet-Cookie: injected=1", false },
		{ "X-LF", "a\nb", false },
		{ "X-Inject\r\nSet-Cookie", "b", false },
		{ "Bad Name", "b", false },
		{ "", "b", false },
		{ nullptr, "b", false },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszName ? c.pszName : "(null)" );
		CHTTPResponse *pResponse = new CHTTPResponse;
		// A new capture for each case, so the expected count is exactly one for a refusal and zero
		// otherwise.
		CAssertCapture asserts;
		pResponse->SetHeaderValue( c.pszName, c.pszValue );
		EXPECT_EQ( asserts.CountOf( "invalid header field" ), c.bStored ? 0 : 1 ) << asserts.All();
		if ( c.bStored )
			EXPECT_EQ( HeadersText( pResponse ), std::string( c.pszName ) + ": " + ( c.pszValue ? c.pszValue : "" ) + "\n" );
		else
			EXPECT_EQ( HeadersText( pResponse ), "" );
		pResponse->Release();
	}
}

} // namespace
