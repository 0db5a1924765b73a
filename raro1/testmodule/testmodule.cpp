/*
 * Hands out two file-local objects by interface name; they share one counter, which a validation
 * call on one raises and the other reports.
 */
#include "raro1/testmodule/testmodule.h"

#include <cstring>

#include "zuza0/validator.h"

namespace
{

int g_nValidateCalls = 0;

class CTestModule final : public CKestrelTestModule
{
public:
	int Magic() const override { return k_nTestModuleMagic; }
	int ValidateCalls() const override { return g_nValidateCalls; }
};

class CTestValidate final : public IValidate
{
public:
	void Validate( CValidator & ) override { ++g_nValidateCalls; }
};

CTestModule g_module;
CTestValidate g_validate;

} // namespace

// C linkage keeps the name unmangled, so a lookup by plain symbol name finds it.
extern "C" __attribute__( ( visibility( "default" ) ) ) void *CreateInterface( const char *pName, int *pReturnCode )
{
	void *pObject = nullptr;
	// The void pointer loses its type, so each object is first cast to the interface its caller
	// must cast back to.
	if ( pName && strcmp( pName, k_szTestModuleInterface ) == 0 )
		pObject = static_cast< CKestrelTestModule * >( &g_module );
	else if ( pName && strcmp( pName, k_szValidateInterfaceVersion ) == 0 )
		pObject = static_cast< IValidate * >( &g_validate );
	if ( pReturnCode )
		*pReturnCode = pObject ? 0 : 1;
	return pObject;
}
