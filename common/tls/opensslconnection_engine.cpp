// The pool-thread half of a TLS connection: one run moves the queued ciphertext and plaintext into
// the run's own lists, drives the handshake, record reads and writes and the shutdown through the
// connection's two BIOs, and leaves plaintext, ciphertext and consumed packets for the completion on
// the owner's thread. Runs are bounded (51 passes, 5 MiB of output) and requeue themselves.
#include <openssl/err.h>
#include <openssl/srtp.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstring>

#include "common/crypto/cryptomemory.h"
#include "common/crypto/opensslsetup.h"
#include "common/net/netpacket.h"
#include "common/tls/openssl_internal.h"
#include "common/tls/opensslbio_internal.h"
#include "common/tls/opensslcachedsession.h"
#include "common/tls/opensslconnection.h"
#include "common/tls/opensslrecvblock_internal.h"
#include "strata/strtools.h"
#include "zuza0/dbg.h"
#include "zuza0/qprof.h"

namespace
{
constexpr int k_cMaxPassesPerRun = 51;
constexpr int k_cubMaxOutputPerRun = 5242880;
// TLS sends smaller than this together are written as one.
constexpr int k_cubMergeSendsBelow = 32000;
// Merge blocks kept between writes (a stream of small sends reuses them; 125 KiB at most).
constexpr int k_cMaxSpareMergeBlocks = 4;
constexpr int k_cubMinReadSpace = 16384;
constexpr int k_cubMaxReadBufferGrowth = 1048576;
constexpr uint32_t k_cMaxHandshakeCalls = 1000;
constexpr const char k_rgchSRTPExporterLabel[] = "EXTRACTOR-dtls_srtp";
} // namespace

bool GetSRTPKeyAndSaltLengths( const char *pchProfile, int *pcubKey, int *pcubSalt )
{
	if ( pchProfile && ( !Q_stricmp( pchProfile, "SRTP_AES128_CM_SHA1_32" ) || !Q_stricmp( pchProfile, "SRTP_AES128_CM_SHA1_80" ) ) )
	{
		*pcubKey = 16;
		*pcubSalt = 14;
		return true;
	}
	AssertMsg( false, "Unknown crypto suite to GetSRTPKeyAndSaltLengths: %s", pchProfile ? pchProfile : "null" );
	*pcubKey = 0;
	*pcubSalt = 0;
	return false;
}

void COpenSSLConnection::ThreadedRunSSL( uint64_t )
{
	CQProfScope scope( "COpenSSLConnection::ThreadedRunSSL", k_nBudgetGroupTLS );
	AssertMsg( m_nWritesPendingInEncryptedBuffer == 0 && m_bufEncryptedSendBuffer.TellPut() == 0,
		"m_nWritesPendingInEncryptedBuffer == 0 && m_bufEncryptedSendBuffer.TellPut() == 0" );
	if ( GetOpenSSLUserCount() < 1 )
		return;

	bool bForceRequeue = false;
	for ( int nPass = 1; GetRunSSLResult() == k_EResultOK; ++nPass )
	{
		if ( BSSLClosed() )
		{
			if ( m_unThreadBytesToRead > 0 )
				ThreadedDrainCiphertext();
			break;
		}
		// Let the owner deliver what this run produced before it grows further.
		if ( nPass > k_cMaxPassesPerRun || m_bufEncryptedSendBuffer.TellPut() > k_cubMaxOutputPerRun || m_bufDecryptedRecvBuffer.TellPut() > k_cubMaxOutputPerRun )
		{
			bForceRequeue = true;
			break;
		}

		ThreadedTransferWorkToThread( m_listThreadBufDataToWrite.Count() == 0 );
		const uint32_t unBytesToReadBefore = m_unThreadBytesToRead;
		// Unread ciphertext counts a packet's bytes as they are consumed, not once it is finished: a read
		// that stops at the output limit inside a packet has made progress.
		const size_t cubUnreadBefore = BIO_ctrl_pending( m_pReadBIO );
		const int nEncryptedPutBefore = m_bufEncryptedSendBuffer.TellPut();
		const int nDecryptedPutBefore = m_bufDecryptedRecvBuffer.TellPut();

		if ( !BConnectionIsInit() )
			ThreadedPerformInitialHandshake();
		if ( BConnectionIsInit() && GetRunSSLResult() == k_EResultOK )
		{
			ThreadedPerformRead();
			ThreadedPerformWrite();
		}

		const bool bShutdownDue = BShutdownRequested() && m_cQueueReceived.load( std::memory_order_acquire ) == 0 &&
								  m_listThreadPacketsToRead.Count() == 0 && m_cSendsToEncrypt.load( std::memory_order_acquire ) == 0;
		if ( bShutdownDue || SSL_get_shutdown( m_pSSL ) == SSL_RECEIVED_SHUTDOWN )
		{
			if ( !BConnectionIsInit() )
			{
				m_bSSLClosed.store( true, std::memory_order_release );
				break;
			}
			const int nResult = SSL_shutdown( m_pSSL );
			if ( nResult < 0 )
				ThreadedHandleSSLResult( nResult );
		}
		if ( SSL_get_shutdown( m_pSSL ) != 0 )
		{
			if ( SSL_get_shutdown( m_pSSL ) & SSL_RECEIVED_SHUTDOWN )
				m_bPeerSentCloseNotify.store( true, std::memory_order_release );
			m_bSSLClosed.store( true, std::memory_order_release );
			break;
		}

		if ( BIO_ctrl_pending( m_pReadBIO ) == cubUnreadBefore && m_bufEncryptedSendBuffer.TellPut() == nEncryptedPutBefore &&
			 m_bufDecryptedRecvBuffer.TellPut() == nDecryptedPutBefore )
		{
			if ( ( SSL_want( m_pSSL ) != SSL_READING || m_unThreadBytesToRead > 0 ) && GetRunSSLResult() == k_EResultOK )
			{
				AssertMsg( false, "COpenSSLConnection(%c%p) made no progress: %s (%u in %d out)", RoleChar(), this, SSL_state_string_long( m_pSSL ),
					unBytesToReadBefore, nEncryptedPutBefore );
			}
			break;
		}
	}

	if ( BSSLClosed() && m_unThreadBytesToRead > 0 )
		ThreadedDrainCiphertext();
	if ( bForceRequeue )
		m_cRunSSLRequests.fetch_add( 1, std::memory_order_acq_rel );
	else
		AssertMsg( m_unThreadBytesToRead == 0 || GetRunSSLResult() != k_EResultOK, "bForceRequeue || m_unThreadBytesToRead == 0 || m_eResultRunSSL != k_EResultOK" );
}

void COpenSSLConnection::ThreadedDrainCiphertext()
{
	// A finished session reads nothing more: what arrives is consumed and dropped.
	char rgchDiscard[ 1024 ];
	while ( BIO_read( m_pReadBIO, rgchDiscard, sizeof( rgchDiscard ) ) >= 1 )
	{
	}
}

void COpenSSLConnection::ThreadedTransferWorkToThread( bool bTransferSends )
{
	CQProfScope scope( "COpenSSLConnection::ThreadedTransferWorkToThread", k_nBudgetGroupTLS );
	// Counts go down once per transfer rather than once per item: the owner's thread touches the same
	// counters for every item it queues.
	int32_t cTaken = 0;
	ReceivedCiphertext_t received;
	while ( m_queueReceived.PopItem( &received ) )
	{
		++cTaken;
		m_listThreadPacketsToRead.AddAtTail( received );
		m_unThreadBytesToRead += received.m_cubData;
	}
	if ( cTaken > 0 )
		m_cQueueReceived.fetch_sub( cTaken, std::memory_order_acq_rel );
	if ( !bTransferSends )
		return;

	// Small TLS sends travel as one record run; an unbuffered send (the caller's own bytes) ends the
	// merging, and every DTLS send stays a datagram of its own.
	COutgoingBuffer *pMergeInto = nullptr;
	COutgoingBuffer *pBuf = nullptr;
	cTaken = 0;
	int32_t cMerged = 0;
	while ( m_queueOutgoing.PopItem( &pBuf ) )
	{
		++cTaken;
		if ( pMergeInto && !pBuf->BIsUnbufferedSend() && pMergeInto->m_buf.TellPut() + pBuf->m_buf.TellPut() < k_cubMergeSendsBelow )
		{
			// The merged write goes into a block of the engine's own, big enough for all of it, in place
			// of the first send (the list's tail).
			if ( !pMergeInto->m_bMergeBlock )
			{
				COutgoingBuffer *pBlock = ThreadedTakeMergeBlock();
				pBlock->m_buf.Put( pMergeInto->m_buf.Base(), pMergeInto->m_buf.TellPut() );
				m_listThreadBufDataToWrite[ m_listThreadBufDataToWrite.Tail() ] = pBlock;
				m_vecThreadSpentOutgoing.Append( pMergeInto );
				pMergeInto = pBlock;
			}
			pMergeInto->m_buf.Put( pBuf->m_buf.Base(), pBuf->m_buf.TellPut() );
			m_vecThreadSpentOutgoing.Append( pBuf );
			++cMerged;
			continue;
		}
		m_listThreadBufDataToWrite.AddAtTail( pBuf );
		pMergeInto = ( m_bDTLS || pBuf->BIsUnbufferedSend() ) ? nullptr : pBuf;
	}
	if ( cTaken > 0 )
		m_cQueueOutgoing.fetch_sub( cTaken, std::memory_order_acq_rel );
	if ( cMerged > 0 )
	{
		m_cSendsToEncrypt.fetch_sub( cMerged, std::memory_order_acq_rel );
		m_cSendsPending.fetch_sub( cMerged, std::memory_order_acq_rel );
	}
}

void COpenSSLConnection::ThreadedPerformInitialHandshake()
{
	CQProfScope scope( "COpenSSLConnection::ThreadedPerformInitialHandshake", k_nBudgetGroupTLS );
	Assert( !BConnectionIsInit() );
	const HandshakeStats_t &stats = m_stats;
	if ( stats.m_cHandshakeCalls >= k_cMaxHandshakeCalls )
	{
		AssertMsg( false,
			"COpenSSLConnection(%c%p) failed to complete. %u BIO reads (%u calls) of %llu bytes. %u BIO writes of %llu bytes. %u calls to SSL_do_handshake (%u errors: "
			"%u want read %u want write).\n",
			RoleChar(), this, stats.m_cBIOReads, stats.m_cBIOReadCalls, ( unsigned long long )stats.m_cubBIORead, stats.m_cBIOWrites,
			( unsigned long long )stats.m_cubBIOWritten, stats.m_cHandshakeCalls, stats.m_cHandshakeErrors, stats.m_cWantRead, stats.m_cWantWrite );
		m_eResultRunSSL.store( k_EResultFail, std::memory_order_release );
		return;
	}

	const int nResult = SSL_do_handshake( m_pSSL );
	++m_stats.m_cHandshakeCalls;
	const int nLastError = nResult == 1 ? SSL_ERROR_NONE : SSL_get_error( m_pSSL, nResult );
	if ( nResult < 0 )
		++m_stats.m_cHandshakeErrors;
	if ( nResult <= 0 )
		ThreadedHandleSSLResult( nResult );

	if ( !SSL_is_init_finished( m_pSSL ) )
	{
		if ( GetRunSSLResult() == k_EResultOK )
			LogTLS( false, 4, 4, "COpenSSLConnection(%c%p) waiting in connect: %s (last err = %d)\n", RoleChar(), this, SSL_state_string_long( m_pSSL ), nLastError );
		return;
	}

	if ( !m_bServer && m_pClientSession.IsValid() )
	{
		if ( SSL_session_reused( m_pSSL ) )
		{
			// The session was accepted before; the owner may have changed its mind about the peer.
			const long nVerifyResult = SSL_get_verify_result( m_pSSL );
			if ( nVerifyResult != X509_V_OK )
			{
				LogTLS( false, 4, 4, "COpenSSLConnection(%c%p) failed cert verification: X509_V_ERR_... %d\n", RoleChar(), this, ( int )nVerifyResult );
			}
			else if ( X509 *pPeer = SSL_get0_peer_certificate( m_pSSL ); pPeer && BHasConnectionCallback() && !BOwnerVerifiesCertificate( pPeer ) )
			{
				LogTLS( false, 4, 4, "COpenSSLConnection(c%p) reused session certificate was previously accepted, now rejected by callback\n", this );
				SSL_set_verify_result( m_pSSL, X509_V_ERR_APPLICATION_VERIFICATION );
				if ( SSL_get_verify_mode( m_pSSL ) & SSL_VERIFY_PEER )
				{
					m_eResultRunSSL.store( k_EResultFail, std::memory_order_release );
					return;
				}
			}
		}
		else
		{
			m_pClientSession.SafeRelease();
		}
	}
	if ( !m_bServer && !m_pClientSession.IsValid() )
	{
		SSL_SESSION *pSession = SSL_get_session( m_pSSL );
		if ( pSession && SSL_SESSION_is_resumable( pSession ) )
		{
			COpenSSLCachedSession *pCached = new COpenSSLCachedSession( pSession, m_pSSL );
			if ( pCached->BHasData() )
				m_pClientSession = pCached;
			pCached->Release();
		}
	}

	if ( m_bUseSRTP )
		ThreadedExtractSRTPKeys();

	const long nVerifyResult = SSL_get_verify_result( m_pSSL );
	if ( nVerifyResult != X509_V_OK )
		LogTLS( false, 4, 4, "COpenSSLConnection(%c%p) failed cert verification: X509_V_ERR_... %d\n", RoleChar(), this, ( int )nVerifyResult );
	else if ( SSL_get0_peer_certificate( m_pSSL ) )
		m_bPeerCertificateVerified.store( true, std::memory_order_release );

	const SSL_CIPHER *pCipher = SSL_get_current_cipher( m_pSSL );
	m_nCipherBits = pCipher ? SSL_CIPHER_get_bits( pCipher, nullptr ) : 0;
	AssertMsg( !m_pszCipher, "!m_pszCipher" );
	if ( pCipher && !m_pszCipher )
	{
		const char *pchName = SSL_CIPHER_get_name( pCipher );
		const size_t cchName = strlen( pchName );
		m_pszCipher = new char[ cchName + 1 ];
		memcpy( m_pszCipher, pchName, cchName + 1 );
	}

	LogTLS( false, 4, 4, "COpenSSLConnection(%c%p) %s session established to %s peer using %d-bit cipher %s\n", RoleChar(), this,
		SSL_session_reused( m_pSSL ) ? "reused" : "new", BPeerCertificateVerified() ? "verified" : "UNVERIFIED", m_nCipherBits,
		m_pszCipher ? m_pszCipher : "<invalid>" );
	LogTLS( false, 4, 4,
		"COpenSSLConnection(%c%p) handshake complete after %u BIO reads (%u calls) of %llu bytes. %u BIO writes of %llu bytes. %u calls to "
		"SSL_do_handshake (%u errors: %u want read %u want write).\n",
		RoleChar(), this, stats.m_cBIOReads, stats.m_cBIOReadCalls, ( unsigned long long )stats.m_cubBIORead, stats.m_cBIOWrites,
		( unsigned long long )stats.m_cubBIOWritten, stats.m_cHandshakeCalls, stats.m_cHandshakeErrors, stats.m_cWantRead, stats.m_cWantWrite );

	// Last, so whoever sees the handshake complete sees everything above.
	m_bConnectionIsInit.store( true, std::memory_order_release );
}

bool COpenSSLConnection::ThreadedHandleSSLResult( int nResult )
{
	const int nError = SSL_get_error( m_pSSL, nResult );
	switch ( nError )
	{
	case SSL_ERROR_NONE:
	case SSL_ERROR_ZERO_RETURN:
		return false;
	case SSL_ERROR_WANT_READ:
		++m_stats.m_cWantRead;
		return false;
	case SSL_ERROR_WANT_WRITE:
		++m_stats.m_cWantWrite;
		return false;
	default:
		break;
	}
	char rgchError[ 256 ];
	ERR_error_string_n( ( unsigned long )nError, rgchError, sizeof( rgchError ) );
	LogTLS( false, 4, 2, "COpenSSLConnection(%c%p) Error: %d - %s\n", RoleChar(), this, nError, rgchError );
	unsigned long ulFirstError = 0;
	while ( const unsigned long ulError = ERR_get_error() )
	{
		if ( !ulFirstError )
			ulFirstError = ulError;
		ERR_error_string_n( ulError, rgchError, sizeof( rgchError ) );
		LogTLS( false, 4, 2, "COpenSSLConnection(%c%p) Error: %lu - %s\n", RoleChar(), this, ulError, rgchError );
	}
	// Kept for the owner's failure line: the first queued error names the cause (a received alert
	// reads "... alert ..."), and a failed certificate check says which check.
	if ( m_strFailureReason.IsEmpty() && GetRunSSLResult() == k_EResultOK )
	{
		const char *pchReason = ulFirstError ? ERR_reason_error_string( ulFirstError ) : nullptr;
		m_strFailureReason = pchReason ? pchReason : ( nError == SSL_ERROR_SYSCALL ? "connection lost during TLS" : "TLS error" );
		const long nVerifyResult = SSL_get_verify_result( m_pSSL );
		if ( nVerifyResult != X509_V_OK )
			m_strFailureReason.AppendFormat( ": %s", X509_verify_cert_error_string( nVerifyResult ) );
	}
	m_eResultRunSSL.store( k_EResultFail, std::memory_order_release );
	return true;
}

void COpenSSLConnection::GrowDecryptedRecvBuffer( int cubFreeNeeded, int cubPending )
{
	const int64_t cubCapacity = m_bufDecryptedRecvBuffer.Size();
	const int cubPut = m_bufDecryptedRecvBuffer.TellPut();
	const int64_t cubDoubled = std::min( cubCapacity * 2, cubCapacity + k_cubMaxReadBufferGrowth );
	// Room for all the plaintext this pass can read (never more than its ciphertext, and the pass stops
	// once the run's output limit is passed), so that a pass grows the buffer at most once.
	const int64_t cubAhead = ( int64_t )cubPut + std::min( cubPending, std::max( k_cubMaxOutputPerRun - cubPut, 0 ) ) + k_cubMinReadSpace;
	int64_t cubNew = std::max( { ( int64_t )cubPut + cubFreeNeeded, cubDoubled, cubAhead } );
	// Outgrowing a pass's room means the data keeps coming: room up to the limit makes this the run's
	// last copy.
	if ( cubPut > 0 )
		cubNew = std::max< int64_t >( cubNew, k_cubMaxOutputPerRun + k_cubMinReadSpace );
	cubNew = std::min< int64_t >( cubNew, INT32_MAX );

	// A block an earlier delivery left wiped is warm memory; take it when it is big enough.
	CUtlBuffer bufNew;
	CUtlBuffer *pParked = m_pParkedRecvBlock->Take();
	if ( pParked && pParked->Size() >= cubNew )
		bufNew.Swap( *pParked );
	else
		bufNew.EnsureCapacity( ( int )cubNew );
	delete pParked;
	// Grown by copying, so the old block can be wiped before it is freed.
	if ( cubPut > 0 )
	{
		bufNew.Put( m_bufDecryptedRecvBuffer.Base(), cubPut );
		CryptoWipe( m_bufDecryptedRecvBuffer.Base(), ( size_t )cubPut );
	}
	m_bufDecryptedRecvBuffer.Swap( bufNew );
}

void COpenSSLConnection::ThreadedPerformRead()
{
	CQProfScope scope( "COpenSSLConnection::ThreadedPerformRead", k_nBudgetGroupTLS );
	for ( ;; )
	{
		// Past the run's output limit, and between records, the owner gets what is there first; the run
		// requeues itself.
		const int cubPut = m_bufDecryptedRecvBuffer.TellPut();
		if ( cubPut > k_cubMaxOutputPerRun && SSL_pending( m_pSSL ) == 0 )
			break;
		const int cubPending = ( int )BIO_ctrl_pending( m_pReadBIO );
		const int cubWant = 3 * ( cubPending / 4 );
		const int cubRecvBufferSize = GetRecvBufferSize();
		int cubNeeded = cubRecvBufferSize >= k_cubMinReadSpace ? std::max( cubWant, k_cubMinReadSpace ) : std::max( cubRecvBufferSize, cubWant );
		cubNeeded = std::min( cubNeeded, std::max( k_cubMaxOutputPerRun - cubPut, 0 ) + k_cubMinReadSpace );
		if ( m_bufDecryptedRecvBuffer.Size() - cubPut < cubNeeded )
			GrowDecryptedRecvBuffer( cubNeeded, cubPending );

		const int cubFree = m_bufDecryptedRecvBuffer.Size() - cubPut;
		const int nResult = SSL_read( m_pSSL, m_bufDecryptedRecvBuffer.Base() + cubPut, cubFree );
		if ( nResult < 1 )
		{
			ThreadedHandleSSLResult( nResult );
			break;
		}
		m_bufDecryptedRecvBuffer.SeekPut( CUtlBuffer::SEEK_FROM_CURRENT, nResult );
		// A DTLS record is one datagram of plaintext: remember where each ends.
		if ( m_bDTLS && SSL_pending( m_pSSL ) == 0 )
			m_vecDecryptedRecvBufferIndividualEnds.Append( ( uint32_t )m_bufDecryptedRecvBuffer.TellPut() );
	}
}

void COpenSSLConnection::ThreadedPerformWrite()
{
	CQProfScope scope( "COpenSSLConnection::ThreadedPerformWrite", k_nBudgetGroupTLS );
	// Room for all of this pass's ciphertext at once, as far as the run's output limit where the pass
	// stops writing (records add at most a few dozen bytes per 16 KiB), so the write BIO never grows
	// the buffer record by record.
	int64_t cubToWrite = 0;
	for ( int i = m_listThreadBufDataToWrite.Head();
		  i != m_listThreadBufDataToWrite.InvalidIndex() && m_bufEncryptedSendBuffer.TellPut() + cubToWrite <= k_cubMaxOutputPerRun;
		  i = m_listThreadBufDataToWrite.Next( i ) )
		cubToWrite += m_listThreadBufDataToWrite[ i ] ? m_listThreadBufDataToWrite[ i ]->m_buf.TellPut() : 0;
	const int64_t cubReserve = m_bufEncryptedSendBuffer.TellPut() + cubToWrite + ( cubToWrite / 16384 + 1 ) * 64;
	if ( cubToWrite > 0 && cubReserve > m_bufEncryptedSendBuffer.Size() && cubReserve < INT32_MAX )
		m_bufEncryptedSendBuffer.EnsureCapacity( ( int )cubReserve );
	while ( m_listThreadBufDataToWrite.Count() > 0 )
	{
		// Past the run's output limit the owner gets the ciphertext first; the run requeues itself.
		if ( m_bufEncryptedSendBuffer.TellPut() > k_cubMaxOutputPerRun )
			break;
		const int iHead = m_listThreadBufDataToWrite.Head();
		if ( !m_listThreadBufDataToWrite.IsValidIndex( iHead ) )
		{
			AssertMsg( false, "COpenSSLConnection::ThreadedPerformWrite has a non-zero count, but an invalid head index (%d).", iHead );
			break;
		}
		COutgoingBuffer *pBuf = m_listThreadBufDataToWrite[ iHead ];
		if ( !pBuf )
		{
			AssertMsg( false, "COpenSSLConnection::ThreadedPerformWrite received an empty buffer" );
			m_listThreadBufDataToWrite.Remove( iHead );
			continue;
		}

		const int nResult = SSL_write( m_pSSL, pBuf->m_buf.Base(), pBuf->m_buf.TellPut() );
		if ( nResult < 1 )
		{
			ThreadedHandleSSLResult( nResult );
			AssertMsg( m_listThreadBufDataToWrite.Count() == 0 || ( m_listThreadPacketsToRead.Count() == 0 && SSL_want_read( m_pSSL ) ) ||
						   GetRunSSLResult() != k_EResultOK,
				"m_listThreadBufDataToWrite.Count() == 0 || ( m_listThreadPacketsToRead.Count() == 0 && SSL_want_read( m_pSSL ) )" );
			break;
		}
		++m_nWritesPendingInEncryptedBuffer;
		m_cSendsToEncrypt.fetch_sub( 1, std::memory_order_acq_rel );
		AssertMsg( nResult == pBuf->m_buf.TellPut(), "res == pBuf->TellPut()" );
		m_listThreadBufDataToWrite.Remove( iHead );
		if ( pBuf->BIsUnbufferedSend() )
		{
			m_queueCompletedUnbuffered.PushItem( pBuf );
			m_cQueueCompletedUnbuffered.fetch_add( 1, std::memory_order_acq_rel );
		}
		else if ( pBuf->m_bMergeBlock )
		{
			ThreadedRecycleMergeBlock( pBuf );
		}
		else
		{
			m_vecThreadSpentOutgoing.Append( pBuf );
		}
	}
}

COpenSSLConnection::COutgoingBuffer *COpenSSLConnection::ThreadedTakeMergeBlock()
{
	if ( m_vecThreadSpareMergeBlocks.Count() > 0 )
	{
		COutgoingBuffer *pBlock = m_vecThreadSpareMergeBlocks[ m_vecThreadSpareMergeBlocks.Count() - 1 ];
		m_vecThreadSpareMergeBlocks.Remove( m_vecThreadSpareMergeBlocks.Count() - 1 );
		return pBlock;
	}
	COutgoingBuffer *pBlock = new COutgoingBuffer;
	pBlock->m_bMergeBlock = true;
	pBlock->m_buf.EnsureCapacity( k_cubMergeSendsBelow );
	return pBlock;
}

void COpenSSLConnection::ThreadedRecycleMergeBlock( COutgoingBuffer *pBlock )
{
	if ( m_vecThreadSpareMergeBlocks.Count() >= k_cMaxSpareMergeBlocks )
	{
		delete pBlock;
		return;
	}
	pBlock->m_buf.Clear();
	m_vecThreadSpareMergeBlocks.Append( pBlock );
}

void COpenSSLConnection::ThreadedExtractSRTPKeys()
{
	if ( !m_strSRTPPRofileSelected.IsEmpty() )
		return;
	const SRTP_PROTECTION_PROFILE *pProfile = SSL_get_selected_srtp_profile( m_pSSL );
	if ( !pProfile )
		return;
	m_strSRTPPRofileSelected.SetValue( pProfile->name );
	int cubKey = 0;
	int cubSalt = 0;
	if ( !GetSRTPKeyAndSaltLengths( pProfile->name, &cubKey, &cubSalt ) )
		return;

	// RFC 5764: client key, server key, client salt, server salt.
	uint8_t rgubMaterial[ 2 * ( 16 + 14 ) ];
	const int cubMaterial = 2 * ( cubKey + cubSalt );
	if ( SSL_export_keying_material( m_pSSL, rgubMaterial, ( size_t )cubMaterial, k_rgchSRTPExporterLabel, sizeof( k_rgchSRTPExporterLabel ) - 1, nullptr, 0,
			 0 ) != 1 )
	{
		return;
	}
	const uint8_t *pubClientKey = rgubMaterial;
	const uint8_t *pubServerKey = rgubMaterial + cubKey;
	const uint8_t *pubClientSalt = rgubMaterial + 2 * cubKey;
	const uint8_t *pubServerSalt = rgubMaterial + 2 * cubKey + cubSalt;
	CUtlBuffer &bufClient = m_bServer ? m_bufSRTPRecvKey : m_bufSRTPSendKey;
	CUtlBuffer &bufServer = m_bServer ? m_bufSRTPSendKey : m_bufSRTPRecvKey;
	bufClient.Clear();
	bufClient.Put( pubClientKey, cubKey );
	bufClient.Put( pubClientSalt, cubSalt );
	bufServer.Clear();
	bufServer.Put( pubServerKey, cubKey );
	bufServer.Put( pubServerSalt, cubSalt );
	CryptoWipe( rgubMaterial, sizeof( rgubMaterial ) );
}

// ---------------------------------------------------------------------------------------------
// The BIOs

int COpenSSLConnection::ReadBIORead( BIO *pBIO, char *pchOut, int cubOut )
{
	BIO_clear_retry_flags( pBIO );
	if ( cubOut < 0 )
		return -1;
	ReadBIORecord_t *pRecord = static_cast< ReadBIORecord_t * >( BIO_get_data( pBIO ) );
	COpenSSLConnection *pOwner = pRecord->m_pOwner;
	++pOwner->m_stats.m_cBIOReadCalls;
	CUtlLinkedList< ReceivedCiphertext_t > &list = pOwner->m_listThreadPacketsToRead;
	if ( list.IsEmpty() )
	{
		BIO_set_retry_read( pBIO );
		return -1;
	}
	if ( cubOut == 0 )
		return 0;

	int cubCopied = 0;
	while ( cubCopied < cubOut && !list.IsEmpty() )
	{
		const int iHead = list.Head();
		const ReceivedCiphertext_t &received = list[ iHead ];
		const int toRead = std::min( cubOut - cubCopied, ( int )received.m_cubData - pRecord->m_Num );
		if ( toRead > 0 )
		{
			memcpy( pchOut + cubCopied, received.m_pubData + pRecord->m_Num, ( size_t )toRead );
			++pOwner->m_stats.m_cBIOReads;
			pOwner->m_stats.m_cubBIORead += ( uint64_t )toRead;
			cubCopied += toRead;
			pRecord->m_Num += toRead;
		}
		if ( pRecord->m_Num >= ( int )received.m_cubData )
		{
			Assert( toRead > 0 );
			Assert( pOwner->m_unThreadBytesToRead >= received.m_cubData );
			pOwner->m_unThreadBytesToRead -= std::min( pOwner->m_unThreadBytesToRead, received.m_cubData );
			pOwner->m_queueRelease.PushItem( received );
			list.Remove( iHead );
			pOwner->m_cQueueRelease.fetch_add( 1, std::memory_order_acq_rel );
			pRecord->m_Num = 0;
		}
	}
	if ( list.IsEmpty() )
		Assert( pOwner->m_unThreadBytesToRead == 0 );
	return cubCopied;
}

long COpenSSLConnection::ReadBIOCtrl( BIO *pBIO, int nCmd, long nNum, void *pPtr )
{
	if ( nCmd != BIO_CTRL_PENDING )
		return SinkBIOCtrl( pBIO, nCmd, nNum, pPtr );
	const ReadBIORecord_t *pRecord = static_cast< const ReadBIORecord_t * >( BIO_get_data( pBIO ) );
	const COpenSSLConnection *pOwner = pRecord->m_pOwner;
	if ( pOwner->m_listThreadPacketsToRead.IsEmpty() )
		return 0;
	Assert( pOwner->m_unThreadBytesToRead > ( uint32_t )pRecord->m_Num );
	return ( long )pOwner->m_unThreadBytesToRead - pRecord->m_Num;
}

int COpenSSLConnection::ReadBIODestroy( BIO *pBIO )
{
	delete static_cast< ReadBIORecord_t * >( BIO_get_data( pBIO ) );
	BIO_set_data( pBIO, nullptr );
	return 1;
}

int COpenSSLConnection::WriteBIOWrite( BIO *pBIO, const char *pchData, int cubData )
{
	COpenSSLConnection *pOwner = static_cast< COpenSSLConnection * >( BIO_get_data( pBIO ) );
	if ( cubData <= 0 )
		return 0;
	++pOwner->m_stats.m_cBIOWrites;
	pOwner->m_stats.m_cubBIOWritten += ( uint64_t )cubData;
	if ( pOwner->m_bDTLS )
		pOwner->m_vecEncryptedSendBufferIndividualLengths.Append( ( uint32_t )cubData );
	pOwner->m_bufEncryptedSendBuffer.Put( pchData, cubData );
	return cubData;
}

BIO_METHOD *COpenSSLConnection::GetReadBIOMethod()
{
	static BIO_METHOD *s_pMethod =
		MakeBIOMethod( k_nBIOTypeOpenSSLConnectionSource, "OpenSSLConnection source", ReadBIORead, UnsupportedBIOWrite, ReadBIOCtrl, ReadBIODestroy );
	return s_pMethod;
}

BIO_METHOD *COpenSSLConnection::GetWriteBIOMethod()
{
	static BIO_METHOD *s_pMethod =
		MakeBIOMethod( k_nBIOTypeOpenSSLConnectionWrite, "OpenSSLConnection write", UnsupportedBIORead, WriteBIOWrite, SinkBIOCtrl, SinkBIODestroy );
	return s_pMethod;
}
