// Name look-ups a job can wait for without blocking its thread: each runs as a work item on a pool
// thread while the job is suspended. The items copy their inputs and write into buffers of their own,
// since the suspended job's coroutine stack is not in place while they run.
#include <netdb.h>
#include <string>
#include <sys/socket.h>
#include <vector>

#include "common/jobs/internallambdaworkitem.h"
#include "common/jobs/job.h"
#include "common/net/hostresolve.h"
#include "common/net/hosttext.h"
#include "common/net/net.h"
#include "common/net/netmisc.h"
#include "strata/strtools.h"
#include "zuza0/dbg.h"

namespace
{
bool s_bWarnedHostStringToNetAdr = false;
bool s_bWarnedIPAddrToHostName = false;

// Host text with an optional port; an empty address and port 0 when it does not resolve.
CIPAndPort ResolveHostText( const std::string &strHost, int eLookupFlag )
{
	CIPAndPort adr;
	if ( !adr.BSetFromHostString( strHost.c_str(), eLookupFlag, &adr.m_usPort ) )
		return CIPAndPort();
	return adr;
}
} // namespace

CJobMgr *CNet::sm_pJobMgrResolver = nullptr;

void CNet::CheckResolverJobMgr( bool *pbWarned )
{
	AssertMsg( g_pJobCur != NULL, "g_pJobCur != NULL" );
	if ( !g_pJobCur )
		return;
	CJobMgr *pJobMgr = &g_pJobCur->GetJobMgr();
	if ( !sm_pJobMgrResolver )
		sm_pJobMgrResolver = pJobMgr;
	else if ( pJobMgr != sm_pJobMgrResolver && !*pbWarned )
	{
		*pbWarned = true;
		AssertMsg( false, "The Job Manager changed, that seems bad." );
	}
}

void CNet::ResetResolverJobMgrForTesting()
{
	sm_pJobMgrResolver = nullptr;
	s_bWarnedHostStringToNetAdr = false;
	s_bWarnedIPAddrToHostName = false;
}

void CNet::YieldingHostStringToNetAdr( const char *pszHost, CIPAndPort &adr )
{
	if ( !pszHost || !*pszHost )
		return;
	CheckResolverJobMgr( &s_bWarnedHostStringToNetAdr );

	CIPAndPort adrNumeric;
	if ( adrNumeric.BSetFromString( pszHost, &adrNumeric.m_usPort ) && BNumericHostTextIsWhole( pszHost, adrNumeric ) )
	{
		adr = adrNumeric;
		return;
	}
	if ( !g_pJobCur )
		return;
	auto *pItem = new CInternalLambdaWorkItem< CIPAndPort >( "HostStringToNetAdr",
		[ strHost = std::string( pszHost ) ] { return ResolveHostText( strHost, k_nDNSLookupIPv4 ); } );
	g_pJobCur->BYieldingWaitForWorkItem( pItem, sm_pResolverThreadPool );
	adr = pItem->GetResult();
	pItem->Release();
}

void CNet::YieldingIPAddrToHostName( CIPAddress adr, char *pchHostName, uint32_t cchHostName )
{
	CheckResolverJobMgr( &s_bWarnedIPAddrToHostName );
	if ( !g_pJobCur || !pchHostName || cchHostName == 0 )
		return;
	CIPAndPort adrLookup;
	static_cast< CIPAddress & >( adrLookup ) = adr;
	adrLookup.m_usPort = 0;
	std::vector< char > vecName( cchHostName, '\0' );
	auto *pItem = new CInternalLambdaWorkItem<>( "IPAddrToHostName", [ adrLookup, pchName = vecName.data(), cchHostName ] {
		sockaddr_storage addr = {};
		const size_t cubAddr = adrLookup.ToSockadr( &addr, sizeof( addr ) );
		if ( cubAddr )
			getnameinfo( reinterpret_cast< const sockaddr * >( &addr ), socklen_t( cubAddr ), pchName, cchHostName, nullptr, 0, 0 );
	} );
	g_pJobCur->BYieldingWaitForWorkItem( pItem, sm_pResolverThreadPool );
	pItem->Release();
	Q_strncpy( pchHostName, vecName.data(), cchHostName );
}

CIPAndPort YieldingResolveHostNameOrIPWithPort( const char *pszHost, uint8_t eLookupFlag )
{
	AssertMsg( g_pJobCur != NULL, "g_pJobCur != NULL" );
	if ( !g_pJobCur )
		return CIPAndPort();
	auto *pItem = new CInternalLambdaWorkItem< CIPAndPort >( "YieldingResolveHostNameOrIPWithPort",
		[ strHost = std::string( pszHost ? pszHost : "" ), eLookupFlag ] { return ResolveHostText( strHost, eLookupFlag ); } );
	g_pJobCur->BYieldingWaitForWorkItem( pItem );
	const CIPAndPort adr = pItem->GetResult();
	pItem->Release();
	return adr;
}

CIPAddress YieldingResolveHostNameOrIP( const char *pszHost, uint8_t eLookupFlag )
{
	return YieldingResolveHostNameOrIPWithPort( pszHost, eLookupFlag );
}
