// WebSocket frames: the encoder (one whole frame per message), the sender of encoded bytes, the
// incremental decoder and the dispatcher that acts on each complete frame.
#include <cstring>

#include "common/crypto/crypto.h"
#include "common/net/netpacket.h"
#include "common/transports/websocketprotocol.h"
#include "common/transports/websocketconnection.h"
#include "zuza0/dbg.h"
#include "zuza0/memalloc.h"
#include "zuza0/qprof.h"

namespace
{
// A fragment buffer this small stays allocated for the next fragmented message.
constexpr int k_cubFragmentBufferKept = 512;

// FIN, the reserved bits and the opcode share the first header byte; the mask bit and the 7-bit
// length share the second. A first byte of 0x81 is thus FIN plus opcode 1.
constexpr uint8_t k_ubFin = 0x80;
constexpr uint8_t k_ubRsvBits = 0x70;
constexpr uint8_t k_ubOpcodeBits = 0x0F;
constexpr uint8_t k_ubMask = 0x80;
constexpr uint8_t k_ubLen7Bits = 0x7F;

// Opcodes are cut to four bits, so no real one can equal this marker.
constexpr uint8_t k_nNoFragment = 0xFF;

// Header length that the first two bytes announce.
uint32_t HeaderLength( uint8_t ubMaskAndLen )
{
	// Lengths up to 125 stand in the byte itself; 126 announces two more length bytes and 127
	// eight. 0xFE, for example, is the mask bit plus 126, which gives 4 + 4 = 8.
	const uint8_t ubLen = ubMaskAndLen & k_ubLen7Bits;
	uint32_t cub = ubLen == 126 ? 4 : ubLen == 127 ? 10 : 2;
	if ( ubMaskAndLen & k_ubMask )
		cub += 4;
	return cub;
}
} // namespace

bool CWebSocketConnection::BBuildAndAsyncSendFrame( uint8_t nOpcode, const void *pubData, uint32_t cubData )
{
	// Stricter than BInternalAsyncSendEncodedFrame, which also accepts a connecting state: no
	// frame may go out before the upgrade is complete.
	CQProfScope scope( "CWebSocketConnection::BBuildAndAsyncSendFrame", k_nBudgetGroupNetwork );
	if ( m_EConnectionState != k_EConnectionStateConnected )
		return false;

	// The longest header is 2 fixed bytes, 8 length bytes and 4 key bytes.
	uint8_t rgubHeader[ 14 ];
	uint32_t cubHeader = 0;
	rgubHeader[ cubHeader++ ] = uint8_t( k_ubFin | ( nOpcode & k_ubOpcodeBits ) );
	const uint8_t ubMask = m_bMaskOutgoing ? k_ubMask : 0;
	if ( cubData < 126 )
		rgubHeader[ cubHeader++ ] = uint8_t( ubMask | cubData );
	else if ( cubData < 65536 )
	{
		// The length goes out high byte first: 300 becomes 126, 0x01, 0x2C.
		rgubHeader[ cubHeader++ ] = uint8_t( ubMask | 126 );
		rgubHeader[ cubHeader++ ] = uint8_t( cubData >> 8 );
		rgubHeader[ cubHeader++ ] = uint8_t( cubData );
	}
	else
	{
		rgubHeader[ cubHeader++ ] = uint8_t( ubMask | 127 );
		// Widened first, because shifting a 32-bit value by 56 is undefined.
		const uint64_t ulLen = cubData;
		for ( int nShift = 56; nShift >= 0; nShift -= 8 )
			rgubHeader[ cubHeader++ ] = uint8_t( ulLen >> nShift );
	}
	uint8_t rgubKey[ 4 ] = {};
	if ( m_bMaskOutgoing )
	{
		// A new key for this frame goes last in the header, right before the payload it masks.
		CCrypto::GenerateRandomBlock( rgubKey, sizeof( rgubKey ) );
		memcpy( rgubHeader + cubHeader, rgubKey, sizeof( rgubKey ) );
		cubHeader += sizeof( rgubKey );
	}

	CUtlBuffer buf;
	buf.EnsureCapacity( int( cubHeader + cubData ) );
	buf.Put( rgubHeader, int( cubHeader ) );
	if ( cubData )
	{
		// Masking writes into room reserved in the outgoing buffer, so the caller's data stays
		// unchanged and no scratch copy is needed.
		uint8_t *pubOut = static_cast< uint8_t * >( buf.ReservePut( int( cubData ) ) );
		const uint8_t *pubIn = static_cast< const uint8_t * >( pubData );
		if ( m_bMaskOutgoing )
		{
			// The four key bytes repeat: payload byte 5 uses key byte 1.
			for ( uint32_t i = 0; i < cubData; ++i )
				pubOut[ i ] = pubIn[ i ] ^ rgubKey[ i & 3 ];
		}
		else
			memcpy( pubOut, pubIn, cubData );
		buf.Put( pubOut, int( cubData ) );
	}
	return BInternalAsyncSendEncodedFrame( buf );
}

bool CWebSocketConnection::BInternalAsyncSendEncodedFrame( CUtlBuffer &buf )
{
	CQProfScope scope( "CWebSocketConnection::BInternalAsyncSendEncodedFrame", k_nBudgetGroupNetwork );
	if ( m_EConnectionState != k_EConnectionStateConnecting && m_EConnectionState != k_EConnectionStateConnected )
		return false;
	if ( !m_pSSLConnectionData )
	{
		// The size is read before the send, so the count does not depend on what the send leaves
		// in the buffer.
		const int cubSent = buf.TellPut();
		if ( !CNet::BAsyncSend( k_EMsgWebSocketFrame, m_hUnderlyingConnection, buf ) )
			return false;
		m_cubTotalSent += cubSent;
		return true;
	}
	// An SSL connection takes the frame only while its last run result is OK and it is neither
	// shutting down nor closed.
	ISSLConnection *pSSLConnection = m_pSSLConnectionData->m_pSSLConnection;
	if ( !pSSLConnection || pSSLConnection->GetRunSSLResult() != k_EResultOK || pSSLConnection->BShutdownRequested() || pSSLConnection->BSSLClosed() )
		return false;
	return pSSLConnection->BAsyncSend( buf );
}

// Frees the payload the frame still owns and starts over at the header. A caller that passes the
// payload on must null the pointer first, or it is freed under the new owner.
void CWebSocketConnection::ResetFrame()
{
	if ( m_sFrameCur.m_pubPayload )
		g_pMemAllocKestrel()->Free( m_sFrameCur.m_pubPayload, __FILE__, __LINE__ );
	m_sFrameCur = FrameState_t();
}

void CWebSocketConnection::ForgetFragments()
{
	// Without the marker a later continuation frame would count as part of the finished message.
	m_nFragmentOpcode = k_nNoFragment;
	if ( m_bufMultiFragment.Size() <= k_cubFragmentBufferKept )
		m_bufMultiFragment.Clear();
	else
		m_bufMultiFragment.Purge();
}

void CWebSocketConnection::FailFrame( uint16_t usCode, const char *pchReason )
{
	// The violation flag is set before the close frame goes out; it ends the loop in
	// DecodePktAndDispatch and keeps later calls from entering it.
	ResetFrame();
	// The stream has lost its framing: what follows is not decoded, whatever pieces it arrives in.
	m_bProtocolViolation = true;
	BSendCloseFrame( usCode, pchReason, false );
}

void CWebSocketConnection::DecodePktAndDispatch( const uint8_t *pubData, uint32_t cubData )
{
	// Progress lives in m_sFrameCur, not in locals, so a chunk may end anywhere in a header or
	// payload and the next call goes on from there.
	CQProfScope scope( "CWebSocketConnection::DecodePktAndDispatch", k_nBudgetGroupNetwork );
	while ( cubData > 0 && !m_bProtocolViolation )
	{
		FrameState_t &frame = m_sFrameCur;
		if ( !frame.m_bHeaderComplete )
		{
			// Collect the header byte by byte; its length is known after the second byte.
			frame.m_rgubHeader[ frame.m_cubReceived++ ] = *pubData++;
			--cubData;
			if ( frame.m_cubReceived < 2 || frame.m_cubReceived < HeaderLength( frame.m_rgubHeader[ 1 ] ) )
				continue;

			frame.m_ubFlags = frame.m_rgubHeader[ 0 ];
			frame.m_ubMaskAndLen = frame.m_rgubHeader[ 1 ];
			const uint8_t ubLen = frame.m_ubMaskAndLen & k_ubLen7Bits;
			uint32_t iKey = 2;
			if ( ubLen == 126 )
			{
				// Bytes 0x01 and 0x2C give 256 + 44 = 300.
				frame.m_cubPayload = ( uint64_t( frame.m_rgubHeader[ 2 ] ) << 8 ) | frame.m_rgubHeader[ 3 ];
				iKey = 4;
			}
			else if ( ubLen == 127 )
			{
				frame.m_cubPayload = 0;
				for ( int i = 2; i < 10; ++i )
					frame.m_cubPayload = ( frame.m_cubPayload << 8 ) | frame.m_rgubHeader[ i ];
				iKey = 10;
			}
			else
				frame.m_cubPayload = ubLen;
			if ( frame.m_ubMaskAndLen & k_ubMask )
				memcpy( frame.m_rgubMaskKey, frame.m_rgubHeader + iKey, 4 );
			frame.m_bHeaderComplete = true;
			// From here on the counter measures payload bytes instead of header bytes.
			frame.m_cubReceived = 0;

			// Checked before the allocation, so a length that is merely announced reserves no
			// memory.
			if ( frame.m_cubPayload > k_cubMaxMsgNetworkSize )
			{
				AssertMsg( false, "Received large message over websocket, payload size %llu", ( unsigned long long )frame.m_cubPayload );
				FailFrame( k_usWebSocketCloseTooBig, "" );
				return;
			}
			if ( frame.m_ubFlags & k_ubRsvBits )
			{
				FailFrame( k_usWebSocketCloseUnsupported, "Reserved bits set" );
				return;
			}
			// An empty frame has no payload byte to trigger the dispatch below, so it is
			// dispatched as soon as its header is complete.
			if ( frame.m_cubPayload == 0 )
			{
				if ( !DispatchCurrentFrame() )
					return;
				continue;
			}
			AssertMsg( !frame.m_pubPayload, "!m_sFrameCur.m_pubPayload" );
			if ( frame.m_pubPayload )
				g_pMemAllocKestrel()->Free( frame.m_pubPayload, __FILE__, __LINE__ );
			frame.m_pubPayload = static_cast< uint8_t * >( g_pMemAllocKestrel()->Alloc( size_t( frame.m_cubPayload ), __FILE__, __LINE__ ) );
			continue;
		}

		if ( !frame.m_pubPayload )
		{
			AssertMsg( false, "m_sFrameCur.m_pubPayload" );
			FailFrame( k_usWebSocketCloseInternalError, "Internal error" );
			return;
		}
		// Takes no more than this frame lacks; bytes left in the chunk start the next header.
		const uint64_t cubMissing = frame.m_cubPayload - frame.m_cubReceived;
		const uint32_t cubTake = cubMissing < cubData ? uint32_t( cubMissing ) : cubData;
		uint8_t *pubOut = frame.m_pubPayload + frame.m_cubReceived;
		if ( frame.m_ubMaskAndLen & k_ubMask )
		{
			// The key position counts from the start of the payload, not of the chunk: with 5
			// bytes already received, the next one uses key byte 1.
			for ( uint32_t i = 0; i < cubTake; ++i )
				pubOut[ i ] = pubData[ i ] ^ frame.m_rgubMaskKey[ ( frame.m_cubReceived + i ) & 3 ];
		}
		else
			memcpy( pubOut, pubData, cubTake );
		frame.m_cubReceived += cubTake;
		pubData += cubTake;
		cubData -= cubTake;
		// The rest of the bytes belong to a connection the owner may have deleted meanwhile.
		if ( frame.m_cubReceived == frame.m_cubPayload && !DispatchCurrentFrame() )
			return;
	}
}

// Hands pubOwned to a packet and returns false when the connection is gone afterwards. The owner
// may delete this object inside RecvPkt, so the handle is copied first and no member is read after
// the callback.
bool CWebSocketConnection::DeliverMessage( uint8_t *pubOwned, uint32_t cubData )
{
	const HConnection hConnection = m_hConnection;
	CNetPacket *pPacket = CNet::AllocNetPacket();
	pPacket->Init( hConnection, pubOwned, cubData, pubOwned, true );
	if ( m_pConnectionCallback )
		m_pConnectionCallback->RecvPkt( pPacket );
	pPacket->Release();
	return BStillRegistered( hConnection, this );
}

// False means that the connection was deleted during delivery and the caller must not touch it
// again. A violation returns true, since m_bProtocolViolation already stops the decoder.
bool CWebSocketConnection::DispatchCurrentFrame()
{
	CQProfScope scope( "CWebSocketConnection::DispatchCurrentFrame", k_nBudgetGroupNetwork );
	FrameState_t &frame = m_sFrameCur;
	const uint8_t nOpcode = frame.m_ubFlags & k_ubOpcodeBits;
	const bool bFin = ( frame.m_ubFlags & k_ubFin ) != 0;
	const uint32_t cubPayload = uint32_t( frame.m_cubPayload );
	switch ( nOpcode )
	{
	case k_nWebSocketOpcodeClose:
		// If our close went out earlier, this is its answer: the delayed close is no longer needed
		// and the disconnect starts now. Otherwise the peer closes first and gets 1000, whatever
		// status it sent.
		m_bRcvdCloseFrame = true;
		m_DelayedClose.Cancel();
		ResetFrame();
		if ( !m_bSentCloseFrame )
			BSendCloseFrame( k_usWebSocketCloseNormal, "", false );
		else if ( m_EConnectionState == k_EConnectionStateConnected )
		{
			m_EConnectionState = k_EConnectionStateDisconnecting;
			CNetConnection::AsyncDisconnect();
		}
		return true;

	case k_nWebSocketOpcodeText:
	case k_nWebSocketOpcodeBinary:
		if ( bFin )
		{
			// The packet takes the payload over: a whole message is not copied again.
			uint8_t *pubPayload = frame.m_pubPayload;
			// Detached before ResetFrame, which would free it.
			frame.m_pubPayload = nullptr;
			ResetFrame();
			if ( cubPayload > 0 )
				return DeliverMessage( pubPayload, cubPayload );
			return true;
		}
		m_bufMultiFragment.Clear();
		m_nFragmentOpcode = nOpcode;
		if ( cubPayload )
			m_bufMultiFragment.Put( frame.m_pubPayload, int( cubPayload ) );
		break;

	case k_nWebSocketOpcodeContinuation:
		// A message is open from its first fragment on, even when that fragment was empty.
		if ( m_nFragmentOpcode == k_nNoFragment )
		{
			FailFrame( k_usWebSocketCloseInconsistent, "Out-of-sequence continuation frame" );
			return true;
		}
		// Added in 64 bits so that the sum cannot wrap; a message of exactly the limit still
		// passes.
		if ( uint64_t( m_bufMultiFragment.TellPut() ) + cubPayload > k_cubMaxMsgNetworkSize )
		{
			ForgetFragments();
			FailFrame( k_usWebSocketCloseTooBig, "" );
			return true;
		}
		if ( cubPayload )
			m_bufMultiFragment.Put( frame.m_pubPayload, int( cubPayload ) );
		if ( bFin )
		{
			const uint32_t cubMessage = uint32_t( m_bufMultiFragment.TellPut() );
			if ( cubMessage > 0 )
			{
				// The packet needs a block of its own, because the fragment buffer stays with the
				// connection. Both resets come before the delivery, which may delete this object.
				uint8_t *pubCopy = static_cast< uint8_t * >( g_pMemAllocKestrel()->Alloc( cubMessage, __FILE__, __LINE__ ) );
				memcpy( pubCopy, m_bufMultiFragment.Base(), cubMessage );
				ForgetFragments();
				ResetFrame();
				return DeliverMessage( pubCopy, cubMessage );
			}
			ForgetFragments();
		}
		break;

	case k_nWebSocketOpcodePing:
	{
		// The pong carries the ping's payload; the frame state is reset before the send.
		uint8_t *pubPayload = frame.m_pubPayload;
		frame.m_pubPayload = nullptr;
		ResetFrame();
		// The result is ignored: a ping that cannot be answered in the current state is dropped.
		// An open fragmented message is left as it is, so a ping may arrive between fragments.
		BBuildAndAsyncSendFrame( k_nWebSocketOpcodePong, pubPayload, cubPayload );
		if ( pubPayload )
			g_pMemAllocKestrel()->Free( pubPayload, __FILE__, __LINE__ );
		return true;
	}

	case k_nWebSocketOpcodePong:
		break;

	default:
		// An unknown opcode is refused only once its whole payload has arrived, unlike reserved
		// bits, which are refused at the header.
		FailFrame( k_usWebSocketCloseUnsupported, "" );
		return true;
	}
	ResetFrame();
	return true;
}
