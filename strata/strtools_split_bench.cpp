// Q_SplitString on a long text with one and with three separators, where two of the three are rare:
// each separator is searched again only once the walk passes its cached match, so the rare ones
// should cost little beyond the first search.

#include <string>

#include <benchmark/benchmark.h>

#include "raro1/utlstring.h"
#include "raro1/utlvector.h"
#include "strata/strtools.h"

namespace
{

// About 64 KiB of "key=value" items separated by commas, with a rare ';' and '|'.
const std::string &ListText()
{
	static const std::string s_text = [] {
		std::string text;
		for ( int i = 0; text.size() < 64 * 1024; ++i )
		{
			text += "item" + std::to_string( i ) + "=value";
			text += ( i % 500 == 499 ) ? ";" : ( i % 777 == 776 ) ? "|" : ",";
		}
		return text;
	}();
	return s_text;
}

void BM_Q_SplitString( benchmark::State &state )
{
	const std::string &text = ListText();
	const char *separators[] = { ",", ";", "|" };
	const char *scratch[ 3 ];
	const int nSeparators = ( int )state.range( 0 );
	CUtlVector< CUtlString > pieces;
	for ( auto _ : state )
	{
		Q_SplitString( text.c_str(), separators, scratch, nSeparators, pieces, false );
		benchmark::DoNotOptimize( pieces.Count() );
	}
	state.SetBytesProcessed( int64_t( state.iterations() ) * int64_t( text.size() ) );
}
BENCHMARK( BM_Q_SplitString )->Arg( 1 )->Arg( 3 );

} // namespace
