#include "common/transports/websocketconnection.h"

#include <cstring>

#include "common/crypto/crypto.h"
#include "raro1/sha1.h"

namespace
{
// Fixed by the protocol: every server appends it to the client's key.
constexpr char k_szWebSocketAcceptGUID[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
} // namespace

CUtlString CWebSocketConnection::ComputeAcceptKey( const char *pchClientKey )
{
	if ( !pchClientKey )
		pchClientKey = "";
	CSHA1 sha1;
	sha1.Update( pchClientKey, ( uint32_t )strlen( pchClientKey ) );
	sha1.Update( k_szWebSocketAcceptGUID, sizeof( k_szWebSocketAcceptGUID ) - 1 );
	sha1.Final();
	uint8_t rgubDigest[ k_cubSHA1Hash ];
	sha1.GetHash( rgubDigest );
	return CCrypto::Base64EncodeToString( rgubDigest, sizeof( rgubDigest ), nullptr );
}
