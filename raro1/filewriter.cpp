// CFileWriter lifecycle: open (with confinement beneath a directory), flush, close and destruction.
#include "raro1/filewriter.h"
#include "raro1/filewriter_internal.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "raro1/fileio_path.h"
#include "raro1/fileio_posix.h"
#include "raro1/pathstring.h"
#include "strata/strtools.h"
#include "strata/strtools_path.h"
#include "zuza0/dbg.h"
#include "zuza0/qprof.h"

namespace
{
constexpr uint32_t k_unFlushWaitLimit = 6000;      // 10 ms waits: a minute
constexpr uint32_t k_unFlushWaitLimitOnError = 100; // a second once a queued write failed
constexpr useconds_t k_usFlushWait = 10000;

std::atomic< uint32_t > s_unFlushWaitLimit{ k_unFlushWaitLimit };

// Creates the directories above pszAbsolute one level at a time beneath pszBeneathDir, never through
// a symbolic link, so nothing is created outside the directory. Answers the descriptor (O_PATH) of the
// file's directory, reached the same way, or -1 when a level cannot be made or entered; the confined
// open that follows decides.
int OpenParentDirectoryBeneath( const char *pszAbsolute, const char *pszBeneathDir )
{
	CPathString dir( pszBeneathDir, nullptr );
	const char *pszDir = dir.GetAbsolutePath();
	size_t cchDir = strlen( pszDir );
	while ( cchDir > 1 && pszDir[ cchDir - 1 ] == '/' )
		--cchDir;
	if ( cchDir == 0 || strncmp( pszAbsolute, pszDir, cchDir ) != 0 )
		return -1;
	const char *pszRelative = pszAbsolute + cchDir;
	if ( cchDir > 1 && *pszRelative != '/' )
		return -1;

	char szRelative[ CPathString::k_cchMaxPath ];
	Q_strncpy( szRelative, pszRelative, sizeof( szRelative ) );
	char szDir[ CPathString::k_cchMaxPath ];
	Q_strncpy( szDir, pszDir, sizeof( szDir ) );
	szDir[ cchDir ] = '\0';

	int fdDir = open( szDir, O_PATH | O_DIRECTORY | O_CLOEXEC );
	char *pszComponent = szRelative;
	while ( fdDir >= 0 )
	{
		while ( *pszComponent == '/' )
			++pszComponent;
		char *pszSlash = strchr( pszComponent, '/' );
		if ( !pszSlash )
			break; // the rest is the file name
		*pszSlash = '\0';
		int fdNext = -1;
		if ( mkdirat( fdDir, pszComponent, 0777 ) == 0 || errno == EEXIST )
			fdNext = openat( fdDir, pszComponent, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC );
		PosixFileClose( fdDir );
		fdDir = fdNext;
		pszComponent = pszSlash + 1;
	}
	return fdDir;
}

// The confined open replaces the entry instead of writing through it: an existing non-directory is
// unlinked from the directory reached without links, and the file is created exclusively, so neither
// a planted link nor a hard link to a file elsewhere is ever truncated. A holder of the old file keeps
// its own copy. 0 or an errno value.
int OpenReplacingBeneath( const char *pszAbsolute, uint32_t access, const char **ppBeneathDir, int fdParent, int *pFd )
{
	if ( fdParent >= 0 )
		unlinkat( fdParent, Q_UnqualifiedFileName( pszAbsolute ), 0 ); // a directory stays and fails the open
	return PosixFileOpen( pszAbsolute, access, true, k_nFileCreateNew, 0, pFd, ppBeneathDir );
}

// Opens for writing with the shared lock and only then empties a regular file, so an open refused
// by another holder's lock never truncates that holder's file. 0 or an errno value.
int OpenTruncating( const char *pszAbsolute, uint32_t access, const char **ppBeneathDir, int *pFd )
{
	int fd = -1;
	if ( int nErr = PosixFileOpen( pszAbsolute, access, true, k_nFileCreateIfMissing, 0, &fd, ppBeneathDir ) )
		return nErr;
	struct stat st;
	if ( fstat( fd, &st ) == 0 && S_ISREG( st.st_mode ) && ftruncate( fd, 0 ) != 0 )
	{
		const int nErr = errno;
		PosixFileClose( fd );
		return nErr;
	}
	*pFd = fd;
	return 0;
}

// Continues an existing file at its end. A missing one is made exclusively, and one that another
// process made in the meantime (two starts opening one log) is continued in turn: it is never
// replaced or emptied, or that process's lines would go to a file no longer at the name. The
// descriptor; -1 when something else is at the name (a link, a folder, a holder's lock: the caller's
// fresh open decides), -2 when the open must fail.
int OpenContinuing( const char *pszAbsolute, uint32_t access, const char **ppBeneathDir, uint64_t *pcubEnd )
{
	for ( int nTry = 0; nTry < 8; ++nTry )
	{
		int fd = -1;
		const int nErr = PosixFileOpen( pszAbsolute, access, true, k_nFileOpenExisting, 0, &fd, ppBeneathDir );
		if ( nErr == 0 )
		{
			errno = 0;
			const off_t nEnd = lseek( fd, 0, SEEK_END );
			if ( nEnd == off_t( -1 ) && errno != 0 )
			{
				PosixFileClose( fd );
				return -2;
			}
			*pcubEnd = nEnd == off_t( -1 ) ? 0 : uint64_t( nEnd );
			return fd;
		}
		if ( nErr != ENOENT )
			return -1;
		const int nCreateErr = PosixFileOpen( pszAbsolute, access, true, k_nFileCreateNew, 0, &fd, ppBeneathDir );
		if ( nCreateErr == 0 )
			return fd;
		if ( nCreateErr != EEXIST )
			return -2;
	}
	// Missing to one look and there to the next, time after time: a dangling link, left to the
	// caller's fresh open like any other entry.
	return -1;
}
} // namespace

void *CFileWriterAllocated::operator new( size_t cub )
{
	return g_pMemAllocKestrel()->Alloc( cub, __FILE__, __LINE__ );
}

void CFileWriterAllocated::operator delete( void *pMem )
{
	g_pMemAllocKestrel()->Free( pMem, __FILE__, __LINE__ );
}

void FileWriterOpenFile_t::Release()
{
	if ( m_nRefs.fetch_sub( 1, std::memory_order_acq_rel ) == 1 )
	{
		PosixFileClose( m_hFile );
		delete this;
	}
}

void FileWriterLogLink_t::Release()
{
	if ( m_nRefs.fetch_sub( 1, std::memory_order_acq_rel ) == 1 )
		delete this;
}

void CFileWriter::SetFlushWaitLimitForTesting( uint32_t unWaits )
{
	s_unFlushWaitLimit.store( unWaits ? unWaits : k_unFlushWaitLimit );
}

CFileWriter::CFileWriter( bool bAsync ) : m_pLogLink( new FileWriterLogLink_t( this ) ), m_bAsync( bAsync )
{
}

CFileWriter::~CFileWriter()
{
	CQProfScope scope( "CFileWriter::Close", 0 );
	FlushInternal( false );
	m_pLogLink->m_Lock.Lock();
	m_pLogLink->m_pWriter = nullptr;
	ReleaseFile();
	m_pLogLink->m_Lock.Unlock();
	m_pLogLink->Release();
}

// The open file may be swapped by a queued log line on the writer thread, hence the link's lock.
int32_t CFileWriter::OutstandingBytes() const
{
	m_pLogLink->m_Lock.Lock();
	const int32_t cubOutstanding = m_pOpenFile ? m_pOpenFile->m_cubOutstanding.load( std::memory_order_acquire ) : 0;
	m_pLogLink->m_Lock.Unlock();
	return cubOutstanding;
}

int32_t CFileWriter::OutstandingLogItems() const
{
	return m_pLogLink->m_nOutstandingItems.load( std::memory_order_acquire );
}

bool CFileWriter::BHasWriteError() const
{
	m_pLogLink->m_Lock.Lock();
	const bool bError = m_pOpenFile && m_pOpenFile->m_nWriteError.load( std::memory_order_acquire ) != 0;
	m_pLogLink->m_Lock.Unlock();
	return bError;
}

void CFileWriter::ReleaseFile()
{
	if ( m_hFileDest == -1 )
		return;
	m_hFileDest = -1;
	FileWriterOpenFile_t *pOpenFile = m_pOpenFile;
	m_pOpenFile = nullptr;
	pOpenFile->Release();
	if ( m_bAsync )
		UnregisterFileWriter( this );
}

bool CFileWriter::BOpenFile( const char *pszPath, bool bAppendExisting, bool bAppendMode, const char *pszBeneathDir )
{
	return BOpenFileInternal( pszPath, bAppendExisting, bAppendMode, true, pszBeneathDir );
}

bool CFileWriter::BOpenFileWithoutWait( const char *pszPath, bool bAppendExisting, bool bAppendMode )
{
	return BOpenFileInternal( pszPath, bAppendExisting, bAppendMode, false, nullptr );
}

bool CFileWriter::BOpenFileInternal( const char *pszPath, bool bAppendExisting, bool bAppendMode, bool bCloseFirst,
									 const char *pszBeneathDir )
{
	CQProfScope scope( "CFileWriter::BOpenFileInternal", 0 );
	CPathString path( pszPath, nullptr );
	const char *pszAbsolute = path.GetAbsolutePath();
	const bool bBeneath = pszBeneathDir && pszBeneathDir[ 0 ];
	int fdParent = -1;
	if ( bBeneath )
	{
		fdParent = OpenParentDirectoryBeneath( pszAbsolute, pszBeneathDir );
	}
	else
	{
		char szDir[ CPathString::k_cchMaxPath ];
		Q_strncpy( szDir, pszAbsolute, sizeof( szDir ) );
		Q_StripFilename( szDir );
		if ( szDir[ 0 ] )
			CreateDirRecursive( szDir );
	}
	Q_strncpy( m_szFileName, Q_UnqualifiedFileName( pszAbsolute ), sizeof( m_szFileName ) );

	// The wait for queued data happens before the link is taken: a queued log line needs it to finish.
	if ( bCloseFirst )
		FlushInternal( false );
	m_pLogLink->m_Lock.Lock();
	if ( !bCloseFirst )
		FlushInternal( true );
	ReleaseFile();
	m_cubWritten = 0;

	const uint32_t access = k_nFileAccessReadWrite | ( bAppendMode ? k_nFileAccessAppend : 0 );
	int fd = bAppendExisting ? OpenContinuing( pszAbsolute, access, &pszBeneathDir, &m_cubWritten ) : -1;
	if ( fd == -1 )
	{
		const int nErr = bBeneath ? OpenReplacingBeneath( pszAbsolute, access, &pszBeneathDir, fdParent, &fd )
								  : OpenTruncating( pszAbsolute, access, &pszBeneathDir, &fd );
		if ( nErr != 0 )
			fd = -1;
	}
	if ( fdParent >= 0 )
		PosixFileClose( fdParent );
	if ( fd < 0 )
	{
		m_pLogLink->m_Lock.Unlock();
		return false;
	}

	AttachFileAndUnlock( fd );
	return true;
}

bool CFileWriter::BOpenDescriptor( int fd )
{
	if ( fd < 0 )
		return false;
	FlushInternal( false );
	m_pLogLink->m_Lock.Lock();
	ReleaseFile();
	m_cubWritten = 0;
	m_szFileName[ 0 ] = '\0';
	AttachFileAndUnlock( fd );
	return true;
}

void CFileWriter::AttachFileAndUnlock( int fd )
{
	m_hFileDest = fd;
	m_pOpenFile = new FileWriterOpenFile_t( fd );
	if ( m_bAsync )
		StaticFileWriterThread()->BRegisterWriter( this );
	m_pLogLink->m_Lock.Unlock();
}

void CFileWriter::Flush()
{
	FlushInternal( false );
}

void CFileWriter::FlushInternal( bool bNoWait )
{
	CQProfScope scope( "CFileWriter::FlushInternal", 0 );
	if ( !bNoWait )
	{
		uint32_t unWaits = 0;
		while ( OutstandingBytes() > 0 || OutstandingLogItems() > 0 )
		{
			const uint32_t unLimit = BHasWriteError() ? k_unFlushWaitLimitOnError : s_unFlushWaitLimit.load();
			if ( unWaits >= unLimit )
			{
				AssertMsg( false, "Waited %u iterations in CFileWriter::Flush - m_cubOutstanding = %d", unLimit, OutstandingBytes() );
				break;
			}
			StaticFileWriterThread()->StartOrWake();
			usleep( k_usFlushWait );
			++unWaits;
		}
	}

	m_pLogLink->m_Lock.Lock();
	if ( m_hFileDest != -1 )
		fdatasync( m_hFileDest );
	m_pLogLink->m_Lock.Unlock();
}

void CFileWriter::Close( bool bFlush )
{
	CQProfScope scope( "CFileWriter::Close", 0 );
	if ( bFlush || m_bAsync )
		FlushInternal( false );
	m_pLogLink->m_Lock.Lock();
	ReleaseFile();
	m_pLogLink->m_Lock.Unlock();
}

void CFileWriter::CloseWithoutWait( bool bDataSync )
{
	m_pLogLink->m_Lock.Lock();
	if ( bDataSync && m_hFileDest != -1 )
		fdatasync( m_hFileDest );
	ReleaseFile();
	m_pLogLink->m_Lock.Unlock();
}
