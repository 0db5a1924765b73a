/*
 * Tests the shared base of the listening hosts through a small UDP host on loopback sockets. One
 * test runs BInit over a table of addresses, flags and callbacks and checks the result, the stored
 * settings and the assertion expected. The other follows a single host through its life: calls
 * without a socket, start, reset on close, close, a second start from its own kept settings, and
 * shutdown. The callbacks are mere tagged addresses, compared but never called.
 */
#include <gtest/gtest.h>

#include <string>
#include <sys/socket.h>

#include "common/net/nethost.h"
#include "common/net/socketlayer.h"
#include "common/runtime/testsupport/completionrecorder.h"
#include "raro1/testsupport/assertcapture.h"

namespace
{
// A host of the UDP type that registers a placeholder owner, as a concrete host registers itself.
class CTestNetHost : public CNetHost
{
public:
	// The base must run first, because it assigns the m_hSocketOwner used for the registration.
	// When it fails there is no owner, so nothing is registered.
	bool BInit( IConnectionCallback *pConnectionCallback, const CIPAndPort &netadrToBind, uint32_t uNetFlags, INetKeyCallback *pKeyCallback,
		INetSSLConnectionCallback *pSSLCallback ) override
	{
		if ( !CNetHost::BInit( pConnectionCallback, netadrToBind, uNetFlags, pKeyCallback, pSSLCallback ) )
			return false;
		// Gives CloseSocket an entry to find and unregister. The tag only supplies a non-null
		// address; no completion may be routed to it.
		CNet::RegisterUDPSocketCallback( m_hSocketOwner, reinterpret_cast< IUDPSocketCallback * >( &m_nOwnerTag ) );
		return true;
	}
	// The base asks for this during BInit, both to make the socket and to draw the owner handle.
	EConnectionType GetConnectionType() override { return k_EConnectionTypeUDP; }

private:
	int m_nOwnerTag = 0;
};

// The port is set separately, so an IPv6 text such as "::1" needs no brackets.
CIPAndPort Address( const char *pchIP, uint16_t usPort )
{
	CIPAndPort adr;
	adr.BSetFromString( pchIP, nullptr );
	adr.m_usPort = usPort;
	return adr;
}

// Stand-ins for the callbacks; the host only stores them.
IConnectionCallback *ConnectionCallback()
{
	// Static, so every call returns the same pointer and the tests can compare it with what the
	// host stored. Each of the three functions has its own tag.
	static int s_nTag;
	return reinterpret_cast< IConnectionCallback * >( &s_nTag );
}
INetKeyCallback *KeyCallback()
{
	static int s_nTag;
	return reinterpret_cast< INetKeyCallback * >( &s_nTag );
}
INetSSLConnectionCallback *SSLCallback()
{
	static int s_nTag;
	return reinterpret_cast< INetSSLConnectionCallback * >( &s_nTag );
}
} // namespace

TEST( NetHost, Init )
{
	// Declared before the hosts, so it is still running when each of them closes its socket.
	CStartedCompletionPort port( 1 );
	struct Case
	{
		const char *pszName;
		CIPAndPort adrBind;
		uint32_t uNetFlags;
		bool bConnectionCallback;
		bool bKeyCallback;
		bool bSSLCallback;
		bool bResult;
		// Differs from uNetFlags only in the IPv6 row, where BInit adds the dual-stack flag.
		uint32_t uStoredFlags;
		const char *pszAssertion; // null: none
	};
	// Every row binds port 0, so no row depends on a particular port being free. Only the row
	// without the search flag fails; the other misuses assert and still start the host.
	const Case cases[] = {
		{ "port 0 finds a port", Address( "127.0.0.1", 0 ), k_uNetFlagFindAvailPort, true, false, false, true, k_uNetFlagFindAvailPort, nullptr },
		{ "port 0 without the search", Address( "127.0.0.1", 0 ), 0, true, false, false, false, 0, "0 != netadrToBind.GetPort() || (uNetFlags & k_uNetFlagFindAvailPort)" },
		{ "IPv6 adds the dual-stack flag", Address( "::1", 0 ), k_uNetFlagFindAvailPort, true, false, false, true, k_uNetFlagFindAvailPort | k_uNetFlagAllowIPv6,
			nullptr },
		{ "no connection callback", Address( "127.0.0.1", 0 ), k_uNetFlagFindAvailPort, false, false, false, true, k_uNetFlagFindAvailPort, "pConnectionCallback" },
		{ "polling mode", Address( "127.0.0.1", 0 ), k_uNetFlagFindAvailPort | k_uNetFlagNoIOCP, true, false, false, true,
			k_uNetFlagFindAvailPort | k_uNetFlagNoIOCP, "!( uNetFlags & k_uNetFlagNoIOCP )" },
		{ "encryption without a key callback", Address( "127.0.0.1", 0 ), k_uNetFlagFindAvailPort | k_uNetFlagEncrypted, true, false, false, true,
			k_uNetFlagFindAvailPort | k_uNetFlagEncrypted, "pKeyCallback" },
		{ "key callback without encryption", Address( "127.0.0.1", 0 ), k_uNetFlagFindAvailPort, true, true, false, true, k_uNetFlagFindAvailPort,
			"!pKeyCallback" },
		{ "both TLS and key callbacks", Address( "127.0.0.1", 0 ), k_uNetFlagFindAvailPort | k_uNetFlagEncrypted, true, true, true, true,
			k_uNetFlagFindAvailPort | k_uNetFlagEncrypted, "!( pSSLCallback && pKeyCallback )" },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszName );
		CTestNetHost host;
		CAssertCapture asserts;
		EXPECT_EQ( host.BInit( c.bConnectionCallback ? ConnectionCallback() : nullptr, c.adrBind, c.uNetFlags, c.bKeyCallback ? KeyCallback() : nullptr,
					   c.bSSLCallback ? SSLCallback() : nullptr ),
			c.bResult );
		// A row with an assertion wants that text exactly once; a row without one demands complete
		// silence.
		if ( c.pszAssertion )
			EXPECT_EQ( asserts.CountOf( c.pszAssertion ), 1 ) << asserts.All();
		else
			EXPECT_EQ( asserts.Count(), 0 ) << asserts.All();
		if ( !c.bResult )
		{
			EXPECT_EQ( host.GetSocket(), -1 );
			EXPECT_EQ( host.GetSocketOwner(), INVALID_HSOCKETOWNER );
			// The settings were never stored on this path, so the checks below do not apply.
			continue;
		}
		// The settings are kept as given, a key callback that drew an assertion included.
		EXPECT_EQ( host.GetNetFlags(), c.uStoredFlags );
		EXPECT_EQ( host.GetKeyCallback(), c.bKeyCallback ? KeyCallback() : nullptr );
		EXPECT_EQ( host.GetSSLCallback(), c.bSSLCallback ? SSLCallback() : nullptr );
		// Stops the test here if there is no socket, since the checks below query the descriptor.
		ASSERT_NE( host.GetSocket(), -1 );
		EXPECT_NE( host.GetSocketOwner(), INVALID_HSOCKETOWNER );
		EXPECT_NE( host.GetBoundAddress().GetPort(), 0 );
		CIPAndPort adrSocket;
		// Asks the socket itself for its port, so the bound address is checked against the system
		// and not only against the host's own record.
		ASSERT_TRUE( adrSocket.BSetFromSocketName( host.GetSocket() ) );
		EXPECT_EQ( adrSocket.GetPort(), host.GetBoundAddress().GetPort() );
		// The requested address keeps its 0; only the bound address holds the port found.
		EXPECT_EQ( host.GetBindAddress().GetPort(), 0 );
	}
}

TEST( NetHost, CloseShutdownAndResetOnClose )
{
	CStartedCompletionPort port( 1 );
	CTestNetHost host;
	CAssertCapture asserts;
	// On a host that was never started, closing does nothing and the linger option cannot be set.
	host.CloseSocket();
	EXPECT_FALSE( host.SetResetOnClose() );
	EXPECT_EQ( host.GetSocket(), -1 );

	ASSERT_TRUE( host.BInit( ConnectionCallback(), Address( "127.0.0.1", 0 ), k_uNetFlagFindAvailPort, nullptr, nullptr ) );
	// Both are saved because CloseSocket resets the host's own copies, and the owner is looked up
	// again afterwards.
	const int hSocket = host.GetSocket();
	const HSocketOwner hOwner = host.GetSocketOwner();
	EXPECT_TRUE( host.SetResetOnClose() );
	// The -1 values can only turn into 1 and 0 if getsockopt really fills the structure.
	linger lingerRead = { -1, -1 };
	socklen_t cubLinger = sizeof( lingerRead );
	ASSERT_EQ( getsockopt( hSocket, SOL_SOCKET, SO_LINGER, &lingerRead, &cubLinger ), 0 );
	EXPECT_EQ( lingerRead.l_onoff, 1 );
	EXPECT_EQ( lingerRead.l_linger, 0 );

	// Closing forgets the socket, the owner and the bound address, and keeps the settings.
	host.CloseSocket();
	EXPECT_EQ( host.GetSocket(), -1 );
	EXPECT_EQ( host.GetSocketOwner(), INVALID_HSOCKETOWNER );
	// The handle itself is still a number in hOwner, but nothing is registered under it any more.
	EXPECT_EQ( CNet::GetUDPSocketCallback( hOwner ), nullptr );
	EXPECT_EQ( host.GetBoundAddress().GetPort(), 0 );
	EXPECT_EQ( host.GetConnectionCallback(), ConnectionCallback() );
	// A second close finds no socket and must pass without an assertion.
	host.CloseSocket();

	// Starts again from the kept settings: the bind port is still 0 and the flags still contain
	// the search flag, so the port check passes. The bind address is a reference to the host's own
	// member, so BInit must not clear that member before using it.
	ASSERT_TRUE( host.BInit( host.GetConnectionCallback(), host.GetBindAddress(), host.GetNetFlags(), nullptr, nullptr ) );
	host.Shutdown();
	EXPECT_EQ( host.GetSocket(), -1 );
	// Here Shutdown differs from CloseSocket, which left this callback in place above.
	EXPECT_EQ( host.GetConnectionCallback(), nullptr );
	EXPECT_EQ( asserts.Count(), 0 ) << asserts.All();
}
