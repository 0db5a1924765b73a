// CDirIterator: scandir with a thread-local pattern for the filter, entries loaded one at a time.

#include "raro1/diriterator.h"

#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fnmatch.h>
#include <new>
#include <sys/stat.h>

#include "raro1/pathstring.h"
#include "strata/strtools.h"
#include "zuza0/memalloc.h"

// Heap state behind one iterator: the entries scandir returned plus the attributes of the current
// one. It is zero-filled raw memory with no constructor run, so its members must stay plain data.
// Two allocators meet here: this block goes back through g_pMemAllocKestrel(), m_ppEntries and its
// elements through free().
struct CDirListing
{
	char m_szCurrentName[ CPathString::k_cchMaxPath ];
	char m_szDirectory[ CPathString::k_cchMaxPath ];
	uint64_t m_cubCurrentSize;
	uint32_t m_unCurrentMode;
	int64_t m_nCurrentWriteTime;
	int64_t m_nCurrentWriteTimeNs;
	int64_t m_nCurrentChangeTime;
	// Slots below this index are freed and null; those from it up to m_cEntries are still owned.
	int32_t m_iNext;
	int32_t m_cEntries;
	struct dirent **m_ppEntries;
};

namespace
{
// scandir's filter takes no context, so the pattern of the listing being opened travels in a
// per-thread buffer: listings opened on different threads never see each other's pattern.
thread_local char t_szPattern[ CPathString::k_cchMaxPath ];

bool IsDotEntry( const char *pszName )
{
	return strcmp( pszName, "." ) == 0 || strcmp( pszName, ".." ) == 0;
}

int MatchesPattern( const struct dirent *pEntry )
{
	if ( IsDotEntry( pEntry->d_name ) )
		return 0;
	// fnmatch would want a literal dot for "*.*" and so drop a name such as "sub".
	if ( strcmp( t_szPattern, "*" ) == 0 || strcmp( t_szPattern, "*.*" ) == 0 )
		return 1;
	return fnmatch( t_szPattern, pEntry->d_name, FNM_CASEFOLD ) == 0;
}

// stat follows links, so a link to a directory counts as one.
bool IsIteratedDirectory( const char *pszPath )
{
	struct stat st;
	return stat( pszPath, &st ) == 0 && S_ISDIR( st.st_mode );
}

CDirListing *NewListing()
{
	void *pMem = g_pMemAllocKestrel()->Alloc( sizeof( CDirListing ) );
	memset( pMem, 0, sizeof( CDirListing ) );
	return static_cast< CDirListing * >( pMem );
}
} // namespace

CDirIterator::CDirIterator() = default;

CDirIterator::CDirIterator( const char *pszDir ) : CDirIterator( pszDir, "*" )
{
}

// The listing is allocated before pszDir is checked, so even an iterator built from null holds one
// and a later BOpen on it is refused.
CDirIterator::CDirIterator( const char *pszDir, const char *pszPattern )
{
	m_pListing = NewListing();
	if ( !pszDir )
		return;
	CPathString dir( pszDir, nullptr );
	const char *pszAbsolute = dir.GetAbsolutePath();
	const size_t cch = strlen( pszAbsolute );
	// A path that could not be formed must not turn into a listing of "/".
	if ( cch == 0 )
		return;
	char szFull[ CPathString::k_cchMaxPath ];
	Q_snprintf( szFull, sizeof( szFull ), "%s%s%s", pszAbsolute, cch && pszAbsolute[ cch - 1 ] == '/' ? "" : "/",
				pszPattern ? pszPattern : "" );
	OpenListing( szFull );
}

CDirIterator::CDirIterator( CDirIterator &&other ) noexcept
	: m_bDone( other.m_bDone ), m_bFirstReturned( other.m_bFirstReturned ), m_nOpenResult( other.m_nOpenResult ),
	  m_pListing( other.m_pListing )
{
	// Without this both destructors would free the same listing. The moved-from iterator holds
	// none, so BOpen may be used on it again.
	other.m_pListing = nullptr;
	other.m_bDone = true;
	other.m_nOpenResult = -1;
}

CDirIterator &CDirIterator::operator=( CDirIterator &&other ) noexcept
{
	if ( this != &other )
	{
		// The entries go first, since the pointer to them lives inside the listing freed next.
		FreeEntries();
		if ( m_pListing )
			g_pMemAllocKestrel()->Free( m_pListing );
		m_bDone = other.m_bDone;
		m_bFirstReturned = other.m_bFirstReturned;
		m_nOpenResult = other.m_nOpenResult;
		m_pListing = other.m_pListing;
		other.m_pListing = nullptr;
		other.m_bDone = true;
		other.m_nOpenResult = -1;
	}
	return *this;
}

CDirIterator::~CDirIterator()
{
	FreeEntries();
	if ( m_pListing )
		g_pMemAllocKestrel()->Free( m_pListing );
}

// Opens once per listing: a failed open keeps its empty listing, so a second call is refused as
// well.
bool CDirIterator::BOpen( const char *pszPathAndPattern )
{
	if ( m_pListing || !pszPathAndPattern )
		return false;
	CPathString full( pszPathAndPattern, nullptr );
	m_pListing = NewListing();
	OpenListing( full.GetAbsolutePath() );
	return BIsValid();
}

// Needs m_pListing already set. The state starts out as failed and done, so each early return
// leaves an iterator that yields nothing.
void CDirIterator::OpenListing( const char *pszPathAndPattern )
{
	m_bDone = true;
	m_bFirstReturned = true;
	m_nOpenResult = -1;

	char szDir[ CPathString::k_cchMaxPath ];
	Q_strncpy( szDir, pszPathAndPattern, sizeof( szDir ) );

	// The pattern may itself hold '/' when the directory part does not exist; the longest existing
	// directory prefix wins.
	char *pszCut = strrchr( szDir, '/' );
	if ( !pszCut )
		return;
	*pszCut = '\0';
	// With "/tmp/no/x*" and no "/tmp/no", the cut moves from offset 7 back to 4: szDir becomes
	// "/tmp" and the pattern "no/x*". No entry name holds a '/', so a missing directory ends as an
	// empty result.
	while ( szDir[ 0 ] && !IsIteratedDirectory( szDir ) )
	{
		char *pszPrevious = strrchr( szDir, '/' );
		if ( !pszPrevious )
			break;
		*pszCut = '/';
		pszCut = pszPrevious;
		*pszCut = '\0';
	}
	// Taken before szDir may be rewritten to "/", because it is also the offset of the pattern in
	// the uncut path.
	const size_t cchDirPart = size_t( pszCut - szDir );
	if ( cchDirPart == 0 )
		Q_strncpy( szDir, "/", sizeof( szDir ) );
	if ( !szDir[ 0 ] )
		return;

	// Must be set before scandir, whose filter reads it on this same thread.
	Q_strncpy( t_szPattern, pszPathAndPattern + cchDirPart + 1, sizeof( t_szPattern ) );

	struct dirent **ppEntries = nullptr;
	const int cEntries = scandir( szDir, &ppEntries, MatchesPattern, alphasort );
	if ( cEntries < 0 )
		return;

	CDirListing &listing = *m_pListing;
	Q_strncpy( listing.m_szDirectory, szDir, sizeof( listing.m_szDirectory ) );
	listing.m_ppEntries = ppEntries;
	listing.m_cEntries = cEntries;
	listing.m_iNext = 0;
	// No match counts as a failed open: m_nOpenResult stays -1. The array itself may still have
	// been allocated.
	if ( cEntries == 0 )
	{
		FreeEntries();
		return;
	}
	// The first entry is loaded ahead of the first BNextFile, which then hands it out without
	// advancing.
	LoadNextEntry();
	m_nOpenResult = 0;
	m_bDone = false;
	m_bFirstReturned = false;
}

// The caller makes sure that m_iNext is below m_cEntries. The entry leaves the array before it is
// freed, so FreeEntries cannot free it again.
void CDirIterator::LoadNextEntry()
{
	CDirListing &listing = *m_pListing;
	struct dirent *pEntry = listing.m_ppEntries[ listing.m_iNext ];
	listing.m_ppEntries[ listing.m_iNext ] = nullptr;
	++listing.m_iNext;

	Q_strncpy( listing.m_szCurrentName, pEntry->d_name, sizeof( listing.m_szCurrentName ) );
	free( pEntry );

	char szPath[ CPathString::k_cchMaxPath ];
	Q_snprintf( szPath, sizeof( szPath ), "%s%c%s", listing.m_szDirectory, '/', listing.m_szCurrentName );
	struct stat st;
	// lstat describes a link itself, not its target.
	if ( lstat( szPath, &st ) == 0 )
	{
		listing.m_cubCurrentSize = uint64_t( st.st_size );
		listing.m_unCurrentMode = uint32_t( st.st_mode );
		listing.m_nCurrentWriteTime = int64_t( st.st_mtime );
		// Widened before the multiplication: 1600000000 s and 123456789 ns give
		// 1600000000123456789.
		listing.m_nCurrentWriteTimeNs = int64_t( st.st_mtim.tv_sec ) * 1000000000 + int64_t( st.st_mtim.tv_nsec );
		listing.m_nCurrentChangeTime = int64_t( st.st_ctime );
	}
	else
	{
		// An entry that vanished since scandir is still returned by name. Clearing keeps the
		// previous entry's values from showing through, and mode 0 is neither directory nor link.
		listing.m_cubCurrentSize = 0;
		listing.m_unCurrentMode = 0;
		listing.m_nCurrentWriteTime = 0;
		listing.m_nCurrentWriteTimeNs = 0;
		listing.m_nCurrentChangeTime = 0;
	}
}

// Frees what was not yet loaded and resets the counters, so calling it again does nothing. The
// listing block itself stays.
void CDirIterator::FreeEntries()
{
	if ( !m_pListing || !m_pListing->m_ppEntries )
		return;
	for ( int32_t i = m_pListing->m_iNext; i < m_pListing->m_cEntries; ++i )
		free( m_pListing->m_ppEntries[ i ] );
	free( m_pListing->m_ppEntries );
	m_pListing->m_ppEntries = nullptr;
	m_pListing->m_cEntries = 0;
	m_pListing->m_iNext = 0;
}

bool CDirIterator::BNextFile()
{
	if ( m_bDone || !m_pListing )
		return false;
	if ( !m_bFirstReturned )
	{
		m_bFirstReturned = true;
		return true;
	}
	// The filter already drops "." and "..", but a listing must never hand them out.
	while ( m_pListing->m_ppEntries && m_pListing->m_iNext < m_pListing->m_cEntries )
	{
		LoadNextEntry();
		if ( !IsDotEntry( m_pListing->m_szCurrentName ) )
			return true;
	}
	// Only the array goes: the getters keep answering for the last entry after the end.
	FreeEntries();
	m_bDone = true;
	return false;
}

// The pointer refers to the listing's own buffer: the next BNextFile may overwrite it and
// destroying the iterator frees it, so copy the name to keep it.
const char *CDirIterator::CurrentFileName() const
{
	return m_pListing ? m_pListing->m_szCurrentName : "";
}

uint64_t CDirIterator::CurrentFileSize() const
{
	return m_pListing ? m_pListing->m_cubCurrentSize : 0;
}

int64_t CDirIterator::CurrentFileWriteTime() const
{
	return m_pListing ? m_pListing->m_nCurrentWriteTime : 0;
}

int64_t CDirIterator::CurrentFileWriteTimeNanoseconds() const
{
	return m_pListing ? m_pListing->m_nCurrentWriteTimeNs : 0;
}

int64_t CDirIterator::CurrentFileChangeTime() const
{
	return m_pListing ? m_pListing->m_nCurrentChangeTime : 0;
}

// False for a link to a directory, as the mode comes from lstat.
bool CDirIterator::BCurrentIsDir() const
{
	return m_pListing && S_ISDIR( m_pListing->m_unCurrentMode );
}

bool CDirIterator::BCurrentIsSymlink() const
{
	return m_pListing && S_ISLNK( m_pListing->m_unCurrentMode );
}

bool CDirIterator::BCurrentIsNotDotEntry() const
{
	return !IsDotEntry( CurrentFileName() );
}
