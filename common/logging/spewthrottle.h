// The logger's table of log call sites (source file and line), one entry of throttle state per site.
// File names are interned: every key points at the table's own copy of the path, which lives as long
// as the table. One recursive mutex guards it; FindOrCreateEntry expects the caller to hold it.
#pragma once

#include <cstdint>

#include "raro1/utlhashmap.h"
#include "zuza0/threadtools_mutex.h"

class CValidator;

class CMsgSpewThrottle
{
public:
	struct SpewLocation_t
	{
		const char *m_pchFile; // always the table's interned copy once stored
		int32_t m_nLine;
	};

	// Same line, and the same file pointer or the same file text (case-sensitive).
	struct SpewLocationEquals
	{
		bool operator()( const SpewLocation_t &lhs, const SpewLocation_t &rhs ) const;
	};

	// MurmurHash3 (seed 1047) of the file text plus the line, wrapping.
	struct SpewLocationHashFunctor
	{
		uint32_t operator()( const SpewLocation_t &key ) const;
	};

	struct SpewThrottleEntry_t
	{
		int32_t m_nCount;
		uint32_t m_msStart; // Plat_MSTime when the entry was made
		int32_t m_nSuppressed;
		int32_t m_nReserved;
		bool m_bThrottled;
	};

	CMsgSpewThrottle() = default;
	~CMsgSpewThrottle();
	CMsgSpewThrottle( const CMsgSpewThrottle & ) = delete;
	CMsgSpewThrottle &operator=( const CMsgSpewThrottle & ) = delete;

	KestrelThreadTools::CThreadMutex &Lock() { return m_lock; }

	// The entry of a call site, made on first sight. The caller holds Lock().
	SpewThrottleEntry_t *FindOrCreateEntry( const char *pchFile, int32_t nLine );
	// Drops every entry and keeps the interned names and the tables' memory.
	void Reset();
	void Validate( CValidator &validator, const char *pchName ) const;

	int EntryCount() const { return m_SpewThrottle.Count(); }
	int FilenameCount() const { return m_Filenames.Count(); }
	// The interned copy of a file name, or null when the name was never seen.
	const char *FindInternedFilename( const char *pchFile ) const;

private:
	KestrelThreadTools::CThreadMutex m_lock;
	CUtlHashMap< SpewLocation_t, SpewThrottleEntry_t, SpewLocationEquals, SpewLocationHashFunctor > m_SpewThrottle;
	// Interned names (owned heap copies) to an unused 0.
	CUtlHashMap< const char *, int32_t > m_Filenames;
};
