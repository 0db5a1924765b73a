// The work items that carry a connection's disconnect requests through the network core's "CNet
// Encrypt" pool. That pool has one worker and hands completions back in queue order, so an item acts
// only after every network work item (TLS, channel encryption) queued for the connection before it.
// Each looks its connection up by handle when it acts; a connection gone meanwhile is skipped. Main
// thread only. Each answers false when the pool is stopping or gone (nothing was queued); one the pool
// refuses for want of a thread (the system refused it) acts from the network core's next frame.
#pragma once

#include "common/net/net.h"

// Two passes through the pool, then the connection's OnDisconnect( EResult 1 ).
bool BQueueImmediateDisconnectItem( HConnection hConnection );
// Two passes, then the connection's RemoveFromTableAndDelete.
bool BQueueDestroyItem( HConnection hConnection );
// Two passes, then the connection's BGracefulShutdown (the last step of an orderly close).
bool BQueueAsyncDisconnectItem( HConnection hConnection );
// One pass, then the connection's Disconnect( eResult ).
bool BQueueOnDisconnectItem( HConnection hConnection, EResult eResult );

// The network core's frame: the items that found no thread act now. True when more wait.
bool BActOnConnectionItemsWithoutThread();

// After the pool is gone (the network core's shutdown): the items it stopped with, still queued or
// never dispatched, are freed without acting.
void ReleaseUndispatchedConnectionItems();
// Items created and not yet freed.
int32_t GetLiveConnectionItemCount();
