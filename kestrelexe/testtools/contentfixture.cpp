// The signed test content: keys from testtools/testkeys/, manifests with their packages and hosts caches.
#include "kestrelexe/testtools/contentfixture.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "common/clientupdatehostscache/clientupdatehostscache.h"
#include "raro1/utlbuffer.h"
#include "kestrelexe/testtools/releasepackages.h"
#include "kestrelexe/updaterfilelocations.h"

namespace fs = std::filesystem;

namespace
{
// Builds package manifests and hosts caches as KeyValues text, signs them with keys read from the
// test key directory and writes them to disk. For a content host, each source directory is zipped
// in a child process, passed through MakeReleasePackage and entered in a tree whose sections the
// manifest copies. The manifest is written after its packages, and its file time is set last.
// Write failures return false, with a reason stored through BFail when the caller gave a string.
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
	// Closing before good() is tested flushes the buffer, so an error in the last write, such as a
	// full disk, still counts.
	out.close();
	return out.good() ? true : BFail( pstrError, "cannot write " + path.string() );
}

// The zip program's archive of everything under strSourceDir (links stored as links, no extra
// attributes), or false.
bool BZipDirectory( const std::string &strSourceDir, std::string *pstrZip, std::string *pstrError )
{
	char szTemp[] = "/tmp/kestrel_fixture_zip_XXXXXX";
	const int fdTemp = mkstemp( szTemp );
	if ( fdTemp < 0 )
		return BFail( pstrError, "cannot make a temporary file" );
	close( fdTemp );
	unlink( szTemp );
	const std::string strZip = std::string( szTemp ) + ".zip";
	const pid_t pid = fork();
	if ( pid == 0 )
	{
		// Changing directory makes the archive's names relative to the source directory; the zip
		// path is absolute, so it is unaffected. _exit leaves the stdio buffers copied from the
		// parent unflushed, and 127 reaches the parent as a failure.
		if ( chdir( strSourceDir.c_str() ) != 0 )
			_exit( 127 );
		execl( KESTREL_FIXTURE_ZIP, KESTREL_FIXTURE_ZIP, "-y", "-r", "-q", "-X", strZip.c_str(), ".", static_cast< char * >( nullptr ) );
		_exit( 127 );
	}
	int nStatus = 0;
	// pid < 0 is tested first because waitpid( -1 ) would wait for any child. Death by a signal
	// fails WIFEXITED, so only a normal exit with status 0 passes.
	if ( pid < 0 || waitpid( pid, &nStatus, 0 ) != pid || !WIFEXITED( nStatus ) || WEXITSTATUS( nStatus ) != 0 )
	{
		unlink( strZip.c_str() );
		return BFail( pstrError, "zip failed on " + strSourceDir );
	}
	std::ifstream in( strZip, std::ios::binary );
	pstrZip->assign( std::istreambuf_iterator< char >( in ), std::istreambuf_iterator< char >() );
	unlink( strZip.c_str() );
	return !pstrZip->empty() ? true : BFail( pstrError, "zip wrote nothing for " + strSourceDir );
}

// Writes the package beside the manifest and adds its entry to pSections.
bool BWriteContentPackage( const std::string &strDir, const ContentPackage_t &package, KeyValues *pSections, std::string *pstrError )
{
	std::string strZip;
	if ( !BZipDirectory( package.m_strSourceDir, &strZip, pstrError ) )
		return false;
	// Section "bins" with sub "linux" gives the base name "bins_linux" and the entry bins/linux;
	// without a sub both are "bins". FindKey with true finds or creates, so packages sharing a
	// section end up under one key.
	const std::string strBase = package.m_strSub.empty() ? package.m_strSection : package.m_strSection + "_" + package.m_strSub;
	KeyValues *pSection = pSections->FindKey( package.m_strSection.c_str(), true );
	KeyValues *pEntry = package.m_strSub.empty() ? pSection : pSection->FindKey( package.m_strSub.c_str(), true );
	const ReleasePackage_t made = MakeReleasePackage( strBase, strZip, package.m_bQZ );
	if ( package.m_bQZ )
	{
		pEntry->FindKey( "zipqz", true )->SetString( made.m_strFile.c_str() );
		pEntry->FindKey( "sha2qz", true )->SetString( made.m_strSha2.c_str() );
	}
	else
	{
		pEntry->FindKey( "file", true )->SetString( made.m_strFile.c_str() );
		pEntry->FindKey( "size", true )->SetString( std::to_string( made.m_strBytes.size() ).c_str() );
		pEntry->FindKey( "sha2", true )->SetString( made.m_strSha2.c_str() );
	}
	return BWriteText( fs::path( strDir ) / made.m_strFile, made.m_strBytes, pstrError );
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
	// Indexed by the universe's value, so the names must stay in enum order. The check below uses
	// the enum's limits, not the array's length: a universe added to the enum needs an entry here.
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

std::string BuildManifestText( const std::string &strName, const ManifestContent_t &content, KeyValues *pPackageSections )
{
	KeyValuesPtr pManifest( new KeyValues( strName.c_str() ) );
	if ( content.m_nVersion )
		pManifest->FindKey( "version", true )->SetString( std::to_string( *content.m_nVersion ).c_str() );
	if ( !content.m_strOSType.empty() )
		pManifest->FindKey( "ostype", true )->SetString( content.m_strOSType.c_str() );
	// Copies go into the manifest, so pPackageSections keeps its own nodes and the walk along them
	// is not disturbed.
	for ( KeyValues *pSection = pPackageSections ? pPackageSections->GetFirstSubKey() : nullptr; pSection; pSection = pSection->GetNextKey() )
		pManifest->AddSubKey( pSection->MakeCopy() );
	CECSigningPrivateKey key;
	if ( content.m_bSign && BLoadTestSigningKey( "manifest", &key ) )
		BSignKeyValues( pManifest.get(), nullptr, &key );
	// Added after signing, so the signature does not cover this key. ManifestSignedText gets false
	// below for the same reason: signing again would cover the change.
	if ( content.m_bTamper )
		pManifest->FindKey( "tampered", true )->SetString( "1" );
	return ManifestSignedText( pManifest.get(), false );
}

bool BWriteContentManifest( const std::string &strDir, const std::string &strSuffix, const ManifestContent_t &content,
	std::string *pstrError )
{
	const std::string strName = "kestrel_cmd_" + strSuffix;
	const fs::path path = fs::path( strDir ) / strName;
	// Only a holder: BuildManifestText copies its children, so the name "packages" does not reach
	// the manifest.
	KeyValuesPtr pSections( new KeyValues( "packages" ) );
	for ( const ContentPackage_t &package : content.m_vecPackages )
	{
		if ( !BWriteContentPackage( strDir, package, pSections.get(), pstrError ) )
			return false;
	}
	if ( !BWriteText( path, BuildManifestText( strName, content, pSections.get() ), pstrError ) )
		return false;
	if ( content.m_nVersion )
	{
		// The content host's Last-Modified, and the answer to If-Modified-Since, follow the version.
		struct utimbuf times = { time_t( *content.m_nVersion ), time_t( *content.m_nVersion ) };
		// Has to follow the write, which sets the time to now. Version 1000 becomes 1000 seconds
		// after the epoch.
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
	// stem() drops the extension, so "kestrel_cmd_linuxarm64.manifest" gets a top-level section
	// named "kestrel_cmd_linuxarm64".
	return BWriteText( szPath, BuildManifestText( fs::path( szPath ).stem().string(), content ), pstrError );
}

bool BWriteContentHostsCache( const std::string &strDir, EUniverse eFileUniverse, EUniverse eSigner, const HostsCacheFile_t &file,
	std::string *pstrError )
{
	CECSigningPrivateKey key;
	// The signer is chosen apart from the universe in the file name, so a cache can carry another
	// universe's signature. A key that does not load becomes a null pointer below, not an error.
	const bool bKey = BLoadTestHostsListKey( eSigner, &key );
	const fs::path path = fs::path( strDir ) / CClientUpdateHostsCache::GetHostsCacheFileName( eFileUniverse ).Get();
	return BWriteText( path, BuildHostsCacheText( file, bKey ? &key : nullptr ), pstrError );
}
