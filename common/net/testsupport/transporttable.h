// Test helper: the connection table of a test transport, registered with the network core for one
// connection type while it lives. It owns its connections and deletes those left at the end. Main
// thread only, like the core.
#pragma once

#include <map>

#include "common/net/nettransport.h"

template < class TConnection >
class CTestTransportTable : public INetTransport
{
public:
	explicit CTestTransportTable( EConnectionType eType ) : m_eType( eType ) { CNet::RegisterTransport( eType, this ); }
	~CTestTransportTable()
	{
		CNet::RegisterTransport( m_eType, nullptr );
		DeleteAll();
	}
	CTestTransportTable( const CTestTransportTable & ) = delete;
	CTestTransportTable &operator=( const CTestTransportTable & ) = delete;

	CNetConnection *FindConnection( HConnection hConnection ) override { return Find( hConnection ); }
	int32_t GetConnectionCount() override { return int32_t( m_mapConnections.size() ); }
	void ForEachConnection( void ( *pfnVisit )( CNetConnection *, void * ), void *pvContext ) override
	{
		for ( auto &entry : m_mapConnections )
			pfnVisit( entry.second, pvContext );
	}

	TConnection *Find( HConnection hConnection )
	{
		auto it = m_mapConnections.find( hConnection );
		return it == m_mapConnections.end() ? nullptr : it->second;
	}
	void Add( HConnection hConnection, TConnection *pConnection ) { m_mapConnections[ hConnection ] = pConnection; }
	void Remove( HConnection hConnection ) { m_mapConnections.erase( hConnection ); }
	void DeleteAll()
	{
		while ( !m_mapConnections.empty() )
		{
			TConnection *pConnection = m_mapConnections.begin()->second;
			m_mapConnections.erase( m_mapConnections.begin() );
			delete pConnection;
		}
	}

	EConnectionType m_eType;
	std::map< HConnection, TConnection * > m_mapConnections;
};
