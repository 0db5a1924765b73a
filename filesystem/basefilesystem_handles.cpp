// Handle operations over the backend primitives, and the record of open streams with its traces.
#include <climits>
#include <cstring>

#include "filesystem/basefilesystem.h"
#include "filesystem/basefilesystem_internal.h"
#include "zuza0/qprof.h"

namespace
{
// Every operation starts the same way: a missing handle or a handle without a stream is reported at
// level -1 and answered with the operation's failure value.
struct HandleMessages_t
{
	// Both texts are printed through "%s", so they are plain data and a percent sign in them would
	// not be expanded.
	const char *m_pszNullHandle;
	const char *m_pszNullStream;
};

constexpr HandleMessages_t k_ReadMessages = { "FS:  Tried to Read NULL file handle!\n", "FS:  Tried to Read NULL file pointer inside valid file handle!\n" };
constexpr HandleMessages_t k_WriteMessages = { "FS:  Tried to Write NULL file handle!\n", "FS:  Tried to Write NULL file pointer inside valid file handle!\n" };
constexpr HandleMessages_t k_CloseMessages = { "FS:  Tried to Close NULL file handle!\n", "FS:  Tried to Close NULL file pointer inside valid file handle!\n" };
// The null-handle text has no "FS:" prefix, unlike its neighbours. The handle test compares it
// exactly, so adding the prefix would fail that test.
constexpr HandleMessages_t k_SeekMessages = { "Tried to Seek NULL file handle!\n", "FS:  Tried to Seek NULL file pointer inside valid file handle!\n" };
constexpr HandleMessages_t k_TellMessages = { "FS:  Tried to Tell NULL file handle!\n", "FS:  Tried to Tell NULL file pointer inside valid file handle!\n" };
constexpr HandleMessages_t k_SizeMessages = { "FS:  Tried to Size NULL file handle!\n", "FS:  Tried to Size NULL file pointer inside valid file handle!\n" };
constexpr HandleMessages_t k_FlushMessages = { "FS:  Tried to Flush NULL file handle!\n", "FS:  Tried to Flush NULL file pointer inside valid file handle!\n" };
constexpr HandleMessages_t k_FPrintfMessages = { "FS:  Tried to FPrintf NULL file handle!\n", "FS:  Tried to FPrintf NULL file pointer inside valid file handle!\n" };
constexpr HandleMessages_t k_IsOkMessages = { "FS:  Tried to IsOk NULL file handle!\n", "FS:  Tried to IsOk NULL file pointer inside valid file handle!\n" };
constexpr HandleMessages_t k_EndOfFileMessages = { "FS:  Tried to EndOfFile NULL file handle!\n", "FS:  Tried to EndOfFile NULL file pointer inside valid file handle!\n" };

// PrimeFileCache uses this both as its buffer size and as the count that means "keep reading", so
// the two must stay equal.
constexpr int k_cubPrimeBlock = 16384;
} // namespace

// Declares pHandle in the calling method's own scope and returns from that method on failure. It
// therefore can't be wrapped in a block of its own, and must come before any use of pHandle. Void
// methods pass an empty failure argument, which leaves a bare return.
#define FS_CHECK_HANDLE( file, messages, failure ) \
	CFileHandle *pHandle = static_cast< CFileHandle * >( file ); \
	if ( !pHandle ) \
	{ \
		Warning( -1, "%s", ( messages ).m_pszNullHandle ); \
		return failure; \
	} \
	if ( !pHandle->m_pStream ) \
	{ \
		Warning( -1, "%s", ( messages ).m_pszNullStream ); \
		return failure; \
	}

int CBaseFileSystem::Read( void *pOutput, int size, FileHandle_t file )
{
	CQProfScope scope( "CBaseFileSystem::Read", 0 );
	FS_CHECK_HANDLE( file, k_ReadMessages, 0 );
	// A negative count would turn into a huge unsigned one.
	size_t cubWanted = size > 0 ? ( size_t )size : 0;
	// A slice starting at 3 with length 4 ends at stream position 7, so with the stream at 5 a
	// request for 8 bytes is cut to 2. The sum is made in 64 bits so that start plus length can't
	// overflow.
	if ( pHandle->m_bInPack )
	{
		// The entry's bytes end where the next entry of the pack begins.
		const int64_t cubLeft = ( int64_t )pHandle->m_nStartOffset + pHandle->m_nLength - FS_ftell( pHandle->m_pStream );
		// The count left is negative when another handle on the same stream has moved the position
		// past this slice. It then becomes a read of zero bytes.
		if ( cubLeft < ( int64_t )cubWanted )
			cubWanted = cubLeft > 0 ? ( size_t )cubLeft : 0;
	}
	const size_t nBytesRead = FS_fread( pOutput, cubWanted, pHandle->m_pStream );
	// The call is counted even when it delivered nothing, so nReads can grow while nBytesRead
	// stands still.
	++m_Statistics.nReads;
	m_Statistics.nBytesRead += nBytesRead;
	TraceRead( nBytesRead, pHandle->m_pStream );
	FS_ASSERT_TEXT( nBytesRead <= INT_MAX, "nBytesRead <= INT_MAX" );
	return ( int )nBytesRead;
}

int CBaseFileSystem::Write( const void *pInput, int size, FileHandle_t file )
{
	CQProfScope scope( "CBaseFileSystem::Write", 0 );
	FS_CHECK_HANDLE( file, k_WriteMessages, 0 );
	// A size of zero or less becomes a write of no bytes, which still counts as a write in the
	// statistics.
	const size_t nBytesWritten = FS_fwrite( pInput, size > 0 ? ( size_t )size : 0, pHandle->m_pStream );
	++m_Statistics.nWrites;
	m_Statistics.nBytesWritten += nBytesWritten;
	TraceWrite( nBytesWritten, pHandle->m_pStream );
	FS_ASSERT_TEXT( nBytesWritten <= INT_MAX, "nBytesWritten <= INT_MAX" );
	return ( int )nBytesWritten;
}

void CBaseFileSystem::Close( FileHandle_t file )
{
	CQProfScope scope( "CBaseFileSystem::Close", 0 );
	CFileHandle *pDetached = static_cast< CFileHandle * >( file );
	// This case has to be dealt with before FS_CHECK_HANDLE, which would print the same message
	// but return without freeing the record.
	if ( pDetached && !pDetached->m_pStream )
	{
		// A handle whose pack went away: reported as misuse, and its record still freed.
		Warning( -1, "%s", k_CloseMessages.m_pszNullStream );
		const int i = m_OpenedFileHandles.Find( pDetached );
		// Only a record found in m_OpenedFileHandles is deleted. One that the object doesn't hold,
		// such as a CFileHandle on a caller's stack, is reported and left alone.
		if ( i >= 0 )
		{
			m_OpenedFileHandles.Remove( i );
			delete pDetached;
		}
		return;
	}
	// A null stream has already returned above, so this check can now fail only for a null handle.
	FS_CHECK_HANDLE( file, k_CloseMessages, );
	// A pack's stream is shared by all its handles and stays open with the pack.
	if ( m_PackFileHandles.Find( pHandle->m_pStream ) < 0 )
	{
		CloseStreamLogged( pHandle->m_pStream );
		pHandle->m_pStream = nullptr;
	}
	const int i = m_OpenedFileHandles.Find( pHandle );
	// The entry goes before the delete, so the list doesn't keep a pointer to freed memory.
	if ( i >= 0 )
		m_OpenedFileHandles.Remove( i );
	delete pHandle;
}

void CBaseFileSystem::Seek( FileHandle_t file, int pos, int seekType )
{
	CQProfScope scope( "CBaseFileSystem::Seek", 0 );
	FS_CHECK_HANDLE( file, k_SeekMessages, );
	// Pack positions are summed unsigned and kept to 32 bits, so no caller's position can overflow.
	const uint32_t unStart = ( uint32_t )pHandle->m_nStartOffset;
	// With start 3 and length 4, head position 0 goes to stream position 3, and tail position -1
	// goes to 3 + 4 - 1 = 6. Nothing is clamped here: a seek may leave the slice, and Read and
	// EndOfFile judge the position later.
	if ( seekType == FILESYSTEM_SEEK_HEAD )
	{
		FS_fseek( pHandle->m_pStream, pHandle->m_bInPack ? ( int32_t )( ( uint32_t )pos + unStart ) : pos, SEEK_SET );
	}
	else if ( seekType == FILESYSTEM_SEEK_CURRENT )
	{
		// A relative move needs no start offset, so pack and plain handles share it. For a pack it
		// counts from wherever the shared stream stands, which another handle may have changed.
		FS_fseek( pHandle->m_pStream, pos, SEEK_CUR );
	}
	else if ( pHandle->m_bInPack )
	{
		// Any seek type other than head or current arrives here or in the branch below and counts
		// from the end.
		FS_fseek( pHandle->m_pStream, ( int32_t )( unStart + ( uint32_t )pHandle->m_nLength + ( uint32_t )pos ), SEEK_SET );
	}
	else
	{
		FS_fseek( pHandle->m_pStream, pos, SEEK_END );
	}
}

unsigned int CBaseFileSystem::Tell( FileHandle_t file )
{
	CQProfScope scope( "CBaseFileSystem::Tell", 0 );
	FS_CHECK_HANDLE( file, k_TellMessages, 0 );
	// For a pack handle this is the shared stream's position less the slice's start. After another
	// handle has seeked it may exceed the length: position 8 with start 3 gives 5.
	return ( unsigned int )( FS_ftell( pHandle->m_pStream ) - pHandle->m_nStartOffset );
}

unsigned int CBaseFileSystem::Size( FileHandle_t file )
{
	CQProfScope scope( "CBaseFileSystem::Size", 0 );
	FS_CHECK_HANDLE( file, k_SizeMessages, 0 );
	// Answers the length kept in the handle and doesn't ask the stream, so writes through the
	// handle don't change it.
	return ( unsigned int )pHandle->m_nLength;
}

void CBaseFileSystem::Flush( FileHandle_t file )
{
	CQProfScope scope( "CBaseFileSystem::Flush", 0 );
	FS_CHECK_HANDLE( file, k_FlushMessages, );
	FS_fflush( pHandle->m_pStream );
}

int CBaseFileSystem::FPrintf( FileHandle_t file, const char *pFormat, ... )
{
	CQProfScope scope( "CBaseFileSystem::FPrintf", 0 );
	FS_CHECK_HANDLE( file, k_FPrintfMessages, 0 );
	va_list args;
	va_start( args, pFormat );
	// Unlike Write, this path adds nothing to m_Statistics and calls no trace.
	const int len = FS_vfprintf( pHandle->m_pStream, pFormat, args );
	va_end( args );
	return len;
}

bool CBaseFileSystem::IsOk( FileHandle_t file )
{
	FS_CHECK_HANDLE( file, k_IsOkMessages, false );
	// The error state belongs to the stream, so handles that share a pack's stream also share this
	// answer.
	return FS_ferror( pHandle->m_pStream ) == 0;
}

bool CBaseFileSystem::IsHandleOk( FileHandle_t file )
{
	return IsOk( file );
}

bool CBaseFileSystem::EndOfFile( FileHandle_t file )
{
	// The failure value is true, so a loop that reads until the end stops on a bad handle.
	FS_CHECK_HANDLE( file, k_EndOfFileMessages, true );
	// The stream's own end flag would speak for the whole pack, so the position is compared with
	// the slice's end instead. This turns true as soon as the last byte is read, while a plain
	// stream reports its end only after a read has tried to go past it.
	if ( pHandle->m_bInPack )
		return FS_ftell( pHandle->m_pStream ) >= ( int64_t )pHandle->m_nStartOffset + pHandle->m_nLength;
	return FS_feof( pHandle->m_pStream ) != 0;
}

bool CBaseFileSystem::PrimeFileCache( const char *pFileName, const char *pPathID )
{
	char szPathID[ k_cchPathIDPrefixBuffer ];
	// Takes the addresses of both pointers, so the name and path ID used below may differ from the
	// ones passed in.
	ParsePathIDPrefix( &pFileName, &pPathID, szPathID );
	FS_ASSERT_TEXT( pPathID, "pPathID" );
	FileHandle_t file = Open( pFileName, "rb", pPathID );
	if ( !file )
		return false;
	char rgchBlock[ k_cubPrimeBlock ];
	// The data is thrown away, and the first short read ends the loop. A file of 40000 bytes takes
	// reads of 16384, 16384 and 7232, while one of exactly 32768 takes a third read that returns
	// 0.
	while ( Read( rgchBlock, sizeof( rgchBlock ), file ) == k_cubPrimeBlock )
	{
	}
	Close( file );
	return true;
}

void CBaseFileSystem::ReportOpenFiles()
{
	const int nSavedLevel = m_nWarningLevel;
	// ReportUnclosedFiles prints at level 1, so the level is set to that for the length of the
	// report and restored afterwards.
	m_nWarningLevel = 1;
	ReportUnclosedFiles();
	m_nWarningLevel = nSavedLevel;
}

void CBaseFileSystem::ReportUnclosedFiles()
{
	// Walks streams, not handles: two handles on one pack stream don't make two lines.
	for ( const COpenedFile &opened : m_OpenedFiles )
		Warning( 1, "File %s was never closed\n", opened.GetName() );
}

// ---------------------------------------------------------------------------------------------
// The record of open streams

int CBaseFileSystem::FindOpenedFile( FILE *pStream ) const
{
	for ( int i = 0; i < m_OpenedFiles.Count(); ++i )
	{
		if ( m_OpenedFiles[ i ].m_pStream == pStream )
			return i;
	}
	return -1;
}

FILE *CBaseFileSystem::OpenStreamLogged( const char *pszPath, const char *pszMode )
{
	FILE *pStream = FS_fopen( pszPath, pszMode );
	if ( !pStream )
		return nullptr;
	const int i = m_OpenedFiles.InsertAt( m_OpenedFiles.Count() );
	// If no entry could be added, the stream is still returned. CloseStreamLogged will then report
	// it as unknown, but close it.
	if ( i >= 0 )
	{
		m_OpenedFiles[ i ].m_pStream = pStream;
		m_OpenedFiles[ i ].SetName( pszPath );
	}
	Warning( 3, "---FS:  %s %s\n", "open", pszPath );
	CallLogFuncs( pszPath, pszMode );
	return pStream;
}

void CBaseFileSystem::CloseStreamLogged( FILE *pStream )
{
	if ( !pStream )
		return;
	const int i = FindOpenedFile( pStream );
	if ( i < 0 )
	{
		FS_ASSERT_TEXT( false, "0" );
		Warning( 3, "Tried to close unknown file pointer %p\n", ( void * )pStream );
	}
	else
	{
		// Must come before the removal, because the name is read from the entry and the count
		// includes the stream being closed.
		Warning( 3, "---FS:  close %s %p %i\n", m_OpenedFiles[ i ].GetName(), ( void * )pStream, m_OpenedFiles.Count() );
		m_OpenedFiles.Remove( i );
	}
	// Reached on both branches, so a stream missing from the record is closed as well.
	FS_fclose( pStream );
}

void CBaseFileSystem::TraceRead( uint64_t cub, FILE *pStream )
{
	// The level is tested first so that ordinary reads don't pay for the linear search in
	// FindOpenedFile.
	if ( !pStream || m_nWarningLevel <= 3 )
		return;
	const int i = FindOpenedFile( pStream );
	if ( i >= 0 )
		Warning( 4, "---FS:  read %s %llu %p\n", m_OpenedFiles[ i ].GetName(), ( unsigned long long )cub, ( void * )pStream );
	else
		Warning( 4, "Tried to read %llu bytes from unknown file pointer %p\n", ( unsigned long long )cub, ( void * )pStream );
}

void CBaseFileSystem::TraceWrite( uint64_t cub, FILE *pStream )
{
	// Writes need level 5, one above reads.
	if ( !pStream || m_nWarningLevel <= 4 )
		return;
	const int i = FindOpenedFile( pStream );
	if ( i >= 0 )
		Warning( 5, "---FS:  write %s %llu %p\n", m_OpenedFiles[ i ].GetName(), ( unsigned long long )cub, ( void * )pStream );
	else
		Warning( 5, "Tried to write %llu bytes from unknown file pointer %p\n", ( unsigned long long )cub, ( void * )pStream );
}

FileHandle_t CBaseFileSystem::CreatePackHandleForTesting( FILE *pStream, int32_t nStartOffset, int32_t nLength )
{
	// Listing the stream here is what makes Close leave it open, so the caller keeps the duty to
	// close it. It is listed once, however many handles use it. The position isn't moved, so seek
	// before the first read.
	if ( m_PackFileHandles.Find( pStream ) < 0 )
		m_PackFileHandles.Append( pStream );
	CFileHandle *pHandle = new CFileHandle;
	pHandle->m_pStream = pStream;
	pHandle->m_bInPack = true;
	pHandle->m_nStartOffset = nStartOffset;
	pHandle->m_nLength = nLength;
	m_OpenedFileHandles.Append( pHandle );
	return pHandle;
}
