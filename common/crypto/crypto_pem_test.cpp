/*
 * Checks CCrypto::LocatePEMData against literal armoured texts: where the body begins, how long it
 * is, and which texts give a null pointer. The size argument carries the text's size in and the
 * body's size out, so it must be set again after each successful call, while a failed call leaves
 * it usable. A table covers the malformed shapes, and the last test shrinks the size given to show
 * that bytes beyond it play no part.
 */
#include "common/crypto/crypto.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace
{

TEST( CryptoPEM, LocatesTheBody )
{
	const std::string strPEM = "  -----BEGIN PUBLIC KEY-----\r\nAAAA\r\n-----END PUBLIC KEY-----\r\n";
	uint32_t cch = uint32_t( strPEM.size() );
	const char *pchBody = CCrypto::LocatePEMData( strPEM.c_str(), &cch, "public key" );
	ASSERT_NE( pchBody, nullptr );
	EXPECT_EQ( pchBody, strPEM.c_str() + strPEM.find( "AAAA" ) );
	// "AAAA" plus CR LF: line ends before the END line count as body, those after the BEGIN line
	// don't.
	EXPECT_EQ( cch, 6u );

	cch = uint32_t( strPEM.size() );
	EXPECT_EQ( CCrypto::LocatePEMData( strPEM.c_str(), &cch, "PRIVATE KEY" ), nullptr );
	EXPECT_EQ( cch, strPEM.size() ); // unchanged on failure
	EXPECT_NE( CCrypto::LocatePEMData( strPEM.c_str(), &cch, nullptr ), nullptr );
	// The call above succeeded and cut cch to 6, which would end the text inside the BEGIN line.
	cch = uint32_t( strPEM.size() );
	EXPECT_NE( CCrypto::LocatePEMData( strPEM.c_str(), &cch, "PUBLIC" ), nullptr ); // the label starts with it
}

TEST( CryptoPEM, RejectsMalformedArmour )
{
	struct Case
	{
		const char *pszName;
		std::string strText;
		const char *pszLabel;
		bool bFound;
		uint32_t cchBody;
	};
	const Case cases[] = {
		{ "multi-line body", "-----BEGIN RSA KEY-----\nAB\nCD\n-----END RSA KEY-----", "rsa key", true, 6 },
		{ "blanks around words", "--- \tbegin  X ---\n\nQQ\n--- \tEND  X---", "x", true, 3 },
		{ "no leading dash", "BEGIN X-----\nQQ\n-----END X-----", nullptr, false, 0 },
		{ "no BEGIN", "-----START X-----\nQQ\n-----END X-----", nullptr, false, 0 },
		{ "line end inside the label", "-----BEGIN X\n-----\nQQ\n-----END X-----", nullptr, false, 0 },
		{ "no END line", "-----BEGIN X-----\nQQ\n", nullptr, false, 0 },
		{ "END label differs", "-----BEGIN X-----\nQQ\n-----END Y-----", "X", false, 0 },
		{ "label shorter than expected", "-----BEGIN X-----\nQQ\n-----END X-----", "XY", false, 0 },
		{ "text ends after END", "-----BEGIN X-----\nQQ\n-----END", nullptr, false, 0 },
		{ "empty", "", nullptr, false, 0 },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszName );
		uint32_t cch = uint32_t( c.strText.size() );
		const char *pchBody = CCrypto::LocatePEMData( c.strText.c_str(), &cch, c.pszLabel );
		EXPECT_EQ( pchBody != nullptr, c.bFound );
		if ( pchBody )
		{
			EXPECT_EQ( cch, c.cchBody );
		}
	}
	EXPECT_EQ( CCrypto::LocatePEMData( nullptr, nullptr, nullptr ), nullptr );
}

TEST( CryptoPEM, StaysWithinTheGivenSize )
{
	// The END line lies beyond the size given: it must not be seen.
	const std::string strPEM = "-----BEGIN X-----\nQQ\n-----END X-----";
	// The text has 36 bytes. Limit 21 ends before the END line, 30 just after "END ", and 31 after
	// the label X but before any closing dash.
	for ( uint32_t cchLimit : { uint32_t( strPEM.find( "-----END" ) ), uint32_t( strPEM.size() - 6 ), uint32_t( strPEM.size() - 5 ) } )
	{
		uint32_t cch = cchLimit;
		EXPECT_EQ( CCrypto::LocatePEMData( strPEM.c_str(), &cch, "X" ), nullptr ) << cchLimit;
	}
	uint32_t cch = uint32_t( strPEM.size() - 4 ); // the label's last dash is enough
	EXPECT_NE( CCrypto::LocatePEMData( strPEM.c_str(), &cch, "X" ), nullptr );
}

} // namespace
