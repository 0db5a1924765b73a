// The bootstrap metrics record: one summary per update check that reached the network, kept in memory
// and in "<install dir>/package/kestrel_cmd_metrics.bin" until the client takes it (once).
#include "kestrelexe/kestrelupdater.h"

#include <cstring>

#include "kestrelexe/kestrelexports.h"
#include "kestrelexe/main.h"
#include "kestrelexe/updaterstateentries.h"
#include "raro1/fileio_path.h"
#include "raro1/fileio_save.h"
#include "raro1/filereader.h"
#include "schema/clientmetrics.pb.h"
#include "zuza0/platform.h"

namespace
{
// The launcher types that belong to the other realm.
bool BIsOtherRealmLauncher( int nLauncherType )
{
	return nLauncherType == 7 || nLauncherType == 8;
}
} // namespace

void CKestrelUpdater::GetMetricsPath( char *pchBuf, int cchBuf ) const
{
	::GetMetricsFilePath( pchBuf, cchBuf, m_strInstallDir.Get() );
}

void CKestrelUpdater::LoadCachedBootstrapMetrics()
{
	if ( !BIsOSSupported() )
		return;
	char szPath[ k_cchUpdaterPath ];
	GetMetricsPath( szPath, sizeof( szPath ) );
	if ( !BFileExists( szPath ) )
		return;
	m_BootstrapLog.Log( CUtlString::FromFormat( "Loading cached metrics from disk (%s)", szPath ) );
	std::lock_guard< std::mutex > lock( m_MetricsMutex );
	if ( !BLoadFileIntoBuffer( szPath, m_bufBootstrapMetrics, false, k_nFileReaderNoFollow ) )
	{
		m_bufBootstrapMetrics.Purge();
		m_BootstrapLog.Log( "Failed to load cached metrics from disk" );
	}
}

void CKestrelUpdater::InitBootstrapMetricsSummary( CClientMetrics_ClientBootstrap_Summary *pSummary )
{
	pSummary->set_launcher_type( uint32_t( k_nClientLauncherType ) );
	pSummary->set_kestrel_realm( BIsOtherRealmLauncher( k_nClientLauncherType ) ? 2 : 1 );
	pSummary->set_beta_name( GetClientBeta().Get() );
	std::lock_guard< std::mutex > lock( m_MetricsMutex );
	m_nMetricsStartTicks = Plat_GetTicks();
}

void CKestrelUpdater::SaveBootstrapMetrics( CClientMetrics_ClientBootstrap_Summary *pSummary )
{
	std::lock_guard< std::mutex > lock( m_MetricsMutex );
	m_nMetricsStartTicks = Plat_GetTicks() - m_nMetricsStartTicks;
	// A check that needed no package leaves the previous record as it was.
	if ( !BIsOSSupported() || ( pSummary->download_completed() && pSummary->package_requests_size() == 0 ) )
		return;
	const int64_t nElapsedMS = int64_t( m_nMetricsStartTicks ) * 1000 / int64_t( Plat_GetTicksPerSecond() );
	pSummary->set_total_time_ms( uint32_t( nElapsedMS ) );
	m_bufBootstrapMetrics.Purge();
	const size_t cubRecord = pSummary->ByteSizeLong();
	if ( cubRecord == 0 )
		return;
	m_bufBootstrapMetrics.EnsureCapacity( int( cubRecord ) );
	m_bufBootstrapMetrics.SeekPut( CUtlBuffer::SEEK_FROM_START, int( cubRecord ) );
	pSummary->SerializeWithCachedSizesToArray( static_cast< uint8_t * >( m_bufBootstrapMetrics.Base() ) );
	char szPath[ k_cchUpdaterPath ];
	GetMetricsPath( szPath, sizeof( szPath ) );
	m_BootstrapLog.Log( CUtlString::FromFormat( "Saving metrics to disk (%s)", szPath ) );
	// Written in place: what damage left at the name that is no file (a link, above all) goes aside.
	if ( !BSetAsideUnlessFile( szPath, BootstrapLogSink() ) || !BSaveBufferToFile( m_bufBootstrapMetrics, szPath, 0 ) )
	{
		const int nErrno = errno;
		m_BootstrapLog.Log( CUtlString::FromFormat( "Failed to save metrics %s", DescribeFailedSave( szPath, nErrno ).Get() ).Get() );
	}
}

bool CKestrelUpdater::GetClientBootstrapMetrics( void *pDest, int cbDest, int *pcbWritten )
{
	std::lock_guard< std::mutex > lock( m_MetricsMutex );
	*pcbWritten = 0;
	if ( !BIsOSSupported() || m_bufBootstrapMetrics.TellPut() <= 0 )
		return false;
	const int cubRecord = m_bufBootstrapMetrics.TellPut();
	*pcbWritten = cubRecord;
	// A negative room is no room: read as unsigned it would let the copy run past the caller's buffer.
	const uint32_t cubRoom = cbDest > 0 ? uint32_t( cbDest ) : 0;
	if ( uint32_t( cubRecord ) > cubRoom || !pDest )
		return false;
	memcpy( pDest, m_bufBootstrapMetrics.Base(), size_t( cubRecord ) );
	m_bufBootstrapMetrics.Purge();
	char szPath[ k_cchUpdaterPath ];
	GetMetricsPath( szPath, sizeof( szPath ) );
	m_BootstrapLog.Log( CUtlString::FromFormat( "Clearing cached metrics (%s)", szPath ) );
	BDeleteFile( szPath );
	return true;
}
