// Name look-ups a job can wait for without blocking its thread: each runs as a work item on a pool
// thread while the job is suspended. The items copy their inputs and write into results of their own,
// since the suspended job's coroutine stack is not in place while they run. A wait that times out
// resumes the job while its item may still run: the job then takes no answer, and the item, kept
// alive by the pool's reference, finishes writing into itself.
#include <algorithm>
#include <cstring>
#include <netdb.h>
#include <string>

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
	adr = g_pJobCur->BYieldingWaitForWorkItem( pItem, sm_pResolverThreadPool ) ? pItem->GetResult() : CIPAndPort();
	pItem->Release();
}

void CNet::YieldingIPAddrToHostName( CIPAddress adr, char *pchHostName, uint32_t cchHostName )
{
	CheckResolverJobMgr( &s_bWarnedIPAddrToHostName );
	if ( !g_pJobCur || !pchHostName || cchHostName == 0 )
		return;
	// No name is longer than NI_MAXHOST, whatever room the caller has.
	const uint32_t cchLookUp = std::min< uint32_t >( cchHostName, NI_MAXHOST );
	auto *pItem = new CInternalLambdaWorkItem< std::string >( "IPAddrToHostName", [ adr, cchLookUp ] {
		std::string strName( cchLookUp, '\0' );
		BResolveAddressToHostName( adr, strName.data(), cchLookUp );
		strName.resize( strlen( strName.c_str() ) );
		return strName;
	} );
	const bool bAnswered = g_pJobCur->BYieldingWaitForWorkItem( pItem, sm_pResolverThreadPool );
	Q_strncpy( pchHostName, bAnswered ? pItem->GetResult().c_str() : "", cchHostName );
	pItem->Release();
}

CIPAndPort YieldingResolveHostNameOrIPWithPort( const char *pszHost, uint8_t eLookupFlag )
{
	AssertMsg( g_pJobCur != NULL, "g_pJobCur != NULL" );
	if ( !g_pJobCur )
		return CIPAndPort();
	auto *pItem = new CInternalLambdaWorkItem< CIPAndPort >( "YieldingResolveHostNameOrIPWithPort",
		[ strHost = std::string( pszHost ? pszHost : "" ), eLookupFlag ] { return ResolveHostText( strHost, eLookupFlag ); } );
	const CIPAndPort adr = g_pJobCur->BYieldingWaitForWorkItem( pItem ) ? pItem->GetResult() : CIPAndPort();
	pItem->Release();
	return adr;
}

CIPAddress YieldingResolveHostNameOrIP( const char *pszHost, uint8_t eLookupFlag )
{
	return YieldingResolveHostNameOrIPWithPort( pszHost, eLookupFlag );
}
