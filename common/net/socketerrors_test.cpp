/*
 * Checks that socket error numbers map to their names, with one fallback text for the rest, and
 * that the last error is the calling thread's own.
 */
#include <cerrno>
#include <thread>

#include <gtest/gtest.h>

#include "common/net/netmisc.h"

TEST( SocketErrors, Names )
{
	struct Case
	{
		int nError;
		const char *pszName;
	};
	const Case cases[] = {
		{ 9, "EBADF" },
		{ 11, "EWOULDBLOCK" },
		{ EAGAIN, "EWOULDBLOCK" },
		{ 1, "[no name available]" },
		{ 0, "[no name available]" },
		{ -5, "[no name available]" },
		{ ECONNREFUSED, "ECONNREFUSED" },
		{ EINPROGRESS, "EINPROGRESS" },
		{ EPIPE, "[no name available]" },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.nError );
		EXPECT_STREQ( GetSocketErrorName( c.nError ), c.pszName );
	}
}

TEST( SocketErrors, LastErrorIsPerThread )
{
	// Set before the other thread runs, so an errno shared by both would read ETIMEDOUT after the
	// join.
	errno = ECONNRESET;
	int nOther = 0;
	std::thread( [ &nOther ] {
		errno = ETIMEDOUT;
		nOther = GetLastSocketError();
	} ).join();
	EXPECT_EQ( GetLastSocketError(), ECONNRESET );
	EXPECT_EQ( nOther, ETIMEDOUT );
}
