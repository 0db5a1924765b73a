// 256 MiB of plaintext from a TLS client to a TLS server in the same process: through our connections
// (their OpenSSL work on a pool, the owner thread carrying the ciphertext across in socket-sized
// packets) and, for comparison, through two plain SSL objects over a socketpair in one
// SSL_write/SSL_read loop. Both use the same contexts, so the same version and cipher, and both count
// the same 256 MiB once, handshake included. The first argument is the size of each send, the second
// how many sends the writer keeps pending. With 65,536-byte sends both sides write the same four
// 16 KiB records per send; with 4,096-byte sends the loop writes one small record per send while our
// connection merges queued sends into writes below 32,000 bytes, which is what the merging is for.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/crypto/opensslsetup.h"
#include "common/net/netpacket.h"
#include "common/runtime/scheduledfunction.h"
#include "common/runtime/workthreadpool.h"
#include "common/tls/opensslconnection.h"
#include "common/tls/opensslcontext.h"
#include "stat.h"
#include "zuza0/platform.h"

namespace
{
constexpr int64_t k_cubTotal = 256ll << 20;
constexpr uint32_t k_cubSocketRead = 65536;

// A self-signed EC certificate for the server, made once.
struct BenchIdentity_t
{
	std::string strCertificate;
	std::string strKey;
};

const BenchIdentity_t &Identity()
{
	static BenchIdentity_t s_identity = [] {
		InitOpenSSLOnce();
		BenchIdentity_t identity;
		EVP_PKEY *pKey = EVP_EC_gen( "P-256" );
		X509 *pCert = X509_new();
		ASN1_INTEGER_set( X509_get_serialNumber( pCert ), 1 );
		X509_gmtime_adj( X509_getm_notBefore( pCert ), 0 );
		X509_gmtime_adj( X509_getm_notAfter( pCert ), 86400 );
		X509_set_pubkey( pCert, pKey );
		X509_NAME_add_entry_by_txt( X509_get_subject_name( pCert ), "CN", MBSTRING_ASC, reinterpret_cast< const unsigned char * >( "localhost" ), -1, -1, 0 );
		X509_set_issuer_name( pCert, X509_get_subject_name( pCert ) );
		X509_sign( pCert, pKey, EVP_sha256() );
		BIO *pBIO = BIO_new( BIO_s_mem() );
		PEM_write_bio_X509( pBIO, pCert );
		char *pch = nullptr;
		long cch = BIO_get_mem_data( pBIO, &pch );
		identity.strCertificate.assign( pch, ( size_t )cch );
		BIO_free( pBIO );
		pBIO = BIO_new( BIO_s_mem() );
		PEM_write_bio_PrivateKey( pBIO, pKey, nullptr, nullptr, 0, nullptr, nullptr );
		cch = BIO_get_mem_data( pBIO, &pch );
		identity.strKey.assign( pch, ( size_t )cch );
		BIO_free( pBIO );
		X509_free( pCert );
		EVP_PKEY_free( pKey );
		return identity;
	}();
	return s_identity;
}

struct Contexts_t
{
	Contexts_t()
	{
		pClient = new COpenSSLContext( k_ESSLConnectionType_Client, k_ESSLCipherSuiteDefault, 0, nullptr, nullptr, nullptr, nullptr );
		pServer = new COpenSSLContext( k_ESSLConnectionType_Server, k_ESSLCipherSuiteDefault, 0, Identity().strCertificate.c_str(), Identity().strKey.c_str(),
			nullptr, nullptr );
	}
	~Contexts_t()
	{
		pClient->Release();
		pServer->Release();
	}
	COpenSSLContext *pClient;
	COpenSSLContext *pServer;
};

// One side of the in-memory link: hands ciphertext to the other side, counts plaintext.
class CMemoryLink : public ISSLConnectionCallback
{
public:
	void RecvPlaintext( const void *, uint32_t cubData ) override { m_cubReceived += cubData; }
	// As the other end would read it from a socket: in pieces of at most 64 KiB, each a packet that
	// borrows the bytes for the call.
	void SendEncryptedData( const void *pData, uint32_t cubData ) override
	{
		const uint8_t *pub = static_cast< const uint8_t * >( pData );
		for ( uint32_t unOffset = 0; unOffset < cubData; unOffset += k_cubSocketRead )
		{
			CNetPacket *pPacket = CNet::AllocNetPacket();
			pPacket->Init( 1, pub + unOffset, std::min( k_cubSocketRead, cubData - unOffset ), nullptr, true );
			m_pPeer->RecvPkt( pPacket );
			pPacket->Release();
		}
	}
	void HandleSSLFailure( EResult ) override { m_bFailed = true; }
	void OnHandshakeCompleted() override { m_bHandshake = true; }
	void OnSSLShutdownCompleted() override {}
	bool BVerifyCertificate( ISSLConnection *, ISSLCertificate * ) override { return true; }

	COpenSSLConnection *m_pPeer = nullptr;
	int64_t m_cubReceived = 0;
	bool m_bHandshake = false;
	bool m_bFailed = false;
};

// One pass of the owner's frame loop; the frame clock follows real time in whole milliseconds, and each
// new frame runs the scheduled functions due (the connections' idle release). With nothing completed
// the owner waits a moment, as a frame loop does, instead of spinning on a core the pool threads need.
void OwnerStep( CWorkThreadPool &pool )
{
	if ( pool.GetCompletedWorkItemCount() == 0 )
		usleep( 20 );
	pool.DispatchCompletedWorkItems( nullptr, nullptr );
	const int64_t lNow = ( int64_t )( Plat_FloatTime() * 1000.0 ) * 1000;
	if ( lNow != CSTime::LServerTimeCur() )
	{
		CSTime::SetServerTimeCur( ( uint64_t )lNow );
		FreeDeletedPackets();
		CFrameTimeLimit limit( 1000 );
		GetScheduledFunctionMgr().BFrameFuncRun( &limit );
	}
}

void BM_OurConnections( benchmark::State &state )
{
	Contexts_t contexts;
	CWorkThreadPool pool( "TLS bench" );
	pool.SetDynamicThreads( 3, nullptr, k_nWorkThreadGrowthAllAtOnce );
	const uint32_t cubChunk = ( uint32_t )state.range( 0 );
	const std::vector< char > vecChunk( cubChunk, 'p' );
	// The sender keeps a bounded number of sends in its connection, as a writer on a socket would; the
	// receiver's backlog is bounded too, far above what a steady flow needs.
	const int32_t cMaxSendsPending = ( int32_t )state.range( 1 );
	constexpr int64_t k_cubMaxInFlight = 32ll << 20;
	std::string strCipher;
	for ( auto _ : state )
	{
		CMemoryLink clientLink;
		CMemoryLink serverLink;
		COpenSSLConnection *pClient = new COpenSSLConnection( &clientLink, k_ESSLConnectionType_Client, contexts.pClient, &pool, nullptr, nullptr );
		COpenSSLConnection *pServer = new COpenSSLConnection( &serverLink, k_ESSLConnectionType_Server, contexts.pServer, &pool, nullptr, nullptr );
		clientLink.m_pPeer = pServer;
		serverLink.m_pPeer = pClient;
		pClient->BeginHandshake();
		int64_t cubSent = 0;
		while ( serverLink.m_cubReceived < k_cubTotal && !clientLink.m_bFailed && !serverLink.m_bFailed )
		{
			while ( cubSent < k_cubTotal && pClient->GetSendsPending() < cMaxSendsPending && cubSent - serverLink.m_cubReceived < k_cubMaxInFlight )
			{
				pClient->BAsyncSend( vecChunk.data(), cubChunk );
				cubSent += cubChunk;
			}
			OwnerStep( pool );
		}
		strCipher = pClient->GetCipherName();
		pClient->ClearConnectionCallback( &clientLink );
		pServer->ClearConnectionCallback( &serverLink );
		pClient->Release();
		pServer->Release();
		while ( pool.BHasPendingWork() || pool.GetCompletedWorkItemCount() > 0 )
			OwnerStep( pool );
		if ( serverLink.m_cubReceived < k_cubTotal )
			state.SkipWithError( "the transfer failed" );
	}
	pool.StopWorkThreads();
	state.SetBytesProcessed( state.iterations() * k_cubTotal );
	state.SetLabel( strCipher );
}

// Drives both handshakes over the socketpair from one thread.
bool BHandshake( SSL *pClient, SSL *pServer )
{
	for ( int i = 0; i < 1000; ++i )
	{
		const int nClient = SSL_do_handshake( pClient );
		const int nServer = SSL_do_handshake( pServer );
		if ( nClient == 1 && nServer == 1 )
			return true;
	}
	return false;
}

void BM_SocketpairLoop( benchmark::State &state )
{
	Contexts_t contexts;
	const uint32_t cubChunk = ( uint32_t )state.range( 0 );
	const std::vector< char > vecChunk( cubChunk, 'p' );
	std::vector< char > vecRead( 65536 );
	std::string strCipher;
	for ( auto _ : state )
	{
		int rgfd[ 2 ];
		socketpair( AF_UNIX, SOCK_STREAM, 0, rgfd );
		SSL *pClient = SSL_new( contexts.pClient->GetSSLCtx() );
		SSL *pServer = SSL_new( contexts.pServer->GetSSLCtx() );
		SSL_set_fd( pClient, rgfd[ 0 ] );
		SSL_set_fd( pServer, rgfd[ 1 ] );
		SSL_set_connect_state( pClient );
		SSL_set_accept_state( pServer );
		fcntl( rgfd[ 0 ], F_SETFL, O_NONBLOCK );
		fcntl( rgfd[ 1 ], F_SETFL, O_NONBLOCK );
		if ( !BHandshake( pClient, pServer ) )
		{
			state.SkipWithError( "handshake failed" );
			break;
		}
		int64_t cubReceived = 0;
		for ( int64_t cubSent = 0; cubSent < k_cubTotal; cubSent += cubChunk )
		{
			if ( SSL_write( pClient, vecChunk.data(), ( int )cubChunk ) != ( int )cubChunk )
			{
				state.SkipWithError( "SSL_write failed" );
				break;
			}
			for ( int64_t cubChunkRead = 0; cubChunkRead < cubChunk; )
			{
				const int n = SSL_read( pServer, vecRead.data(), ( int )vecRead.size() );
				if ( n <= 0 )
					break;
				cubChunkRead += n;
				cubReceived += n;
			}
		}
		strCipher = SSL_get_cipher_name( pClient );
		SSL_free( pClient );
		SSL_free( pServer );
		close( rgfd[ 0 ] );
		close( rgfd[ 1 ] );
		ERR_clear_error();
		if ( cubReceived != k_cubTotal )
			state.SkipWithError( "the transfer failed" );
	}
	state.SetBytesProcessed( state.iterations() * k_cubTotal );
	state.SetLabel( strCipher );
}
} // namespace

BENCHMARK( BM_OurConnections )->Args( { 4096, 256 } )->Args( { 65536, 64 } )->Unit( benchmark::kMillisecond )->Iterations( 3 )->UseRealTime();
BENCHMARK( BM_SocketpairLoop )->Arg( 4096 )->Arg( 65536 )->Unit( benchmark::kMillisecond )->Iterations( 3 )->UseRealTime();
