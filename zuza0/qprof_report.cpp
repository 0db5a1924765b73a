// Profile reports: the summary, the call graph in its long and short forms and the sorted lists of
// scopes, written piece by piece to the profile's output function under the process's report lock.
#include "zuza0/qprof.h"

#include "zuza0/dbg.h"
#include "zuza0/platform.h"
#include "zuza0/qprof_internal.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

// Merges all collected nodes of one name. Calls and times are sums, while the peak is the largest
// of the nodes' peaks. The name points into a node's own copy, so a row must not outlive the tree.
struct CQProfile::ReportRow_t
{
	const char *m_pszName;
	int32_t m_nCalls;
	double m_flTimeMs; // including children
	double m_flSelfMs;
	double m_flPeakMs;
	int m_iOrder; // where the name first appeared in the tree: the order of rows with equal keys
};

namespace
{
constexpr int k_nMaxRowsTop20 = 20;
// Serves as no limit in practice, so that the printing loop needs one test only.
constexpr int k_nMaxRowsAll = 999999;
// Bounds each piece of output including its terminator; longer text is cut.
constexpr size_t k_cchOutput = 1024;

// Looks at descendants, not at the node itself. A sleeping node does not count as work, but its
// children are still searched. Calls of a frame not yet folded are not in m_nTotalCalls and so do
// not count.
bool HasWorkBelow( const CQProfNode *pNode )
{
	for ( const CQProfNode *pChild = pNode->m_pChild; pChild; pChild = pChild->m_pSibling )
	{
		if ( ( pChild->m_nTotalCalls >= 1 && pChild->m_nBudgetGroup != k_nBudgetGroupSleeping ) || HasWorkBelow( pChild ) )
			return true;
	}
	return false;
}

struct ScopeVisit_t
{
	// The node belongs to the profile; the order is kept beside it because sorting by name loses
	// the tree order.
	const CQProfNode *m_pNode;
	int m_iOrder;
};

// Depth first, each node before its children, as the call graph shows them.
void CollectVisits( const CQProfNode *pNode, int nBudgetGroup, QProfInternal::CQProfArray< ScopeVisit_t > &vecVisits )
{
	// A group of -1 accepts every node. One that is filtered out is only left off the list: its
	// children are still visited, as they may belong to the wanted group.
	if ( pNode->m_nTotalCalls >= 1 && ( nBudgetGroup == -1 || pNode->m_nBudgetGroup == nBudgetGroup ) )
		vecVisits.AddToTail( { pNode, vecVisits.Count() } );
	for ( const CQProfNode *pChild = pNode->m_pChild; pChild; pChild = pChild->m_pSibling )
		CollectVisits( pChild, nBudgetGroup, vecVisits );
}

struct SortedList_t
{
	int m_nReportBit;
	const char *m_pszTitle;
};

// The lists are printed in the order of this table, whichever bits are set.
const SortedList_t k_rgSortedLists[] = {
	{ k_nQProfReportByTime, "-- Profile scopes sorted by time (including children) --" },
	{ k_nQProfReportBySelfTime, "-- Profile scopes sorted by time (without children) --" },
	{ k_nQProfReportByAverage, "-- Profile scopes sorted by average time (including children) --" },
	{ k_nQProfReportBySelfAverage, "-- Profile scopes sorted by average time (without children) --" },
	{ k_nQProfReportByPeak, "-- Profile scopes sorted by peak --" },
	{ k_nQProfReportByPeakOverAverage, "-- Profile scopes sorted by peak over average (including children) --" },
};

// 30 ms over 8 calls is 3.75; no calls gives 0 instead of a division by zero.
double PerCall( double flMs, int32_t nCalls )
{
	return nCalls > 0 ? flMs / nCalls : 0.0;
}

} // namespace

void CQProfile::Output( const char *pszFormat, ... )
{
	char szText[ k_cchOutput ];
	va_list args;
	va_start( args, pszFormat );
	vsnprintf( szText, sizeof( szText ), pszFormat, args );
	va_end( args );
	// The text is already formatted, so it goes to SpewMsg as an argument: a percent sign in a
	// scope name must not be read as a format again.
	if ( m_pfnOutput )
		m_pfnOutput( szText );
	else
		SpewMsg( "%s", szText );
}

void CQProfile::OutputReport( int nReportFlags )
{
	OutputReportFrom( nReportFlags, nullptr, -1 );
}

// The lock is held from the header to the closing line so that reports of different threads do not
// mix. Figures come from the totals, so the frame still in progress is not included.
void CQProfile::OutputReportFrom( int nReportFlags, const char *pszStartScope, int nBudgetGroup )
{
	g_QProfReportMutex.Lock();
	Output( "QPROF Report for Thread: %d - %s\n", ThreadId(), m_szThreadName );

	// Also protects the divisions further on: the summary, the call graph and the percentages
	// divide by the frame count or the root's time.
	if ( m_nFrameCount == 0 || QProfTicksToMs( m_pRoot->m_nTotalTime ) == 0.0 )
		Output( "No samples during profile period.\n" );
	else if ( !HasWorkBelow( m_pRoot ) )
		Output( "Thread did nothing but sleep during profile period.\n" );
	else
	{
		if ( nReportFlags & k_nQProfReportSummary )
		{
			OutputSummary();
			Output( "\n" );
		}

		const CQProfNode *pStart = m_pRoot;
		if ( pszStartScope )
		{
			// An unknown name leaves the start at the root, giving the whole tree.
			if ( const CQProfNode *pFound = FindNodeByName( m_pRoot, pszStartScope ) )
				pStart = pFound;
		}

		// One row per scope name: visits sorted by name (then tree order) are merged.
		QProfInternal::CQProfArray< ScopeVisit_t > vecVisits;
		// The root gets no row of its own; its time is what the percentages are measured against.
		if ( pStart == m_pRoot )
		{
			for ( const CQProfNode *pChild = m_pRoot->m_pChild; pChild; pChild = pChild->m_pSibling )
				CollectVisits( pChild, nBudgetGroup, vecVisits );
		}
		else
			CollectVisits( pStart, nBudgetGroup, vecVisits );
		// An empty array has no element 0 to take the address of; sorting the empty null range
		// does nothing.
		ScopeVisit_t *pVisits = vecVisits.Count() ? &vecVisits[ 0 ] : nullptr;
		// Sorting by name makes equal names adjacent, so the merge below need only look at the
		// last row. Breaking ties by tree order gives the merged row the earliest position of its
		// name.
		std::sort( pVisits, pVisits + vecVisits.Count(), []( const ScopeVisit_t &a, const ScopeVisit_t &b ) {
			const int nCompare = strcmp( a.m_pNode->m_pszName, b.m_pNode->m_pszName );
			return nCompare != 0 ? nCompare < 0 : a.m_iOrder < b.m_iOrder;
		} );
		QProfInternal::CQProfArray< ReportRow_t > vecRows;
		for ( int i = 0; i < vecVisits.Count(); ++i )
		{
			const CQProfNode *pNode = pVisits[ i ].m_pNode;
			const double flPeakMs = QProfTicksToMs( pNode->m_nPeak );
			if ( vecRows.Count() > 0 && strcmp( vecRows[ vecRows.Count() - 1 ].m_pszName, pNode->m_pszName ) == 0 )
			{
				// Nodes of 3 ms with peak 2 and 5 ms with peak 4 become one row of 8 ms with peak
				// 4.
				ReportRow_t &row = vecRows[ vecRows.Count() - 1 ];
				row.m_nCalls += pNode->m_nTotalCalls;
				row.m_flTimeMs += QProfTicksToMs( pNode->m_nTotalTime );
				row.m_flSelfMs += pNode->TotalSelfMs();
				row.m_flPeakMs = std::max( row.m_flPeakMs, flPeakMs );
			}
			else
				vecRows.AddToTail( { pNode->m_pszName, pNode->m_nTotalCalls, QProfTicksToMs( pNode->m_nTotalTime ), pNode->TotalSelfMs(), flPeakMs, pVisits[ i ].m_iOrder } );
		}

		// The call graphs take only the start node: nBudgetGroup narrows the sorted lists, not
		// these.
		if ( nReportFlags & k_nQProfReportCallGraphLong )
		{
			Output( "-- Hierarchical Call Graph --\n" );
			OutputCallGraph( pStart, true );
			Output( "\n" );
		}
		if ( nReportFlags & k_nQProfReportCallGraphShort )
		{
			Output( "-- Hierarchical Call Graph --\n" );
			OutputCallGraph( pStart, false );
			Output( "\n" );
		}

		// The limit applies to each list separately, after its own sort, so each shows its own top
		// rows.
		const int nMaxRows = ( nReportFlags & k_nQProfReportTop20 ) ? k_nMaxRowsTop20 : k_nMaxRowsAll;
		for ( const SortedList_t &list : k_rgSortedLists )
		{
			if ( nReportFlags & list.m_nReportBit )
			{
				OutputSortedList( vecRows.Count() ? &vecRows[ 0 ] : nullptr, vecRows.Count(), list.m_nReportBit, nMaxRows );
				Output( "\n" );
			}
		}
	}

	Output( "\t\n" );
	g_QProfReportMutex.Unlock();
}

// Relies on OutputReportFrom having ruled out a frame count or root time of 0.
void CQProfile::OutputSummary()
{
	const double flTotalMs = QProfTicksToMs( m_pRoot->m_nTotalTime );
	const double flMsPerFrame = flTotalMs / m_nFrameCount;
	Output( "-- Summary --\n" );
	Output( "%d frames sampled for %.2f seconds\n", m_nFrameCount, flTotalMs / 1000.0 );
	// 20 ms per frame gives 1000 / 20 = 50 fps.
	Output( "Average %.2f fps, %.2f ms per frame\n", 1000.0 / flMsPerFrame, flMsPerFrame );
	Output( "Peak %.2f ms frame\n", QProfTicksToMs( m_pRoot->m_nPeak ) );
	// The root's self time is what no scope covered: 50 of 200 ms leaves 75 pct. The cap holds the
	// figure at 100 when the children's ticks add up to more than the root's.
	Output( "%.1f pct of time accounted for\n", std::min( 100.0, 100.0 * ( 1.0 - m_pRoot->TotalSelfMs() / flTotalMs ) ) );
}

// The column headings must be kept in step with the widths in the formats of OutputCallGraphRows.
void CQProfile::OutputCallGraph( const CQProfNode *pStart, bool bLong )
{
	if ( bLong )
	{
		Output( "       Sum (ms)         Avg Time/Frame (ms)     Avg Time/Call (ms)\n" );
		Output( "[ func+child   func ]  [ func+child   func ]  [ func+child   func ]  Count   Peak\n" );
		Output( "  ---------- ------      ---------- ------      ---------- ------   ------ ------\n" );
	}
	else
	{
		Output( " Avg Time/Frame (ms)\n" );
		Output( "[ func+child   func ]     Count\n" );
		Output( "  ---------- ------      ------\n" );
	}
	if ( pStart == m_pRoot )
	{
		for ( const CQProfNode *pChild = m_pRoot->m_pChild; pChild; pChild = pChild->m_pSibling )
			OutputCallGraphRows( pChild, 1, bLong );
	}
	else
		OutputCallGraphRows( pStart, 1, bLong );
}

void CQProfile::OutputCallGraphRows( const CQProfNode *pNode, int nLevel, bool bLong )
{
	// A node without folded calls prints no line, which also keeps the per-call divisions from
	// dividing by 0; its children are still shown, one level deeper.
	if ( pNode->m_nTotalCalls >= 1 )
	{
		const double flTotalMs = QProfTicksToMs( pNode->m_nTotalTime );
		const double flSelfMs = pNode->TotalSelfMs();
		const double flFrames = m_nFrameCount;
		char szLine[ k_cchOutput ];
		int cch = bLong ? snprintf( szLine, sizeof( szLine ), "  %10.3f %6.2f      %10.3f %6.2f      %10.3f %6.2f   %6d %6.2f", flTotalMs, flSelfMs, flTotalMs / flFrames, flSelfMs / flFrames,
									flTotalMs / pNode->m_nTotalCalls, flSelfMs / pNode->m_nTotalCalls, pNode->m_nTotalCalls, QProfTicksToMs( pNode->m_nPeak ) )
						: snprintf( szLine, sizeof( szLine ), "  %10.3f %6.2f      %6d", flTotalMs / flFrames, flSelfMs / flFrames, pNode->m_nTotalCalls );
		cch += snprintf( szLine + cch, sizeof( szLine ) - cch, "  " );
		// snprintf returns the length it wanted, so cch can pass the end of the buffer; the test
		// stops before the remaining size would wrap around. Level 3 draws two bars.
		for ( int i = 1; i < nLevel && cch < static_cast< int >( sizeof( szLine ) ) - 1; ++i )
			cch += snprintf( szLine + cch, sizeof( szLine ) - cch, "|  " );
		if ( cch < static_cast< int >( sizeof( szLine ) ) - 1 )
			snprintf( szLine + cch, sizeof( szLine ) - cch, "%s\n", pNode->m_pszName );
		Output( "%s", szLine );
	}
	// Children are listed newest first, so siblings appear in the reverse of the order in which
	// they were first entered.
	for ( const CQProfNode *pChild = pNode->m_pChild; pChild; pChild = pChild->m_pSibling )
		OutputCallGraphRows( pChild, nLevel + 1, bLong );
}

void CQProfile::OutputSortedList( const ReportRow_t *pRows, int nRows, int nReportBit, int nMaxRows )
{
	// Sorts a copy, because the caller passes the same rows to each list.
	QProfInternal::CQProfArray< ReportRow_t > vecSorted;
	for ( int i = 0; i < nRows; ++i )
		vecSorted.AddToTail( pRows[ i ] );
	if ( nRows > 0 )
	{
		const auto SortKey = [ nReportBit ]( const ReportRow_t &row ) {
			switch ( nReportBit )
			{
			case k_nQProfReportByTime:
				return row.m_flTimeMs;
			case k_nQProfReportBySelfTime:
				return row.m_flSelfMs;
			case k_nQProfReportByAverage:
				return PerCall( row.m_flTimeMs, row.m_nCalls );
			case k_nQProfReportBySelfAverage:
				return PerCall( row.m_flSelfMs, row.m_nCalls );
			case k_nQProfReportByPeak:
				return row.m_flPeakMs;
			default:
			{
				// The peak is per frame but the average per call: a scope of three 1 ms calls in
				// each frame has peak 3 and average 1, giving 3.
				const double flAverage = PerCall( row.m_flTimeMs, row.m_nCalls );
				return flAverage != 0.0 ? row.m_flPeakMs / flAverage : 0.0;
			}
			}
		};
		std::sort( &vecSorted[ 0 ], &vecSorted[ 0 ] + nRows, [ &SortKey ]( const ReportRow_t &a, const ReportRow_t &b ) {
			const double flKeyA = SortKey( a );
			const double flKeyB = SortKey( b );
			// Largest key first. std::sort does not keep the order of equal elements, so ties fall
			// back on the tree order, which differs for each row.
			return flKeyA != flKeyB ? flKeyA > flKeyB : a.m_iOrder < b.m_iOrder;
		} );
	}

	const char *pszTitle = "";
	for ( const SortedList_t &list : k_rgSortedLists )
	{
		if ( list.m_nReportBit == nReportBit )
			pszTitle = list.m_pszTitle;
	}
	// The percentages are of the root's total even when the report starts at a lower scope.
	const double flRootMs = QProfTicksToMs( m_pRoot->m_nTotalTime );
	Output( "%s\n", pszTitle );
	Output( "  Scope                                                      Calls  Time+Child    Pct        Time    Pct   Avg+Child         Avg        Peak\n" );
	Output( "  ---------------------------------------------------- ----------- ----------- ------ ----------- ------ ----------- ----------- -----------\n" );
	for ( int i = 0; i < nRows && i < nMaxRows; ++i )
	{
		const ReportRow_t &row = vecSorted[ i ];
		// Names are right-aligned in 52 characters; a longer one is printed whole and pushes its
		// columns to the right.
		Output( "  %52s%12d%12.3f%6.2f%%%12.3f%6.2f%%%12.3f%12.3f%12.3f\n", row.m_pszName, row.m_nCalls, row.m_flTimeMs, 100.0 * row.m_flTimeMs / flRootMs, row.m_flSelfMs,
				100.0 * row.m_flSelfMs / flRootMs, PerCall( row.m_flTimeMs, row.m_nCalls ), PerCall( row.m_flSelfMs, row.m_nCalls ), row.m_flPeakMs );
	}
}
