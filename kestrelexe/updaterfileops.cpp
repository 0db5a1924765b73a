// File changes below an install root through one directory descriptor, and the fault seam.
#include "kestrelexe/updaterfileops.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/zip/zipreader.h"
#include "kestrelexe/addedfolder.h"
#include "raro1/fileio_save.h"
#include "raro1/filereplace.h"
#include "raro1/openbeneath.h"

namespace
{
// While this is false, BUpdaterFileOpAllowed answers true before it counts, records or takes the
// lock, so an ordinary run pays for one atomic load per change.
std::atomic< bool > s_bSeamEnabled{ false };
std::atomic< int > s_nFileOps{ 0 };
// Zero means off for this and s_nFailAt: changes are numbered from 1, so 0 never matches.
int s_nKillAt = 0;
int s_nFailAt = 0;
std::string s_strFailOp;
std::string s_strKillOp; // with s_nKillOpAt: killed before that change of this kind
int s_nKillOpAt = 0;
std::atomic< int > s_nKillOpSeen{ 0 };
std::mutex s_TraceMutex;
std::vector< std::string > s_vecTrace;

// O_CLOEXEC is added here for every caller, so no directory descriptor is inherited by a program
// this process executes.
int OpenBeneath( int fdRoot, const char *pchRel, int nFlags )
{
	return OpenBeneathDirectory( fdRoot, pchRel, nFlags | O_CLOEXEC, 0 );
}
} // namespace

bool BIsSafeUpdaterPath( const char *pchRelPath )
{
	return CZipReader::BIsSafeRelativeEntryPath( pchRelPath ) && !strchr( pchRelPath, ',' );
}

// Backslashes go first, so that a leading ".\" is also seen as "./": ".\bin\tool/" becomes
// "./bin/tool/", then "bin/tool". The loop also strips repeats such as "././a". Null gives an
// empty string. This only rewrites the text; whether the path is allowed is still for
// BIsSafeUpdaterPath to say.
std::string NormalizeUpdaterPath( const char *pchPath )
{
	std::string str( pchPath ? pchPath : "" );
	std::replace( str.begin(), str.end(), '\\', '/' );
	while ( str.size() >= 2 && str[ 0 ] == '.' && str[ 1 ] == '/' )
		str.erase( 0, 2 );
	if ( !str.empty() && str.back() == '/' )
		str.pop_back();
	return str;
}

void EnableUpdaterFaultSeamForTesting()
{
	SetUpdaterFaultForTesting( getenv( "KESTREL_TEST_FAULT" ) );
}

// Clears every earlier mode before it parses the new one, so modes never add up. The modes are
// plain variables read without a lock, so set them before other threads make changes.
void SetUpdaterFaultForTesting( const char *pchFault )
{
	s_nKillAt = 0;
	s_nFailAt = 0;
	s_strFailOp.clear();
	s_strKillOp.clear();
	s_nKillOpAt = 0;
	s_nKillOpSeen = 0;
	// The character after the prefix picks the form: a digit means a change number, as in
	// "kill:3", anything else the name of a kind.
	if ( pchFault && !strncmp( pchFault, "kill:", 5 ) && isdigit( static_cast< unsigned char >( pchFault[ 5 ] ) ) )
		s_nKillAt = atoi( pchFault + 5 );
	else if ( pchFault && !strncmp( pchFault, "kill:", 5 ) && strchr( pchFault + 5, ':' ) )
	{
		// For "kill:extract:2" the kind becomes "extract" and the number 2, so the second
		// extraction is the one that is not reached.
		const char *pchColon = strchr( pchFault + 5, ':' );
		s_strKillOp.assign( pchFault + 5, size_t( pchColon - ( pchFault + 5 ) ) );
		s_nKillOpAt = atoi( pchColon + 1 );
	}
	else if ( pchFault && !strncmp( pchFault, "enospc:", 7 ) && isdigit( static_cast< unsigned char >( pchFault[ 7 ] ) ) )
		s_nFailAt = atoi( pchFault + 7 );
	else if ( pchFault && !strncmp( pchFault, "enospc:", 7 ) )
		s_strFailOp = pchFault + 7;
	// Both calls are made for every mode, passing 0 unless it is theirs, so a sync or close fault
	// from an earlier mode does not stay behind.
	SetFileReplacementFaultForTesting( EFileReplacementStep::Sync, s_strFailOp == "sync" ? ENOSPC : 0 );
	SetFileReplacementFaultForTesting( EFileReplacementStep::Close, s_strFailOp == "close" ? ENOSPC : 0 );
	ResetUpdaterFileOpCount();
	s_bSeamEnabled = true;
}

int GetUpdaterFileOpCount()
{
	return s_nFileOps.load();
}

std::vector< std::string > GetUpdaterFileOpTrace()
{
	std::lock_guard< std::mutex > lock( s_TraceMutex );
	return s_vecTrace;
}

// Numbering restarts at 1, so a "kill:N" or "enospc:N" still in force counts from here.
void ResetUpdaterFileOpCount()
{
	std::lock_guard< std::mutex > lock( s_TraceMutex );
	s_vecTrace.clear();
	s_nFileOps = 0;
}

bool BUpdaterFileOpAllowed( const char *pchOp, const char *pchPath )
{
	if ( !s_bSeamEnabled.load( std::memory_order_relaxed ) )
		return true;
	// The increment and the value used come from one atomic step, so two threads can't get the
	// same change number.
	const int nOp = ++s_nFileOps;
	{
		// Recorded before the kill and fail checks, so a change that the seam refuses is in the
		// trace as well.
		std::lock_guard< std::mutex > lock( s_TraceMutex );
		s_vecTrace.push_back( std::string( pchOp ) + " " + ( pchPath ? pchPath : "" ) );
	}
	// s_nKillOpSeen goes up only when the kind matches, because the name is compared first.
	if ( nOp == s_nKillAt || ( !s_strKillOp.empty() && s_strKillOp == pchOp && ++s_nKillOpSeen == s_nKillOpAt ) )
		raise( SIGKILL );
	if ( nOp == s_nFailAt || ( !s_strFailOp.empty() && s_strFailOp == pchOp ) )
	{
		errno = ENOSPC;
		return false;
	}
	return true;
}

CUpdaterRoot::~CUpdaterRoot()
{
	if ( m_fdRoot >= 0 )
		close( m_fdRoot );
}

bool CUpdaterRoot::BOpen( const char *pchRoot )
{
	if ( m_fdRoot >= 0 )
		close( m_fdRoot );
	// O_PATH gives a descriptor that serves as an anchor for the *at calls but can't be read,
	// which is why OpenDirectory opens "." anew to list the root.
	m_fdRoot = open( pchRoot, O_PATH | O_DIRECTORY | O_CLOEXEC );
	m_strRoot.SetValue( pchRoot );
	return m_fdRoot >= 0;
}

// For "bin/lib/a.so" this opens "bin/lib" and sets the name to "a.so". The name points into
// pchRel, so it lives only as long as the caller's string. The caller closes the descriptor.
int CUpdaterRoot::OpenParent( const char *pchRel, const char **ppchName ) const
{
	if ( m_fdRoot < 0 || !BIsSafeUpdaterPath( pchRel ) )
	{
		errno = EINVAL;
		return -1;
	}
	const char *pchSlash = strrchr( pchRel, '/' );
	*ppchName = pchSlash ? pchSlash + 1 : pchRel;
	// A name directly in the root gets a duplicate, since callers close what they receive and must
	// not close m_fdRoot.
	if ( !pchSlash )
		return fcntl( m_fdRoot, F_DUPFD_CLOEXEC, 0 );
	const std::string strParent( pchRel, size_t( pchSlash - pchRel ) );
	return OpenBeneath( m_fdRoot, strParent.c_str(), O_PATH | O_DIRECTORY );
}

int CUpdaterRoot::OpenDirectory( const char *pchRel ) const
{
	if ( m_fdRoot < 0 )
		return -1;
	// Null, "" and "." all mean the root. They are handled before the path check, which has no
	// room for an empty path or a "." component.
	if ( !pchRel || !*pchRel || !strcmp( pchRel, "." ) )
		return OpenBeneath( m_fdRoot, ".", O_RDONLY | O_DIRECTORY );
	if ( !BIsSafeUpdaterPath( pchRel ) )
	{
		errno = EINVAL;
		return -1;
	}
	return OpenBeneath( m_fdRoot, pchRel, O_RDONLY | O_DIRECTORY | O_NOFOLLOW );
}

bool CUpdaterRoot::BLstat( const char *pchRel, struct stat *pst ) const
{
	const char *pchName = nullptr;
	const int fd = OpenParent( pchRel, &pchName );
	if ( fd < 0 )
		return false;
	const bool bOK = fstatat( fd, pchName, pst, AT_SYMLINK_NOFOLLOW ) == 0;
	close( fd );
	return bOK;
}

bool CUpdaterRoot::BExists( const char *pchRel ) const
{
	struct stat st;
	return BLstat( pchRel, &st );
}

bool CUpdaterRoot::BIsDirectory( const char *pchRel ) const
{
	struct stat st;
	return BLstat( pchRel, &st ) && S_ISDIR( st.st_mode );
}

bool CUpdaterRoot::BIsSymlink( const char *pchRel ) const
{
	struct stat st;
	return BLstat( pchRel, &st ) && S_ISLNK( st.st_mode );
}

bool CUpdaterRoot::BListDirectory( const char *pchRel, std::vector< std::string > *pvecNames ) const
{
	pvecNames->clear();
	const int fd = OpenDirectory( pchRel );
	if ( fd < 0 )
		return false;
	// On success the stream owns fd and closedir closes it; only when fdopendir fails must it be
	// closed here.
	DIR *pDir = fdopendir( fd );
	if ( !pDir )
	{
		close( fd );
		return false;
	}
	while ( const struct dirent *pEntry = readdir( pDir ) )
	{
		if ( strcmp( pEntry->d_name, "." ) && strcmp( pEntry->d_name, ".." ) )
			pvecNames->push_back( pEntry->d_name );
	}
	closedir( pDir );
	// readdir promises no order. Sorting makes a tree removal take its steps in the same order
	// each time, so a change number names the same step.
	std::sort( pvecNames->begin(), pvecNames->end() );
	return true;
}

bool CUpdaterRoot::BChangeAtParent( const char *pchRel, const char *pchOp, const std::function< int( int, const char * ) > &fnChange )
{
	const char *pchName = nullptr;
	const int fd = OpenParent( pchRel, &pchName );
	if ( fd < 0 )
		return false;
	// The seam is asked only after the parent has opened, so a path that can't be reached is not
	// counted.
	const bool bOK = BUpdaterFileOpAllowed( pchOp, pchRel ) && fnChange( fd, pchName ) == 0;
	// close may overwrite errno, and BCreateDirectoryRecursive tells EEXIST from real failures by
	// it.
	const int nErr = errno;
	close( fd );
	errno = nErr;
	return bOK;
}

bool CUpdaterRoot::BCreateDirectory( const char *pchRel )
{
	// As open as the folder it is made in, whatever the umask and whoever makes it, so the install's other
	// writers, and its users, may do there what they do in the rest of the install.
	return BChangeAtParent( pchRel, "mkdir", []( int fd, const char *pchName ) { return MakeAddedFolder( fd, pchName ); } );
}

// For "a/b/c" strPath grows through "a", "a/b" and "a/b/c", and each missing level is a "mkdir"
// step of its own. A failure part way leaves the levels already made. EEXIST is accepted because
// another process may make the folder between the lstat and the mkdir.
bool CUpdaterRoot::BCreateDirectoryRecursive( const char *pchRel )
{
	if ( !BIsSafeUpdaterPath( pchRel ) )
		return false;
	std::string strPath;
	for ( const char *pch = pchRel;; )
	{
		const char *pchEnd = strchrnul( pch, '/' );
		strPath.append( pch, size_t( pchEnd - pch ) );
		struct stat st;
		if ( BLstat( strPath.c_str(), &st ) )
		{
			if ( !S_ISDIR( st.st_mode ) )
			{
				errno = ENOTDIR;
				return false;
			}
		}
		else if ( !BCreateDirectory( strPath.c_str() ) && errno != EEXIST )
		{
			return false;
		}
		if ( !*pchEnd )
			return true;
		strPath.push_back( '/' );
		pch = pchEnd + 1;
	}
}

bool CUpdaterRoot::BRename( const char *pchFrom, const char *pchTo )
{
	const char *pchFromName = nullptr;
	const char *pchToName = nullptr;
	const int fdFrom = OpenParent( pchFrom, &pchFromName );
	// The second parent is opened only if the first was, so errno still tells of the first
	// failure. The trace names the destination alone.
	const int fdTo = fdFrom >= 0 ? OpenParent( pchTo, &pchToName ) : -1;
	bool bOK = fdTo >= 0 && BUpdaterFileOpAllowed( "rename", pchTo ) && renameat( fdFrom, pchFromName, fdTo, pchToName ) == 0;
	const int nErr = errno;
	if ( fdFrom >= 0 )
		close( fdFrom );
	if ( fdTo >= 0 )
		close( fdTo );
	errno = nErr;
	return bOK;
}

bool CUpdaterRoot::BUnlink( const char *pchRel )
{
	const char *pchName = nullptr;
	const int fd = OpenParent( pchRel, &pchName );
	// With the parent folder missing, the file is missing too, which counts as removed.
	if ( fd < 0 )
		return errno == ENOENT;
	struct stat st;
	bool bOK = true;
	if ( fstatat( fd, pchName, &st, AT_SYMLINK_NOFOLLOW ) == 0 )
		bOK = !S_ISDIR( st.st_mode ) && BUpdaterFileOpAllowed( "unlink", pchRel ) && unlinkat( fd, pchName, 0 ) == 0;
	const int nErr = errno;
	close( fd );
	errno = nErr;
	return bOK;
}

bool CUpdaterRoot::BRemoveDirectory( const char *pchRel )
{
	return BChangeAtParent( pchRel, "rmdir", []( int fd, const char *pchName ) { return unlinkat( fd, pchName, AT_REMOVEDIR ); } );
}

bool CUpdaterRoot::BRemoveTree( const char *pchRel, bool bReclaimOwnFolders )
{
	struct stat st;
	if ( !BLstat( pchRel, &st ) )
		return errno == ENOENT;
	if ( !S_ISDIR( st.st_mode ) )
		return false;
	// This must come before the listing, which needs read permission on the folder, while emptying
	// it needs write and search. A folder with mode 0500 lacks the write bit and gets it back
	// here; one with 0700 or 0755 is left alone and costs no step.
	if ( bReclaimOwnFolders && st.st_uid == geteuid() && ( st.st_mode & S_IRWXU ) != S_IRWXU && !BRestoreOwnerRights( pchRel ) )
		return false;
	std::vector< std::string > vecNames;
	if ( !BListDirectory( pchRel, &vecNames ) )
		return false;
	bool bOK = true;
	// BRemoveAny stands before "&& bOK" so that it runs even after a failure: one stubborn entry
	// doesn't keep the rest from being removed. The folder itself goes last, and only if all its
	// entries went. For "old" holding files "a" and "b" the steps are unlink old/a, unlink old/b,
	// rmdir old.
	for ( const std::string &strName : vecNames )
		bOK = BRemoveAny( ( std::string( pchRel ) + "/" + strName ).c_str(), bReclaimOwnFolders ) && bOK;
	return bOK && BRemoveDirectory( pchRel );
}

bool CUpdaterRoot::BRemoveAny( const char *pchRel, bool bReclaimOwnFolders )
{
	struct stat st;
	if ( !BLstat( pchRel, &st ) )
		return errno == ENOENT;
	return S_ISDIR( st.st_mode ) ? BRemoveTree( pchRel, bReclaimOwnFolders ) : BUnlink( pchRel );
}

bool CUpdaterRoot::BRestoreOwnerRights( const char *pchRel )
{
	return BChangeAtParent( pchRel, "chmod", []( int fd, const char *pchName ) {
		struct stat st;
		if ( fstatat( fd, pchName, &st, AT_SYMLINK_NOFOLLOW ) != 0 )
			return -1;
		// Type and owner are looked up again here, as BRestoreOwnerRights can also be called
		// directly. Mode 0050 becomes 0750: the owner's bits are added and the others stay.
		if ( !S_ISDIR( st.st_mode ) || st.st_uid != geteuid() )
		{
			errno = S_ISDIR( st.st_mode ) ? EPERM : ENOTDIR;
			return -1;
		}
		// A link put in its place since refuses the change instead of passing it on.
		return fchmodat( fd, pchName, ( st.st_mode & 07777 ) | S_IRWXU, AT_SYMLINK_NOFOLLOW );
	} );
}

bool CUpdaterRoot::BExtractEntry( const CZipReader &zip, int iEntry, const char *pchRel )
{
	ZipEntryInfo_t info;
	// The step is counted before the entry is looked up. The mask below turns 0777 into 0755 and
	// 0664 into 0644, and drops the set-id and sticky bits too.
	if ( m_fdRoot < 0 || !BIsSafeUpdaterPath( pchRel ) || !BUpdaterFileOpAllowed( "extract", pchRel ) || !zip.BGetEntryInfo( iEntry, &info ) )
		return false;
	// The entry's own mode (0755 when the archive names none) is what makes an installed program
	// runnable; never writable by others. The file has it before it takes its name: a repair extracts
	// straight to the name, and a program there without its execute bits would still verify.
	return zip.BExtractEntryUnderRoot( iEntry, m_strRoot.Get(), pchRel, mode_t( info.m_usMode ) & 0755 );
}

bool CUpdaterRoot::BSaveFileReplacing( const char *pchRel, const CUtlBuffer &buf )
{
	const char *pchName = nullptr;
	const int fd = OpenParent( pchRel, &pchName );
	if ( fd < 0 )
		return false;
	close( fd );
	// The parent was just proved to be a real directory below the root.
	CUtlString strPath;
	strPath.Format( "%s/%s", m_strRoot.Get(), pchRel );
	// When the seam refuses the step the writer isn't called, so the existing file stays as it
	// was.
	return BUpdaterFileOpAllowed( "save", pchRel ) && BSaveBufferToFileWithTemporary( buf, strPath.Get(), k_EFileIOFlushImmediately );
}
