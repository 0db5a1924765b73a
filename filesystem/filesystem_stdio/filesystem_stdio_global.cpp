// The process-wide object, its two interface pointers and its validation entry, registered as
// "IVALIDATE001" with the interface registry.
#include "filesystem/filesystem_stdio/filesystem_stdio.h"
#include "raro1/interface.h"
#include "raro1/utlsymbol.h"
#include "zuza0/validator.h"

CFileSystem_Stdio g_FileSystem_Stdio;
// Both pointers are address constants, set before any constructor runs, so they are not null even
// during static initialization.
IFileSystem *g_pFileSystemStdio = &g_FileSystem_Stdio;
IFileSystem *g_pFileSystem = &g_FileSystem_Stdio;

namespace
{
class CFileSystemStdIODLLValidate final : public IValidate
{
public:
	void Validate( CValidator &validator ) override
	{
		validator.Push( "Filesystem", this, "Filesystem" );
		g_FileSystem_Stdio.Validate( validator, "g_FileSystem_Stdio" );
		g_PathIDTable.Validate( validator, "g_PathIDTable" );
		Sys_ValidateLoadedModules( validator, false );
		CUtlSymbolTableMT *pStaticTable = UtlSymbol_GetStaticTable();
		// The table may not exist yet, or may have been claimed by an earlier walk; claiming it
		// first keeps it from being counted twice.
		if ( pStaticTable && !validator.IsClaimed( pStaticTable ) )
		{
			validator.ClaimMemory( pStaticTable );
			pStaticTable->Validate( validator, "s_pSymbolTable" );
		}
		validator.Pop();
	}
};

CFileSystemStdIODLLValidate s_FileSystemValidate;

// The registry hands out a void pointer that callers cast back to IValidate, so the conversion to
// that base must happen here.
void *CreateFileSystemValidate()
{
	return static_cast< IValidate * >( &s_FileSystemValidate );
}

CInterfaceRegistration s_FileSystemValidateRegistration( CreateFileSystemValidate, k_szValidateInterfaceVersion );
} // namespace
