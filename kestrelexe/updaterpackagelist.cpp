// The package list of a manifest and the package digest checks.
#include "kestrelexe/updaterpackagelist.h"

#include <unistd.h>

#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "common/enum_names/enum_names.h"
#include "kestrelexe/updaterfileops.h"
#include "raro1/keyvalues.h"
#include "raro1/ostype.h"
#include "strata/strtools.h"
#include "zuza0/platform.h"

namespace
{
const char *SectionString( KeyValues *pSection, const char *pchKey, const char *pchDefault )
{
	KeyValues *pKey = pSection->FindKey( pchKey );
	return pKey ? pKey->GetString( pchDefault ) : pchDefault;
}

void AddPackageFile( KeyValues *pEntry, const char *pchPackageDir, int32_t nSortKey, CUtlVector< UpdaterPackage_t > &vecPackages )
{
	const char *pchZipQZ = SectionString( pEntry, "zipqz", "" );
	const char *pchFile = *pchZipQZ ? pchZipQZ : SectionString( pEntry, "file", "" );
	if ( !*pchFile )
		return;
	UpdaterPackage_t &package = vecPackages[ vecPackages.Append( UpdaterPackage_t() ) ];
	// Only a plain name stays in the package directory; any other leaves the path empty, which no
	// package is ever found at.
	if ( BIsSafeUpdaterPath( pchFile ) && !strchr( pchFile, '/' ) )
	{
		package.m_strPath.Format( "%s/%s", pchPackageDir, pchFile );
		package.m_strPath.Replace( "\\", "/" );
	}
	package.m_strDigest.SetValue( SectionString( pEntry, *pchZipQZ ? "sha2qz" : "sha2", "" ) );
	if ( *pchZipQZ )
	{
		const char *pchUnderscore = strrchr( pchZipQZ, '_' );
		package.m_ulSize = pchUnderscore ? strtoull( pchUnderscore + 1, nullptr, 10 ) : 0;
	}
	else
	{
		package.m_ulSize = strtoull( SectionString( pEntry, "size", "0" ), nullptr, 10 );
	}
	package.m_nSortKey = nSortKey;
}

bool BHexDigestMatches( const unsigned char *pubDigest, unsigned int cubDigest, const char *pchExpectedHex )
{
	if ( strlen( pchExpectedHex ) != cubDigest * 2 )
		return false;
	char szHex[ 2 * EVP_MAX_MD_SIZE + 1 ];
	for ( unsigned int i = 0; i < cubDigest; ++i )
		snprintf( szHex + 2 * i, 3, "%02x", pubDigest[ i ] );
	return Q_stricmp( szHex, pchExpectedHex ) == 0;
}

// The SHA-1 a package's file name carries after its last '.', as hexadecimal text; null when none.
const char *NameSha1Hex( const char *pchFileName )
{
	const char *pchDot = strrchr( pchFileName ? pchFileName : "", '.' );
	if ( !pchDot || strlen( pchDot ) < 41 )
		return nullptr;
	return pchDot + 1;
}

} // namespace

const char *PackageFileName( const char *pchPath )
{
	const char *pchSlash = strrchr( pchPath, '/' );
	return pchSlash ? pchSlash + 1 : pchPath;
}

int GetPackageFilesInManifest( KeyValues *pManifest, const char *pchPackageDir, CUtlVector< UpdaterPackage_t > &vecPackages,
	EOSType eOSType )
{
	if ( eOSType == EOSType( -1 ) )
		eOSType = GetOSType();
	const bool b64Bit = Plat_Is64BitOS();
	for ( KeyValues *pSection = pManifest ? pManifest->GetFirstSubKey() : nullptr; pSection; pSection = pSection->GetNextKey() )
	{
		if ( pSection->GetFirstSubKey() == nullptr )
			continue; // "version" and the other top-level values
		KeyValues *pChosen = nullptr;
		for ( int nType = int( eOSType ); nType >= int( k_EOSTypeLinuxUnknown ) && !pChosen; --nType )
		{
			const char *pchName = EOSType_Name( EOSType( nType ) );
			if ( !pchName )
				continue;
			if ( b64Bit )
				pChosen = pSection->FindKey( CUtlString::FromFormat( "%s-64", pchName ).Get() );
			if ( !pChosen )
				pChosen = pSection->FindKey( pchName );
		}
		KeyValues *pEntry = pChosen ? pChosen : pSection;
		const int32_t nSortKey = *SectionString( pEntry, "zipqz", "" ) ? atoi( SectionString( pEntry, "size", "0" ) ) : 0;
		AddPackageFile( pEntry, pchPackageDir, nSortKey, vecPackages );
	}
	return vecPackages.Count();
}

CPackageDigest::CPackageDigest( const char *pchFileName, const char *pchExpectedSha256Hex )
{
	const bool bSha256 = pchExpectedSha256Hex && *pchExpectedSha256Hex;
	const char *pchExpected = bSha256 ? pchExpectedSha256Hex : NameSha1Hex( pchFileName );
	if ( pchExpected )
		m_strExpected.SetValue( bSha256 ? pchExpected : std::string( pchExpected, 40 ).c_str() );
	m_pCtx = EVP_MD_CTX_new();
	m_bFailed = !pchExpected || !m_pCtx || !EVP_DigestInit_ex( m_pCtx, bSha256 ? EVP_sha256() : EVP_sha1(), nullptr );
}

CPackageDigest::~CPackageDigest()
{
	EVP_MD_CTX_free( m_pCtx );
}

void CPackageDigest::Update( const void *pData, size_t cubData )
{
	if ( !m_bFailed && !EVP_DigestUpdate( m_pCtx, pData, cubData ) )
		m_bFailed = true;
}

bool CPackageDigest::BMatches()
{
	unsigned char rgubDigest[ EVP_MAX_MD_SIZE ];
	unsigned int cubDigest = 0;
	if ( m_bFailed || !EVP_DigestFinal_ex( m_pCtx, rgubDigest, &cubDigest ) )
		return false;
	m_bFailed = true;
	return BHexDigestMatches( rgubDigest, cubDigest, m_strExpected.Get() );
}

bool BCheckPackageDigest( const char *pchFileName, const char *pchExpectedSha256Hex, const void *pData, uint64_t cubData )
{
	CPackageDigest digest( pchFileName, pchExpectedSha256Hex );
	digest.Update( pData, size_t( cubData ) );
	return digest.BMatches();
}

bool BCheckPackageDigestOfFile( const char *pchFileName, const char *pchExpectedSha256Hex, int fd, uint64_t *pcubFile )
{
	CPackageDigest digest( pchFileName, pchExpectedSha256Hex );
	constexpr size_t k_cubChunk = 1 << 20;
	std::unique_ptr< unsigned char[] > pubChunk( new unsigned char[ k_cubChunk ] );
	uint64_t cubTotal = 0;
	for ( ;; )
	{
		const ssize_t cubRead = pread( fd, pubChunk.get(), k_cubChunk, off_t( cubTotal ) );
		if ( cubRead < 0 )
			return false;
		if ( cubRead == 0 )
			break;
		digest.Update( pubChunk.get(), size_t( cubRead ) );
		cubTotal += uint64_t( cubRead );
	}
	if ( pcubFile )
		*pcubFile = cubTotal;
	return digest.BMatches();
}
