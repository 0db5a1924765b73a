/*
 * Fetches the validation entry through the interface registry, runs it over the process-wide file
 * system with one search path added, and checks that the path's parts and the static symbol table
 * were recorded.
 */
#include "filesystem/filesystem_stdio/filesystem_stdio.h"

#include <gtest/gtest.h>

#include "raro1/interface.h"
#include "raro1/testsupport/claimrecorder.h"
#include "zuza0/validator.h"

TEST( FileSystemStdio, ValidationEntryIsRegisteredAndWalksTheObject )
{
	int nReturnCode = -1;
	IValidate *pValidate = static_cast< IValidate * >( CreateInterface( k_szValidateInterfaceVersion, &nReturnCode ) );
	ASSERT_NE( pValidate, nullptr );
	EXPECT_EQ( nReturnCode, k_EInterfaceOK );

	g_FileSystem_Stdio.AddSearchPath( "validate-dir", "VALIDATE" );
	CClaimRecorder recorder;
	pValidate->Validate( recorder.Validator() );
	const CBaseFileSystem::CSearchPath &searchPath = g_FileSystem_Stdio.SearchPathsForTesting()[ 0 ];
	EXPECT_NE( recorder.PathOf( searchPath.m_pVisitStamp ), "" );
	EXPECT_NE( recorder.PathOf( searchPath.m_pPathIDInfo ), "" );
	EXPECT_NE( recorder.PathOf( UtlSymbol_GetStaticTable() ), "" );
	// The object outlives this test, so the path is removed to keep index 0 predictable for
	// others.
	g_FileSystem_Stdio.ClearSearchPaths();
}
