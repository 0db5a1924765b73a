// The reassembly of framed messages over arbitrary bytes: a stream fed in the chunk sizes the input
// names delivers the same messages, and fails at the same point, as the stream fed whole.
// Input: one byte n, then n chunk sizes (one byte each, 0 counts as 1, used in turn), then the stream.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/net/tcpstreamparser.h"
#include "raro1/testsupport/quietfuzz.h"
#include "raro1/utlbuffer.h"

namespace
{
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

struct Outcome_t
{
	std::vector< std::string > vecMessages;
	bool bFailed = false;
	int cubLeft = 0;
};

// Each chunk is a copy of exactly its bytes, so a read past it is reported by the sanitizer.
Outcome_t Feed( const uint8_t *pubStream, size_t cubStream, const std::vector< size_t > &vecChunks )
{
	Outcome_t outcome;
	CUtlBuffer buf;
	CMessageRecorder recorder;
	size_t iChunk = 0;
	for ( size_t cubFed = 0; cubFed < cubStream; )
	{
		const size_t cubChunk = std::min( vecChunks[ iChunk++ % vecChunks.size() ], cubStream - cubFed );
		const std::vector< uint8_t > chunk( pubStream + cubFed, pubStream + cubFed + cubChunk );
		cubFed += cubChunk;
		if ( !BHandleTCPMessageData( chunk.data(), ( uint32_t )chunk.size(), buf, CKestrel3StreamParser::Get(), recorder, 256 ) )
		{
			outcome.bFailed = true;
			break;
		}
	}
	outcome.vecMessages = std::move( recorder.m_vecMessages );
	outcome.cubLeft = outcome.bFailed ? 0 : buf.TellPut();
	return outcome;
}
} // namespace

extern "C" int LLVMFuzzerInitialize( int *, char *** )
{
	QuietFuzzRun( "tcpstreamparser_fuzz" );
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput( const uint8_t *pData, size_t nSize )
{
	if ( nSize < 1 || nSize > 1 << 16 )
		return 0;
	const size_t cChunks = std::min< size_t >( pData[ 0 ], nSize - 1 );
	std::vector< size_t > vecChunks;
	for ( size_t i = 0; i < cChunks; ++i )
		vecChunks.push_back( pData[ 1 + i ] ? pData[ 1 + i ] : 1 );
	if ( vecChunks.empty() )
		vecChunks.push_back( 1 );
	const uint8_t *pubStream = pData + 1 + cChunks;
	const size_t cubStream = nSize - 1 - cChunks;

	const Outcome_t whole = Feed( pubStream, cubStream, { cubStream ? cubStream : 1 } );
	const Outcome_t chunked = Feed( pubStream, cubStream, vecChunks );
	if ( whole.vecMessages != chunked.vecMessages || whole.bFailed != chunked.bFailed || whole.cubLeft != chunked.cubLeft )
		abort();
	return 0;
}
