// The longer text forms of the key objects: the OpenSSH public-key line and "openssh-key-v1" private
// file of Ed25519 signing keys, and PEM (with Base64, hex and DER fallbacks) of RSA keys. Every
// scratch buffer that held key bytes or their text is wiped before it goes away.
#include "common/crypto/cryptokeys.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "common/crypto/crypto.h"
#include "common/crypto/cryptomemory.h"
#include "zuza0/dbg.h"

namespace
{
constexpr uint32_t k_cubEd25519 = 32;
const char k_szSSHKeyType[] = "ssh-ed25519";
constexpr uint32_t k_cchSSHKeyType = sizeof( k_szSSHKeyType ) - 1;
// string "ssh-ed25519", uint32 32, the key: the public blob of both OpenSSH forms.
constexpr uint32_t k_cubSSHPublicBlob = 4 + k_cchSSHKeyType + 4 + k_cubEd25519;
const char k_szOpenSSHMagic[] = "openssh-key-v1"; // written with its NUL
constexpr uint32_t k_cubOpenSSHMagic = sizeof( k_szOpenSSHMagic );
// string "none", string "none", empty string: no cipher, no key derivation.
const uint8_t k_rgubNoCipher[] = { 0, 0, 0, 4, 'n', 'o', 'n', 'e', 0, 0, 0, 4, 'n', 'o', 'n', 'e', 0, 0, 0, 0 };
const char k_szOpenSSHLabel[] = "OPENSSH PRIVATE KEY";
// OpenSSH pads the private section to its cipher's block size, 8 without a cipher.
constexpr uint32_t k_cubOpenSSHBlock = 8;
// Check values, two uint32, string type, string public key, string seed||public, string comment.
constexpr uint32_t k_cubPrivateSectionUnpadded = 8 + ( 4 + k_cchSSHKeyType ) + ( 4 + k_cubEd25519 ) + ( 4 + 2 * k_cubEd25519 ) + 4;
constexpr uint32_t k_cubPrivateSection =
	( k_cubPrivateSectionUnpadded + k_cubOpenSSHBlock - 1 ) / k_cubOpenSSHBlock * k_cubOpenSSHBlock;
constexpr uint32_t k_cubOpenSSHPrivate = k_cubOpenSSHMagic + sizeof( k_rgubNoCipher ) + 4 + ( 4 + k_cubSSHPublicBlob ) + ( 4 + k_cubPrivateSection );

// Writes into a fixed block; the sizes above are exact, so running out is a fault of this file.
class CBigEndianWriter
{
public:
	CBigEndianWriter( uint8_t *pub, uint32_t cub ) : m_pub( pub ), m_cub( cub ) {}
	void PutBytes( const void *pData, uint32_t cub )
	{
		if ( cub > m_cub - m_cubWritten )
		{
			AssertMsg( false, "nBytesWritten >= 0" );
			return;
		}
		memcpy( m_pub + m_cubWritten, pData, cub );
		m_cubWritten += cub;
	}
	void PutUint32( uint32_t un )
	{
		const uint8_t rgub[ 4 ] = { uint8_t( un >> 24 ), uint8_t( un >> 16 ), uint8_t( un >> 8 ), uint8_t( un ) };
		PutBytes( rgub, 4 );
	}
	void PutString( const void *pData, uint32_t cub )
	{
		PutUint32( cub );
		PutBytes( pData, cub );
	}
	uint32_t Written() const { return m_cubWritten; }

private:
	uint8_t *m_pub;
	uint32_t m_cub;
	uint32_t m_cubWritten = 0;
};

// Reads the same forms; every failed read leaves the reader failed.
class CBigEndianReader
{
public:
	CBigEndianReader( const uint8_t *pub, uint32_t cub ) : m_pub( pub ), m_cub( cub ) {}
	bool GetBytes( const uint8_t **ppub, uint32_t cub )
	{
		if ( !m_bOK || cub > m_cub - m_cubRead )
			return m_bOK = false;
		*ppub = m_pub + m_cubRead;
		m_cubRead += cub;
		return true;
	}
	bool GetUint32( uint32_t *pun )
	{
		const uint8_t *pub;
		if ( !GetBytes( &pub, 4 ) )
			return false;
		*pun = uint32_t( pub[ 0 ] ) << 24 | uint32_t( pub[ 1 ] ) << 16 | uint32_t( pub[ 2 ] ) << 8 | pub[ 3 ];
		return true;
	}
	bool GetString( const uint8_t **ppub, uint32_t *pcub ) { return GetUint32( pcub ) && GetBytes( ppub, *pcub ); }
	bool BExpect( const void *pData, uint32_t cub )
	{
		const uint8_t *pub;
		return GetBytes( &pub, cub ) && memcmp( pub, pData, cub ) == 0;
	}

private:
	const uint8_t *m_pub;
	uint32_t m_cub;
	uint32_t m_cubRead = 0;
	bool m_bOK = true;
};

void PutSSHPublicBlob( CBigEndianWriter &writer, const uint8_t *pubKey )
{
	writer.PutString( k_szSSHKeyType, k_cchSSHKeyType );
	writer.PutString( pubKey, k_cubEd25519 );
}

// The blob's key bytes when it starts with the type and a 32-byte key (more may follow).
const uint8_t *ParseSSHPublicBlob( const uint8_t *pub, uint32_t cub )
{
	CBigEndianReader reader( pub, cub );
	const uint8_t *pubType;
	uint32_t cubType;
	const uint8_t *pubKey;
	uint32_t cubKey;
	if ( !reader.GetString( &pubType, &cubType ) || cubType != k_cchSSHKeyType || memcmp( pubType, k_szSSHKeyType, cubType ) != 0 )
		return nullptr;
	if ( !reader.GetString( &pubKey, &cubKey ) || cubKey != k_cubEd25519 )
		return nullptr;
	return pubKey;
}

// "-----BEGIN label-----", the Base64 of the bytes, "-----END label-----", each line ending in
// pszLineBreak. The required size is the Base64 size plus cchArmour.
bool WriteArmoured( const uint8_t *pub, uint32_t cub, const char *pszLabel, const char *pszLineBreak, uint32_t cchArmour,
	char *pchOut, uint32_t cchOut, uint32_t *pcchRequired )
{
	const uint32_t cchRequired = CCrypto::Base64EncodeMaxOutput( cub, pszLineBreak ) + cchArmour;
	if ( pcchRequired )
		*pcchRequired = cchRequired;
	if ( !pchOut )
		return true;
	if ( cchOut < cchRequired )
		return false;
	int cch = snprintf( pchOut, cchOut, "-----BEGIN %s-----%s", pszLabel, pszLineBreak );
	uint32_t cchBody = cchOut - uint32_t( cch );
	if ( !CCrypto::Base64Encode( pub, cub, pchOut + cch, &cchBody, pszLineBreak ) )
		return false;
	cch += int( cchBody );
	cch += snprintf( pchOut + cch, cchOut - uint32_t( cch ), "-----END %s-----%s", pszLabel, pszLineBreak );
	const uint32_t l = uint32_t( strlen( pchOut ) );
	AssertMsg( l <= cchRequired, "l <= uRequiredBytes" );
	if ( pcchRequired )
		*pcchRequired = l + 1;
	return true;
}

// Decodes the armoured body into a scratch block that wipes itself; false when the label is not there.
bool DecodeArmoured( const char *pchText, uint32_t cchText, const char *pszLabel, std::unique_ptr< CCryptoScratch > &pScratch,
	uint32_t *pcub )
{
	uint32_t cchBody = cchText;
	const char *pchBody = CCrypto::LocatePEMData( pchText, &cchBody, pszLabel );
	if ( !pchBody )
		return false;
	const uint32_t cubScratch = cchBody * 3 / 4 + 1;
	pScratch = std::make_unique< CCryptoScratch >( cubScratch );
	*pcub = cubScratch;
	return CCrypto::Base64Decode( pchBody, cchBody, pScratch->Get(), pcub, true );
}

const char *PEMLabel( ECryptoKeyType eKeyType )
{
	if ( eKeyType == k_ECryptoKeyTypeRSAPrivate )
		return "PRIVATE KEY";
	AssertMsg( eKeyType == k_ECryptoKeyTypeRSAPublic, "eKeyType == k_ECryptoKeyTypeRSAPublic" );
	return "PUBLIC KEY";
}

bool GetRSAAsPEM( const CCryptoKeyBase &key, char *pchOut, uint32_t cchOut, uint32_t *pcchRequired )
{
	if ( !key.IsValid() )
		return false;
	const uint32_t cubDER = key.GetRawData( nullptr );
	CCryptoScratch der( cubDER );
	key.GetRawData( der.Get() );
	const bool bPrivate = key.GetKeyType() == k_ECryptoKeyTypeRSAPrivate;
	return WriteArmoured( der.Get(), cubDER, PEMLabel( key.GetKeyType() ), "\r\n", bPrivate ? 58 : 56, pchOut, cchOut, pcchRequired );
}

bool SetRSAFromPEM( CCryptoKeyBase &key, const char *pchText, uint32_t cchText )
{
	key.Wipe();
	std::unique_ptr< CCryptoScratch > pScratch;
	uint32_t cub = 0;
	return DecodeArmoured( pchText, cchText, PEMLabel( key.GetKeyType() ), pScratch, &cub ) && key.SetRawDataInternal( pScratch->Get(), cub );
}

bool LoadRSAAndWipe( CCryptoKeyBase &key, void *pBuffer, size_t cBytes )
{
	key.Wipe();
	const char *pch = static_cast< const char * >( pBuffer );
	bool bLoaded = false;
	if ( pBuffer && cBytes <= UINT32_MAX )
	{
		uint32_t cchBody = uint32_t( cBytes );
		if ( CCrypto::LocatePEMData( pch, &cchBody, PEMLabel( key.GetKeyType() ) ) )
			bLoaded = SetRSAFromPEM( key, pch, uint32_t( cBytes ) );
		else if ( cBytes >= 2 && memcmp( pch, "MI", 2 ) == 0 )
		{
			CCryptoScratch text( cBytes + 1 );
			memcpy( text.Get(), pch, cBytes );
			text.Get()[ cBytes ] = 0;
			bLoaded = key.SetFromBase64EncodedString( reinterpret_cast< const char * >( text.Get() ) );
		}
		else if ( cBytes >= 4 && memcmp( pch, "3082", 4 ) == 0 )
		{
			CCryptoScratch text( cBytes + 1 );
			memcpy( text.Get(), pch, cBytes );
			text.Get()[ cBytes ] = 0;
			bLoaded = key.SetFromHexEncodedString( reinterpret_cast< const char * >( text.Get() ) );
		}
		else if ( cBytes >= 2 && uint8_t( pch[ 0 ] ) == 0x30 && uint8_t( pch[ 1 ] ) == 0x82 )
			bLoaded = key.SetRawDataInternal( pBuffer, cBytes );
	}
	if ( pBuffer )
		CryptoWipe( pBuffer, cBytes );
	return bLoaded;
}
} // namespace

bool CECSigningPublicKey::GetAsOpenSSHPublicKey( char *pchOut, uint32_t cchOut, uint32_t *pcchRequired, const char *pchComment ) const
{
	if ( !IsValid() )
		return false;
	AssertFatalMsg( m_cubData == k_cubEd25519, "GetRawData( publicKey ) == 32" );
	const uint32_t cchRequired = pchComment ? 83 + uint32_t( strlen( pchComment ) ) : 82;
	if ( pcchRequired )
		*pcchRequired = cchRequired;
	if ( !pchOut )
		return true;
	if ( cchOut < cchRequired )
		return false;
	uint8_t rgubBlob[ k_cubSSHPublicBlob ];
	CBigEndianWriter writer( rgubBlob, sizeof( rgubBlob ) );
	PutSSHPublicBlob( writer, m_pubData );
	int cch = snprintf( pchOut, cchOut, "%s ", k_szSSHKeyType );
	uint32_t cchBase64 = cchOut - uint32_t( cch );
	if ( !CCrypto::Base64Encode( rgubBlob, sizeof( rgubBlob ), pchOut + cch, &cchBase64, nullptr ) )
		return false;
	cch += int( cchBase64 );
	if ( pchComment )
		cch += snprintf( pchOut + cch, cchOut - uint32_t( cch ), " %s", pchComment );
	if ( pcchRequired )
		*pcchRequired = uint32_t( cch ) + 1;
	return true;
}

bool CECSigningPublicKey::SetFromOpenSSHPublicKey( const char *pchText, uint32_t cchText )
{
	Wipe();
	if ( !pchText )
		return false;
	CCryptoScratch text( size_t( cchText ) + 1 );
	char *pchCopy = reinterpret_cast< char * >( text.Get() );
	memcpy( pchCopy, pchText, cchText );
	pchCopy[ cchText ] = 0;
	int ichToken = -1;
	int ichEnd = -1;
	sscanf( pchCopy, "ssh-ed25519 %nAAAA%*s%n", &ichToken, &ichEnd );
	if ( ichToken < 0 || ichEnd <= ichToken )
		return false;
	const uint32_t cchToken = uint32_t( ichEnd - ichToken );
	CCryptoScratch blob( cchToken * 3 / 4 + 1 );
	uint32_t cubBlob = cchToken * 3 / 4 + 1;
	if ( !CCrypto::Base64Decode( pchCopy + ichToken, cchToken, blob.Get(), &cubBlob, true ) )
		return false;
	const uint8_t *pubKey = ParseSSHPublicBlob( blob.Get(), cubBlob );
	return pubKey && SetRawDataInternal( pubKey, k_cubEd25519 );
}

bool CECSigningPublicKey::LoadFromAndWipeBuffer( void *pBuffer, size_t cBytes )
{
	const bool bLoaded = pBuffer && cBytes <= UINT32_MAX && SetFromOpenSSHPublicKey( static_cast< const char * >( pBuffer ), uint32_t( cBytes ) );
	if ( !bLoaded )
		Wipe();
	if ( pBuffer )
		CryptoWipe( pBuffer, cBytes );
	return bLoaded;
}

bool CECSigningPrivateKey::GetAsOpenSSHPrivateKey( char *pchOut, uint32_t cchOut, uint32_t *pcchRequired ) const
{
	if ( !IsValid() )
		return false;
	AssertFatalMsg( m_cubData == k_cubEd25519, "GetRawData( privateKey ) == 32" );
	CCryptoScratch binary( k_cubOpenSSHPrivate );
	CBigEndianWriter writer( binary.Get(), k_cubOpenSSHPrivate );
	writer.PutBytes( k_szOpenSSHMagic, k_cubOpenSSHMagic );
	writer.PutBytes( k_rgubNoCipher, sizeof( k_rgubNoCipher ) );
	writer.PutUint32( 1 );
	writer.PutUint32( k_cubSSHPublicBlob );
	PutSSHPublicBlob( writer, m_ubPublicKey );
	writer.PutUint32( k_cubPrivateSection );
	const uint32_t ubCheck = 0x12345678;
	writer.PutUint32( ubCheck );
	writer.PutUint32( ubCheck );
	PutSSHPublicBlob( writer, m_ubPublicKey );
	writer.PutUint32( 2 * k_cubEd25519 );
	writer.PutBytes( m_pubData, k_cubEd25519 );
	writer.PutBytes( m_ubPublicKey, k_cubEd25519 );
	writer.PutUint32( 0 ); // empty comment
	for ( uint8_t ubPad = 1; writer.Written() < k_cubOpenSSHPrivate; ++ubPad )
		writer.PutBytes( &ubPad, 1 );
	// OpenSSH's own armour: LF line ends (its reader refuses CR).
	return WriteArmoured( binary.Get(), writer.Written(), k_szOpenSSHLabel, "\n", 74, pchOut, cchOut, pcchRequired );
}

bool CECSigningPrivateKey::SetFromOpenSSHPrivateKey( const char *pchText, uint32_t cchText )
{
	Wipe();
	if ( !pchText )
		return false;
	std::unique_ptr< CCryptoScratch > pScratch;
	uint32_t cub = 0;
	bool bLoaded = false;
	if ( DecodeArmoured( pchText, cchText, k_szOpenSSHLabel, pScratch, &cub ) )
	{
		CBigEndianReader reader( pScratch->Get(), cub );
		const uint8_t *pubPublicBlob = nullptr;
		uint32_t cubPublicBlob = 0;
		const uint8_t *pubPrivate = nullptr;
		uint32_t cubPrivate = 0;
		uint32_t cKeys = 0;
		bool bOK = reader.BExpect( k_szOpenSSHMagic, k_cubOpenSSHMagic );
		if ( bOK && !reader.BExpect( k_rgubNoCipher, sizeof( k_rgubNoCipher ) ) )
		{
			AssertMsg( false, "Tried to use encrypted OpenSSH private key" );
			bOK = false;
		}
		bOK = bOK && reader.GetUint32( &cKeys ) && cKeys == 1 && reader.GetString( &pubPublicBlob, &cubPublicBlob ) &&
			reader.GetString( &pubPrivate, &cubPrivate );
		const uint8_t *pubPublic = bOK ? ParseSSHPublicBlob( pubPublicBlob, cubPublicBlob ) : nullptr;
		if ( pubPublic )
		{
			CBigEndianReader section( pubPrivate, cubPrivate );
			uint32_t unCheck1 = 0, unCheck2 = 1;
			const uint8_t *pubSectionPublic = nullptr;
			const uint8_t *pubPair = nullptr;
			uint32_t cubPair = 0;
			bOK = section.GetUint32( &unCheck1 ) && section.GetUint32( &unCheck2 ) && unCheck1 == unCheck2;
			bOK = bOK && ( pubSectionPublic = ParseSSHPublicBlob( pubPrivate + 8, cubPrivate - 8 ) ) != nullptr &&
				memcmp( pubSectionPublic, pubPublic, k_cubEd25519 ) == 0;
			bOK = bOK && section.GetBytes( &pubSectionPublic, k_cubSSHPublicBlob ) && section.GetString( &pubPair, &cubPair ) &&
				cubPair == 2 * k_cubEd25519 && memcmp( pubPair + k_cubEd25519, pubPublic, k_cubEd25519 ) == 0;
			if ( bOK && SetRawDataInternal( pubPair, k_cubEd25519 ) )
			{
				if ( memcmp( m_ubPublicKey, pubPublic, k_cubEd25519 ) == 0 )
					bLoaded = true;
				else
				{
					AssertMsg( false, "Ed25519 key public doesn't match private!" );
					Wipe();
				}
			}
		}
	}
	return bLoaded;
}

bool CECSigningPrivateKey::LoadFromAndWipeBuffer( void *pBuffer, size_t cBytes )
{
	const bool bLoaded = pBuffer && cBytes <= UINT32_MAX && SetFromOpenSSHPrivateKey( static_cast< const char * >( pBuffer ), uint32_t( cBytes ) );
	if ( !bLoaded )
		Wipe();
	if ( pBuffer )
		CryptoWipe( pBuffer, cBytes );
	return bLoaded;
}

bool CRSAPublicKey::GetAsPEM( char *pchOut, uint32_t cchOut, uint32_t *pcchRequired ) const
{
	return GetRSAAsPEM( *this, pchOut, cchOut, pcchRequired );
}

bool CRSAPublicKey::SetFromPEM( const char *pchText, uint32_t cchText )
{
	return SetRSAFromPEM( *this, pchText, cchText );
}

bool CRSAPublicKey::LoadFromAndWipeBuffer( void *pBuffer, size_t cBytes )
{
	return LoadRSAAndWipe( *this, pBuffer, cBytes );
}

bool CRSAPrivateKey::GetAsPEM( char *pchOut, uint32_t cchOut, uint32_t *pcchRequired ) const
{
	return GetRSAAsPEM( *this, pchOut, cchOut, pcchRequired );
}

bool CRSAPrivateKey::SetFromPEM( const char *pchText, uint32_t cchText )
{
	return SetRSAFromPEM( *this, pchText, cchText );
}

bool CRSAPrivateKey::LoadFromAndWipeBuffer( void *pBuffer, size_t cBytes )
{
	return LoadRSAAndWipe( *this, pBuffer, cBytes );
}
