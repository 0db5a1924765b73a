// Shapes of the generated case tables (strtools_unicode_case_tables.inc) and a read-only view of them
// for the tests that check the data against its derivation rules. Internal to strata.
#pragma once

#include <cstdint>

// Code points first .. first + count - 1. Delta index 0 marks an alternating run: only the code points
// at even offsets from first map, by the unit step; any other index maps by that delta.
struct CaseRange_t
{
	uint16_t m_unFirst;
	uint8_t m_unCount;
	uint8_t m_unIndex;
};
static_assert( sizeof( CaseRange_t ) == 4, "a range entry is four bytes" );

// A table's ranges, sorted by first code point, and the inclusive span of code points they cover.
struct CaseWindow_t
{
	uint32_t m_unFirst;
	uint32_t m_unLast;
	const CaseRange_t *m_pRanges;
	int m_cRanges;
};

// Expansions of the full mappings, zero-filled; the full tables' indices select them.
struct CaseExpansion3_t
{
	uint16_t m_rgun[ 3 ];
};
struct CaseExpansion2_t
{
	uint16_t m_rgun[ 2 ];
};

struct CaseTablesView_t
{
	const CaseWindow_t *m_pWindows;
	int m_cWindows;
	const int32_t *m_pDeltas; // pair tables only
	int m_cDeltas;
	int m_cExpansions;        // full tables only (row 0, the empty one, included)
};

CaseTablesView_t UnicodeCaseTablesUpper();
CaseTablesView_t UnicodeCaseTablesLower();
CaseTablesView_t UnicodeCaseTablesFullUpper();
CaseTablesView_t UnicodeCaseTablesFullLower();
