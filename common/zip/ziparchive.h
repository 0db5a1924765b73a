// Reader of classic zip archives over a random-access byte source (caller memory, read in place, or a
// read function): locates and checks the central directory, answers entry queries and extracts entry
// data (stored or raw deflate) into a buffer or through a write callback, comparing the CRC-32.
// Beyond 16-bit counts only a ZIP64 end record's entry count is read; entries over 4 GiB, several
// disks, encryption and other methods are refused. One thread at a time; memory archives borrow the
// caller's bytes until Close.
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

// Reads up to cub bytes at ulOffset; answers the bytes read.
typedef size_t ( *ZipReadFunc_t )( void *pContext, uint64_t ulOffset, void *pDest, size_t cub );
// Receives the next cub output bytes at ulOutOffset; any answer other than cub stops the extraction.
typedef size_t ( *ZipWriteFunc_t )( void *pContext, uint64_t ulOutOffset, const void *pData, size_t cub );

enum EZipArchiveMode
{
	k_EZipArchiveModeNone = 0,
	k_EZipArchiveModeReading = 1,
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
	uint64_t GetArchiveSize() const { return m_cubArchive; }
	uint32_t GetEntryCount() const { return m_eMode == k_EZipArchiveModeReading ? m_unEntries : 0; }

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

	EZipArchiveMode m_eMode = k_EZipArchiveModeNone;
	uint64_t m_cubArchive = 0;
	uint64_t m_ulCentralDirOffset = 0;
	uint32_t m_unEntries = 0;
	const uint8_t *m_pubMemory = nullptr; // memory archives
	ZipReadFunc_t m_pfnRead = nullptr;
	void *m_pReadContext = nullptr;
	CUtlMemory< uint8_t > m_CentralDir;
	CUtlMemory< uint32_t > m_HeaderOffsets;
	CUtlMemory< uint32_t > m_SortedIndices; // empty when switched off
};
