// The hosts list is read from the install directory, where anyone who can write there may leave
// anything: every input loads or is refused, and a refused one hands out no host. The first byte
// picks how the rest is used: as the file itself (the signature check on hostile trees), or as a
// tree whose "ServerList/Hosts" section is signed with this run's key first, so that the realms,
// weights and country codes behind the check are read too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "common/clientupdatehostscache/clientupdatehostscache.h"
#include "common/crypto/crypto.h"
#include "common/crypto/cryptokeys.h"
#include "common/crypto/kvsignature.h"
#include "raro1/keyvalues.h"
#include "raro1/testsupport/filetext.h"
#include "raro1/testsupport/quietfuzz.h"
#include "raro1/testsupport/scratchdir.h"
#include "raro1/utlbuffer.h"

namespace
{
constexpr EUniverse k_eUniversePublic = EUniverse( 1 );

struct FuzzState_t
{
	CECSigningPublicKey publicKey;
	CECSigningPrivateKey privateKey;
	std::string strPublicHex;
	std::string strFile;
};
FuzzState_t *s_pState = nullptr;

void WriteFile( const void *pData, size_t cubData )
{
	WriteText( s_pState->strFile, std::string( static_cast< const char * >( pData ), cubData ) );
}

// The text read as the cache file is, with its hosts section signed; false when there is none.
bool BWriteSigned( const uint8_t *pData, size_t cubData )
{
	KeyValuesPtr pRoot( new KeyValues( "config" ) );
	CUtlBuffer buf( pData, ( int )cubData, CUtlBuffer::READONLY_DATA | CUtlBuffer::TEXT_BUFFER );
	if ( !pRoot->LoadFromBuffer( "config", buf ) )
		return false;
	KeyValues *pServerList = pRoot->FindKey( "ServerList" );
	KeyValues *pHosts = pServerList ? pServerList->FindKey( "Hosts" ) : nullptr;
	if ( !pHosts || !BSignKeyValues( pHosts, nullptr, &s_pState->privateKey ) )
		return false;
	CUtlBuffer out( 0, 0, CUtlBuffer::TEXT_BUFFER );
	if ( !pRoot->SaveToBuffer( out, false ) )
		return false;
	WriteFile( out.Base(), ( size_t )out.TellPut() );
	return true;
}
} // namespace

extern "C" int LLVMFuzzerInitialize( int *, char *** )
{
	QuietFuzzRun( "clientupdatehostscache_fuzz" );
	s_pState = new FuzzState_t;
	const CScratchDir &dir = ProcessScratchDir();
	if ( !dir.IsValid() || chdir( dir.Dir().c_str() ) != 0 )
		abort();
	s_pState->strFile = dir.Path( CClientUpdateHostsCache::GetHostsCacheFileName( k_eUniversePublic ).Get() );
	CCrypto::GenerateEC25519KeyPair( &s_pState->publicKey, &s_pState->privateKey );
	uint8_t rgubKey[ 32 ];
	s_pState->publicKey.GetRawData( rgubKey );
	static const char k_rgchHex[] = "0123456789abcdef";
	for ( uint8_t ub : rgubKey )
	{
		s_pState->strPublicHex += k_rgchHex[ ub >> 4 ];
		s_pState->strPublicHex += k_rgchHex[ ub & 15 ];
	}
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput( const uint8_t *pData, size_t cubData )
{
	if ( cubData < 1 || cubData > ( 1 << 16 ) )
		return 0;
	const bool bSign = pData[ 0 ] & 1;
	if ( bSign )
	{
		if ( !BWriteSigned( pData + 1, cubData - 1 ) )
			return 0;
	}
	else
	{
		WriteFile( pData + 1, cubData - 1 );
	}

	CClientUpdateHostsCache cache( k_eUniversePublic, s_pState->strPublicHex.c_str() );
	CUtlString strError;
	const bool bLoaded = cache.BLoadFromFile( &strError );
	for ( int nRealm : { 1, 2, 3, -1 } )
	{
		CUtlVector< ClientDownloadHost_t > vecHosts;
		const bool bAny = cache.BGetHostsForRealm( EKestrelRealm( nRealm ), &vecHosts );
		if ( ( !bLoaded && ( bAny || vecHosts.Count() ) ) || bAny != ( vecHosts.Count() > 0 ) )
			abort();
		for ( const ClientDownloadHost_t &host : vecHosts )
		{
			if ( !host.m_strHost.Get() || !host.m_strBaseURL.Get() )
				abort();
		}
	}
	return 0;
}
