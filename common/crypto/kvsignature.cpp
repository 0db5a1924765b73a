// "kvsign2" and "kvsignatures" signatures of KeyValues trees: finding the signature peer, the two
// serialisations, signing and verifying.
#include "common/crypto/kvsignature.h"

#include <cstring>

#include "common/crypto/crypto.h"
#include "common/crypto/cryptokeys.h"
#include "raro1/keyvalues.h"
#include "raro1/utlbuffer.h"
#include "raro1/utlstring.h"
#include "strata/strtools.h"
#include "strata/strtools_number.h"
#include "zuza0/dbg.h"

namespace
{
// Signs a KeyValues node and checks such signatures, by turning the node and its sub-keys into
// bytes and keeping the result as hexadecimal text in a section among the node's peers.
// FindKeyValuesSignatureKey decides which peer counts as that section, and both signing and
// verifying go through it. Verifying fetches the text, checks its length, decodes it, serialises
// the tree again and asks the key. Signing does the RSA part first and goes on to the Ed25519 part
// only if that succeeded. The two serialisers define the signed bytes, so changing either one
// invalidates existing signatures.
constexpr char k_szSignature2[] = "kvsign2";
constexpr char k_szRSASignatures[] = "kvsignatures";
constexpr int k_cchSignature2 = 128;
constexpr int k_cubSignature2 = 64;
constexpr int k_cchMinRSASignature = 16;
// Two hexadecimal digits make one byte, so 256 characters just fill the 128-byte buffer.
constexpr int k_cchMaxRSASignature = 256;
constexpr int k_cubMaxRSASignature = 128;

bool BNameIs( const KeyValues *pKV, const char *pchName )
{
	// The huge limit compares whole names without regard to case: "KVSign2" matches "kvsign2",
	// "kvsign2x" does not.
	return Q_strnicmp( pKV->GetName(), pchName, size_t( -1 ) ) == 0;
}

void PutLowerCaseName( CUtlBuffer &buf, const char *pchName )
{
	// Only A to Z are folded and other bytes pass unchanged, so the result does not depend on a
	// locale. No terminator is written; the typed form adds its own and the RSA form has none.
	for ( const char *pch = pchName; *pch; ++pch )
		buf.PutUnsignedChar( uint8_t( *pch >= 'A' && *pch <= 'Z' ? *pch - 'A' + 'a' : *pch ) );
}

void PutText( CUtlBuffer &buf, const char *pchText )
{
	buf.Put( pchText, int( strlen( pchText ) ) );
	buf.PutUnsignedChar( 0 );
}

void PutUint32LE( CUtlBuffer &buf, uint32_t unValue )
{
	// Shifting fixes the byte order whatever the host's: 2 becomes 02 00 00 00.
	for ( int i = 0; i < 4; ++i )
		buf.PutUnsignedChar( uint8_t( unValue >> ( 8 * i ) ) );
}

// The signature text stored for pKV in the signature section pchScheme, or null.
const char *FindSignatureText( KeyValues *pKV, const char *pchScheme )
{
	KeyValues *pSection = FindKeyValuesSignatureKey( pKV, pchScheme, false );
	if ( !pSection )
		return nullptr;
	KeyValues *pText = pSection->FindKey( pKV->GetName() );
	// With a null default, a key that holds no value counts as having no signature text.
	return pText ? pText->GetString( nullptr ) : nullptr;
}

// Unlinks and frees a peer of pKV.
void DeletePeer( KeyValues *pKV, KeyValues *pPeer )
{
	for ( KeyValues *pPrev = pKV; pPrev; pPrev = pPrev->GetNextKey() )
	{
		if ( pPrev->GetNextKey() != pPeer )
			continue;
		pPrev->SetNextKey( pPeer->GetNextKey() );
		// The peer is cut loose before it is deleted, so that the deletion cannot reach the peers
		// behind it.
		pPeer->SetNextKey( nullptr );
		pPeer->Delete();
		return;
	}
}

bool BSignRSA( KeyValues *pKV, CRSAPrivateKey *pRSAKey )
{
	if ( !pRSAKey->IsValid() )
		return false;
	// This has to be asked before the next call, which may create the section; the failure path
	// needs to know whose section it is.
	const bool bHadSection = FindKeyValuesSignatureKey( pKV, k_szRSASignatures, false ) != nullptr;
	KeyValues *pSection = FindKeyValuesSignatureKey( pKV, k_szRSASignatures, true );
	CUtlBuffer buf;
	SerializeKeyValuesForRSASignature( pKV, buf );
	uint8_t rgubSignature[ k_cubMaxRSASignature ];
	// Passes the buffer size in and receives the signature length. A 2048-bit key needs 256 bytes
	// and so fails here.
	uint32_t cubSignature = sizeof( rgubSignature );
	if ( !CCrypto::RSASign( buf.Base(), uint32_t( buf.TellPut() ), rgubSignature, &cubSignature, *pRSAKey ) )
	{
		// An empty section would read as a signature that is there but never verifies.
		if ( !bHadSection )
			DeletePeer( pKV, pSection );
		return false;
	}
	char rgchHex[ k_cchMaxRSASignature + 1 ];
	Q_binarytohex( rgubSignature, int( cubSignature ), rgchHex, sizeof( rgchHex ) );
	pSection->FindKey( pKV->GetName(), true )->SetString( rgchHex );
	return true;
}
} // namespace

KeyValues *FindKeyValuesSignatureKey( KeyValues *pKV, const char *pchName, bool bCreate )
{
	if ( !pKV || !pchName )
		return nullptr;
	KeyValues *pLast = nullptr;
	KeyValues *pBeforeLast = nullptr;
	// Ends with the last two peers in hand, the only candidates.
	for ( KeyValues *pPeer = pKV->GetNextKey(); pPeer; pPeer = pPeer->GetNextKey() )
	{
		pBeforeLast = pLast;
		pLast = pPeer;
	}
	if ( !pLast )
		return bCreate ? pKV->CreatePeerKey( pchName ) : nullptr;
	if ( BNameIs( pLast, pchName ) )
		return pLast;
	// The peer before the last counts only when the last is itself a signature section: in
	// "kvsign2 x" the first is ignored.
	const bool bLastIsSignature = BNameIs( pLast, k_szRSASignatures ) || BNameIs( pLast, k_szSignature2 );
	if ( pBeforeLast && bLastIsSignature && BNameIs( pBeforeLast, pchName ) )
		return pBeforeLast;
	if ( !bCreate )
		return nullptr;
	// CreatePeerKey inserts right after the node it is called on, so the new section goes behind
	// the peer before "kvsignatures", or behind pKV if there is none.
	if ( BNameIs( pLast, k_szRSASignatures ) )
		return ( pBeforeLast ? pBeforeLast : pKV )->CreatePeerKey( pchName );
	return pLast->CreatePeerKey( pchName );
}

void SerializeKeyValuesForSignature2( KeyValues *pKV, CUtlBuffer &buf )
{
	PutLowerCaseName( buf, pKV->GetName() );
	buf.PutUnsignedChar( 0 );
	const KeyValues::types_t eType = pKV->GetDataType();
	if ( eType == KeyValues::TYPE_NONE )
	{
		// The byte after the name's terminator tells a section (0) from a value (1). A section's
		// sub-key count follows, so nesting cannot be read in two ways.
		buf.PutUnsignedChar( 0 );
		uint32_t cSubKeys = 0;
		for ( KeyValues *pSub = pKV->GetFirstSubKey(); pSub; pSub = pSub->GetNextKey() )
			++cSubKeys;
		PutUint32LE( buf, cSubKeys );
		for ( KeyValues *pSub = pKV->GetFirstSubKey(); pSub; pSub = pSub->GetNextKey() )
			SerializeKeyValuesForSignature2( pSub, buf );
		return;
	}
	// Strings and integers share this type byte, so the text "5" and the number 5 sign alike.
	buf.PutUnsignedChar( 1 );
	if ( eType == KeyValues::TYPE_STRING )
		PutText( buf, pKV->GetString( "" ) );
	else if ( eType == KeyValues::TYPE_INT || eType == KeyValues::TYPE_UINT64 )
	{
		// Ample room: the largest 64-bit value has 20 digits.
		char rgchNumber[ 64 ];
		KeyValues::FormatValue( rgchNumber, sizeof( rgchNumber ), pKV );
		PutText( buf, rgchNumber );
	}
	else
	{
		AssertMsg( false, "unexpected type %d in KeyValues being signed", int( eType ) );
		PutText( buf, pKV->GetString( "" ) );
	}
}

void SerializeKeyValuesForRSASignature( KeyValues *pKV, CUtlBuffer &buf )
{
	PutLowerCaseName( buf, pKV->GetName() );
	// No zero separates name and value, and a section gives just the zero of an empty text: "R" {
	// "ab" "c" } becomes 72 00 61 62 63 00.
	PutText( buf, pKV->GetDataType() == KeyValues::TYPE_NONE ? "" : pKV->GetString( "" ) );
	for ( KeyValues *pSub = pKV->GetFirstSubKey(); pSub; pSub = pSub->GetNextKey() )
		SerializeKeyValuesForRSASignature( pSub, buf );
}

bool BVerifyKeyValuesSignature2( KeyValues *pKV, CECSigningPublicKey *pPublicKey, CUtlString *pstrSignature )
{
	if ( !pKV || !pPublicKey )
		return false;
	const char *pchSignature = FindSignatureText( pKV, k_szSignature2 );
	if ( !pchSignature )
		return false;
	if ( pstrSignature )
		*pstrSignature = pchSignature;
	// The buffer below is not cleared first, and exactly 128 characters are needed to fill its 64
	// bytes.
	if ( strlen( pchSignature ) != k_cchSignature2 )
		return false;
	uint8_t rgubSignature[ k_cubSignature2 ];
	Q_hextobinary( pchSignature, k_cchSignature2, rgubSignature, sizeof( rgubSignature ) );
	CUtlBuffer buf;
	SerializeKeyValuesForSignature2( pKV, buf );
	return pPublicKey->VerifySignature( buf.Base(), size_t( buf.TellPut() ), rgubSignature );
}

bool BVerifyKeyValuesSignature( KeyValues *pKV, CRSAPublicKey *pPublicKey )
{
	if ( !pKV || !pPublicKey )
		return false;
	const char *pchSignature = FindSignatureText( pKV, k_szRSASignatures );
	if ( !pchSignature )
		return false;
	const size_t cchSignature = strlen( pchSignature );
	if ( cchSignature < k_cchMinRSASignature || cchSignature > k_cchMaxRSASignature )
		return false;
	uint8_t rgubSignature[ k_cubMaxRSASignature ] = {};
	Q_hextobinary( pchSignature, int( cchSignature ), rgubSignature, sizeof( rgubSignature ) );
	CUtlBuffer buf;
	SerializeKeyValuesForRSASignature( pKV, buf );
	// The length comes from the text, so 256 characters are checked as 128 bytes.
	return CCrypto::RSAVerifySignature( buf.Base(), uint32_t( buf.TellPut() ), rgubSignature, uint32_t( cchSignature / 2 ), *pPublicKey );
}

bool BSignKeyValues( KeyValues *pKV, CRSAPrivateKey *pRSAKey, CEC25519PrivateKeyBase *pSigningKey )
{
	if ( !pKV || ( !pRSAKey && !pSigningKey ) )
		return false;
	if ( pRSAKey && !BSignRSA( pKV, pRSAKey ) )
		return false;
	if ( !pSigningKey )
		return true;
	// Checked before the section is made, so an unset key adds none. An RSA signature stored just
	// above stays in the tree.
	if ( !pSigningKey->IsValid() )
		return false;
	CUtlBuffer buf;
	SerializeKeyValuesForSignature2( pKV, buf );
	KeyValues *pSection = FindKeyValuesSignatureKey( pKV, k_szSignature2, true );
	uint8_t rgubSignature[ k_cubSignature2 ];
	pSigningKey->GenerateSignature( buf.Base(), size_t( buf.TellPut() ), rgubSignature );
	char rgchHex[ k_cchSignature2 + 1 ];
	Q_binarytohex( rgubSignature, sizeof( rgubSignature ), rgchHex, sizeof( rgchHex ) );
	pSection->FindKey( pKV->GetName(), true )->SetString( rgchHex );
	return true;
}

bool BKeyValuesHasSignature( KeyValues *pKV )
{
	// Looks for a section only; it neither needs a key named after pKV nor verifies anything.
	if ( !pKV )
		return false;
	return FindKeyValuesSignatureKey( pKV, k_szSignature2, false ) || FindKeyValuesSignatureKey( pKV, k_szRSASignatures, false );
}

bool BGetKeyValuesSignature2Text( KeyValues *pKV, CUtlString *pstrSignature )
{
	if ( !pKV || !pstrSignature )
		return false;
	const char *pchSignature = FindSignatureText( pKV, k_szSignature2 );
	if ( !pchSignature )
		return false;
	*pstrSignature = pchSignature;
	return true;
}
