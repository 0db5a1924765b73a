// The TCP frame header check and the reassembly of framed messages out of received chunks.
#include "common/net/tcpstreamparser.h"

#include <climits>
#include <cstdarg>
#include <cstring>

#include "common/logging/logger.h"
#include "raro1/utlbuffer.h"
#include "zuza0/dbg.h"
#include "zuza0/qprof.h"

namespace
{
void LogStreamEvent( int nConsoleLevel, const char *pchFormat, ... ) __attribute__( ( format( printf, 2, 3 ) ) );
void LogStreamEvent( int nConsoleLevel, const char *pchFormat, ... )
{
	va_list args;
	va_start( args, pchFormat );
	const CLogWatchContext context;
	// A warning passes every group level: these lines are always written.
	LogEventV( nullptr, 0, k_ESpewNetwork, SPEW_WARNING, nConsoleLevel, 1, &context, pchFormat, args );
	va_end( args );
}

uint32_t ReadLittleEndian32( const uint8_t *pub )
{
	return uint32_t( pub[ 0 ] ) | uint32_t( pub[ 1 ] ) << 8 | uint32_t( pub[ 2 ] ) << 16 | uint32_t( pub[ 3 ] ) << 24;
}
} // namespace

std::atomic< int32_t > CKestrel3StreamParser::sm_cInvalidHeaders{ 0 };

CKestrel3StreamParser &CKestrel3StreamParser::Get()
{
	static CKestrel3StreamParser s_parser;
	return s_parser;
}

bool CKestrel3StreamParser::BIsValidMsgType( const uint8_t *pubData, int cubData, int *pcubMsgSizeMax, const uint8_t **ppubMsgStart )
{
	*pcubMsgSizeMax = 0;
	*ppubMsgStart = nullptr;
	if ( cubData < ( int )k_cubTCPFrameHeader )
		return true;

	// The magic first: a header with a wrong magic is never judged by its length.
	const uint32_t unMagic = ReadLittleEndian32( pubData + 4 );
	if ( unMagic == k_unTCPFrameMagic )
	{
		const uint32_t cubMessage = ReadLittleEndian32( pubData );
		if ( cubMessage < 2 * k_cubMaxMsgDataSize )
		{
			*pcubMsgSizeMax = ( int )cubMessage;
			*ppubMsgStart = pubData + k_cubTCPFrameHeader;
			return true;
		}
		LogStreamEvent( 4,
			"IStreamParser::BIsValidMsgType() too-large cbMessageSize in message header (%u bytes, %d bytes recv'd so far) discarding packet and closing connection\n",
			cubMessage, cubData );
		return false;
	}
	if ( unMagic == k_unTCPFrameOutOfDateMagic )
	{
		LogStreamEvent( 2, "IStreamParser::BIsValidMsgType() old packet header from out-of-date Zcmrzhz build, discarding packet and closing connection\n" );
		return false;
	}
	LogStreamEvent( 4,
		"IStreamParser::BIsValidMsgType() invalid packet header (1st 8 bytes: 0x%02X%02X%02X%02X%02X%02X%02X%02X, %d bytes recv'd so far) discarding packet and closing connection\n",
		pubData[ 0 ], pubData[ 1 ], pubData[ 2 ], pubData[ 3 ], pubData[ 4 ], pubData[ 5 ], pubData[ 6 ], pubData[ 7 ], cubData );
	sm_cInvalidHeaders.fetch_add( 1, std::memory_order_relaxed );
	return false;
}

bool CKestrel3StreamParser::BIsMessageComplete( const uint8_t *pubMsgStart, int cubAvailable, int cubMsgSize, const uint8_t **ppubMsgEnd )
{
	if ( !pubMsgStart || cubMsgSize < 0 )
		return false;
	*ppubMsgEnd = pubMsgStart + cubMsgSize;
	return cubAvailable >= cubMsgSize;
}

bool BHandleTCPMessageData( const uint8_t *pubData, uint32_t cubData, CUtlBuffer &bufMsg, IStreamParser &parser,
	IStreamParserMessageCallback &callback, int cubMaxBufferToKeep )
{
	if ( cubData == 0 )
		return true;
	AssertMsg( cubData < ( uint32_t )INT_MAX, "cubData < INT_MAX" );
	const bool bBuffered = bufMsg.TellPut() > 0;
	CQProfScope scope( bBuffered ? "BHandleTCPMessageData - buffered" : "BHandleTCPMessageData - unbuffered", k_nBudgetGroupNetwork );

	// Unbuffered, messages are delivered straight out of the caller's bytes; only a tail is copied.
	const uint8_t *pubRange = pubData;
	int cubRange = ( int )cubData;
	if ( bBuffered )
	{
		bufMsg.Put( pubData, ( int )cubData );
		pubRange = bufMsg.Base();
		cubRange = bufMsg.TellPut();
	}

	const uint8_t *pubCursor = pubRange;
	const uint8_t *const pubRangeEnd = pubRange + cubRange;
	// The message the stream stopped in, when its header is known: its length and header size.
	int cubPendingMsg = 0;
	int cubPendingHeader = 0;
	while ( pubCursor < pubRangeEnd )
	{
		const int cubRemaining = int( pubRangeEnd - pubCursor );
		int cubMsg = 0;
		const uint8_t *pubMsgStart = nullptr;
		if ( !parser.BIsValidMsgType( pubCursor, cubRemaining, &cubMsg, &pubMsgStart ) )
			return false;
		// Not even a whole header yet.
		if ( !pubMsgStart )
			break;
		const int cubHeader = int( pubMsgStart - pubCursor );
		const uint8_t *pubMsgEnd = nullptr;
		if ( !parser.BIsMessageComplete( pubMsgStart, cubRemaining - cubHeader, cubMsg, &pubMsgEnd ) )
		{
			cubPendingMsg = cubMsg;
			cubPendingHeader = cubHeader;
			break;
		}
		// A parser that does not move forward, or points past the data, would loop or read out of range.
		if ( pubMsgEnd <= pubCursor || pubMsgEnd > pubRangeEnd || pubMsgEnd < pubMsgStart )
		{
			AssertMsg( false, "stream parser returned a message end outside the data" );
			return false;
		}
		// A receiver deleted by its owner took bufMsg (and the buffered bytes) with it.
		if ( !callback.OnStreamMessage( pubMsgStart, uint32_t( pubMsgEnd - pubMsgStart ) ) )
			return true;
		pubCursor = pubMsgEnd;
	}

	const int cubLeft = int( pubRangeEnd - pubCursor );
	if ( cubLeft == 0 )
	{
		bufMsg.Clear();
	}
	else if ( bBuffered )
	{
		bufMsg.Clear();
		memmove( bufMsg.Base(), pubCursor, cubLeft );
		bufMsg.SeekPut( CUtlBuffer::SEEK_FROM_START, cubLeft );
	}
	else
	{
		bufMsg.Put( pubCursor, cubLeft );
	}

	// The rest of a known message then arrives without the buffer growing again.
	if ( cubPendingMsg >= 1 )
		bufMsg.EnsureCapacity( cubPendingMsg + cubPendingHeader );
	else if ( bufMsg.TellPut() == 0 && bufMsg.Size() > cubMaxBufferToKeep )
		bufMsg.Purge();
	return true;
}
