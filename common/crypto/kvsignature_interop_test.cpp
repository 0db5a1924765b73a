// A KeyValues document signed by an outside signer (testdata/sign_keyvalues.py: its own serialisation
// and python3-cryptography's Ed25519) verifies here, and each kind of change is refused.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "common/crypto/crypto.h"
#include "common/crypto/crypto_test_tools.h"
#include "common/crypto/cryptokeys.h"
#include "common/crypto/kvsignature.h"
#include "raro1/keyvalues.h"
#include "raro1/testsupport/scratchdir.h"

namespace
{
// Checks the typed signature scheme against an independent implementation, so that a mistake
// shared by this program's own signing and verifying would still show. Document() runs the Python
// signer and keeps its text and public key; the tests parse that text afresh and verify through
// BVerify. The document carries two signatures, one for the root and one for its inner "Hosts"
// section, and they are checked separately. The tests need python3 at /usr/bin and the signer's
// script.
struct SignedDocument
{
	std::string strText;
	std::string strPublicHex;
};

const SignedDocument &Document()
{
	// The static makes the signer run once per process, so both tests see the same document and
	// key.
	static const SignedDocument s_document = [] {
		CScratchDir dir;
		int nStatus = -1;
		const std::string strErrors =
			RunCommand( "/usr/bin/python3 " KESTREL_TESTDATA_DIR "/sign_keyvalues.py " + dir.Dir() + " 2>&1", &nStatus );
		// An ASSERT cannot be used here, since it returns without a value.
		EXPECT_EQ( 0, nStatus ) << strErrors;
		return SignedDocument{ ReadText( dir.Path( "signed.txt" ) ), Trimmed( ReadText( dir.Path( "public.txt" ) ) ) };
	}();
	return s_document;
}

bool BVerify( KeyValues *pKV, const std::string &strPublicHex )
{
	CECSigningPublicKey key;
	EXPECT_TRUE( key.SetFromHexEncodedString( strPublicHex.c_str() ) );
	return BVerifyKeyValuesSignature2( pKV, &key, nullptr );
}
} // namespace

TEST( KVSignatureInterop, OutsideSignaturesVerify )
{
	KeyValuesPtr pKV;
	KeyValuesFromString( pKV, Document().strText.c_str() );
	ASSERT_TRUE( pKV );
	// An Ed25519 public key is 32 bytes, hence 64 hexadecimal digits.
	ASSERT_EQ( 64u, Document().strPublicHex.size() );
	// The value must stay text: as a number it would serialise as "7" and break the signature.
	EXPECT_STREQ( "007", pKV->FindKey( "serial" )->GetString() );
	EXPECT_TRUE( BVerify( pKV.get(), Document().strPublicHex ) );
	EXPECT_TRUE( BVerify( pKV->FindKey( "Hosts" ), Document().strPublicHex ) );
}

TEST( KVSignatureInterop, ChangesAreRefused )
{
	struct Case
	{
		const char *pchName;
		std::function< void( KeyValues * ) > fnChange;
		// "Hosts" has its own signature, which covers nothing outside that section, so only the
		// host change breaks both.
		bool bInnerStillValid;
	};
	const Case cases[] = {
		{ "changed value", []( KeyValues *p ) { p->FindKey( "build" )->SetInt( 1700000124 ); }, true },
		{ "'007' read as 7", []( KeyValues *p ) { p->FindKey( "serial" )->SetInt( 7 ); }, true },
		{ "changed host", []( KeyValues *p ) { p->FindKey( "Hosts/2/weight" )->SetInt( 71 ); }, false },
		{ "reordered key", []( KeyValues *p ) {
			 KeyValues *pDeeper = p->FindKey( "Nested/Deeper" );
			 KeyValues *pX = pDeeper->FindKey( "x" );
			 pDeeper->RemoveSubKey( pX );
			 pDeeper->AddSubKey( pX );
		 },
			true },
		{ "flipped signature digit", []( KeyValues *p ) {
			 KeyValues *pText = p->GetNextKey()->FindKey( "depot" );
			 std::string str = pText->GetString();
			 // Picks a digit that is sure to differ from the present one.
			 str[ 10 ] = str[ 10 ] == 'a' ? 'b' : 'a';
			 pText->SetString( str.c_str() );
		 },
			true },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pchName );
		KeyValuesPtr pKV;
		KeyValuesFromString( pKV, Document().strText.c_str() );
		ASSERT_TRUE( pKV );
		c.fnChange( pKV.get() );
		EXPECT_FALSE( BVerify( pKV.get(), Document().strPublicHex ) );
		EXPECT_EQ( c.bInnerStillValid, BVerify( pKV->FindKey( "Hosts" ), Document().strPublicHex ) );
	}

	// Another key refuses the untouched document.
	KeyValuesPtr pKV;
	KeyValuesFromString( pKV, Document().strText.c_str() );
	CECSigningPublicKey otherPublic;
	CECSigningPrivateKey otherPrivate;
	CCrypto::GenerateEC25519KeyPair( &otherPublic, &otherPrivate );
	EXPECT_FALSE( BVerifyKeyValuesSignature2( pKV.get(), &otherPublic, nullptr ) );
	// Shows that the refusal came from the key and not from the document.
	EXPECT_TRUE( BVerify( pKV.get(), Document().strPublicHex ) );
}
