// The signed test content: keys from testtools/testkeys/, manifests and hosts caches.
#include "kestrelexe/testtools/contentfixture.h"

#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "common/clientupdatehostscache/clientupdatehostscache.h"
#include "kestrelexe/updaterfilelocations.h"

namespace fs = std::filesystem;

namespace
{
bool BFail( std::string *pstrError, const std::string &strWhy )
{
	if ( pstrError )
		*pstrError = strWhy;
	return false;
}

bool BWriteText( const fs::path &path, const std::string &strText, std::string *pstrError )
{
	std::error_code ec;
	fs::create_directories( path.parent_path(), ec );
	std::ofstream out( path, std::ios::binary | std::ios::trunc );
	out << strText;
	out.close();
	return out.good() ? true : BFail( pstrError, "cannot write " + path.string() );
}
} // namespace

bool BLoadTestSigningKey( const char *pchName, CECSigningPrivateKey *pKey )
{
	std::ifstream in( std::string( KESTREL_FIXTURE_TEST_KEYS ) + "/" + pchName + ".key" );
	std::string strHex;
	in >> strHex;
	return !strHex.empty() && pKey->SetFromHexEncodedString( strHex.c_str() );
}

bool BLoadTestHostsListKey( EUniverse eUniverse, CECSigningPrivateKey *pKey )
{
	const char *rgpchNames[] = { nullptr, "hosts_public", "hosts_beta", "hosts_internal", "hosts_dev" };
	if ( eUniverse <= k_EUniverseInvalid || eUniverse >= k_EUniverseMax )
		return false;
	return BLoadTestSigningKey( rgpchNames[ eUniverse ], pKey );
}

std::string ManifestSignedText( KeyValues *pManifest, bool bSign )
{
	CECSigningPrivateKey key;
	if ( bSign && BLoadTestSigningKey( "manifest", &key ) )
		BSignKeyValues( pManifest, nullptr, &key );
	CUtlBuffer buf( 0, 0, CUtlBuffer::TEXT_BUFFER );
	pManifest->SaveToBuffer( buf, true );
	return std::string( reinterpret_cast< const char * >( buf.Base() ), size_t( buf.TellPut() ) );
}

std::string BuildManifestText( const std::string &strName, const ManifestContent_t &content )
{
	KeyValuesPtr pManifest( new KeyValues( strName.c_str() ) );
	if ( content.m_nVersion )
		pManifest->FindKey( "version", true )->SetString( std::to_string( *content.m_nVersion ).c_str() );
	if ( !content.m_strOSType.empty() )
		pManifest->FindKey( "ostype", true )->SetString( content.m_strOSType.c_str() );
	CECSigningPrivateKey key;
	if ( content.m_bSign && BLoadTestSigningKey( "manifest", &key ) )
		BSignKeyValues( pManifest.get(), nullptr, &key );
	if ( content.m_bTamper )
		pManifest->FindKey( "tampered", true )->SetString( "1" );
	return ManifestSignedText( pManifest.get(), false );
}

bool BWriteContentManifest( const std::string &strDir, const std::string &strSuffix, const ManifestContent_t &content,
	std::string *pstrError )
{
	const std::string strName = "kestrel_cmd_" + strSuffix;
	const fs::path path = fs::path( strDir ) / strName;
	if ( !BWriteText( path, BuildManifestText( strName, content ), pstrError ) )
		return false;
	if ( content.m_nVersion )
	{
		// The content host's Last-Modified, and the answer to If-Modified-Since, follow the version.
		struct utimbuf times = { time_t( *content.m_nVersion ), time_t( *content.m_nVersion ) };
		if ( utime( path.c_str(), &times ) != 0 )
			return BFail( pstrError, "cannot set the time of " + path.string() );
	}
	return true;
}

bool BWriteInstalledManifest( const std::string &strInstDir, const char *pchClientBeta, const ManifestContent_t &content,
	std::string *pstrError )
{
	char szPath[ k_cchUpdaterPath ];
	GetInstalledManifestPath( szPath, sizeof( szPath ), strInstDir.c_str(), pchClientBeta );
	return BWriteText( szPath, BuildManifestText( fs::path( szPath ).stem().string(), content ), pstrError );
}

bool BWriteContentHostsCache( const std::string &strDir, EUniverse eFileUniverse, EUniverse eSigner, const HostsCacheFile_t &file,
	std::string *pstrError )
{
	CECSigningPrivateKey key;
	const bool bKey = BLoadTestHostsListKey( eSigner, &key );
	const fs::path path = fs::path( strDir ) / CClientUpdateHostsCache::GetHostsCacheFileName( eFileUniverse ).Get();
	return BWriteText( path, BuildHostsCacheText( file, bKey ? &key : nullptr ), pstrError );
}
