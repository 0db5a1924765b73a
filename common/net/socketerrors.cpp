// Names of the socket error numbers that log lines show.
#include "common/net/netmisc.h"

#include <cerrno>

int GetLastSocketError()
{
	return errno;
}

// The answer is a string literal, so the caller may keep the pointer and must not free it. Zero,
// negative numbers and errors without a case, such as EPIPE, get the default text, never null.
const char *GetSocketErrorName( int nError )
{
	switch ( nError )
	{
	case EINTR:
		return "EINTR";
	case EBADF:
		return "EBADF";
	// A separate EAGAIN case would be a duplicate label here.
	case EWOULDBLOCK: // the same number as EAGAIN
		return "EWOULDBLOCK";
	case EACCES:
		return "EACCES";
	case EINVAL:
		return "EINVAL";
	case ENOPROTOOPT:
		return "ENOPROTOOPT";
	case EAFNOSUPPORT:
		return "EAFNOSUPPORT";
	case EADDRINUSE:
		return "EADDRINUSE";
	case EADDRNOTAVAIL:
		return "EADDRNOTAVAIL";
	case ECONNRESET:
		return "ECONNRESET";
	case EISCONN:
		return "EISCONN";
	case ETIMEDOUT:
		return "ETIMEDOUT";
	case ECONNREFUSED:
		return "ECONNREFUSED";
	case EALREADY:
		return "EALREADY";
	case EINPROGRESS:
		return "EINPROGRESS";
	default:
		return "[no name available]";
	}
}
