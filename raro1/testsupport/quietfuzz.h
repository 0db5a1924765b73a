// Fuzz-target helper: bad input makes the code under test assert and spew by design, so a run is made
// quiet: "-noassert" goes on the command line and every spew is swallowed. Call it from
// LLVMFuzzerInitialize.
#pragma once

#include "zuza0/dbg.h"
#include "zuza0/platform.h"

inline SpewRetval_t QuietFuzzSpew( SpewType_t, const char * )
{
	return SPEW_CONTINUE;
}

inline void QuietFuzzRun( const char *pszProgram )
{
	static char szNoAssert[] = "-noassert";
	static char *rgpszArgs[ 3 ] = { nullptr, szNoAssert, nullptr };
	rgpszArgs[ 0 ] = const_cast< char * >( pszProgram );
	Plat_SetCommandLineForTesting( 2, rgpszArgs );
	SetSpewOutputFunc( QuietFuzzSpew );
}
