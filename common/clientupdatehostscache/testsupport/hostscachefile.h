// Test helper: the text of a hosts cache file, its "Hosts" section signed with the key given (or
// unsigned), with the hosts, weights, country codes, realms and "ClientInfo" a test asks for, and a
// switch that changes one byte under "Hosts" after signing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/crypto/cryptokeys.h"
#include "common/crypto/kvsignature.h"
#include "raro1/keyvalues.h"
#include "raro1/utlbuffer.h"

struct HostsCacheHost_t
{
	explicit HostsCacheHost_t( std::string strName ) : m_strName( std::move( strName ) ) {}
	HostsCacheHost_t &Realm( std::string str ) { return m_strRealm = std::move( str ), *this; }
	HostsCacheHost_t &BaseURL( std::string str ) { return m_strBaseURL = std::move( str ), *this; }
	HostsCacheHost_t &HTTPS( bool b = true ) { return m_bHTTPS = b, *this; }
	HostsCacheHost_t &Weight( int n ) { return m_nWeight = n, *this; }
	HostsCacheHost_t &Codes( std::string str ) { return m_strCountryCodes = std::move( str ), *this; }

	std::string m_strName;
	std::string m_strRealm = "kestrelglobal";
	std::string m_strBaseURL = "/client/";
	bool m_bHTTPS = false;
	std::optional< int > m_nWeight;             // absent: the file has no "weight"
	std::optional< std::string > m_strCountryCodes; // absent: no "country_codes"
};

struct HostsCacheFile_t
{
	std::vector< HostsCacheHost_t > m_vecHosts;
	// Realm sections written even without hosts.
	std::vector< std::string > m_vecEmptyRealms;
	bool m_bClientInfo = true;
	uint64_t m_ulValidUntil = 4102444800; // 2100-01-01
	std::optional< std::string > m_strCountryCode;
	// Changes the first host's name by one byte once the signature is made.
	bool m_bTamper = false;
};

// pKey null: no signature.
inline std::string BuildHostsCacheText( const HostsCacheFile_t &file, CEC25519PrivateKeyBase *pKey )
{
	KeyValuesPtr pRoot( new KeyValues( "update_hosts" ) );
	KeyValues *pHosts = pRoot->FindKey( "ServerList", true )->FindKey( "Hosts", true );
	KeyValues *pRealms = pHosts->FindKey( "realms", true );
	for ( const std::string &strRealm : file.m_vecEmptyRealms )
		pRealms->FindKey( strRealm.c_str(), true );
	for ( const HostsCacheHost_t &host : file.m_vecHosts )
	{
		KeyValues *pHost = pRealms->FindKey( host.m_strRealm.c_str(), true )->CreateKey( host.m_strName.c_str() );
		pHost->FindKey( "base_url", true )->SetString( host.m_strBaseURL.c_str() );
		pHost->FindKey( "https", true )->SetInt( host.m_bHTTPS ? 1 : 0 );
		if ( host.m_nWeight )
			pHost->FindKey( "weight", true )->SetInt( *host.m_nWeight );
		if ( host.m_strCountryCodes )
			pHost->FindKey( "country_codes", true )->SetString( host.m_strCountryCodes->c_str() );
	}
	if ( pKey )
		BSignKeyValues( pHosts, nullptr, pKey );
	if ( file.m_bTamper && !file.m_vecHosts.empty() )
	{
		KeyValues *pHost = pRealms->FindKey( file.m_vecHosts[ 0 ].m_strRealm.c_str() )->GetFirstSubKey();
		std::string strName = pHost->GetName();
		strName.back() ^= 1;
		pHost->SetName( strName.c_str() );
	}
	if ( file.m_bClientInfo )
	{
		KeyValues *pInfo = pRoot->FindKey( "ClientInfo", true );
		pInfo->FindKey( "valid_until", true )->SetUint64( file.m_ulValidUntil );
		if ( file.m_strCountryCode )
			pInfo->FindKey( "ip_country_code", true )->SetString( file.m_strCountryCode->c_str() );
	}
	CUtlBuffer buf( 0, 0, CUtlBuffer::TEXT_BUFFER );
	pRoot->SaveToBuffer( buf, false );
	return std::string( reinterpret_cast< const char * >( buf.Base() ), size_t( buf.TellPut() ) );
}
