// The apply's package list and the streamed package digest check.
#include "kestrelexe/updaterpackagelist.h"

#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "kestrelexe/updaterfileops.h"
#include "strata/strtools.h"

namespace
{
bool BHexDigestMatches( const unsigned char *pubDigest, unsigned int cubDigest, const char *pchExpectedHex )
{
	// SHA-256 gives 32 bytes, so only a text of 64 digits can match it; a shortened or padded
	// digest fails here.
	if ( strlen( pchExpectedHex ) != cubDigest * 2 )
		return false;
	char szHex[ 2 * EVP_MAX_MD_SIZE + 1 ];
	// Each pass writes two digits and a terminator that the next pass overwrites; the bytes 0x0a
	// 0xff give "0aff".
	for ( unsigned int i = 0; i < cubDigest; ++i )
		snprintf( szHex + 2 * i, 3, "%02x", pubDigest[ i ] );
	return Q_stricmp( szHex, pchExpectedHex ) == 0;
}

// The SHA-1 a package's file name carries after its last '.', as hexadecimal text; null when none.
const char *NameSha1Hex( const char *pchFileName )
{
	const char *pchDot = strrchr( pchFileName ? pchFileName : "", '.' );
	// 41 is the dot plus 40 hexadecimal digits. A longer tail passes too, and the CPackageDigest
	// constructor keeps its first 40 characters.
	if ( !pchDot || strlen( pchDot ) < 41 )
		return nullptr;
	return pchDot + 1;
}
} // namespace

int GetManifestPackages( KeyValues *pManifest, const PackageSelection_t &selection, const char *pchPackageDir,
	CUtlVector< UpdaterPackage_t > &vecPackages )
{
	CUtlVector< CUtlString > vecPaths, vecDigests;
	CUtlVector< uint64_t > vecSizes;
	// The three vectors run in parallel: index i is the same package in each.
	GetPackageFilesInManifest( pManifest, selection, pchPackageDir, vecPaths, &vecDigests, vecSizes );
	const size_t cchDir = strlen( pchPackageDir );
	for ( int i = 0; i < vecPaths.Count(); ++i )
	{
		UpdaterPackage_t &package = vecPackages[ vecPackages.Append( UpdaterPackage_t() ) ];
		// Skips the directory and its slash: with "/x/package" (10 characters) the name in
		// "/x/package/a.zip" starts at 11. The clamp keeps a shorter path from being read past its
		// terminator.
		const char *pchName = vecPaths[ i ].Get() + std::min( cchDir + 1, size_t( vecPaths[ i ].Length() ) );
		// Only a plain name stays in the package directory.
		if ( BIsSafeUpdaterPath( pchName ) && !strchr( pchName, '/' ) )
			package.m_strPath = vecPaths[ i ];
		package.m_strDigest = vecDigests[ i ];
		package.m_ulSize = vecSizes[ i ];
		package.m_bLZMA = Q_stristr( pchName, ".qz" ) != nullptr;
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
	// Without an expected digest or a working context the object starts out failed: Update then
	// does nothing and BMatches answers false.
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
	// A finished context takes no more data, so a second call answers false even when the first
	// one matched.
	m_bFailed = true;
	return BHexDigestMatches( rgubDigest, cubDigest, m_strExpected.Get() );
}

bool BCheckPackageDigestOfFile( const char *pchFileName, const char *pchExpectedSha256Hex, int fd )
{
	CPackageDigest digest( pchFileName, pchExpectedSha256Hex );
	constexpr size_t k_cubChunk = 1 << 20;
	std::unique_ptr< unsigned char[] > pubChunk( new unsigned char[ k_cubChunk ] );
	uint64_t cubTotal = 0;
	for ( ;; )
	{
		// The offset comes from cubTotal and the descriptor's own position is neither used nor
		// moved, so hashing starts at the first byte wherever that position stood.
		const ssize_t cubRead = pread( fd, pubChunk.get(), k_cubChunk, off_t( cubTotal ) );
		if ( cubRead < 0 )
			return false;
		if ( cubRead == 0 )
			break;
		digest.Update( pubChunk.get(), size_t( cubRead ) );
		cubTotal += uint64_t( cubRead );
	}
	return digest.BMatches();
}
