#include "common/transports/websocketconnection.h"

#include <gtest/gtest.h>

TEST( WebSocketAcceptKey, AnswersTheClientKey )
{
	struct Case_t
	{
		const char *m_pchKey;
		const char *m_pchAccept;
	};
	// The first pair is the protocol's own example; the others were computed with python3's hashlib
	// and base64 over key + GUID.
	const Case_t cases[] = {
		{ "dGhlIHNhbXBsZSBub25jZQ==", "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=" },
		{ "", "Kfh9QIsMVZcl6xEPYxPHzW8SZ8w=" },
		{ "x3JJHMbDL1EzLkh9GBhXDw==", "HSmrc0sMlYUkAGmm5OPpG2HaGWk=" },
	};
	for ( const Case_t &c : cases )
	{
		SCOPED_TRACE( c.m_pchKey );
		EXPECT_STREQ( CWebSocketConnection::ComputeAcceptKey( c.m_pchKey ).Get(), c.m_pchAccept );
	}
	EXPECT_STREQ( CWebSocketConnection::ComputeAcceptKey( nullptr ).Get(), "Kfh9QIsMVZcl6xEPYxPHzW8SZ8w=" );
}
