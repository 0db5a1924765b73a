// The writer thread's work: blocks of asynchronous writers, whole-buffer saves and log lines, and the
// two queueing functions that create the last two.
#include "raro1/filewriter.h"
#include "raro1/filewriter_internal.h"

#include <cstdio>
#include <sys/stat.h>

#include "raro1/fileio_path.h"
#include "raro1/fileio_posix.h"
#include "raro1/fileio_save.h"
#include "raro1/pathstring.h"
#include "zuza0/dbg.h"
#include "zuza0/validator.h"

namespace
{
// Carries out the work queued for the writer thread. A CFileWriteItem either writes a block to an
// open file it holds a reference on, or saves a swapped-in buffer under a file name; a
// CLogFileWorkItem carries one log line, which RunLogLine writes after rolling over or reopening
// the log as needed. Items take what they need when constructed on the queueing thread and give up
// their references when deleted. The outstanding counts they lower are what a waiting flush in
// CFileWriter watches.
constexpr char k_szLogSeparator[] = "\r\n\r\n";
constexpr int32_t k_cchLogSeparator = 4;

// A path made absolute against the working directory of the caller, not of the later writer thread.
CUtlString AbsolutePath( const char *pszPath )
{
	CPathString path( pszPath, nullptr );
	return CUtlString( path.GetAbsolutePath() );
}
} // namespace

// ---------------------------------------------------------------------------------------------
// Blocks and whole-buffer saves

CFileWriterThread::CFileWriteItem::CFileWriteItem( FileWriterOpenFile_t *pFile, const void *pData, uint32_t cubData )
	: m_pFile( pFile ), m_buffer( 0, int( cubData ), 0 )
{
	m_pFile->AddRef();
	m_buffer.Put( pData, int( cubData ) );
}

CFileWriterThread::CFileWriteItem::CFileWriteItem( CUtlBuffer &bufferToSwap, const char *pszFile )
	: m_pFile( nullptr ), m_strFileName( AbsolutePath( pszFile ) )
{
	// The contents move into the item without a copy, and the caller is left with the empty buffer
	// the item started with.
	m_buffer.Swap( bufferToSwap );
}

CFileWriterThread::CFileWriteItem::~CFileWriteItem()
{
	// The last block of a closed writer closes its file here, on the writer thread.
	if ( m_pFile )
		m_pFile->Release();
}

void CFileWriterThread::CFileWriteItem::Execute()
{
	if ( !m_pFile )
	{
		SaveWholeFile();
		return;
	}
	const int32_t cubData = m_buffer.TellPut();
	int32_t cubWritten = 0;
	const int nErr = PosixFileWrite( m_pFile->m_hFile, m_buffer.Base(), cubData, &cubWritten );
	// Stored before the count drops, so whoever sees no bytes outstanding also sees the failure.
	if ( nErr != 0 || cubWritten != cubData )
		m_pFile->m_nWriteError.store( 1, std::memory_order_release );
	// The whole block leaves the count even after a short write: with 60 of 100 bytes written, all
	// 100 are subtracted. The rest is not retried, and a flush would otherwise wait until its
	// limit.
	m_pFile->m_cubOutstanding.fetch_sub( cubData, std::memory_order_acq_rel );
}

void CFileWriterThread::CFileWriteItem::SaveWholeFile()
{
	if ( m_strFileName.IsEmpty() )
	{
		AssertMsg( false, "Invalid FileWriterItem_t" );
		return;
	}
	// The file layer's durable replacement, so the save follows its rules and leaves its kind of
	// temporary. It refuses a buffer that never held memory, while an empty save still makes an empty
	// file.
	if ( m_buffer.Size() == 0 )
		m_buffer.EnsureCapacity( 1 );
	// Nobody waits for the result: a failed save is reported here or nowhere.
	if ( !BSaveBufferToFileWithTemporary( m_buffer, m_strFileName, k_EFileIOFlushImmediately ) )
		fprintf( stderr, "QueueSaveBufferToFileAsync: saving %s failed\n", m_strFileName.Get() );
}

void CFileWriterThread::CFileWriteItem::Validate( CValidator &validator, const char *pchName )
{
	validator.Push( "CFileWriterThread::CFileWriteItem", this, pchName );
	validator.ClaimMemory( this );
	if ( !m_buffer.IsExternallyAllocated() )
		validator.ClaimMemory( m_buffer.Base() );
	validator.ClaimMemory( m_strFileName.Access() );
	validator.Pop();
}

// Answers 0 when refused; a ticket means queued, not yet saved.
uint32_t QueueSaveBufferToFileAsync( CUtlBuffer &bufferToSwap, const char *pszFile )
{
	CFileWriterThread *pThread = StaticFileWriterThread();
	if ( !pszFile || !pszFile[ 0 ] || pThread->BIsExiting() )
		return 0;
	if ( uint32_t( bufferToSwap.TellPut() ) >= FIO_MAX_IO_BYTES )
	{
		AssertMsg( false, "bufferToSwap.TellPut() < FIO_MAX_IO_BYTES" );
		return 0;
	}
	uint32_t unTicket = 0;
	// Building the item has already emptied the caller's buffer, so a refusal here discards the
	// contents with the item, while the earlier refusals leave the buffer as it was.
	if ( !pThread->BQueueItem( new CFileWriterThread::CFileWriteItem( bufferToSwap, pszFile ), &unTicket ) )
		return 0;
	return unTicket;
}

// ---------------------------------------------------------------------------------------------
// Log lines

CFileWriterThread::CLogFileWorkItem::CLogFileWorkItem( ILogFileSizeTracker *pOwner, FileWriterLogLink_t *pLink, const char *pszFile,
													   const char *pszFilePrevious, uint64_t ulMaxSize, const char *pszLine,
													   int32_t cchLine, bool bFlush )
	: m_pOwner( pOwner ), m_pLink( pLink ), m_strFileName( AbsolutePath( pszFile ) ), m_strFileNamePrevious( AbsolutePath( pszFilePrevious ) ),
	  m_ulMaxFileSize( ulMaxSize ), m_cchLine( cchLine > 0 ? cchLine : 0 ), m_bFlush( bFlush )
{
	m_pLink->AddRef();
	// Lowered again in the destructor, so a line stays outstanding until its item is deleted, and
	// a refused one corrects the count by itself.
	m_pLink->m_nOutstandingItems.fetch_add( 1, std::memory_order_acq_rel );
	// A null line becomes an empty one whatever length came with it; keeping a length of 5, say,
	// would make RunLogLine read past the empty text.
	m_strLogLine.SetDirect( pszLine ? pszLine : "", pszLine ? size_t( m_cchLine ) : 0 );
	if ( !pszLine )
		m_cchLine = 0;
}

CFileWriterThread::CLogFileWorkItem::~CLogFileWorkItem()
{
	// Must come before Release, which may delete the link that holds the counter.
	m_pLink->m_nOutstandingItems.fetch_sub( 1, std::memory_order_acq_rel );
	m_pLink->Release();
}

void CFileWriterThread::CLogFileWorkItem::Validate( CValidator &validator, const char *pchName )
{
	validator.Push( "CFileWriterThread::CLogFileWorkItem", this, pchName );
	validator.ClaimMemory( this );
	validator.ClaimMemory( m_strFileName.Access() );
	validator.ClaimMemory( m_strFileNamePrevious.Access() );
	validator.ClaimMemory( m_strLogLine.Access() );
	validator.Pop();
}

void CFileWriterThread::RunLogLine( CLogFileWorkItem &item )
{
	FileWriterLogLink_t *pLink = item.m_pLink;
	// Held to the end, so the writer cannot close or go away midway. FlushInternal and
	// BOpenFileInternal lock it again below, so the mutex must admit its owner a second time.
	pLink->m_Lock.Lock();
	CFileWriter *pWriter = pLink->m_pWriter;
	if ( !pWriter )
	{
		// The writer is gone, and its line with it.
		pLink->m_Lock.Unlock();
		return;
	}

	// The item holds no reference on the owner, which must stay valid while lines for a living
	// writer are queued.
	ILogFileSizeTracker *pOwner = item.m_pOwner;
	const int64_t cubMax = int64_t( uint32_t( item.m_ulMaxFileSize ) );
	const int32_t cchLine = item.m_cchLine;
	auto closeWriter = [ pWriter ]() {
		// No waiting here: this item itself counts as outstanding until it is deleted, so the
		// flush would wait for its own line.
		pWriter->FlushInternal( true );
		pWriter->ReleaseFile();
	};

	bool bRolledOver = false;
	// A line that would reach the limit rolls the log: with a limit of 1000, 950 tracked bytes and
	// a line of 50 are enough. The flag makes the reopening below move the file aside instead of
	// continuing it.
	if ( cubMax <= cchLine + pOwner->GetLogFileSize() )
	{
		closeWriter();
		pOwner->SetLogFileSize( 0 );
		bRolledOver = true;
	}
	if ( pWriter->BIsOpen() && pOwner->BKeepLogFileClosed() )
		closeWriter();

	if ( !pWriter->BIsOpen() && !pOwner->BKeepLogFileClosed() )
	{
		const char *pszFile = item.m_strFileName.Get();
		bool bAppend = false;
		bool bRollFile;
		struct stat st;
		if ( stat( pszFile, &st ) == 0 && S_ISREG( st.st_mode ) )
		{
			// The size on disk decides here, not the tracked one: 900 bytes and a line of 50 fit
			// in 1000, so the file is continued.
			bAppend = !bRolledOver && int64_t( st.st_size ) + cchLine <= cubMax;
			bRollFile = !bAppend;
		}
		else
		{
			bRollFile = BFileExists( pszFile );
		}
		if ( bRollFile )
		{
			// The previous log is removed first to free its name, so one older log is kept.
			BDeleteFile( item.m_strFileNamePrevious );
			BRenameFile( pszFile, item.m_strFileNamePrevious );
		}

		// Opened without waiting, for the same reason as in closeWriter. On failure this line is
		// dropped, and the next one tries to open again.
		if ( !pWriter->BOpenFileInternal( pszFile, bAppend, true, false, nullptr ) )
		{
			pOwner->SetLogFileSize( 0 );
		}
		else
		{
			pOwner->SetLogFileSize( pWriter->GetFileSize() );
			// The separator counts towards the tracked size once it is in the file, like any line.
			int32_t cubWritten = 0;
			// Goes straight to the descriptor, because Write on an asynchronous writer would queue
			// the separator behind the line it should precede.
			if ( PosixFileWrite( pWriter->m_hFileDest, k_szLogSeparator, k_cchLogSeparator, &cubWritten ) == 0 && cubWritten > 0 )
				pOwner->AddLogBytesWritten( cubWritten );
		}
	}

	if ( pWriter->BIsOpen() )
	{
		int32_t cubWritten = 0;
		if ( cchLine > 0 )
			PosixFileWrite( pWriter->m_hFileDest, item.m_strLogLine.Get(), cchLine, &cubWritten );
		if ( cchLine > 0 && cubWritten == 0 )
		{
			// Nothing was written, so the line is lost and the file closed for the next line to
			// reopen. A partly written line is kept, and just its written bytes are counted.
			pOwner->SetLogFileSize( 0 );
			closeWriter();
		}
		else
		{
			if ( item.m_bFlush )
				fdatasync( pWriter->m_hFileDest );
			pOwner->AddLogBytesWritten( cubWritten );
		}
	}
	pLink->m_Lock.Unlock();
}

bool QueueLogFileLine( CFileWriter *pWriter, ILogFileSizeTracker *pOwner, const char *pszFile, const char *pszFilePrevious,
					   uint64_t ulMaxSize, const char *pszLine, int32_t cchLine, bool bFlush )
{
	CFileWriterThread *pThread = StaticFileWriterThread();
	// RunLogLine asks BKeepLogFileClosed again, since the answer may change while the line waits.
	if ( !pWriter || !pOwner || !pszFile || !pszFilePrevious || pThread->BIsExiting() || pOwner->BKeepLogFileClosed() )
		return false;
	auto *pItem = new CFileWriterThread::CLogFileWorkItem( pOwner, pWriter->m_pLogLink, pszFile, pszFilePrevious, ulMaxSize, pszLine,
															 cchLine, bFlush );
	return pThread->BQueueItem( pItem, nullptr );
}
