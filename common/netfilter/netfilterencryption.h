// Channel encryption of a message connection (flag k_uNetFlagEncrypted), client side. The filter
// answers the host's encryption request with a fresh session key wrapped under the universe's public
// key, waits for the host's result and from then on turns every outgoing message into one record and
// every incoming record back into a message. The RSA wrapping and the record work run as work items
// on the network core's "CNet Encrypt" pool (one worker, completions in queue order), so records leave
// in counter order and arrive in order, and a disconnect reaches the owner after the records queued
// before it. The host side of the handshake is not implemented. Main thread only.
#pragma once

#include <cstdint>

#include "common/net/netfilter.h"
#include "common/netfilter/netfilterhandshake.h"
#include "common/netfilter/netfilterrecord.h"
#include "raro1/utllinkedlist.h"

class CWorkItemNetFilterEncrypt;

// The handshake's silence limit; every handshake message restarts it.
constexpr int64_t k_cMicroSecNetFilterHandshakeTimeout = 20000000;
// Records wait in polling mode while the transport holds at least this many unsent bytes.
constexpr int32_t k_cubNetFilterSendBlockedThreshold = 10485760;

class CNetFilterEncryption : public CNetFilter
{
public:
	CNetFilterEncryption();
	// Frees the held records (the session key is wiped), then the base.
	~CNetFilterEncryption() override;

	void OnConnectCompleted( HConnection hConnection ) override;
	void OnConnectFailed( HConnection hConnection, EResult eResult, uint64_t ulExtended ) override;
	void OnDisconnect( HConnection hConnection, EResult eResult ) override;
	void RecvPkt( CNetPacket *pPacket ) override;
	void OnIncomingConnectionEstablished( HConnection hConnection, const CIPAndPort &adrRemote, const CIPAndPort &adrLocal ) override;

	bool BFilterOutgoing( const void *pubData, uint32_t cubData, bool bAsDatagram ) override;
	bool BPollSends() override;
	const char *GetFilterName() override { return "Encryption"; }
	void BeginHostHandshake() override;
	bool BOnWakeUp() override;
	void FailHandshake( EResult eResult, uint64_t ulExtended ) override;

	// Completions of the work items (main thread).
	void OnHandshakeResponseReady( bool bSuccess, const uint8_t *pubSessionKey, const uint8_t *pubResponse, uint32_t cubResponse );
	void OnRecordEncrypted( CWorkItemNetFilterEncrypt *pWorkItem );
	// pPacket (the plaintext) is null on failure.
	void OnRecordDecrypted( CNetPacket *pPacket, bool bSuccess, uint32_t unCounter );
	void OnDisconnectAfterRecords( HConnection hConnection, EResult eResult );

	bool BBroken() const { return m_bBroken; }
	int32_t GetDecryptFailures() const { return m_cDecryptFailures; }
	uint32_t GetSendCounter() const { return m_unSendCounter; }
	int32_t GetPendingSendCount() const { return m_listPendingSends.Count(); }
	const uint8_t *GetSessionKeyForTesting() const { return m_rgubSessionKey; }
	CNetFilterRecordSequence &GetRecvSequenceForTesting() { return m_RecvSequence; }
	void SetSendCounterForTesting( uint32_t unCounter ) { m_unSendCounter = unCounter; }
	// Handshake time-outs of the whole process.
	static int64_t GetHandshakeTimeoutCount();

private:
	void HandleHandshakeMessage( CNetPacket *pPacket );
	// Handshake messages reach client connections only; a host one fails the handshake.
	bool BClientOrFail();
	void OnEncryptRequest( const NetFilterEncryptRequest_t &request, bool bHasChallenge );
	void OnEncryptResult( uint32_t eResult );
	bool BSendRecord( CWorkItemNetFilterEncrypt *pWorkItem );
	void EndOnRecordFailure();

	uint8_t m_rgubSessionKey[ k_cubNetFilterSessionKey ];
	uint32_t m_unSendCounter = 0;
	int32_t m_cDecryptFailures = 0;
	bool m_bBroken = false;
	// The response of the latest request went out; a result before it is out of turn.
	bool m_bResponseSent = false;
	CNetFilterRecordSequence m_RecvSequence;
	CUtlLinkedList< CWorkItemNetFilterEncrypt * > m_listPendingSends;
};

// Whether pFilter is still in the chain of the connection behind hConnection.
bool BNetFilterStillAttached( HConnection hConnection, const CNetFilter *pFilter );

// Makes the network core give every k_uNetFlagEncrypted connection a CNetFilterEncryption.
void InstallNetFilterEncryption();
