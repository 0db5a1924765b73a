// The process-wide table of metric names.
#include "common/metrics/metrics.h"

#include "zuza0/threadtools_mutex.h"
#include "zuza0/validator.h"

namespace
{
struct MetricsSymbolTable_t
{
	// Case-sensitive; 32 look-up entries to start with, a pool list of 256 that grows by 256.
	CMetricsSymbolTable m_table{ 0, 32, false, 256 };
	CThreadMutex m_mutex;
};

// Made on first use, so that records interned from static initialisers find it built.
MetricsSymbolTable_t &Table()
{
	static MetricsSymbolTable_t s_table;
	return s_table;
}
} // namespace

CMetricsSymbol MetricsSymbol( const char *pchText )
{
	MetricsSymbolTable_t &table = Table();
	table.m_mutex.Lock();
	const CMetricsSymbol symbol = table.m_table.AddString( pchText );
	table.m_mutex.Unlock();
	return symbol;
}

CUtlString MetricsSymbolText( CMetricsSymbol symbol )
{
	MetricsSymbolTable_t &table = Table();
	table.m_mutex.Lock();
	CUtlString strText( table.m_table.String( symbol ) );
	table.m_mutex.Unlock();
	return strText;
}

void ValidateMetricsSymbolTable( CValidator &validator, const char *pchName )
{
	MetricsSymbolTable_t &table = Table();
	table.m_mutex.Lock();
	table.m_table.Validate( validator, pchName );
	table.m_mutex.Unlock();
}
