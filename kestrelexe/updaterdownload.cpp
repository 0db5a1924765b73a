// The download step of the updater thread: the check's preconditions, the manifest and its signature,
// then passes over the download hosts (each host twice, the second time past the caches) until every
// package the manifest lists is in the package directory, and the manifest saved as the pending one.
#include "kestrelexe/updaterdownload.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "common/crypto/crypto.h"
#include "common/enum_names/enum_names.h"
#include "common/httpclient/httpclientrequest.h"
#include "common/httpclient/httpclientresponse.h"
#include "common/httpclient/httprequesthandle.h"
#include "common/registry/registry.h"
#include "kestrelexe/addedfolder.h"
#include "kestrelexe/bootstraputils.h"
#include "kestrelexe/consoleupdateui.h"
#include "kestrelexe/kestrelupdater.h"
#include "kestrelexe/main.h"
#include "kestrelexe/packagedownloadsink.h"
#include "kestrelexe/packagelinerate.h"
#include "kestrelexe/requestfailure.h"
#include "kestrelexe/updaterkeys.h"
#include "kestrelexe/updatermanifest.h"
#include "kestrelexe/updaterstateentries.h"
#include "raro1/fileio_path.h"
#include "raro1/keyvalues.h"
#include "raro1/ostype.h"
#include "raro1/sha1.h"
#include "raro1/utlbuffer.h"
#include "schema/clientmetrics.pb.h"
#include "strata/random.h"
#include "strata/strtools.h"
#include "strata/strtools_number.h"
#include "strata/strtools_path.h"
#include "zuza0/platform.h"
#include "zuza0/threadtools_thread.h"

namespace
{
// The lowest Linux version a sub-section can name ("linux"), and where "-allosvers" starts.
constexpr int k_nOSTypeLinuxUnknown = -203;
constexpr int k_nOSTypeLinuxMax = -103;
constexpr double k_flMinSecondsBetweenChecks = 300.0;
constexpr uint32_t k_unPackageRequestPollMS = 25;
constexpr uint32_t k_unPackagePollMS = 250;
constexpr int k_cchMaxBaseName = 4095;
constexpr const char *k_pchOSRegistryKey = "Software\\Zorvik\\Kestrel";
constexpr const char *k_pchOSUnsupportedValue = "OSVersionUnsupported";

// The text of a key of the section, or the default.
const char *KeyString( KeyValues *pSection, const char *pchKey, const char *pchDefault )
{
	KeyValues *pKey = pSection ? pSection->FindKey( pchKey ) : nullptr;
	return pKey ? pKey->GetString( pchDefault ) : pchDefault;
}

// A string of the first cch characters.
CUtlString PrefixString( const char *pch, size_t cch )
{
	CUtlString str;
	str.SetDirect( pch, cch );
	return str;
}

// The size after the last '_' of a "zipqz" name; 0 without one.
uint64_t SizeOfZipQZName( const char *pchName, bool *pbHasSize = nullptr )
{
	const char *pchUnderscore = strrchr( pchName, '_' );
	if ( pbHasSize )
		*pbHasSize = pchUnderscore != nullptr;
	return pchUnderscore ? strtoull( pchUnderscore + 1, nullptr, 10 ) : 0;
}

void AddPackageFile( KeyValues *pEntry, const char *pchPackageDir, CUtlVector< CUtlString > &vecPaths, CUtlVector< CUtlString > *pDigests,
	CUtlVector< uint64_t > &vecSizes )
{
	const char *pchZipQZ = KeyString( pEntry, "zipqz", "" );
	const bool bZipQZ = *pchZipQZ != '\0';
	const char *pchName = bZipQZ ? pchZipQZ : KeyString( pEntry, "file", "" );
	// A section that names no file would make the host's base URL a package.
	if ( !*pchName )
		return;
	// The manifest's name may use either slash; the package folder's path keeps every byte, a backslash
	// of the install's path included.
	CUtlString strName( pchName );
	Q_FixSlashes( strName.Access(), '/' );
	vecPaths.Append( CUtlString::FromFormat( "%s/%s", pchPackageDir, strName.Get() ) );
	if ( pDigests )
		pDigests->Append( CUtlString( KeyString( pEntry, bZipQZ ? "sha2qz" : "sha2", "" ) ) );
	if ( bZipQZ )
	{
		vecSizes.Append( SizeOfZipQZName( pchZipQZ ) );
	}
	else
	{
		KeyValues *pSize = pEntry->FindKey( "size" );
		vecSizes.Append( pSize ? pSize->GetUint64( 0 ) : 0 );
	}
}

// The OS sub-sections of one package section that the selection takes, in walk order.
void ChoosePackageEntries( KeyValues *pSection, const PackageSelection_t &selection, CUtlVector< KeyValues * > &vecEntries )
{
	const bool bAnySwitch = selection.m_bAllOSVersions || selection.m_bAllOSArches;
	const int nStart = selection.m_bAllOSVersions ? k_nOSTypeLinuxMax : int( selection.m_eOSType );
	bool bLook64 = selection.m_b64Bit;
	bool bEnded = false;
	for ( int nType = nStart; nType >= k_nOSTypeLinuxUnknown && !bEnded; --nType )
	{
		const char *pchName = EOSType_Name( EOSType( nType ) );
		if ( !pchName || !*pchName )
			continue;
		if ( bLook64 )
		{
			KeyValues *p64 = pSection->FindKey( CUtlString::FromFormat( "%s-64", pchName ).Get() );
			if ( p64 )
			{
				vecEntries.Append( p64 );
				if ( selection.m_bAllOSArches )
				{
					// Both builds are wanted: from here on only the plain names.
					bLook64 = false;
				}
				else if ( !selection.m_bAllOSVersions )
				{
					bEnded = true;
				}
				if ( !selection.m_bAllOSArches )
					continue;
			}
		}
		KeyValues *pPlain = pSection->FindKey( pchName );
		if ( pPlain )
		{
			vecEntries.Append( pPlain );
			if ( !selection.m_bAllOSVersions )
				bEnded = true;
		}
	}
	if ( !bEnded && bAnySwitch )
		vecEntries.Append( pSection );
	if ( vecEntries.IsEmpty() )
		vecEntries.Append( pSection );
}

// The entry of a package base name: the section itself, else "<section>_<sub-section>".
KeyValues *FindPackageEntry( KeyValues *pManifest, const char *pchBaseName )
{
	KeyValues *pEntry = pManifest->FindKey( pchBaseName );
	if ( pEntry )
		return pEntry;
	const char *pchUnderscore = strrchr( pchBaseName, '_' );
	if ( !pchUnderscore )
		return nullptr;
	const CUtlString strSection = PrefixString( pchBaseName, size_t( pchUnderscore - pchBaseName ) );
	KeyValues *pSection = pManifest->FindKey( strSection.Get() );
	return pSection ? pSection->FindKey( pchUnderscore + 1 ) : nullptr;
}
} // namespace

PackageSelection_t GetPackageSelection( EOSType eForcedOSType, bool bAllOSVersions, bool bAllOSArches )
{
	PackageSelection_t selection;
	selection.m_eOSType = eForcedOSType != EOSType( -1 ) ? eForcedOSType : GetOSType();
	selection.m_b64Bit = Plat_Is64BitOS();
	selection.m_bAllOSVersions = bAllOSVersions;
	selection.m_bAllOSArches = bAllOSArches;
	return selection;
}

int GetPackageFilesInManifest( KeyValues *pManifest, const PackageSelection_t &selection, const char *pchPackageDir,
	CUtlVector< CUtlString > &vecPaths, CUtlVector< CUtlString > *pDigests, CUtlVector< uint64_t > &vecSizes )
{
	for ( KeyValues *pSection = pManifest ? pManifest->GetFirstSectionSubKey() : nullptr; pSection; pSection = pSection->GetNextSectionKey() )
	{
		CUtlVector< KeyValues * > vecEntries;
		ChoosePackageEntries( pSection, selection, vecEntries );
		for ( KeyValues *pEntry : vecEntries )
			AddPackageFile( pEntry, pchPackageDir, vecPaths, pDigests, vecSizes );
	}
	return vecPaths.Count();
}

bool BGetListedPackageSize( KeyValues *pManifest, const char *pchBaseName, uint64_t *pulSize )
{
	KeyValues *pEntry = pManifest && pchBaseName ? FindPackageEntry( pManifest, pchBaseName ) : nullptr;
	if ( !pEntry )
		return false;
	const char *pchZipQZ = KeyString( pEntry, "zipqz", "" );
	if ( *pchZipQZ )
	{
		bool bHasSize = false;
		*pulSize = SizeOfZipQZName( pchZipQZ, &bHasSize );
		return bHasSize;
	}
	KeyValues *pSize = pEntry->FindKey( "size" );
	if ( !pSize )
		return false;
	const int64_t nSize = int64_t( pSize->GetInt( 0 ) );
	*pulSize = uint64_t( nSize );
	return nSize >= 0;
}

bool BCheckPackageFileSize( KeyValues *pManifest, const char *pchBaseName, uint64_t unSize )
{
	uint64_t ulListed = 0;
	return BGetListedPackageSize( pManifest, pchBaseName, &ulListed ) && ulListed == unSize;
}

bool BCheckPackageDigest( const char *pchFileName, const char *pchExpectedSha256Hex, const void *pData, uint32_t cubData )
{
	if ( pchExpectedSha256Hex && *pchExpectedSha256Hex )
	{
		SHA256Digest_t digest;
		CCrypto::GenerateSHA256Digest( pData, cubData, &digest );
		char szHex[ 2 * k_cubSHA256Hash + 1 ];
		Q_binarytohex( digest, k_cubSHA256Hash, szHex, sizeof( szHex ) );
		return Q_stricmp( szHex, pchExpectedSha256Hex ) == 0;
	}
	CSHA1 sha1;
	sha1.Update( pData, cubData );
	sha1.Final();
	SHA1Digest_t actual;
	sha1.GetHash( actual );
	return BPackageNameCarriesSHA1( pchFileName, actual );
}

bool BPackageNameCarriesSHA1( const char *pchFileName, const uint8_t *pubSHA1 )
{
	const char *pchDot = pchFileName ? strrchr( pchFileName, '.' ) : nullptr;
	if ( !pchDot || strlen( pchDot + 1 ) < 2 * k_cubSHA1Hash )
		return false;
	// Exactly the 40 characters after the dot, each a hex digit: a shorter name never decodes its
	// terminator into the digest.
	char szHex[ 2 * k_cubSHA1Hash + 1 ];
	memcpy( szHex, pchDot + 1, 2 * k_cubSHA1Hash );
	szHex[ 2 * k_cubSHA1Hash ] = '\0';
	SHA1Digest_t expected;
	if ( !SHA1DigestFromHexString( expected, szHex ) )
		return false;
	return memcmp( expected, pubSHA1, sizeof( expected ) ) == 0;
}

const char *PackageFileNameOfPath( const char *pchPath )
{
	const char *pchSlash = strrchr( pchPath, '/' );
	return pchSlash ? pchSlash + 1 : pchPath;
}

CUtlString PackageBaseNameOfURL( const char *pchURLPath )
{
	const char *pchName = PackageFileNameOfPath( pchURLPath );
	const char *pchZip = strstr( pchName, ".zip." );
	int cchName = pchZip ? int( pchZip - pchName ) : int( strlen( pchName ) );
	if ( cchName > k_cchMaxBaseName )
		cchName = k_cchMaxBaseName;
	return PrefixString( pchName, size_t( cchName ) );
}

// ---- the updater's step

int CKestrelUpdater::GetPackageFilesInManifest( KeyValues *pManifest, CUtlVector< CUtlString > &vecPaths, CUtlVector< CUtlString > *pDigests,
	CUtlVector< uint64_t > &vecSizes )
{
	return ::GetPackageFilesInManifest( pManifest, GetPackageSelection( m_eForcedOSType, m_bAllOSVersions, m_bAllOSArches ), GetPackageDir(),
		vecPaths, pDigests, vecSizes );
}

bool CKestrelUpdater::BBuildPackageDownloadList( KeyValues *pManifest, CUtlVector< CUtlString > &vecURLs, uint64_t &ulTotalBytes )
{
	ulTotalBytes = 0;
	CUtlVector< CUtlString > vecPaths;
	CUtlVector< uint64_t > vecSizes;
	GetPackageFilesInManifest( pManifest, vecPaths, nullptr, vecSizes );
	for ( int i = 0; i < vecPaths.Count(); ++i )
	{
		const char *pchPath = vecPaths[ i ].Get();
		const char *pchName = PackageFileNameOfPath( pchPath );
		const int64_t nSize = int64_t( vecSizes[ i ] );
		const CUtlString strInstalled = CUtlString::FromFormat( "%s/%s/%s", m_strInstallDir.Get(), "package", pchName );
		const bool bPresent = GetFileSize( pchPath ) == nSize || GetFileSize( strInstalled.Get() ) == nSize;
		if ( bPresent && !m_bForcePackageDownload )
			continue;
		if ( !bPresent )
			m_BootstrapLog.Log( CUtlString::FromFormat( "Package file %s missing or incorrect size\n", pchName ) );
		const ClientDownloadHost_t *pHost = GetCurrentHost();
		if ( !pHost )
		{
			m_BootstrapLog.Log( "No download hosts, but we need to download files" );
			vecURLs.Purge();
			ulTotalBytes = 0;
			return false;
		}
		vecURLs.Append( CUtlString::FromFormat( "%s%s", pHost->m_strBaseURL.Get(), pchName ) );
		ulTotalBytes += vecSizes[ i ];
	}
	return true;
}

bool CKestrelUpdater::BHandleFinishedPackage( CHTTPRequestHandle *pHandle, CPackageDownloadSink *pSink, int iPosition, KeyValues *pManifest,
	CClientMetrics_ClientBootstrap_Summary *pSummary, bool *pbPassFailed, const char *pchAbortReason )
{
	CHTTPClientRequest *pRequest = pHandle->m_pClientRequest;
	CHTTPClientResponse *pResponse = pHandle->m_pResponse;
	const CUtlString strPath = pRequest->m_strURL;
	const CUtlString strBaseName = PackageBaseNameOfURL( strPath.Get() );
	const int nStatus = pResponse ? int( pResponse->GetStatusCode() ) : 0;
	// The body went to the package's temporary as it came.
	const uint64_t cubBody = pSink ? pSink->BytesReceived() : 0;

	CClientMetrics_ClientBootstrap_RequestInfo *pRecord = pSummary->add_package_requests();
	pRecord->set_original_hostname( pRequest->m_strHostname.Get() );
	pRecord->set_actual_hostname( pRequest->m_strHostname.Get() );
	pRecord->set_path( strPath.Get() );
	pRecord->set_base_name( strBaseName.Get() );
	const double flMilliSec = ( double( pHandle->m_flTimeResponseCompleted ) - double( pHandle->m_flTimeSubmitted ) ) * 1000.0;
	pRecord->set_response_time_ms( flMilliSec > 0.0 ? uint32_t( flMilliSec ) : 0 );
	pRecord->set_status_code( uint32_t( nStatus ) );
	char szAddress[ 48 ];
	pRequest->m_ipAndPortServer.ToString( szAddress, sizeof( szAddress ), false );
	pRecord->set_address_of_request_url( szAddress );
	pRecord->set_bytes_received( cubBody );
	pRecord->set_num_retries( 0 );
	pRecord->set_success( false );

	// A failed write (a full disk) is this machine's, not the host's: it ends the step, as no other host
	// can mend it.
	const auto BSaveFailed = [ & ]( int nErrno )
	{
		SetError( CUtlString::FromFormat( "Saving package (%s) failed: %s", strBaseName.Get(), DescribeFailedSave( pSink->TargetPath(), nErrno ).Get() ).Get(),
			false, false );
		return false;
	};
	if ( pSink && pSink->WriteError() )
		return BSaveFailed( pSink->WriteError() );
	bool bSuccess = pHandle->m_bSuccessful && nStatus == 200 && pSink;
	// Simulated errors leave one position in every host count to succeed.
	if ( m_bSimulateDownloadErrors && m_vecHosts.Count() > 0 && iPosition % m_vecHosts.Count() != 0 )
		bSuccess = false;
	const bool bSizeMismatch = bSuccess && !BCheckPackageFileSize( pManifest, strBaseName.Get(), cubBody );
	if ( bSizeMismatch )
		bSuccess = false;
	if ( !bSuccess )
	{
		CUtlString strWhy;
		if ( pchAbortReason && *pchAbortReason )
			strWhy = pchAbortReason;
		else if ( bSizeMismatch )
			strWhy = "size differs from the manifest's";
		else if ( pHandle->m_bSuccessful && nStatus == 200 && pSink )
			strWhy = "download errors simulated";
		else
			strWhy = DescribeRequestFailure( pHandle );
		m_BootstrapLog.Log( CUtlString::FromFormat( "Package download failed: http%s://%s%s: %s", pRequest->m_bHTTPS ? "s" : "",
			pRequest->m_strHostname.Get(), strPath.Get(), strWhy.Get() ) );
		SetError( CUtlString::FromFormat( "Download of package (%s) failed after %d bytes (%d : %d).", strBaseName.Get(), int( cubBody ),
					  int( pHandle->m_bSuccessful ), nStatus )
					  .Get(),
			false, false );
		*pbPassFailed = true;
		return true;
	}
	const char *pchFileName = PackageFileNameOfPath( strPath.Get() );
	SHA1Digest_t sha1;
	pSink->GetSHA1( sha1 );
	if ( !BPackageNameCarriesSHA1( pchFileName, sha1 ) )
	{
		SetError( CUtlString::FromFormat( "Download of package (%s) failed due to checksum mismatch", strBaseName.Get() ).Get(), false, false );
		*pbPassFailed = true;
		return true;
	}
	// What damage left at the package's name goes aside: the rename cannot replace a folder, and must
	// not replace a link it did not make.
	if ( !BSetAsideUnlessFile( pSink->TargetPath(), BootstrapLogSink() ) )
		return BSaveFailed( errno );
	if ( !pSink->BCommit() )
		return BSaveFailed( pSink->WriteError() );
	m_cubDownloaded.fetch_add( cubBody, std::memory_order_relaxed );
	pRecord->set_success( true );
	return true;
}

CHTTPClientRequest *CKestrelUpdater::CreatePackageRequest( const ClientDownloadHost_t &host, const char *pchURLPath, uint64_t ulListedSize,
	bool bNoCache ) const
{
	CHTTPClientRequest *pRequest = new CHTTPClientRequest( k_EHTTPMethodGET, host.m_strHost.Get(), pchURLPath, host.m_bHTTPS );
	// More than the listed size can never pass the checks (0 would take any size).
	pRequest->SetMaxResponseBodySize( uint32_t( std::clamp< uint64_t >( ulListedSize, 1, UINT32_MAX ) ) );
	// A host that goes silent fails the request; one that trickles is cut off by the line's rate rule.
	pRequest->m_unActivityTimeoutMS = g_UpdaterBuiltIns.m_unPackageActivityTimeoutMS;
	if ( bNoCache )
	{
		pRequest->m_pkvRequestHeaders->FindKey( "Pragma", true )->SetString( "no-cache" );
		pRequest->m_pkvRequestHeaders->FindKey( "Cache-Control", true )->SetString( "no-cache" );
		char szTime[ 32 ];
		snprintf( szTime, sizeof( szTime ), "%lld", static_cast< long long >( time( nullptr ) ) );
		pRequest->SetGETParamRaw( "t", szTime, uint32_t( strlen( szTime ) ) );
	}
	return pRequest;
}

namespace
{
// "the line to <host> delivered <n> bytes over the last <s> s (<r> bytes/s)"
CUtlString DescribeLineRate( const CPackageLineRate &line, const char *pchHostURL )
{
	return CUtlString::FromFormat( "the line to %s delivered %llu bytes over the last %.1f s (%.0f bytes/s)", pchHostURL,
		static_cast< unsigned long long >( line.BytesInWindow() ), line.WindowSpanSeconds(), line.BytesPerSecond() );
}
} // namespace

// Unless the step ends, every handle of the list is finished and released by the poll.
CKestrelUpdater::EPackagePassResult CKestrelUpdater::RunPackagePass( KeyValues *pManifest, const CUtlVector< CUtlString > &vecURLs,
	bool bNoCache, CClientMetrics_ClientBootstrap_Summary *pSummary, KeyValues *pProgress, bool *pbPassFailed )
{
	const ClientDownloadHost_t &host = m_vecHosts[ m_iCurrentHost ];
	CUtlVector< CHTTPRequestHandle * > vecHandles;
	CUtlVector< CPackageDownloadSink * > vecSinks;
	for ( const CUtlString &strURL : vecURLs )
	{
		m_BootstrapLog.Log( CUtlString::FromFormat( "Add pending download: http%s://%s%s\n", host.m_bHTTPS ? "s" : "", host.m_strHost.Get(),
			strURL.Get() ) );
		uint64_t ulListed = 0;
		BGetListedPackageSize( pManifest, PackageBaseNameOfURL( strURL.Get() ).Get(), &ulListed );
		CHTTPClientRequest *pRequest = CreatePackageRequest( host, strURL.Get(), ulListed, bNoCache );
		CPackageDownloadSink *pSink = new CPackageDownloadSink(
			CUtlString::FromFormat( "%s/%s", GetPackageDir(), PackageFileNameOfPath( strURL.Get() ) ).Get() );
		pRequest->SetStreamingResponseHandler( pSink );
		CHTTPRequestHandle *pHandle = BStopRequested() ? nullptr : SendRequestOnMainThread( pRequest, k_unPackageRequestPollMS, true );
		if ( pHandle )
		{
			vecHandles.Append( pHandle );
			// Kept here: the request lets go of its handler once it completes.
			vecSinks.Append( pSink );
		}
		else
		{
			pSink->Release();
		}
		pRequest->Release();
	}

	// A handle's place in the list as it was built, for simulated errors, why the pass aborted it (empty
	// while it runs on its own), and how much of its answer the line has counted.
	CUtlVector< int > vecPositions;
	CUtlVector< CUtlString > vecAborted;
	CUtlVector< uint64_t > vecCounted;
	for ( int i = 0; i < vecHandles.Count(); ++i )
	{
		vecPositions.Append( i );
		vecAborted.Append( CUtlString() );
		vecCounted.Append( 0 );
	}
	// Every request of the pass goes to this host: they share the line to it, which is judged as a whole.
	CPackageLineRate line( GetPackageRateRule(), Plat_AwakeFloatTime() );
	const CUtlString strHostURL = CUtlString::FromFormat( "http%s://%s", host.m_bHTTPS ? "s" : "", host.m_strHost.Get() );
	bool bLineTooSlow = false;
	EPackagePassResult eResult = k_EPackagePassDone;
	while ( !vecHandles.IsEmpty() )
	{
		const bool bShutdown = m_bShouldShutdown.load();
		const bool bQuit = BUserCanceled();
		const bool bForbidden = !m_bPermitDownloads.load( std::memory_order_relaxed );
		if ( bShutdown || bQuit || bForbidden )
		{
			m_BootstrapLog.Log( CUtlString::FromFormat( "Cancelling download %d - %d - %d", int( bShutdown ), int( bQuit ), int( bForbidden ) ) );
			eResult = k_EPackagePassEndStep;
			break;
		}
		uint64_t cubInProgress = 0;
		uint64_t cubArrived = 0;
		for ( int i = vecHandles.Count() - 1; i >= 0; --i )
		{
			CHTTPRequestHandle *pHandle = vecHandles[ i ];
			const bool bFinished = pHandle->BFinished();
			// Read after the finished flag, so a finished request's last bytes reach the line too. An answer
			// that starts over (the request resent) counts from nothing again.
			const uint64_t cubReceived = vecSinks[ i ]->BytesReceived();
			cubArrived += cubReceived >= vecCounted[ i ] ? cubReceived - vecCounted[ i ] : cubReceived;
			vecCounted[ i ] = cubReceived;
			if ( !bFinished )
			{
				cubInProgress += cubReceived;
				// Asked again each poll until it finishes: a request still on its way to a connection
				// escapes an abort.
				if ( !vecAborted[ i ].IsEmpty() )
					AbortRequestOnMainThread( pHandle );
				continue;
			}
			if ( vecAborted[ i ].IsEmpty() && pHandle->m_bTimedOutActivity )
				vecAborted[ i ] = CUtlString::FromFormat( "network activity time-out: no byte for %u s while %s",
					g_UpdaterBuiltIns.m_unPackageActivityTimeoutMS / 1000, DescribeLineRate( line, strHostURL.Get() ).Get() );
			const bool bContinue =
				BHandleFinishedPackage( pHandle, vecSinks[ i ], vecPositions[ i ], pManifest, pSummary, pbPassFailed, vecAborted[ i ].Get() );
			ReleaseRequestHandle( vecHandles[ i ] );
			vecSinks[ i ]->Release();
			vecHandles.FastRemove( i );
			vecSinks.FastRemove( i );
			vecPositions.FastRemove( i );
			vecAborted.FastRemove( i );
			vecCounted.FastRemove( i );
			if ( !bContinue )
			{
				eResult = k_EPackagePassEndStep;
				break;
			}
		}
		if ( eResult != k_EPackagePassDone )
			break;
		line.AddSample( Plat_AwakeFloatTime(), cubArrived );
		if ( !bLineTooSlow && !vecHandles.IsEmpty() && line.BBelowMinimum() )
		{
			// The line as a whole is below the minimum: every package still coming over it goes.
			bLineTooSlow = true;
			const CUtlString strWhy = CUtlString::FromFormat( "below the minimum rate of %.0f bytes/s: %s, aborted", line.Rule().m_flMinBytesPerSecond,
				DescribeLineRate( line, strHostURL.Get() ).Get() );
			m_BootstrapLog.Log( CUtlString::FromFormat( "Package download too slow: %s (%d packages in flight)", strWhy.Get(), vecHandles.Count() ) );
			for ( int i = 0; i < vecHandles.Count(); ++i )
			{
				vecAborted[ i ] = strWhy;
				AbortRequestOnMainThread( vecHandles[ i ] );
			}
		}
		m_cubDownloading.store( cubInProgress, std::memory_order_relaxed );
		const uint64_t cubSoFar = m_cubDownloaded.load( std::memory_order_relaxed ) + cubInProgress;
		pProgress->FindKey( "bytes", true )->SetString( Q_PrettyNumber( int64_t( cubSoFar >> 10 ) ) );
		const CUtlString strBytes( KeyString( pProgress, "bytes", "0" ) );
		const CUtlString strSize( KeyString( pProgress, "size", "0" ) );
		SetStatus( GetLocalizedBootstrapperString( "#KestrelBootstrapper_UpdateDownloading", pProgress,
			CUtlString::FromFormat( "Downloading update (%s of %s KB)...", strBytes.Get(), strSize.Get() ).Get() ) );
		if ( m_pUpdateStatusUI )
		{
			const uint64_t cubToDownload = m_cubToDownload.load( std::memory_order_relaxed );
			m_pUpdateStatusUI->SetProgressPercent( cubToDownload ? int( ( float( cubSoFar ) / float( cubToDownload ) ) * 100.0 ) : -1 );
		}
		if ( !vecHandles.IsEmpty() )
			ThreadSleep( k_unPackagePollMS );
	}
	for ( CHTTPRequestHandle *&pHandle : vecHandles )
	{
		pHandle->AbandonRequest();
		ReleaseRequestHandle( pHandle );
	}
	// An abandoned request may still be streaming on the main thread: its sink lives on in the
	// request until that lets go of it.
	for ( CPackageDownloadSink *pSink : vecSinks )
		pSink->Release();
	m_cubDownloading.store( 0, std::memory_order_relaxed );
	return eResult;
}

std::function< void( const char * ) > CKestrelUpdater::BootstrapLogSink()
{
	return [ this ]( const char *pchLine ) { m_BootstrapLog.Log( pchLine ); };
}

void CKestrelUpdater::ReportFailedSave( const char *pchToken, const char *pchText, const char *pchPath, int nErrno, bool bFatal )
{
	KeyValuesPtr pVars( new KeyValues( "vars" ) );
	pVars->FindKey( "path", true )->SetString( pchPath );
	pVars->FindKey( "errno", true )->SetInt( nErrno );
	SetError( GetLocalizedBootstrapperString(
				  pchToken, pVars.get(), CUtlString::FromFormat( "%s %s", pchText, DescribeFailedSave( pchPath, nErrno ).Get() ).Get() ),
		bFatal, bFatal );
}

bool CKestrelUpdater::BDownloadUpdate( bool bForce )
{
	const double flNow = Plat_FloatTime();
	// A first check is never held back.
	if ( !bForce && !BIsOSSupported() && m_flLastCheckTime > 0.0 && flNow - m_flLastCheckTime < k_flMinSecondsBetweenChecks )
		return false;
	m_bOutOfDiskSpace.store( false, std::memory_order_relaxed );
	m_cubToDownload.store( 0, std::memory_order_relaxed );
	m_cubDownloaded.store( 0, std::memory_order_relaxed );
	m_cubDownloading.store( 0, std::memory_order_relaxed );
	m_flLastCheckTime = flNow;

	uint32_t unRequiredMB = 0;
	bool bSpaceUnknown = false;
	if ( !BHasEnoughFreeDiskSpace( &unRequiredMB, &bSpaceUnknown ) )
	{
		m_bOutOfDiskSpace.store( true, std::memory_order_relaxed );
		KeyValuesPtr pVars( new KeyValues( "vars" ) );
		pVars->FindKey( "nMegaBytes", true )->SetInt( int( unRequiredMB ) );
		SetError( GetLocalizedBootstrapperString( "#KestrelBootstrapper_InsufficientDiskSpace", pVars.get(),
					  CUtlString::FromFormat( "%s needs at least %uMB of free disk space to update.", "Duduzoziro", unRequiredMB ).Get() ),
			true, true );
		return false;
	}
	if ( bSpaceUnknown )
		m_BootstrapLog.Log( "Free disk space unknown, skipping the disk space check" );

	const char *pchPackageDir = GetPackageDir();
	// A file or a link where the folder belongs (damage leaves one) goes aside, and the folder is made
	// as a missing one is.
	BSetAsideUnlessFolder( pchPackageDir, BootstrapLogSink() );
	// A stray chmod can close the folder to its owner: the owner's rights come back before the probe.
	BRestoreOwnFolderRights( pchPackageDir, BootstrapLogSink() );
	if ( BFileExists( pchPackageDir ) ? !BCanWriteDirectory( pchPackageDir ) : !BMakeAddedFolderAtPath( pchPackageDir ) )
	{
		const bool bExists = BFileExists( pchPackageDir );
		const int nErrno = errno;
		KeyValuesPtr pVars( new KeyValues( "vars" ) );
		pVars->FindKey( "dirname", true )->SetString( pchPackageDir );
		pVars->FindKey( "errno", true )->SetInt( nErrno );
		if ( bExists )
			SetError( GetLocalizedBootstrapperString( "#KestrelBootstrapper_NotWriteable", pVars.get(),
						  CUtlString::FromFormat( "Directory %s not writable.", pchPackageDir ).Get() ),
				false, true );
		else
			SetError( GetLocalizedBootstrapperString( "#KestrelBootstrapper_FailedMkdir", pVars.get(),
						  CUtlString::FromFormat( "Couldn't create cache directory %s, got error %d", pchPackageDir, nErrno ).Get() ),
				false, true );
		return false;
	}
	if ( !GetSendingHTTPClient() )
	{
		SetError( "HTTP client not initialized", false, false );
		return false;
	}
	ResetHostIndex();
	if ( m_vecHosts.IsEmpty() )
	{
		SetError( CUtlString::FromFormat( "Failed to determine download location for universe %d", int( m_eUniverse ) ).Get(), false, false );
		return false;
	}

	SetStatus( GetLocalizedBootstrapperString( "#KestrelBootstrapper_UpdateChecking", nullptr, "Checking for available update..." ) );
	CClientMetrics_ClientBootstrap_Summary summary;
	InitBootstrapMetricsSummary( &summary );
	int nHTTPStatus = 0;
	KeyValuesPtr pManifest( DownloadManifest( &nHTTPStatus, bForce, &summary ) );
	if ( !pManifest )
	{
		if ( nHTTPStatus == 304 )
		{
			m_BootstrapLog.Log( "Nothing to do" );
			return true;
		}
		if ( nHTTPStatus == 404 && bForce && !GetClientBeta().IsEmpty() )
		{
			m_BootstrapLog.Log(
				CUtlString::FromFormat( "Backing out of client beta '%s' due to manifest download error 404", GetClientBeta().Get() ) );
			BackOutOfClientBeta();
			ResetHostIndex();
			pManifest.reset( DownloadManifest( &nHTTPStatus, true, &summary ) );
		}
	}
	if ( !pManifest )
	{
		KeyValuesPtr pVars( new KeyValues( "vars" ) );
		pVars->FindKey( "errno", true )->SetInt( nHTTPStatus );
		SetError( GetLocalizedBootstrapperString( "#KestrelBootstrapper_FailedDownload", pVars.get(),
					  CUtlString::FromFormat( "Download failed: http error %d", nHTTPStatus ).Get() ),
			false, false );
		SaveBootstrapMetrics( &summary );
		return false;
	}
	if ( !BVerifyManifestSignature( pManifest.get() ) )
	{
		SetError( GetLocalizedBootstrapperString( "#KestrelBootstrapper_FailedManifestVerify", nullptr, "Failed to verify manifest" ), false,
			false );
		SaveBootstrapMetrics( &summary );
		return false;
	}
	const char *pchOSType = KeyString( pManifest.get(), "ostype", "" );
	if ( *pchOSType )
	{
		const EOSType eSystem = m_eForcedOSType != EOSType( -1 ) ? m_eForcedOSType : GetOSType();
		if ( !IsOSTypeAtLeast( eSystem, EOSType_FromName( pchOSType ) ) )
		{
			if ( !GetClientBeta().IsEmpty() )
				BackOutOfClientBeta();
			Registry_SetDWORD( k_ERegistryRootCurrentUser, k_pchOSRegistryKey, k_pchOSUnsupportedValue, 1 );
			SetError( GetLocalizedBootstrapperString( "#KestrelBootstrapper_FailedManifestOSType", nullptr,
						  "System OS is not compatible with manifest OS type" ),
				false, false );
			SaveBootstrapMetrics( &summary );
			return false;
		}
		Registry_DeleteValue( k_ERegistryRootCurrentUser, k_pchOSRegistryKey, k_pchOSUnsupportedValue );
	}

	KeyValuesPtr pProgress( new KeyValues( "progress" ) );
	pProgress->FindKey( "bytes", true )->SetString( "0" );
	pProgress->FindKey( "size", true )->SetString( "0" );
	bool bNoCache = false;
	bool bCompleted = false;
	bool bPassFailed = false;
	bool bAnyPass = false;
	while ( m_iCurrentHost < m_vecHosts.Count() )
	{
		bAnyPass = true;
		bPassFailed = false;
		CUtlVector< CUtlString > vecURLs;
		uint64_t ulTotal = 0;
		const bool bListed = BBuildPackageDownloadList( pManifest.get(), vecURLs, ulTotal );
		m_cubToDownload.store( ulTotal, std::memory_order_relaxed );
		if ( !bListed )
		{
			SaveBootstrapMetrics( &summary );
			return false;
		}
		m_bForcePackageDownload = false;
		m_cubToDownload.fetch_add( m_cubDownloaded.load( std::memory_order_relaxed ), std::memory_order_relaxed );
		pProgress->FindKey( "size", true )->SetString( Q_PrettyNumber( int64_t( m_cubToDownload.load() >> 10 ) ) );
		if ( BStopRequested() )
		{
			SaveBootstrapMetrics( &summary );
			return false;
		}
		if ( vecURLs.IsEmpty() )
		{
			summary.set_download_completed( true );
			bCompleted = true;
			break;
		}
		if ( m_pUpdateStatusUI )
			m_pUpdateStatusUI->RequestShow();
		if ( RunPackagePass( pManifest.get(), vecURLs, bNoCache, &summary, pProgress.get(), &bPassFailed ) == k_EPackagePassEndStep )
		{
			SaveBootstrapMetrics( &summary );
			return false;
		}
		// Each host is asked twice: the second time past any cache between it and us.
		if ( bNoCache )
			AdvanceToNextHost();
		bNoCache = !bNoCache;
	}
	if ( !bCompleted && !bAnyPass )
	{
		// The manifest came from the last host after every host had failed it, so no pass ran: only
		// a list with nothing missing lets the manifest count as complete.
		CUtlVector< CUtlString > vecURLs;
		uint64_t ulTotal = 0;
		if ( !BBuildPackageDownloadList( pManifest.get(), vecURLs, ulTotal ) )
		{
			SaveBootstrapMetrics( &summary );
			return false;
		}
	}
	if ( !bCompleted )
	{
		m_BootstrapLog.Log( "Exhausted list of download hosts" );
		summary.set_download_completed( !bPassFailed );
		if ( bPassFailed )
		{
			m_BootstrapLog.Log( "Repeatedly failed to download packages, giving up" );
			SaveBootstrapMetrics( &summary );
			return false;
		}
	}

	char szPending[ k_cchUpdaterPath ];
	GetManifestBaseName( szPending, sizeof( szPending ), GetPackageDir(), true );
	if ( !BSetAsideUnlessFile( szPending, BootstrapLogSink() )
		 || !BSaveKeyValuesToFile( pManifest.get(), szPending ) )
	{
		const int nErrno = errno;
		ReportFailedSave( "#KestrelBootstrapper_FailedManifestSave", "Failed to save manifest", szPending, nErrno, false );
		SaveBootstrapMetrics( &summary );
		return false;
	}
	SetStatus( GetLocalizedBootstrapperString( "#KestrelBootstrapper_DownloadComplete", nullptr, "Download Complete." ) );
	m_nPendingVersion = GetManifestInt( pManifest.get(), "version", 0 );
	SaveBootstrapMetrics( &summary );
	return true;
}
