// The traffic tables of the message-type registry.
#include "common/msg/messagelist.h"

#include "raro1/utlmap.h"
#include "zuza0/dbg.h"

namespace
{

// The dash runs are 10, 7, 14, 7 and 10 wide, matching the columns that SpewLine prints, so a
// change to its format string has to be repeated here and in the two headings.
const char k_szRule[] = "---------- ------- -------------- ------- ---------- ----------------------------------------------\n";

struct StatsSection_t
{
	const char *pchHeading;
	const char *pchTotalName;
	bool bSent;
};

// One record's count and bytes in a section.
struct StatsLine_t
{
	uint64_t c;
	uint64_t cub;
	const char *pchMsgName;
};

StatsLine_t LineOf( const MessageInfo_t &msgInfo, bool bSent, bool bInterval )
{
	if ( bSent )
		return bInterval ? StatsLine_t{ msgInfo.cSentInterval, msgInfo.cubSentInterval, msgInfo.pchMsgName }
		                 : StatsLine_t{ msgInfo.cSent, msgInfo.cubSent, msgInfo.pchMsgName };
	return bInterval ? StatsLine_t{ msgInfo.cRecvInterval, msgInfo.cubRecvInterval, msgInfo.pchMsgName }
	                 : StatsLine_t{ msgInfo.cRecv, msgInfo.cubRecv, msgInfo.pchMsgName };
}

// A share of a section total; an empty section (only possible with bShowAll) shows 0.
float Percent( uint64_t nPart, uint64_t nTotal )
{
	// The cast comes before the multiplication, so a large byte count cannot overflow 64 bits. A
	// part of 25 in a total of 200 gives 12.5.
	return nTotal ? ( float )nPart * 100.0f / ( float )nTotal : 0.0f;
}

void SpewLine( uint64_t c, float flPctCount, uint64_t cub, float flPctBytes, const char *pchName )
{
	// The average is a whole number with the remainder dropped: 1000 bytes over 3 messages prints
	// 333. A zero count would otherwise divide by zero.
	const int cubAverage = c ? ( int )( cub / c ) : 0;
	SpewMsg( "%10llu %6.1f%% %14llu %6.1f%% %10d %s\n", ( unsigned long long )c, ( double )flPctCount, ( unsigned long long )cub,
		( double )flPctBytes, cubAverage, pchName );
}

} // namespace

void CMessageList::PrintMessageStats( bool bShowAll, bool bSortByCount, bool bInterval ) const
{
	const StatsSection_t sections[] = {
		{ "Times Sent     Pct     Bytes Sent     Pct    AvgSize MessageName\n", "TOTAL SENT", true },
		{ "Times Recv     Pct     Bytes Recv     Pct    AvgSize MessageName\n", "TOTAL RECV", false },
	};
	for ( const StatsSection_t &section : sections )
	{
		// Equal keys keep registration order in the tree, so walking it backwards puts the later
		// registered of two equal records first.
		CUtlMap< uint64_t, StatsLine_t > mapByKey;
		uint64_t cTotal = 0;
		uint64_t cubTotal = 0;
		for ( int idx : m_mapMessageIDToMsgInfo )
		{
			const StatsLine_t line = LineOf( *m_mapMessageIDToMsgInfo[ idx ], section.bSent, bInterval );
			if ( !bShowAll && line.c == 0 )
				continue;
			// The totals must be complete before a percentage can be worked out, so this loop
			// gathers and sorts while the later one prints.
			cTotal += line.c;
			cubTotal += line.cub;
			mapByKey.Insert( bSortByCount ? line.c : line.cub, line );
		}

		SpewMsg( "%s", section.pchHeading );
		SpewMsg( "%s", k_szRule );
		SpewLine( cTotal, 100.0f, cubTotal, 100.0f, section.pchTotalName );
		// Starting from the last key puts the largest count or byte total at the top of the table.
		for ( int i = mapByKey.LastInOrder(); i != mapByKey.InvalidIndex(); i = mapByKey.PrevInOrder( i ) )
		{
			const StatsLine_t &line = mapByKey[ i ];
			SpewLine( line.c, Percent( line.c, cTotal ), line.cub, Percent( line.cub, cubTotal ), line.pchMsgName );
		}
		SpewMsg( "%s", k_szRule );
		if ( section.bSent )
			SpewMsg( "\n" );
	}
}
