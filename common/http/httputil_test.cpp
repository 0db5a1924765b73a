/*
 * Checks the header parser, the scanners and the value routines of CHTTPUtil, mostly with tables
 * of inputs and expected results, each row traced so that a failure shows its input. Parser tests
 * run a block in one piece and again byte by byte, with and without a header index, and expect the
 * same tree text, position and error flag. Calls with bad parameters are made while asserts are
 * captured, and the asserts are then counted by their text. The Set-Cookie handler is shared by
 * the whole process, so the test that installs one first saves the old one.
 */
#include "common/http/httputil.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/http/httpheaderindex.h"
#include "common/http/testsupport/headerblockparse.h"
#include "raro1/keyvalues.h"
#include "raro1/utlbuffer.h"
#include "raro1/testsupport/assertcapture.h"

namespace
{

// Makes control and high bytes readable in a trace: CR becomes \x0D. The loop variable is unsigned
// because a signed char would turn bytes from 0x80 on negative, and %02X would then print them
// with extra digits.
std::string Printable( const std::string &str )
{
	std::string strOut;
	for ( unsigned char ch : str )
	{
		if ( ch >= 0x20 && ch < 0x7F )
			strOut += ( char )ch;
		else
		{
			// An escape takes four characters and the NUL, so eight bytes are enough.
			char sz[ 8 ];
			snprintf( sz, sizeof( sz ), "\\x%02X", ch );
			strOut += sz;
		}
	}
	return strOut;
}

// The run over the whole block is checked against the table; the other three runs are then
// compared with that outcome, so a difference points to the splitting of the data or to the index.
TEST( HTTPUtilHeaderLines, WholeAndByteAtATimeAgree )
{
	// Each block ends with the blank line and one byte of what follows it, unless it is cut short.
	struct Case
	{
		std::string strBlock;
		// The resulting tree as text, one "name: value" line per header with the name in lower
		// case; a repeated header shows up once, with its values joined.
		std::string strHeaders;
		// Where parsing stopped: at the blank line, or at the start of the line that was not
		// stored. "Content-Length:  12" and its CR LF take 21 bytes, so the first row stops at 21.
		int iPosition;
		bool bError;
	};
	// "\x01" and "b" are separate literals because a hex escape would take the b as another digit.
	// The row with a NUL gives its length, as the string would otherwise end there. Names may have
	// 1022 characters: that row ends at 1022 + 3 for ": v" + 2 for CR LF = 1027, and one character
	// more is an error.
	const Case cases[] = {
		{ "Content-Length:  12\r\n\r\nX", "content-length: 12\n", 21, false },
		{ "X-Pad: value \t \r\n\r\nX", "x-pad: value\n", 17, false },
		{ "Accept-Ranges: bytes\r\naccept-ranges: none\r\n\r\nX", "accept-ranges: bytes,none\n", 43, false },
		{ "X-Fold: one\r\n two\r\n\r\nX", "x-fold: one two\n", 19, false },
		{ "X-Fold: one\r\n\ttwo\r\n\r\nX", "x-fold: one\ttwo\n", 19, false },
		// Blanks before the value's first character are skipped, also across a fold.
		{ "X-Fold:\r\n  two\r\n\r\nX", "x-fold: two\n", 16, false },
		{ "X-Empty:\r\nX-Next:b\r\n\r\nX", "x-empty: \nx-next: b\n", 20, false },
		{ "Content Type : a/b\r\n\r\nX", "contenttype: a/b\n", 20, false },
		{ std::string( "X-Utf8: caf\xC3\xA9\r\n\r\nX" ), "x-utf8: caf\xC3\xA9\n", 15, false },
		// Malformed lines stop at the line, with the lines before them kept.
		{ ": x\r\n\r\nX", "", 0, true },
		{ "X-A: 1\r\n\r: x\r\n\r\nX", "x-a: 1\n", 8, true },
		{ "X-A: a\x01" "b\r\n\r\nX", "", 0, true },
		{ "X-A: a\x7F" "b\r\n\r\nX", "", 0, true },
		{ std::string( "X-A: a\0b\r\n\r\nX", 14 ), "", 0, true },
		{ "X-A: a\rb\r\n\r\nX", "", 0, true },
		{ "X-A: a\nb: c\r\n\r\nX", "", 0, true },
		{ "X-A\x01: b\r\n\r\nX", "", 0, true },
		// A line without ':' must not run into the next one and make a name of both.
		{ "X-A: 1\r\nNoColon\r\nX-B: 2\r\n\r\nX", "x-a: 1\n", 8, true },
		{ std::string( 1023, 'n' ) + ": v\r\n\r\nX", "", 0, true },
		{ std::string( 1022, 'm' ) + ": v\r\n\r\nX", std::string( 1022, 'm' ) + ": v\n", 1027, false },
		// Cut short: every complete line is stored and the position waits at the first incomplete one.
		{ "X-A: 1\r\nX-B: tw", "x-a: 1\n", 8, false },
		{ "X-A: 1\r\n", "", 0, false },
		{ "X-A: 1\r\n\r\n", "x-a: 1\n", 8, false },
	};
	for ( const Case &c : cases )
	{
		// Cut to 64 characters, as two rows have names of over a thousand.
		SCOPED_TRACE( Printable( c.strBlock.substr( 0, 64 ) ) );
		const HeaderParseOutcome_t whole = ParseHeaderBlockWhole( c.strBlock );
		EXPECT_EQ( whole.strHeaders, c.strHeaders );
		EXPECT_EQ( whole.iPosition, c.iPosition );
		EXPECT_EQ( whole.bError, c.bError );
		EXPECT_TRUE( ParseHeaderBlockByteAtATime( c.strBlock ) == whole );
		// Each run gets a fresh index, because an index keeps what it learned of one tree until it
		// is told to forget it.
		CHTTPHeaderIndex indexWhole;
		EXPECT_TRUE( ParseHeaderBlockWhole( c.strBlock, &indexWhole ) == whole );
		CHTTPHeaderIndex indexByByte;
		EXPECT_TRUE( ParseHeaderBlockByteAtATime( c.strBlock, &indexByByte ) == whole );
	}
}

// Through an index every line finds its header without a walk of the tree: the tree is read once
// after each Forget, however many lines follow; each stored line is counted, joined ones too.
TEST( HTTPUtilHeaderLines, IndexReadsTheTreeOncePerForgetAndCountsEveryLine )
{
	KeyValuesPtr pkvHeaders( new KeyValues( "ResponseHeaders" ) );
	// These two are in the tree before the index first sees it, so they are the nodes it has to
	// read.
	pkvHeaders->FindKey( "X-Before", true )->SetString( "0" );
	pkvHeaders->FindKey( "X-Other", true )->SetString( "0" );
	std::string strBlock;
	// Each of the 1500 names comes twice, 1500 lines apart, so X-7 receives 7 and then 1507.
	for ( int i = 0; i < 3000; ++i )
		strBlock += "X-" + std::to_string( i % 1500 ) + ": " + std::to_string( i ) + "\r\n";
	// The other spelling must find the existing X-Before. The final X is the byte the parser needs
	// to recognise the blank line as the end.
	strBlock += "x-before: 1\r\n\r\nX";
	CUtlBuffer buf( strBlock.data(), ( int )strBlock.size(), CUtlBuffer::READONLY_DATA );

	CHTTPHeaderIndex index;
	int iPosition = 0;
	bool bError = false;
	while ( CHTTPUtil::BFindNextHeader( nullptr, &buf, &iPosition, pkvHeaders.get(), &bError, nullptr, &index ) )
		;
	EXPECT_FALSE( bError );
	// 3000 generated lines and x-before. The parser only counts and keeps storing past the limit;
	// acting on BOverLineLimit is left to its caller.
	EXPECT_EQ( index.LineCount(), 3001u );
	EXPECT_TRUE( index.BOverLineLimit() );
	EXPECT_EQ( index.NodesReadForTesting(), 2u ) << "the two headers that were there before";
	EXPECT_STREQ( pkvHeaders->FindKey( "X-Before" )->GetString(), "0,1" );
	EXPECT_STREQ( pkvHeaders->FindKey( "X-7" )->GetString(), "7,1507" );
	int cHeaders = 0;
	for ( KeyValues *pkv = pkvHeaders->GetFirstSubKey(); pkv; pkv = pkv->GetNextKey() )
		++cHeaders;
	// The two earlier headers and 1500 new ones; joined lines add no node.
	EXPECT_EQ( cHeaders, 1502 );
	// New headers go after the last one, in the order they came.
	KeyValues *pkvLast = pkvHeaders->GetFirstSubKey();
	// X-1499 is the last new name; the lines after it only join values to existing headers.
	while ( pkvLast->GetNextKey() )
		pkvLast = pkvLast->GetNextKey();
	EXPECT_STREQ( pkvLast->GetName(), "X-1499" );

	// Someone else changed the tree: after Forget it is read again, once, and the count goes on.
	pkvHeaders->RemoveSubKey( pkvHeaders->FindKey( "X-Other" ) )->Delete();
	// Forget has to come between a change made behind the index and its next use, or the index
	// would go on from a tree that is no longer there.
	index.Forget();
	CHTTPUtil::AppendHeaderValue( pkvHeaders.get(), "x-7", "t", &index );
	CHTTPUtil::AppendHeaderValue( pkvHeaders.get(), "X-Trailer", "t", &index );
	// Removing X-Other left 1501 nodes. The append to x-7 reads them all; X-Trailer is then found
	// missing and added without a second read.
	EXPECT_EQ( index.NodesReadForTesting(), 2u + 1501u );
	// Forget kept the count, so the two appended values bring 3001 to 3003.
	EXPECT_EQ( index.LineCount(), 3003u );
	EXPECT_STREQ( pkvHeaders->FindKey( "X-7" )->GetString(), "7,1507,t" );
	EXPECT_STREQ( pkvHeaders->FindKey( "X-Trailer" )->GetString(), "t" );
	// Unlike Forget, Reset also clears the line count.
	index.Reset();
	EXPECT_EQ( index.LineCount(), 0u );
	EXPECT_FALSE( index.BOverLineLimit() );
}

// Puts one chosen byte at 24 successive places in a long value, so that it meets each place within
// a group of eight in the whole-block run.
TEST( HTTPUtilHeaderLines, EveryByteOfALongValueIsChecked )
{
	// Long values are scanned several bytes at a time; each byte must still be judged on its own.
	struct Case
	{
		char ch;
		bool bMalformed;
	};
	// The bytes on both sides of each bound: 0x1F and space, '~' and 0x7F, 0x7F and 0x80. High
	// bytes matter because subtracting 0x20 from 0xFF still leaves the top bit set, which must not
	// pass for a control byte. CR is malformed here since an x follows it, not LF.
	const Case cases[] = {
		{ '\x01', true }, { '\x1F', true }, { '\x7F', true }, { '\0', true }, { '\n', true }, { '\r', true },
		{ '\t', false }, { ' ', false }, { '~', false }, { '\x80', false }, { '\x9F', false }, { '\xFF', false },
	};
	for ( const Case &c : cases )
	{
		for ( size_t iOffset = 0; iOffset < 24; ++iOffset )
		{
			SCOPED_TRACE( Printable( std::string( 1, c.ch ) ) + " at " + std::to_string( iOffset ) );
			// The leading v is never replaced and x's always remain at the end; otherwise a space
			// or tab would be stripped as an outer blank and the expected text would differ.
			std::string strValue = "v" + std::string( 30, 'x' );
			strValue[ 1 + iOffset ] = c.ch;
			const std::string strBlock = "X-Long: " + strValue + "\r\n\r\nX";
			const HeaderParseOutcome_t whole = ParseHeaderBlockWhole( strBlock );
			EXPECT_EQ( whole.bError, c.bMalformed );
			// A malformed line stores nothing, not even the part before the bad byte.
			EXPECT_EQ( whole.strHeaders, c.bMalformed ? "" : "x-long: " + strValue + "\n" );
			EXPECT_TRUE( ParseHeaderBlockByteAtATime( strBlock ) == whole );
		}
	}
}

// Each of these calls returns false without an error of its own, and only the flag and the bytes
// at the position tell the cases apart.
TEST( HTTPUtilHeaderLines, BlockEndAndIncompleteLineLeaveTheirMarks )
{
	struct Case
	{
		const char *pszData;
		// The flag starts as true, so true here means that the call left it alone and false that
		// it cleared it.
		bool bErrorAfter;
	};
	// The blank line with a byte after it ends the block and changes nothing; half a line clears the
	// flag; a blank line with nothing after it yet is incomplete too.
	const Case cases[] = {
		{ "\r\nX", true },
		{ "X-Half: val", false },
		{ "\r\n", false },
	};
	// The parser looks at a byte only when two more follow. In the first row that holds for the CR
	// at 0, so the end is seen; in the last row there is no third byte and the line counts as
	// incomplete.
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( Printable( c.pszData ) );
		CUtlBuffer buf( c.pszData, ( int )strlen( c.pszData ), CUtlBuffer::READONLY_DATA );
		KeyValuesPtr pkvHeaders( new KeyValues( "ResponseHeaders" ) );
		int iPosition = 0;
		bool bError = true;
		EXPECT_FALSE( CHTTPUtil::BFindNextHeader( nullptr, &buf, &iPosition, pkvHeaders.get(), &bError, nullptr ) );
		EXPECT_EQ( iPosition, 0 );
		EXPECT_EQ( bError, c.bErrorAfter );
		EXPECT_EQ( pkvHeaders->GetFirstSubKey(), nullptr );
	}
}

// Records what the parser hands to the client layer's Set-Cookie handler.
std::vector< std::pair< const CHTTPRequestHandle *, std::string > > g_vecSetCookies;
// The value is copied into a std::string, as the pointer leads into the parser's scratch buffer
// and is of no use once the call is over.
void RecordSetCookie( CHTTPRequestHandle *pHandle, const char *pchValue )
{
	g_vecSetCookies.emplace_back( pHandle, pchValue );
}

TEST( HTTPUtilHeaderLines, EachSetCookieValueAloneGoesToTheHandlerOfARequest )
{
	// The second name differs in case and its value has blanks on both sides: the handler must
	// still be called, with the trimmed value and without the "a=1," that the tree joins in front.
	const char k_szBlock[] = "Set-Cookie: a=1\r\nX-Other: v\r\nset-cookie:  b=2; Path=/ \r\n\r\nX";
	// The parser never looks into the handle; any address names a request.
	char chRequest = 0;
	CHTTPRequestHandle *const pHandle = reinterpret_cast< CHTTPRequestHandle * >( &chRequest );
	// The handler belongs to the process, not to a request, so the old one is kept to be put back.
	const CHTTPUtil::SetCookieHandlerFunc_t pfnOld = CHTTPUtil::GetSetCookieHandler();
	CHTTPUtil::SetSetCookieHandler( RecordSetCookie );
	// The same block with and without a request. The cast gives both list elements one type, which
	// the braced list needs.
	for ( CHTTPRequestHandle *pGiven : { pHandle, ( CHTTPRequestHandle * )nullptr } )
	{
		g_vecSetCookies.clear();
		CUtlBuffer buf( k_szBlock, ( int )strlen( k_szBlock ), CUtlBuffer::READONLY_DATA );
		KeyValuesPtr pkvHeaders( new KeyValues( "ResponseHeaders" ) );
		int iPosition = 0;
		bool bError = false;
		while ( CHTTPUtil::BFindNextHeader( pGiven, &buf, &iPosition, pkvHeaders.get(), &bError, nullptr ) )
		{
		}
		EXPECT_FALSE( bError );
		if ( pGiven )
		{
			// An ASSERT, because the lines below index the vector and must not run when entries
			// are missing.
			ASSERT_EQ( g_vecSetCookies.size(), 2u );
			EXPECT_EQ( g_vecSetCookies[ 0 ].first, pHandle );
			EXPECT_EQ( g_vecSetCookies[ 0 ].second, "a=1" );
			EXPECT_EQ( g_vecSetCookies[ 1 ].second, "b=2; Path=/" );
		}
		else
			EXPECT_TRUE( g_vecSetCookies.empty() ) << "without a request nobody takes cookies";
	}
	CHTTPUtil::SetSetCookieHandler( pfnOld );
}

// One parameter is bad per call. The scratch buffer is null throughout and must not count as
// missing, since it is optional.
TEST( HTTPUtilHeaderLines, MissingParametersAssert )
{
	CUtlBuffer buf( "X: 1\r\n\r\nX", 9, CUtlBuffer::READONLY_DATA );
	KeyValuesPtr pkvHeaders( new KeyValues( "ResponseHeaders" ) );
	int iPosition = 0;
	bool bError = false;
	CAssertCapture asserts;
	EXPECT_FALSE( CHTTPUtil::BFindNextHeader( nullptr, nullptr, &iPosition, pkvHeaders.get(), &bError, nullptr ) );
	EXPECT_FALSE( CHTTPUtil::BFindNextHeader( nullptr, &buf, nullptr, pkvHeaders.get(), &bError, nullptr ) );
	EXPECT_FALSE( CHTTPUtil::BFindNextHeader( nullptr, &buf, &iPosition, nullptr, &bError, nullptr ) );
	EXPECT_FALSE( CHTTPUtil::BFindNextHeader( nullptr, &buf, &iPosition, pkvHeaders.get(), nullptr, nullptr ) );
	// The block has 9 bytes. Position 9, the put position, would be accepted, so 10 is the first
	// one refused.
	iPosition = 10;
	EXPECT_FALSE( CHTTPUtil::BFindNextHeader( nullptr, &buf, &iPosition, pkvHeaders.get(), &bError, nullptr ) );
	// One assert for each of the five calls above.
	EXPECT_EQ( asserts.CountOf( "CHTTPUtil::BFindNextHeader called with invalid parameters" ), 5 ) << asserts.All();
}

// Runs without an index, so each header is found or created through the tree itself, whatever the
// case of its name.
TEST( HTTPUtilHeaderLines, AppendHeaderValueJoinsWithComma )
{
	KeyValuesPtr pkvHeaders( new KeyValues( "ResponseHeaders" ) );
	CHTTPUtil::AppendHeaderValue( pkvHeaders.get(), "Via", "a" );
	CHTTPUtil::AppendHeaderValue( pkvHeaders.get(), "via", "b c" );
	// Whether a value is joined depends on the type of the stored one and not on its length, so an
	// empty first value still gets its comma: ",z".
	CHTTPUtil::AppendHeaderValue( pkvHeaders.get(), "X-Other", "" );
	CHTTPUtil::AppendHeaderValue( pkvHeaders.get(), "X-Other", "z" );
	EXPECT_EQ( HeaderTreeText( pkvHeaders.get() ), "via: a,b c\nx-other: ,z\n" );
}

TEST( HTTPUtilHeaderFields, ValidityCheck )
{
	struct Case
	{
		const char *pszName;
		const char *pszValue;
		bool bValid;
		// The result with bAllowPseudoHeader, which lets one leading ':' pass: ":status" becomes
		// valid, while "::status" still has a colon in its name and ":" has no name left.
		bool bValidAsPseudoHeader;
	};
	// Names must be tokens throughout, so a space, an inner colon, a control byte or a byte from
	// 0x80 on refuses them. Values are refused only for CR or LF; a tab and a high byte pass.
	const Case cases[] = {
		{ "X-Token_1.~!#$%&'*+^`|", "any text\tat all \x80", true, true },
		{ "Accept", nullptr, true, true },
		{ "Accept", "", true, true },
		{ ":status", "200", false, true },
		{ "::status", "200", false, false },
		{ ":", "200", false, false },
		{ "", "v", false, false },
		{ nullptr, "v", false, false },
		{ "X A", "v", false, false },
		{ "X:A", "v", false, false },
		{ "X\r\nInjected", "v", false, false },
		{ "X\x01", "v", false, false },
		{ "Caf\xC3\xA9", "v", false, false },
		{ "X-A", "a\r\nSet-Cookie: b", false, false },
		{ "X-A", "a\nb", false, false },
		{ "X-A", "a\rb", false, false },
	};
	for ( const Case &c : cases )
	{
		// Null names and values are replaced for the trace only, as a std::string cannot be made
		// from a null pointer.
		SCOPED_TRACE( Printable( c.pszName ? c.pszName : "(null)" ) + " / " + Printable( c.pszValue ? c.pszValue : "(null)" ) );
		EXPECT_EQ( CHTTPUtil::BIsValidHeaderField( c.pszName, c.pszValue ), c.bValid );
		EXPECT_EQ( CHTTPUtil::BIsValidHeaderField( c.pszName, c.pszValue, true ), c.bValidAsPseudoHeader );
	}
}

TEST( HTTPUtilScanners, TokenSection )
{
	struct Case
	{
		const char *pszText;
		// iEnd is exclusive, while the section end expected below is inclusive: "  ab cd" gives 2
		// and 3.
		int iStart, iEnd;
		int iSectionStart, iSectionEnd;
	};
	// An end of -1 with a valid start means that the run reached iEnd and may go on in data still
	// to come. Starting at or after iEnd finds nothing.
	const Case cases[] = {
		{ "  ab cd", 0, 7, 2, 3 },
		{ "ab\tcd", 0, 5, 0, 1 },
		{ "x ab cd", 1, 7, 2, 3 },
		{ "ab", 0, 2, 0, -1 },  // the range ends first
		{ "ab cd", 0, 2, 0, -1 }, // the blank lies beyond iEnd
		{ " \t ", 0, 3, -1, -1 },
		{ "ab", 2, 2, -1, -1 },
		{ "ab", 3, 2, -1, -1 },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszText );
		// 99 is a value the scanner does not give for these texts, so a result it failed to write
		// would show.
		int iSectionStart = 99, iSectionEnd = 99;
		CHTTPUtil::FindNextNonSpaceOrTabStringSection( c.pszText, c.iStart, c.iEnd, &iSectionStart, &iSectionEnd );
		EXPECT_EQ( iSectionStart, c.iSectionStart );
		EXPECT_EQ( iSectionEnd, c.iSectionEnd );
	}

	CAssertCapture asserts;
	int iSectionStart = 99, iSectionEnd = 99;
	// With bad parameters the scanner returns before it resets the outputs, so both keep their 99.
	CHTTPUtil::FindNextNonSpaceOrTabStringSection( "ab", 0, 2, nullptr, &iSectionEnd );
	CHTTPUtil::FindNextNonSpaceOrTabStringSection( nullptr, 0, 2, &iSectionStart, &iSectionEnd );
	EXPECT_EQ( iSectionStart, 99 );
	EXPECT_EQ( iSectionEnd, 99 );
	// No text is fine for an empty range.
	CHTTPUtil::FindNextNonSpaceOrTabStringSection( nullptr, 0, 0, &iSectionStart, &iSectionEnd );
	EXPECT_EQ( iSectionStart, -1 );
	EXPECT_EQ( asserts.CountOf( "Invalid parameters to CHTTPUtil::FindNextNonSpaceOrTabStringSection" ), 2 ) << asserts.All();
}

// The whole text length is passed as the limit, and the scanner reads only below the limit minus
// one, so the last character of each row is not looked at.
TEST( HTTPUtilScanners, LineUntilCRLF )
{
	struct Case
	{
		const char *pszText;
		int iStart;
		int iStringStart, iStringEnd;
	};
	// In "  OK now\r\n" the CR stands at 8, which gives the inclusive end 7. "OK\r" has length 3,
	// so only indices 0 and 1 are read and the CR at 2 goes unseen. For "a" nothing is read at
	// all, hence -1 twice.
	const Case cases[] = {
		{ "  OK now\r\n", 0, 2, 7 },
		{ "OK  \r\n", 0, 0, 3 },       // trailing blanks stay
		{ "200 OK\r\n", 4, 4, 5 },
		{ "  \r\nNext: x\r\n", 0, 2, 1 }, // an empty reason: the end stops before its start
		{ "OK\nX", 0, 0, 1 },          // a bare LF ends the line too
		{ "OK\r", 0, 0, -1 },          // the CR lies at the limit: no line end yet
		{ "OK", 0, 0, -1 },
		{ "   ", 0, -1, -1 },
		{ "a", 0, -1, -1 },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( Printable( c.pszText ) );
		int iStringStart = 99, iStringEnd = 99;
		CHTTPUtil::FindStringUntilCRLFStripLWS( c.pszText, c.iStart, ( int )strlen( c.pszText ), &iStringStart, &iStringEnd );
		EXPECT_EQ( iStringStart, c.iStringStart );
		EXPECT_EQ( iStringEnd, c.iStringEnd );
	}

	CAssertCapture asserts;
	int iStringStart = 99, iStringEnd = 99;
	// Null text is refused here even with length 0, unlike in the token scanner.
	CHTTPUtil::FindStringUntilCRLFStripLWS( nullptr, 0, 0, &iStringStart, &iStringEnd );
	CHTTPUtil::FindStringUntilCRLFStripLWS( "a\r\n", 0, 3, &iStringStart, nullptr );
	EXPECT_EQ( iStringStart, 99 );
	EXPECT_EQ( asserts.CountOf( "Invalid parameters to CHTTPUtil::FindStringUntilCRLFStripLWS" ), 2 ) << asserts.All();
}

TEST( HTTPUtilValues, ContentCodings )
{
	struct Case
	{
		const char *pszList;
		const char *pszCoding;
		bool bAcceptable;
	};
	// Covers the order of precedence: a named coding beats "*", "*" beats the default, and the
	// default accepts only "identity". "x-gzip, gzip" checks that a coding is matched from the
	// start of an element and not inside it; "gzipx, gzip;q=0" that a longer token does not end
	// the search.
	const Case cases[] = {
		{ "gzip;q=0, *", "gzip", false },
		{ "gzip;q=0, *", "br", true },
		{ "gzip;q=0.000", "gzip", false },
		{ "gzip;q=0.", "gzip", false },
		{ "gzip;q=0.001", "gzip", true },
		{ "gzip;q=0.5", "gzip", true },
		{ "gzip ; Q = 0", "gzip", false },
		{ "gzip;level=1;q=0", "gzip", true }, // another parameter first: not a zero quality
		{ "", "identity", true },
		{ "", "gzip", false },
		{ nullptr, "gzip", false },
		{ "identity;q=0", "identity", false },
		{ "br", "identity", true },
		{ "*;q=0", "identity", false },
		{ "*;q=0", "gzip", false },
		{ "*", "gzip", true },
		{ "gzipx", "gzip", false },
		{ "GZIP", "gzip", false },
		{ "br, gzip", "gzip", true },
		{ "br,\tgzip ", "gzip", true },
		{ "x-gzip, gzip", "gzip", true },
		{ "gzipx, gzip;q=0", "gzip", false },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( std::string( c.pszList ? c.pszList : "(null)" ) + " / " + c.pszCoding );
		EXPECT_EQ( CHTTPUtil::BIsEncodingAcceptable( c.pszList, c.pszCoding ), c.bAcceptable );
	}
}

TEST( HTTPUtilValues, StatusClasses )
{
	// Runs through every number below 1000, named by the enum or not, so a status added to or lost
	// from either switch is noticed.
	for ( int nStatus = 0; nStatus < 1000; ++nStatus )
	{
		SCOPED_TRACE( nStatus );
		const bool bNoBody = nStatus == 100 || nStatus == 101 || nStatus == 204 || nStatus == 205 || nStatus == 304;
		const bool bRedirect = nStatus == 301 || nStatus == 302 || nStatus == 303 || nStatus == 307 || nStatus == 308;
		EXPECT_EQ( CHTTPUtil::BStatusCodeAllowsBody( ( EHTTPStatusCode )nStatus ), !bNoBody );
		EXPECT_EQ( CHTTPUtil::BStatusCodeIsRedirect( ( EHTTPStatusCode )nStatus ), bRedirect );
	}
}

TEST( HTTPUtilValues, Ranges )
{
	struct Case
	{
		// Picks the routine: BParseContentRange when true, BParseRangeHeader when false.
		bool bContentRange;
		const char *pszValue;
		bool bParses;
		uint64_t ulFirst, ulLast;
	};
	// 4294967296 is 2^32 and would come out as 0 if a value passed through 32 bits.
	// 18446744073709551615 is the largest uint64_t, and one more must be refused instead of
	// wrapping to 0.
	const Case cases[] = {
		{ false, "bytes=0-499", true, 0, 499 },
		{ false, "bytes=4294967296-8589934592", true, 4294967296ull, 8589934592ull },
		{ false, "bytes=0-18446744073709551615", true, 0, 18446744073709551615ull },
		{ false, "bytes=0-18446744073709551616", false, 0, 0 },
		{ false, "bytes=0-", false, 0, 0 },
		{ false, "bytes=-5", false, 0, 0 },
		{ false, "bytes=0-499,600-700", false, 0, 0 },
		{ false, "bytes=0-499 ", false, 0, 0 },
		{ false, "Bytes=0-499", false, 0, 0 },
		{ false, "bytes 0-499", false, 0, 0 },
		{ true, "bytes 0-499/1234", true, 0, 499 },
		{ true, "bytes 0-499", true, 0, 499 },
		{ true, "bytes 5000000000-5000000001/*", true, 5000000000ull, 5000000001ull },
		{ true, "bytes */1234", false, 0, 0 },
		{ true, "bytes 0-/1234", false, 0, 0 },
		{ true, "bytes -499/1234", false, 0, 0 },
		{ true, "bytes 0-499 /1234", false, 0, 0 },
		{ true, "bytes=0-499/1234", false, 0, 0 },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszValue );
		uint64_t ulFirst = 7, ulLast = 7;
		const bool bParses = c.bContentRange ? CHTTPUtil::BParseContentRange( &ulFirst, &ulLast, c.pszValue )
											 : CHTTPUtil::BParseRangeHeader( &ulFirst, &ulLast, c.pszValue );
		EXPECT_EQ( bParses, c.bParses );
		// The outputs are not compared after a refusal, because they may have been written:
		// "bytes=0-499 " fails only at the blank, after both numbers are stored.
		if ( c.bParses )
		{
			EXPECT_EQ( ulFirst, c.ulFirst );
			EXPECT_EQ( ulLast, c.ulLast );
		}
	}
}

TEST( HTTPUtilValues, ResultFromStatus )
{
	struct Case
	{
		int nStatus;
		// Given as numbers and not by enumerator, so the test also fails if an enumerator changes
		// its value.
		EResult eResult;
		const char *pszName;
	};
	// The last four rows reach the default: 201 is a failure although HTTP counts it as a success,
	// and so is 304.
	const Case cases[] = {
		{ 0, ( EResult )16, "Timeout" },
		{ 408, ( EResult )16, "Timeout" },
		{ 504, ( EResult )16, "Timeout" },
		{ 200, ( EResult )1, "OK" },
		{ 400, ( EResult )8, "Invalid Parameter" },
		{ 401, ( EResult )21, "Not Logged On" },
		{ 403, ( EResult )15, "Access Denied" },
		{ 404, ( EResult )9, "File Not Found" },
		{ 500, ( EResult )37, "I/O Operation Failed" },
		{ 502, ( EResult )10, "Busy" },
		{ 503, ( EResult )10, "Busy" },
		{ 201, ( EResult )2, "Failure" },
		{ 304, ( EResult )2, "Failure" },
		{ 501, ( EResult )2, "Failure" },
		{ 599, ( EResult )2, "Failure" },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.nStatus );
		const EResult eResult = CHTTPUtil::EResultFromHTTPStatus( ( EHTTPStatusCode )c.nStatus );
		EXPECT_EQ( eResult, c.eResult );
		EXPECT_STREQ( EResult_Name( eResult ), c.pszName );
	}
}

TEST( HTTPUtilValues, RedirectURL )
{
	struct Case
	{
		const char *pszHost;
		const char *pszPath;
		const char *pszLocation;
		bool bHTTPS;
		const char *pszURL;
	};
	const Case cases[] = {
		{ "h:8080", "/a/b/c", "../x?y=1", false, "http://h:8080/a/x?y=1" },
		{ "h", "/a/b/c", "//cdn/p", true, "https://cdn/p" },
		{ "h", "/a/b/c", "//cdn/p", false, "http://cdn/p" },
		{ "h", "/a", "HTTPS://o/x", false, "HTTPS://o/x" },
		{ "h", "/a", "http://o/x?q", true, "http://o/x?q" },
		{ "h", "/a/b", "f", false, "http://h/a/f" },
		{ "h", "p", "f", false, "http://h/f" },
		{ "h", "/a/b", "/root?z=../1", true, "https://h/root?z=../1" },
		{ "h", "/a/b/", "./c/./d", false, "http://h/a/b/c/d" },
		{ "h", "/a/b", "x?u=../v", false, "http://h/a/x?u=../v" },
		{ "h", "/a/", "../../x", false, "http://h/../x" }, // climbing above the root is left as it is
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( std::string( c.pszPath ) + " + " + c.pszLocation );
		// The returned string is a temporary that lives until the comparison is done, so Get() may
		// be used directly here.
		EXPECT_STREQ( CHTTPUtil::BuildRedirectURL( c.pszHost, c.pszPath, c.pszLocation, c.bHTTPS ).Get(), c.pszURL );
	}
}

} // namespace
