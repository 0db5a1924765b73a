// The base of a channel filter: an object that sits between a connection and its owner, takes the
// owner's callback's place on the connection and forwards what the owner should see. Filters form a
// chain on the connection (the head is the connection's callback); the connection owns them and
// deletes them with itself. This base holds the chain links, the replaced callback, the handshake
// state and the wake-up entry; a concrete filter (channel encryption) supplies the handshake, the
// outgoing path and the time-out. Main thread only.
#pragma once

#include <cstdint>

#include "common/net/netconnection.h"

class CNetFilter : public IConnectionCallback
{
public:
	enum EHandshakeState : int32_t
	{
		k_EHandshakeStateNotStarted = 0,
		k_EHandshakeStateInProgress = 1,
		k_EHandshakeStateComplete = 2,
		k_EHandshakeStateFailed = 3,
	};

	CNetFilter() = default;
	// Removes the wake-up entry and, while the filter still stands in for a callback, gives the
	// connection that callback back.
	virtual ~CNetFilter();
	CNetFilter( const CNetFilter & ) = delete;
	CNetFilter &operator=( const CNetFilter & ) = delete;

	// Filters are never attached to listening handles.
	bool BOnIncomingConnection( const CIPAndPort &, const CIPAndPort & ) override;

	// Puts the filter in front of the connection's current callback. The connection links it into
	// its chain (CNetConnection::AddNetFilter).
	virtual void Attach( CNetConnection *pNetConnection );
	// Gives the connection back the callback the filter replaced.
	void Detach();

	// An outgoing message after the handshake; what reaches the transport is the filter's business.
	virtual bool BFilterOutgoing( const void *pubData, uint32_t cubData, bool bAsDatagram ) = 0;
	// Sends held back under send pressure, from the transport's poll step; true when any went out.
	virtual bool BPollSends() { return false; }
	virtual const char *GetFilterName() = 0;
	virtual void BeginHostHandshake() = 0;
	// The connection's wake-up time came; true when the filter is fine.
	virtual bool BOnWakeUp() = 0;
	virtual void FailHandshake( EResult eResult, uint64_t ulExtended ) = 0;

	// A wake-up of the connection at usecTime (frame clock) unless one is set; ClearWakeUp removes it.
	void SetWakeUpTime( int64_t usecTime );
	void ClearWakeUp();

	CNetConnection *GetNetConnection() const { return m_pNetConnection; }
	CNetFilter *GetNextFilter() const { return m_pNextFilter; }
	void SetNextFilter( CNetFilter *pNext ) { m_pNextFilter = pNext; }
	IConnectionCallback *GetConnectionCallbackOrig() const { return m_pConnectionCallbackOrig; }
	void SetConnectionCallbackOrig( IConnectionCallback *pCallback ) { m_pConnectionCallbackOrig = pCallback; }
	EHandshakeState GetHandshakeState() const { return m_EHandshakeState; }
	bool BHandshakeComplete() const { return m_EHandshakeState == k_EHandshakeStateComplete; }

protected:
	CNetConnection *m_pNetConnection = nullptr;
	CNetFilter *m_pNextFilter = nullptr;
	IConnectionCallback *m_pConnectionCallbackOrig = nullptr;
	EHandshakeState m_EHandshakeState = k_EHandshakeStateNotStarted;
	// The wake-up list index + 1; 0 when none (index 0 is a valid entry).
	uint32_t m_hWakeUp = 0;
};
