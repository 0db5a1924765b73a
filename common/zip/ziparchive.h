// Classic zip archives over a random-access byte source. Reading (caller memory, read in place, or a
// read function): locates and checks the central directory, answers entry queries and extracts entry
// data (stored or raw deflate) into a buffer or through a write callback, comparing the CRC-32.
// Beyond 16-bit counts only a ZIP64 end record's entry count is read; entries over 4 GiB, several
// disks, encryption and other methods are refused. Writing (through a write function or into a
// growing heap block, or appending to an archive opened for reading): entries stored or raw-deflated,
// the directory kept in memory until finalisation; everything below 4 GiB and at most 65,535 entries.
// One thread at a time; memory archives borrow the caller's bytes until Close.
#pragma once

#include <cstddef>
#include <cstdint>

#include "raro1/utlmemory.h"

// Flags of the open, locate and extract calls.
constexpr uint32_t k_unZipFlagCaseSensitive = 0x100;  // locate: compare names exactly
constexpr uint32_t k_unZipFlagIgnorePath = 0x200;     // locate: compare after the last '/', '\\' or ':'
constexpr uint32_t k_unZipFlagCompressedData = 0x400; // extract: the stored bytes as they are
constexpr uint32_t k_unZipFlagDoNotSortNames = 0x800; // open: no sorted name index
constexpr uint32_t k_unZipFlagSkipCRC = 0x2000;       // extract: the caller checks the CRC-32

constexpr uint32_t k_cubZipEndRecord = 22;
constexpr uint32_t k_cubZipCentralHeader = 46;
constexpr uint32_t k_cubZipLocalHeader = 30;
constexpr uint32_t k_unZipLocalHeaderSig = 0x04034b50;
constexpr uint32_t k_unZipCentralHeaderSig = 0x02014b50;
constexpr uint32_t k_unZipEndRecordSig = 0x06054b50;
constexpr uint32_t k_unZip64LocatorSig = 0x07064b50;
constexpr uint32_t k_unZip64EndRecordSig = 0x06064b50;
constexpr uint32_t k_cubZip64Locator = 20;
constexpr uint32_t k_cubZip64EndRecord = 56;
constexpr uint32_t k_unZipMaxEntries = 0xFFFF;

// Level-and-flags word of the add calls: the level (0 stores, 1..10 deflate) in the low four bits;
// a negative word is the default level with no flags.
constexpr uint32_t k_unZipLevelMask = 0xF;
constexpr int k_nZipDefaultLevel = 6;
constexpr int k_nZipMaxLevel = 10;
constexpr uint32_t k_unZipFlagPrecompressed = 0x400; // the data are raw deflate; size and CRC-32 given
constexpr uint32_t k_unZipFlagUTF8Name = 0x1000;     // general-purpose bit 11
constexpr uint32_t k_unZipAttributeDirectory = 0x10;

// The fields a local and a central header share, from the version needed to the extra length.
struct ZipHeaderFields_t
{
	uint16_t m_usVersionNeeded;
	uint16_t m_usFlags;
	uint16_t m_usMethod;
	uint16_t m_usDOSTime;
	uint16_t m_usDOSDate;
	uint32_t m_unCRC32;
	uint32_t m_cubCompressed;
	uint32_t m_cubUncompressed;
	uint16_t m_cchName;
	uint16_t m_cubExtra;
};

// The fixed parts of the records a writer puts down (30, 46 and 22 bytes); disk numbers and internal
// attributes zero.
void ZipPutLocalHeader( uint8_t *pub, const ZipHeaderFields_t &fields );
void ZipPutCentralHeader( uint8_t *pub, const ZipHeaderFields_t &fields, uint16_t usVersionMadeBy, uint16_t cubComment,
						  uint32_t unExternalAttributes, uint32_t ulLocalHeader );
void ZipPutEndRecord( uint8_t *pub, uint16_t usEntries, uint32_t cubCentralDir, uint32_t ulCentralDir );

// Reads up to cub bytes at ulOffset; answers the bytes read.
typedef size_t ( *ZipReadFunc_t )( void *pContext, uint64_t ulOffset, void *pDest, size_t cub );
// Extraction: receives the next cub output bytes at ulOutOffset. Writing: puts cub archive bytes at
// ulOutOffset. Any answer other than cub stops the call with failure.
typedef size_t ( *ZipWriteFunc_t )( void *pContext, uint64_t ulOutOffset, const void *pData, size_t cub );

enum EZipArchiveMode
{
	k_EZipArchiveModeNone = 0,
	k_EZipArchiveModeReading = 1,
	k_EZipArchiveModeWriting = 2,
	k_EZipArchiveModeFinalized = 3,
};

// One entry's central-directory fields; the names only when asked for.
struct ZipEntryStat_t
{
	uint32_t m_unIndex;
	uint64_t m_ulCentralDirOffset; // of the entry's header inside the central directory
	uint16_t m_usVersionMadeBy;
	uint16_t m_usVersionNeeded;
	uint16_t m_usFlags; // bit 0 encrypted, bit 3 sizes after the data, bit 5 patched, bit 11 UTF-8 name
	uint16_t m_usMethod;
	uint16_t m_usDOSTime;
	uint16_t m_usDOSDate;
	uint32_t m_unCRC32;
	uint64_t m_cubCompressed;
	uint64_t m_cubUncompressed;
	uint16_t m_usInternalAttributes;
	uint32_t m_unExternalAttributes;
	uint64_t m_ulLocalHeaderOffset;
	char m_szName[ 260 ];    // cut to 259 bytes
	char m_szComment[ 256 ]; // cut to 255 bytes
};

// Offsets inside the archive of an entry's local name, local extra field and data.
struct ZipEntryDataOffsets_t
{
	uint64_t m_ulNameStart;
	uint64_t m_ulExtraStart;
	uint64_t m_ulDataStart;
	uint64_t m_ulDataEnd;
};

class CZipArchive
{
public:
	CZipArchive() = default;
	~CZipArchive() { Close(); }
	CZipArchive( const CZipArchive & ) = delete;
	CZipArchive &operator=( const CZipArchive & ) = delete;

	// Both close what is open first; any failure leaves the archive closed.
	bool BOpenFromMemory( const void *pData, size_t cubData, uint32_t unFlags );
	bool BOpenWithReader( ZipReadFunc_t pfnRead, void *pContext, uint64_t cubArchive, uint32_t unFlags );
	void Close();

	EZipArchiveMode GetMode() const { return m_eMode; }
	// Writing: the offset of the next local header; finalised: the whole archive.
	uint64_t GetArchiveSize() const { return m_cubArchive; }
	uint32_t GetEntryCount() const { return m_unEntries; }

	bool BGetEntryStat( uint32_t iEntry, ZipEntryStat_t *pStat, bool bWithNames = false ) const;
	bool BIsDirectory( uint32_t iEntry ) const; // name ends in '/' or the DOS directory attribute
	bool BIsEncrypted( uint32_t iEntry ) const;
	bool BIsSymlink( uint32_t iEntry ) const; // Unix file type 0xA in the external attributes
	// The name bytes inside the central directory (not terminated), their length and the UTF-8 flag.
	const char *GetEntryName( uint32_t iEntry, uint32_t *pcchName, bool *pbUTF8 ) const;
	// Copies the name terminated; answers its length + 1, or the size needed when cchBuf is 0.
	uint32_t CopyEntryName( uint32_t iEntry, char *pchBuf, uint32_t cchBuf ) const;
	const uint8_t *GetEntryExtra( uint32_t iEntry, uint32_t *pcubExtra ) const;
	// Checked against the archive size; an entry with no compressed bytes succeeds without offsets.
	bool BGetEntryDataOffsets( uint32_t iEntry, ZipEntryDataOffsets_t *pOffsets ) const;

	// The entry's index or -1. The sorted index serves when it exists and neither a comment nor a
	// flag is given; caseless comparison folds ASCII letters only.
	int LocateEntry( const char *pszName, const char *pszComment, uint32_t unFlags ) const;

	// Into caller memory, which must hold the whole entry (the compressed size with the raw flag);
	// *pcubOut (optional) receives the bytes written.
	bool BExtractToMemory( uint32_t iEntry, void *pBuf, size_t cubBuf, uint32_t unFlags, size_t *pcubOut = nullptr ) const;
	// Into a block of the global allocator that the caller frees; null on failure.
	void *ExtractToHeap( uint32_t iEntry, size_t *pcubOut, uint32_t unFlags ) const;
	bool BExtractToCallback( uint32_t iEntry, ZipWriteFunc_t pfnWrite, void *pContext, uint32_t unFlags ) const;

	// Writing. The inits need a closed archive; cubExisting bytes already lie before the first entry,
	// and cubAlignment (0 or a power of two) pads every local header to a multiple of itself.
	bool BInitWriter( ZipWriteFunc_t pfnWrite, void *pContext, uint64_t cubExisting, uint32_t cubAlignment = 0 );
	// Into a heap block owned by the archive (zeroed reserve first) until BFinalizeHeap hands it over.
	bool BInitHeapWriter( size_t cubReserveAtStart, size_t cubInitialAllocation );
	// An archive open for reading continues as one open for appending: new entries overwrite its old
	// directory. A memory archive moves into a heap block; a file archive needs pfnWrite.
	bool BInitWriterFromReader( ZipWriteFunc_t pfnWrite, void *pContext );

	// Entries with the current time; the name must not start with '/' nor hold '\\' or ':'. A name
	// ending in '/' is a directory without data. Any failure leaves the archive as it was. Entries are
	// marked as made on Unix; attributes without a Unix type and mode (high 16 bits zero) get 0755 as a
	// directory (DOS attribute 0x10) or a regular file.
	bool BAddMemory( const char *pszName, const void *pData, size_t cubData, int nLevelAndFlags );
	bool BAddMemoryEx( const char *pszName, const void *pData, size_t cubData, const void *pComment, uint16_t cubComment, int nLevelAndFlags,
					   uint64_t cubUncompressed, uint32_t unCRC );
	// pnTime null: the current time. The extra fields go into the local and the central header.
	bool BAddMemoryWithAttributes( const char *pszName, const void *pData, size_t cubData, const void *pComment, uint16_t cubComment,
								   int nLevelAndFlags, uint64_t cubUncompressed, uint32_t unCRC, const int64_t *pnTime,
								   uint32_t unExternalAttributes, const void *pLocalExtra, uint16_t cubLocalExtra, const void *pCentralExtra,
								   uint16_t cubCentralExtra );
	// Copies one entry (local header, data, any data descriptor) unchanged from an archive open for reading.
	bool BAddFromReader( const CZipArchive &source, uint32_t iSourceEntry );

	// Writes the directory (with a ZIP64 end record and locator at exactly 65,535 entries) and the end record.
	bool BFinalize();
	// A heap archive: finalises if needed and hands over the block (the caller frees it with the global
	// allocator) and the archive's size.
	bool BFinalizeHeap( void **ppBuf, size_t *pcub );

private:
	struct Output_t;
	bool BOpen( uint32_t unFlags );
	bool BReadCentralDirectory( uint64_t ulOffset, uint64_t cubDir, uint32_t unDisk );
	bool BReadZip64Count( uint64_t ulEndRecord, uint64_t ulDirOffset, uint64_t cubDir );
	void SortNames();
	size_t Read( uint64_t ulOffset, void *pDest, size_t cub ) const;
	const uint8_t *CentralHeader( uint32_t iEntry ) const;
	bool BNameMatches( uint32_t iEntry, const char *pszName, size_t cchName, const char *pszComment, uint32_t unFlags ) const;
	bool BExtract( uint32_t iEntry, uint32_t unFlags, Output_t &out ) const;
	bool BCopyStored( uint64_t ulData, uint64_t cubData, Output_t &out ) const;
	bool BInflate( uint64_t ulData, uint64_t cubData, uint64_t cubExpected, Output_t &out ) const;
	// Whether the entry is decoded in one call: its output fits the caller's memory or the scratch.
	bool BFitsWholeInflate( uint64_t cubData, uint64_t cubExpected, const Output_t &out ) const;
	bool BInflateWhole( uint64_t ulData, uint64_t cubData, uint64_t cubExpected, Output_t &out ) const;
	static size_t HeapWrite( void *pContext, uint64_t ulOffset, const void *pData, size_t cub );
	bool BWriteZeros( uint64_t ulOffset, uint64_t cub );
	bool BWriteEntryData( uint64_t ulOffset, const void *pData, size_t cubData, int nLevel, uint64_t *pcubWritten );
	bool BAppendCentralHeader( const uint8_t *pubHeader, uint32_t cubFixed, const void *pName, uint16_t cchName, const void *pExtra,
							   uint16_t cubExtra, const void *pComment, uint16_t cubComment );
	uint64_t AlignmentPadding() const;

	EZipArchiveMode m_eMode = k_EZipArchiveModeNone;
	uint64_t m_cubArchive = 0;
	uint64_t m_ulCentralDirOffset = 0;
	uint32_t m_unEntries = 0;
	const uint8_t *m_pubMemory = nullptr; // memory archives
	ZipReadFunc_t m_pfnRead = nullptr;
	void *m_pReadContext = nullptr;
	CUtlMemory< uint8_t > m_CentralDir;
	uint64_t m_cubCentralDir = 0;           // bytes of m_CentralDir in use
	CUtlMemory< uint32_t > m_HeaderOffsets; // reading only
	CUtlMemory< uint32_t > m_SortedIndices; // reading only; empty when switched off
	// Reading: a decoded entry and a file's compressed bytes for the one-call decoder, kept between
	// entries (each fresh allocation would fault its pages in again) and bounded by its size limit.
	mutable CUtlMemory< uint8_t > m_InflateScratch;
	ZipWriteFunc_t m_pfnWrite = nullptr;
	void *m_pWriteContext = nullptr;
	uint32_t m_cubAlignment = 0;
	uint8_t *m_pubHeap = nullptr; // heap archives, until handed over
	size_t m_cubHeap = 0;
	size_t m_cubHeapAllocated = 0;
};
