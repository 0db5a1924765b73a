// A manifest comes from whichever host answered. Any text is loaded as the updater loads it, its
// signature checked against the built-in key, and its package list read for several systems, as the
// download, apply and repair steps read it: every package path stays a plain name in the package
// directory or is left empty. With the first byte odd the tree is signed with this run's key first,
// and that signature must then hold: one that fails on the tree it was made for would refuse every
// good manifest.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/crypto/crypto.h"
#include "common/crypto/cryptokeys.h"
#include "common/crypto/kvsignature.h"
#include "kestrelexe/updaterdownload.h"
#include "kestrelexe/updatermanifest.h"
#include "kestrelexe/updaterpackagelist.h"
#include "raro1/keyvalues.h"
#include "raro1/testsupport/quietfuzz.h"

namespace
{
constexpr const char *k_pchPackageDir = "/pkg";

CECSigningPublicKey *s_pPublicKey = nullptr;
CECSigningPrivateKey *s_pPrivateKey = nullptr;

void CheckPackages( KeyValues *pManifest, const PackageSelection_t &selection )
{
	CUtlVector< UpdaterPackage_t > vecPackages;
	GetManifestPackages( pManifest, selection, k_pchPackageDir, vecPackages );
	const size_t cchDir = strlen( k_pchPackageDir );
	for ( const UpdaterPackage_t &package : vecPackages )
	{
		const char *pchPath = package.m_strPath.Get();
		if ( !pchPath || !*pchPath )
			continue;
		if ( strncmp( pchPath, k_pchPackageDir, cchDir ) != 0 || pchPath[ cchDir ] != '/' )
			abort();
		const char *pchName = pchPath + cchDir + 1;
		if ( !*pchName || strchr( pchName, '/' ) || strcmp( pchName, ".." ) == 0 || strcmp( pchName, "." ) == 0 )
			abort();
		// The size check the download step makes asks by the base name.
		uint64_t ulSize = 0;
		BGetListedPackageSize( pManifest, PackageBaseNameOfURL( pchName ).Get(), &ulSize );
	}
}
} // namespace

extern "C" int LLVMFuzzerInitialize( int *, char *** )
{
	QuietFuzzRun( "updatermanifest_fuzz" );
	s_pPublicKey = new CECSigningPublicKey;
	s_pPrivateKey = new CECSigningPrivateKey;
	CCrypto::GenerateEC25519KeyPair( s_pPublicKey, s_pPrivateKey );
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput( const uint8_t *pData, size_t cubData )
{
	if ( cubData < 1 || cubData > ( 1 << 16 ) )
		return 0;
	const bool bSign = pData[ 0 ] & 1;
	const std::string strText( reinterpret_cast< const char * >( pData + 1 ), cubData - 1 );
	KeyValuesPtr pManifest( new KeyValues( "" ) );
	if ( !pManifest->LoadFromBuffer( "manifest", strText.c_str() ) )
		return 0;

	BVerifyManifestSignature( pManifest.get() );
	CUtlString strSignature;
	BVerifyKeyValuesSignature2( pManifest.get(), s_pPublicKey, &strSignature );
	if ( bSign && BSignKeyValues( pManifest.get(), nullptr, s_pPrivateKey )
		 && !BVerifyKeyValuesSignature2( pManifest.get(), s_pPublicKey, &strSignature ) )
		abort();

	GetManifestInt( pManifest.get(), "version", 0 );
	GetManifestUint64( pManifest.get(), "version", 0 );
	for ( EOSType eOSType : { EOSType( -1 ), k_EOSTypeLinux510, k_EOSTypeWindows, k_EOSTypeMacosUnknown } )
	{
		for ( int nFlags = 0; nFlags < 4; ++nFlags )
			CheckPackages( pManifest.get(), GetPackageSelection( eOSType, nFlags & 1, nFlags & 2 ) );
	}
	return 0;
}
