// CZipReader: one zip archive opened from memory (borrowed until Close) or from a file, with entry
// names in UTF-8, entry information with Unix modes, symlink flags and UTC times, and extraction to
// buffers, files and directories. Extraction under a root refuses names and link targets that could
// leave it. One thread at a time; distinct readers are independent.
#pragma once

#include <sys/types.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <optional>

class CUtlBuffer;
class CZipArchive;
class CFileReader;

struct ZipEntryInfo_t
{
	uint64_t m_cubUncompressed;
	uint64_t m_cubCompressed;
	int64_t m_nModificationTime; // seconds since 1970, UTC
	uint32_t m_unCRC32;
	uint16_t m_usMode; // Unix permission bits
	uint8_t m_ubDOSAttributes;
	bool m_bIsDirectory;
	bool m_bIsSymlink;
	bool m_bIsCompressed;
};

class CZipReader
{
public:
	CZipReader() = default;
	~CZipReader() { Close(); }
	CZipReader( const CZipReader & ) = delete;
	CZipReader &operator=( const CZipReader & ) = delete;

	// Both close what is open first.
	bool BOpenFromMemory( const void *pData, size_t cubData, bool bSortNames );
	bool BOpenFromFile( const char *pszPath, bool bSortNames );
	void Close();

	int GetEntryCount() const;
	// The UTF-8 name (code page 437 converted when the name is not UTF-8); success is 1 <= r < cchBuf.
	int GetEntryName( int iEntry, char *pchBuf, int cchBuf ) const;
	bool BGetEntryInfo( int iEntry, ZipEntryInfo_t *pInfo ) const;
	// Caseless unless asked, '\\' taken as '/'; -1 when absent.
	int FindEntry( const char *pszName, bool bIgnorePath, bool bCaseSensitive ) const;
	bool BExtractEntryToBuffer( int iEntry, CUtlBuffer &buf, int cubMax ) const;
	bool BExtractEntryRawToBuffer( int iEntry, CUtlBuffer &buf, int cubMax ) const;
	bool BGetEntryDataOffset( int iEntry, uint64_t *pOffset ) const;
	// The link target's length, or the size needed when it does not fit; 0 for no link or a failure.
	int GetSymlinkTarget( int iEntry, char *pchBuf, int cchBuf ) const;

	// Writes a file or a link at pszPath (directories above it are created). An existing non-directory
	// there is replaced, never written through; a file only once the entry was extracted whole with its
	// CRC-32 matching, a link only once it was made, so a failed extraction leaves what was there and
	// nothing else.
	bool BExtractEntryToFile( int iEntry, const char *pszPath ) const;
	// The entry's normalised name under pszDir ("." when empty), refusing names that climb out; with
	// bKeepOldVersions an existing file is rotated to ".old.1" .. ".old.10".
	bool BExtractEntryToDirectory( int iEntry, const char *pszDir, bool bKeepOldVersions, bool bJunkPaths ) const;
	bool BExtractAllToDirectory( const char *pszDir, bool bKeepOldVersions, bool bJunkPaths ) const;
	// Extracts to pszRoot/pszRelPath when BIsSafeRelativeEntryPath accepts the path; parents are made
	// and the file opened without following any link below the root, and a link entry is written only
	// when its target is relative and stays inside the root seen from the link's directory. A file has
	// exactly the permission bits nFileMode when given (the umask does not apply) before it takes its
	// name; otherwise, as every other extraction here, a new file's (0666 less the umask).
	bool BExtractEntryUnderRoot( int iEntry, const char *pszRoot, const char *pszRelPath, std::optional< mode_t > nFileMode = std::nullopt ) const;

	// A relative path made of plain components: not empty, no leading '/', no drive ("C:"), no "." or
	// ".." component, no '\\', no empty component, no control character (newline included).
	static bool BIsSafeRelativeEntryPath( const char *pszRelPath );
	// Whether a link at pszLinkRelPath (relative to a root, already accepted above) with text
	// pszTarget resolves inside the root without leaving it on the way.
	static bool BIsLinkTargetInsideRoot( const char *pszLinkRelPath, const char *pszTarget );

	// Seconds east of UTC in which the archive's DOS times are taken; INT_MIN: the local time zone.
	int m_nTimeZoneOffset = INT_MIN;

private:
	// The link or the file pszRoot/pszRelPath, made beneath pszRoot through a temporary beside it; with
	// bTargetInsideRoot the link's target must stay inside the root.
	bool BWriteSymlink( int iEntry, const char *pszRoot, const char *pszRelPath, bool bTargetInsideRoot ) const;
	bool BWriteFile( int iEntry, const char *pszRoot, const char *pszRelPath, std::optional< mode_t > nFileMode ) const;

	CZipArchive *m_pArchive = nullptr;
	CFileReader *m_pFileReader = nullptr; // owned when the archive came from a file
};
