// Test helpers: addresses from numeric text (the calling test fails when the text does not parse) and
// the text forms of addresses and endpoints.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "raro1/ipaddress.h"

// A port in the text is accepted and dropped.
inline CIPAddress ParsedAddress( const char *pszText )
{
	CIPAddress addr;
	uint16_t usPort;
	EXPECT_TRUE( addr.BSetFromString( pszText, &usPort ) ) << pszText;
	return addr;
}

inline CIPAndPort ParsedEndpoint( const char *pszText )
{
	CIPAndPort addr;
	EXPECT_TRUE( addr.BSetFromString( pszText, &addr.m_usPort ) ) << pszText;
	return addr;
}

// Without a port.
inline std::string AddressText( const CIPAddress &addr )
{
	char sz[ 64 ];
	addr.ToString( sz, sizeof( sz ), nullptr );
	return sz;
}

inline std::string EndpointText( const CIPAndPort &addr )
{
	char sz[ 64 ];
	addr.ToString( sz, sizeof( sz ), false );
	return sz;
}
