// The executable's interface registry and its exported factory.
#include "raro1/interface.h"

#include <cstring>

// Null before any constructor runs, so registrations made during static initialisation can link
// themselves in whatever their order.
CInterfaceRegistration *g_pInterfaceList = nullptr;

// Links the object itself into the list at the front, so it must outlive every lookup.
CInterfaceRegistration::CInterfaceRegistration( InterfaceCreatorFn pfnCreate, const char *pszName )
	: m_CreateFn( pfnCreate ), m_pName( pszName ), m_pNext( g_pInterfaceList )
{
	g_pInterfaceList = this;
}

namespace
{

// The first match wins; with duplicate names that is the latest registration. A null name fails.
void *InternalCreateInterface( const char *pName, int *pReturnCode )
{
	if ( pName )
	{
		for ( CInterfaceRegistration *pCur = g_pInterfaceList; pCur; pCur = pCur->m_pNext )
		{
			if ( pCur->m_pName && strcmp( pCur->m_pName, pName ) == 0 )
			{
				if ( pReturnCode )
					*pReturnCode = k_EInterfaceOK;
				return pCur->m_CreateFn();
			}
		}
	}
	if ( pReturnCode )
		*pReturnCode = k_EInterfaceFailed;
	return nullptr;
}

} // namespace

extern "C" __attribute__( ( visibility( "default" ) ) ) void *CreateInterface( const char *pName, int *pReturnCode )
{
	return InternalCreateInterface( pName, pReturnCode );
}

InterfaceFactoryFn Sys_GetOwnFactory()
{
	return InternalCreateInterface;
}
