// The manifest download: one request per host from the current one on, until a host answers 200 or
// 304 or the list ends, with a request record for each attempt. A failure moves on as soon as it is
// seen; once the step's time limit has passed only the built-in host is still asked. A manifest's
// contents reach the log only once its signature holds.
#include "kestrelexe/kestrelupdater.h"

#include <climits>

#include "common/httpclient/httpclientrequest.h"
#include "common/httpclient/httpclientresponse.h"
#include "common/httpclient/httprequesthandle.h"
#include "kestrelexe/consoleupdateui.h"
#include "kestrelexe/pollsleep.h"
#include "kestrelexe/requestfailure.h"
#include "kestrelexe/updaterkeys.h"
#include "kestrelexe/updatermanifest.h"
#include "raro1/keyvalues.h"
#include "raro1/utlbuffer.h"
#include "schema/clientmetrics.pb.h"
#include "zuza0/platform.h"

namespace
{
constexpr uint32_t k_unManifestPollMS = 250;

// Drops the updater's references once it is done with a request.
void ReleaseRequest( CHTTPClientRequest *&pRequest )
{
	if ( pRequest )
		pRequest->Release();
	pRequest = nullptr;
}

void CompleteRequestRecord( CClientMetrics_ClientBootstrap_RequestInfo *pRecord, CHTTPRequestHandle *pHandle )
{
	CHTTPClientResponse *pResponse = pHandle->m_pResponse;
	pRecord->set_status_code( uint32_t( pResponse ? pResponse->GetStatusCode() : 0 ) );
	pRecord->set_success( pHandle->m_bSuccessful );
	const double flMilliSec = ( double( pHandle->m_flTimeResponseCompleted ) - double( pHandle->m_flTimeSubmitted ) ) * 1000.0;
	pRecord->set_response_time_ms( flMilliSec > 0.0 ? uint32_t( flMilliSec ) : 0 );
	char szAddress[ 48 ];
	pHandle->m_pClientRequest->m_ipAndPortServer.ToString( szAddress, sizeof( szAddress ), false );
	pRecord->set_address_of_request_url( szAddress );
	pRecord->set_bytes_received( pResponse ? uint64_t( pResponse->GetBodyBuffer()->TellPut() ) : 0 );
}
} // namespace

KeyValues *CKestrelUpdater::DownloadManifest( int *pnHTTPStatus, bool bForce, CClientMetrics_ClientBootstrap_Summary *pSummary )
{
	*pnHTTPStatus = 0;
	CClientMetrics_ClientBootstrap_Summary unrecorded;
	if ( !pSummary )
		pSummary = &unrecorded;
	if ( m_pUpdateStatusUI )
		m_pUpdateStatusUI->SetProgressPercent( -1 );
	if ( m_iCurrentHost >= m_vecHosts.Count() )
	{
		m_BootstrapLog.Log( "DownloadManifest - exhausted list of download hosts" );
		return nullptr;
	}

	// The step as a whole has a deadline: past it the host being asked is given up and only the
	// built-in host, which always comes last, is still tried. Time awake: a suspend does not use it up.
	const double flDeadline = Plat_AwakeFloatTime() + double( g_UpdaterBuiltIns.m_unManifestStepDeadlineMS ) / 1000.0;
	const int iBuiltIn = BuiltInHostIndex();
	CHTTPRequestHandle *pHandle = nullptr;
	bool bAnswered = false;
	for ( ;; )
	{
		const ClientDownloadHost_t &host = m_vecHosts[ m_iCurrentHost ];
		CUtlString strPath, strBaseName;
		GetManifestURLPath( host, &strPath, &strBaseName );
		CClientMetrics_ClientBootstrap_RequestInfo *pRecord = pSummary->add_manifest_requests();
		pRecord->set_original_hostname( host.m_strHost.Get() );
		pRecord->set_actual_hostname( host.m_strHost.Get() );
		pRecord->set_path( strPath.Get() );
		pRecord->set_base_name( strBaseName.Get() );
		pRecord->set_num_retries( 0 );
		m_BootstrapLog.Log(
			CUtlString::FromFormat( "Downloading manifest: http%s://%s%s\n", host.m_bHTTPS ? "s" : "", host.m_strHost.Get(), strPath.Get() ) );

		CHTTPClientRequest *pRequest = CreateManifestRequest( host, strPath.Get(), bForce );
		ReleaseRequestHandle( pHandle );
		pHandle = SendRequestOnMainThread( pRequest, k_unManifestPollMS );
		if ( !pHandle )
		{
			ReleaseRequest( pRequest );
			return nullptr;
		}
		m_BootstrapLog.Log( "Manifest download: waiting for download to finish" );
		CPollSleep sleep( k_unManifestPollMS );
		bool bPastDeadline = false;
		while ( !pHandle->BFinished() )
		{
			if ( m_iCurrentHost != iBuiltIn && Plat_AwakeFloatTime() > flDeadline )
			{
				if ( !bPastDeadline )
					m_BootstrapLog.Log( CUtlString::FromFormat( "Manifest download: time limit of %u s for the manifest step reached, aborting (%s)",
						g_UpdaterBuiltIns.m_unManifestStepDeadlineMS / 1000, host.m_strHost.Get() ) );
				bPastDeadline = true;
				// Asked each poll until it finishes: a request on its way to a connection escapes an abort.
				AbortRequestOnMainThread( pHandle );
			}
			const bool bCanceled = BUserCanceled();
			const bool bShutdown = m_bShouldShutdown.load();
			if ( bCanceled || bShutdown )
			{
				m_BootstrapLog.Log( CUtlString::FromFormat(
					"Manifest download: cancelled:%s shutdown:%s", bCanceled ? "true" : "false", bShutdown ? "true" : "false" ) );
				ReleaseRequest( pRequest );
				pHandle->AbandonRequest();
				ReleaseRequestHandle( pHandle );
				return nullptr;
			}
			sleep.Sleep();
		}
		m_BootstrapLog.Log( "Manifest download: finished" );
		const int nStatus = pHandle->m_pResponse ? int( pHandle->m_pResponse->GetStatusCode() ) : 0;
		// A response the client refused (a head or body over its limit, a body that does not decode)
		// completed no exchange, whatever status it began with.
		*pnHTTPStatus = pHandle->m_bSuccessful ? nStatus : 0;
		CompleteRequestRecord( pRecord, pHandle );

		const EManifestAnswer eAnswer = ClassifyManifestAnswer( pHandle->m_bSuccessful, nStatus, m_bSimulateDownloadErrors );
		if ( eAnswer == k_EManifestAnswerNotModified )
		{
			m_BootstrapLog.Log( "Download skipped by HTTP 304 Not Modified\n" );
			ReleaseRequest( pRequest );
			ReleaseRequestHandle( pHandle );
			return nullptr;
		}
		if ( eAnswer == k_EManifestAnswerManifest )
		{
			ReleaseRequest( pRequest );
			bAnswered = true;
			break;
		}
		// The status alone only for a complete answer, or when nothing more is known of a failure.
		CUtlString strWhy = pHandle->m_bSuccessful ? CUtlString() : DescribeRequestFailure( pHandle );
		if ( bPastDeadline && !pHandle->m_bSuccessful )
			strWhy = "aborted at the manifest step's time limit";
		if ( strWhy.IsEmpty() )
			m_BootstrapLog.Log( CUtlString::FromFormat( "Download failed: http error %d (%s%s)\n", nStatus, host.m_strHost.Get(), strPath.Get() ) );
		else
			m_BootstrapLog.Log( CUtlString::FromFormat( "Download failed: %s (%s%s)\n", strWhy.Get(), host.m_strHost.Get(), strPath.Get() ) );
		ReleaseRequest( pRequest );
		++m_iCurrentHost;
		if ( m_iCurrentHost < iBuiltIn && Plat_AwakeFloatTime() > flDeadline )
		{
			m_BootstrapLog.Log( CUtlString::FromFormat( "DownloadManifest - time limit of %u s reached, skipping to the built-in host",
				g_UpdaterBuiltIns.m_unManifestStepDeadlineMS / 1000 ) );
			m_iCurrentHost = iBuiltIn;
		}
		else if ( iBuiltIn < 0 && Plat_AwakeFloatTime() > flDeadline )
		{
			m_iCurrentHost = m_vecHosts.Count();
		}
		if ( m_iCurrentHost < m_vecHosts.Count() )
			continue;
		m_BootstrapLog.Log( "DownloadManifest - exhausted list of download hosts" );
		break;
	}

	if ( !bAnswered )
	{
		if ( *pnHTTPStatus >= 400 && *pnHTTPStatus <= 599 )
		{
			m_BootstrapLog.Log( CUtlString::FromFormat( "Failing manifest download with http error %d ", *pnHTTPStatus ) );
			ReleaseRequestHandle( pHandle );
			return nullptr;
		}
		// An unanswered request, a cut-off body or another status is never read as a manifest.
		if ( !BUseLastManifestAnswer( pHandle->m_bSuccessful, *pnHTTPStatus ) )
		{
			ReleaseRequestHandle( pHandle );
			return nullptr;
		}
	}

	CUtlBuffer *pBody = pHandle->m_pResponse->GetBodyBuffer();
	CUtlString strText;
	strText.SetDirect( reinterpret_cast< const char * >( pBody->Base() ), size_t( pBody->TellPut() ) );
	KeyValues *pManifest = LoadManifestFromBuffer( strText.Get() );
	if ( !pManifest )
	{
		m_BootstrapLog.Log( "Failed to load manifest\n" );
		ReleaseRequestHandle( pHandle );
		return nullptr;
	}

	const char *pchURL = pHandle->m_pResponse->m_strActualUrl.Get();
	// Nothing an unsigned manifest says is logged or acted on: the caller refuses it.
	if ( !BVerifyManifestSignature( pManifest ) )
	{
		m_BootstrapLog.Log( CUtlString::FromFormat( "Downloaded manifest: %s, its signature does not verify\n", pchURL ) );
		ReleaseRequestHandle( pHandle );
		return pManifest;
	}
	// A manifest without a version counts as the newest.
	const int32_t nVersion = GetManifestInt( pManifest, "version", INT_MAX );
	if ( !bForce && ( nVersion <= m_nInstalledVersion || nVersion <= m_nPendingVersion ) )
	{
		KeyValues *pLastModified = pHandle->m_pResponse->GetResponseHeaders()->FindKey( "Last-Modified", false );
		if ( pLastModified )
		{
			const RTime32 rtLastModified = CRTime::RTime32FromHTTPDateString( pLastModified->GetString( "" ) );
			if ( rtLastModified > m_rtIfModifiedSince )
				m_rtIfModifiedSince = rtLastModified;
		}
		m_BootstrapLog.Log( CUtlString::FromFormat( "Download skipped: %s version %d, installed version %d, existing pending version %d\n",
			pchURL, nVersion, m_nInstalledVersion, m_nPendingVersion ) );
		*pnHTTPStatus = 304;
		pManifest->Delete();
		ReleaseRequestHandle( pHandle );
		return nullptr;
	}
	m_BootstrapLog.Log( CUtlString::FromFormat( "Downloaded new manifest: %s version %d, installed version %d, existing pending version %d\n",
		pchURL, nVersion, m_nInstalledVersion, m_nPendingVersion ) );
	ReleaseRequestHandle( pHandle );
	return pManifest;
}
