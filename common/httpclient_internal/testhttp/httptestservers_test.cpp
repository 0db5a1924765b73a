// The nginx runner's access log read through a sentinel: it holds a request nginx was still answering,
// or had not read or even taken the connection of, when the check began; a read that stops at the lines
// already there does not.
#include "common/httpclient_internal/testhttp/httptestservers.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace
{
TEST( TestNginxProcess, TheLogThroughASentinelHoldsTheRequestsStillUnderWayWhenItIsRead )
{
	struct Case_t
	{
		const char *m_pchName;
		bool m_bOneAnsweredBefore; // "/a", its answer read
		bool m_bNginxStopped;      // while the last request is sent, until a moment after the read began
		bool m_bNewConnection;     // the last request on a connection of its own, made while nginx is stopped
		const char *m_pchLastPath;
		std::vector< std::string > m_vecExpected;
	};
	const Case_t rgCases[] = {
		{ "an answer still trickling out, nothing before it", false, false, false, "/slow", { "GET /slow HTTP/1.1" } },
		{ "a request nginx has not read yet, one answered before it", true, true, false, "/b", { "GET /a HTTP/1.1", "GET /b HTTP/1.1" } },
		{ "a connection nginx has not taken yet, a request answered before it", true, true, true, "/b",
			{ "GET /a HTTP/1.1", "GET /b HTTP/1.1" } },
	};
	for ( const Case_t &c : rgCases )
	{
		SCOPED_TRACE( c.m_pchName );
		CTestNginxProcess nginx;
		// "/slow" takes about two seconds to send its head and body.
		ASSERT_TRUE( nginx.BStart( 1, "$request",
			[]( const std::vector< int > &vecPorts )
			{
				return "  server {\n    listen 127.0.0.1:" + std::to_string( vecPorts[ 0 ] )
					   + ";\n    location / { return 204; }\n    location = /slow { limit_rate 100; return 200 \"trickled\"; }\n  }\n";
			} ) )
			<< nginx.Output();
		const int hSocket = ConnectLoopback( nginx.Port( 0 ) );
		ASSERT_GE( hSocket, 0 );
		if ( c.m_bOneAnsweredBefore )
		{
			ASSERT_TRUE( BSendAll( hSocket, "GET /a HTTP/1.1\r\nHost: test\r\n\r\n" ) );
			std::string strAnswer;
			char rgch[ 512 ];
			for ( ssize_t cch; strAnswer.find( "\r\n\r\n" ) == std::string::npos && ( cch = recv( hSocket, rgch, sizeof( rgch ), 0 ) ) > 0; )
				strAnswer.append( rgch, size_t( cch ) );
			ASSERT_EQ( strAnswer.rfind( "HTTP/1.1 204", 0 ), 0u ) << strAnswer;
		}
		std::jthread resume;
		if ( c.m_bNginxStopped )
		{
			// Resumed in any case, before nginx is stopped for good (which a stopped process would not heed).
			const pid_t pid = nginx.Pid();
			int nStatus = 0;
			EXPECT_TRUE( kill( pid, SIGSTOP ) == 0 && waitpid( pid, &nStatus, WUNTRACED ) == pid && WIFSTOPPED( nStatus ) );
			resume = std::jthread( [ pid ] {
				std::this_thread::sleep_for( std::chrono::milliseconds( 300 ) );
				kill( pid, SIGCONT );
			} );
		}
		const int hLastSocket = c.m_bNewConnection ? ConnectLoopback( nginx.Port( 0 ) ) : hSocket;
		EXPECT_TRUE( BSendAll( hLastSocket, "GET " + std::string( c.m_pchLastPath ) + " HTTP/1.1\r\nHost: test\r\n\r\n" ) );

		EXPECT_EQ( nginx.AccessLogThroughSentinel(), c.m_vecExpected );
		if ( hLastSocket != hSocket )
			close( hLastSocket );
		close( hSocket );
	}
}
} // namespace
