/*
 * Compares the HTML escaping, unescaping, bracket-stripping and summary functions with tables of
 * input and exact output. Two helpers turn raw buffers into std::string: one puts a guard byte
 * behind the size it passes on, the other insists on a single NUL at the end. Expected text stands
 * in the tables, except for the named entities, where python3 is run through a shell to supply it.
 * Each test builds its own buffers, so their order does not matter.
 */
#include "strata/strtools.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "raro1/testsupport/assertcapture.h"
#include "raro1/testsupport/commandoutput.h"
#include "raro1/utlbuffer.h"
#include "strata/strtools_html_entities.h"

namespace
{

std::string Unescape( const std::string &src, int nDestSize = 256 )
{
	std::vector< char > dest( size_t( nDestSize ) + 1, '\x7F' );
	// True is expected even when the text is cut: "abcdef" into 4 bytes gives "abc" and still
	// succeeds, unlike Q_HTMLEscape, which reports a cut.
	EXPECT_TRUE( Q_HTMLUnescape( dest.data(), nDestSize, src.c_str(), int( src.size() ) ) );
	EXPECT_EQ( dest[ size_t( nDestSize ) ], '\x7F' ) << "wrote past the destination";
	return dest.data();
}

// The text a summary put into its buffer; the terminating NUL must be its last byte.
std::string Summary( const char *pszHTML, std::vector< const char * > vecAllowed, int nMaxChars )
{
	CUtlBuffer buf;
	// This variant fixes "br" and "img" as the self-closing tags, which is why the table below
	// expects no "</br>" or "</img>".
	Q_HTMLToSummaryTextBasic( buf, pszHTML, vecAllowed.data(), int( vecAllowed.size() ), nMaxChars );
	EXPECT_GT( buf.TellPut(), 0 );
	// The EXPECT above does not stop the function, and back() on an empty string is undefined.
	if ( buf.TellPut() == 0 )
		return "";
	const std::string text( reinterpret_cast< const char * >( buf.Base() ), size_t( buf.TellPut() ) );
	EXPECT_EQ( text.back(), '\0' );
	EXPECT_EQ( text.find( '\0' ), text.size() - 1 );
	return text.substr( 0, text.size() - 1 );
}

} // namespace

TEST( HTMLText, Escape )
{
	struct Case
	{
		const char *pszSrc;
		bool bWhitespace;
		int nDestSize;
		const char *pszExpected;
		bool bResult;
	};
	// True needs one spare byte beyond the text and its NUL: "abc" takes 3 + 1 = 4 bytes, so size
	// 4 fails and 5 succeeds; the empty text likewise fails at 1 and succeeds at 2.
	const Case cases[] = {
		{ "<a href=\"x\">'&'</a>", false, 128, "&lt;a href=&quot;x&quot;&gt;&#039;&amp;&#039;&lt;/a&gt;", true },
		{ "a b\nc", false, 32, "a b\nc", true },
		{ "a b\nc", true, 32, "a&nbsp;b<br>c", true },
		{ "abc", false, 4, "abc", false }, // filled exactly: reported as cut
		{ "abc", false, 5, "abc", true },
		{ "a<b", false, 5, "a&lt", false }, // cut inside the entity
		{ "", false, 1, "", false },
		{ "", false, 2, "", true },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( testing::Message() << c.pszSrc << " into " << c.nDestSize );
		std::vector< char > dest( size_t( c.nDestSize ) + 1, '\x7F' );
		EXPECT_EQ( Q_HTMLEscape( dest.data(), c.nDestSize, c.pszSrc, int( strlen( c.pszSrc ) ), c.bWhitespace ), c.bResult );
		EXPECT_STREQ( dest.data(), c.pszExpected );
		EXPECT_EQ( dest.back(), '\x7F' );
	}

	// The source length counts, not a terminator: only the first two characters are read.
	char rgch[ 16 ];
	EXPECT_TRUE( Q_HTMLEscape( rgch, sizeof( rgch ), "<>&", 2, false ) );
	EXPECT_STREQ( rgch, "&lt;&gt;" );

	CAssertCapture asserts;
	EXPECT_FALSE( Q_HTMLEscape( nullptr, 8, "a", 1, false ) );
	EXPECT_EQ( asserts.CountOf( "nDestSize == 0 || pDest != NULL" ), 1 );

	// Into a buffer: emptied first, the same text.
	CUtlBuffer buf( 0, 0, CUtlBuffer::TEXT_BUFFER );
	buf.PutString( "old" );
	EXPECT_TRUE( Q_HTMLEscapeToBuffer( buf, "x < \"y\"\n", true ) );
	// The exact comparison also shows that the put position counts no terminating NUL.
	EXPECT_EQ( std::string( reinterpret_cast< const char * >( buf.Base() ), size_t( buf.TellPut() ) ), "x&nbsp;&lt;&nbsp;&quot;y&quot;<br>" );
	EXPECT_TRUE( Q_HTMLEscapeToBuffer( buf, "", true ) );
	EXPECT_EQ( buf.TellPut(), 0 );
}

TEST( HTMLText, Unescape )
{
	struct Case
	{
		const char *pszSrc;
		const char *pszExpected;
	};
	const Case cases[] = {
		{ "&lt;", "<" },
		{ "a &amp; b", "a & b" },
		{ "&#65;", "A" },
		{ "&#x41;", "A" },
		{ "&eacute;", "\xC3\xA9" },
		{ "&#x1F600;", "\xF0\x9F\x98\x80" },
		{ "&nbsp;", " " },
		{ "&hellip;", "\xE2\x80\xA6" },
		{ "&#X41;", "&#X41;" },   // the hex marker is a lower-case x only
		{ "&foo;", "&foo;" },
		{ "&#0;", "&#0;" },
		{ "&#xD800;", "&#xD800;" }, // not a code point
		{ "&#99999999999999999999;", "&#99999999999999999999;" },
		{ "&LT;", "&LT;" },         // names are case-sensitive
		{ "&amp", "&amp" },
		{ "& x;", "& x;" },
		{ "&#65x;y", "Ay" },        // digits end the number; the entity runs to its ';'
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszSrc );
		EXPECT_EQ( Unescape( c.pszSrc ), c.pszExpected );
	}

	// Scanning stops at the source length even when the text goes on.
	char rgch[ 16 ];
	EXPECT_TRUE( Q_HTMLUnescape( rgch, sizeof( rgch ), "&lt;", 3 ) );
	EXPECT_STREQ( rgch, "&lt" );
	EXPECT_TRUE( Q_HTMLUnescape( rgch, sizeof( rgch ), "&#65;", 4 ) );
	EXPECT_STREQ( rgch, "&#65" );
	// A decoded character that does not fit is left out; the copy is cut at the room.
	EXPECT_EQ( Unescape( "&eacute;x", 2 ), "x" );
	// "ab" and the NUL use up all 3 bytes, so the decoded '<' finds no room.
	EXPECT_EQ( Unescape( "ab&lt;", 3 ), "ab" );
	EXPECT_EQ( Unescape( "abcdef", 4 ), "abc" );
}

// Every named entity against python3's html.unescape ("&nbsp;" is a plain blank here).
TEST( HTMLText, EntityNamesDecodeAsPython )
{
	int cEntities = 0;
	const HTMLEntity_t *pEntities = HTMLEntityTable( &cEntities );
	ASSERT_EQ( cEntities, 108 );
	// The line feed inside the quotes is needed, since Python does not accept a for statement
	// after "import ...;" on one line.
	std::string command = "/usr/bin/python3 -c 'import html,sys\nfor a in sys.argv[1:]: print(html.unescape(a))'";
	// The single quotes keep the shell from acting on '&' and ';'. One argument prints one line,
	// so line i belongs to entity i.
	for ( int i = 0; i < cEntities; ++i )
		command += std::string( " '" ) + pEntities[ i ].m_pchText + "'";
	const std::vector< std::string > lines = CommandOutputLines( command );
	ASSERT_EQ( int( lines.size() ), cEntities );
	for ( int i = 0; i < cEntities; ++i )
	{
		const std::string name = pEntities[ i ].m_pchText;
		SCOPED_TRACE( name );
		EXPECT_EQ( int( name.size() ), pEntities[ i ].m_cchText );
		const std::string expected = name == "&nbsp;" ? " " : lines[ size_t( i ) ];
		// Python returns a name it does not know unchanged, so equality here would mean that the
		// entity was never decoded.
		EXPECT_NE( expected, name );
		EXPECT_EQ( Unescape( name ), expected );
	}
}

TEST( HTMLText, StripBracketTags )
{
	struct Case
	{
		const char *pszSrc;
		int nDestSize;
		const char *pszExpected;
	};
	// A run of white space becomes one blank, dropped at the start but kept at the end. A tag
	// leaves no blank of its own, and an unclosed '[' swallows the rest.
	const Case cases[] = {
		{ "  [b]Hello[/b]   world [url=x]link[/url] ", 64, "Hello world link " },
		{ "a\t\n b", 64, "a b" },
		{ "a [unclosed b", 64, "a " },
		{ "abcdef", 4, "abc" },
		{ "", 4, "" },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszSrc );
		std::vector< char > dest( size_t( c.nDestSize ) + 1, '\x7F' );
		EXPECT_TRUE( Q_StripBracketTags( dest.data(), c.nDestSize, c.pszSrc, int( strlen( c.pszSrc ) ) ) );
		EXPECT_STREQ( dest.data(), c.pszExpected );
		EXPECT_EQ( dest.back(), '\x7F' );
	}
}

TEST( HTMLText, SummaryText )
{
	struct Case
	{
		const char *pszHTML;
		std::vector< const char * > vecAllowed;
		// Counts visible characters, not bytes: "h\xC3\xA9llo" is 6 bytes but reaches a limit of
		// 5. Kept tags cost nothing.
		int nMaxChars;
		const char *pszExpected;
	};
	// In "<ul><li>one<li>two</ul>" the second <li> finds an item open and writes "; " before its
	// own "* ", and </ul> ends the last item with "; "; an item ending in '.' gets no ';'. In
	// "<b><p>x</b>y" the </b> takes the open p off the stack without writing "</p>", while in
	// "<b>x</p>y" the </p> matches nothing and vanishes. The script case needs a non-empty allowed
	// list, because only then is the script's body skipped.
	const Case cases[] = {
		{ "<p>Hello <b>bold</b> <i>it</i>world</p>", { "b", "p" }, 100, "<p>Hello <b>bold</b> it world</p>" },
		{ "a<script>var s = '<b>';</script>b", { "b" }, 100, "ab" },
		{ "a<!-- <b>x</b> -->b", { "b" }, 100, "ab" },
		{ "<ul><li>one<li>two</ul>", {}, 100, "* one; * two; " },
		{ "<ul><li>one.</li><li>two</li></ul>", {}, 100, "* one. * two; " },
		{ "<b title=\"a>b\" alt='>'>x</b>", { "b" }, 100, "<b title=\"a>b\" alt='>'>x</b>" },
		{ "<b>text</b>", { "b" }, 0, "<b>...</b>" },
		{ "abc", {}, 3, "abc..." },
		{ "abcd", {}, 3, "abc..." },
		{ "h\xC3\xA9llo w\xC3\xB6rld", {}, 5, "h\xC3\xA9llo..." },
		{ "", {}, 5, "" },
		{ "  a \t b  ", {}, 100, "a b " },
		{ "a\n\nb  c", { "\n" }, 100, "a\n\nb c" },
		{ "<b>x</p>y", { "b", "p" }, 100, "<b>xy</b>" },
		{ "<b><p>x</b>y", { "b", "p" }, 100, "<b><p>x</b>y" },
		{ "<p>a<br>b<img src=x>", { "p", "br", "img" }, 100, "<p>a<br>b<img src=x></p>" },
		{ "<div>a</div><div>b</div>", {}, 100, "a b " },
		{ "ab\xC3", {}, 100, "ab" },
		{ "<B>x</B>", { "b" }, 100, "<B>x</B>" },
		{ "<bx>y</bx>", { "b" }, 100, "y " },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszHTML );
		EXPECT_EQ( Summary( c.pszHTML, c.vecAllowed, c.nMaxChars ), c.pszExpected );
	}
}
