// CFileWriter writes one file, directly on the calling thread or asynchronously through the one
// process-wide file-writer thread, which also saves whole buffers (temporary file + rename) and appends
// size-limited log lines with roll-over. A writer belongs to one thread; the queueing functions may be
// called from any thread. An asynchronous block holds at most FIO_MAX_IO_BYTES - 1 bytes.
#pragma once

#include <cstdint>

#include "raro1/utlbuffer.h"

class CValidator;
class CFileWriterThread;
struct FileWriterOpenFile_t;
struct FileWriterLogLink_t;

constexpr uint32_t FIO_MAX_IO_BYTES = 0x40000000;

// Keeps the size of a log file that QueueLogFileLine appends to; called on the writer thread (and
// BKeepLogFileClosed also by QueueLogFileLine's caller). It must stay alive while its writer lives.
class ILogFileSizeTracker
{
public:
	virtual int64_t GetLogFileSize() = 0;
	virtual void SetLogFileSize( int64_t cubSize ) = 0;
	virtual void AddLogBytesWritten( int32_t cubWritten ) = 0;
	// True while the log file must not be open.
	virtual bool BKeepLogFileClosed() = 0;

protected:
	~ILogFileSizeTracker() = default;
};

class CFileWriter
{
public:
	// bAsync false (0) writes synchronously on the calling thread.
	explicit CFileWriter( bool bAsync = false );
	// Waits for queued blocks (bounded), syncs and closes.
	virtual ~CFileWriter();
	CFileWriter( const CFileWriter & ) = delete;
	CFileWriter &operator=( const CFileWriter & ) = delete;

	// Creates the parent directories, then opens read-write with a shared lock: with bAppendExisting an
	// existing file is continued at its end, otherwise the file is created or truncated; bAppendMode
	// adds O_APPEND. pszBeneathDir, when given, confines the directories and the file to that directory
	// (no ".." and no symbolic link is followed; the open fails instead), and a fresh file replaces what
	// was at the path (an existing non-directory is unlinked, the new one created exclusively) rather
	// than truncating it in place. Closes an open file first.
	bool BOpenFile( const char *pszPath, bool bAppendExisting = false, bool bAppendMode = false, const char *pszBeneathDir = nullptr );
	// Writes to the open descriptor fd from its current offset (GetBytesWritten counts from 0) and takes
	// it over: it is closed as a file the writer opened. Closes an open file first; false for no fd.
	bool BOpenDescriptor( int fd );
	// As BOpenFile without waiting for the previous file's queued blocks.
	bool BOpenFileWithoutWait( const char *pszPath, bool bAppendExisting, bool bAppendMode );
	bool BOpenFileInternal( const char *pszPath, bool bAppendExisting, bool bAppendMode, bool bCloseFirst, const char *pszBeneathDir );
	bool BIsOpen() const { return m_hFileDest != -1; }
	bool BIsAsync() const { return m_bAsync; }

	// Synchronous: true when every byte was written. Asynchronous: true when the block was queued
	// (0 bytes: true at once); write errors surface only as a shorter Flush wait.
	bool Write( const void *pData, uint32_t cubData );
	// Formats into pBuf (cut to cchBuf - 1) and writes exactly the formatted characters; their count,
	// or 0 when the write failed.
	int Printf( char *pBuf, int cchBuf, const char *pFormat, ... ) __attribute__( ( format( printf, 4, 5 ) ) );
	// Waits (about 60 s at most, 1 s after a failed asynchronous write) for queued data, then syncs.
	void Flush();
	void FlushInternal( bool bNoWait );
	void Close( bool bFlush = true );
	void CloseWithoutWait( bool bDataSync );

	// Refused on asynchronous writers (the thread owns the file offset). Seek leaves GetBytesWritten alone.
	bool Seek( int64_t nOffset, int nWhence = 0 );
	int64_t Tell();
	int64_t GetFileSize();
	// 0 after a fresh open, the file's end after an appending open, plus every successful Write.
	uint64_t GetBytesWritten() const { return m_cubWritten; }
	// Sets the access and modification times; -1 when no file is open.
	int BSetModificationTime( int64_t nTime );
	// Reserves disk blocks for the file's first cub bytes without changing its size, so a file written
	// front to back lies in few extents; synchronous writers only. False when no file is open, the
	// writer is asynchronous or the file system reserves nothing (writing then works as without).
	bool BReserveSpace( uint64_t cub );
	// Sleeps ms milliseconds; 0 yields the processor.
	static void FileIOSleep( int32_t nMilliseconds );

	// The number of 10 ms waits after which a flush gives up (0 restores the default of 6000).
	static void SetFlushWaitLimitForTesting( uint32_t unWaits );

private:
	friend class CFileWriterThread;
	friend bool QueueLogFileLine( CFileWriter *, ILogFileSizeTracker *, const char *, const char *, uint64_t, const char *, int32_t, bool );

	int32_t OutstandingBytes() const;
	int32_t OutstandingLogItems() const;
	bool BHasWriteError() const;
	// Closes the descriptor (the open file closes once no queued block needs it) and unregisters.
	void ReleaseFile();
	// Makes fd the open file; called with the log link's lock held, which it releases.
	void AttachFileAndUnlock( int fd );

	int m_hFileDest = -1;
	uint64_t m_cubWritten = 0;
	// The open file as shared with queued blocks; null while closed.
	FileWriterOpenFile_t *m_pOpenFile = nullptr;
	// Lets queued log lines reach this writer while it lives, and never after.
	FileWriterLogLink_t *m_pLogLink = nullptr;
	bool m_bAsync;
	char m_szFileName[ 64 ] = {};
};

// The writer thread, built on first use; the OS thread runs only while asynchronous writers are open
// or work is queued. At exit it drains the queued items and is joined, within bounds (see below).
CFileWriterThread *StaticFileWriterThread();
// Queues a durable save of the buffer's bytes (up to its put position) to pszFile, as
// BSaveBufferToFileWithTemporary makes it (an empty buffer makes an empty file); the buffer's contents
// move into the queue (the caller's buffer is left empty). A save that fails leaves the old file and
// is reported on stderr. The queue ticket (GetFileWriterThreadCompletedCount reaches it when done), 0
// when refused.
uint32_t QueueSaveBufferToFileAsync( CUtlBuffer &bufferToSwap, const char *pszFile );
// Queues one log line for pWriter's file pszFile: a line that would make the file reach maxSize rolls
// it over to pszFilePrevious first; a freshly opened file starts with "\r\n\r\n". False when refused.
bool QueueLogFileLine( CFileWriter *pWriter, ILogFileSizeTracker *pOwner, const char *pszFile, const char *pszFilePrevious,
					   uint64_t ulMaxSize, const char *pszLine, int32_t cchLine, bool bFlush );
void UnregisterFileWriter( const CFileWriter *pWriter );
uint32_t GetFileWriterThreadCompletedCount();
// Stops accepting work, lets the thread run what is queued (up to 60 s) and joins it (up to 10 s).
// At exit the same happens with 1 s for the queue, and a thread that has not ended 10 s later is
// cancelled; queued writes left unwritten are reported.
void ShutdownFileWriterThread();
// Shortens the exit's waits for the queue and for the thread's end (counts of 10 ms); 0 restores each.
void SetFileWriterShutdownWaitsForTesting( uint32_t unPendingWaitsAtExit, uint32_t unEndWaits );
void ValidateFileWriterThread( CValidator &validator );
