// Sequential file reading: CFileReader (an optional read-ahead window, or unbuffered page-aligned reads
// dropped from the page cache after use), whole-file and byte-range loads into a CUtlBuffer, small
// readers that turn a short text file into one value, and a line reader on top of a CFileReader.
// A reader belongs to one thread at a time. Loads are limited to files below 0x7FFFFFFF bytes.
#pragma once

#include <cstdint>

#include "raro1/utlbuffer.h"
#include "raro1/utlstring.h"
#include "raro1/utlvector.h"

class CValidator;

// Open flags of CFileReader::BOpenFile; other bits fail an assertion and are dropped.
constexpr uint32_t k_nFileReaderNoAccessTime = 0x04; // O_NOATIME
constexpr uint32_t k_nFileReaderSequential = 0x08;   // sequential read-ahead hint to the kernel
constexpr uint32_t k_nFileReaderNoLock = 0x40;       // take no shared lock
constexpr uint32_t k_nFileReaderNoFollow = 0x80;     // O_NOFOLLOW: a link at the name is not read through
constexpr uint32_t k_nFileReaderAcceptedFlags = 0xcc;

class CFileReader
{
public:
	static constexpr uint32_t k_cubMinReadAheadChunk = 8192;
	static constexpr uint32_t k_cubUnbufferedAlignment = 4096;

	// Unbuffered readers take no chunk. A chunk of 0 reads straight into the caller's memory; any
	// other chunk is raised to at least 8192 bytes and must stay below 0x3fffffff.
	explicit CFileReader( bool bUnbuffered = false, uint32_t unReadAheadChunkSize = 0 );
	~CFileReader();
	CFileReader( const CFileReader & ) = delete;
	CFileReader &operator=( const CFileReader & ) = delete;

	// Opens pszPath read-only with a shared lock (none with k_nFileReaderNoLock); closes any open file first.
	// Only a regular file opens, and the open never waits on what else stands there (a pipe without a
	// writer, a device): anything else fails it (errno EISDIR for a folder, EINVAL for other kinds,
	// ELOOP for a link with k_nFileReaderNoFollow).
	bool BOpenFile( const char *pszPath, uint32_t unFlags = 0 );
	bool BIsOpen() const { return m_hFile != -1; }
	// With pcubRead any count (0 at the end of the file) is success and is stored there; without it
	// a short read answers false. Errors answer false and leave the position unchanged.
	bool Read( void *pvData, uint32_t cubData, uint32_t *pcubRead );
	// whence 0 (start), 1 (current position), 2 (end). A target inside the window costs no system call.
	bool Seek( int64_t nOffset, int nWhence );
	// The logical read position.
	uint64_t Tell() const { return m_ulPosition; }
	void Close();
	uint64_t GetFileSize() const; // 0 when fstat fails
	uint32_t GetIOAlignment() const { return m_bUnbuffered ? k_cubUnbufferedAlignment : 0; }
	bool BIsInReadAheadWindow( uint64_t ulPos ) const
	{
		return m_pubReadAhead && ulPos >= m_ulWindowStart && ulPos < m_ulWindowStart + m_cubWindow;
	}

	// The calling thread's count of reads this class issued to the kernel, and the size asked for by
	// the last one, so tests can see when the window saved a system call.
	static uint64_t GetSystemReadCountForTesting();
	static uint32_t GetLastSystemReadSizeForTesting();

private:
	bool ReadPiece( void *pvData, uint32_t cubData, uint32_t *pcubRead );
	void CloseFile();
	void EmptyWindow()
	{
		m_ulWindowStart = 0;
		m_cubWindow = 0;
	}

	int m_hFile = -1;
	uint64_t m_ulPosition = 0;
	uint64_t m_cubReadAheadChunk = 0;
	uint64_t m_ulWindowStart = 0;
	uint64_t m_cubWindow = 0;
	uint8_t *m_pubReadAhead = nullptr;
	bool m_bUnbuffered = false;
};

// Loads maxBytes (-1: to the end) from offset into buf, in text mode (with CR LF) when bText, else
// binary. The data is always followed by a NUL the put position does not count. False when the file
// cannot be opened or read, the offset lies beyond its end or the range holds 0x7FFFFFFF bytes or more;
// the open is CFileReader::BOpenFile's with unOpenFlags, so what is not a regular file is never read.
bool LoadFileRangeIntoBuffer_Internal( const char *pszPath, uint64_t ulOffset, uint64_t ulMaxBytes, CUtlBuffer &buf, bool bText,
									   uint32_t unOpenFlags );
bool LoadFileRangeIntoBuffer( const char *pszPath, uint64_t ulOffset, uint64_t ulMaxBytes, CUtlBuffer &buf, bool bText,
							  uint32_t unOpenFlags );
// The whole file.
bool BLoadFileIntoBuffer( const char *pszPath, CUtlBuffer &buf, bool bText, uint32_t unOpenFlags );
// Fills each buffer in order with as many bytes as it has allocated; any shortfall fails the call.
bool BLoadFileIntoBuffers( const char *pszPath, const CUtlVector< CUtlBuffer * > &bufs );

// Small value files, loaded as text: the default when the load fails or nothing parses.
int64_t ReadFileInt64( const char *pszPath, int64_t nDefault );
uint64_t ReadFileHex64( const char *pszPath, uint64_t ulDefault );
double ReadFileDouble( const char *pszPath, double flDefault );
// The whole text trimmed of white space; empty when the load fails.
CUtlString ReadFileString( const char *pszPath );
// At most 256 bytes; a relative path that fails is retried beside the executable; 0 when unreadable.
int ReadFileInt( const char *pszPath );

// Reads lines through its own buffer from a CFileReader it does not own.
class CStreamReaderBase
{
public:
	CStreamReaderBase( CFileReader *pReader, uint32_t cubBuffer );
	virtual ~CStreamReaderBase();
	CStreamReaderBase( const CStreamReaderBase & ) = delete;
	CStreamReaderBase &operator=( const CStreamReaderBase & ) = delete;

	// The next line without its '\n' and without '\r' characters, cut to cchLine - 1 characters;
	// *pbCut (when given) tells whether it was cut, and the rest of a cut line is skipped. False at
	// the end of the file when no character was read, and on a read error.
	bool ReadLine( char *pchLine, int cchLine, bool *pbCut );
	virtual void Validate( CValidator &validator, const char *pchName );

private:
	// False at the end of the file or on an error (*pbError tells which).
	bool Refill( bool *pbError );

	CFileReader *m_fileReader;
	uint8_t *m_pubBuffer;
	uint32_t m_cubBuffer;
	uint32_t m_cubValid = 0;
	uint32_t m_unReadPos = 0;
};
