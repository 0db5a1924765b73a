// The disconnect and destroy work items of connections.
#include "common/net/networkitems_internal.h"

#include "common/net/netconnection.h"
#include "common/runtime/workthreadpool.h"
#include "raro1/utlvector.h"

namespace
{
class CNetConnectionWorkItem;

// Every item alive (main thread only): one the pool stopped with never comes back to act, and its
// creator's reference is given up at the network core's shutdown.
CUtlVector< CNetConnectionWorkItem * > &LiveItems()
{
	static CUtlVector< CNetConnectionWorkItem * > s_vecItems;
	return s_vecItems;
}

// Items the pool refused because it has no thread (the system refused the pool's thread): no network
// work of the connection can be queued ahead of them then, so they act from the network core's next
// frame instead, each holding its creator's reference until it has. Main thread only.
CUtlVector< CNetConnectionWorkItem * > &ItemsWithoutThread()
{
	static CUtlVector< CNetConnectionWorkItem * > s_vecItems;
	return s_vecItems;
}

// Passes once or twice through "CNet Encrypt" before it acts on the connection. It holds its
// creator's reference until it has acted.
class CNetConnectionWorkItem : public CWorkItem
{
public:
	CNetConnectionWorkItem( HConnection hConnection, uint8_t cPasses ) : m_hConnection( hConnection ), m_cPasses( cPasses )
	{
		LiveItems().Append( this );
	}
	~CNetConnectionWorkItem() override { LiveItems().FindAndFastRemove( this ); }

	bool ThreadProcess( CWorkThread * ) override { return true; }

	bool DispatchCompletedWorkItem( CJobMgr * ) override
	{
		if ( ++m_nPass < m_cPasses )
		{
			CWorkThreadPool *pPool = CNet::GetWorkThreadPool();
			if ( pPool && pPool->AddWorkItem( this ) )
				return true;
		}
		ActAndRelease();
		return true;
	}

	void ActAndRelease()
	{
		if ( CNetConnection *pNetConnection = CNet::InternalGetNetConnection( m_hConnection ) )
			Act( pNetConnection );
		Release();
	}

protected:
	virtual void Act( CNetConnection *pNetConnection ) = 0;

private:
	HConnection m_hConnection;
	uint8_t m_cPasses;
	uint8_t m_nPass = 0;
};

class CNetConnectionImmediateDisconnectWorkItem : public CNetConnectionWorkItem
{
public:
	explicit CNetConnectionImmediateDisconnectWorkItem( HConnection hConnection ) : CNetConnectionWorkItem( hConnection, 2 ) {}
	const char *GetWorkItemClassName() const override { return "CNetConnectionImmediateDisconnectWorkItem"; }
	const char *GetThreadProcessName() const override { return "CNetConnectionImmediateDisconnectWorkItem::ThreadProcess"; }

private:
	void Act( CNetConnection *pNetConnection ) override { pNetConnection->OnDisconnect( k_EResultOK ); }
};

class CNetConnectionDestroyWorkItem : public CNetConnectionWorkItem
{
public:
	explicit CNetConnectionDestroyWorkItem( HConnection hConnection ) : CNetConnectionWorkItem( hConnection, 2 ) {}
	const char *GetWorkItemClassName() const override { return "CNetConnectionDestroyWorkItem"; }
	const char *GetThreadProcessName() const override { return "CNetConnectionDestroyWorkItem::ThreadProcess"; }

private:
	void Act( CNetConnection *pNetConnection ) override { pNetConnection->RemoveFromTableAndDelete(); }
};

class CNetConnectionAsyncDisconnectWorkItem : public CNetConnectionWorkItem
{
public:
	explicit CNetConnectionAsyncDisconnectWorkItem( HConnection hConnection ) : CNetConnectionWorkItem( hConnection, 2 ) {}
	const char *GetWorkItemClassName() const override { return "CNetConnectionAsyncDisconnectWorkItem"; }
	const char *GetThreadProcessName() const override { return "CNetConnectionAsyncDisconnectWorkItem::ThreadProcess"; }

private:
	void Act( CNetConnection *pNetConnection ) override { pNetConnection->BGracefulShutdown(); }
};

class CNetConnectionOnDisconnectWorkItem : public CNetConnectionWorkItem
{
public:
	CNetConnectionOnDisconnectWorkItem( HConnection hConnection, EResult eResult ) : CNetConnectionWorkItem( hConnection, 1 ), m_eResult( eResult ) {}
	const char *GetWorkItemClassName() const override { return "CNetConnectionOnDisconnectWorkItem"; }
	const char *GetThreadProcessName() const override { return "CNetConnectionOnDisconnectWorkItem::ThreadProcess"; }

private:
	void Act( CNetConnection *pNetConnection ) override { pNetConnection->Disconnect( m_eResult ); }

	EResult m_eResult;
};

// The item owns the creator's reference from here.
bool BQueue( CNetConnectionWorkItem *pItem )
{
	CWorkThreadPool *pPool = CNet::GetWorkThreadPool();
	if ( pPool && pPool->AddWorkItem( pItem ) )
		return true;
	if ( pPool && !pPool->BStopping() )
	{
		ItemsWithoutThread().Append( pItem );
		return true;
	}
	pItem->Release();
	return false;
}
} // namespace

bool BActOnConnectionItemsWithoutThread()
{
	// An item may queue another as it acts: that one waits for the next frame.
	CUtlVector< CNetConnectionWorkItem * > vecItems;
	vecItems.Swap( ItemsWithoutThread() );
	for ( CNetConnectionWorkItem *pItem : vecItems )
		pItem->ActAndRelease();
	return ItemsWithoutThread().Count() > 0;
}

void ReleaseUndispatchedConnectionItems()
{
	ItemsWithoutThread().Purge();
	// Each release deletes its item, which leaves the list.
	CUtlVector< CNetConnectionWorkItem * > vecItems;
	for ( CNetConnectionWorkItem *pItem : LiveItems() )
		vecItems.Append( pItem );
	for ( CNetConnectionWorkItem *pItem : vecItems )
		pItem->Release();
}

int32_t GetLiveConnectionItemCount()
{
	return LiveItems().Count();
}

bool BQueueImmediateDisconnectItem( HConnection hConnection )
{
	return BQueue( new CNetConnectionImmediateDisconnectWorkItem( hConnection ) );
}

bool BQueueDestroyItem( HConnection hConnection )
{
	return BQueue( new CNetConnectionDestroyWorkItem( hConnection ) );
}

bool BQueueAsyncDisconnectItem( HConnection hConnection )
{
	return BQueue( new CNetConnectionAsyncDisconnectWorkItem( hConnection ) );
}

bool BQueueOnDisconnectItem( HConnection hConnection, EResult eResult )
{
	return BQueue( new CNetConnectionOnDisconnectWorkItem( hConnection, eResult ) );
}
