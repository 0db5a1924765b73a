// COpenSSLConnection: a TLS or DTLS connection over any byte or datagram transport. The owner hands it
// ciphertext (RecvPkt) and plaintext (BAsyncSend); every piece of OpenSSL work (handshake, records,
// shutdown) runs as a work item on the owner's pool, one run at a time, and every result comes back on
// the owner's thread (the thread that dispatches that pool's completions) through the owner's
// ISSLConnectionCallback. Only lock-free queues, interlocked counters and the lock-free holder of
// wiped plaintext blocks are shared between the two threads; the rest is handed over by the run's
// completion. A stream keeps the memory of its data path warm; an idle connection gives it back
// after a quarter second of frame time. It never touches a socket.
#pragma once

#include <openssl/bio.h>
#include <openssl/types.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "common/jobs/job.h"
#include "common/runtime/scheduledfunction.h"
#include "common/runtime/workthreadpool.h"
#include "common/tls/sslconnection.h"
#include "raro1/refcount.h"
#include "raro1/utlbuffer.h"
#include "raro1/utllinkedlist.h"
#include "raro1/utlstring.h"
#include "raro1/utlvector.h"
#include "zuza0/threadtools_mutex.h"
#include "zuza0/tslist.h"

class CCiphertextCopies;
struct CCiphertextCopyBlock;
class COpenSSLCachedSession;
class COpenSSLContext;
class CParkedRecvBlock;
class CNetPacket;
class CValidator;

class COpenSSLConnection : public CRefCounted<>, public ISSLConnection
{
public:
	// Client: a session (from the context's cache, may be null) is offered when it was made for the same
	// server name (ignoring case); a non-empty server name is sent as SNI and the peer's certificate must
	// match it (a DNS name, or an IP literal). Server: neither is allowed.
	COpenSSLConnection( ISSLConnectionCallback *pCallback, ESSLConnectionType eType, COpenSSLContext *pContext, CWorkThreadPool *pPool,
		COpenSSLCachedSession *pReuseSession, const char *pchTLSServerName );

	int AddRef() override { return CRefCounted::AddRef(); }
	int Release() override { return CRefCounted::Release(); }

	void ClearConnectionCallback( ISSLConnectionCallback *pCallback ) override;
	void SetConnectionCallback( ISSLConnectionCallback *pCallback ) override;
	void BeginHandshake() override;
	void RecvPkt( CNetPacket *pNetPacket ) override;
	bool BAsyncSend( const void *pData, uint32_t cubData ) override;
	bool BAsyncUnbufferedSend( const void *pData, uint32_t cubData, IUnbufferedSendCallback *pCompletion, uint32_t unCookie ) override;
	bool BAsyncSend( CUtlBuffer &buf ) override;
	bool BYieldingWaitForSendsCompleted( CJobMgr *pJobMgr, int64_t cMicroSecTimeout ) override;
	void Shutdown() override;
	ISSLCertificate *GetPeerCertificate() override;

	bool BPeerCertificateVerified() const override { return m_bPeerCertificateVerified.load( std::memory_order_acquire ); }
	bool BShutdownRequested() const override { return m_bShutdownRequested.load( std::memory_order_acquire ); }
	bool BSSLClosed() const override { return m_bSSLClosed.load( std::memory_order_acquire ); }
	EResult GetRunSSLResult() const override { return m_eResultRunSSL.load( std::memory_order_acquire ); }
	const char *GetFailureReason() const override { return GetRunSSLResult() == k_EResultFail ? m_strFailureReason.Get() : ""; }
	int32_t GetSendsPending() const override { return m_cSendsPending.load( std::memory_order_acquire ); }
	bool BRunSSLOutstanding() const override { return m_ulRunSSLQueuedID > m_ulRunSSLCompletedID; }
	COpenSSLContext *GetSSLContext() const override { return m_pSSLContext; }

	// The peer's close_notify was read (whoever started the close); set before the close is reported.
	bool BPeerSentCloseNotify() const { return m_bPeerSentCloseNotify.load( std::memory_order_acquire ); }
	// After the handshake, on the owner's thread.
	bool BConnectionIsInit() const { return m_bConnectionIsInit.load( std::memory_order_acquire ); }
	// The protocol chosen by NPN or else ALPN is exactly "h2".
	bool BIsHTTP2Negotiated();
	// Whether this connection may carry requests for that host.
	bool BMatchesServerName( const char *pchServerName );
	// The session to cache (null when it is not resumable); no reference is added.
	COpenSSLCachedSession *GetCachedSession();
	bool BSessionReused() const;
	const char *GetCipherName() const { return m_pszCipher ? m_pszCipher : ""; }
	int GetCipherBits() const { return m_nCipherBits; }
	// DTLS-SRTP: the negotiated profile and our 30-byte master key and salt for each direction.
	const char *GetSRTPProfile() const { return m_strSRTPPRofileSelected.Get(); }
	const CUtlBuffer &GetSRTPRecvKey() const { return m_bufSRTPRecvKey; }
	const CUtlBuffer &GetSRTPSendKey() const { return m_bufSRTPSendKey; }
	// Client, before the handshake: the certificate must be for this name (a DNS name, or an IP
	// literal matched against the certificate's IP addresses) also when it is not the SNI name, as
	// for a server reached by its address, which is sent no SNI.
	void SetPeerNameToVerify( const char *pchName );
	// The plaintext read chunk (default 65,536); the owner may change it at any time.
	void SetRecvBufferSize( int cubRecvBufferSize ) { m_cubRecvBufferSize.store( cubRecvBufferSize, std::memory_order_relaxed ); }
	int GetRecvBufferSize() const { return m_cubRecvBufferSize.load( std::memory_order_relaxed ); }
	// The capacity the plaintext buffer starts the next run with (owner's thread, between runs).
	int GetDecryptedRecvBufferCapacityForTesting() const { return m_bufDecryptedRecvBuffer.Size(); }
	SSL *GetSSLForTesting() const { return m_pSSL; }

	// Called by the context's verify callbacks on the pool thread.
	bool BHasConnectionCallback() const { return m_pConnectionCallback.load( std::memory_order_acquire ) != nullptr; }
	bool BOwnerVerifiesCertificate( X509 *pCert );

	void Validate( CValidator &validator, const char *pchName ) override;

private:
	friend class CWorkItemRunSSLConnection;

	// Plaintext on its way to the engine; an unbuffered send refers to the caller's bytes.
	struct COutgoingBuffer
	{
		CUtlBuffer m_buf;
		IUnbufferedSendCallback *m_pCompletion = nullptr;
		uint32_t m_unCookie = 0;
		// A block of the engine's own that merged sends are copied into; it stays with the engine.
		bool m_bMergeBlock = false;
		bool BIsUnbufferedSend() const { return m_pCompletion != nullptr; }
	};

	// Received ciphertext on its way to the engine: a packet the connection holds a reference to, or
	// its copy of the bytes of a packet that only lent them.
	struct ReceivedCiphertext_t
	{
		CNetPacket *m_pPacket;
		CCiphertextCopyBlock *m_pCopyBlock;
		const uint8_t *m_pubData;
		uint32_t m_cubData;
	};

	// A job suspended in BYieldingWaitForSendsCompleted and the manager that routes its wake-up.
	struct JobWakeData_t
	{
		JobID_t m_JobID;
		CJobMgr *m_pJobMgr;
	};

	struct HandshakeStats_t
	{
		uint32_t m_cBIOWrites = 0;
		uint64_t m_cubBIOWritten = 0;
		uint32_t m_cBIOReads = 0; // chunks copied
		uint32_t m_cBIOReadCalls = 0;
		uint64_t m_cubBIORead = 0;
		uint32_t m_cHandshakeCalls = 0;
		uint32_t m_cHandshakeErrors = 0;
		uint32_t m_cWantRead = 0;
		uint32_t m_cWantWrite = 0;
	};

	~COpenSSLConnection() override;

	// False after Shutdown (reported once per process), once closed, or after a fatal error.
	bool BAcceptsBufferedSend();
	bool BQueueOutgoing( COutgoingBuffer *pBuf );
	void QueueRunSSL();
	void OnThreadedWorkItemCompleted( uint64_t ulWorkItemID );
	// A buffer for a copied send: a spare one when there is one.
	COutgoingBuffer *NewOutgoingBuffer( uint32_t cubData );
	// A stream keeps the memory its runs use warm; a connection that has stayed idle for a while
	// gives back what goes beyond the sizes it keeps between runs anyway.
	void ReleaseIdleBuffers();
	// Hands every waiting job its completion (timed out while sends are still pending) and stops the
	// wake-up deadline.
	void WakeJobsWaitingOnSends();
	void DeliverDecryptedData();
	void DeliverEncryptedData();
	void ReleaseReceived( const ReceivedCiphertext_t &received );
	ISSLConnectionCallback *Callback() const { return m_pConnectionCallback.load( std::memory_order_acquire ); }
	char RoleChar() const { return m_bServer ? 's' : 'c'; }

	// The pool-thread half (opensslconnection_engine.cpp).
	void ThreadedRunSSL( uint64_t ulWorkItemID );
	void ThreadedTransferWorkToThread( bool bTransferSends );
	void ThreadedPerformInitialHandshake();
	void ThreadedPerformRead();
	void ThreadedPerformWrite();
	void ThreadedDrainCiphertext();
	void ThreadedExtractSRTPKeys();
	COutgoingBuffer *ThreadedTakeMergeBlock();
	void ThreadedRecycleMergeBlock( COutgoingBuffer *pBlock );
	// True for a fatal error (logged, run result set to failure).
	bool ThreadedHandleSSLResult( int nResult );
	// Room for at least cubFreeNeeded more bytes, and for all that cubPending bytes of ciphertext can
	// decrypt to within the run's limit.
	void GrowDecryptedRecvBuffer( int cubFreeNeeded, int cubPending );

	// The two BIOs: the read side takes ciphertext from m_listThreadPacketsToRead, the write side
	// appends it to m_bufEncryptedSendBuffer.
	struct ReadBIORecord_t
	{
		COpenSSLConnection *m_pOwner;
		int m_Num; // bytes of the head packet already consumed
	};
	static BIO_METHOD *GetReadBIOMethod();
	static BIO_METHOD *GetWriteBIOMethod();
	static int ReadBIORead( BIO *pBIO, char *pchOut, int cubOut );
	static long ReadBIOCtrl( BIO *pBIO, int nCmd, long nNum, void *pPtr );
	static int ReadBIODestroy( BIO *pBIO );
	static int WriteBIOWrite( BIO *pBIO, const char *pchData, int cubData );

	COpenSSLContext *m_pSSLContext;
	std::atomic< ISSLConnectionCallback * > m_pConnectionCallback;
	// Held through the owner's certificate check on a pool thread, and by ClearConnectionCallback: an
	// owner that lets go and then ends never ends under its own check.
	CThreadMutex m_VerifyMutex;
	CWorkThreadPool *m_pWorkThreadPool;
	CSmartPtr< COpenSSLCachedSession > m_pClientSession;
	std::atomic< int32_t > m_cRunSSLRequests{ 0 };
	bool m_bServer;
	bool m_bDTLS;
	bool m_bRunSSLStarted = false;
	std::atomic< bool > m_bConnectionIsInit{ false };
	bool m_bHandshakeCompleteReported = false;
	std::atomic< bool > m_bPeerCertificateVerified{ false };
	std::atomic< bool > m_bShutdownRequested{ false };
	std::atomic< bool > m_bSSLClosed{ false };
	std::atomic< bool > m_bPeerSentCloseNotify{ false };
	bool m_bShutdownCompleteReported = false;
	bool m_bFailureReported = false;
	bool m_bUseSRTP;
	CUtlString m_strSRTPPRofileSelected;
	bool m_bSentServerName = false;
	CUtlBuffer m_bufSRTPRecvKey;
	CUtlBuffer m_bufSRTPSendKey;
	char *m_pszCipher = nullptr;
	int m_nCipherBits = 0;
	std::atomic< int32_t > m_cSendsToEncrypt{ 0 };
	std::atomic< int32_t > m_cSendsPending{ 0 };
	CTSQueue< COutgoingBuffer * > m_queueOutgoing;
	std::atomic< int32_t > m_cQueueOutgoing{ 0 };
	CTSQueue< ReceivedCiphertext_t > m_queueReceived;
	std::atomic< int32_t > m_cQueueReceived{ 0 };
	CTSQueue< ReceivedCiphertext_t > m_queueRelease;
	std::atomic< int32_t > m_cQueueRelease{ 0 };
	CTSQueue< COutgoingBuffer * > m_queueCompletedUnbuffered;
	std::atomic< int32_t > m_cQueueCompletedUnbuffered{ 0 };
	// Buffered sends done with during a run (written, or merged into a block): the completion frees
	// them on the owner's thread, which allocated them.
	CUtlVector< COutgoingBuffer * > m_vecThreadSpentOutgoing;
	// Merge blocks kept for the next merged writes; they stay on the pool side.
	CUtlVector< COutgoingBuffer * > m_vecThreadSpareMergeBlocks;
	CUtlLinkedList< COutgoingBuffer * > m_listThreadBufDataToWrite;
	CUtlLinkedList< ReceivedCiphertext_t > m_listThreadPacketsToRead;
	// Owner's thread only.
	std::unique_ptr< CCiphertextCopies > m_pCiphertextCopies;
	uint32_t m_unThreadBytesToRead = 0;
	HandshakeStats_t m_stats;
	int m_nWritesPendingInEncryptedBuffer = 0;
	std::atomic< int > m_cubRecvBufferSize{ 65536 };
	CUtlBuffer m_bufEncryptedSendBuffer;
	CUtlVector< uint32_t > m_vecEncryptedSendBufferIndividualLengths;
	CUtlBuffer m_bufDecryptedRecvBuffer;
	CUtlVector< uint32_t > m_vecDecryptedRecvBufferIndividualEnds;
	// Where the zeroing items leave delivered blocks for later runs.
	CParkedRecvBlock *m_pParkedRecvBlock;
	// Owner's thread only: written buffered sends kept for the next ones.
	CUtlVector< COutgoingBuffer * > m_vecSpareOutgoing;
	int64_t m_cubSpareOutgoing = 0;
	CScheduledFunction< COpenSSLConnection > m_funcReleaseIdleBuffers;
	// Owner's thread only: the jobs waiting for the sends, and the deadline that wakes them.
	CUtlLinkedList< JobWakeData_t > m_listJobsToWakeOnSendsComplete;
	CScheduledFunction< COpenSSLConnection > m_funcWakeJobsWaitingOnSends;
	// Reports, as a finished run would, a run the pool refused for want of a thread.
	CScheduledFunction< COpenSSLConnection > m_funcReportRunWithoutThread;
	void ReportRunWithoutThread();
	// The last run queued when the connection last went idle.
	uint64_t m_ulRunSSLQueuedIDAtIdle = 0;
	std::atomic< EResult > m_eResultRunSSL{ k_EResultOK };
	// Written on the pool thread before m_eResultRunSSL turns k_EResultFail, never after.
	CUtlString m_strFailureReason;
	SSL *m_pSSL = nullptr;
	BIO *m_pReadBIO = nullptr;
	BIO *m_pWriteBIO = nullptr;
	uint64_t m_ulRunSSLQueuedID = 0;
	uint64_t m_ulRunSSLCompletedID = 0;
};

// The key and salt lengths of an SRTP protection profile; false (after an assertion) for one we do not know.
bool GetSRTPKeyAndSaltLengths( const char *pchProfile, int *pcubKey, int *pcubSalt );
