// The spew globals' part of a validation walk.
#include "zuza0/dbg.h"

#include "zuza0/validator.h"

void ValidateSpewGlobals( CValidator &validator )
{
	// The table is one allocated array whose first entry begins with its name, so the name of entry
	// 1 (index 0 is the defaults) is the array's own address. An empty table has no block.
	const char *pchGroupArray = nullptr;
	if ( SpewGetGroupCount() <= 1 || !SpewGetGroupByIndex( 1, &pchGroupArray, nullptr, nullptr ) )
		pchGroupArray = nullptr;
	validator.Push( "Spew Globals", pchGroupArray, "Spew globals" );
	validator.ClaimMemory( pchGroupArray );
	validator.Pop();
}
