// Unpacking a package into the temporary directory, and the commit with rollback.
#include "kestrelexe/updaterunpack.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/zip/zipreader.h"
#include "kestrelexe/updaterfilelocations.h"
#include "strata/strtools.h"

namespace
{
// Bounds the numbered names one path can use, so the search in BRemoveOrRenameStale ends even when
// none of them can be cleared.
constexpr int k_nStaleNames = 9;

// Leaves out the slash when either part is empty, so the result stays relative to the root: "bin"
// and "a" give "bin/a", "" and "a" give "a", "tmp" and "" give "tmp".
std::string JoinRel( const char *pchDir, const std::string &strName )
{
	if ( strName.empty() )
		return pchDir ? pchDir : "";
	return ( pchDir && *pchDir ) ? std::string( pchDir ) + "/" + strName : strName;
}

bool BEndsWith( const std::string &str, const char *pchSuffix )
{
	const size_t cch = strlen( pchSuffix );
	return str.size() >= cch && str.compare( str.size() - cch, cch, pchSuffix ) == 0;
}

// The text with the reason of a failed file operation (a full disk, a missing right) after it, when
// the operation named one.
CUtlString WithErrorText( CUtlString str, int nErr )
{
	if ( nErr )
		str.AppendFormat( ": %s", strerror( nErr ) );
	return str;
}

// Creates the directory of a file path below the temporary root when it has one.
bool BCreateParentDirectory( CUpdaterRoot &root, const std::string &strRel )
{
	// An archive need not list a folder before its files, so "a/b/c.txt" makes sure of "a/b" here.
	// A name without a slash sits in the root and needs nothing.
	const size_t iSlash = strRel.rfind( '/' );
	return iSlash == std::string::npos || root.BIsDirectory( strRel.substr( 0, iSlash ).c_str() )
		   || root.BCreateDirectoryRecursive( strRel.substr( 0, iSlash ).c_str() );
}
bool BRenameLogged( const CUpdaterStepContext &ctx, CUpdaterRoot &root, const std::string &strFrom, const std::string &strTo )
{
	if ( root.BRename( strFrom.c_str(), strTo.c_str() ) )
		return true;
	ctx.Log( CUtlString::FromFormat( "BCommitUpdatedFiles: failed to rename %s -> %s (error %d)\n", strFrom.c_str(), strTo.c_str(), errno ).Get() );
	return false;
}

// A ".old" that an earlier commit which never finished left is no longer needed by anyone.
void ClearLeftoverOld( const CUpdaterStepContext &ctx, CUpdaterRoot &root, const std::string &strTarget )
{
	// The result is ignored on purpose: if the leftover stays, the rename onto that name decides
	// whether the commit can go on.
	const std::string strOld = strTarget + ".old";
	if ( root.BExists( strOld.c_str() ) )
		BRemoveOrRenameStale( ctx, root, strOld.c_str(), "BCommitUpdatedFiles" );
}

// Moves what stands at the target aside to "<target>.old" and lists it for a revert.
bool BMoveTargetAside( const CUpdaterStepContext &ctx, CUpdaterRoot &root, const std::string &strTarget, UpdaterRollbackList_t &rollback )
{
	// The leftover goes first because a rename cannot replace a directory that still has content.
	// A target that does not exist succeeds without a list entry, so a revert leaves newly added
	// files in place.
	const std::string strOld = strTarget + ".old";
	ClearLeftoverOld( ctx, root, strTarget );
	if ( !root.BExists( strTarget.c_str() ) )
		return true;
	if ( !BRenameLogged( ctx, root, strTarget, strOld ) )
		return false;
	// Listed only after the rename worked, so each entry names a backup that was really made.
	rollback.Append( CUtlString( strOld.c_str() ) );
	return true;
}
} // namespace

bool BUpdaterVerboseLog()
{
	// Only the presence of the variable counts; an empty value or "0" turns the extra lines on
	// too.
	return getenv( "KESTREL_BOOTSTRAP_LOG_VERBOSE" ) != nullptr;
}

void CUpdaterStepContext::Log( const char *pchText ) const
{
	// Calling an empty std::function throws, so a context may leave a callback unset and the text
	// is dropped.
	if ( m_fnLog )
		m_fnLog( pchText );
}

void CUpdaterStepContext::Error( const char *pchText ) const
{
	if ( m_fnError )
		m_fnError( pchText );
}

void CUpdaterStepContext::Status( const char *pchToken, const char *pchDefault ) const
{
	if ( m_fnStatus )
		m_fnStatus( pchToken, pchDefault );
}

bool BUnzipPackage( const CUpdaterStepContext &ctx, CZipReader &zip, CUpdaterRoot &tempRoot, InstalledFilesTable_t &oldTable,
	InstalledFilesTable_t &newTable, CUnpackPathClaims &claims )
{
	// Set before any entry is read, so the times compared with and stored in the tables all use
	// the same offset.
	zip.m_nTimeZoneOffset = k_nPackageTimeZoneOffset;
	const int cEntries = zip.GetEntryCount();
	if ( cEntries <= 0 )
	{
		ctx.Error( "Failed to get first item in archive" );
		return false;
	}
	ctx.Status( "#KestrelBootstrapper_UpdateExtractingPackage", "Extracting package..." );

	for ( int i = 0; i < cEntries; ++i )
	{
		// Stopping reports no error. Items handled so far are already extracted and moved between
		// the tables, so after false neither the tables nor the temporary tree are complete.
		if ( ctx.BShouldStop() )
			return false;
		ZipEntryInfo_t info;
		if ( !zip.BGetEntryInfo( i, &info ) )
		{
			ctx.Error( CUtlString::FromFormat( "Failed to get details from archive item %d", i ).Get() );
			return false;
		}
		char szName[ k_cchEntryName ];
		// A result of 4096 or more is refused rather than cut short; the longest accepted name has
		// 4095 characters plus its terminator.
		const int cchName = zip.GetEntryName( i, szName, sizeof( szName ) );
		// A NUL inside the stored name would hide the rest of it from every check below.
		if ( cchName < 1 || cchName >= int( sizeof( szName ) ) || int( strlen( szName ) ) != cchName )
		{
			ctx.Error( CUtlString::FromFormat( "Failed to get filename from archive item %d", i ).Get() );
			return false;
		}
		// Done before the path check and the claim, so both see "a\..\b" as "a/../b".
		for ( char *pch = szName; *pch; ++pch )
		{
			if ( *pch == '\\' )
				*pch = '/';
		}
		// Finder metadata that macOS adds to archives. It is skipped before the claims and tables,
		// so it is never recorded as installed.
		if ( !Q_strnicmp( szName, "__MACOSX/", 9 ) )
			continue;

		const bool bLink = info.m_bIsSymlink;
		const bool bDirectory = info.m_bIsDirectory && !bLink;
		std::string strRel( szName );
		// The length check above guarantees at least one character for back(). A name of just "/"
		// becomes empty here and goes to the path check that way.
		if ( strRel.back() == '/' )
			strRel.pop_back();
		if ( !BIsSafeUpdaterPath( strRel.c_str() ) )
		{
			ctx.Error( CUtlString::FromFormat( "Failed to get filename from archive item %d", i ).Get() );
			return false;
		}
		CUtlString strWhy;
		// Claimed before the unchanged test, so a skipped item still takes part in collision
		// checks with later packages.
		if ( !claims.BClaim( strRel, bLink ? CUnpackPathClaims::k_ELink : bDirectory ? CUnpackPathClaims::k_EDirectory : CUnpackPathClaims::k_EFile,
				 &strWhy ) )
		{
			ctx.Error( CUtlString::FromFormat( "Refused archive item %d (%s): %s", i, strRel.c_str(), strWhy.Get() ).Get() );
			return false;
		}
		// Directories are keyed with a trailing slash. When the file "bin" becomes a directory,
		// the lookup for "bin/" misses it and the old "bin" entry stays in oldTable.
		const CUtlString strKey( bDirectory ? ( strRel + "/" ).c_str() : strRel.c_str() );
		InstalledFileInfo value;
		value.m_nSize = bLink ? k_nInstalledFileSizeSymlink : bDirectory ? k_nInstalledFileSizeDirectory : int64_t( info.m_cubUncompressed );
		value.m_nModTime = int32_t( info.m_nModificationTime );
		value.m_uChecksum = info.m_unCRC32;

		const int idxOld = oldTable.Find( strKey.Get() );
		// Compares table entries only, not the file on disk. Directories never count as unchanged,
		// so each one is made in the temporary tree and the commit finds it there.
		const bool bUnchanged = !bDirectory && idxOld != oldTable.InvalidIndex() && oldTable.Element( idxOld ).m_nSize == value.m_nSize
								&& oldTable.Element( idxOld ).m_nModTime == value.m_nModTime
								&& oldTable.Element( idxOld ).m_uChecksum == value.m_uChecksum;
		newTable.InsertOrReplace( strKey, value );
		// Comes after the comparison, because idxOld is no longer valid once the entry is gone.
		// What remains in oldTable is what no package so far has listed.
		if ( idxOld != oldTable.InvalidIndex() )
			oldTable.RemoveAt( idxOld );
		if ( bUnchanged )
			continue;

		if ( bDirectory )
		{
			if ( BUpdaterVerboseLog() )
				ctx.Log( CUtlString::FromFormat( "Creating folder: %s", strRel.c_str() ).Get() );
			// Cleared so that a failure which sets no errno does not report the reason of some
			// earlier call.
			errno = 0;
			if ( !tempRoot.BIsDirectory( strRel.c_str() ) && !tempRoot.BCreateDirectoryRecursive( strRel.c_str() ) )
			{
				ctx.Error( WithErrorText( CUtlString::FromFormat( "Failed to create folder for item %d (%s)", i, strRel.c_str() ), errno ).Get() );
				return false;
			}
			continue;
		}
		errno = 0;
		if ( !BCreateParentDirectory( tempRoot, strRel ) )
		{
			ctx.Error( WithErrorText( CUtlString::FromFormat( "Failed to create folder for item %d (%s)", i, strRel.c_str() ), errno ).Get() );
			return false;
		}
		// The commit strips exactly one "_", so a name that ends in one survives: "a_" is
		// extracted as "a__" and installed as "a_".
		const std::string strTemp = strRel + "_";
		errno = 0;
		if ( tempRoot.BExtractEntry( zip, i, strTemp.c_str() ) )
			continue;
		// Saved before the symlink lookup and the formatting below can overwrite it.
		const int nErr = errno;
		if ( !bLink )
		{
			ctx.Error( ( WithErrorText( CUtlString::FromFormat( "Failed to unzip item %d (%s)", i, strRel.c_str() ), nErr ) + "\n" ).Get() );
			return false;
		}
		char szTarget[ k_cchEntryName ];
		// Read again only to choose the message: an unreadable target is told apart from a link
		// that could not be created.
		const int cchTarget = zip.GetSymlinkTarget( i, szTarget, sizeof( szTarget ) );
		if ( cchTarget <= 0 || cchTarget >= int( sizeof( szTarget ) ) )
			ctx.Error( CUtlString::FromFormat( "Failed to unzip symlink %d (%s)\n", i, strRel.c_str() ).Get() );
		else
			ctx.Error( CUtlString::FromFormat( "Failed to create symlink %d (%s -> %s) - errno=%d\n", i, strRel.c_str(), szTarget, nErr ).Get() );
		return false;
	}
	return true;
}

bool BRemoveOrRenameStale( const CUpdaterStepContext &ctx, CUpdaterRoot &root, const char *pchRel, const char *pchLogPrefix )
{
	if ( root.BRemoveAny( pchRel ) )
		return true;
	CUtlString strStale;
	// Stops at the first name that can be cleared: with "x.1.delete" stuck, "x" becomes
	// "x.2.delete". If all nine are stuck, the ninth is kept and the rename decides.
	for ( int n = 1; n <= k_nStaleNames; ++n )
	{
		strStale.Format( "%s.%i%s", pchRel, n, ".delete" );
		if ( root.BRemoveAny( strStale.Get() ) )
			break;
	}
	ctx.Log( CUtlString::FromFormat( "%s: renaming stale file %s -> %s\n", pchLogPrefix, pchRel, strStale.Get() ).Get() );
	return root.BRename( pchRel, strStale.Get() );
}

// Calls itself for each subdirectory with the same rollback list. On false the directory may be
// half updated, and the list holds what RevertCommittedFiles needs to put the replaced items back.
bool BCommitUpdatedFiles( const CUpdaterStepContext &ctx, CUpdaterRoot &root, const char *pchSourceRoot, const char *pchRelDir,
	UpdaterRollbackList_t &rollback )
{
	std::vector< std::string > vecNames;
	// Stale names that an earlier commit could not remove.
	if ( root.BListDirectory( pchRelDir, &vecNames ) )
	{
		// Best effort: a name that still cannot be removed waits for a later commit. Only this
		// directory is searched; subdirectories get their turn when the update reaches into them.
		for ( const std::string &strName : vecNames )
		{
			if ( ctx.BShouldStop() )
				return false;
			if ( BEndsWith( strName, ".delete" ) )
				root.BRemoveAny( JoinRel( pchRelDir, strName ).c_str() );
		}
	}
	const std::string strSourceDir = JoinRel( pchSourceRoot, pchRelDir ? pchRelDir : "" );
	if ( !root.BListDirectory( strSourceDir.c_str(), &vecNames ) )
		return false;
	ctx.Status( "#KestrelBootstrapper_UpdateInstalling", "Installing update..." );

	for ( const std::string &strName : vecNames )
	{
		if ( ctx.BShouldStop() )
			return false;
		std::string strTarget = JoinRel( pchRelDir, strName );
		// Built while the name still has its "_", since that is what the file is called in the
		// temporary tree.
		const std::string strSource = JoinRel( pchSourceRoot, strTarget );

		if ( root.BIsDirectory( strSource.c_str() ) )
		{
			// A file where the update has a directory is kept aside, so a revert can bring it back.
			if ( root.BIsDirectory( strTarget.c_str() ) )
			{
				// An existing directory is merged into, not moved aside, so files the update does
				// not mention stay.
				ClearLeftoverOld( ctx, root, strTarget );
			}
			else if ( !BMoveTargetAside( ctx, root, strTarget, rollback ) || !root.BCreateDirectoryRecursive( strTarget.c_str() ) )
			{
				ctx.Log( CUtlString::FromFormat( "BCommitUpdatedFiles: failed to create directory %s\n", strTarget.c_str() ).Get() );
				return false;
			}
			if ( !BCommitUpdatedFiles( ctx, root, pchSourceRoot, strTarget.c_str(), rollback ) )
			{
				ctx.Log( CUtlString::FromFormat( "BCommitUpdatedFiles: failed to process %s\n", strTarget.c_str() ).Get() );
				return false;
			}
			continue;
		}

		// The size test keeps a bare "_" from becoming an empty path.
		if ( strTarget.size() >= 2 && strTarget.back() == '_' )
			strTarget.pop_back();
		// Tested after the "_" is gone, so the check sees the installed name. The skipped file
		// stays in the source tree.
		if ( ctx.m_bNoBootstrapperUpdate && BIsBootstrapperFile( strTarget.c_str() ) )
			continue;
		// If the second rename fails, the old item is already listed, so a revert can bring it
		// back.
		if ( !BMoveTargetAside( ctx, root, strTarget, rollback ) || !BRenameLogged( ctx, root, strSource, strTarget ) )
			return false;
	}
	return true;
}

void RevertCommittedFiles( const CUpdaterStepContext &ctx, CUpdaterRoot &root, UpdaterRollbackList_t &rollback )
{
	// FastRemove fills the gap with the last element. Counting down, that element was already
	// tried: with A, B, C where C failed, restoring B moves C into slot 1 and the loop goes on to
	// A.
	for ( int i = rollback.Count() - 1; i >= 0; --i )
	{
		const std::string strOld = rollback[ i ].Get();
		// Drops the four characters of ".old", which BMoveTargetAside put on every entry.
		const std::string strOriginal = strOld.substr( 0, strOld.size() - 4 );
		// What the commit put in its place goes first when a rename cannot replace it (a directory made
		// where a file was, or a file where a directory was); it holds nothing that was there before.
		struct stat stOld, stNew;
		// Both must exist before anything is removed, so a missing backup does not cost the new
		// item as well. Two plain files need no removal, because the rename replaces one with the
		// other.
		if ( root.BLstat( strOld.c_str(), &stOld ) && root.BLstat( strOriginal.c_str(), &stNew )
			 && ( S_ISDIR( stOld.st_mode ) || S_ISDIR( stNew.st_mode ) ) )
			root.BRemoveAny( strOriginal.c_str() );
		if ( root.BRename( strOld.c_str(), strOriginal.c_str() ) )
			rollback.FastRemove( i );
		else
			ctx.Log( CUtlString::FromFormat( "RevertCommittedFiles: failed to restore %s (error %d)\n", strOriginal.c_str(), errno ).Get() );
	}
}

bool BDeleteRollbackFiles( const CUpdaterStepContext &ctx, CUpdaterRoot &root, UpdaterRollbackList_t &rollback )
{
	// One failure does not stop the rest. The list itself is not changed, so its entries no longer
	// show which backups still exist.
	bool bOK = true;
	for ( const CUtlString &strOld : rollback )
	{
		// Asked before the removal, when the item is still there to be looked at, to choose the
		// wording of the log line.
		const bool bDirectory = root.BIsDirectory( strOld.Get() );
		if ( root.BRemoveAny( strOld.Get() ) )
			continue;
		ctx.Log( CUtlString::FromFormat( bDirectory ? "Could not remove backup directory (%d): %s" : "Could not remove backup file (%d): %s", errno,
			strOld.Get() ).Get() );
		bOK = false;
	}
	return bOK;
}
