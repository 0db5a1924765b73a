// The work items of channel encryption on the network core's "CNet Encrypt" pool: the handshake's
// key wrapping, one record's encryption, one record's decryption and the owner's disconnect notice
// queued behind the records. The thread steps touch only their own item (copies of key and data: a
// received packet stays with its holders on the main thread, so a record is decrypted in a copy and
// its plaintext delivered in a packet of its own); every completion first checks that the filter is
// still in its connection's chain and otherwise does nothing. Each item drops its creator's reference
// after it has completed.
#pragma once

#include <cstdint>

#include "common/crypto/cryptokeys.h"
#include "common/net/netconnection.h"
#include "common/netfilter/netfilterhandshake.h"
#include "common/netfilter/netfilterrecord.h"
#include "common/runtime/workthreadpool.h"

class CNetFilterEncryption;

class CNetFilterWorkItem : public CWorkItem
{
public:
	CNetFilterWorkItem( HConnection hConnection, CNetFilterEncryption *pFilter ) : m_hConnection( hConnection ), m_pFilter( pFilter ) {}
	bool DispatchCompletedWorkItem( CJobMgr *pJobMgr ) override;
	// Hands the creator's reference to the pool; false (and the item released) when it did not take it.
	bool BQueue();

protected:
	// The filter is still attached.
	virtual void Complete( CNetFilterEncryption *pFilter ) = 0;

	HConnection m_hConnection;
	CNetFilterEncryption *m_pFilter;
};

class CWorkItemNetEncryptionHandshakeEncrypt final : public CNetFilterWorkItem
{
public:
	CWorkItemNetEncryptionHandshakeEncrypt( HConnection hConnection, CNetFilterEncryption *pFilter, const CRSAPublicKey &publicKey,
		const uint8_t *pubChallenge );
	~CWorkItemNetEncryptionHandshakeEncrypt() override;
	const char *GetWorkItemClassName() const override { return "CWorkItemNetEncryptionHandshakeEncrypt"; }
	const char *GetThreadProcessName() const override { return "CWorkItemNetEncryptionHandshakeEncrypt::ThreadProcess"; }
	bool ThreadProcess( CWorkThread *pThread ) override;

private:
	void Complete( CNetFilterEncryption *pFilter ) override;

	CRSAPublicKey m_PublicKey;
	uint8_t m_rgubChallenge[ k_cubNetFilterChallenge ] = {};
	bool m_bHasChallenge;
	uint8_t m_rgubSessionKey[ k_cubNetFilterSessionKey ] = {};
	std::vector< uint8_t > m_vecResponse;
	bool m_bSuccess = false;
};

class CWorkItemNetFilterEncrypt final : public CNetFilterWorkItem
{
public:
	CWorkItemNetFilterEncrypt( HConnection hConnection, CNetFilterEncryption *pFilter, const void *pubData, uint32_t cubData,
		const uint8_t *pubSessionKey, uint32_t unCounter, bool bAsDatagram );
	~CWorkItemNetFilterEncrypt() override;
	const char *GetWorkItemClassName() const override { return "CWorkItemNetFilterEncrypt"; }
	const char *GetThreadProcessName() const override { return "CWorkItemNetFilterEncrypt::ThreadProcess"; }
	bool ThreadProcess( CWorkThread *pThread ) override;
	void Validate( CValidator &validator, const char *pchName ) override;

	// Null when the encryption failed.
	const uint8_t *PubRecord() const { return m_pubRecord; }
	uint32_t CubRecord() const { return m_cubRecord; }
	bool BAsDatagram() const { return m_bAsDatagram; }

private:
	void Complete( CNetFilterEncryption *pFilter ) override;

	uint8_t *m_pubPlaintext = nullptr;
	uint32_t m_cubPlaintext;
	uint8_t m_rgubSessionKey[ k_cubNetFilterSessionKey ];
	uint32_t m_unCounter;
	bool m_bAsDatagram;
	uint8_t *m_pubRecord = nullptr;
	uint32_t m_cubRecord = 0;
};

class CWorkItemNetFilterDecrypt final : public CNetFilterWorkItem
{
public:
	// Copies the packet's bytes; the packet itself is not kept.
	CWorkItemNetFilterDecrypt( CNetFilterEncryption *pFilter, const CNetPacket *pPacket, const uint8_t *pubSessionKey );
	~CWorkItemNetFilterDecrypt() override;
	const char *GetWorkItemClassName() const override { return "CWorkItemNetFilterDecrypt"; }
	const char *GetThreadProcessName() const override { return "CWorkItemNetFilterDecrypt::ThreadProcess"; }
	bool ThreadProcess( CWorkThread *pThread ) override;
	void Validate( CValidator &validator, const char *pchName ) override;

private:
	void Complete( CNetFilterEncryption *pFilter ) override;

	// The record, decrypted in place; the delivered packet takes the block over.
	uint8_t *m_pubRecord = nullptr;
	uint32_t m_cubRecord;
	uint32_t m_cubPlaintext = 0;
	uint64_t m_ulTraceTag;
	uint8_t m_rgubSessionKey[ k_cubNetFilterSessionKey ];
	uint32_t m_unCounter = 0;
	bool m_bSuccess = false;
};

class CWorkItemNetFilterOnDisconnect final : public CNetFilterWorkItem
{
public:
	CWorkItemNetFilterOnDisconnect( HConnection hConnection, CNetFilterEncryption *pFilter, EResult eResult )
		: CNetFilterWorkItem( hConnection, pFilter ), m_eResult( eResult )
	{
	}
	const char *GetWorkItemClassName() const override { return "CWorkItemNetFilterOnDisconnect"; }
	const char *GetThreadProcessName() const override { return "CWorkItemNetFilterOnDisconnect::ThreadProcess"; }
	bool ThreadProcess( CWorkThread * ) override { return true; }

private:
	void Complete( CNetFilterEncryption *pFilter ) override;

	EResult m_eResult;
};
