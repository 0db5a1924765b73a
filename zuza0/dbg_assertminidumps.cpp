// The record of assertion sites that already had their minidump, so each site writes at most one.
// Keyed by the file-name pointer (two equal texts at different addresses are different sites) and line.
#include "zuza0/dbg.h"

#include "zuza0/memalloc.h"
#include "zuza0/platform.h"
#include "zuza0/threadtools.h"

#include <cstdint>
#include <cstring>
#include <ctime>
#include <new>

namespace
{
// Remembers which assertion sites have had a minidump and when, in one process-wide sorted array.
// AssertFailed asks HasAssertMinidumpBeenWritten and then calls RecordAssertMinidump; each takes
// the record's mutex by itself, so the pair is not one atomic step and relies on the minidump lock
// its caller holds. Records keep the file-name pointer, not a copy, so the string has to outlive
// the record.
const char k_szAssertSourceFile[] = "/data/src/zuza0/dbg";

struct AssertMinidump_t
{
	const char *m_pchFile;
	int32_t m_nLine;
	time_t m_timeWritten;
};

// Orders by line first and by address within a line. Has() tests the same two fields for equality,
// so the order and the match must change together.
bool KeyLess( int nLineLeft, const char *pchFileLeft, int nLineRight, const char *pchFileRight )
{
	if ( nLineLeft != nLineRight )
		return nLineLeft < nLineRight;
	return reinterpret_cast< uintptr_t >( pchFileLeft ) < reinterpret_cast< uintptr_t >( pchFileRight );
}

// A sorted array that only grows. Never freed: assertions raised while the process exits still
// consult it. Other threads reach it through the handler, hence the lock.
class CAssertMinidumpRecord
{
public:
	// Index of the first record not below the key.
	int LowerBound( const char *pchFile, int nLine ) const
	{
		int nLow = 0;
		int nHigh = m_nCount;
		while ( nLow < nHigh )
		{
			const int nMid = nLow + ( nHigh - nLow ) / 2;
			if ( KeyLess( m_pRecords[ nMid ].m_nLine, m_pRecords[ nMid ].m_pchFile, nLine, pchFile ) )
				nLow = nMid + 1;
			else
				nHigh = nMid;
		}
		return nLow;
	}

	bool Has( const char *pchFile, int nLine ) const
	{
		const int i = LowerBound( pchFile, nLine );
		return i < m_nCount && m_pRecords[ i ].m_nLine == nLine && m_pRecords[ i ].m_pchFile == pchFile;
	}

	// Returns the new count, or 0 for a site already present, whose first time is kept.
	int Insert( const char *pchFile, int nLine, time_t timeWritten )
	{
		if ( Has( pchFile, nLine ) )
			return 0;
		const int i = LowerBound( pchFile, nLine );
		const size_t cubNew = sizeof( AssertMinidump_t ) * ( m_nCount + 1 );
		IMemAlloc *pMemAlloc = g_pMemAllocKestrel();
		m_pRecords = static_cast< AssertMinidump_t * >( m_pRecords
			? pMemAlloc->Realloc( m_pRecords, cubNew, k_szAssertSourceFile, __LINE__, false )
			: pMemAlloc->Alloc( cubNew, k_szAssertSourceFile, __LINE__, 0, false ) );
		// Opens a gap at i: with two records and i 1, one record moves up. When the key sorts
		// last, i equals the count and nothing moves.
		memmove( &m_pRecords[ i + 1 ], &m_pRecords[ i ], sizeof( AssertMinidump_t ) * ( m_nCount - i ) );
		m_pRecords[ i ] = { pchFile, nLine, timeWritten };
		return ++m_nCount;
	}

	int Count() const { return m_nCount; }
	const AssertMinidump_t &operator[]( int i ) const { return m_pRecords[ i ]; }

	CThreadFastMutex m_mutex;

private:
	AssertMinidump_t *m_pRecords = nullptr;
	int m_nCount = 0;
};

CAssertMinidumpRecord &AssertMinidumpRecord()
{
	alignas( CAssertMinidumpRecord ) static unsigned char s_storage[ sizeof( CAssertMinidumpRecord ) ];
	static CAssertMinidumpRecord *s_pRecord = new ( s_storage ) CAssertMinidumpRecord();
	return *s_pRecord;
}

class CRecordLock
{
public:
	explicit CRecordLock( CAssertMinidumpRecord &record ) : m_record( record ) { m_record.m_mutex.Lock(); }
	~CRecordLock() { m_record.m_mutex.Unlock(); }
	CRecordLock( const CRecordLock & ) = delete;
	CRecordLock &operator=( const CRecordLock & ) = delete;

private:
	CAssertMinidumpRecord &m_record;
};
} // namespace

bool HasAssertMinidumpBeenWritten( const char *pchFile, int nLine )
{
	CAssertMinidumpRecord &record = AssertMinidumpRecord();
	CRecordLock lock( record );
	return record.Has( pchFile, nLine );
}

int RecordAssertMinidump( const char *pchFile, int nLine )
{
	CAssertMinidumpRecord &record = AssertMinidumpRecord();
	CRecordLock lock( record );
	return record.Insert( pchFile, nLine, time( nullptr ) );
}

void PrintAssertMinidumps()
{
	CAssertMinidumpRecord &record = AssertMinidumpRecord();
	CRecordLock lock( record );
	SpewMsg( "Minidumps written:\n" );
	for ( int i = 0; i < record.Count(); ++i )
	{
		struct tm tmWritten = {};
		Plat_localtime( &record[ i ].m_timeWritten, &tmWritten );
		// The time is local and printed as one run of digits: 5 January 2024, 13:04:09 gives
		// 20240105130409. tm_year counts from 1900 and tm_mon from 0, hence the additions.
		SpewMsg( " - file:%s, line:%u ,time:%04u%02u%02u%02u%02u%02u\n", record[ i ].m_pchFile ? record[ i ].m_pchFile : "", static_cast< unsigned >( record[ i ].m_nLine ),
			static_cast< unsigned >( tmWritten.tm_year + 1900 ), static_cast< unsigned >( tmWritten.tm_mon + 1 ), static_cast< unsigned >( tmWritten.tm_mday ),
			static_cast< unsigned >( tmWritten.tm_hour ), static_cast< unsigned >( tmWritten.tm_min ), static_cast< unsigned >( tmWritten.tm_sec ) );
	}
}
