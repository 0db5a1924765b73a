// The null factory and the shared record without payload.
#include "common/metrics/metrics.h"

namespace
{
CNullMetricsFactory g_NullMetricsFactory;

// Holds the process's reference to the null record until exit.
struct NullMetricsHolder_t
{
	// Interning names here does not depend on the order of static initialisation, because the
	// symbol table is built on first use.
	NullMetricsHolder_t()
		: m_pMetrics( new CMetrics( MetricsSymbol( "null catalog" ), MetricsSymbol( "null program" ), MetricsSymbol( "null operation" ), 0,
			  nullptr, -1.0 ) )
	{
	}
	CAutoRelease< CMetrics > m_pMetrics;
};
} // namespace

IMetricsFactory *GetNullMetricsFactory()
{
	return &g_NullMetricsFactory;
}

CAutoRelease< CMetrics > NullMetrics()
{
	// Built on the first call, and by one thread only even if several arrive together, as the
	// language guarantees for local statics.
	static NullMetricsHolder_t s_holder;
	// The returned CAutoRelease gives up one reference when it ends. Without this AddRef it would
	// use up the holder's own, and the shared record would be destroyed while others still point
	// at it.
	s_holder.m_pMetrics->AddRef();
	return CAutoRelease< CMetrics >( s_holder.m_pMetrics.Get() );
}

CAutoRelease< CMetrics > CNullMetricsFactory::CreateMetrics( const CMetricsSymbol &, int32_t, double )
{
	return NullMetrics();
}

CAutoRelease< CMetrics > CNullMetricsFactory::CreateMetrics( const CMetricsSymbol &, const CMetricsSymbol &, int32_t, double )
{
	return NullMetrics();
}

CAutoRelease< CMetrics > CNullMetricsFactory::CreateMetrics( const CMetricsSymbol &, const CMetricsSymbol &, const CMetricsSymbol &, int32_t,
	double )
{
	return NullMetrics();
}

CAutoRelease< CMetrics > CNullMetricsFactory::CreateMetrics( const CMetricsSymbol &, const CMetricsSymbol &, const CMetricsSymbol &, int32_t )
{
	return NullMetrics();
}
