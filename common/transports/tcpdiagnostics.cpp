// The TCP module's diagnostics and owner clean-up: the table dump, the connections with the most
// outstanding sends, the intra-process check and the replacement of an owner's callback.
#include "common/logging/logger.h"
#include "common/transports/tcpconnection.h"
#include "raro1/utlstring.h"
#include "stat.h"
#include "zuza0/qprof.h"

// Reports on the static table of TCP connections and passes a callback change on to its entries.
// The dump filters connections before it counts rows, so the row limit applies to the matching
// ones, while the totals it prints cover the whole table. The two searches for the busiest
// connection share one helper and differ in the figure they compare. The intra-process check reads
// a shared atomic counter and does not walk the table.
void CTCPConnection::DumpConnections( bool bIncludeIntraProcess, bool bIncludeOthers, int32_t cMaxRows )
{
	LogEvent( __FILE__, __LINE__, k_ESpewConsole, SPEW_MESSAGE, 1, 2, nullptr,
		"LB hCon  Socket  Flags  Local address    Remote address   Mode    State         Last recv (ms)  Sends pending\n" );
	int32_t cRows = 0;
	for ( int idx : sm_HashMapPTCPConnection )
	{
		CTCPConnection *pConnection = sm_HashMapPTCPConnection.Element( idx );
		if ( !( pConnection->m_bIntraProcess ? bIncludeIntraProcess : bIncludeOthers ) )
			continue;
		// The limit is tested only when a further matching connection turns up, so this notice
		// means that a row was left out. With cMaxRows 2 and two matches the dump ends with the
		// total below; a third match stops it here.
		if ( cRows >= cMaxRows )
		{
			LogEvent( nullptr, 0, k_ESpewNetwork, SPEW_MESSAGE, 2, 2, nullptr, "Stopping rendering after %d connections.  (%d total connections exist.)\n",
				cRows, sm_HashMapPTCPConnection.Count() );
			return;
		}
		++cRows;
		char szLocal[ 64 ], szRemote[ 64 ];
		pConnection->m_adrLocal.ToString( szLocal, sizeof( szLocal ), false );
		pConnection->m_adrRemote.ToString( szRemote, sizeof( szRemote ), false );
		const int32_t cSends = pConnection->GetOutstandingSends();
		// A row with sends pending is always written.
		LogEvent( __FILE__, __LINE__, k_ESpewConsole, cSends > 0 ? SPEW_WARNING : SPEW_MESSAGE, 1, 2, nullptr,
			"%2s %04x   %-4x   %-4x   %-15s  %-15s  %6s  %-12s       %-4d       %2d/(%d bytes).\n", pConnection->m_bIntraProcess ? "* " : "",
			unsigned( pConnection->m_hConnection ), unsigned( pConnection->m_hSocket ), unsigned( pConnection->m_uNetFlags ), szLocal, szRemote,
			EConnectionMode_Name( pConnection->m_EConnectionMode, "" ), EConnectionState_Name( pConnection->m_EConnectionState, "" ),
			int( ( CSTime::LServerTimeCur() - pConnection->m_usecLastRecv ) / 1000 ), cSends, pConnection->GetOutstandingSendBytes() );
	}
	LogEvent( nullptr, 0, k_ESpewNetwork, SPEW_MESSAGE, 2, 2, nullptr, "%d total TCP connections exist.\n", sm_HashMapPTCPConnection.Count() );
}

HConnection CTCPConnection::CalcConnectionWithMostOutstandingSendBytes( int32_t *pcSends, int64_t *pcubBytes, CIPAndPort *padrRemote )
{
	CQProfScope scope( "CTCPConnection::CalcConnectionWithMostOutstandingSendBytes", k_nBudgetGroupNetwork );
	return FindConnectionWithMost( false, pcSends, pcubBytes, padrRemote );
}

HConnection CTCPConnection::CalcConnectionWithMostOutstandingSends( int32_t *pcSends, int64_t *pcubBytes, CIPAndPort *padrRemote )
{
	CQProfScope scope( "CTCPConnection::CalcConnectionWithMostOutstandingSends", k_nBudgetGroupNetwork );
	return FindConnectionWithMost( true, pcSends, pcubBytes, padrRemote );
}

// The out parameters double as the running maximum, so all three pointers must be valid. They
// describe the same connection as the returned handle, whichever figure decides.
HConnection CTCPConnection::FindConnectionWithMost( bool bBySends, int32_t *pcSends, int64_t *pcubBytes, CIPAndPort *padrRemote )
{
	*pcSends = 0;
	*pcubBytes = 0;
	*padrRemote = CIPAndPort();
	HConnection hMost = 0;
	for ( int idx : sm_HashMapPTCPConnection )
	{
		CTCPConnection *pConnection = sm_HashMapPTCPConnection.Element( idx );
		// The comparison is strict: with 2, 5 and 5 sends the first connection with 5 wins, and
		// when nothing is outstanding the handle stays 0 and the address stays default.
		const bool bMore = bBySends ? pConnection->GetOutstandingSends() > *pcSends : pConnection->GetOutstandingSendBytes() > *pcubBytes;
		if ( !bMore )
			continue;
		hMost = pConnection->GetHConnection();
		*pcSends = pConnection->GetOutstandingSends();
		*pcubBytes = pConnection->GetOutstandingSendBytes();
		*padrRemote = pConnection->GetRemoteAddress();
	}
	return hMost;
}

bool CTCPConnection::BAllIntraProcessMessagesReceived( CUtlStringBuilder &builder )
{
	// The count is loaded once, so the number in the message is the one that failed the test. The
	// builder is left untouched on success.
	const int32_t cOutstanding = sm_cOutstandingIntraProcessRecvsAllConnections.load( std::memory_order_acquire );
	if ( cOutstanding == 0 )
		return true;
	builder.AppendFormat( " !BAllIntraProcessMessagesReceived( %d outstanding )", cOutstanding );
	return false;
}

void CTCPConnection::ClearConnectionCallback( IConnectionCallback *pConnectionCallback )
{
	// The handles are copied out first, so the calls into CNet do not run inside a walk of the
	// table, where a change to the table could upset the iteration.
	CUtlVector< HConnection > vecHandles;
	for ( int idx : sm_HashMapPTCPConnection )
		vecHandles.Append( sm_HashMapPTCPConnection.Key( idx ) );
	for ( HConnection hConnection : vecHandles )
		CNet::ClearConnectionCallback( hConnection, pConnectionCallback );
}
