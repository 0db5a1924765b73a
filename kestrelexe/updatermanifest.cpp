// The package manifest: the installed copy read at construction, the manifest's path on a host and
// the request that fetches it.
#include "kestrelexe/kestrelupdater.h"

#include "common/crypto/cryptokeys.h"
#include "common/crypto/kvsignature.h"
#include "common/httpclient/httpclientrequest.h"
#include "common/linuxhelpers/gamingdevicetype.h"
#include "kestrelexe/bootstrapperversion.h"
#include "kestrelexe/main.h"
#include "kestrelexe/updatermanifest.h"
#include "kestrelexe/updaterkeys.h"
#include "raro1/filereader.h"
#include "raro1/keyvalues.h"
#include "raro1/ostype.h"
#include "raro1/utlbuffer.h"
#include "zuza0/crashhandler.h"
#include "zuza0/platform.h"

// Keeps what the updater knows of its installed manifest and turns it into the next manifest
// request. LoadInstalledManifest parses the copy on disk and sets the version and the
// If-Modified-Since time that CreateManifestRequest later reads, so a request is conditional only
// when the load came first. GetManifestURLPath builds the path a caller passes to that request,
// and the free functions at the end set its limits and judge its answer. Parsed trees come from
// LoadManifestFromBuffer, which returns null on bad text and otherwise a tree the caller must
// delete.
KeyValues *CKestrelUpdater::LoadManifestFromBuffer( const char *pchText )
{
	KeyValues *pKV = new KeyValues( "" );
	if ( !pKV->LoadFromBuffer( "manifest", pchText ) )
	{
		m_BootstrapLog.Log( "failed to load manifest from buffer.\n" );
		pKV->Delete();
		return nullptr;
	}
	return pKV;
}

void CKestrelUpdater::LoadInstalledManifest()
{
	char szPath[ k_cchUpdaterPath ];
	const CUtlString strBeta = m_ClientBeta.GetClientBeta();
	::GetInstalledManifestPath( szPath, sizeof( szPath ), m_strInstallDir.Get(), strBeta.Get() );
	CUtlBuffer buf( 0, 0, CUtlBuffer::TEXT_BUFFER );
	// A missing or empty file returns before any version is set, so a bootstrapper version taken
	// from elsewhere stays in force.
	if ( !BLoadFileIntoBuffer( szPath, buf, true, k_nFileReaderNoFollow ) || buf.TellPut() == 0 )
		return;
	// The load leaves a NUL after the data.
	KeyValuesPtr pManifest( LoadManifestFromBuffer( reinterpret_cast< const char * >( buf.Base() ) ) );
	if ( !pManifest )
		return;

	// The installed copy says which bootstrapper is installed, signed or not; only a signed copy may
	// make later checks conditional.
	const uint64_t ulVersion = GetManifestUint64( pManifest.get(), "version", 0 );
	// Without a "version" key the default 0 is set here too, replacing whatever version stood
	// before.
	SetBootstrapperVersion( int64_t( ulVersion ) );
	SetCrashHandlerAppVersion( uint32_t( ulVersion ) );
	if ( BVerifyManifestSignature( pManifest.get() ) )
	{
		m_nInstalledVersion = GetManifestInt( pManifest.get(), "version", 0 );
		// Version 1000 gives 1000 + 180 = 1180. A signed copy without a version gives 180, which
		// is not 0, so the next unforced request still carries a date.
		m_rtIfModifiedSince = RTime32( m_nInstalledVersion + k_nIfModifiedSinceSlackSeconds );
	}
}

// The parts go in a fixed order: base URL, "kestrel_cmd_", beta, "legacy_", platform. "/client/"
// with beta "b" on an unsupported system gives "/client/kestrel_cmd_b_legacy_linuxarm64". The base
// name is the same path without the query.
void CKestrelUpdater::GetManifestURLPath( const ClientDownloadHost_t &host, CUtlString *pstrPath, CUtlString *pstrBaseName ) const
{
	const CUtlString strBeta = m_ClientBeta.GetClientBeta();
	const bool bSupported = BIsOSSupported();
	CUtlString strBase( host.m_strBaseURL );
	strBase += "kestrel_cmd_";
	if ( !strBeta.IsEmpty() )
		strBase.AppendFormat( "%s_", strBeta.Get() );
	if ( !bSupported )
		strBase += "legacy_";
	strBase += GetManifestPlatform();
	*pstrPath = strBase;
	// Read once, so the value tested and the value printed are the same even if another thread
	// stores a new one.
	const uint32_t unCacheBuster = m_unCacheBuster.load( std::memory_order_relaxed );
	if ( unCacheBuster != 0 && bSupported )
		pstrPath->AppendFormat( "?t=%u", unCacheBuster );
	*pstrBaseName = strBase;
}

CHTTPClientRequest *CKestrelUpdater::CreateManifestRequest( const ClientDownloadHost_t &host, const char *pchPath, bool bForce ) const
{
	CHTTPClientRequest *pRequest = new CHTTPClientRequest( k_EHTTPMethodGET, host.m_strHost.Get(), pchPath, host.m_bHTTPS );
	bool bIs64Bit = false;
	const char *pchPlatform = GetPlatformName( &bIs64Bit );
	pRequest->SetUserAgentInfo( CUtlString::FromFormat( "%s;%s;%d;%d;%d", Plat_IsKestrelOSCompositorSession() ? "console" : "client",
		pchPlatform, int( GetOSType() ), int( GetGamingDeviceType() ), m_nInstalledVersion ) );
	// A time of 0 means no signed copy was loaded. A forced request leaves the date out, so the
	// host is not asked to compare with the installed copy.
	if ( !bForce && m_rtIfModifiedSince != 0 )
	{
		char szDate[ 128 ];
		CRTime::RTime32Strftime( szDate, m_rtIfModifiedSince, "%a, %d %b %Y %H:%M:%S GMT", false );
		pRequest->m_pkvRequestHeaders->FindKey( "If-Modified-Since", true )->SetString( szDate );
	}
	ApplyManifestRequestLimits( pRequest );
	return pRequest;
}

int32_t GetManifestInt( KeyValues *pManifest, const char *pchKey, int32_t nDefault )
{
	KeyValues *pKey = pManifest ? pManifest->FindKey( pchKey, false ) : nullptr;
	return pKey ? pKey->GetInt( nDefault ) : nDefault;
}

uint64_t GetManifestUint64( KeyValues *pManifest, const char *pchKey, uint64_t ulDefault )
{
	KeyValues *pKey = pManifest ? pManifest->FindKey( pchKey, false ) : nullptr;
	return pKey ? pKey->GetUint64( ulDefault ) : ulDefault;
}

bool BVerifyManifestSignature( KeyValues *pManifest )
{
	CECSigningPublicKey key;
	return pManifest && key.SetFromHexEncodedString( g_UpdaterBuiltIns.m_pchManifestPublicKey )
		&& BVerifyKeyValuesSignature2( pManifest, &key, nullptr );
}

void ApplyManifestRequestLimits( CHTTPClientRequest *pRequest )
{
	// A host that keeps trickling must not hold the update for hours.
	pRequest->m_unAbsoluteTimeoutMS = g_UpdaterBuiltIns.m_unManifestAbsoluteTimeoutMS;
	pRequest->m_unActivityTimeoutMS = k_unManifestActivityTimeoutMS;
	// Nor fill memory with a body no manifest could need.
	pRequest->SetMaxResponseBodySize( k_cubMaxManifestBody );
}

EManifestAnswer ClassifyManifestAnswer( bool bSuccessful, int nStatus, bool bSimulateErrors )
{
	if ( !bSuccessful || bSimulateErrors )
		return k_EManifestAnswerFailed;
	if ( nStatus == 304 )
		return k_EManifestAnswerNotModified;
	return nStatus == 200 ? k_EManifestAnswerManifest : k_EManifestAnswerFailed;
}

// Takes no simulation flag: a complete 200 that ClassifyManifestAnswer failed under simulated
// errors passes here, while a 304 does not, since it carries no body to read.
bool BUseLastManifestAnswer( bool bSuccessful, int nStatus )
{
	return bSuccessful && nStatus == 200;
}
