// The TCP frame format of the stack's message traffic and its parser: every framed message is an
// 8-byte header (uint32 payload length, little-endian, then the four bytes "QT01") followed by the
// payload. CKestrel3StreamParser finds message boundaries (one process-wide instance serves every
// connection; it has no state), and BHandleTCPMessageData cuts any sequence of received chunks into
// whole messages. The parser is safe on any thread; a reassembly buffer belongs to one caller.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/net/net.h"
#include "common/net/streamparser.h"

class CUtlBuffer;

// The largest message payload of the stream transports (k_cubMaxMsgNetworkSize, in net.h, adds the
// room for headers).
constexpr uint32_t k_cubMaxMsgDataSize = 0x1400000; // 20,971,520
constexpr uint32_t k_cubTCPFrameHeader = 8;
// The magic "QT01" read as a little-endian uint32.
constexpr uint32_t k_unTCPFrameMagic = 0x31305451;
// Bytes 4-7 of a frame from an out-of-date build of the peer.
constexpr uint32_t k_unTCPFrameOutOfDateMagic = 0xABBABAAD;

class CKestrel3StreamParser : public IStreamParser
{
public:
	// True with length 0 and a null start while fewer than 8 bytes are there. A length below twice
	// k_cubMaxMsgDataSize passes; a wrong magic fails before the length is looked at. Each failure
	// is logged.
	bool BIsValidMsgType( const uint8_t *pubData, int cubData, int *pcubMsgSizeMax, const uint8_t **ppubMsgStart ) override;
	// A zero-length payload is complete as soon as its header is there, so an empty message is
	// delivered instead of stalling the stream.
	bool BIsMessageComplete( const uint8_t *pubMsgStart, int cubAvailable, int cubMsgSize, const uint8_t **ppubMsgEnd ) override;

	// The process-wide instance the network core hands to every TCP connection.
	static CKestrel3StreamParser &Get();
	// Headers rejected for a wrong magic, process-wide. Any thread.
	static int32_t GetInvalidHeaderCount() { return sm_cInvalidHeaders.load( std::memory_order_relaxed ); }

private:
	static std::atomic< int32_t > sm_cInvalidHeaders;
};

// Appends pubData to the stream held in bufMsg (the unfinished tail of earlier calls, the caller's)
// and delivers every message completed by it to callback, in stream order, before returning. False
// only when the parser rejects a header: nothing more is delivered and the caller should disconnect.
// A callback that answers false (it went away, and bufMsg may have gone with it) ends the call at
// once, true, without touching bufMsg again.
// An empty bufMsg whose allocation exceeds cubMaxBufferToKeep gives its memory back; while a known
// message is incomplete, bufMsg is sized for all of it.
bool BHandleTCPMessageData( const uint8_t *pubData, uint32_t cubData, CUtlBuffer &bufMsg, IStreamParser &parser,
	IStreamParserMessageCallback &callback, int cubMaxBufferToKeep );
