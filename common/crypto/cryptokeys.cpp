// The key objects' shared behaviour: owned raw bytes that are wiped before every free, and the
// hex and Base64 loaders.
#include "common/crypto/cryptokeys.h"

#include <cstring>

#include "common/crypto/crypto.h"
#include "common/crypto/cryptomemory.h"
#include "zuza0/dbg.h"
#include "zuza0/validator.h"

namespace
{
// No early exit: the time does not tell where two secrets differ.
bool BConstantTimeEqual( const uint8_t *pubA, const uint8_t *pubB, size_t cub )
{
	// Differing bits pile up and are never cleared: 0x41 against 0x43 leaves 0x02 set, whatever
	// the later bytes hold.
	uint8_t ubDiff = 0;
	for ( size_t i = 0; i < cub; ++i )
		ubDiff |= pubA[ i ] ^ pubB[ i ];
	return ubDiff == 0;
}
} // namespace

// Fallback for key kinds without a text form. It still zeroes the caller's buffer and empties the
// key, so the promise of the name holds on failure too.
bool CCryptoKeyBase::LoadFromAndWipeBuffer( void *pBuffer, size_t cBytes )
{
	AssertMsg( false, "Key type %d doesn't know how to load from buffer", int( m_eKeyType ) );
	Wipe();
	CryptoWipe( pBuffer, cBytes );
	return false;
}

// Wiping first means a refused size leaves the key empty instead of keeping its old bytes. pData
// must not point into this key's own buffer, which the wipe frees.
bool CCryptoKeyBase::SetRawData( const void *pData, size_t cbData )
{
	Wipe();
	return SetRawDataInternal( pData, cbData );
}

bool CCryptoKeyBase::SetRawDataAndWipeInput( void *pData, size_t cbData )
{
	Wipe();
	const bool bSet = SetRawDataInternal( pData, cbData );
	// Runs after the copy is made, and also when the data was refused.
	CryptoWipe( pData, cbData );
	return bSet;
}

bool CCryptoKeyBase::SetFromHexEncodedString( const char *pchText )
{
	Wipe();
	if ( !pchText )
		return false;
	// Two digits make one byte, so 64 digits get 33 bytes of room for a 32-byte key. The extra
	// byte keeps the size above zero for empty text.
	const size_t cubTemp = strlen( pchText ) / 2 + 1;
	CCryptoScratch temp( cubTemp );
	uint32_t cubDecoded = uint32_t( cubTemp );
	if ( !CCrypto::HexDecode( pchText, temp.Get(), &cubDecoded ) )
		return false;
	Wipe();
	return SetRawDataInternal( temp.Get(), cubDecoded );
}

bool CCryptoKeyBase::SetFromBase64EncodedString( const char *pchText )
{
	Wipe();
	if ( !pchText )
		return false;
	const size_t cchText = strlen( pchText );
	// Four characters carry three bytes: the 44 characters of a 32-byte key give 44 * 3 / 4 + 1 =
	// 34 bytes of room.
	const size_t cubTemp = cchText * 3 / 4 + 1;
	CCryptoScratch temp( cubTemp );
	uint32_t cubDecoded = uint32_t( cubTemp );
	if ( !CCrypto::Base64Decode( pchText, uint32_t( cchText ), temp.Get(), &cubDecoded, true ) )
		return false;
	Wipe();
	return SetRawDataInternal( temp.Get(), cubDecoded );
}

bool CCryptoKeyBase::GetRawDataAsString( std::string &strOut ) const
{
	strOut.clear();
	const uint32_t cub = GetRawData( nullptr );
	if ( !IsValid() || cub == 0 )
		return false;
	CCryptoScratch temp( cub );
	GetRawData( temp.Get() );
	strOut.assign( reinterpret_cast< const char * >( temp.Get() ), cub );
	return true;
}

// The kind is compared first, so a public and a private key with equal bytes differ. Two empty
// keys of one kind are equal. Only the byte comparison runs in constant time; kind and length
// mismatches return at once.
bool CCryptoKeyBase::operator==( const CCryptoKeyBase &other ) const
{
	if ( m_eKeyType != other.m_eKeyType )
		return false;
	const uint32_t cub = GetRawData( nullptr );
	if ( cub != other.GetRawData( nullptr ) )
		return false;
	if ( cub == 0 )
		return true;
	CCryptoScratch mine( cub );
	CCryptoScratch theirs( cub );
	GetRawData( mine.Get() );
	other.GetRawData( theirs.Get() );
	return BConstantTimeEqual( mine.Get(), theirs.Get(), cub );
}

// Unlike operator==, this looks at no key kind. A null pData gives false even when the key is
// empty and cbData is 0.
bool CCryptoKeyBase::BRawDataEquals( const void *pData, size_t cbData ) const
{
	const uint32_t cub = GetRawData( nullptr );
	if ( cub != cbData || !pData )
		return false;
	if ( cub == 0 )
		return true;
	CCryptoScratch mine( cub );
	GetRawData( mine.Get() );
	return BConstantTimeEqual( mine.Get(), static_cast< const uint8_t * >( pData ), cub );
}

bool CCryptoKeyBase::CacheRawData()
{
	if ( IsValid() )
		return true;
	const uint32_t cub = GetRawData( nullptr );
	if ( cub == 0 )
		return false;
	// The bytes go through a temporary because storing wipes the key's old state before it copies.
	CCryptoScratch temp( cub );
	if ( GetRawData( temp.Get() ) != cub )
		return false;
	return SetRawDataInternal( temp.Get(), cub );
}

void CCryptoKeyBase::CopyFrom( const CCryptoKeyBase &x )
{
	// The wipe below comes before the checks, so a mismatched kind or an empty source leaves this
	// key empty.
	AssertMsg( m_eKeyType == x.m_eKeyType, "m_eKeyType == x.m_eKeyType" );
	Wipe();
	// A key of another kind would be read as this kind (a public key's bytes as a secret).
	if ( m_eKeyType != x.m_eKeyType )
		return;
	const uint32_t cbData = x.GetRawData( nullptr );
	if ( cbData == 0 )
		return;
	CCryptoScratch tmp( cbData );
	// The reading and storing happen inside these two asserts, so the macro has to evaluate its
	// condition in every build.
	AssertFatalMsg( x.GetRawData( tmp.Get() ) == cbData, "x.GetRawData( tmp ) == cbData" );
	AssertFatalMsg( SetRawDataAndWipeInput( tmp.Get(), cbData ), "SetRawDataAndWipeInput( tmp, cbData )" );
}

CCryptoKeyBase_RawBuffer::~CCryptoKeyBase_RawBuffer()
{
	// Derived parts are already gone here, so this clears the raw buffer only; a subclass with
	// more secrets needs its own destructor.
	CCryptoKeyBase_RawBuffer::Wipe();
}

bool CCryptoKeyBase_RawBuffer::IsValid() const
{
	return m_pubData != nullptr && m_cubData > 0;
}

void CCryptoKeyBase_RawBuffer::Wipe()
{
	if ( m_pubData )
	{
		CryptoWipe( m_pubData, m_cubData );
		CryptoFreeWiped( m_pubData );
	}
	// Resetting both members lets Wipe run again, as it does when a wiped key is later destroyed.
	m_pubData = nullptr;
	m_cubData = 0;
}

// pOut needs room for m_cubData bytes; callers here first pass null to learn the size.
uint32_t CCryptoKeyBase_RawBuffer::GetRawData( void *pOut ) const
{
	if ( pOut && m_pubData )
		memcpy( pOut, m_pubData, m_cubData );
	return m_cubData;
}

void CCryptoKeyBase_RawBuffer::Validate( CValidator &validator, const char *pchName ) const
{
	validator.Push( "CCryptoKeyBase_RawBuffer", this, pchName );
	if ( m_pubData )
		validator.ClaimMemory( m_pubData );
	validator.Pop();
}

bool CCryptoKeyBase_RawBuffer::SetRawDataInternal( const void *pData, size_t cbData )
{
	// A virtual call: in a private Curve25519 key it also clears the derived public key.
	Wipe();
	// An empty or oversized key would break the "both set or both empty" rule of the buffer.
	if ( !pData || cbData == 0 || cbData > UINT32_MAX )
		return false;
	m_pubData = static_cast< uint8_t * >( CryptoAlloc( cbData ) );
	memcpy( m_pubData, pData, cbData );
	m_cubData = uint32_t( cbData );
	return true;
}

bool CEC25519KeyBase::SetRawDataInternal( const void *pData, size_t cbData )
{
	// Tested before the base class wipes, so a direct call with a wrong size leaves the old key in
	// place. SetRawData has wiped it by then.
	if ( cbData != 32 )
		return false;
	return CCryptoKeyBase_RawBuffer::SetRawDataInternal( pData, cbData );
}
