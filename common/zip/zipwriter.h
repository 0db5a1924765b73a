// Zip archive writers: CZipWriterBase adds entries (buffers, raw deflate made elsewhere, directories,
// symbolic links, files from disk) with UTF-8 names and modification times carried in an extended
// timestamp; CZipWriterFile writes the archive to a file, CZipWriterBuffer into a CUtlBuffer. Two
// helpers zip one buffer into a block of memory. Classic zip: at most 65,535 entries, everything below
// 4 GiB. A writer belongs to one thread at a time.
#pragma once

#include <cstdint>

#include "raro1/utlmemory.h"
#include "raro1/utlstring.h"

class CZipArchive;
class CFileWriter;
class CUtlBuffer;

class CZipWriterBase
{
public:
	CZipWriterBase() = default;
	// A derived writer ends its archive first.
	virtual ~CZipWriterBase();
	CZipWriterBase( const CZipWriterBase & ) = delete;
	CZipWriterBase &operator=( const CZipWriterBase & ) = delete;

	// Levels 0 (stored) to 10; negative: 6. Names take '/' for '\\'; a name that is not UTF-8 is
	// added without the UTF-8 flag after an assertion.
	bool BAddBuffer( const char *pszName, const void *pData, uint32_t cubData, int nCompressionLevel );
	// The level-and-flags word and the values go to the archive as they are, timeModified in the
	// extended timestamp.
	bool BAddBufferWithTime( const char *pszName, const void *pData, uint32_t cubData, int nLevelAndFlags, uint64_t cubUncompressed,
							 uint32_t unCRC, int64_t timeModified, uint32_t unExternalAttributes );
	// Raw deflate made by the caller, with the uncompressed size and CRC-32.
	bool BAddPrecompressed( const char *pszName, const void *pCompressed, uint32_t cubCompressed, uint64_t cubUncompressed, uint32_t unCRC );
	// "a" becomes "a/".
	bool BAddDirectory( const char *pszName );
	// The target text is the entry's data; mode 0755.
	bool BAddSymlink( const char *pszName, const char *pszTarget );
	// Streams the file through the compressor (level -1..9) with its modification time.
	bool BAddFileFromDisk( const char *pszName, const char *pszPath, int nCompressionLevel );

	// When set, every entry gets m_nFixedModificationTime instead of the current (or the file's) time.
	int64_t m_nFixedModificationTime = 0;
	bool m_bUseFixedModificationTime = false;

protected:
	// The fixed time when set, else nDefault.
	int64_t EntryTime( int64_t nDefault ) const { return m_bUseFixedModificationTime ? m_nFixedModificationTime : nDefault; }
	// pszName in its final form; nTime goes into the extended timestamp as it is and, clamped to what
	// 32 bits hold a day from either end, into the DOS fields.
	bool BAddEntry( const char *pszName, const void *pData, uint32_t cubData, int nLevelAndFlags, uint64_t cubUncompressed, uint32_t unCRC,
					int64_t nTime, uint32_t unExternalAttributes );

	CZipArchive *m_pZip = nullptr;
};

class CZipWriterFile : public CZipWriterBase
{
public:
	CZipWriterFile() = default;
	// An archive still open is finalised (after an assertion), so it is complete on disk.
	~CZipWriterFile() override;

	// Creates (or truncates) the file in a directory that must exist; an archive still open is
	// finalised first. False leaves no file behind.
	bool BOpen( const char *pszPath );
	// Writes the directory and closes the file, cut at the archive's end (an entry that failed partway
	// may have written beyond it); with nothing open asserts and answers true.
	bool BFinalize();

private:
	CFileWriter *m_pFileWriter = nullptr;
	CUtlString m_strPath;
};

class CZipWriterBuffer : public CZipWriterBase
{
public:
	CZipWriterBuffer() = default;
	~CZipWriterBuffer() override;

	// Writes the archive from offset 0 of pBuf, or of a buffer the writer owns when pBuf is null. Ends
	// any archive (and owned buffer) from before.
	bool BInit( CUtlBuffer *pBuf );
	// The archive stays, finalised, until destruction or the next BInit.
	bool BFinalize();
	// The buffer once finalised, else null.
	CUtlBuffer *GetBuffer() const;

private:
	void End();

	CUtlBuffer *m_pBuf = nullptr;
	bool m_bOwnsBuffer = false;
};

// One entry "z" at level 6, written into memOut (grown to the worst case first) or into a fixed block;
// the block's address with *pcubOut the archive's size, or null.
void *ZipBufferToMemory( const void *pData, uint32_t cubData, CUtlMemory< uint8_t > &memOut, uint32_t *pcubOut );
void *ZipBufferToFixedMemory( const void *pData, uint32_t cubData, void *pOut, uint32_t cubOut, uint32_t *pcubOut );
