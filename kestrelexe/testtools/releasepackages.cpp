// The content packages and their manifest, zipped with the project's own zip writer.
#include "kestrelexe/testtools/releasepackages.h"

#include <utime.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "common/crypto/crypto.h"
#include "common/zip/containerbuffer.h"
#include "common/zip/zipwriter.h"
#include "kestrelexe/testtools/contentfixture.h"
#include "raro1/keyvalues.h"
#include "strata/strtools_number.h"
#include "raro1/utlbuffer.h"

namespace fs = std::filesystem;

namespace
{
// Every entry carries this time, so an unchanged file looks the same in both versions.
constexpr int64_t k_nEntryTime = 1714979290;
// It goes into the bins package only when the revision is 1, so going from revision 1 to 2 takes a
// file away.
constexpr char k_szNotesText[] = "Notes that only the first version ships.\n";

// Its result is false in every case, so a caller can record the reason and fail in one return
// statement. With a null pstrError the reason is dropped.
bool BFail( std::string *pstrError, const std::string &strWhy )
{
	if ( pstrError )
		*pstrError = strWhy;
	return false;
}

// The buffer holds at most 32 bytes as 64 digits plus the terminator. A SHA-1 digest of 20 bytes
// gives 40 digits, and a SHA-256 digest of 32 bytes fills it exactly; a longer digest needs a
// larger buffer.
std::string Hex( const uint8_t *pub, size_t cub )
{
	char sz[ 2 * 32 + 1 ];
	Q_binarytohex( pub, int( cub ), sz, int( sizeof( sz ) ) );
	return sz;
}

std::string BufferText( const CUtlBuffer &buf )
{
	// The length is passed explicitly because zip and LZMA bytes contain zeros, at which a plain C
	// string would end.
	return std::string( reinterpret_cast< const char * >( buf.Base() ), size_t( buf.TellPut() ) );
}

// One zip entry: a file from disk, bytes, a directory or a link.
struct Entry_t
{
	enum EKind
	{
		k_EDisk,
		k_EBytes,
		k_EDirectory,
		k_ELink,
	};
	EKind m_eKind;
	std::string m_strName;
	std::string m_strData; // the source path, the bytes or the link text
};

// Adds the entries in the order given and stops at the first that fails. *pstrZip is assigned only
// after the archive is finished, so on failure it keeps its former value.
bool BZip( const std::vector< Entry_t > &vecEntries, std::string *pstrZip, std::string *pstrError )
{
	CUtlBuffer buf;
	CZipWriterBuffer zip;
	zip.m_bUseFixedModificationTime = true;
	zip.m_nFixedModificationTime = k_nEntryTime;
	if ( !zip.BInit( &buf ) )
		return BFail( pstrError, "cannot start a zip archive" );
	for ( const Entry_t &entry : vecEntries )
	{
		// Starts as false so that a kind without a case below is reported as a failure instead of
		// being left out silently.
		bool bOk = false;
		switch ( entry.m_eKind )
		{
		case Entry_t::k_EDisk:
			bOk = zip.BAddFileFromDisk( entry.m_strName.c_str(), entry.m_strData.c_str(), 6 );
			break;
		case Entry_t::k_EBytes:
			bOk = zip.BAddBuffer( entry.m_strName.c_str(), entry.m_strData.data(), uint32_t( entry.m_strData.size() ), 6 );
			break;
		case Entry_t::k_EDirectory:
			bOk = zip.BAddDirectory( entry.m_strName.c_str() );
			break;
		case Entry_t::k_ELink:
			// The name is where the link stands in the archive; the data is the target text stored
			// in it.
			bOk = zip.BAddSymlink( entry.m_strName.c_str(), entry.m_strData.c_str() );
			break;
		}
		if ( !bOk )
			return BFail( pstrError, "cannot add " + entry.m_strName + " to a zip archive" );
	}
	if ( !zip.BFinalize() )
		return BFail( pstrError, "cannot finish a zip archive" );
	*pstrZip = BufferText( buf );
	return true;
}
} // namespace

// Revisions 1 and 2 differ in a single digit, so both texts have the same length and only their
// content tells them apart. Run with "a b", revision 2 prints "content tool 2: a b".
std::string ReleaseToolText( int nRevision )
{
	return "#!/bin/sh\necho \"content tool " + std::to_string( nRevision ) + ": $*\"\n";
}

// Both digests and the size are taken from the bytes as served, so after the LZMA wrapping when
// bQZ holds, not from the zip inside. The SHA-1 becomes part of the file name and the SHA-256 goes
// to the manifest. Names come out as "bins_linuxarm64.zip.qz.<sha1>_<size>" or
// "client_linuxarm64.zip.<sha1>", so changed bytes also change the name.
ReleasePackage_t MakeReleasePackage( const std::string &strSection, const std::string &strZipBytes, bool bQZ )
{
	ReleasePackage_t package;
	package.m_strSection = strSection;
	package.m_bQZ = bQZ;
	if ( bQZ )
	{
		CUtlBuffer buf;
		CompressLZMABuffer( strZipBytes.data(), uint32_t( strZipBytes.size() ), buf, 1, false );
		package.m_strBytes = BufferText( buf );
	}
	else
	{
		package.m_strBytes = strZipBytes;
	}
	SHA1Digest_t sha1;
	CCrypto::GenerateSHA1Digest( package.m_strBytes.data(), package.m_strBytes.size(), &sha1 );
	const std::string strSha1 = Hex( sha1, sizeof( sha1 ) );
	package.m_strFile = bQZ ? strSection + ".zip.qz." + strSha1 + "_" + std::to_string( package.m_strBytes.size() ) : strSection + ".zip." + strSha1;
	SHA256Digest_t sha2;
	CCrypto::GenerateSHA256Digest( package.m_strBytes.data(), package.m_strBytes.size(), &sha2 );
	package.m_strSha2 = Hex( sha2, sizeof( sha2 ) );
	return package;
}

// The revision affects only the tool's text and the notes file, both in the bins package.
// *pvecPackages is replaced only once both archives are made, with the client package first and
// the bins package second.
bool BBuildReleasePackages( const SampleFixtureSources_t &sources, int nRevision, std::vector< ReleasePackage_t > *pvecPackages,
	std::string *pstrError, const std::vector< std::pair< std::string, std::string > > &vecAddedFiles )
{
	const std::string strTree = sources.m_strInstallTree;
	std::string strClientZip, strBinsZip;
	// The link's target is written relative to the archive's root, where the link itself stands.
	if ( !BZip( { { Entry_t::k_EDisk, "kestrelrtarm64/kestrelconsole.so", sources.m_strClientModule },
					{ Entry_t::k_ELink, "kestrelconsole.so", "kestrelrtarm64/kestrelconsole.so" },
					{ Entry_t::k_EDirectory, "__MACOSX", "" },
					{ Entry_t::k_EBytes, "__MACOSX/._kestrelconsole.so", "resource fork" } },
			 &strClientZip, pstrError ) )
		return false;
	std::vector< Entry_t > vecBins = { { Entry_t::k_EDisk, "linux32/duduzoziro", strTree + "/linux32/duduzoziro" },
		{ Entry_t::k_EDisk, "duduzoziro.sh", strTree + "/duduzoziro.sh" }, { Entry_t::k_EBytes, "bin/tool", ReleaseToolText( nRevision ) },
		{ Entry_t::k_EDisk, "public/kestrelbootstrapper_english.txt", strTree + "/public/kestrelbootstrapper_english.txt" } };
	if ( nRevision == 1 )
		vecBins.push_back( { Entry_t::k_EBytes, "public/notes.txt", k_szNotesText } );
	// These come after the package's own entries, whatever the revision.
	for ( const auto &[ strName, strText ] : vecAddedFiles )
		vecBins.push_back( { Entry_t::k_EBytes, strName, strText } );
	if ( !BZip( vecBins, &strBinsZip, pstrError ) )
		return false;
	*pvecPackages = { MakeReleasePackage( "client_linuxarm64", strClientZip, false ), MakeReleasePackage( "bins_linuxarm64", strBinsZip, true ) };
	return true;
}

// FindKey with true creates a missing key, so this works on an empty tree, and a section already
// there is reused with its values overwritten. The key names tell the two kinds apart: "zipqz"
// goes with "sha2qz", "file" with "sha2".
void AddReleasePackageSections( KeyValues *pManifest, const std::vector< ReleasePackage_t > &vecPackages )
{
	for ( const ReleasePackage_t &package : vecPackages )
	{
		KeyValues *pSection = pManifest->FindKey( package.m_strSection.c_str(), true );
		pSection->FindKey( package.m_bQZ ? "zipqz" : "file", true )->SetString( package.m_strFile.c_str() );
		pSection->FindKey( "size", true )->SetString( std::to_string( package.m_strBytes.size() ).c_str() );
		pSection->FindKey( package.m_bQZ ? "sha2qz" : "sha2", true )->SetString( package.m_strSha2.c_str() );
	}
}

std::string BuildReleaseManifestText( int64_t nVersion, const std::vector< ReleasePackage_t > &vecPackages, bool bSign )
{
	KeyValuesPtr pManifest( new KeyValues( "kestrel_cmd_linuxarm64" ) );
	pManifest->FindKey( "version", true )->SetString( std::to_string( nVersion ).c_str() );
	pManifest->FindKey( "ostype", true )->SetString( "linux" );
	AddReleasePackageSections( pManifest.get(), vecPackages );
	// The text is made last, from the finished tree, so that it takes in the sections added above.
	return ManifestSignedText( pManifest.get(), bSign );
}

// Writes the packages before the manifest, so a package that cannot be written ends the call
// before a manifest naming it is put in place. Packages already written stay in strDir.
bool BWriteRelease( const std::string &strDir, int64_t nVersion, const std::vector< ReleasePackage_t > &vecPackages,
	std::string *pstrError )
{
	std::error_code ec;
	// The error code is not looked at: if the directory cannot be made, the first write into it
	// fails and reports the path.
	fs::create_directories( strDir, ec );
	auto fnWrite = [ & ]( const fs::path &path, const std::string &strBytes )
	{
		std::ofstream out( path, std::ios::binary | std::ios::trunc );
		out << strBytes;
		// Closed before the check, since buffered bytes may reach the disk only now and a failure
		// to write them shows up in the stream's state.
		out.close();
		return out.good() || BFail( pstrError, "cannot write " + path.string() );
	};
	for ( const ReleasePackage_t &package : vecPackages )
	{
		if ( !fnWrite( fs::path( strDir ) / package.m_strFile, package.m_strBytes ) )
			return false;
	}
	const fs::path manifest = fs::path( strDir ) / "kestrel_cmd_linuxarm64";
	if ( !fnWrite( manifest, BuildReleaseManifestText( nVersion, vecPackages ) ) )
		return false;
	// The host's Last-Modified, and its answer to If-Modified-Since, follow the version.
	struct utimbuf times = { time_t( nVersion ), time_t( nVersion ) };
	// This has to follow the write, which would otherwise set the modification time to the
	// present.
	return utime( manifest.c_str(), &times ) == 0 || BFail( pstrError, "cannot set the time of " + manifest.string() );
}
