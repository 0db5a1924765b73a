// The pending manifest and the apply step: preprocess threads, unpacking in manifest order, the
// commit with rollback, the removal of what the new version dropped, the new record.
#include "kestrelexe/updaterapply.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/zip/containerbuffer.h"
#include "common/zip/zipreader.h"
#include "kestrelexe/bootstraputils.h"
#include "kestrelexe/kestrelupdater.h"
#include "kestrelexe/main.h"
#include "kestrelexe/updaterfileops.h"
#include "kestrelexe/updatermanifest.h"
#include "kestrelexe/updaterstateentries.h"
#include "kestrelexe/updaterunpack.h"
#include "raro1/fileaside.h"
#include "raro1/fileio_path.h"
#include "raro1/fileio_save.h"
#include "raro1/fileopenregular.h"
#include "raro1/filereader.h"
#include "strata/strtools.h"
#include "zuza0/cpuinfo.h"
#include "zuza0/platform.h"

namespace
{
constexpr int64_t k_nPendingManifestLogIntervalSeconds = 1800;
const char k_szUnzipTempDir[] = "package/tmp";

// A regular file of exactly the size (links are not followed).
bool BFileHasSize( const char *pchPath, uint64_t ulSize )
{
	struct stat st;
	return lstat( pchPath, &st ) == 0 && S_ISREG( st.st_mode ) && uint64_t( st.st_size ) == ulSize;
}

bool BReadWholeFile( int fd, CUtlBuffer &buf )
{
	struct stat st;
	if ( fstat( fd, &st ) != 0 || st.st_size > INT32_MAX )
		return false;
	buf.Purge();
	buf.EnsureCapacity( int( st.st_size ) );
	int64_t cubDone = 0;
	while ( cubDone < st.st_size )
	{
		const ssize_t cub = pread( fd, buf.Base() + cubDone, size_t( st.st_size - cubDone ), off_t( cubDone ) );
		if ( cub <= 0 )
			return false;
		cubDone += cub;
	}
	buf.SeekPut( CUtlBuffer::SEEK_FROM_START, int( cubDone ) );
	return true;
}

// Logs the found pending manifest at most once per interval; the time is shared with the client's
// thread, which asks too.
void LogPendingManifestFound( CKestrelUpdater &updater, std::atomic< int64_t > &nLastLog, const char *pchPath, int nWhere )
{
	const int64_t nNow = int64_t( time( nullptr ) );
	int64_t nLast = nLastLog.load();
	if ( nLast && nNow - nLast < k_nPendingManifestLogIntervalSeconds )
		return;
	if ( nLastLog.compare_exchange_strong( nLast, nNow ) )
		updater.LogToBootstrapLog( CUtlString::FromFormat( "uninstalled manifest found in %s (%d).\n", pchPath, nWhere ).Get() );
}

// Packages with an LZMA copy are started ahead, largest first; the rest keep their order.
uint64_t SortKey( const UpdaterPackage_t &package )
{
	return package.m_bLZMA ? package.m_ulSize : 0;
}
} // namespace

int ComputePreprocessPipelineDepth( int nLogicalProcessors, uint64_t ulTotalMemoryMB )
{
	const int64_t nByMemory = int64_t( ulTotalMemoryMB / 512 );
	const int64_t nDepth = std::min< int64_t >( nLogicalProcessors, nByMemory ) - 2;
	return int( std::clamp< int64_t >( nDepth, 0, 4 ) );
}

bool BLoadPendingManifest( const char *pchManifestPath, const PackageSelection_t &selection, const char *pchPackageDir,
	const char *pchInstallPackageDir, PendingManifest_t *pPending )
{
	PendingManifest_t local;
	PendingManifest_t &pending = pPending ? *pPending : local;
	pending.m_bufText.Purge();
	pending.m_vecPackages.Purge();
	pending.m_bUnloadable = true;
	CUtlBuffer &buf = pending.m_bufText;
	buf.SetBufferMode( true, false );
	if ( !BLoadFileIntoBuffer( pchManifestPath, buf, true, k_nFileReaderNoFollow ) || buf.TellPut() == 0 )
		return false;
	pending.m_pManifest.reset( new KeyValues( "" ) );
	if ( !pending.m_pManifest->LoadFromBuffer( "manifest", reinterpret_cast< const char * >( buf.Base() ) ) )
		return false;
	// An unsigned manifest could name any package; it counts as no pending update at all.
	if ( !BVerifyManifestSignature( pending.m_pManifest.get() ) )
		return false;
	pending.m_bUnloadable = false;
	pending.m_strPackageDir.SetValue( pchPackageDir );
	GetManifestPackages( pending.m_pManifest.get(), selection, pchPackageDir, pending.m_vecPackages );
	for ( UpdaterPackage_t &package : pending.m_vecPackages )
	{
		if ( BFileHasSize( package.m_strPath.Get(), package.m_ulSize ) )
			continue;
		if ( !pchInstallPackageDir || package.m_strPath.IsEmpty() )
			return false;
		const CUtlString strOther = CUtlString::FromFormat( "%s/%s", pchInstallPackageDir, PackageFileNameOfPath( package.m_strPath.Get() ) );
		if ( !BFileHasSize( strOther.Get(), package.m_ulSize ) )
			return false;
		package.m_strPath = strOther;
	}
	return true;
}

CKestrelUpdaterPreprocessThread::~CKestrelUpdaterPreprocessThread()
{
	Join();
	if ( m_fdPackage >= 0 )
		close( m_fdPackage );
}

int CKestrelUpdaterPreprocessThread::Run()
{
	if ( m_fdPackage >= 0 )
	{
		m_eState = BCheckPackageDigestOfFile( PackageFileNameOfPath( m_strPath.Get() ), m_strDigest.Get(), m_fdPackage )
					   ? EResult( 1 )
					   : EResult( 53 );
		return 0;
	}
	const uint32_t cubInput = uint32_t( m_bufInput.TellPut() );
	if ( !BCheckPackageDigest( PackageFileNameOfPath( m_strPath.Get() ), m_strDigest.Get(), m_bufInput.Base(), cubInput ) )
	{
		m_eState = EResult( 53 );
		m_bufInput.Purge();
		return 0;
	}
	const unsigned char *pub = m_bufInput.Base();
	if ( cubInput > 4 && pub[ 0 ] == 'Q' && pub[ 1 ] == 'Z' && pub[ cubInput - 2 ] == 'z' && pub[ cubInput - 1 ] == 'q' )
	{
		m_eState = DecompressLZMABuffer( pub, cubInput, m_bufOutput, k_cubMaxDecodedPackage );
		m_bufInput.Purge();
		return 0;
	}
	m_eState = EResult( 1 );
	m_bufOutput.Swap( m_bufInput );
	return 0;
}

bool BStartPackagePreprocess( CKestrelUpdaterPreprocessThread &thread, const char *pchPath, const char *pchDigest )
{
	if ( thread.m_eState != EResult( 22 ) )
		return false;
	thread.m_strPath.SetValue( pchPath );
	thread.m_strDigest.SetValue( pchDigest );
	// A pipe at the package's name would hold the start in the open: only a regular file is read.
	int fd;
	struct stat st;
	OpenRegularFileForReading( pchPath, false, 0, &fd, &st );
	char rgchMagic[ 2 ] = {};
	bool bRead = fd >= 0 && pread( fd, rgchMagic, 2, 0 ) >= 0;
	if ( bRead && rgchMagic[ 0 ] == 'Q' && rgchMagic[ 1 ] == 'Z' )
	{
		// Only the LZMA container must be in memory to be decoded.
		bRead = BReadWholeFile( fd, thread.m_bufInput );
		close( fd );
	}
	else if ( bRead )
	{
		thread.m_fdPackage = fd;
	}
	else if ( fd >= 0 )
	{
		close( fd );
	}
	if ( !bRead )
	{
		thread.m_eState = EResult( 37 );
		thread.m_bufInput.Purge();
		return true;
	}
	thread.m_eState = EResult( 10 );
	if ( !thread.Start() )
		thread.m_eState = EResult( 37 );
	return true;
}

CUpdaterStepContext CKestrelUpdater::MakeStepContext()
{
	CUpdaterStepContext ctx;
	ctx.m_fnShouldStop = [ this ] { return BStopRequested(); };
	ctx.m_fnLog = [ this ]( const char *pchText ) { m_BootstrapLog.Log( pchText ); };
	ctx.m_fnError = [ this ]( const char *pchText ) { SetError( pchText, false, false ); };
	ctx.m_fnStatus = [ this ]( const char *pchToken, const char *pchDefault )
	{ SetStatus( GetLocalizedBootstrapperString( pchToken, nullptr, pchDefault ) ); };
	ctx.m_bNoBootstrapperUpdate = m_bNoBootstrapperUpdate;
	return ctx;
}

void CKestrelUpdater::ReportPackageError( const char *pchToken, const char *pchFormat, const char *pchPackage )
{
	KeyValuesPtr pVars( new KeyValues( "vars" ) );
	pVars->FindKey( "pkgName", true )->SetString( pchPackage );
	const CUtlString strDefault = CUtlString::FromFormat( pchFormat, pchPackage );
	SetError( GetLocalizedBootstrapperString( pchToken, pVars.get(), strDefault.Get() ), false, false );
}

bool CKestrelUpdater::BHasPendingManifest( PendingManifest_t *pPending )
{
	PendingManifest_t local;
	PendingManifest_t &pending = pPending ? *pPending : local;
	pending.m_bUnloadable = false;
	char szPath[ k_cchUpdaterPath ];
	const CUtlString strPackageDir( GetPackageDir() );
	GetManifestBaseName( szPath, sizeof( szPath ), strPackageDir.Get(), true );
	const CUtlString strInstallPackageDir = CUtlString::FromFormat( "%s/%s", m_strInstallDir.Get(), "package" );
	const PackageSelection_t selection = GetPackageSelection( m_eForcedOSType, m_bAllOSVersions, m_bAllOSArches );
	if ( BFileExists( szPath ) )
	{
		LogPendingManifestFound( *this, m_nLastPendingManifestLogTime, szPath, 1 );
		if ( BLoadPendingManifest( szPath, selection, strPackageDir.Get(), strInstallPackageDir.Get(), &pending ) )
			return true;
	}
	else
	{
		m_nLastPendingManifestLogTime = 0;
	}
	// Staged by an elevated start into the install directory's own package directory.
	GetManifestBaseName( szPath, sizeof( szPath ), strInstallPackageDir.Get(), true );
	if ( !BFileExists( szPath ) )
	{
		m_nLastInstallPendingManifestLogTime = 0;
		return false;
	}
	LogPendingManifestFound( *this, m_nLastInstallPendingManifestLogTime, szPath, 2 );
	const bool bFirstUnloadable = pending.m_bUnloadable;
	if ( BLoadPendingManifest( szPath, selection, strInstallPackageDir.Get(), nullptr, &pending ) )
		return true;
	pending.m_bUnloadable = pending.m_bUnloadable || bFirstUnloadable;
	return false;
}

bool CKestrelUpdater::BDeleteUnreferencedPackages( const CUtlVector< UpdaterPackage_t > &vecPackages, const char *pchDir )
{
	SetStatus( GetLocalizedBootstrapperString( "#KestrelBootstrapper_UpdateCleanup", nullptr, "Cleaning up..." ) );
	std::set< std::string > setKeep;
	for ( const UpdaterPackage_t &package : vecPackages )
		setKeep.insert( PackageFileNameOfPath( package.m_strPath.Get() ) );
	const CUtlString strBeta = m_ClientBeta.GetClientBeta();
	char szDefaultManifest[ k_cchUpdaterPath ];
	GetInstalledManifestPath( szDefaultManifest, sizeof( szDefaultManifest ), false );
	CUtlBuffer buf( 0, 0, CUtlBuffer::TEXT_BUFFER );
	KeyValuesPtr pDefault( new KeyValues( "" ) );
	// A beta install keeps what the default client's installed copy needs.
	if ( !strBeta.IsEmpty() && BLoadFileIntoBuffer( szDefaultManifest, buf, true, k_nFileReaderNoFollow ) && buf.TellPut() > 0
		 && pDefault->LoadFromBuffer( "manifest", reinterpret_cast< const char * >( buf.Base() ) ) )
	{
		CUtlVector< UpdaterPackage_t > vecDefault;
		GetManifestPackages( pDefault.get(), GetPackageSelection( m_eForcedOSType, m_bAllOSVersions, m_bAllOSArches ), pchDir, vecDefault );
		for ( const UpdaterPackage_t &package : vecDefault )
			setKeep.insert( PackageFileNameOfPath( package.m_strPath.Get() ) );
	}

	const int fdDir = open( pchDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC );
	DIR *pDir = fdDir >= 0 ? fdopendir( fdDir ) : nullptr;
	if ( !pDir )
	{
		if ( fdDir >= 0 )
			close( fdDir );
		return true;
	}
	while ( const struct dirent *pEntry = readdir( pDir ) )
	{
		struct stat st;
		// Packages are files the updater saved; a folder or a link under such a name (one set aside) is
		// someone's.
		if ( !strstr( pEntry->d_name, ".zip." ) || setKeep.count( pEntry->d_name )
			 || fstatat( fdDir, pEntry->d_name, &st, AT_SYMLINK_NOFOLLOW ) != 0 || !S_ISREG( st.st_mode ) )
			continue;
		const CUtlString strPath = CUtlString::FromFormat( "%s/%s", pchDir, pEntry->d_name );
		if ( BUpdaterVerboseLog() )
			m_BootstrapLog.Log( CUtlString::FromFormat( "Deleting file: %s", strPath.Get() ).Get() );
		if ( BUpdaterFileOpAllowed( "unlink", strPath.Get() ) )
			unlinkat( fdDir, pEntry->d_name, 0 );
	}
	closedir( pDir );
	return true;
}

bool CKestrelUpdater::BClearUnzipFolder( CUpdaterRoot &root )
{
	struct stat st;
	if ( !root.BLstat( k_szUnzipTempDir, &st ) )
		return errno == ENOENT;
	const CUtlString strPath = CUtlString::FromFormat( "%s/%s", m_strInstallDir.Get(), k_szUnzipTempDir );
	// Only a folder is the updater's own leftover; anything else there is someone's, and goes aside.
	if ( !S_ISDIR( st.st_mode ) )
		return BSetAsideStateEntry( strPath.Get(), st, "a folder", BootstrapLogSink() );
	// A crash, or a stray chmod, can leave a folder in it that its owner cannot enter or empty: its
	// owner's rights come back before it goes.
	const CUtlString strFound = DescribeFileEntry( strPath.Get(), st );
	if ( root.BRemoveTree( k_szUnzipTempDir, true ) )
	{
		m_BootstrapLog.Log( CUtlString::FromFormat( "Removed %s: found %s, left by an earlier update", strPath.Get(), strFound.Get() ).Get() );
		return true;
	}
	// Someone else's, which this process may not empty: out of the way all the same.
	const int nErrno = errno;
	m_BootstrapLog.Log( CUtlString::FromFormat( "Failed to remove %s, %s left by an earlier update: %s (errno %d)", strPath.Get(),
		strFound.Get(), strerror( nErrno ), nErrno ).Get() );
	return root.BLstat( k_szUnzipTempDir, &st ) ? BSetAsideStateEntry( strPath.Get(), st, "a folder this start can empty", BootstrapLogSink() )
												: errno == ENOENT;
}

bool CKestrelUpdater::BApplyUpdate( bool bDownloadedNow )
{
	PendingManifest_t pending;
	if ( !BHasPendingManifest( &pending ) )
	{
		if ( pending.m_bUnloadable )
			SetError( GetLocalizedBootstrapperString( "#KestrelBootstrapper_FailedManifestLoad", nullptr, "Failed to load package manifest." ), false, false );
		return false;
	}
	if ( !BHasEnoughFreeDiskSpace( nullptr ) )
	{
		KeyValuesPtr pVars( new KeyValues( "vars" ) );
		pVars->FindKey( "nMegaBytes", true )->SetInt( 250 );
		SetError( GetLocalizedBootstrapperString( "#KestrelBootstrapper_InsufficientDiskSpace", pVars.get(),
					  "Duduzoziro needs at least 250MB of free disk space to update." ),
			true, true );
		return false;
	}

	char szRecord[ k_cchUpdaterPath ];
	GetInstalledRecordPath( szRecord, sizeof( szRecord ), true );
	InstalledFilesTable_t oldTable, newTable;
	const bool bOldRead = !bDownloadedNow && ReadInstalledFilesRecord( szRecord, oldTable, false ) > 0;
	if ( BStopRequested() )
		return false;

	CUpdaterStepContext ctx = MakeStepContext();
	CUpdaterRoot root;
	if ( !root.BOpen( m_strInstallDir.Get() ) )
		return false;
	if ( !BClearUnzipFolder( root ) )
		SetStatus( GetLocalizedBootstrapperString( "#KestrelBootstrapper_UpdateCleanupFail", nullptr, "Failed to remove temporary unzip folder" ) );

	// The package list is that of the verified manifest; the largest packages with an LZMA copy
	// are started ahead first.
	const CUtlVector< UpdaterPackage_t > &vecPackages = pending.m_vecPackages;
	const int cPackages = vecPackages.Count();
	std::vector< int > vecSortOrder;
	for ( int i = 0; i < cPackages; ++i )
		vecSortOrder.push_back( i );
	std::stable_sort( vecSortOrder.begin(), vecSortOrder.end(),
		[ & ]( int a, int b ) { return SortKey( vecPackages[ a ] ) < SortKey( vecPackages[ b ] ); } );

	std::vector< std::unique_ptr< CKestrelUpdaterPreprocessThread > > vecThreads;
	for ( int i = 0; i < cPackages; ++i )
		vecThreads.emplace_back( new CKestrelUpdaterPreprocessThread );
	const int nDepth = ComputePreprocessPipelineDepth( Plat_GetCPUInformation().m_nLogicalProcessors, Plat_GetTotalPhysicalMemoryMB() );
	int nPipelined = 0;
	const auto StartThread = [ & ]( int i ) { return BStartPackagePreprocess( *vecThreads[ i ], vecPackages[ i ].m_strPath.Get(), vecPackages[ i ].m_strDigest.Get() ); };

	// What an apply that ends short unpacked is of no use to the next one, which unpacks afresh; on a
	// full disk it is the room the user needs back.
	struct CStagingTree
	{
		CUpdaterRoot &m_Root;
		bool m_bCommitted = false;
		~CStagingTree()
		{
			if ( !m_bCommitted )
				m_Root.BRemoveAny( k_szUnzipTempDir );
		}
	} staging{ root };
	CUpdaterRoot tempRoot;
	if ( !root.BCreateDirectoryRecursive( k_szUnzipTempDir ) || !root.BIsDirectory( k_szUnzipTempDir )
		 || !tempRoot.BOpen( CUtlString::FromFormat( "%s/%s", m_strInstallDir.Get(), k_szUnzipTempDir ).Get() ) )
	{
		ctx.Error( "Failed to make temporary folder to unzip into" );
		return false;
	}

	CUnpackPathClaims claims;
	for ( int i = 0; i < cPackages; ++i )
	{
		if ( BStopRequested() )
			return false;
		const bool bStartedNow = StartThread( i );
		if ( nPipelined < nDepth )
		{
			if ( i + 1 < cPackages && StartThread( i + 1 ) )
				++nPipelined;
			while ( nPipelined < nDepth && !vecSortOrder.empty() )
			{
				const int j = vecSortOrder.back();
				vecSortOrder.pop_back();
				if ( BStopRequested() )
					return false;
				if ( StartThread( j ) )
					++nPipelined;
			}
		}
		CKestrelUpdaterPreprocessThread &thread = *vecThreads[ i ];
		thread.Join();
		nPipelined = std::max( 0, nPipelined + ( bStartedNow ? 1 : 0 ) - 1 );

		const char *pchPath = vecPackages[ i ].m_strPath.Get();
		if ( thread.m_eState != EResult( 1 ) )
		{
			if ( thread.m_eState == EResult( 37 ) )
				ReportPackageError( "#KestrelBootstrapper_FailedPackageRead", "Failed to read package (%s)", pchPath );
			else
				ReportPackageError( "#KestrelBootstrapper_CorruptPackageFile", "Corrupt package file (%s)", pchPath );
			// The next check finds it missing and fetches it again.
			if ( BUpdaterFileOpAllowed( "unlink", pchPath ) )
				unlink( pchPath );
			return false;
		}

		CZipReader zip;
		bool bOpened;
		if ( thread.m_fdPackage >= 0 )
		{
			// The descriptor whose bytes were hashed, not the path, which could have changed since.
			bOpened = zip.BOpenFromFile( CUtlString::FromFormat( "/proc/self/fd/%d", thread.m_fdPackage ).Get(), false );
		}
		else
		{
			bOpened = zip.BOpenFromMemory( thread.m_bufOutput.Base(), size_t( thread.m_bufOutput.TellPut() ), false );
		}
		if ( !bOpened )
			ctx.Error( "Failed to open package" );
		const bool bUnzipped = bOpened && BUnzipPackage( ctx, zip, tempRoot, oldTable, newTable, claims );
		zip.Close();
		thread.m_bufOutput.Purge();
		if ( !bUnzipped )
		{
			if ( !BStopRequested() )
				ReportPackageError( "#KestrelBootstrapper_FailedPackageUnzip", "Failed to unzip package (%s)", pchPath );
			return false;
		}
	}
	if ( BStopRequested() )
		return false;

	const bool bWasApplying = m_bApplyingUpdate.exchange( true );
	UpdaterRollbackList_t rollback;
	bool bResult = BCommitUpdatedFiles( ctx, root, k_szUnzipTempDir, "", rollback );
	if ( !bResult )
	{
		SetStatus( GetLocalizedBootstrapperString( "#KestrelBootstrapper_UpdateApplyFail", nullptr, "Failed to apply update, reverting..." ) );
		RevertCommittedFiles( ctx, root, rollback );
	}
	else
	{
		bResult = BFinishCommittedUpdate( ctx, root, pending, szRecord, bOldRead, oldTable, newTable, rollback );
		staging.m_bCommitted = true;
	}
	m_bApplyingUpdate = bWasApplying;
	return bResult;
}

bool CKestrelUpdater::BFinishCommittedUpdate( const CUpdaterStepContext &ctx, CUpdaterRoot &root, PendingManifest_t &pending,
	const char *pchRecord, bool bOldRead, InstalledFilesTable_t &oldTable, const InstalledFilesTable_t &newTable,
	UpdaterRollbackList_t &rollback )
{
	// The record of the last install is the list of what the new version no longer has. It stays on
	// disk until the new one replaces it, so an apply cut short finds it again.
	if ( !bOldRead && BFileExists( m_strInstalledRecordPath.Get() ) )
	{
		oldTable.Purge();
		ReadInstalledFilesRecord( m_strInstalledRecordPath.Get(), oldTable, true );
		for ( int idx : newTable )
		{
			const int idxOld = oldTable.Find( newTable.Key( idx ).Get() );
			if ( idxOld != oldTable.InvalidIndex() )
				oldTable.RemoveAt( idxOld );
		}
	}
	if ( !BDeleteRollbackFiles( ctx, root, rollback ) )
		SetStatus( GetLocalizedBootstrapperString( "#KestrelBootstrapper_UpdateCleanupFail", nullptr,
			"Failed to clear up temporary update files used for rollback, continuing anyway" ) );
	BDeleteUnreferencedPackages( pending.m_vecPackages, pending.m_strPackageDir.Get() );
	if ( !root.BRemoveAny( k_szUnzipTempDir ) )
		SetStatus( GetLocalizedBootstrapperString( "#KestrelBootstrapper_UpdateCleanupFail", nullptr,
			"Failed to remove temporary unzip folder, continuing anyway" ) );

	std::vector< std::string > vecDirectories;
	for ( int idx : oldTable )
	{
		const char *pchPath = oldTable.Key( idx ).Get();
		const std::string strRel = NormalizeUpdaterPath( pchPath );
		if ( newTable.Find( pchPath ) != newTable.InvalidIndex() || !BIsSafeUpdaterPath( strRel.c_str() ) )
			continue;
		if ( oldTable.Element( idx ).m_nSize == k_nInstalledFileSizeDirectory || root.BIsDirectory( strRel.c_str() ) )
		{
			vecDirectories.push_back( strRel );
			continue;
		}
		if ( BIsBootstrapperFile( strRel.c_str() ) )
			continue;
		if ( BUpdaterVerboseLog() )
			m_BootstrapLog.Log( CUtlString::FromFormat( "Deleting file: %s", strRel.c_str() ).Get() );
		root.BUnlink( strRel.c_str() );
	}
	// Deeper directories first; one still holding something stays.
	std::sort( vecDirectories.begin(), vecDirectories.end(), []( const std::string &a, const std::string &b ) { return Q_stricmp( a.c_str(), b.c_str() ) > 0; } );
	for ( const std::string &strDir : vecDirectories )
		root.BRemoveDirectory( strDir.c_str() );

	// What damage left at either name (a folder, say) goes aside first: the rename cannot replace it.
	if ( !BSetAsideUnlessFile( pchRecord, BootstrapLogSink() ) || !BUpdaterFileOpAllowed( "record", pchRecord )
		 || !WriteInstalledFilesRecord( pchRecord, newTable ) )
	{
		const int nErrno = errno;
		ReportFailedSave( "#KestrelBootstrapper_UpdateFinalizeFail", "Failed to open install file list", pchRecord, nErrno, false );
		return false;
	}
	m_strInstalledRecordPath.SetValue( pchRecord );
	char szInstalledManifest[ k_cchUpdaterPath ];
	GetInstalledManifestPath( szInstalledManifest, sizeof( szInstalledManifest ), true );
	if ( !BSetAsideUnlessFile( szInstalledManifest, BootstrapLogSink() ) || !BUpdaterFileOpAllowed( "save", szInstalledManifest )
		 || !BSaveBufferToFileWithTemporaryExactMode( pending.m_bufText, szInstalledManifest, k_EFileIOFlushImmediately, 0644 ) )
	{
		// Without its copy the next start would take the same update for new and apply it again, and
		// the restart asked for after it would do so without end. The pending manifest stays for the
		// start that can save it. Under the compositor, or on an OS no longer supported, the client
		// still runs with what is installed.
		const int nErrno = errno;
		ReportFailedSave( "#KestrelBootstrapper_FailedManifestSave", "Failed to save manifest", szInstalledManifest, nErrno,
			BIsOSSupported() && !Plat_IsCompositorSession() );
		return false;
	}
	// A beta install replaces the default client's: its record goes once the beta's is written.
	if ( !m_ClientBeta.GetClientBeta().IsEmpty() )
	{
		char szDefaultRecord[ k_cchUpdaterPath ];
		GetInstalledRecordPath( szDefaultRecord, sizeof( szDefaultRecord ), false );
		if ( BUpdaterFileOpAllowed( "unlink", szDefaultRecord ) )
			unlink( szDefaultRecord );
	}
	char szPending[ k_cchUpdaterPath ];
	GetManifestBaseName( szPending, sizeof( szPending ), pending.m_strPackageDir.Get(), true );
	if ( BUpdaterVerboseLog() )
		m_BootstrapLog.Log( CUtlString::FromFormat( "Deleting file: %s", szPending ).Get() );
	if ( BUpdaterFileOpAllowed( "unlink", szPending ) )
		unlink( szPending );
	SetStatus( GetLocalizedBootstrapperString( "#KestrelBootstrapper_UpdateComplete", nullptr, "Update complete, launching..." ) );
	return true;
}
