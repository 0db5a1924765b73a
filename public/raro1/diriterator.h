// CDirIterator: the sorted (alphasort) listing of one directory, filtered by a caseless wildcard
// pattern, with the size, mode and times (lstat, links not followed) of each entry; "." and ".." are
// never listed. An iterator belongs to one thread; listings may be opened on several threads at once.
#pragma once

#include <cstdint>

struct CDirListing; // the owned listing block

class CDirIterator
{
public:
	// Lists pszDir (normalised) joined with pszPattern; a null pszDir gives a done, invalid iterator.
	CDirIterator( const char *pszDir, const char *pszPattern );
	explicit CDirIterator( const char *pszDir ); // pattern "*"
	CDirIterator(); // holds no listing until BOpen
	CDirIterator( CDirIterator &&other ) noexcept;
	CDirIterator &operator=( CDirIterator &&other ) noexcept;
	CDirIterator( const CDirIterator & ) = delete;
	CDirIterator &operator=( const CDirIterator & ) = delete;
	~CDirIterator();

	// Opens "dir/pattern" on an iterator that holds no listing yet; false when it already holds one.
	bool BOpen( const char *pszPathAndPattern );

	// Advances to the next entry; false once the listing is exhausted (or never opened).
	bool BNextFile();
	// False when the listing failed to open or found no entry.
	bool BIsValid() const { return m_nOpenResult != -1; }

	const char *CurrentFileName() const;
	uint64_t CurrentFileSize() const;
	int64_t CurrentFileWriteTime() const;
	// The same time in nanoseconds, for telling apart changes within one second.
	int64_t CurrentFileWriteTimeNanoseconds() const;
	int64_t CurrentFileChangeTime() const;
	bool BCurrentIsDir() const;
	bool BCurrentIsSymlink() const;
	bool BCurrentIsNotDotEntry() const;
	bool BCurrentExtraAttribute() const { return false; } // no such attribute on this platform

private:
	void OpenListing( const char *pszNormalisedPathAndPattern );
	void LoadNextEntry();
	void FreeEntries();

	bool m_bDone = true;
	bool m_bFirstReturned = true;
	int64_t m_nOpenResult = -1;
	CDirListing *m_pListing = nullptr;
};
