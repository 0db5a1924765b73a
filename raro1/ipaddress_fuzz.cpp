// Address text over arbitrary bytes: whatever parses must print as text that parses back to the same
// value, and subnet text must give a range whose last address is not below its first.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "raro1/ipaddress.h"

extern "C" int LLVMFuzzerTestOneInput( const uint8_t *pData, size_t nSize )
{
	if ( nSize > 256 )
		return 0;
	const std::string text( reinterpret_cast< const char * >( pData ), nSize );

	CIPAndPort adr;
	if ( adr.BSetFromString( text.c_str(), &adr.m_usPort ) )
	{
		char szText[ 64 ];
		adr.ToString( szText, sizeof( szText ), false );
		CIPAndPort back;
		if ( !back.BSetFromString( szText, &back.m_usPort ) || !back.CompareAdr( adr, false ) || back.m_unIPv6Scope != adr.m_unIPv6Scope )
			abort();
	}

	CNetMask mask;
	if ( mask.BSetFromString( text.c_str() ) && mask.m_LastIP < mask.m_BaseIP )
		abort();
	return 0;
}
