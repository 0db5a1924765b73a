// The package side of the download step: which entries a manifest's sections give for a system, the
// size and digest checks of a downloaded package, its base name, and the save beside its name.
#include "kestrelexe/updaterdownload.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/crypto/crypto.h"
#include "common/enum_names/enum_names.h"
#include "common/httpclient/httpclient.h"
#include "common/httpclient/httpclientresponse.h"
#include "common/httpclient/httprequesthandle.h"
#include "kestrelexe/packagedownloadsink.h"
#include "kestrelexe/testupdater/packagefixture.h"
#include "kestrelexe/testupdater/updaterclient.h"
#include "kestrelexe/testupdater/updatertestscope.h"
#include "kestrelexe/updatertemporaries.h"
#include "raro1/keyvalues.h"
#include "raro1/sha1.h"
#include "raro1/testsupport/replacementfault.h"
#include "raro1/testsupport/scratchdir.h"
#include "raro1/utlbuffer.h"
#include "strata/strtools_number.h"

namespace
{
KeyValuesPtr ParseManifest( const char *pchText )
{
	KeyValuesPtr pManifest( new KeyValues( "manifest" ) );
	EXPECT_TRUE( pManifest->LoadFromBuffer( "manifest", pchText ) );
	return pManifest;
}

// The names (after the package directory) that the selection takes. The directory's name holds a
// backslash, which is part of it: the paths keep it.
std::vector< std::string > NamesFor( KeyValues *pManifest, const PackageSelection_t &selection, std::vector< uint64_t > *pSizes = nullptr,
	std::vector< std::string > *pDigests = nullptr )
{
	CUtlVector< CUtlString > vecPaths, vecDigests;
	CUtlVector< uint64_t > vecSizes;
	const std::string strDir = "/pkg\\dir/";
	GetPackageFilesInManifest( pManifest, selection, "/pkg\\dir", vecPaths, &vecDigests, vecSizes );
	std::vector< std::string > vecNames;
	for ( int i = 0; i < vecPaths.Count(); ++i )
	{
		std::string strPath = vecPaths[ i ].Get();
		EXPECT_EQ( strPath.rfind( strDir, 0 ), 0u ) << strPath;
		vecNames.push_back( strPath.substr( strDir.size() ) );
		if ( pSizes )
			pSizes->push_back( vecSizes[ i ] );
		if ( pDigests )
			pDigests->push_back( vecDigests[ i ].Get() );
	}
	return vecNames;
}

const char k_szWalkManifest[] = R"(manifest
{
	"version" "5"
	"client"
	{
		"linux6x-64" { "file" "client_linux6x-64.zip.1" "size" "1" }
		"linux" { "file" "client_linux.zip.2" "size" "2" }
	}
	"flat" { "file" "flat.zip.3" "size" "3" "sha2" "ab" }
	"packed" { "file" "packed.zip.4" "size" "4" "sha2" "cd" "zipqz" "packed.zip.qz.5_1234" "sha2qz" "ef" }
	"nameless" { "size" "9" }
})";
} // namespace

TEST( UpdaterPackageList, TheWalkTakesTheNewestFittingSubSections )
{
	KeyValuesPtr pManifest = ParseManifest( k_szWalkManifest );
	struct Case_t
	{
		const char *m_pchName;
		PackageSelection_t m_selection;
		std::vector< std::string > m_vecClient; // what the "client" section gives
	};
	const EOSType eLinux6x = EOSType_FromName( "linux6x" );
	const EOSType eLinux5x = EOSType_FromName( "linux5x" );
	const Case_t cases[] = {
		{ "linux6x, 64-bit", { eLinux6x, true, false, false }, { "client_linux6x-64.zip.1" } },
		{ "linux6x, 32-bit", { eLinux6x, false, false, false }, { "client_linux.zip.2" } },
		{ "linux5x", { eLinux5x, true, false, false }, { "client_linux.zip.2" } },
		{ "linux6x, -allosarches", { eLinux6x, true, false, true }, { "client_linux6x-64.zip.1", "client_linux.zip.2" } },
		{ "linux5x, -allosvers", { eLinux5x, true, true, false }, { "client_linux6x-64.zip.1", "client_linux.zip.2" } },
		{ "below every Linux", { EOSType( -204 ), true, false, false }, {} },
	};
	for ( const Case_t &c : cases )
	{
		SCOPED_TRACE( c.m_pchName );
		std::vector< std::string > vecExpected = c.m_vecClient;
		// A section without sub-sections is its own entry; one that names no file gives nothing.
		vecExpected.insert( vecExpected.end(), { "flat.zip.3", "packed.zip.qz.5_1234" } );
		EXPECT_EQ( NamesFor( pManifest.get(), c.m_selection ), vecExpected );
	}

	std::vector< uint64_t > vecSizes;
	std::vector< std::string > vecDigests;
	NamesFor( pManifest.get(), { eLinux6x, true, false, false }, &vecSizes, &vecDigests );
	EXPECT_EQ( vecSizes, ( std::vector< uint64_t >{ 1, 3, 1234 } ) ) << "a packed entry's size is in its name";
	EXPECT_EQ( vecDigests, ( std::vector< std::string >{ "", "ab", "ef" } ) );
}

TEST( UpdaterPackageList, ANameWithBackslashesNamesTheFileAtTheSlashedPathInThePackageFolder )
{
	// The manifest's names may use either slash, and keep meaning the same file.
	KeyValuesPtr pManifest = ParseManifest( R"(manifest
{
	"version" "5"
	"nested" { "file" "sub\x.zip.1" "size" "1" }
})" );
	const PackageSelection_t selection = { EOSType_FromName( "linux6x" ), true, false, false };
	EXPECT_EQ( NamesFor( pManifest.get(), selection ), std::vector< std::string >{ "sub/x.zip.1" } );
}

TEST( UpdaterPackageChecks, TheListedSizeOfASectionOrSubSection )
{
	KeyValuesPtr pManifest = ParseManifest( k_szWalkManifest );
	struct Case_t
	{
		const char *m_pchBaseName;
		uint64_t m_unSize;
		bool m_bMatch;
	};
	const Case_t cases[] = {
		{ "flat", 3, true },
		{ "flat", 4, false },
		{ "client_linux", 2, true },
		{ "client_linux6x-64", 1, true },
		{ "client_linux6x-64", 2, false },
		{ "packed", 1234, true },
		{ "packed", 4, false },
		{ "client_linux7x", 2, false },
		{ "nosuch", 0, false },
		{ "nameless", 9, true },
	};
	for ( const Case_t &c : cases )
		EXPECT_EQ( BCheckPackageFileSize( pManifest.get(), c.m_pchBaseName, c.m_unSize ), c.m_bMatch ) << c.m_pchBaseName << " " << c.m_unSize;
}

TEST( UpdaterPackageChecks, TheDigestComesFromTheNameOrTheManifest )
{
	// A body whose SHA-1 ends in a 0 digit, so a name one digit short would match if the terminator
	// were decoded as that digit.
	std::string strBody;
	std::string strSha1;
	for ( int i = 0;; ++i )
	{
		strBody = "package body " + std::to_string( i );
		strSha1 = SHA1HexOfText( strBody );
		if ( strSha1.back() == '0' )
			break;
	}
	SHA256Digest_t sha256;
	CCrypto::GenerateSHA256Digest( strBody.data(), strBody.size(), &sha256 );
	char szSha256[ 65 ];
	Q_binarytohex( sha256, sizeof( sha256 ), szSha256, sizeof( szSha256 ) );
	std::string strSha256Upper = szSha256;
	for ( char &ch : strSha256Upper )
		ch = char( toupper( ch ) );
	std::string strOtherSha1 = strSha1;
	strOtherSha1[ 0 ] = strOtherSha1[ 0 ] == 'a' ? 'b' : 'a';

	struct Case_t
	{
		const char *m_pchName;
		std::string m_strFileName;
		std::string m_strSha256;
		bool m_bMatch;
	};
	const Case_t cases[] = {
		{ "name's SHA-1", "pkg.zip." + strSha1, "", true },
		{ "upper-case SHA-1", "pkg.zip." + std::string( strSha1 ).replace( 0, 40, [ & ] { std::string s = strSha1; for ( char &ch : s ) ch = char( toupper( ch ) ); return s; }() ), "", true },
		{ "packed form", "pkg.zip.qz." + strSha1 + "_1234", "", true },
		{ "39 digits", "pkg.zip." + strSha1.substr( 0, 39 ), "", false },
		{ "not hex", "pkg.zip.zz" + strSha1.substr( 2 ), "", false },
		{ "other SHA-1", "pkg.zip." + strOtherSha1, "", false },
		{ "no dot", "pkgzip" + strSha1, "", false },
		{ "SHA-256, any case", "pkg.zip.whatever", strSha256Upper, true },
		{ "wrong SHA-256", "pkg.zip." + strSha1, std::string( 64, '0' ), false },
	};
	for ( const Case_t &c : cases )
	{
		SCOPED_TRACE( c.m_pchName );
		EXPECT_EQ( BCheckPackageDigest( c.m_strFileName.c_str(), c.m_strSha256.c_str(), strBody.data(), uint32_t( strBody.size() ) ),
			c.m_bMatch );
	}
}

TEST( UpdaterPackageChecks, BaseNamesAreTheFileNameBeforeZip )
{
	EXPECT_STREQ( PackageBaseNameOfURL( "/client/client_linuxarm64.zip.0123" ).Get(), "client_linuxarm64" );
	EXPECT_STREQ( PackageBaseNameOfURL( "/a.zip.b/c_linux6x.zip.qz.12_5" ).Get(), "c_linux6x" );
	EXPECT_STREQ( PackageBaseNameOfURL( "plain" ).Get(), "plain" );
	EXPECT_EQ( PackageBaseNameOfURL( ( "/" + std::string( 5000, 'n' ) + ".zip.1" ).c_str() ).Length(), 4095u );
}

// Feeds the sink one answer as the client does: the head, then the body in two pieces.
static void FeedSink( CPackageDownloadSink *pSink, int nStatus, const std::string &strBody )
{
	CHTTPClient *pClient = NewUpdaterTestHTTPClient();
	CHTTPClientRequest *pRequest = new CHTTPClientRequest( k_EHTTPMethodGET, "127.0.0.1:1", "/client/pkg.zip.1", false );
	CHTTPRequestHandle *pHandle = new CHTTPRequestHandle( pRequest, pClient, nullptr );
	pHandle->m_pResponse->SetStatusCode( EHTTPStatusCode( nStatus ) );
	pSink->OnHeadersReceived( pHandle, pHandle->m_pResponse->GetResponseHeaders() );
	for ( const std::string &strPiece : { strBody.substr( 0, strBody.size() / 2 ), strBody.substr( strBody.size() / 2 ) } )
	{
		CUtlBuffer buf;
		buf.Put( strPiece.data(), int( strPiece.size() ) );
		pSink->OnStreamingDataReceived( pHandle, buf );
	}
	pHandle->Release();
	pRequest->Release();
	delete pClient;
}

static int CountRegularFiles( const std::string &strDir )
{
	int cEntries = 0;
	for ( const auto &entry : std::filesystem::recursive_directory_iterator( strDir ) )
		cEntries += entry.is_regular_file() ? 1 : 0;
	return cEntries;
}

TEST( UpdaterPackageSink, TheNameAppearsOnlyOnCommitAndNoTemporaryOutlivesTheSink )
{
	const std::string strBody = "package bytes";
	struct Case_t
	{
		const char *m_pchName;
		const char *m_pchTarget;   // in the scratch directory
		std::vector< std::pair< int, std::string > > m_vecAnswers; // heads and bodies, in order
		bool m_bCommit;            // committed (else released as it is)
		bool m_bWritten, m_bCommitted;
		int m_cFilesBefore, m_cFilesAfter; // before the commit or release, and after
		const char *m_pchFault;    // the fault seam while the answers arrive ("enospc:..."), or none
		int m_nWriteError;         // once committed or before the release
	};
	const Case_t rgCases[] = {
		{ "whole body", "pkg", { { 200, strBody } }, true, true, true, 1, 1, nullptr, 0 },
		{ "a resent request starts over", "pkg", { { 200, "half a bo" }, { 200, strBody } }, true, true, true, 1, 1, nullptr, 0 },
		{ "not committed", "pkg", { { 200, strBody } }, false, true, false, 1, 0, nullptr, 0 },
		{ "an error answer writes nothing", "pkg", { { 404, strBody } }, true, false, false, 0, 0, nullptr, 0 },
		{ "a directory in the way", "blocked", { { 200, strBody } }, true, true, false, 1, 0, nullptr, EISDIR },
		{ "a missing directory", "missing/pkg", { { 200, strBody } }, true, false, false, 0, 0, nullptr, ENOENT },
		// The temporary goes with the first failed write, not once the rest of the body came.
		{ "a full disk", "pkg", { { 200, strBody } }, true, false, false, 0, 0, "enospc:write", ENOSPC },
		{ "a resent request after a failed write starts over", "pkg", { { 200, "half a bo" }, { 200, strBody } }, true, true, true, 1, 1,
			"enospc:1", 0 },
	};
	for ( const Case_t &c : rgCases )
	{
		SCOPED_TRACE( c.m_pchName );
		CScratchDir dir;
		ASSERT_TRUE( dir.IsValid() );
		ASSERT_EQ( mkdir( dir.Path( "blocked" ).c_str(), 0755 ), 0 );
		const std::string strTarget = dir.Path( c.m_pchTarget );
		CPackageDownloadSink *pSink = new CPackageDownloadSink( strTarget.c_str() );
		{
			CUpdaterFaultScope fault( c.m_pchFault ? c.m_pchFault : "count" );
			for ( const auto &[ nStatus, strAnswer ] : c.m_vecAnswers )
				FeedSink( pSink, nStatus, strAnswer );
		}
		EXPECT_EQ( pSink->BytesReceived(), c.m_vecAnswers.back().second.size() ) << "the last answer's bytes";
		EXPECT_EQ( pSink->BWritten(), c.m_bWritten );
		EXPECT_EQ( CountRegularFiles( dir.Dir() ), c.m_cFilesBefore );
		if ( c.m_bWritten )
		{
			EXPECT_FALSE( std::filesystem::is_regular_file( strTarget ) ) << "nothing at the name yet";
			SHA1Digest_t sha1;
			pSink->GetSHA1( sha1 );
			EXPECT_EQ( std::string( SHA1DigestToHexString( sha1 ).Get() ), SHA1HexOfText( strBody ) );
		}
		if ( c.m_bCommit )
		{
			EXPECT_EQ( pSink->BCommit(), c.m_bCommitted );
		}
		EXPECT_EQ( pSink->WriteError(), c.m_nWriteError );
		pSink->Release();
		EXPECT_EQ( CountRegularFiles( dir.Dir() ), c.m_cFilesAfter );
		if ( c.m_bCommitted )
		{
			EXPECT_EQ( ReadText( strTarget ), strBody );
		}
	}
}

// The folder's sync after the rename is what the pending manifest, written after its packages, counts
// on to outlive a crash that they do not: a sync that fails fails the commit, as the sink's write error.
TEST( UpdaterPackageSink, AFolderSyncThatFailsIsTheWriteError )
{
	const std::string strBody = "new package bytes";
	CScratchDir dir;
	ASSERT_TRUE( dir.IsValid() );
	const std::string strTarget = dir.Path( "pkg" );
	CPackageDownloadSink *pSink = new CPackageDownloadSink( strTarget.c_str() );
	FeedSink( pSink, 200, strBody );
	ASSERT_TRUE( pSink->BWritten() );
	{
		CReplacementFault failing( EFileReplacementStep::DirectorySync, EIO );
		EXPECT_FALSE( pSink->BCommit() );
	}
	EXPECT_EQ( pSink->WriteError(), EIO );
	pSink->Release();
	// The name was taken before the sync: no temporary stays beside it.
	EXPECT_EQ( ListTree( dir.Dir() ), ( std::map< std::string, std::string >{ { "pkg", "f:" + strBody } } ) );
}

// A package whose sync or close fails late (a disk that fills before the data is written back) never
// stands under its name: the old file there stays byte for byte, nothing is left beside it, and the
// errno is what the pass reports.
TEST( UpdaterPackageSink, ASyncOrCloseThatFailsLeavesTheOldFileAndReportsTheError )
{
	const std::string strBody = "new package bytes";
	for ( const ReplacementFaultCase_t &fault : k_rgReplacementFaults )
	{
		SCOPED_TRACE( fault.m_pszName );
		CScratchDir dir;
		ASSERT_TRUE( dir.IsValid() );
		const std::string strTarget = dir.Path( "pkg" );
		WriteWholeFile( strTarget, "old package" );
		const std::map< std::string, std::string > treeBefore = ListTree( dir.Dir() );
		CPackageDownloadSink *pSink = new CPackageDownloadSink( strTarget.c_str() );
		FeedSink( pSink, 200, strBody );
		EXPECT_TRUE( pSink->BWritten() );
		// Beside the old file, a temporary of a form the first pass's sweep takes for a killed run's.
		auto treeWritten = ListTree( dir.Dir() );
		ASSERT_EQ( treeWritten.size(), 2u );
		treeWritten.erase( "pkg" );
		EXPECT_TRUE( BIsUpdaterTemporaryName( treeWritten.begin()->first.c_str() ) ) << treeWritten.begin()->first;
		{
			CReplacementFault failing( fault.m_eStep, fault.m_nErrno );
			EXPECT_FALSE( pSink->BCommit() );
		}
		EXPECT_EQ( pSink->WriteError(), fault.m_nErrno );
		EXPECT_EQ( ListTree( dir.Dir() ), treeBefore );
		pSink->Release();
		EXPECT_EQ( ListTree( dir.Dir() ), treeBefore );

		// Without the fault the same download goes through.
		pSink = new CPackageDownloadSink( strTarget.c_str() );
		FeedSink( pSink, 200, strBody );
		EXPECT_TRUE( pSink->BCommit() );
		EXPECT_EQ( pSink->WriteError(), 0 );
		pSink->Release();
		EXPECT_EQ( ListTree( dir.Dir() ), ( std::map< std::string, std::string >{ { "pkg", "f:" + strBody } } ) );
	}
}
