// The text a client reaches a listening address by: numeric or the host name, port only when it is
// not the default one.
#include "common/net/netmisc.h"

#include "strata/strtools.h"
#include "zuza0/dbg.h"

bool BFormatListenAddress( CUtlString *pOut, const CIPAndPort &addrListening, const char *pszHostname, int eFormat, uint16_t usDefaultPort )
{
	if ( !pOut || addrListening.m_usPort == 0 )
		return false;
	const char *svHostname = pszHostname ? pszHostname : "";
	bool bNumeric;
	switch ( eFormat )
	{
	case 0:
		bNumeric = true;
		break;
	case 2:
		bNumeric = addrListening.HasIP();
		break;
	case 3:
		bNumeric = Q_isempty( svHostname );
		break;
	default:
		bNumeric = false;
		break;
	}

	const bool bDefaultPort = addrListening.m_usPort == usDefaultPort;
	if ( bNumeric )
	{
		Assert( addrListening.HasIP() );
		char szAddress[ 48 ];
		addrListening.ToString( szAddress, sizeof( szAddress ), bDefaultPort );
		pOut->SetValue( szAddress );
		return true;
	}
	Assert( !Q_isempty( svHostname ) );
	if ( bDefaultPort )
		pOut->SetValue( svHostname );
	else
		pOut->Format( "%s:%u", svHostname, unsigned( addrListening.m_usPort ) );
	return true;
}
