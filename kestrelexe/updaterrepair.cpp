// Repairing failed installed items from the cached packages of the installed manifest copy, without a
// network. The copy must still carry its signature and each package its digest before anything of
// it is written into the install directory.
#include <unistd.h>

#include <string>

#include "common/zip/containerbuffer.h"
#include "common/zip/zipreader.h"
#include "kestrelexe/kestrelupdater.h"
#include "kestrelexe/updaterfileops.h"
#include "kestrelexe/updatermanifest.h"
#include "kestrelexe/updaterpackagelist.h"
#include "kestrelexe/updaterunpack.h"
#include "raro1/fileopenregular.h"
#include "raro1/filereader.h"
#include "raro1/keyvalues.h"
#include "strata/strtools.h"

namespace
{
// Opens a cached package whose digest holds; the decoded archive of an LZMA-wrapped one lives in buf.
bool BOpenVerifiedPackage( const UpdaterPackage_t &package, CZipReader &zip, CUtlBuffer &buf )
{
	int fd;
	struct stat st;
	// The path is opened once. All later reads go through this descriptor, so the bytes that were
	// checked and the bytes unpacked come from the same file even if the name is replaced
	// meanwhile.
	if ( OpenRegularFileForReading( package.m_strPath.Get(), false, 0, &fd, &st ) != ERegularFileOpen::Opened )
		return false;
	const char *pchName = PackageFileNameOfPath( package.m_strPath.Get() );
	bool bOK;
	if ( Q_stristr( package.m_strPath.Get(), ".zip.qz" ) )
	{
		CUtlBuffer bufFile;
		// The digest covers the wrapped bytes, so it is checked before the decoder sees them; the
		// decoder's output is bounded by k_cubMaxDecodedPackage.
		bOK = BLoadFileIntoBuffer( CUtlString::FromFormat( "/proc/self/fd/%d", fd ).Get(), bufFile, false, 0 )
			  && BCheckPackageDigest( pchName, package.m_strDigest.Get(), bufFile.Base(), uint32_t( bufFile.TellPut() ) )
			  && DecompressLZMABuffer( bufFile.Base(), uint32_t( bufFile.TellPut() ), buf, k_cubMaxDecodedPackage ) == EResult( 1 )
			  && zip.BOpenFromMemory( buf.Base(), size_t( buf.TellPut() ), false );
	}
	else
	{
		bOK = BCheckPackageDigestOfFile( pchName, package.m_strDigest.Get(), fd )
			  && zip.BOpenFromFile( CUtlString::FromFormat( "/proc/self/fd/%d", fd ).Get(), false );
	}
	close( fd );
	return bOK;
}
} // namespace

// Takes each item out of the table once it is dealt with, so after a false answer the table holds
// what is still unrepaired. True means the table is empty or was null.
bool CKestrelUpdater::BRepairInstalledFiles( InstalledFilesTable_t *pFailedItems )
{
	if ( !pFailedItems || pFailedItems->Count() == 0 )
		return true;
	InstalledFilesTable_t &table = *pFailedItems;
	if ( table.Find( k_pchInstalledFilesWholeInstall ) != table.InvalidIndex() )
		return false;

	char szManifest[ k_cchUpdaterPath ];
	GetInstalledManifestPath( szManifest, sizeof( szManifest ), true );
	CUtlBuffer buf( 0, 0, CUtlBuffer::TEXT_BUFFER );
	KeyValuesPtr pManifest( new KeyValues( "" ) );
	// Only what the manifest key signed may be written into the install directory.
	if ( !BLoadFileIntoBuffer( szManifest, buf, true, k_nFileReaderNoFollow ) || buf.TellPut() == 0
		 || !pManifest->LoadFromBuffer( "manifest", reinterpret_cast< const char * >( buf.Base() ) )
		 || !BVerifyManifestSignature( pManifest.get() ) )
		return false;
	CUtlVector< UpdaterPackage_t > vecPackages;
	if ( GetManifestPackages( pManifest.get(), GetPackageSelection( m_eForcedOSType, m_bAllOSVersions, m_bAllOSArches ), GetPackageDir(), vecPackages ) == 0 )
		return false;

	CUpdaterRoot root;
	if ( !root.BOpen( m_strInstallDir.Get() ) )
		return false;

	// Directories first, so the files have somewhere to go.
	for ( int idx = table.FirstIndex(); idx != table.InvalidIndex(); )
	{
		// Taken before the element may be removed, since idx cannot be used to step on after
		// RemoveAt.
		const int idxNext = table.NextIndex( idx );
		if ( table.Element( idx ).m_nSize == k_nInstalledFileSizeDirectory )
		{
			if ( BStopRequested() )
				return false;
			const char *pchPath = table.Key( idx ).Get();
			const std::string strRel = NormalizeUpdaterPath( pchPath );
			// A directory's key ends in a slash, as in "dir/". The empty test comes first because
			// the last character is read at length minus one.
			if ( !*pchPath || pchPath[ strlen( pchPath ) - 1 ] != '/' || !BIsSafeUpdaterPath( strRel.c_str() ) )
				return false;
			// The result is not looked at; what counts is whether a directory stands there
			// afterwards.
			root.BCreateDirectoryRecursive( strRel.c_str() );
			if ( !root.BIsDirectory( strRel.c_str() ) )
				return false;
			table.RemoveAt( idx );
		}
		idx = idxNext;
	}
	if ( table.Count() == 0 )
		return true;

	// Packages and their entries are walked from last to first, and a restored item leaves the
	// table, so of several matching copies the one latest in manifest order is written.
	for ( int iPackage = vecPackages.Count() - 1; iPackage >= 0; --iPackage )
	{
		if ( BStopRequested() )
			return false;
		CZipReader zip;
		// Holds the decoded archive that zip reads from when the package is LZMA-wrapped, so it
		// has to stay alive through the entry loop.
		CUtlBuffer bufDecoded;
		if ( !BOpenVerifiedPackage( vecPackages[ iPackage ], zip, bufDecoded ) )
			continue;
		zip.m_nTimeZoneOffset = k_nPackageTimeZoneOffset;
		for ( int i = zip.GetEntryCount() - 1; i >= 0; --i )
		{
			ZipEntryInfo_t info;
			char szName[ k_cchEntryName ];
			if ( !zip.BGetEntryInfo( i, &info ) || ( info.m_bIsDirectory && !info.m_bIsSymlink ) )
				continue;
			const int cchName = zip.GetEntryName( i, szName, sizeof( szName ) );
			// Refuses an empty name, one that does not fit the buffer and one with a null byte
			// inside, which would be looked up under a shortened name.
			if ( cchName < 1 || cchName >= int( sizeof( szName ) ) || int( strlen( szName ) ) != cchName )
				continue;
			for ( char *pch = szName; *pch; ++pch )
			{
				if ( *pch == '\\' )
					*pch = '/';
			}
			const int idx = table.Find( szName );
			if ( idx == table.InvalidIndex() || !BIsSafeUpdaterPath( szName ) )
				continue;
			// A bootstrap file is never rewritten here. It still leaves the table, so it does not
			// make the repair fail.
			if ( BIsBootstrapperFile( szName ) )
			{
				m_BootstrapLog.Log( CUtlString::FromFormat( "BRepairInstalledFiles: ignoring bootstrap file %s\n", szName ).Get() );
				table.RemoveAt( idx );
				if ( table.Count() == 0 )
					return true;
				continue;
			}
			const InstalledFileInfo &expected = table.Element( idx );
			const bool bLink = info.m_bIsSymlink;
			// Links must pair with links. For a file both size and CRC must agree, so a six-byte
			// entry with another CRC is passed over; a link's recorded size is only a marker and
			// is not compared.
			if ( bLink != ( expected.m_nSize == k_nInstalledFileSizeSymlink )
				 || ( !bLink && ( int64_t( info.m_cubUncompressed ) != expected.m_nSize || info.m_unCRC32 != expected.m_uChecksum ) ) )
				continue; // another package may hold the version the record expects

			// When the file cannot be removed it is moved out of the way, to "top.txt.1.delete"
			// for "top.txt", or to the next number whose old entry cannot be cleared either, up to
			// 9.
			if ( !root.BUnlink( szName ) )
			{
				CUtlString strStale;
				for ( int n = 1; n <= 9; ++n )
				{
					strStale.Format( "%s.%i%s", szName, n, ".delete" );
					if ( root.BRemoveAny( strStale.Get() ) )
						break;
				}
				m_BootstrapLog.Log( CUtlString::FromFormat( "BRepairInstalledFiles: renaming stale file %s -> %s\n", szName, strStale.Get() ).Get() );
				root.BRename( szName, strStale.Get() );
			}
			if ( !root.BExtractEntry( zip, i, szName ) )
				return false;
			table.RemoveAt( idx );
			if ( table.Count() == 0 )
				return true;
		}
	}
	// Every package has been tried and some items found no matching entry.
	return false;
}
