// The socket owners (listening hosts, UDP sockets) by handle, so that a completion finds its owner
// even after the owner is gone; and the error tests the transports ask of socket errors.
#include <cerrno>

#include "common/net/net.h"
#include "zuza0/dbg.h"

// Keeps two process-wide maps from owner handle to callback pointer, one for UDP sockets and one
// for TCP hosts, filled and read through shared templates. An owner registers, is looked up by
// handle, and must be unregistered before its callback is destroyed, since the maps hold plain
// pointers. The error tests at the end use no map.
CUtlHashMap< HSocketOwner, IUDPSocketCallback * > CNet::sm_mapUDPSocketOwnerCallback;
CUtlHashMap< HSocketOwner, ITCPHostCallback * > CNet::sm_mapTCPSocketOwnerCallback;

namespace
{
template < class T >
bool BRegisterOwner( CUtlHashMap< HSocketOwner, T * > &map, HSocketOwner hSocketOwner, T *pvCallback )
{
	Assert( 0 != hSocketOwner );
	Assert( pvCallback != NULL );
	const int iCur = map.Find( hSocketOwner );
	// A handle already present keeps its entry and the call returns false, so changing a callback
	// takes UnregisterSocketOwner first.
	if ( iCur != map.InvalidIndex() )
	{
		T *pvCallbackCur = map[ iCur ];
		Assert( !pvCallbackCur );
		return false;
	}
	map.InsertOrReplace( hSocketOwner, pvCallback );
	return true;
}

template < class T >
T *FindOwner( const CUtlHashMap< HSocketOwner, T * > &map, HSocketOwner hSocketOwner )
{
	Assert( 0 != hSocketOwner );
	const int iCur = map.Find( hSocketOwner );
	// Null means the handle was not registered or has been removed, so callers check before
	// calling through it.
	return iCur == map.InvalidIndex() ? nullptr : map[ iCur ];
}
} // namespace

bool CNet::RegisterUDPSocketCallback( HSocketOwner hSocketOwner, IUDPSocketCallback *pCallback )
{
	return BRegisterOwner( sm_mapUDPSocketOwnerCallback, hSocketOwner, pCallback );
}

bool CNet::RegisterTCPHostCallback( HSocketOwner hSocketOwner, ITCPHostCallback *pCallback )
{
	return BRegisterOwner( sm_mapTCPSocketOwnerCallback, hSocketOwner, pCallback );
}

IUDPSocketCallback *CNet::GetUDPSocketCallback( HSocketOwner hSocketOwner )
{
	return FindOwner( sm_mapUDPSocketOwnerCallback, hSocketOwner );
}

ITCPHostCallback *CNet::GetTCPHostCallback( HSocketOwner hSocketOwner )
{
	return FindOwner( sm_mapTCPSocketOwnerCallback, hSocketOwner );
}

void CNet::UnregisterSocketOwner( HSocketOwner hSocketOwner )
{
	Assert( 0 != hSocketOwner );
	// Both removals run before the assert, as the caller doesn't say which kind of owner it has.
	const bool pvCallbackUDPCur = sm_mapUDPSocketOwnerCallback.Remove( hSocketOwner );
	const bool pvCallbackTCPCur = sm_mapTCPSocketOwnerCallback.Remove( hSocketOwner );
	Assert( pvCallbackUDPCur || pvCallbackTCPCur );
}

bool CNet::BIsUDPSocketGoneError( int nError )
{
	return nError == ENOTSOCK || nError == EPIPE;
}

bool CNet::BIsTCPSocketGoneError( int nError )
{
	return nError == ENOTSOCK || nError == EPIPE;
}

bool CNet::BIsConnectionResetError( int nError )
{
	// Disjoint from the gone tests: ECONNRESET is true here but false in BIsTCPSocketGoneError.
	return nError == ENETRESET || nError == ECONNABORTED || nError == ECONNRESET;
}
