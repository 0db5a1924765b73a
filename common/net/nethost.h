// The base of the listening hosts (TCP and UDP): one bound socket, the socket-owner handle under which
// the network core routes that socket's completions to the host, and the settings every connection the
// host accepts inherits (creation flags and the owner's, TLS and key callbacks). Hosts always run on the
// completion-port manager. A closed host keeps its settings until Shutdown, so it can be initialised
// again with them. Main thread only.
#pragma once

#include <cstdint>

#include "common/net/net.h"
#include "raro1/ipaddress.h"

class CValidator;

class CNetHost
{
public:
	CNetHost() = default;
	// Unregisters the owner handle and closes the socket; the concrete hosts first deal with the
	// connections they accepted.
	virtual ~CNetHost();
	CNetHost( const CNetHost & ) = delete;
	CNetHost &operator=( const CNetHost & ) = delete;

	// The concrete host's start; each calls CNetHost::BInit (defined here) first. False when the bind
	// port is 0 without k_uNetFlagFindAvailPort or no socket could be made; wrong combinations of
	// callbacks and flags assert and are stored as given.
	virtual bool BInit( IConnectionCallback *pConnectionCallback, const CIPAndPort &netadrToBind, uint32_t uNetFlags, INetKeyCallback *pKeyCallback,
		INetSSLConnectionCallback *pSSLCallback ) = 0;
	virtual EConnectionType GetConnectionType() = 0;
	// Reports the host under its run-time class name, with its socket and owner handle.
	virtual void Validate( CValidator &validator, const char *pchName );

	// Unregisters the owner handle and closes the socket; nothing without a socket.
	void CloseSocket();
	// CloseSocket, then forgets the three callbacks.
	void Shutdown();
	// SO_LINGER {on, 0 s}: closing the socket resets the peers. False without a socket.
	bool SetResetOnClose();

	int GetSocket() const { return m_hSocket; }
	HSocketOwner GetSocketOwner() const { return m_hSocketOwner; }
	uint32_t GetNetFlags() const { return m_uNetFlags; }
	const CIPAndPort &GetBindAddress() const { return m_netAdrBind; }
	const CIPAndPort &GetBoundAddress() const { return m_netAdrBound; }
	IConnectionCallback *GetConnectionCallback() const { return m_pConnectionCallback; }
	INetSSLConnectionCallback *GetSSLCallback() const { return m_pSSLCallback; }
	INetKeyCallback *GetKeyCallback() const { return m_pKeyCallback; }

protected:
	int m_hSocket = -1;
	HSocketOwner m_hSocketOwner = INVALID_HSOCKETOWNER;
	uint32_t m_uNetFlags = 0;
	CIPAndPort m_netAdrBind;
	CIPAndPort m_netAdrBound;
	IConnectionCallback *m_pConnectionCallback = nullptr;
	INetSSLConnectionCallback *m_pSSLCallback = nullptr;
	INetKeyCallback *m_pKeyCallback = nullptr;
};
