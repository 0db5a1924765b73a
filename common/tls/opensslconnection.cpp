// The owner's half of a TLS connection: construction, the calls an owner makes, queuing runs on the
// pool, and delivering each run's results through the callback when its work item completes.
#include "common/tls/opensslconnection.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>

#include "common/crypto/cryptomemory.h"
#include "common/crypto/opensslsetup.h"
#include "common/jobs/jobmgr.h"
#include "common/net/net.h"
#include "common/net/netpacket.h"
#include "common/tls/openssl_internal.h"
#include "common/tls/opensslcachedsession.h"
#include "common/tls/opensslciphertextcopies_internal.h"
#include "common/tls/opensslcertificate.h"
#include "common/tls/opensslcontext.h"
#include "common/tls/opensslrecvblock_internal.h"
#include "zuza0/dbg.h"
#include "zuza0/qprof.h"
#include "zuza0/validator.h"

namespace
{
// The largest piece of ciphertext handed to the transport at once.
constexpr int k_cubMaxEncryptedPiece = 10485760;
// Length and end vectors keep their memory up to this many entries between runs.
constexpr int k_cMaxKeptVectorEntries = 20;
// The vector of spent sends keeps room for a stream of small sends' worth between runs.
constexpr int k_cMaxKeptSpentEntries = 1024;
// Written sends kept for reuse, in bytes of capacity.
constexpr int64_t k_cubMaxSpareOutgoing = 8388608;
// Frame time a connection stays idle before it gives back the memory it kept warm.
constexpr int64_t k_cMicroSecIdleBeforeRelease = 250000;

// Text that parses as an IPv4 or IPv6 address.
bool BIsIPLiteral( const char *pchName )
{
	unsigned char rgubAddress[ 16 ];
	return inet_pton( AF_INET, pchName, rgubAddress ) == 1 || inet_pton( AF_INET6, pchName, rgubAddress ) == 1;
}

// Frees what the pointers point at and the vector's own memory.
template < class T >
void DeleteAndPurge( CUtlVector< T * > &vec )
{
	for ( T *p : vec )
		delete p;
	vec.Purge();
}

std::atomic< bool > s_bReportedSendAfterShutdown{ false };
std::atomic< bool > s_bReportedUnbufferedSendAfterShutdown{ false };
} // namespace

// A run of the connection's OpenSSL work on a pool thread; holds one reference to the connection.
class CWorkItemRunSSLConnection : public CWorkItem
{
public:
	explicit CWorkItemRunSSLConnection( COpenSSLConnection *pConnection ) : m_pConnection( pConnection ) { m_pConnection->AddRef(); }
	~CWorkItemRunSSLConnection() override { m_pConnection->Release(); }

	const char *GetWorkItemClassName() const override { return "CWorkItemRunSSLConnection"; }
	const char *GetThreadProcessName() const override { return "CWorkItemRunSSLConnection::ThreadProcess"; }
	bool ThreadProcess( CWorkThread * ) override
	{
		m_pConnection->ThreadedRunSSL( GetSequenceNumber() );
		ERR_clear_error();
		return true;
	}
	bool DispatchCompletedWorkItem( CJobMgr * ) override
	{
		m_pConnection->OnThreadedWorkItemCompleted( GetSequenceNumber() );
		Release();
		return true;
	}
	void Validate( CValidator &validator, const char *pchName ) override
	{
		validator.Push( "CWorkItemRunSSLConnection", this, pchName );
		validator.Pop();
	}

private:
	COpenSSLConnection *m_pConnection;
};

namespace
{
// Takes a buffer of received plaintext off the owner's thread and wipes it; then frees it, or parks it
// for the connection's next run when one is given to park at.
class CWorkItemZeroAndFreeBuffer : public CWorkItem
{
public:
	CWorkItemZeroAndFreeBuffer( CUtlBuffer *pBuf, CParkedRecvBlock *pParkAt ) : m_pBuf( pBuf ), m_pParkAt( pParkAt ) {}
	// An item dropped unprocessed (its pool went first) still wipes what it holds.
	~CWorkItemZeroAndFreeBuffer() override
	{
		if ( m_pBuf && m_pBuf->TellPut() > 0 )
			CryptoWipe( m_pBuf->Base(), ( size_t )m_pBuf->TellPut() );
		delete m_pBuf;
	}

	const char *GetWorkItemClassName() const override { return "CWorkItemZeroAndFreeBuffer"; }
	const char *GetThreadProcessName() const override { return "CWorkItemZeroAndFreeBuffer::ThreadProcess"; }
	bool ThreadProcess( CWorkThread * ) override
	{
		CQProfScope scope( "CWorkItemZeroAndFreeBuffer - SecureZeroMemory+delete", k_nBudgetGroupTLS );
		ZeroAndFree();
		return true;
	}
	// Nobody waits for it: the pool holds the only reference once it is queued.
	bool DispatchCompletedWorkItem( CJobMgr * ) override { return true; }
	void Validate( CValidator &validator, const char *pchName ) override
	{
		validator.Push( "CWorkItemZeroAndFreeBuffer", this, pchName );
		if ( m_pBuf )
		{
			validator.ClaimMemory( m_pBuf );
			if ( m_pBuf->Base() )
				validator.ClaimMemory( m_pBuf->Base() );
		}
		validator.Pop();
	}

	void ZeroAndFree()
	{
		if ( m_pBuf && m_pBuf->TellPut() > 0 )
			CryptoWipe( m_pBuf->Base(), ( size_t )m_pBuf->TellPut() );
		if ( m_pBuf && m_pParkAt.IsValid() )
			m_pParkAt->Park( m_pBuf );
		else
			delete m_pBuf;
		m_pBuf = nullptr;
	}

private:
	CUtlBuffer *m_pBuf;
	CSmartPtr< CParkedRecvBlock > m_pParkAt;
};
} // namespace

COpenSSLConnection::COpenSSLConnection( ISSLConnectionCallback *pCallback, ESSLConnectionType eType, COpenSSLContext *pContext, CWorkThreadPool *pPool,
	COpenSSLCachedSession *pReuseSession, const char *pchTLSServerName )
	: m_pSSLContext( pContext ), m_pConnectionCallback( pCallback ), m_pWorkThreadPool( pPool ), m_bServer( BIsServerSSLConnectionType( eType ) ),
	  m_bDTLS( BIsDTLSConnectionType( eType ) ), m_bUseSRTP( pContext->BSRTPEnabled() ),
	  m_pCiphertextCopies( new CCiphertextCopies ), m_pParkedRecvBlock( new CParkedRecvBlock ), m_funcReleaseIdleBuffers( this, &COpenSSLConnection::ReleaseIdleBuffers ),
	  m_funcWakeJobsWaitingOnSends( this, &COpenSSLConnection::WakeJobsWaitingOnSends ),
	  m_funcReportRunWithoutThread( this, &COpenSSLConnection::ReportRunWithoutThread )
{
	m_pSSLContext->AddRef();
	m_pSSL = SSL_new( pContext->GetSSLCtx() );
	SSL_set_ex_data( m_pSSL, GetOpenSSLContextExDataIndex(), pContext );
	SSL_set_ex_data( m_pSSL, GetOpenSSLConnectionExDataIndex(), this );

	m_pReadBIO = BIO_new( GetReadBIOMethod() );
	BIO_set_data( m_pReadBIO, new ReadBIORecord_t{ this, 0 } );
	m_pWriteBIO = BIO_new( GetWriteBIOMethod() );
	BIO_set_data( m_pWriteBIO, this );
	SSL_set_bio( m_pSSL, m_pReadBIO, m_pWriteBIO );

	if ( m_bServer )
	{
		Assert( pReuseSession == NULL );
		Assert( pchTLSServerName == NULL );
		SSL_set_accept_state( m_pSSL );
	}
	else
	{
		if ( pReuseSession && pReuseSession->BMatchesHostname( pchTLSServerName ) && pReuseSession->ApplyToSSL( m_pSSL ) )
			m_pClientSession = pReuseSession;
		if ( pchTLSServerName && *pchTLSServerName )
		{
			m_bSentServerName = true;
			SSL_set_tlsext_host_name( m_pSSL, pchTLSServerName );
			// The name is checked against the peer's certificate, not only sent.
			SetPeerNameToVerify( pchTLSServerName );
		}
		SSL_set_connect_state( m_pSSL );
	}
	ERR_clear_error();
}

COpenSSLConnection::~COpenSSLConnection()
{
	// A job still waiting for the sends would otherwise wait for a connection that is gone.
	WakeJobsWaitingOnSends();
	SSL_free( m_pSSL );
	m_pSSL = nullptr;
	m_pSSLContext->Release();

	ReceivedCiphertext_t received;
	while ( m_queueReceived.PopItem( &received ) )
		ReleaseReceived( received );
	for ( int i = m_listThreadPacketsToRead.Head(); i != m_listThreadPacketsToRead.InvalidIndex(); i = m_listThreadPacketsToRead.Next( i ) )
		ReleaseReceived( m_listThreadPacketsToRead[ i ] );
	while ( m_queueRelease.PopItem( &received ) )
		ReleaseReceived( received );

	COutgoingBuffer *pBuf = nullptr;
	auto cancel = []( COutgoingBuffer *pOutgoing ) {
		if ( pOutgoing->BIsUnbufferedSend() )
			pOutgoing->m_pCompletion->OnUnbufferedSendCompleted( pOutgoing->m_unCookie, k_EResultCancelled, pOutgoing->m_buf.Base() );
		delete pOutgoing;
	};
	while ( m_queueOutgoing.PopItem( &pBuf ) )
		cancel( pBuf );
	for ( int i = m_listThreadBufDataToWrite.Head(); i != m_listThreadBufDataToWrite.InvalidIndex(); i = m_listThreadBufDataToWrite.Next( i ) )
		cancel( m_listThreadBufDataToWrite[ i ] );
	while ( m_queueCompletedUnbuffered.PopItem( &pBuf ) )
	{
		pBuf->m_pCompletion->OnUnbufferedSendCompleted( pBuf->m_unCookie, k_EResultOK, pBuf->m_buf.Base() );
		delete pBuf;
	}
	DeleteAndPurge( m_vecThreadSpentOutgoing );
	DeleteAndPurge( m_vecThreadSpareMergeBlocks );
	DeleteAndPurge( m_vecSpareOutgoing );

	if ( m_bufDecryptedRecvBuffer.TellPut() > 0 )
		CryptoWipe( m_bufDecryptedRecvBuffer.Base(), ( size_t )m_bufDecryptedRecvBuffer.TellPut() );
	m_pParkedRecvBlock->Close();
	m_pParkedRecvBlock->Release();
	for ( CUtlBuffer *pKey : { &m_bufSRTPRecvKey, &m_bufSRTPSendKey } )
	{
		if ( pKey->TellPut() > 0 )
			CryptoWipe( pKey->Base(), ( size_t )pKey->TellPut() );
	}
	delete[] m_pszCipher;
}

void COpenSSLConnection::ClearConnectionCallback( ISSLConnectionCallback *pCallback )
{
	ISSLConnectionCallback *pCurrent = Callback();
	AssertMsg( pCallback == pCurrent || pCurrent == NULL, "pCallback == m_pConnectionCallback || m_pConnectionCallback == NULL" );
	// Waits for a check under way on a pool thread: the owner may be deleted as soon as this returns.
	m_VerifyMutex.Lock();
	m_pConnectionCallback.store( nullptr, std::memory_order_release );
	m_VerifyMutex.Unlock();
}

void COpenSSLConnection::SetConnectionCallback( ISSLConnectionCallback *pCallback )
{
	AssertMsg( Callback() == NULL, "m_pConnectionCallback == NULL" );
	m_pConnectionCallback.store( pCallback, std::memory_order_release );
}

void COpenSSLConnection::BeginHandshake()
{
	Assert( !m_bConnectionIsInit );
	QueueRunSSL();
}

void COpenSSLConnection::RecvPkt( CNetPacket *pNetPacket )
{
	if ( BShutdownRequested() || BSSLClosed() )
		return;
	Assert( pNetPacket->CubData() > 0 );
	if ( pNetPacket->CubData() == 0 )
		return;
	// The transport may reuse lent bytes once this returns: they are copied into a block of ours (or,
	// too big for one, by the packet itself when it gets its second reference).
	ReceivedCiphertext_t received{ nullptr, nullptr, nullptr, pNetPacket->CubData() };
	if ( !pNetPacket->BOwnsData() )
		received.m_pCopyBlock = m_pCiphertextCopies->Copy( pNetPacket->PubData(), pNetPacket->CubData(), &received.m_pubData );
	if ( !received.m_pCopyBlock )
	{
		pNetPacket->AddRef();
		received.m_pPacket = pNetPacket;
		received.m_pubData = pNetPacket->PubData();
	}
	m_queueReceived.PushItem( received );
	m_cQueueReceived.fetch_add( 1, std::memory_order_acq_rel );
	QueueRunSSL();
}

bool COpenSSLConnection::BQueueOutgoing( COutgoingBuffer *pBuf )
{
	m_cSendsToEncrypt.fetch_add( 1, std::memory_order_acq_rel );
	m_cSendsPending.fetch_add( 1, std::memory_order_acq_rel );
	m_queueOutgoing.PushItem( pBuf );
	m_cQueueOutgoing.fetch_add( 1, std::memory_order_acq_rel );
	QueueRunSSL();
	return true;
}

bool COpenSSLConnection::BAcceptsBufferedSend()
{
	if ( BShutdownRequested() )
	{
		if ( !s_bReportedSendAfterShutdown.exchange( true ) )
			AssertMsg( false, "COpenSSLConnection(%c%p) BAsyncSend after shutdown", RoleChar(), this );
		return false;
	}
	// After a fatal error nothing is written any more: say so instead of keeping the bytes.
	return !BSSLClosed() && GetRunSSLResult() == k_EResultOK;
}

bool COpenSSLConnection::BAsyncSend( const void *pData, uint32_t cubData )
{
	if ( !BAcceptsBufferedSend() )
		return false;
	// The engine cannot write an empty record; there is nothing to send.
	if ( cubData == 0 )
		return true;
	COutgoingBuffer *pBuf = NewOutgoingBuffer( cubData );
	pBuf->m_buf.Put( pData, ( int )cubData );
	return BQueueOutgoing( pBuf );
}

COpenSSLConnection::COutgoingBuffer *COpenSSLConnection::NewOutgoingBuffer( uint32_t cubData )
{
	const int cSpare = m_vecSpareOutgoing.Count();
	if ( cSpare == 0 )
	{
		COutgoingBuffer *pBuf = new COutgoingBuffer;
		pBuf->m_buf.EnsureCapacity( ( int )cubData );
		return pBuf;
	}
	COutgoingBuffer *pBuf = m_vecSpareOutgoing[ cSpare - 1 ];
	m_vecSpareOutgoing.Remove( cSpare - 1 );
	m_cubSpareOutgoing -= pBuf->m_buf.Size();
	if ( pBuf->m_buf.Size() < ( int )cubData )
	{
		pBuf->m_buf.Purge();
		pBuf->m_buf.EnsureCapacity( ( int )cubData );
	}
	return pBuf;
}

bool COpenSSLConnection::BAsyncSend( CUtlBuffer &buf )
{
	if ( !BAcceptsBufferedSend() )
		return false;
	COutgoingBuffer *pBuf = new COutgoingBuffer;
	pBuf->m_buf.MoveFrom( buf );
	if ( pBuf->m_buf.TellPut() == 0 )
	{
		delete pBuf;
		return true;
	}
	return BQueueOutgoing( pBuf );
}

bool COpenSSLConnection::BAsyncUnbufferedSend( const void *pData, uint32_t cubData, IUnbufferedSendCallback *pCompletion, uint32_t unCookie )
{
	Assert( pCompletion );
	if ( !pCompletion )
		return BAsyncSend( pData, cubData );

	bool bRefused = false;
	if ( BShutdownRequested() )
	{
		if ( !s_bReportedUnbufferedSendAfterShutdown.exchange( true ) )
			AssertMsg( false, "COpenSSLConnection(%c%p) BAsyncUnbufferedSend after shutdown", RoleChar(), this );
		bRefused = true;
	}
	bRefused = bRefused || BSSLClosed() || GetRunSSLResult() != k_EResultOK;
	if ( bRefused || cubData == 0 )
	{
		pCompletion->OnUnbufferedSendCompleted( unCookie, bRefused ? k_EResultIOFailure : k_EResultOK, pData );
		return !bRefused;
	}
	COutgoingBuffer *pBuf = new COutgoingBuffer;
	pBuf->m_buf.SetReadOnlyData( pData, ( int )cubData );
	pBuf->m_pCompletion = pCompletion;
	pBuf->m_unCookie = unCookie;
	return BQueueOutgoing( pBuf );
}

void COpenSSLConnection::Shutdown()
{
	if ( BShutdownRequested() )
		return;
	if ( !m_bRunSSLStarted )
	{
		m_bShutdownRequested.store( true, std::memory_order_release );
		m_bSSLClosed.store( true, std::memory_order_release );
		m_bShutdownCompleteReported = true;
		if ( ISSLConnectionCallback *pCallback = Callback() )
			pCallback->OnSSLShutdownCompleted();
		return;
	}
	m_bShutdownRequested.store( true, std::memory_order_release );
	QueueRunSSL();
}

ISSLCertificate *COpenSSLConnection::GetPeerCertificate()
{
	X509 *pCert = SSL_get1_peer_certificate( m_pSSL );
	return pCert ? new COpenSSLCertificate( pCert, true ) : nullptr;
}

void COpenSSLConnection::QueueRunSSL()
{
	if ( BRunSSLOutstanding() )
	{
		// One request is enough for the completion to queue the next run; the pool thread reads this
		// counter, so a stream of sends does not bump it each time.
		if ( m_cRunSSLRequests.load( std::memory_order_acquire ) == 0 )
			m_cRunSSLRequests.fetch_add( 1, std::memory_order_acq_rel );
		return;
	}
	m_bRunSSLStarted = true;
	m_cRunSSLRequests.store( 0, std::memory_order_release );
	CWorkItemRunSSLConnection *pItem = new CWorkItemRunSSLConnection( this );
	if ( !m_pWorkThreadPool->AddWorkItem( pItem ) )
	{
		// A stopping pool runs nothing more; the connection keeps what it has until it is released.
		pItem->Release();
		// A pool without a thread (the system refused it) never will either: the connection fails as a
		// failed run fails it, from the owner's next frame rather than inside the owner's own call. No
		// run is outstanding, so no pool thread writes the reason.
		const int nError = m_pWorkThreadPool->GetLastThreadStartError();
		if ( !m_pWorkThreadPool->BStopping() && nError != 0 && GetRunSSLResult() == k_EResultOK )
		{
			m_strFailureReason = CUtlString::FromFormat( "no thread could be started for TLS: %s (errno %d)", strerror( nError ), nError );
			m_eResultRunSSL.store( k_EResultFail, std::memory_order_release );
			m_funcReportRunWithoutThread.Schedule( 0 );
		}
		return;
	}
	// Our reference keeps the item (and its id) until it is dispatched.
	m_ulRunSSLQueuedID = pItem->GetSequenceNumber();
}

void COpenSSLConnection::ReportRunWithoutThread()
{
	OnThreadedWorkItemCompleted( m_ulRunSSLCompletedID );
}

void COpenSSLConnection::OnThreadedWorkItemCompleted( uint64_t ulWorkItemID )
{
	CQProfScope scope( "COpenSSLConnection::OnThreadedWorkItemCompleted", k_nBudgetGroupTLS );

	ReceivedCiphertext_t received;
	while ( m_queueRelease.PopItem( &received ) )
	{
		m_cQueueRelease.fetch_sub( 1, std::memory_order_acq_rel );
		ReleaseReceived( received );
	}

	for ( COutgoingBuffer *pSpent : m_vecThreadSpentOutgoing )
	{
		// Reused only when it is plainly ours: an owned block of no special kind.
		if ( m_cubSpareOutgoing + pSpent->m_buf.Size() > k_cubMaxSpareOutgoing || pSpent->m_buf.GetFlags() != 0 || pSpent->m_buf.IsExternallyAllocated() )
		{
			delete pSpent;
			continue;
		}
		pSpent->m_buf.Clear();
		m_cubSpareOutgoing += pSpent->m_buf.Size();
		m_vecSpareOutgoing.Append( pSpent );
	}
	m_vecThreadSpentOutgoing.RemoveAll();
	if ( m_vecThreadSpentOutgoing.NumAllocated() > k_cMaxKeptSpentEntries )
		m_vecThreadSpentOutgoing.Purge();

	COutgoingBuffer *pBuf = nullptr;
	while ( m_queueCompletedUnbuffered.PopItem( &pBuf ) )
	{
		m_cQueueCompletedUnbuffered.fetch_sub( 1, std::memory_order_acq_rel );
		Assert( pBuf->BIsUnbufferedSend() );
		if ( pBuf->m_pCompletion )
			pBuf->m_pCompletion->OnUnbufferedSendCompleted( pBuf->m_unCookie, k_EResultOK, pBuf->m_buf.Base() );
		delete pBuf;
	}

	if ( BConnectionIsInit() && !m_bHandshakeCompleteReported )
	{
		m_bHandshakeCompleteReported = true;
		if ( ISSLConnectionCallback *pCallback = Callback() )
			pCallback->OnHandshakeCompleted();
	}

	DeliverDecryptedData();
	DeliverEncryptedData();

	if ( GetRunSSLResult() != k_EResultOK && !m_bFailureReported )
	{
		m_bFailureReported = true;
		if ( ISSLConnectionCallback *pCallback = Callback() )
			pCallback->HandleSSLFailure( k_EResultFail );
	}
	if ( BSSLClosed() && !m_bShutdownCompleteReported )
	{
		m_bShutdownCompleteReported = true;
		if ( ISSLConnectionCallback *pCallback = Callback() )
			pCallback->OnSSLShutdownCompleted();
	}

	m_ulRunSSLCompletedID = ulWorkItemID;
	if ( GetRunSSLResult() != k_EResultOK )
	{
		WakeJobsWaitingOnSends();
	}
	else if ( m_cRunSSLRequests.load( std::memory_order_acquire ) >= 1 )
	{
		QueueRunSSL();
		return;
	}
	else if ( GetSendsPending() == 0 )
	{
		WakeJobsWaitingOnSends();
	}
	m_ulRunSSLQueuedIDAtIdle = m_ulRunSSLQueuedID;
	if ( !m_funcReleaseIdleBuffers.BIsScheduled() )
		m_funcReleaseIdleBuffers.Schedule( k_cMicroSecIdleBeforeRelease );
}

bool COpenSSLConnection::BYieldingWaitForSendsCompleted( CJobMgr *pJobMgr, int64_t cMicroSecTimeout )
{
	if ( GetSendsPending() == 0 )
		return true;
	AssertMsg( g_pJobCur, "g_pJobCur != NULL" );
	if ( !g_pJobCur )
		return false;
	m_listJobsToWakeOnSendsComplete.AddAtTail( JobWakeData_t{ g_pJobCur->GetJobID(), pJobMgr } );
	if ( m_funcWakeJobsWaitingOnSends.BIsScheduled() )
		m_funcWakeJobsWaitingOnSends.Cancel();
	m_funcWakeJobsWaitingOnSends.Schedule( cMicroSecTimeout );
	return g_pJobCur->BYieldingWaitForSubmittedWork( "COpenSSLConnection::BYieldingWaitForSendsCompleted", nullptr, k_GIDNil );
}

void COpenSSLConnection::WakeJobsWaitingOnSends()
{
	if ( m_funcWakeJobsWaitingOnSends.BIsScheduled() )
		m_funcWakeJobsWaitingOnSends.Cancel();
	const bool bTimedOut = GetSendsPending() != 0;
	// Taken whole first: a woken job may wait again on this connection.
	CUtlVector< JobWakeData_t > vecToWake;
	for ( int i = m_listJobsToWakeOnSendsComplete.Head(); i != m_listJobsToWakeOnSendsComplete.InvalidIndex(); i = m_listJobsToWakeOnSendsComplete.Next( i ) )
		vecToWake.Append( m_listJobsToWakeOnSendsComplete[ i ] );
	m_listJobsToWakeOnSendsComplete.RemoveAll();
	// Resumed in the manager's next yield pass, never inside this call: the connection may be on its
	// way out.
	for ( const JobWakeData_t &wake : vecToWake )
		wake.m_pJobMgr->BRouteWorkItemCompleted( wake.m_JobID, bTimedOut, false, false );
}

void COpenSSLConnection::ReleaseIdleBuffers()
{
	// Busy again since it went idle: look again later.
	if ( BRunSSLOutstanding() || m_ulRunSSLQueuedID != m_ulRunSSLQueuedIDAtIdle )
	{
		m_funcReleaseIdleBuffers.Schedule( k_cMicroSecIdleBeforeRelease );
		return;
	}
	// No run is active: the run-side buffers are the owner's to trim.
	while ( CUtlBuffer *pParked = m_pParkedRecvBlock->Take() )
		delete pParked;
	m_pCiphertextCopies->Trim();
	if ( m_bufEncryptedSendBuffer.TellPut() == 0 && m_bufEncryptedSendBuffer.Size() > GetRecvBufferSize() )
		m_bufEncryptedSendBuffer.Purge();
	DeleteAndPurge( m_vecThreadSpareMergeBlocks );
	DeleteAndPurge( m_vecSpareOutgoing );
	m_cubSpareOutgoing = 0;
}

void COpenSSLConnection::ReleaseReceived( const ReceivedCiphertext_t &received )
{
	if ( received.m_pPacket )
	{
		// Nobody else holds the packet: its block goes back now, warm for the transport's next reads,
		// rather than after the packet's deletion delay.
		received.m_pPacket->BDropUnsharedData();
		received.m_pPacket->Release();
	}
	else
		m_pCiphertextCopies->Release( received.m_pCopyBlock );
}

void COpenSSLConnection::DeliverDecryptedData()
{
	const int cub = m_bufDecryptedRecvBuffer.TellPut();
	int cubDeliveredWhole = 0;
	if ( cub > 0 )
	{
		const uint8_t *pubBase = m_bufDecryptedRecvBuffer.Base();
		if ( m_vecDecryptedRecvBufferIndividualEnds.Count() < 2 )
		{
			cubDeliveredWhole = cub;
			if ( ISSLConnectionCallback *pCallback = Callback() )
				pCallback->RecvPlaintext( pubBase, ( uint32_t )cub );
		}
		else
		{
			AssertMsg( m_bDTLS, "sslType == k_EDTLSConnectionType_Client || sslType == k_EDTLSConnectionType_Server" );
			uint32_t unOffset = 0;
			for ( const uint32_t unBufferEndThisRecv : m_vecDecryptedRecvBufferIndividualEnds )
			{
				Assert( unBufferEndThisRecv > unOffset );
				if ( unBufferEndThisRecv <= unOffset )
					continue;
				if ( ISSLConnectionCallback *pCallback = Callback() )
					pCallback->RecvPlaintext( pubBase + unOffset, unBufferEndThisRecv - unOffset );
				unOffset = unBufferEndThisRecv;
			}
			const uint32_t unBytes = ( uint32_t )cub - unOffset;
			Assert( unBytes == 0 );
		}
		m_vecDecryptedRecvBufferIndividualEnds.RemoveAll();
		if ( m_vecDecryptedRecvBufferIndividualEnds.NumAllocated() > k_cMaxKeptVectorEntries )
			m_vecDecryptedRecvBufferIndividualEnds.Purge();
	}

	if ( m_bufDecryptedRecvBuffer.Size() > 0 )
	{
		// The delivered plaintext leaves with its buffer and is wiped off this thread; the next run
		// starts with a fresh one sized for what arrived. The wiped block comes back for a later run
		// (until the connection has been idle for a while) instead of being freed.
		CUtlBuffer *pOld = new CUtlBuffer( 0, std::min( GetRecvBufferSize(), cubDeliveredWhole ) );
		pOld->Swap( m_bufDecryptedRecvBuffer );
		CWorkItemZeroAndFreeBuffer *pItem = new CWorkItemZeroAndFreeBuffer( pOld, m_pParkedRecvBlock );
		if ( !m_pWorkThreadPool->AddWorkItem( pItem ) )
			pItem->ZeroAndFree();
		// The pool's reference is the only one: the item goes with the pool's release, also when
		// the pool stops before it is processed or dispatched.
		pItem->Release();
	}
}

void COpenSSLConnection::DeliverEncryptedData()
{
	const int cub = m_bufEncryptedSendBuffer.TellPut();
	if ( cub > 0 )
	{
		const uint8_t *pubBase = m_bufEncryptedSendBuffer.Base();
		uint32_t unOffset = 0;
		if ( m_vecEncryptedSendBufferIndividualLengths.Count() > 0 )
		{
			AssertMsg( m_bDTLS, "sslType == k_EDTLSConnectionType_Client || sslType == k_EDTLSConnectionType_Server" );
			const int cDatagrams = m_vecEncryptedSendBufferIndividualLengths.Count();
			for ( int i = 0; i < cDatagrams; ++i )
			{
				const uint32_t unLength = m_vecEncryptedSendBufferIndividualLengths[ i ];
				if ( i == cDatagrams - 1 )
				{
					m_cSendsPending.fetch_sub( m_nWritesPendingInEncryptedBuffer, std::memory_order_acq_rel );
					m_nWritesPendingInEncryptedBuffer = 0;
				}
				if ( ISSLConnectionCallback *pCallback = Callback() )
					pCallback->SendEncryptedData( pubBase + unOffset, unLength );
				unOffset += unLength;
			}
		}
		else
		{
			while ( unOffset < ( uint32_t )cub )
			{
				const uint32_t unPiece = std::min( ( uint32_t )cub - unOffset, ( uint32_t )k_cubMaxEncryptedPiece );
				if ( unOffset + unPiece == ( uint32_t )cub )
				{
					m_cSendsPending.fetch_sub( m_nWritesPendingInEncryptedBuffer, std::memory_order_acq_rel );
					m_nWritesPendingInEncryptedBuffer = 0;
				}
				if ( ISSLConnectionCallback *pCallback = Callback() )
					pCallback->SendEncryptedData( pubBase + unOffset, unPiece );
				unOffset += unPiece;
			}
		}
		const uint32_t unBytes = ( uint32_t )cub - unOffset;
		Assert( unBytes == 0 );

		// Kept for the next run; an idle connection gives back what is beyond the receive buffer size.
		m_bufEncryptedSendBuffer.Clear();
		m_vecEncryptedSendBufferIndividualLengths.RemoveAll();
		if ( m_vecEncryptedSendBufferIndividualLengths.NumAllocated() > k_cMaxKeptVectorEntries )
			m_vecEncryptedSendBufferIndividualLengths.Purge();
	}
	m_cSendsPending.fetch_sub( m_nWritesPendingInEncryptedBuffer, std::memory_order_acq_rel );
	m_nWritesPendingInEncryptedBuffer = 0;
}

void COpenSSLConnection::SetPeerNameToVerify( const char *pchName )
{
	AssertMsg( !m_bServer && !m_bRunSSLStarted, "a client names its peer before the handshake" );
	if ( BIsIPLiteral( pchName ) )
		X509_VERIFY_PARAM_set1_ip_asc( SSL_get0_param( m_pSSL ), pchName );
	else
		SSL_set1_host( m_pSSL, pchName );
}

bool COpenSSLConnection::BIsHTTP2Negotiated()
{
	const unsigned char *pubProtocol = nullptr;
	unsigned int cubProtocol = 0;
	SSL_get0_next_proto_negotiated( m_pSSL, &pubProtocol, &cubProtocol );
	if ( !pubProtocol || cubProtocol == 0 )
		SSL_get0_alpn_selected( m_pSSL, &pubProtocol, &cubProtocol );
	if ( pubProtocol && cubProtocol == 2 && memcmp( pubProtocol, "h2", 2 ) == 0 )
		return true;
	LogTLS( false, 4, 4, "HTTP/2 was not negotiated for COpenSSLConnection\n" );
	return false;
}

bool COpenSSLConnection::BMatchesServerName( const char *pchServerName )
{
	AssertMsg( BConnectionIsInit(), "m_bConnectionIsInit" );
	SSL_SESSION *pSession = m_pSSL ? SSL_get_session( m_pSSL ) : nullptr;
	if ( !BConnectionIsInit() || !pSession )
		return false;
	if ( !m_bSentServerName )
		return !pchServerName || !*pchServerName;
	if ( SSL_get_servername_type( m_pSSL ) == -1 || SSL_SESSION_get_protocol_version( pSession ) < TLS1_VERSION )
		return true;
	const char *pchReported = SSL_get_servername( m_pSSL, TLSEXT_NAMETYPE_host_name );
	if ( !pchReported )
		return true;
	return pchServerName && strcasecmp( pchServerName, pchReported ) == 0;
}

COpenSSLCachedSession *COpenSSLConnection::GetCachedSession()
{
	AssertMsg( BConnectionIsInit(), "m_bConnectionIsInit" );
	return m_pClientSession.Get();
}

bool COpenSSLConnection::BSessionReused() const
{
	return m_pSSL && SSL_session_reused( m_pSSL ) == 1;
}

bool COpenSSLConnection::BOwnerVerifiesCertificate( X509 *pCert )
{
	m_VerifyMutex.Lock();
	bool bAccepted = false;
	if ( ISSLConnectionCallback *pCallback = Callback(); pCallback && pCert )
	{
		COpenSSLCertificate certificate( pCert, false );
		bAccepted = pCallback->BVerifyCertificate( this, &certificate );
	}
	m_VerifyMutex.Unlock();
	return bAccepted;
}

void COpenSSLConnection::Validate( CValidator &validator, const char *pchName )
{
	validator.Push( "COpenSSLConnection", this, pchName );
	for ( const CUtlBuffer *pBuf : { &m_bufEncryptedSendBuffer, &m_bufDecryptedRecvBuffer, &m_bufSRTPRecvKey, &m_bufSRTPSendKey } )
	{
		if ( pBuf->Base() && !pBuf->IsExternallyAllocated() )
			validator.ClaimMemory( pBuf->Base() );
	}
	m_vecEncryptedSendBufferIndividualLengths.Validate( validator, "m_vecEncryptedSendBufferIndividualLengths" );
	m_vecDecryptedRecvBufferIndividualEnds.Validate( validator, "m_vecDecryptedRecvBufferIndividualEnds" );
	m_listThreadBufDataToWrite.Validate( validator, "m_listThreadBufDataToWrite" );
	m_listThreadPacketsToRead.Validate( validator, "m_listThreadPacketsToRead" );
	m_listJobsToWakeOnSendsComplete.Validate( validator, "m_listJobsToWakeOnSendsComplete" );
	auto claim = [ &validator ]( const COutgoingBuffer *pBuf ) {
		validator.ClaimMemory( pBuf );
		if ( pBuf->m_buf.Base() && !pBuf->m_buf.IsExternallyAllocated() )
			validator.ClaimMemory( pBuf->m_buf.Base() );
	};
	for ( int i = m_listThreadBufDataToWrite.Head(); i != m_listThreadBufDataToWrite.InvalidIndex(); i = m_listThreadBufDataToWrite.Next( i ) )
		claim( m_listThreadBufDataToWrite[ i ] );
	for ( const CUtlVector< COutgoingBuffer * > *pVec : { &m_vecThreadSpentOutgoing, &m_vecSpareOutgoing, &m_vecThreadSpareMergeBlocks } )
	{
		pVec->Validate( validator, "outgoing buffers" );
		for ( const COutgoingBuffer *pBuf : *pVec )
			claim( pBuf );
	}
	if ( !m_strSRTPPRofileSelected.IsEmpty() )
		validator.ClaimMemory( m_strSRTPPRofileSelected.Get() );
	if ( m_pszCipher )
		validator.ClaimMemory( m_pszCipher );
	validator.Pop();
}
