// The channel-encryption work items: thread steps on the pool's worker, completions on the main thread.
#include "common/netfilter/netfilterworkitems.h"

#include <cstring>

#include "common/crypto/cryptomemory.h"
#include "common/net/netpacket.h"
#include "common/netfilter/netfilterencryption.h"
#include "zuza0/dbg.h"
#include "zuza0/memalloc.h"
#include "zuza0/validator.h"

// How long the key wrapping may wait in the pool's queue.
static constexpr int64_t k_cMicroSecHandshakeWorkItemTimeout = 10000000;

// Lets the item deliver its result if the filter is still there, then drops the creator's
// reference in either case, so an item whose connection has gone is freed without a callback.
bool CNetFilterWorkItem::DispatchCompletedWorkItem( CJobMgr * )
{
	// The item holds a bare pointer that does not keep the filter alive while the work waits in
	// the pool, so the filter must not be used before this check has passed.
	if ( BNetFilterStillAttached( m_hConnection, m_pFilter ) )
		Complete( m_pFilter );
	// This may destroy the item, so no member may be touched after it.
	Release();
	return true;
}

// With no pool, or one that refuses the item, no completion will run to drop the creator's
// reference, so it is dropped here. After false the caller must treat the item as gone and expect
// no callback.
bool CNetFilterWorkItem::BQueue()
{
	CWorkThreadPool *pPool = CNet::GetWorkThreadPool();
	if ( pPool && pPool->AddWorkItem( this ) )
		return true;
	Release();
	return false;
}

// ---------------------------------------------------------------------------------------------

CWorkItemNetEncryptionHandshakeEncrypt::CWorkItemNetEncryptionHandshakeEncrypt( HConnection hConnection, CNetFilterEncryption *pFilter,
	const CRSAPublicKey &publicKey, const uint8_t *pubChallenge )
	: CNetFilterWorkItem( hConnection, pFilter ), m_bHasChallenge( pubChallenge != nullptr )
{
	// The thread step runs later on another thread, so it works on its own copies of the key and
	// challenge and not on the caller's.
	m_PublicKey.CopyFrom( publicKey );
	if ( pubChallenge )
		memcpy( m_rgubChallenge, pubChallenge, sizeof( m_rgubChallenge ) );
	// Ten million microseconds, so ten seconds from now.
	SetDeadline( CSTime::LServerTimeCur() + k_cMicroSecHandshakeWorkItemTimeout );
}

CWorkItemNetEncryptionHandshakeEncrypt::~CWorkItemNetEncryptionHandshakeEncrypt()
{
	CryptoWipe( m_rgubSessionKey, sizeof( m_rgubSessionKey ) );
}

bool CWorkItemNetEncryptionHandshakeEncrypt::ThreadProcess( CWorkThread * )
{
	// Null tells the builder that the host sent no challenge; the zeroed array is not passed off
	// as one. The session key is drawn here, on the worker, and stays in the item until Complete
	// hands it over.
	m_bSuccess = BNetFilterBuildEncryptResponse( m_PublicKey, m_bHasChallenge ? m_rgubChallenge : nullptr, m_rgubSessionKey, m_vecResponse );
	AssertMsg( m_bSuccess, "CNetFilterEncryption: failed to encrypt session key" );
	return m_bSuccess;
}

void CWorkItemNetEncryptionHandshakeEncrypt::Complete( CNetFilterEncryption *pFilter )
{
	// A timed-out item never ran its thread step.
	const bool bSuccess = m_bSuccess && !BTimedOut();
	// Called on failure too, so that the filter learns of it. The key and response pointers lead
	// into this item, which is released right after Complete, so the filter has to copy what it
	// wants to keep.
	pFilter->OnHandshakeResponseReady( bSuccess, m_rgubSessionKey, m_vecResponse.data(), ( uint32_t )m_vecResponse.size() );
}

// ---------------------------------------------------------------------------------------------

CWorkItemNetFilterEncrypt::CWorkItemNetFilterEncrypt( HConnection hConnection, CNetFilterEncryption *pFilter, const void *pubData, uint32_t cubData,
	const uint8_t *pubSessionKey, uint32_t unCounter, bool bAsDatagram )
	: CNetFilterWorkItem( hConnection, pFilter ), m_cubPlaintext( cubData ), m_unCounter( unCounter ), m_bAsDatagram( bAsDatagram )
{
	// Empty data leaves the pointer null. The encryption copies nothing for size 0, and the result
	// is still a full 32-byte record.
	if ( cubData > 0 )
	{
		m_pubPlaintext = static_cast< uint8_t * >( g_pMemAllocKestrel()->Alloc( cubData, __FILE__, __LINE__ ) );
		memcpy( m_pubPlaintext, pubData, cubData );
	}
	memcpy( m_rgubSessionKey, pubSessionKey, sizeof( m_rgubSessionKey ) );
}

CWorkItemNetFilterEncrypt::~CWorkItemNetFilterEncrypt()
{
	CryptoWipe( m_rgubSessionKey, sizeof( m_rgubSessionKey ) );
	if ( m_pubPlaintext )
	{
		// The plaintext is wiped before its block goes back to the allocator; the record below is
		// ciphertext and is just freed.
		CryptoWipe( m_pubPlaintext, m_cubPlaintext );
		g_pMemAllocKestrel()->Free( m_pubPlaintext );
	}
	if ( m_pubRecord )
		g_pMemAllocKestrel()->Free( m_pubRecord );
}

// Builds the record in a block of its own, for example 128 bytes for 100 of plaintext. The size is
// stored only once the encryption has succeeded, so CubRecord stays 0 after a failure.
bool CWorkItemNetFilterEncrypt::ThreadProcess( CWorkThread * )
{
	const uint32_t cubRecord = NetFilterRecordSize( m_cubPlaintext );
	m_pubRecord = static_cast< uint8_t * >( g_pMemAllocKestrel()->Alloc( cubRecord, __FILE__, __LINE__ ) );
	if ( BNetFilterEncryptRecord( m_pubPlaintext, m_cubPlaintext, m_unCounter, m_rgubSessionKey, m_pubRecord, cubRecord ) )
	{
		m_cubRecord = cubRecord;
		return true;
	}
	AssertMsg( false, "Failed to encrypt outgoing data" );
	g_pMemAllocKestrel()->Free( m_pubRecord );
	// Tells the filter through PubRecord that the encryption failed, and keeps the destructor from
	// freeing the block a second time.
	m_pubRecord = nullptr;
	m_bAsDatagram = false;
	return false;
}

// Also runs after a failed encryption and passes no success flag, so the filter has to test
// PubRecord for null. The record still belongs to the item and is freed with it.
void CWorkItemNetFilterEncrypt::Complete( CNetFilterEncryption *pFilter )
{
	pFilter->OnRecordEncrypted( this );
}

void CWorkItemNetFilterEncrypt::Validate( CValidator &validator, const char *pchName )
{
	CNetFilterWorkItem::Validate( validator, pchName );
	if ( m_pubPlaintext )
		validator.ClaimMemory( m_pubPlaintext );
}

// ---------------------------------------------------------------------------------------------

CWorkItemNetFilterDecrypt::CWorkItemNetFilterDecrypt( CNetFilterEncryption *pFilter, const CNetPacket *pPacket, const uint8_t *pubSessionKey )
	: CNetFilterWorkItem( pPacket->GetHConnection(), pFilter ), m_cubRecord( pPacket->CubData() ), m_ulTraceTag( pPacket->GetTraceTag() )
{
	m_pubRecord = static_cast< uint8_t * >( g_pMemAllocKestrel()->Alloc( m_cubRecord, __FILE__, __LINE__ ) );
	if ( m_cubRecord > 0 )
		memcpy( m_pubRecord, pPacket->PubData(), m_cubRecord );
	memcpy( m_rgubSessionKey, pubSessionKey, sizeof( m_rgubSessionKey ) );
}

CWorkItemNetFilterDecrypt::~CWorkItemNetFilterDecrypt()
{
	CryptoWipe( m_rgubSessionKey, sizeof( m_rgubSessionKey ) );
	// Not handed on: it may hold the plaintext of a record whose completion never ran.
	if ( m_pubRecord )
	{
		CryptoWipe( m_pubRecord, m_cubRecord );
		g_pMemAllocKestrel()->Free( m_pubRecord );
	}
}

// Decrypts the item's copy in place. A record that is too short or does not verify is not dropped
// here: m_bSuccess stays false and Complete reports it to the filter.
bool CWorkItemNetFilterDecrypt::ThreadProcess( CWorkThread * )
{
	m_bSuccess = m_cubRecord >= k_cubNetFilterMinRecord && BNetFilterDecryptRecord( m_pubRecord, m_cubRecord, m_rgubSessionKey, &m_cubPlaintext, &m_unCounter );
	// The plaintext can be at most the record less its 16-byte IV block and at least one byte of
	// padding: a 32-byte record holds up to 15 bytes, and 15 + 16 is within 32.
	AssertMsg( !m_bSuccess || m_cubPlaintext + 16 <= m_cubRecord, "cubDecryptedData + 16 <= (uint) m_pNetPacket->CubData()" );
	return m_bSuccess;
}

void CWorkItemNetFilterDecrypt::Complete( CNetFilterEncryption *pFilter )
{
	const bool bSuccess = m_bSuccess && !BTimedOut();
	CNetPacket *pPacket = nullptr;
	if ( bSuccess )
	{
		pPacket = CNet::AllocNetPacket();
		// The plaintext lies at the start of the block, so the same pointer serves as the packet's
		// data and as the block it takes over.
		pPacket->Init( m_hConnection, m_pubRecord, m_cubPlaintext, m_pubRecord, true );
		pPacket->SetTraceTag( m_ulTraceTag );
		// The packet owns the block now; without this the destructor would wipe and free memory
		// the packet still uses.
		m_pubRecord = nullptr;
	}
	// After a failure the packet is null and the flag false, so the filter must look at the flag
	// before it uses the packet.
	pFilter->OnRecordDecrypted( pPacket, bSuccess, m_unCounter );
	// Drops the reference held here; a filter that keeps the packet beyond the call needs one of
	// its own.
	if ( pPacket )
		pPacket->Release();
}

void CWorkItemNetFilterDecrypt::Validate( CValidator &validator, const char *pchName )
{
	CNetFilterWorkItem::Validate( validator, pchName );
	// Null once Complete has given the block to a packet, so the item claims it only while it owns
	// it.
	if ( m_pubRecord )
		validator.ClaimMemory( m_pubRecord );
}

// ---------------------------------------------------------------------------------------------

void CWorkItemNetFilterOnDisconnect::Complete( CNetFilterEncryption *pFilter )
{
	// The thread step did no work: the item matters for its place behind the records, so that the
	// filter hears of the disconnect after them.
	pFilter->OnDisconnectAfterRecords( m_hConnection, m_eResult );
}
