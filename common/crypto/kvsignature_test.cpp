// KeyValues signatures: the two serialisations byte for byte, where the signature peer is looked for
// and made, signing and verifying with both schemes, and what breaks a signature.
#include "common/crypto/kvsignature.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/crypto/crypto.h"
#include "common/crypto/crypto_test_tools.h"
#include "common/crypto/cryptokeys.h"
#include "raro1/keyvalues.h"
#include "raro1/testsupport/assertcapture.h"
#include "raro1/utlbuffer.h"
#include "raro1/utlstring.h"

namespace
{
// Pins down the signed bytes and the rules for signature sections, using a small manifest, a fixed
// Ed25519 key pair and a 1024-bit RSA pair. Most tests walk a table of cases, and those that alter
// a tree build a new one for each case, so no change leaks into the next. SignedManifest()
// supplies a tree signed with both schemes, whose peers are "kvsign2" and then "kvsignatures";
// several tests reach the sections by that position. The helpers turn bytes and peer lists into
// strings, which makes a mismatch readable.
const char k_szManifest[] = R"(
"manifest"
{
	"version"	"1700000000"
	"Label"	"007"
	"packages"
	{
		"bins"
		{
			"file"	"bins_linux.zip"
			"size"	"1234"
		}
		"empty"
		{
		}
	}
}
)";

KeyValuesPtr Parse( const char *pchText )
{
	KeyValuesPtr pKV;
	KeyValuesFromString( pKV, pchText );
	return pKV;
}

std::string Sig2Bytes( KeyValues *pKV )
{
	CUtlBuffer buf;
	SerializeKeyValuesForSignature2( pKV, buf );
	// Hexadecimal keeps the zero bytes visible, which are part of what is signed.
	return BytesToHex( buf.Base(), size_t( buf.TellPut() ) );
}

std::string RSABytes( KeyValues *pKV )
{
	CUtlBuffer buf;
	SerializeKeyValuesForRSASignature( pKV, buf );
	return BytesToHex( buf.Base(), size_t( buf.TellPut() ) );
}

CECSigningPrivateKey &SigningKey()
{
	// Built on first use and never freed, so the reference stays good for the whole run.
	static CECSigningPrivateKey *s_pKey = [] {
		CECSigningPrivateKey *pKey = new CECSigningPrivateKey;
		EXPECT_TRUE( pKey->SetFromHexEncodedString( k_szSeedHex ) );
		return pKey;
	}();
	return *s_pKey;
}

CECSigningPublicKey *PublicKey()
{
	static CECSigningPublicKey *s_pKey = [] {
		CECSigningPublicKey *pKey = new CECSigningPublicKey;
		// Has to be the public half of the seed in SigningKey(), or no signature made here would
		// verify.
		EXPECT_TRUE( pKey->SetFromHexEncodedString( k_szPublicHex ) );
		return pKey;
	}();
	return s_pKey;
}

// The names of R and the peers after it.
std::string PeerNames( KeyValues *pKV )
{
	std::string str;
	for ( KeyValues *p = pKV; p; p = p->GetNextKey() )
		str += std::string( str.empty() ? "" : " " ) + p->GetName();
	return str;
}

// R followed by peers with the given names.
KeyValuesPtr WithPeers( const std::vector< std::string > &vecPeers )
{
	KeyValuesPtr pKV( new KeyValues( "R" ) );
	// Each new peer lands directly behind R, so the names are added from the back: for { "a", "b"
	// } first "b", then "a", giving "R a b".
	for ( auto it = vecPeers.rbegin(); it != vecPeers.rend(); ++it )
		pKV->CreatePeerKey( it->c_str() );
	return pKV;
}

int PeerIndex( KeyValues *pKV, KeyValues *pFound )
{
	// Counts from the first peer after R. A null pFound matches no peer and gives -1, which the
	// tables use for "not found".
	int i = 0;
	for ( KeyValues *p = pKV->GetNextKey(); p; p = p->GetNextKey(), ++i )
		if ( p == pFound )
			return i;
	return -1;
}

KeyValuesPtr SignedManifest()
{
	KeyValuesPtr pKV = Parse( k_szManifest );
	// The RSA section is made first, and "kvsign2" is then placed in front of it.
	EXPECT_TRUE( BSignKeyValues( pKV.get(), &TestRSAKeyPair1024().privateKey, &SigningKey() ) );
	return pKV;
}
} // namespace

TEST( KVSignature, SerialisationBytes )
{
	struct Case
	{
		const char *pchText;
		const char *pchSig2;
		const char *pchRSA;
	};
	// The first case reads: "root", 00 ending the name, 00 for a section, 01000000 for one
	// sub-key, then "b", 00, 01 for a value, "x" and 00. The RSA form keeps only the names and the
	// zero-ended texts.
	const Case cases[] = {
		{ R"("Root" { "B" "x" })", "726f6f74 00 00 01000000 62 00 01 78 00", "726f6f74 00 62 78 00" },
		{ R"("root" { "b" "5" })", "726f6f74 00 00 01000000 62 00 01 35 00", "726f6f74 00 62 35 00" },
		{ R"("E" { })", "65 00 00 00000000", "65 00" },
		{ R"("Mix" { "Inner" { "K" "" } "N" "-7" })",
			"6d6978 00 00 02000000 696e6e6572 00 00 01000000 6b 00 01 00 6e 00 01 2d37 00", "6d6978 00 696e6e6572 00 6b 00 6e 2d37 00" },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pchText );
		std::string strSig2 = c.pchSig2, strRSA = c.pchRSA;
		// The blanks in the tables only group the bytes for the reader.
		std::erase( strSig2, ' ' );
		std::erase( strRSA, ' ' );
		KeyValuesPtr pKV = Parse( c.pchText );
		EXPECT_EQ( strSig2, Sig2Bytes( pKV.get() ) );
		EXPECT_EQ( strRSA, RSABytes( pKV.get() ) );
	}
	// A nameless node contributes only its terminator.
	KeyValuesPtr pNameless( new KeyValues( HKeySymbol( 0 ) ) );
	pNameless->CreateKey( "k" )->SetString( "v" );
	// The first zero ends the empty name, the second marks a section, and the count of one
	// follows.
	EXPECT_EQ( "00" "00" "01000000" "6b00017600", Sig2Bytes( pNameless.get() ) );
	// The leading zero here ends the section's empty text, since the RSA form writes nothing after
	// a name.
	EXPECT_EQ( "00" "6b7600", RSABytes( pNameless.get() ) );
}

TEST( KVSignature, NumbersSerialiseAsTheirText )
{
	KeyValuesPtr pString = Parse( R"("R" { "n" "x" })" );
	pString->FindKey( "n" )->SetString( "5" );
	KeyValuesPtr pInt = Parse( R"("R" { "n" "x" })" );
	pInt->FindKey( "n" )->SetInt( 5 );
	EXPECT_EQ( Sig2Bytes( pString.get() ), Sig2Bytes( pInt.get() ) );
	EXPECT_EQ( RSABytes( pString.get() ), RSABytes( pInt.get() ) );
	// The largest unsigned 64-bit value would come out as -1 if it were formatted as signed.
	pInt->FindKey( "n" )->SetUint64( 18446744073709551615ULL );
	pString->FindKey( "n" )->SetString( "18446744073709551615" );
	EXPECT_EQ( Sig2Bytes( pString.get() ), Sig2Bytes( pInt.get() ) );

	// Any other type is unexpected: it asserts, is signed as its text and becomes a string node.
	CAssertCapture asserts;
	pInt->FindKey( "n" )->SetFloat( 1.5f );
	pString->FindKey( "n" )->SetString( "1.500000" );
	EXPECT_EQ( Sig2Bytes( pString.get() ), Sig2Bytes( pInt.get() ) );
	// One message is expected because the float node is serialised once.
	EXPECT_EQ( 1, asserts.CountOf( "unexpected type 3 in KeyValues being signed" ) );
	// Reading the float as text has changed the node's own type, so serialising is not free of
	// side effects.
	EXPECT_EQ( KeyValues::TYPE_STRING, pInt->FindKey( "n" )->GetDataType() );
}

TEST( KVSignature, OnlyTheLastPeersAreLookedAt )
{
	struct Case
	{
		std::vector< std::string > vecPeers;
		const char *pchWanted;
		int nExpected; // index among the peers, -1 for none
	};
	// With { "kvsign2", "x", "kvsignatures" } the wanted section is third from the end and out of
	// reach. With { "kvsign", "kvsignatures" } the name is only a prefix of the wanted one, which
	// is no match.
	const Case cases[] = {
		{ {}, "kvsign2", -1 },
		{ { "kvsign2" }, "kvsign2", 0 },
		{ { "KVSign2" }, "kvsign2", 0 },
		{ { "other" }, "kvsign2", -1 },
		{ { "other", "kvsign2" }, "kvsign2", 1 },
		{ { "kvsign2", "other" }, "kvsign2", -1 },
		{ { "kvsign2", "kvsignatures" }, "kvsign2", 0 },
		{ { "kvsign2", "kvsignatures" }, "kvsignatures", 1 },
		{ { "kvsignatures", "kvsign2" }, "kvsignatures", 0 },
		{ { "kvsign2", "x", "kvsignatures" }, "kvsign2", -1 },
		{ { "kvsign2", "kvsign2x" }, "kvsign2", -1 },
		{ { "kvsign", "kvsignatures" }, "kvsign2", -1 },
	};
	for ( const Case &c : cases )
	{
		KeyValuesPtr pKV = WithPeers( c.vecPeers );
		SCOPED_TRACE( PeerNames( pKV.get() ) + " / " + c.pchWanted );
		EXPECT_EQ( c.nExpected, PeerIndex( pKV.get(), FindKeyValuesSignatureKey( pKV.get(), c.pchWanted, false ) ) );
	}
}

TEST( KVSignature, MissingSignaturePeersAreMadeBeforeATrailingRSASection )
{
	struct Case
	{
		std::vector< std::string > vecPeers;
		const char *pchWanted;
		const char *pchAfter;
	};
	// The new section goes last unless "kvsignatures" is there already, in which case it goes just
	// before it. The last case finds an existing section and must not add a second one.
	const Case cases[] = {
		{ {}, "kvsign2", "R kvsign2" },
		{ { "other" }, "kvsign2", "R other kvsign2" },
		{ { "kvsignatures" }, "kvsign2", "R kvsign2 kvsignatures" },
		{ { "a", "kvsignatures" }, "kvsign2", "R a kvsign2 kvsignatures" },
		{ { "kvsign2" }, "kvsignatures", "R kvsign2 kvsignatures" },
		{ { "kvsign2", "kvsignatures" }, "kvsign2", "R kvsign2 kvsignatures" },
	};
	for ( const Case &c : cases )
	{
		KeyValuesPtr pKV = WithPeers( c.vecPeers );
		SCOPED_TRACE( PeerNames( pKV.get() ) + " / " + c.pchWanted );
		KeyValues *pFound = FindKeyValuesSignatureKey( pKV.get(), c.pchWanted, true );
		ASSERT_NE( nullptr, pFound );
		EXPECT_STREQ( c.pchWanted, pFound->GetName() );
		// Comparing the whole list catches a section in the wrong place as well as a duplicate.
		EXPECT_EQ( c.pchAfter, PeerNames( pKV.get() ) );
	}
}

TEST( KVSignature, BothSchemesSignAndVerify )
{
	KeyValuesPtr pKV = SignedManifest();
	EXPECT_EQ( "manifest kvsign2 kvsignatures", PeerNames( pKV.get() ) );
	EXPECT_TRUE( BVerifyKeyValuesSignature2( pKV.get(), PublicKey(), nullptr ) );
	EXPECT_TRUE( BVerifyKeyValuesSignature( pKV.get(), &TestRSAKeyPair1024().publicKey ) );
	EXPECT_TRUE( BKeyValuesHasSignature( pKV.get() ) );

	// The second peer is "kvsignatures", and its text is stored under the name of the signed node.
	const char *pchRSA = pKV->GetNextKey()->GetNextKey()->FindKey( "manifest" )->GetString();
	// A 1024-bit signature is 128 bytes, written as 256 digits.
	EXPECT_EQ( 256u, strlen( pchRSA ) );
	// strspn gives the length of the leading run of lower-case hexadecimal digits, which equals
	// the full length only if there is no other character.
	EXPECT_EQ( strspn( pchRSA, "0123456789abcdef" ), strlen( pchRSA ) );
	CUtlString strSig2;
	ASSERT_TRUE( BGetKeyValuesSignature2Text( pKV.get(), &strSig2 ) );
	// An Ed25519 signature is 64 bytes, so 128 digits.
	EXPECT_EQ( 128u, strSig2.Length() );

	// Signing again replaces the signatures in place.
	ASSERT_TRUE( BSignKeyValues( pKV.get(), &TestRSAKeyPair1024().privateKey, &SigningKey() ) );
	EXPECT_EQ( "manifest kvsign2 kvsignatures", PeerNames( pKV.get() ) );
	EXPECT_TRUE( BVerifyKeyValuesSignature2( pKV.get(), PublicKey(), nullptr ) );

	KeyValuesPtr pUnsigned = Parse( k_szManifest );
	EXPECT_FALSE( BKeyValuesHasSignature( pUnsigned.get() ) );
	EXPECT_FALSE( BVerifyKeyValuesSignature2( pUnsigned.get(), PublicKey(), nullptr ) );
	EXPECT_FALSE( BGetKeyValuesSignature2Text( pUnsigned.get(), &strSig2 ) );
}

TEST( KVSignature, WhatBreaksASignature )
{
	struct Case
	{
		const char *pchName;
		std::function< void( KeyValues * ) > fnChange;
		bool bStillValid;
	};
	// The first case also renames the root to "MANIFEST" while its signature stays stored under
	// "manifest", so it passes only if that lookup ignores case too. The added empty section
	// raises the count of "empty" from 0 to 1 in the typed form and adds 78 00 in the RSA form.
	const Case cases[] = {
		{ "letter case of names", []( KeyValues *p ) { p->FindKey( "packages/bins/file" )->SetName( "FILE" ); p->SetName( "MANIFEST" ); }, true },
		{ "changed value", []( KeyValues *p ) { p->FindKey( "packages/bins/size" )->SetString( "1235" ); }, false },
		{ "value case", []( KeyValues *p ) { p->FindKey( "packages/bins/file" )->SetString( "Bins_linux.zip" ); }, false },
		{ "added key", []( KeyValues *p ) { p->FindKey( "packages/bins" )->CreateKey( "extra" )->SetString( "" ); }, false },
		{ "added empty section", []( KeyValues *p ) { p->FindKey( "packages/empty" )->CreateKey( "x" ); }, false },
		{ "removed key", []( KeyValues *p ) { p->DeleteSubKey( "Label" ); }, false },
		{ "reordered keys", []( KeyValues *p ) {
			 // "version" comes first in the manifest, so taking it out and adding it again changes
			 // the order but not the content.
			 KeyValues *pVersion = p->FindKey( "version" );
			 p->RemoveSubKey( pVersion );
			 p->AddSubKey( pVersion );
		 },
			false },
		{ "renamed key", []( KeyValues *p ) { p->FindKey( "Label" )->SetName( "Label2" ); }, false },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pchName );
		KeyValuesPtr pKV = SignedManifest();
		c.fnChange( pKV.get() );
		EXPECT_EQ( c.bStillValid, BVerifyKeyValuesSignature2( pKV.get(), PublicKey(), nullptr ) );
		// Both schemes must agree in each case, as none of these changes produces a tree that
		// looks alike in the RSA form.
		EXPECT_EQ( c.bStillValid, BVerifyKeyValuesSignature( pKV.get(), &TestRSAKeyPair1024().publicKey ) );
	}
}

TEST( KVSignature, SignatureTextRules )
{
	struct Case
	{
		const char *pchName;
		std::function< std::string( const std::string & ) > fnText;
		bool bValid;
	};
	// Upper-case digits decode to the same bytes and so verify. 127 and 129 characters fail on
	// length alone, before any decoding.
	const Case cases[] = {
		{ "as signed", []( const std::string &s ) { return s; }, true },
		{ "upper case", []( const std::string &s ) { std::string t = s; for ( char &ch : t ) ch = char( toupper( ch ) ); return t; }, true },
		{ "127 characters", []( const std::string &s ) { return s.substr( 0, 127 ); }, false },
		{ "129 characters", []( const std::string &s ) { return s + "0"; }, false },
		{ "empty", []( const std::string & ) { return std::string(); }, false },
		{ "a digit changed", []( const std::string &s ) { std::string t = s; t[ 40 ] = t[ 40 ] == '0' ? '1' : '0'; return t; }, false },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pchName );
		KeyValuesPtr pKV = SignedManifest();
		// The first peer of a signed manifest is "kvsign2", so just the Ed25519 text is altered.
		KeyValues *pText = pKV->GetNextKey()->FindKey( "manifest" );
		const std::string strText = c.fnText( pText->GetString() );
		pText->SetString( strText.c_str() );
		// The starting text shows whether the call wrote to the string; in the empty case it must
		// be replaced by an empty one.
		CUtlString strSeen( "untouched" );
		EXPECT_EQ( c.bValid, BVerifyKeyValuesSignature2( pKV.get(), PublicKey(), &strSeen ) );
		// The text as found reaches the caller whatever the verdict.
		EXPECT_EQ( strText, strSeen.Get() );
	}
}

TEST( KVSignature, MisplacedOrMissingSignaturesFail )
{
	CAssertCapture asserts;
	KeyValuesPtr pKV = SignedManifest();
	// A peer after the signature sections hides them.
	pKV->GetNextKey()->GetNextKey()->CreatePeerKey( "trailer" );
	EXPECT_FALSE( BVerifyKeyValuesSignature2( pKV.get(), PublicKey(), nullptr ) );
	EXPECT_FALSE( BVerifyKeyValuesSignature( pKV.get(), &TestRSAKeyPair1024().publicKey ) );

	// A signature section with no key for this node, or a section where the text should be.
	KeyValuesPtr pOther = Parse( R"("manifest" { "a" "b" } "kvsign2" { "other" "00" })" );
	EXPECT_FALSE( BVerifyKeyValuesSignature2( pOther.get(), PublicKey(), nullptr ) );
	KeyValuesPtr pNested = Parse( R"("manifest" { "a" "b" } "kvsign2" { "manifest" { } })" );
	EXPECT_FALSE( BVerifyKeyValuesSignature2( pNested.get(), PublicKey(), nullptr ) );

	// Null arguments and an empty key.
	EXPECT_FALSE( BVerifyKeyValuesSignature2( nullptr, PublicKey(), nullptr ) );
	EXPECT_FALSE( BVerifyKeyValuesSignature2( pKV.get(), nullptr, nullptr ) );
	// A freshly signed tree is needed, because the trailer added to pKV would end the check before
	// the key is used.
	KeyValuesPtr pSigned = SignedManifest();
	CECSigningPublicKey empty;
	EXPECT_FALSE( BVerifyKeyValuesSignature2( pSigned.get(), &empty, nullptr ) );
	// Exactly one message: the calls with null arguments return before they reach a key.
	EXPECT_EQ( 1, asserts.CountOf( "Key not initialized, cannot verify signature" ) );
}

// An inner section signed among its peers, as the hosts list's "Hosts" section is.
TEST( KVSignature, InnerSectionSignedAmongItsPeers )
{
	KeyValuesPtr pKV = Parse( R"("hostsfile" { "Hosts" { "1" { "host" "a.example" "weight" "3" } } "Realm" "1" })" );
	KeyValues *pHosts = pKV->FindKey( "Hosts" );
	ASSERT_TRUE( BSignKeyValues( pHosts, nullptr, &SigningKey() ) );
	// The section becomes another sub-key of "hostsfile", raising its count from 2 to 3. An
	// enclosing node therefore has to be signed after its inner sections, or its own signature no
	// longer holds.
	EXPECT_EQ( "Hosts Realm kvsign2", PeerNames( pHosts ) );
	EXPECT_TRUE( BVerifyKeyValuesSignature2( pHosts, PublicKey(), nullptr ) );
	pHosts->FindKey( "1/weight" )->SetString( "4" );
	EXPECT_FALSE( BVerifyKeyValuesSignature2( pHosts, PublicKey(), nullptr ) );
}

// A failed RSA signature leaves the tree as it was: a 2048-bit key does not fit the 128-byte
// signature buffer.
TEST( KVSignature, FailedRSASigningLeavesTheTreeUnchanged )
{
	CRSAPublicKey publicKey;
	CRSAPrivateKey privateKey2048;
	// A 2048-bit key makes 256-byte signatures, twice what BSignRSA has room for.
	ASSERT_TRUE( CCrypto::RSAGenerateKeys( 2048, &publicKey, &privateKey2048 ) );
	struct Case
	{
		const char *pchText;
	};
	// The trees have no peer, an unrelated peer, and an RSA section that is already there. The
	// last must keep its old text, while in the first two the section made for the attempt has to
	// go again.
	const Case cases[] = {
		{ R"("manifest" { "a" "b" })" },
		{ R"("manifest" { "a" "b" } "other" { })" },
		{ R"("manifest" { "a" "b" } "kvsignatures" { "manifest" "00" })" },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pchText );
		KeyValuesPtr pKV = Parse( c.pchText );
		CUtlString strBefore, strAfter;
		pKV->SaveToString( &strBefore, true );
		CAssertCapture asserts;
		// The signing key is valid, yet no "kvsign2" may appear, because a failed RSA part ends
		// the whole call.
		EXPECT_FALSE( BSignKeyValues( pKV.get(), &privateKey2048, &SigningKey() ) );
		EXPECT_EQ( 1, asserts.CountOf( "Insufficient signature buffer passed to RSASign, got 128 needed 256" ) );
		pKV->SaveToString( &strAfter, true );
		EXPECT_STREQ( strBefore.Get(), strAfter.Get() );
	}
	// Keys that are not set sign nothing.
	KeyValuesPtr pKV = Parse( R"("manifest" { "a" "b" })" );
	CRSAPrivateKey emptyRSA;
	CECSigningPrivateKey emptySigning;
	EXPECT_FALSE( BSignKeyValues( pKV.get(), &emptyRSA, nullptr ) );
	EXPECT_FALSE( BSignKeyValues( pKV.get(), nullptr, &emptySigning ) );
	EXPECT_FALSE( BSignKeyValues( pKV.get(), nullptr, nullptr ) );
	// No section was created, as both keys are checked before the tree is touched.
	EXPECT_EQ( "manifest", PeerNames( pKV.get() ) );
}

// The RSA form has no type bytes or counts: different trees can serialise alike, so an RSA
// signature carries over between them. The typed form tells them apart.
TEST( KVSignature, OnlyTheTypedFormTellsLookAlikeTreesApart )
{
	// After the root both trees give 61 62 63 00 in the RSA form. The typed form gives 61 62 00 01
	// 63 00 for the first and 61 00 01 62 63 00 for the second.
	KeyValuesPtr pA = Parse( R"("R" { "ab" "c" })" );
	KeyValuesPtr pB = Parse( R"("R" { "a" "bc" })" );
	EXPECT_EQ( RSABytes( pA.get() ), RSABytes( pB.get() ) );
	EXPECT_NE( Sig2Bytes( pA.get() ), Sig2Bytes( pB.get() ) );

	ASSERT_TRUE( BSignKeyValues( pA.get(), &TestRSAKeyPair1024().privateKey, &SigningKey() ) );
	// Move A's signatures over to B.
	KeyValues *pSignatures = pA->GetNextKey();
	// The sections are unlinked from A before B takes them, so that they never belong to two trees
	// at once. Both roots are named "R", so the stored texts are found under B as well.
	pA->SetNextKey( nullptr );
	pB->SetNextKey( pSignatures );
	EXPECT_TRUE( BVerifyKeyValuesSignature( pB.get(), &TestRSAKeyPair1024().publicKey ) );
	EXPECT_FALSE( BVerifyKeyValuesSignature2( pB.get(), PublicKey(), nullptr ) );
}
