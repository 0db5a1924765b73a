#include "filesystem/basefilesystem.h"

#include <cstdlib>
#include <dlfcn.h>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "filesystem/testsupport/fstestutil.h"
#include "raro1/testsupport/filetext.h"
#include "raro1/fileio_path.h"
#include "raro1/interface.h"
#include "raro1/testsupport/scopedenv.h"

namespace
{
const std::string k_strBuiltModule = std::string( KESTREL_BINARY_DIR ) + "/filesystem/testmodule/fstestmodule.so";

int ModuleValue( ModuleHandle_t hModule )
{
	auto pfn = reinterpret_cast< int ( * )() >( Sys_GetProcAddress( hModule, "KestrelFileSystemTestModuleValue" ) );
	return pfn ? pfn() : -1;
}

class FileSystemModuleTest : public FileSystemTest
{
protected:
	void SetUp() override
	{
		FileSystemTest::SetUp();
		m_strBin = Dir( "bin" );
		ASSERT_TRUE( BCopyFile( k_strBuiltModule.c_str(), ( m_strBin + "fstestmodule.so" ).c_str(), false ) ) << k_strBuiltModule;
	}
	std::string m_strBin;
};

TEST_F( FileSystemModuleTest, LoadsFromTheExecutablePathDirectories )
{
	const std::string empty = Dir( "empty" );
	m_fs.AddSearchPath( empty.c_str(), "EXECUTABLE_PATH" );
	m_fs.AddSearchPath( m_strBin.c_str(), "EXECUTABLE_PATH" );

	ModuleHandle_t hModule = m_fs.LoadModule( "fstestmodule.so" );
	ASSERT_NE( hModule, nullptr );
	EXPECT_EQ( ModuleValue( hModule ), 7 );
	EXPECT_EQ( Sys_GetModuleRefCountForTesting( hModule ), 1 );

	// Without its extension the loader adds ".so"; the same module gains a reference.
	ModuleHandle_t hAgain = m_fs.LoadModule( "fstestmodule" );
	EXPECT_EQ( hAgain, hModule );
	EXPECT_EQ( Sys_GetModuleRefCountForTesting( hModule ), 2 );
	m_fs.UnloadModule( hAgain );
	EXPECT_EQ( Sys_GetModuleRefCountForTesting( hModule ), 1 );
	m_fs.UnloadModule( hModule );
	EXPECT_EQ( Sys_GetModuleRefCountForTesting( hModule ), 0 );

	// Only the directories of the path ID asked for are tried.
	EXPECT_EQ( m_fs.LoadModule( "fstestmodule.so", "MAIN" ), nullptr );
	m_fs.AddSearchPath( m_strBin.c_str(), "PLUGINS" );
	hModule = m_fs.LoadModule( "//PLUGINS/fstestmodule.so" );
	ASSERT_NE( hModule, nullptr );
	m_fs.UnloadModule( hModule );
}

TEST_F( FileSystemModuleTest, RelativeEntriesAreMadeAbsoluteAgainstTheWorkingDirectory )
{
	CWorkingDirectoryGuard guard( m_scratch.Dir() );
	ASSERT_TRUE( guard.Changed() );
	m_fs.AddSearchPath( "bin", "EXECUTABLE_PATH" );
	ModuleHandle_t hModule = m_fs.LoadModule( "fstestmodule.so" );
	ASSERT_NE( hModule, nullptr );
	EXPECT_EQ( ModuleValue( hModule ), 7 );
	m_fs.UnloadModule( hModule );
}

// The dynamic loader reads LD_LIBRARY_PATH when a process starts, so the check runs in a child
// started with it naming the directory that holds the module. The child runs this test from its start,
// fixture included, under a TMPDIR of the test's own; it ends through exit(), which skips the fixture's
// clean-up, so it removes its scratch directory itself and must leave that TMPDIR empty.
TEST_F( FileSystemModuleTest, AModuleReachableOnlyThroughTheLoaderSearchPathIsNotLoaded )
{
	GTEST_FLAG_SET( death_test_style, "threadsafe" );
	const std::string empty = Dir( "empty" );
	const std::string strChildTmp = Dir( "childtmp" );
	{
		const CScopedEnv tmp( "TMPDIR", strChildTmp.c_str() );
		const CScopedEnv loaderPath( "LD_LIBRARY_PATH", m_scratch.Path( "bin" ).c_str() );
		EXPECT_EXIT(
			{
				CFileSystem_Stdio fs;
				fs.SetWarningLevel( -2 );
				fs.AddSearchPath( empty.c_str(), "EXECUTABLE_PATH" );
				// The loader itself would find it by its bare name...
				void *pReachable = dlopen( "fstestmodule.so", RTLD_NOW );
				// ...but the file system never asks it to.
				ModuleHandle_t hModule = fs.LoadModule( "fstestmodule.so" );
				ModuleHandle_t hBare = fs.LoadModule( "fstestmodule" );
				std::error_code ec;
				std::filesystem::remove_all( m_scratch.Dir(), ec );
				exit( pReachable && !hModule && !hBare ? 0 : 1 );
			},
			testing::ExitedWithCode( 0 ), "" );
	}
	EXPECT_EQ( PathsBelow( strChildTmp ), "" ) << "the child's scratch directory is left behind";
}

} // namespace
