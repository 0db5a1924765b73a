// The headers of one response as a parser adds them line by line: the tree's nodes by name symbol
// and its last node, so that finding a name, or the place a new one goes, costs the same however
// many headers there are; and the count of lines added, for the limit on the lines of one head.
// The index keeps pointers into the tree: between Forget (or Reset) and the next Forget, the tree
// must change only through the index. Not thread-safe; one parser at a time.
#pragma once

#include <cstdint>

#include "raro1/utlhashmap.h"
#include "strata/keyvaluessystem.h"

class KeyValues;

// The most header lines one response head may carry (interim heads and trailer lines of the same
// response included); a response with more fails as one with an oversized head does.
constexpr uint32_t k_cHTTPMaxHeaderLines = 1024;

class CHTTPHeaderIndex
{
public:
	CHTTPHeaderIndex() = default;
	CHTTPHeaderIndex( const CHTTPHeaderIndex & ) = delete;
	CHTTPHeaderIndex &operator=( const CHTTPHeaderIndex & ) = delete;

	// The next look-up reads the tree afresh (someone else may have changed it); the count stays.
	void Forget();
	// A new response: nothing kept, no lines counted.
	void Reset();

	// The header of that name in pkvHeaders, or null; the first look-up after Forget reads the tree
	// once.
	KeyValues *Find( KeyValues *pkvHeaders, HKeySymbol hName );
	// Links a new header (whose name Find did not know) after the last one of pkvHeaders.
	void Append( KeyValues *pkvHeaders, KeyValues *pkvHeader );

	// One more header line was stored; the lines so far.
	void CountLine() { ++m_cLines; }
	uint32_t LineCount() const { return m_cLines; }
	bool BOverLineLimit() const { return m_cLines > k_cHTTPMaxHeaderLines; }

	// Tree nodes read to build the index since the last Reset: once per Forget, never per line.
	uint32_t NodesReadForTesting() const { return m_cNodesRead; }

private:
	void Build( KeyValues *pkvHeaders );

	KeyValues *m_pkvIndexed = nullptr; // the tree the index was built from; null: not built
	KeyValues *m_pkvLast = nullptr;
	CUtlHashMap< HKeySymbol, KeyValues * > m_mapByName;
	uint32_t m_cLines = 0;
	uint32_t m_cNodesRead = 0;
};
