// The installed-files record and the walk that checks an install tree against it.
#include "kestrelexe/installedfiles.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "kestrelexe/checkaheadpool.h"
#include "kestrelexe/updaterfileops.h"
#include "kestrelexe/updaterfilelocations.h"
#include "raro1/fileio_save.h"
#include "raro1/checksum_crc.h"
#include "raro1/fileio_path.h"
#include "raro1/fileopenregular.h"
#include "raro1/filereader.h"
#include "raro1/ostype.h"
#include "raro1/sha1.h"
#include "raro1/utlmap.h"
#include "raro1/utlvector.h"
#include "strata/strtools.h"
#include "strata/strtools_number.h"
#include "strata/strtools_path.h"

namespace
{
constexpr int k_cchRecordLine = 4096;
constexpr int k_cchLinkTarget = 4096;
constexpr int k_cchSHA1Hex = 40;

// Quick mode looks only at the top level, "bin/" and the runtime directory. The runtime prefix is
// matched without the last two characters of the directory's name.
const char k_szRuntimeDir[] = "kestrelrtarm64/";
constexpr size_t k_cchRuntimeDirPrefix = sizeof( k_szRuntimeDir ) - 1 - 2;

bool BIsQuickModePath( const char *pchPath )
{
	if ( Q_strnicmp( pchPath, "bin/", 4 ) == 0 || Q_strnicmp( pchPath, "bin\\", 4 ) == 0 )
		return true;
	if ( Q_strnicmp( pchPath, k_szRuntimeDir, k_cchRuntimeDirPrefix ) == 0 )
		return true;
	return !strchr( pchPath, '/' ) && !strchr( pchPath, '\\' );
}

// A record's path may use either slash, as a manifest's may; the install folder's path keeps every
// byte, a backslash included.
CUtlString JoinInstallPath( const CUtlString &strInstallDir, const char *pchRelative )
{
	CUtlString strRelative( pchRelative );
	Q_FixSlashes( strRelative.Access(), '/' );
	if ( strInstallDir.IsEmpty() )
		return strRelative;
	return CUtlString::FromFormat( "%s/%s", strInstallDir.Get(), strRelative.Get() );
}

// false: the file could not be opened or read to its end (or the walk gave up on it). Read in pieces
// as large as the scratch buffer.
bool BComputeFileCRC( const char *pchPath, CRC32_t *pCRC, uint8_t *pScratch, size_t cubScratch, const std::atomic< bool > &bCancelled )
{
	CFileReader reader;
	if ( !reader.BOpenFile( pchPath ) )
		return false;
	CRC32_Init( pCRC );
	for ( ;; )
	{
		uint32_t cubRead = 0;
		if ( !reader.Read( pScratch, ( uint32_t )cubScratch, &cubRead ) || bCancelled.load( std::memory_order_relaxed ) )
			return false;
		if ( cubRead == 0 )
			break;
		CRC32_ProcessBuffer( pCRC, pScratch, ( int )cubRead );
	}
	CRC32_Final( pCRC );
	return true;
}

void Log( const CInstalledFilesVerifier &ctx, const char *pchText )
{
	if ( ctx.m_fnLog )
		ctx.m_fnLog( pchText );
}

// Checks one non-directory entry; an empty answer passes, otherwise it is the failure text.
CUtlString CheckEntry( const CInstalledFilesVerifier &ctx, const char *pchPath, const InstalledFileInfo &info, int nMode, uint8_t *pScratch,
	size_t cubScratch, const std::atomic< bool > &bCancelled )
{
	const CUtlString strFull = JoinInstallPath( ctx.m_strInstallDir, pchPath );

	char szTarget[ k_cchLinkTarget ];
	const ssize_t cchTarget = readlink( strFull.Get(), szTarget, sizeof( szTarget ) - 1 );
	if ( cchTarget >= 0 )
	{
		szTarget[ cchTarget ] = '\0';
		if ( info.m_nSize != k_nInstalledFileSizeSymlink )
			return CUtlString::FromFormat( "BVerifyInstalledFiles: bad symlink ( %s -> %s, expected non-symlink )", pchPath, szTarget );
		if ( CRC32_ProcessSingleBuffer( szTarget, ( int )cchTarget ) != info.m_uChecksum )
			return CUtlString::FromFormat( "BVerifyInstalledFiles: bad symlink ( %s -> %s, should link to %s )", pchPath, szTarget, szTarget );
		return CUtlString();
	}
	if ( info.m_nSize == k_nInstalledFileSizeSymlink )
		return CUtlString::FromFormat( "BVerifyInstalledFiles: bad symlink %s", pchPath );

	const int64_t nSize = GetFileSize( strFull.Get() );
	if ( nSize != info.m_nSize )
		return CUtlString::FromFormat( "BVerifyInstalledFiles: %s is %lld bytes, expected %lld", pchPath, ( long long )nSize,
			( long long )info.m_nSize );

	const bool bChecksum = nMode >= k_nVerifyAllChecksums || ( nMode == k_nVerifyExecutableChecksums && BIsInstalledFileExecutable( pchPath ) );
	if ( !bChecksum )
		return CUtlString();
	CRC32_t crc = 0;
	if ( !BComputeFileCRC( strFull.Get(), &crc, pScratch, cubScratch, bCancelled ) )
		return CUtlString::FromFormat( "BVerifyInstalledFiles: can't read %s\n", pchPath );
	if ( crc != info.m_uChecksum )
		return CUtlString::FromFormat( "BVerifyInstalledFiles: bad CRC on %s (%x expected, %x actual)\n", pchPath, info.m_uChecksum, crc );
	return CUtlString();
}
} // namespace

bool BIsInstalledFileExecutable( const char *pchRelativePath )
{
	if ( BIsBootstrapperFile( pchRelativePath ) )
		return true;
	const char *pchExt = Q_GetFileExtension( pchRelativePath );
	return !pchExt || Q_stricmp( pchExt, "dylib" ) == 0 || Q_stricmp( pchExt, "so" ) == 0 || Q_stricmp( pchExt, "sh" ) == 0;
}

bool BIsRecordablePath( const char *pchPath )
{
	// A directory's key ends in '/'; anything else must be a plain path below the install directory.
	const std::string strPath = NormalizeUpdaterPath( pchPath );
	return strPath.size() + 1 >= strlen( pchPath ) && BIsSafeUpdaterPath( strPath.c_str() );
}

bool WriteInstalledFilesRecord( const char *pchPath, const InstalledFilesTable_t &table )
{
	// The table's own order is arbitrary; the record is sorted so that equal installs give equal bytes.
	CUtlMap< const char *, int, int, CDefCaselessStringLess > mapOrdered;
	for ( int idx : table )
	{
		if ( !BIsRecordablePath( table.Key( idx ).Get() ) )
			return false;
		mapOrdered.Insert( table.Key( idx ).Get(), idx );
	}

	CSHA1 sha;
	CUtlBuffer buf;
	const auto Emit = [ & ]( const CUtlString &strText ) {
		sha.Update( strText.Get(), ( uint32_t )strText.Length() );
		buf.Put( strText.Get(), ( int )strText.Length() );
	};
	for ( int i = mapOrdered.FirstInOrder(); i != mapOrdered.InvalidIndex(); i = mapOrdered.NextInOrder( i ) )
	{
		const InstalledFileInfo &info = table.Element( mapOrdered.Element( i ) );
		Emit( CUtlString::FromFormat( "%s,%lld;%d;%u\n", mapOrdered.Key( i ), ( long long )info.m_nSize, info.m_nModTime, info.m_uChecksum ) );
	}
	Emit( CUtlString::FromFormat( "OSVER=%d\nVERSION=%d\n", ( int )GetOSType(), k_nInstalledFilesRecordVersion ) );

	sha.Final();
	uint8_t rgubDigest[ k_cubSHA1Hash ];
	sha.GetHash( rgubDigest );
	char szHex[ k_cchSHA1Hex + 1 ];
	CSHA1::GetHashString( rgubDigest, szHex, sizeof( szHex ) );
	const CUtlString strDigest = CUtlString::FromFormat( "SHA1=%s\n", szHex );
	buf.Put( strDigest.Get(), ( int )strDigest.Length() );
	// The old record stays whole until the new one has reached the disk. Every user of the install reads
	// it, whatever the umask of the start that wrote it.
	return BSaveBufferToFileWithTemporaryExactMode( buf, pchPath, k_EFileIOFlushImmediately, 0644 );
}

int ReadInstalledFilesRecord( const char *pchPath, InstalledFilesTable_t &table, bool bLenient )
{
	// By its own name, and only a regular file: a pipe planted there must not hold the start.
	ERegularFileOpen eOpen;
	struct stat st;
	FILE *pFile = OpenRegularFileStream( pchPath, false, &eOpen, &st );
	if ( !pFile )
		return 0;

	CSHA1 sha;
	bool bOSTypeMatches = false;
	bool bVersionMatches = false;
	bool bDigestMatches = false;
	char szLine[ k_cchRecordLine ];
	while ( fgets( szLine, sizeof( szLine ), pFile ) )
	{
		if ( char *pchComma = strchr( szLine, ',' ) )
		{
			sha.Update( szLine, ( uint32_t )strlen( szLine ) );
			*pchComma = '\0';
			char *pchFields = pchComma + 1;
			if ( char *pchSecond = strchr( pchFields, ',' ) )
				*pchSecond = '\0';
			long long nSize = 0;
			int nModTime = 0;
			unsigned int uChecksum = 0;
			const int cFields = sscanf( pchFields, "%lld;%d;%u", &nSize, &nModTime, &uChecksum );
			if ( !bLenient && cFields != 3 )
				break;
			// A path that could name something outside the install directory is no entry of ours.
			if ( BIsRecordablePath( szLine ) )
				table.InsertOrReplace( CUtlString( szLine ), InstalledFileInfo{ nSize, nModTime, uChecksum } );
			continue;
		}

		if ( const char *pchValue = Q_AfterPrefixCaseless( szLine, "OSVER=" ) )
		{
			sha.Update( szLine, ( uint32_t )strlen( szLine ) );
			bOSTypeMatches = Q_atoi( pchValue ) == ( int )GetOSType();
		}
		else if ( const char *pchVersion = Q_AfterPrefixCaseless( szLine, "VERSION=" ) )
		{
			sha.Update( szLine, ( uint32_t )strlen( szLine ) );
			bVersionMatches = Q_atoi( pchVersion ) == k_nInstalledFilesRecordVersion;
		}
		else if ( const char *pchDigest = Q_AfterPrefixCaseless( szLine, "SHA1=" ) )
		{
			sha.Final();
			uint8_t rgubDigest[ k_cubSHA1Hash ];
			sha.GetHash( rgubDigest );
			char szHex[ k_cchSHA1Hex + 1 ];
			CSHA1::GetHashString( rgubDigest, szHex, sizeof( szHex ) );
			bDigestMatches = Q_strnicmp( pchDigest, szHex, k_cchSHA1Hex ) == 0;
			// The digest covers nothing after its own line, so nothing there may be taken as part of the record.
			break;
		}
		else
		{
			break;
		}
	}
	fclose( pFile );

	if ( !bLenient && !( bOSTypeMatches && bVersionMatches && bDigestMatches ) )
		table.Purge();
	return table.Count();
}

bool BVerifyInstalledFilesInDir( const CInstalledFilesVerifier &ctx, bool bRequireRecord, InstalledFilesTable_t *pFailed, int nMode )
{
	if ( nMode >= k_nVerifyAllChecksums )
		Log( ctx, "Verifying all file checksums" );
	else if ( nMode == k_nVerifyExecutableChecksums )
		Log( ctx, "Verifying all executable checksums" );
	else if ( nMode == k_nVerifySizesOnly )
		Log( ctx, "Verifying file sizes only" );
	else
		Log( ctx, "Verifying executable file sizes only (quick mode)" );

	const char *pchRecordPath = ctx.m_strRecordPath.Get();
	if ( !bRequireRecord && !BFileExists( pchRecordPath ) )
		return true;

	InstalledFilesTable_t table;
	if ( ReadInstalledFilesRecord( pchRecordPath, table, false ) == 0 )
	{
		if ( pFailed )
		{
			Log( ctx, CUtlString::FromFormat( "Unable to read and verify install manifest %s", pchRecordPath ).Get() );
			pFailed->InsertOrReplace( CUtlString( k_pchInstalledFilesWholeInstall ), InstalledFileInfo{} );
		}
		return false;
	}

	// What each entry needs is known before the walk: the file checks (stat, link, checksum) run ahead
	// on the pool, everything else and every answer's use stay in table order on this thread.
	struct WalkEntry_t
	{
		int m_idx;
		int m_iCheck; // into vecChecks; -1: a directory, -2: skipped
	};
	CUtlVector< WalkEntry_t > vecWalk;
	CUtlVector< int > vecChecks;
	for ( int idx : table )
	{
		const char *pchPath = table.Key( idx ).Get();
		int iCheck = -1;
		if ( table.Element( idx ).m_nSize != k_nInstalledFileSizeDirectory )
		{
			const bool bSkipped = ( ctx.m_bNoBootstrapperUpdate && BIsBootstrapperFile( pchPath ) )
				|| ( nMode <= k_nVerifyQuick && !( BIsInstalledFileExecutable( pchPath ) && BIsQuickModePath( pchPath ) ) );
			iCheck = bSkipped ? -2 : vecChecks.Append( idx );
		}
		vecWalk.Append( WalkEntry_t{ idx, iCheck } );
	}
	CCheckAheadPool pool( vecChecks.Count(), [ & ]( int i, uint8_t *pScratch, size_t cubScratch, const std::atomic< bool > &bCancelled ) {
		const int idx = vecChecks[ i ];
		return CheckEntry( ctx, table.Key( idx ).Get(), table.Element( idx ), nMode, pScratch, cubScratch, bCancelled );
	} );

	for ( const WalkEntry_t &entry : vecWalk )
	{
		// A stopped walk has not verified the install, so it must not read as a good one.
		if ( ctx.m_fnShouldStop && ctx.m_fnShouldStop() )
			return false;

		const int idx = entry.m_idx;
		CUtlString strFailure;
		if ( entry.m_iCheck == -1 )
		{
			if ( !BIsValidDirectory( JoinInstallPath( ctx.m_strInstallDir, table.Key( idx ).Get() ).Get() ) )
				strFailure.Format( "BVerifyInstalledFiles: bad directory %s", table.Key( idx ).Get() );
		}
		else if ( entry.m_iCheck >= 0 )
		{
			strFailure = pool.Take( entry.m_iCheck );
		}
		if ( strFailure.IsEmpty() )
			continue;

		Log( ctx, strFailure.Get() );
		if ( !pFailed )
			return false;
		pFailed->InsertOrReplace( table.Key( idx ), table.Element( idx ) );
	}
	return !pFailed || pFailed->Count() == 0;
}
