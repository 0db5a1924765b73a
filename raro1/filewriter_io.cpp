// CFileWriter data and position: writes (direct or queued), formatted writes, seek, tell, size, times.
#include "raro1/filewriter.h"
#include "raro1/filewriter_internal.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "raro1/fileio_posix.h"
#include "strata/strtools.h"
#include "zuza0/dbg.h"
#include "zuza0/qprof.h"

// Writes data and manages position, size and times for one open file, either directly or through
// the shared writer thread. A synchronous Write calls PosixFileWrite and knows the outcome; an
// asynchronous one queues a copy, so true then means accepted, not written. Printf formats into
// the caller's buffer and goes through Write. Seek, Tell and BReserveSpace refuse asynchronous
// writers, whose file position moves on the thread.
bool CFileWriter::Write( const void *pData, uint32_t cubData )
{
	CQProfScope scope( "CFileWriter::Write", 0 );
	Assert( cubData < INT32_MAX );
	if ( cubData == 0 )
		return true;

	if ( !m_bAsync )
	{
		// Beyond one signed 32-bit transfer the length is outside what this writer takes.
		if ( cubData >= INT32_MAX )
			return false;
		int32_t cubWritten = 0;
		const int nErr = PosixFileWrite( m_hFileDest, pData, int32_t( cubData ), &cubWritten );
		// A short write still counts what reached the file: 60 of 100 bytes adds 60 and answers
		// false.
		if ( cubWritten > 0 )
			m_cubWritten += uint64_t( cubWritten );
		return nErr == 0 && uint32_t( cubWritten ) == cubData;
	}

	Assert( cubData < INT32_MAX );
	CFileWriterThread *pThread = StaticFileWriterThread();
	if ( pThread->BIsExiting() || !pData )
		return false;
	if ( cubData >= FIO_MAX_IO_BYTES )
	{
		AssertMsg( false, "cubData < FIO_MAX_IO_BYTES" );
		return false;
	}
	AssertMsg( m_hFileDest != -1, "pFile->m_hFileDest != INVALID_OSFILEHANDLE" );
	AssertMsg( pThread->BIsRegistered( this ), "m_vecRegisteredWriters.HasElement( pFile )" );
	if ( !m_pOpenFile )
		return false;

	// Raised before queueing, since the thread may run the block and subtract at once.
	m_pOpenFile->m_cubOutstanding.fetch_add( int32_t( cubData ), std::memory_order_acq_rel );
	auto *pItem = new CFileWriterThread::CFileWriteItem( m_pOpenFile, pData, cubData );
	if ( !pThread->BQueueItem( pItem, nullptr ) )
	{
		// The refused item was deleted without running, so its bytes are taken back here;
		// otherwise a flush would wait for them.
		m_pOpenFile->m_cubOutstanding.fetch_sub( int32_t( cubData ), std::memory_order_acq_rel );
		return false;
	}
	m_cubWritten += cubData;
	return true;
}

int CFileWriter::Printf( char *pBuf, int cchBuf, const char *pFormat, ... )
{
	if ( !pBuf || cchBuf <= 0 )
		return 0;
	va_list args;
	va_start( args, pFormat );
	const int cchFormatted = Q_vsnprintf( pBuf, size_t( cchBuf ), pFormat, args );
	va_end( args );
	if ( cchFormatted <= 0 )
		return 0;
	return Write( pBuf, uint32_t( cchFormatted ) ) ? cchFormatted : 0;
}

bool CFileWriter::Seek( int64_t nOffset, int nWhence )
{
	if ( m_bAsync )
	{
		AssertMsg( false, "Seeking to a position not supported with async io" );
		return false;
	}
	if ( nWhence < SEEK_SET || nWhence > SEEK_END )
		return false;
	// On some devices -1 is a valid position, so errno, cleared first, tells it from a failure.
	errno = 0;
	if ( lseek( m_hFileDest, off_t( nOffset ), nWhence ) == off_t( -1 ) )
		return errno == 0;
	return true;
}

int64_t CFileWriter::Tell()
{
	if ( m_bAsync )
	{
		AssertMsg( false, "Calling Tell on an async file writer is unsafe, will race with thread and may corrupt file pointer." );
		return -1;
	}
	errno = 0;
	const off_t nPos = lseek( m_hFileDest, 0, SEEK_CUR );
	if ( nPos == off_t( -1 ) )
		return errno == 0 ? 0 : -1;
	return int64_t( nPos );
}

int64_t CFileWriter::GetFileSize()
{
	// Blocks still queued are not in this size.
	struct stat st;
	if ( m_hFileDest == -1 || fstat( m_hFileDest, &st ) != 0 )
		return -1;
	return int64_t( st.st_size );
}

// Answers 0 for success and -1 for failure, and sets the access time to the same second.
int CFileWriter::BSetModificationTime( int64_t nTime )
{
	if ( m_hFileDest == -1 )
		return -1;
	struct timeval times[ 2 ];
	times[ 0 ].tv_sec = time_t( nTime );
	times[ 0 ].tv_usec = 0;
	times[ 1 ] = times[ 0 ];
	return futimes( m_hFileDest, times );
}

bool CFileWriter::BReserveSpace( uint64_t cub )
{
	if ( m_hFileDest == -1 || m_bAsync || cub > uint64_t( INT64_MAX ) )
		return false;
	// The reservation leaves the reported file size unchanged. Zero is answered here because
	// fallocate rejects an empty range.
	return cub == 0 || fallocate( m_hFileDest, FALLOC_FL_KEEP_SIZE, 0, off_t( cub ) ) == 0;
}

void CFileWriter::FileIOSleep( int32_t nMilliseconds )
{
	if ( nMilliseconds == 0 )
		sched_yield();
	else
		usleep( useconds_t( nMilliseconds ) * 1000 );
}
