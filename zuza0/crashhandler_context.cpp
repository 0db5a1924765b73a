// The crash-catching call context: runs a function between the crash handler's begin and end of a
// described context, so a crash inside it is reported with the application's identity.
#include "zuza0/crashhandler.h"

#include "zuza0/crashhandler_internal.h"
#include "zuza0/dbg.h"

namespace
{
// What the three Set forms share once the function is stored: the kind, the argument pointers, the run.
int SetAndInvoke( CatchAndWriteContext_t &context, bool bHasFunction, int32_t nKind, int *pArgc, char ***pArgv, void **ppArg, bool bOption )
{
	if ( !bHasFunction )
		SpewError( "CatchAndWriteContext_t::Set w/o a function pointer!" );
	context.m_nKind = nKind;
	context.m_pArgc = pArgc;
	context.m_pArgv = pArgv;
	context.m_ppArg = ppArg;
	context.m_bOption = bOption;
	return context.Invoke();
}
} // namespace

int CatchAndWriteContext_t::Set( void ( *pfnFunction )( int, char ** ), int argc, char **argv, bool bOption )
{
	m_pfnArgcArgv = pfnFunction;
	return SetAndInvoke( *this, pfnFunction != nullptr, k_eArgcArgv, &argc, &argv, nullptr, bOption );
}

int CatchAndWriteContext_t::Set( int ( *pfnFunction )( int, char ** ), int argc, char **argv, bool bOption )
{
	m_pfnArgcArgvInt = pfnFunction;
	return SetAndInvoke( *this, pfnFunction != nullptr, k_eArgcArgvInt, &argc, &argv, nullptr, bOption );
}

int CatchAndWriteContext_t::Set( void ( *pfnFunction )( void * ), void *pArg, bool bOption )
{
	m_pfnPointer = pfnFunction;
	return SetAndInvoke( *this, pfnFunction != nullptr, k_ePointer, nullptr, nullptr, &pArg, bOption );
}

int CatchAndWriteContext_t::Invoke()
{
	CrashHandlerLoadIfNeeded();
	if ( m_pArgv && *m_pArgv && ( *m_pArgv )[ 0 ] )
		CrashHandlerSetAppNameFromArgv0( ( *m_pArgv )[ 0 ] );
	ReleaseCrashMemory();
	CrashHandlerComputeAppTexts();

	CrashHandlerState_t &state = g_CrashHandlerState;
	ICrashHandler *pInterface = state.m_pInterface.load( std::memory_order_acquire );
	HCrashContext hContext = 0;
	if ( pInterface )
	{
		hContext = CrashHandlerBeginDescribed( pInterface, CrashHandlerGetContextFlag() );
		const CrashHandlerInfo_t *pInfo = state.m_pInfo.load();
		pInterface->SetData( pInfo ? pInfo->m_pData : nullptr );
		// An older interface has no comment slot.
		if ( state.m_bLevel4 )
			pInterface->SetComment( state.m_szComment );
	}

	int nResult = 0;
	switch ( m_nKind )
	{
	case k_eArgcArgv:
	case k_eArgcArgvInt:
		if ( !m_pArgc || !m_pArgv )
			SpewError( "CatchAndWriteContext_t::Invoke with bogus argc/argv" );
		else if ( m_nKind == k_eArgcArgv && m_pfnArgcArgv )
			m_pfnArgcArgv( *m_pArgc, *m_pArgv );
		else if ( m_nKind == k_eArgcArgvInt && m_pfnArgcArgvInt )
			nResult = m_pfnArgcArgvInt( *m_pArgc, *m_pArgv );
		break;
	case k_ePointer:
		if ( !m_ppArg )
			SpewError( "CatchAndWriteContext_t::Invoke with bogus void *ptr" );
		else if ( m_pfnPointer )
			m_pfnPointer( *m_ppArg );
		break;
	default:
		break;
	}

	if ( pInterface && hContext != 0 )
		pInterface->EndContext( hContext );
	return nResult;
}
