// CFileReader: open, windowed and unbuffered reads, seeks and close.
#include "raro1/filereader.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "raro1/fileio_internal.h"
#include "raro1/fileio_posix.h"
#include "raro1/fileopenregular.h"
#include "raro1/pathstring.h"
#include "zuza0/dbg.h"
#include "zuza0/memalloc.h"
#include "zuza0/qprof.h"

namespace
{
// Each misuse of an unbuffered reader is reported once per process.
std::atomic< bool > s_bReportedUnalignedBuffer{ false };
std::atomic< bool > s_bReportedUnalignedLength{ false };

// Both counters are per thread, so reads made on other threads do not disturb a test that compares
// them.
thread_local uint64_t t_cSystemReads = 0;
thread_local uint32_t t_cubLastSystemRead = 0;

// PosixFileRead takes a signed 32-bit length, so cubData must not exceed INT32_MAX; the piece
// limit in Read keeps it there. The counters move before the call, so a failed read is counted
// too.
int ReadFromFile( int fd, void *pvData, uint32_t cubData, int32_t *pcubRead )
{
	++t_cSystemReads;
	t_cubLastSystemRead = cubData;
	return PosixFileRead( fd, pvData, int32_t( cubData ), pcubRead );
}
} // namespace

// A non-null m_pubReadAhead is what turns read-ahead on in ReadPiece and Seek. An unbuffered
// reader returns before the allocation, so it has no window even when a chunk size is passed.
CFileReader::CFileReader( bool bUnbuffered, uint32_t unReadAheadChunkSize ) : m_bUnbuffered( bUnbuffered )
{
	if ( bUnbuffered )
	{
		AssertMsg( unReadAheadChunkSize == 0, "unReadAheadChunkSize should be zero when using bUnbuffered = true" );
		return;
	}
	if ( unReadAheadChunkSize == 0 )
		return;
	Assert( unReadAheadChunkSize < INT32_MAX / 2 );
	// A chunk that large cannot be split into reads the window can take; read without one instead.
	if ( unReadAheadChunkSize >= INT32_MAX / 2 )
		return;
	m_cubReadAheadChunk = std::max( unReadAheadChunkSize, k_cubMinReadAheadChunk );
	m_pubReadAhead = static_cast< uint8_t * >( g_pMemAllocKestrel()->Alloc( m_cubReadAheadChunk, __FILE__, __LINE__ ) );
}

CFileReader::~CFileReader()
{
	CloseFile();
	if ( m_pubReadAhead )
		g_pMemAllocKestrel()->Free( m_pubReadAhead, __FILE__, __LINE__ );
}

uint64_t CFileReader::GetSystemReadCountForTesting()
{
	return t_cSystemReads;
}

uint32_t CFileReader::GetLastSystemReadSizeForTesting()
{
	return t_cubLastSystemRead;
}

void CFileReader::CloseFile()
{
	// The -1 makes a second close do nothing, so the destructor can follow an explicit Close.
	if ( m_hFile != -1 )
	{
		PosixFileClose( m_hFile );
		m_hFile = -1;
	}
}

void CFileReader::Close()
{
	// Position and window are reset with the descriptor: a window left behind would answer reads
	// of the next file with bytes of this one.
	CloseFile();
	m_ulPosition = 0;
	EmptyWindow();
}

bool CFileReader::BOpenFile( const char *pszPath, uint32_t unFlags )
{
	CQProfScope scope( "CFileReader::BOpenFile", 0 );
	Close();

	if ( unFlags & ~k_nFileReaderAcceptedFlags )
	{
		AssertMsg( false, "unsupported flags 0x%x passed to CFileReader::BOpenFile", unFlags & ~k_nFileReaderAcceptedFlags );
		unFlags &= k_nFileReaderAcceptedFlags;
	}

	// Only a regular file is read: a pipe or device at the name must neither block the open nor feed
	// the reader, and the open never waits to find that out.
	const CPathString path( pszPath, nullptr );
	int fd = -1;
	struct stat st;
	const int nExtraFlags = ( unFlags & k_nFileReaderNoAccessTime ) ? O_NOATIME : 0;
	const ERegularFileOpen eOpen = OpenRegularFileForReading( path.GetAbsolutePath(), !( unFlags & k_nFileReaderNoFollow ), nExtraFlags, &fd, &st );
	if ( eOpen != ERegularFileOpen::Opened )
	{
		// The result is only a bool, so errno carries the kind of entry: EISDIR for a directory,
		// ELOOP for a link that was not followed, EINVAL for the rest, such as a pipe or socket.
		if ( eOpen == ERegularFileOpen::OtherKind )
			errno = S_ISDIR( st.st_mode ) ? EISDIR : S_ISLNK( st.st_mode ) ? ELOOP : EINVAL;
		return false;
	}
	if ( !( unFlags & k_nFileReaderNoLock ) )
	{
		// m_hFile is not set yet, so the descriptor has to be closed here. The lock's error is
		// held in nErr and stored last, because closing may change errno.
		if ( const int nErr = FileIOInternal::LockOpenedFile( fd, LOCK_SH, path.GetAbsolutePath() ) )
		{
			FileIOInternal::CloseDescriptor( fd );
			errno = nErr;
			return false;
		}
	}
	if ( unFlags & k_nFileReaderSequential )
		posix_fadvise( fd, 0, 0, POSIX_FADV_SEQUENTIAL );
	m_hFile = fd;
	return true;
}

// Answers 0 for an empty file, a closed reader and a failed query alike.
uint64_t CFileReader::GetFileSize() const
{
	uint64_t cubSize = 0;
	if ( m_hFile == -1 || PosixFileGetSize( m_hFile, &cubSize ) != 0 )
		return 0;
	return cubSize;
}

bool CFileReader::Read( void *pvData, uint32_t cubData, uint32_t *pcubRead )
{
	CQProfScope scope( "CFileReader::Read", 0 );
	if ( !BIsOpen() )
	{
		Assert( BIsOpen() );
		return false;
	}

	// A piece plus a window refill must stay within one signed 32-bit transfer.
	const uint64_t cubMaxPiece = uint64_t( INT32_MAX ) - m_cubReadAheadChunk;
	// With a chunk of 8192 the limit is 2147483647 - 8192 = 2147475455 bytes; only a larger
	// request takes the loop below.
	if ( cubData <= cubMaxPiece )
		return ReadPiece( pvData, cubData, pcubRead );

	uint32_t cubTotal = 0;
	while ( cubTotal < cubData )
	{
		const uint32_t cubPiece = uint32_t( std::min< uint64_t >( cubData - cubTotal, cubMaxPiece ) );
		uint32_t cubGot = 0;
		// Passing a count makes a short piece a success, so the end of the file shows as a piece
		// of 0 bytes. On an error *pcubRead is not written, though earlier pieces have already
		// moved the position.
		if ( !ReadPiece( static_cast< uint8_t * >( pvData ) + cubTotal, cubPiece, &cubGot ) )
			return false;
		cubTotal += cubGot;
		if ( cubGot == 0 )
			break;
	}
	if ( pcubRead )
	{
		*pcubRead = cubTotal;
		return true;
	}
	return cubTotal == cubData;
}

// Copies what the window holds at the logical position, then gets the rest by a refill or by a
// direct read into the caller's memory. The logical position moves only once both steps have
// succeeded.
bool CFileReader::ReadPiece( void *pvData, uint32_t cubData, uint32_t *pcubRead )
{
	const uint32_t cubBytesToRead = cubData;
	Assert( cubBytesToRead < INT32_MAX );

	if ( m_bUnbuffered )
	{
		if ( reinterpret_cast< uintptr_t >( pvData ) % k_cubUnbufferedAlignment != 0 && !s_bReportedUnalignedBuffer.exchange( true ) )
			AssertMsg( false, "Unbuffered read should be called with pvData buffer that is aligned to system page size (4kb)" );
		if ( cubData % k_cubUnbufferedAlignment != 0 && !s_bReportedUnalignedLength.exchange( true ) )
			AssertMsg( false, "Unbuffered read should be called with cubData length that is aligned to system page size (4kb)" );
	}

	uint8_t *pubDest = static_cast< uint8_t * >( pvData );
	uint32_t cubDelivered = 0;
	if ( BIsInReadAheadWindow( m_ulPosition ) )
	{
		// With a window of 0..8191, a 16-byte read at 8184 finds cubLeft = 8, so 8 bytes are
		// copied here and the other 8 are read below.
		const uint64_t cubLeft = m_ulWindowStart + m_cubWindow - m_ulPosition;
		cubDelivered = uint32_t( std::min< uint64_t >( cubData, cubLeft ) );
		memcpy( pubDest, m_pubReadAhead + ( m_ulPosition - m_ulWindowStart ), cubDelivered );
	}

	// Past the window the kernel's file offset equals the logical position plus what was delivered.
	const uint32_t cubRemaining = cubData - cubDelivered;
	if ( cubRemaining > 0 )
	{
		int32_t cubGot = 0;
		// A rest of at most one chunk is worth a refill; a larger one, such as 9000 bytes with a
		// chunk of 8192, skips the extra copy.
		if ( m_pubReadAhead && cubRemaining <= m_cubReadAheadChunk )
		{
			if ( ReadFromFile( m_hFile, m_pubReadAhead, uint32_t( m_cubReadAheadChunk ), &cubGot ) != 0 )
				return false;
			m_ulWindowStart = m_ulPosition + cubDelivered;
			m_cubWindow = uint64_t( cubGot );
			// Near the end of the file the refill may hold less than was asked: a 100-byte read of
			// a 40-byte file copies 40.
			const uint32_t cubCopy = std::min( cubRemaining, uint32_t( cubGot ) );
			memcpy( pubDest + cubDelivered, m_pubReadAhead, cubCopy );
			cubDelivered += cubCopy;
		}
		else
		{
			// The direct read moves the kernel's offset away from the window's end. If the window
			// were kept, a seek back into it and a read past its end would continue at the wrong
			// place.
			EmptyWindow();
			if ( ReadFromFile( m_hFile, pubDest + cubDelivered, cubRemaining, &cubGot ) != 0 )
				return false;
			cubDelivered += uint32_t( cubGot );
		}
	}

	// Asks the kernel to drop the range just read from the page cache. It starts at the old
	// position, so this must come before the position moves.
	if ( m_bUnbuffered && cubDelivered > 0 )
		posix_fadvise( m_hFile, off_t( m_ulPosition ), off_t( cubDelivered ), POSIX_FADV_DONTNEED );

	m_ulPosition += cubDelivered;
	if ( pcubRead )
	{
		*pcubRead = cubDelivered;
		return true;
	}
	return cubDelivered == cubData;
}

bool CFileReader::Seek( int64_t nOffset, int nWhence )
{
	if ( !BIsOpen() )
	{
		Assert( BIsOpen() );
		return false;
	}

	off_t nResult;
	if ( m_pubReadAhead )
	{
		int64_t nTarget;
		switch ( nWhence )
		{
		case SEEK_SET: nTarget = nOffset; break;
		case SEEK_CUR: nTarget = int64_t( m_ulPosition ) + nOffset; break;
		case SEEK_END:
		{
			// The size comes from fstat rather than lseek, because the target may still lie in the
			// window and the kernel's offset must then stay at the window's end.
			struct stat st;
			if ( fstat( m_hFile, &st ) != 0 )
				return false;
			nTarget = int64_t( st.st_size ) + nOffset;
			break;
		}
		default: return false;
		}
		if ( nTarget >= 0 && BIsInReadAheadWindow( uint64_t( nTarget ) ) )
		{
			m_ulPosition = uint64_t( nTarget );
			return true;
		}
		EmptyWindow();
		// The kernel's offset runs ahead of the logical position after a refill, so move to the
		// target itself rather than relative to the kernel's offset.
		errno = 0;
		nResult = lseek( m_hFile, off_t( nTarget ), SEEK_SET );
	}
	else
	{
		// Linux also knows SEEK_DATA and SEEK_HOLE, with values 3 and 4; both branches accept only
		// the three classic origins.
		if ( nWhence < SEEK_SET || nWhence > SEEK_END )
			return false;
		errno = 0;
		nResult = lseek( m_hFile, off_t( nOffset ), nWhence );
	}

	// A result of -1 counts as a failure only if errno was set, which is why errno is zeroed
	// before each lseek.
	if ( nResult == off_t( -1 ) )
		return errno == 0;
	m_ulPosition = uint64_t( nResult );
	return true;
}
