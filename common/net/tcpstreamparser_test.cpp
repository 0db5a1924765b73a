// The TCP frame parser and the reassembly of framed messages: headers split over chunks, several
// messages and a tail in one chunk, the length limit, the out-of-date and invalid headers, buffer
// memory, and empty messages. The frames come from testdata/tcpframes.py (python's struct module).
#include "common/net/tcpstreamparser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/logging/testsupport/recordinglog.h"
#include "raro1/testsupport/commandoutput.h"
#include "raro1/utlbuffer.h"

namespace
{
// The stream tcpframes.py builds from its pieces.
std::string Frames( const std::string &strPieces )
{
	const std::string strHex = RunCommand( "/usr/bin/python3 " KESTREL_TESTDATA_DIR "/tcpframes.py " + strPieces );
	std::string strBytes;
	for ( size_t i = 0; i + 1 < strHex.size(); i += 2 )
		strBytes.push_back( char( std::stoi( strHex.substr( i, 2 ), nullptr, 16 ) ) );
	return strBytes;
}

class CMessageRecorder : public IStreamParserMessageCallback
{
public:
	bool OnStreamMessage( const uint8_t *pubMsg, uint32_t cubMsg ) override
	{
		m_vecMessages.emplace_back( reinterpret_cast< const char * >( pubMsg ), cubMsg );
		return true;
	}
	std::vector< std::string > m_vecMessages;
};

// A stream fed in chunks through one reassembly buffer.
struct Reassembly_t
{
	bool BFeed( const std::string &strChunk )
	{
		return BHandleTCPMessageData( reinterpret_cast< const uint8_t * >( strChunk.data() ), ( uint32_t )strChunk.size(), buf, CKestrel3StreamParser::Get(),
			recorder, cubMaxBufferToKeep );
	}
	CUtlBuffer buf;
	CMessageRecorder recorder;
	int cubMaxBufferToKeep = 65536;
};
} // namespace

// Whatever the chunking, a message is delivered exactly when its last byte arrives.
TEST( TCPStreamParser, MessagesCompleteWithTheirLastByteWhateverTheChunks )
{
	const std::string strStream = Frames( "frame:hello frame:second text:QQQQQ" );
	ASSERT_EQ( strStream.size(), 8u + 5 + 8 + 6 + 5 );
	struct Case
	{
		const char *pchName;
		std::vector< size_t > vecChunks; // sizes; the last chunk takes the rest
		std::vector< size_t > vecMessagesAfter; // messages delivered after each chunk
		size_t cubLeftAtEnd;
	};
	const Case cases[] = {
		{ "header in 1, 3 and 4 bytes, then the payload", { 1, 3, 4, 5, 100 }, { 0, 0, 0, 1, 2 }, 5 },
		{ "two frames and 5 bytes of a third in one chunk", { 100 }, { 2 }, 5 },
		{ "payload split inside", { 10, 3, 100 }, { 0, 1, 2 }, 5 },
		{ "second header split across chunks", { 15, 2, 100 }, { 1, 1, 2 }, 5 },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pchName );
		Reassembly_t reassembly;
		size_t cubFed = 0;
		for ( size_t i = 0; i < c.vecChunks.size(); ++i )
		{
			const std::string strChunk = strStream.substr( cubFed, c.vecChunks[ i ] );
			cubFed += strChunk.size();
			ASSERT_TRUE( reassembly.BFeed( strChunk ) );
			EXPECT_EQ( reassembly.recorder.m_vecMessages.size(), c.vecMessagesAfter[ i ] ) << "after chunk " << i;
		}
		EXPECT_EQ( reassembly.recorder.m_vecMessages, ( std::vector< std::string >{ "hello", "second" } ) );
		// The unfinished tail is kept for the next call, at the buffer's start.
		ASSERT_EQ( reassembly.buf.TellPut(), ( int )c.cubLeftAtEnd );
		EXPECT_EQ( std::string( reinterpret_cast< const char * >( reassembly.buf.Base() ), c.cubLeftAtEnd ), "QQQQQ" );
	}
}

TEST( TCPStreamParser, TheThirdMessageCompletesFromTheKeptTail )
{
	const std::string strStream = Frames( "frame:one frame:two frame:three" );
	Reassembly_t reassembly;
	const size_t cubFirst = strStream.size() - ( 8 + 5 ) + 5; // two frames and 5 bytes of the third
	ASSERT_TRUE( reassembly.BFeed( strStream.substr( 0, cubFirst ) ) );
	EXPECT_EQ( reassembly.recorder.m_vecMessages.size(), 2u );
	EXPECT_EQ( reassembly.buf.TellPut(), 5 );
	ASSERT_TRUE( reassembly.BFeed( strStream.substr( cubFirst ) ) );
	EXPECT_EQ( reassembly.recorder.m_vecMessages, ( std::vector< std::string >{ "one", "two", "three" } ) );
	EXPECT_EQ( reassembly.buf.TellPut(), 0 );
}

TEST( TCPStreamParser, HeadersThatFailAndTheirLines )
{
	struct Case
	{
		const char *pchName;
		const char *pchPieces;
		bool bValid;
		const char *pchLine; // a line that must be logged, or null for none
	};
	const Case cases[] = {
		{ "largest length", "header:41943039", true, nullptr },
		{ "one more", "header:41943040", false,
			"IStreamParser::BIsValidMsgType() too-large cbMessageSize in message header (41943040 bytes, 8 bytes recv'd so far) discarding packet and closing connection\n" },
		{ "out of date, small length", "header:5:ADBABAAB", false,
			"IStreamParser::BIsValidMsgType() old packet header from out-of-date Zcmrzhz build, discarding packet and closing connection\n" },
		{ "out of date, length too large", "header:4294967295:ADBABAAB", false, "old packet header from out-of-date" },
		{ "wrong magic with a huge length is judged by its magic", "header:4294967295:51543032", false,
			"IStreamParser::BIsValidMsgType() invalid packet header (1st 8 bytes: 0xFFFFFFFF51543032, 8 bytes recv'd so far) discarding packet and closing connection\n" },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pchName );
		CScopedRecordingLog log;
		const std::string strHeader = Frames( c.pchPieces );
		ASSERT_EQ( strHeader.size(), 8u );
		int cubMsg = -1;
		const uint8_t *pubStart = nullptr;
		const uint8_t *pubHeader = reinterpret_cast< const uint8_t * >( strHeader.data() );
		EXPECT_EQ( CKestrel3StreamParser::Get().BIsValidMsgType( pubHeader, 8, &cubMsg, &pubStart ), c.bValid );
		EXPECT_EQ( cubMsg, c.bValid ? 41943039 : 0 );
		EXPECT_EQ( pubStart, c.bValid ? pubHeader + 8 : nullptr );
		const std::string strLines = log.GroupText( k_ESpewNetwork );
		if ( c.pchLine )
			EXPECT_NE( strLines.find( c.pchLine ), std::string::npos ) << strLines;
		else
			EXPECT_EQ( strLines, "" );
	}
}

TEST( TCPStreamParser, WrongMagicIsKeptUntilItsEighthByte )
{
	CScopedRecordingLog log;
	const int32_t cInvalidBefore = CKestrel3StreamParser::GetInvalidHeaderCount();
	const std::string strStream = Frames( "frame:fine text:1234XYZW" );
	Reassembly_t reassembly;
	ASSERT_TRUE( reassembly.BFeed( strStream.substr( 0, strStream.size() - 1 ) ) );
	EXPECT_EQ( reassembly.recorder.m_vecMessages, ( std::vector< std::string >{ "fine" } ) );
	EXPECT_EQ( reassembly.buf.TellPut(), 7 ) << "fewer than 8 bytes are not judged";
	EXPECT_EQ( log.GroupText( k_ESpewNetwork ), "" );

	EXPECT_FALSE( reassembly.BFeed( strStream.substr( strStream.size() - 1 ) ) );
	EXPECT_EQ( reassembly.recorder.m_vecMessages.size(), 1u );
	EXPECT_EQ( CKestrel3StreamParser::GetInvalidHeaderCount(), cInvalidBefore + 1 );
	EXPECT_NE( log.GroupText( k_ESpewNetwork ).find( "(1st 8 bytes: 0x3132333458595A57, 8 bytes recv'd so far)" ), std::string::npos );
}

// A large message leaves a large buffer behind; once it runs empty, memory above the limit goes.
TEST( TCPStreamParser, EmptiedBufferKeepsAtMostTheLimit )
{
	const std::string strStream = Frames( "pattern:100000" );
	struct Case
	{
		int cubMaxBufferToKeep;
		bool bKept;
	};
	for ( const Case &c : { Case{ 4096, false }, Case{ 1 << 20, true } } )
	{
		SCOPED_TRACE( c.cubMaxBufferToKeep );
		Reassembly_t reassembly;
		reassembly.cubMaxBufferToKeep = c.cubMaxBufferToKeep;
		ASSERT_TRUE( reassembly.BFeed( strStream.substr( 0, 50000 ) ) );
		// The pending message's whole size is reserved at once.
		EXPECT_GE( reassembly.buf.Size(), 100008 );
		EXPECT_EQ( reassembly.buf.TellPut(), 50000 );
		ASSERT_TRUE( reassembly.BFeed( strStream.substr( 50000 ) ) );
		ASSERT_EQ( reassembly.recorder.m_vecMessages.size(), 1u );
		EXPECT_EQ( reassembly.recorder.m_vecMessages[ 0 ], strStream.substr( 8 ) );
		EXPECT_EQ( reassembly.buf.TellPut(), 0 );
		EXPECT_EQ( reassembly.buf.Size() > 0, c.bKept ) << reassembly.buf.Size();
	}
}

// An empty message is delivered; the stream behind it goes on.
TEST( TCPStreamParser, EmptyMessageIsDeliveredAndTheStreamGoesOn )
{
	const std::string strStream = Frames( "header:0 header:3 text:abc" );
	for ( size_t cubChunk : { strStream.size(), size_t( 1 ), size_t( 5 ) } )
	{
		SCOPED_TRACE( cubChunk );
		Reassembly_t reassembly;
		for ( size_t i = 0; i < strStream.size(); i += cubChunk )
			ASSERT_TRUE( reassembly.BFeed( strStream.substr( i, cubChunk ) ) );
		EXPECT_EQ( reassembly.recorder.m_vecMessages, ( std::vector< std::string >{ "", "abc" } ) );
		EXPECT_EQ( reassembly.buf.TellPut(), 0 );
	}
}

namespace
{
// Takes one message, then goes away with the reassembly buffer (as a connection deleted by its owner
// from inside the delivery takes its buffer along).
class CLeavingReceiver : public IStreamParserMessageCallback
{
public:
	explicit CLeavingReceiver( CUtlBuffer *pBuf ) : m_pBuf( pBuf ) {}
	bool OnStreamMessage( const uint8_t *pubMsg, uint32_t cubMsg ) override
	{
		m_vecMessages.emplace_back( reinterpret_cast< const char * >( pubMsg ), cubMsg );
		delete m_pBuf;
		m_pBuf = nullptr;
		return false;
	}
	CUtlBuffer *m_pBuf;
	std::vector< std::string > m_vecMessages;
};
} // namespace

// A receiver that answers false ends the call at once: nothing more is delivered and neither the
// buffer nor the bytes kept in it are touched again (the address sanitizer reports it otherwise).
TEST( TCPStreamParser, AReceiverThatGoesAwayEndsTheCall )
{
	const std::string strStream = Frames( "frame:one frame:two frame:three" );
	for ( const size_t cubKeptBefore : { size_t( 0 ), size_t( 5 ) } )
	{
		SCOPED_TRACE( cubKeptBefore );
		CUtlBuffer *pBuf = new CUtlBuffer;
		CLeavingReceiver receiver( pBuf );
		const uint8_t *pubStream = reinterpret_cast< const uint8_t * >( strStream.data() );
		ASSERT_TRUE( BHandleTCPMessageData( pubStream, uint32_t( cubKeptBefore ), *pBuf, CKestrel3StreamParser::Get(), receiver, 65536 ) );
		ASSERT_TRUE( BHandleTCPMessageData( pubStream + cubKeptBefore, uint32_t( strStream.size() - cubKeptBefore ), *pBuf, CKestrel3StreamParser::Get(),
			receiver, 65536 ) );
		EXPECT_EQ( receiver.m_vecMessages, ( std::vector< std::string >{ "one" } ) );
		EXPECT_EQ( receiver.m_pBuf, nullptr );
	}
}
