/*
 * Checks the module loader and the interface registry with real shared objects. The fixture copies
 * one test module under several names into a scratch runtime directory, and the tests load them by
 * changing the process's working directory. A recording function replaces the debugger hook, so
 * each test can see which path the loader tried last, and captured messages show what was
 * reported. Every test must unload what it loaded, because the fixture compares the module count
 * before and after. Only the search-path test uses a child process.
 */
#include <climits>
#include <cstring>
#include <cstdlib>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "kestrelexe/gdbhook.h"
#include "raro1/interface.h"
#include "raro1/testmodule/testmodule.h"
#include "raro1/testsupport/assertcapture.h"
#include "raro1/testsupport/scratchdir.h"
#include "zuza0/testsupport/spewcapture.h"
#include "zuza0/validator.h"

// POSIX leaves it to the program to declare this.
extern char **environ;

namespace
{

// Only the addresses matter: they tell which of the two creators answered for the shared name.
int g_nFirstObject = 1;
int g_nSecondObject = 2;
void *CreateFirst()
{
	return &g_nFirstObject;
}
void *CreateSecond()
{
	return &g_nSecondObject;
}

// The later record of a name comes first in the list, so it answers.
CInterfaceRegistration g_regFirst( CreateFirst, "KESTRELTESTREGISTERED001" );
CInterfaceRegistration g_regSecond( CreateSecond, "KESTRELTESTREGISTERED001" );

// Emptied before the loads whose calls are checked, so it then holds that load's calls alone.
std::vector< std::string > g_vecHookPaths;

} // namespace

// Stands in for the debugger hook so the test sees every call the loader makes.
extern "C" __attribute__( ( visibility( "default" ) ) ) const char *KestrelTest_RecordLoadHook( const char *pszPath )
{
	// A std::string cannot be built from a null pointer, so null is recorded as text.
	g_vecHookPaths.emplace_back( pszPath ? pszPath : "(null)" );
	return nullptr;
}

namespace
{

namespace fs = std::filesystem;

// Changes the working directory, from which relative module names are resolved, until the end of
// the scope. The destructor restores it even when a failed ASSERT leaves the test early.
class CWorkingDirectory
{
public:
	explicit CWorkingDirectory( const std::string &dir ) : m_previous( fs::current_path() ) { fs::current_path( dir ); }
	~CWorkingDirectory() { fs::current_path( m_previous ); }

private:
	fs::path m_previous;
};

// RTLD_NOLOAD asks without loading. A handle found this way holds a reference, which has to be
// closed again or the module would never be unloaded.
bool IsMapped( const std::string &path )
{
	void *h = dlopen( path.c_str(), RTLD_NOW | RTLD_NOLOAD );
	if ( !h )
		return false;
	dlclose( h );
	return true;
}

// Gives each test a runtime directory with three loadable copies of the test module and one file
// that cannot be loaded. TearDown fails a test that leaves an entry in the loader's table.
class SysModuleTest : public testing::Test
{
protected:
	void SetUp() override
	{
		ASSERT_TRUE( m_scratch.IsValid() );
		// Resolves links in the temporary path, because the tests compare it as text with paths
		// built from the real working directory.
		m_root = fs::canonical( m_scratch.Dir() ).string();
		m_runtime = m_root + "/kestrelrtarm64";
		fs::create_directory( m_runtime );
		// Real copies, not links: the loader recognizes one file under two names and would give
		// both the same handle.
		for ( const char *pszName : { "x.so", "libx.so.1", "y.so" } )
			fs::copy_file( KESTREL_TEST_MODULE, m_runtime + "/" + pszName );
		// Exists but is no ELF file, so opening it fails for a reason other than absence.
		std::ofstream( m_runtime + "/bad.so" ) << "not a shared object";
		g_vecHookPaths.clear();
		Sys_SetLoadHookNameForTesting( "KestrelTest_RecordLoadHook" );
		m_nModulesBefore = Sys_GetLoadedModuleCountForTesting();
	}
	void TearDown() override
	{
		// Null puts the default hook name back for whatever runs next in this process.
		Sys_SetLoadHookNameForTesting( nullptr );
		EXPECT_EQ( Sys_GetLoadedModuleCountForTesting(), m_nModulesBefore );
	}

	CScratchDir m_scratch;
	std::string m_root;
	std::string m_runtime;
	int m_nModulesBefore = 0;
};

// Names match exactly: another case, a missing last digit, an empty name and null all fail. The
// same answers must come from the exported symbol, from Sys_GetOwnFactory and from a direct call.
TEST( InterfaceRegistry, CreateInterfaceByExactName )
{
	struct Case
	{
		const char *pszName;
		void *pExpected;
		int nCode;
	};
	const Case cases[] = {
		{ "KESTRELTESTREGISTERED001", &g_nSecondObject, k_EInterfaceOK },
		{ "kestreltestregistered001", nullptr, k_EInterfaceFailed },
		{ "KESTRELTESTREGISTERED00", nullptr, k_EInterfaceFailed },
		{ "", nullptr, k_EInterfaceFailed },
		{ nullptr, nullptr, k_EInterfaceFailed },
	};
	// The executable's export is what other modules find.
	InterfaceFactoryFn pfnExported = reinterpret_cast< InterfaceFactoryFn >( dlsym( RTLD_DEFAULT, "CreateInterface" ) );
	ASSERT_NE( pfnExported, nullptr );
	for ( InterfaceFactoryFn pfn : { pfnExported, Sys_GetOwnFactory(), &CreateInterface } )
	{
		for ( const Case &c : cases )
		{
			SCOPED_TRACE( c.pszName ? c.pszName : "(null)" );
			// Starts at a value no case expects, so the check proves the code was written.
			int nCode = -1;
			EXPECT_EQ( pfn( c.pszName, &nCode ), c.pExpected );
			EXPECT_EQ( nCode, c.nCode );
			// The pointer for the result code may be null.
			EXPECT_EQ( pfn( c.pszName, nullptr ), c.pExpected );
		}
	}
}

// The hook returns a pointer into the path it was given, where the client library's name starts,
// in any letter case, or null without one. In the first case "/opt/app/" is 9 characters and
// "kestrelrtarm64/" 15, so the name starts at 24.
TEST( GdbSymbolLoadHook, FindsTheClientLibraryName )
{
	struct Case
	{
		const char *pszPath;
		int nOffset; // -1: null
	};
	const Case cases[] = {
		{ "/opt/app/kestrelrtarm64/KESTRELCLIENT.SO", 24 },
		{ "/opt/app/kestrelclient.so", 9 },
		{ "kestrelclient.so.1", 0 },
		{ "/opt/app/kestrelconsole.so", -1 },
		{ "/opt/kestrelclient.s", -1 },
		{ "", -1 },
		{ nullptr, -1 },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszPath ? c.pszPath : "(null)" );
		const char *pszFound = WORKAROUND_GdbSymbolLoadHook( c.pszPath );
		if ( c.nOffset < 0 )
			EXPECT_EQ( pszFound, nullptr );
		else
			EXPECT_EQ( pszFound, c.pszPath + c.nOffset );
	}
	// Exported, so the loader (and a debugger) finds it by name.
	EXPECT_EQ( dlsym( RTLD_DEFAULT, "WORKAROUND_GdbSymbolLoadHook" ), reinterpret_cast< void * >( &WORKAROUND_GdbSymbolLoadHook ) );
}

TEST_F( SysModuleTest, PathRule )
{
	// A folder whose name holds a backslash, beside the folders its text names with '/' in its place:
	// only a relative name's slashes are made '/', the folder keeps its name.
	const std::string strBackslashed = m_root + "/G\\K";
	// Both folders hold loadable modules. A loader that wrongly turned the folder's backslash into
	// '/' would still succeed, and only the path compared below would show it.
	for ( const std::string &strDir : { strBackslashed, m_root + "/G/K" } )
	{
		fs::create_directories( strDir + "/kestrelrtarm64/sub" );
		fs::copy_file( KESTREL_TEST_MODULE, strDir + "/kestrelrtarm64/x.so" );
		fs::copy_file( KESTREL_TEST_MODULE, strDir + "/kestrelrtarm64/sub/z.so" );
	}
	struct Case
	{
		std::string cwd;
		std::string name;
		std::string expected;
	};
	const Case cases[] = {
		{ m_root, strBackslashed + "/kestrelrtarm64/x", strBackslashed + "/kestrelrtarm64/x.so" },
		{ strBackslashed, "x", strBackslashed + "/kestrelrtarm64/x.so" },
		{ strBackslashed, "sub\\z", strBackslashed + "/kestrelrtarm64/sub/z.so" },
		{ m_root, "x", m_runtime + "/x.so" },
		{ m_runtime, "x", m_runtime + "/x.so" }, // the subdirectory is not doubled
		{ m_root, "x.so", m_runtime + "/x.so" },
		{ m_root, "libx.so.1", m_runtime + "/libx.so.1" },
		{ "/", m_runtime + "/y", m_runtime + "/y.so" },
		{ m_root, m_runtime + "//y.so", m_runtime + "/y.so" },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.cwd + " : " + c.name );
		// Has to be in place before the load, since a relative name is resolved against it.
		CWorkingDirectory cwd( c.cwd );
		g_vecHookPaths.clear();
		ModuleHandle_t h = Sys_LoadModule( c.name.c_str(), 0 );
		ASSERT_NE( h, nullptr );
		// One call for each load, however many paths were tried.
		EXPECT_EQ( g_vecHookPaths.size(), 1u );
		const std::string fileName = fs::path( c.expected ).filename().string();
		// The lookup goes by file name alone. It finds the right "x.so" because each case unloads
		// its module before the next one loads.
		const CPathString loaded = Sys_GetLoadedModulePath( fileName.c_str() );
		ASSERT_TRUE( loaded.BIsSet() );
		EXPECT_STREQ( loaded.GetAbsolutePath(), c.expected.c_str() );
		CKestrelTestModule *pModule = static_cast< CKestrelTestModule * >( Sys_GetModuleFactory( h )( k_szTestModuleInterface, nullptr ) );
		ASSERT_NE( pModule, nullptr );
		EXPECT_EQ( pModule->Magic(), k_nTestModuleMagic );
		// Without this the next case's lookup could find this module instead of its own.
		EXPECT_EQ( Sys_UnloadModule( h ), 0 );
	}
}

// Each case gives the last path tried and the number of warning lines. The hook must get that path
// once even though nothing was loaded.
TEST_F( SysModuleTest, FailuresReportTheLastPathTried )
{
	struct Case
	{
		std::string cwd;
		const char *pszName;
		unsigned flags;
		std::string lastPath;
		int nFailedLines;
		int nOptionalLines;
	};
	// In the first case the working directory is "/", whose slash is dropped, so the path begins
	// with a single one.
	const Case cases[] = {
		// Missing: one line, for the last attempt.
		{ "/", "kestrel_missing_module", 0, "/kestrelrtarm64/kestrel_missing_module.so", 1, 0 },
		{ m_root, "kestrel_missing_module", 0, m_runtime + "/kestrel_missing_module.so", 1, 0 },
		// Present but not loadable: reported when tried and again at the end.
		{ m_root, "bad", 0, m_runtime + "/bad.so", 2, 0 },
		{ m_root, "kestrel_missing_module", SYS_LOADMODULE_OPTIONAL, m_runtime + "/kestrel_missing_module.so", 0, 1 },
		{ m_root, "bad", SYS_LOADMODULE_QUIET, m_runtime + "/bad.so", 0, 0 },
		// With the system search the bare name is tried last; it gets no ".so" of its own when the
		// first path had one.
		{ m_root, "kestrel_missing_module", SYS_LOADMODULE_SYSTEM_SEARCH, "kestrel_missing_module", 1, 0 },
		{ m_root, "sub/libmissing.so.2", SYS_LOADMODULE_SYSTEM_SEARCH, "libmissing.so.2", 1, 0 },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.cwd + " : " + c.pszName + " flags " + std::to_string( c.flags ) );
		CWorkingDirectory cwd( c.cwd );
		g_vecHookPaths.clear();
		CSpewCapture spew;
		EXPECT_EQ( Sys_LoadModule( c.pszName, c.flags ), nullptr );
		EXPECT_EQ( g_vecHookPaths, std::vector< std::string >{ c.lastPath } );
		EXPECT_EQ( spew.Count( "dlmopen " ), c.nFailedLines );
		// The same count with the path added means that every failure line names the last path.
		EXPECT_EQ( spew.Count( "dlmopen " + c.lastPath + " failed: " ), c.nFailedLines );
		EXPECT_EQ( spew.Count( std::string( "Failed to load optional module " ) + c.pszName + "\n" ), c.nOptionalLines );
		// The total leaves no room for a message of another kind.
		EXPECT_EQ( ( int )spew.Total(), c.nFailedLines + c.nOptionalLines );
	}
}

// "x" and "x.so" lead to the same file, so they share one handle and one table entry with a count
// of 2.
TEST_F( SysModuleTest, ReferenceCounting )
{
	CWorkingDirectory cwd( m_root );
	ModuleHandle_t h1 = Sys_LoadModule( "x", 0 );
	ModuleHandle_t h2 = Sys_LoadModule( "x.so", 0 );
	ASSERT_NE( h1, nullptr );
	EXPECT_EQ( h1, h2 );
	EXPECT_EQ( Sys_GetLoadedModuleCountForTesting(), m_nModulesBefore + 1 );
	EXPECT_EQ( Sys_GetModuleRefCountForTesting( h1 ), 2 );

	// Looking a loaded module up takes no table reference.
	ModuleHandle_t hFound = Sys_LoadModule( "x", SYS_LOADMODULE_NOLOAD );
	EXPECT_EQ( hFound, h1 );
	EXPECT_EQ( Sys_GetModuleRefCountForTesting( h1 ), 2 );
	// This reference belongs to the loader only. Sys_UnloadModule would lower the table's count,
	// which the lookup never raised.
	dlclose( hFound );

	EXPECT_EQ( Sys_UnloadModule( h1 ), 0 );
	EXPECT_EQ( Sys_GetModuleRefCountForTesting( h1 ), 1 );
	// One of the two loads is still open, so the module must stay in memory until the second
	// unload.
	EXPECT_TRUE( IsMapped( m_runtime + "/x.so" ) );
	EXPECT_EQ( Sys_UnloadModule( h2 ), 0 );
	EXPECT_EQ( Sys_GetModuleRefCountForTesting( h1 ), 0 );
	EXPECT_EQ( Sys_GetLoadedModuleCountForTesting(), m_nModulesBefore );
	EXPECT_FALSE( IsMapped( m_runtime + "/x.so" ) );
	// A null handle counts as success and does nothing.
	EXPECT_EQ( Sys_UnloadModule( nullptr ), 0 );

	CSpewCapture spew;
	// Nothing is loaded by now, so the lookup finds no module, and the quiet flag keeps it from
	// printing a warning.
	EXPECT_EQ( Sys_LoadModule( "x", SYS_LOADMODULE_NOLOAD | SYS_LOADMODULE_QUIET ), nullptr );
	EXPECT_EQ( spew.Total(), 0u );
}

TEST_F( SysModuleTest, LoadModuleInterface )
{
	CWorkingDirectory cwd( m_root );
	ModuleHandle_t h = nullptr;
	void *pInterface = nullptr;
	ASSERT_TRUE( Sys_LoadModuleInterface( "x", k_szTestModuleInterface, &h, &pInterface ) );
	ASSERT_NE( h, nullptr );
	EXPECT_EQ( static_cast< CKestrelTestModule * >( pInterface )->Magic(), k_nTestModuleMagic );
	// Asking for the interface takes no reference beyond the load itself.
	EXPECT_EQ( Sys_GetModuleRefCountForTesting( h ), 1 );
	Sys_UnloadModule( h );

	// Without the interface nothing stays loaded.
	ModuleHandle_t hUntouched = reinterpret_cast< ModuleHandle_t >( 0x1 );
	// Not null beforehand, so the null checked below must have been written by the call. The
	// module handle, in contrast, has to keep its made-up value.
	pInterface = &hUntouched;
	EXPECT_FALSE( Sys_LoadModuleInterface( "y", "KESTRELNOSUCHINTERFACE001", &hUntouched, &pInterface ) );
	EXPECT_EQ( pInterface, nullptr );
	EXPECT_EQ( hUntouched, reinterpret_cast< ModuleHandle_t >( 0x1 ) );
	EXPECT_FALSE( IsMapped( m_runtime + "/y.so" ) );

	// Takes the expected warning. Both out-parameters are null in this call, which is allowed.
	CSpewCapture spew;
	EXPECT_FALSE( Sys_LoadModuleInterface( "kestrel_missing_module", k_szTestModuleInterface, nullptr, nullptr ) );
}

// The path can be found only while the module is loaded, so the same name is asked for before,
// during and after.
TEST_F( SysModuleTest, LoadedModulePath )
{
	EXPECT_FALSE( Sys_GetLoadedModulePath( "x.so" ).BIsSet() );
	EXPECT_FALSE( Sys_GetLoadedModulePath( nullptr ).BIsSet() );
	ModuleHandle_t h = Sys_LoadModule( ( m_runtime + "/x.so" ).c_str(), 0 );
	ASSERT_NE( h, nullptr );
	EXPECT_STREQ( Sys_GetLoadedModulePath( "x.so" ).GetAbsolutePath(), ( m_runtime + "/x.so" ).c_str() );
	// Only the whole file name matches.
	EXPECT_FALSE( Sys_GetLoadedModulePath( "x" ).BIsSet() );
	// The name is compared with the last path component, so one that contains a slash cannot
	// match.
	EXPECT_FALSE( Sys_GetLoadedModulePath( "kestrelrtarm64/x.so" ).BIsSet() );
	Sys_UnloadModule( h );
	EXPECT_FALSE( Sys_GetLoadedModulePath( "x.so" ).BIsSet() );
}

TEST_F( SysModuleTest, FactoryByPath )
{
	const std::string path = m_runtime + "/x.so";
	// The check must not leave the module loaded behind it.
	EXPECT_TRUE( Sys_CanLoadModule( path.c_str() ) );
	EXPECT_FALSE( IsMapped( path ) );
	// These errors go to standard output through printf, not through the warning messages, so they
	// are captured there.
	testing::internal::CaptureStdout();
	EXPECT_FALSE( Sys_CanLoadModule( ( m_runtime + "/bad.so" ).c_str() ) );
	EXPECT_EQ( Sys_GetModuleFactory( ( m_runtime + "/missing.so" ).c_str() ), nullptr );
	const std::string out = testing::internal::GetCapturedStdout();
	EXPECT_EQ( out.find( "DLOPEN Error:" ), 0u );
	// Searching from position 1 skips the first message, so a hit proves that the second call
	// printed one too.
	EXPECT_NE( out.find( "DLOPEN Error:", 1 ), std::string::npos );

	// The factory stays valid: the module stays open with the reference the lookup took.
	InterfaceFactoryFn pfn = Sys_GetModuleFactory( path.c_str() );
	ASSERT_NE( pfn, nullptr );
	EXPECT_TRUE( IsMapped( path ) );
	int nCode = -1;
	EXPECT_NE( pfn( k_szTestModuleInterface, &nCode ), nullptr );
	EXPECT_EQ( nCode, 0 );
	// Takes one more reference just to get the handle, so two closes follow: one for this and one
	// for the lookup's.
	void *h = dlopen( path.c_str(), RTLD_NOW | RTLD_NOLOAD );
	dlclose( h );
	dlclose( h ); // the reference Sys_GetModuleFactory left open

	// The executable's own factory, through a null path.
	InterfaceFactoryFn pfnOwn = Sys_GetModuleFactory( ( const char * )nullptr );
	ASSERT_NE( pfnOwn, nullptr );
	EXPECT_EQ( pfnOwn( "KESTRELTESTREGISTERED001", nullptr ), &g_nSecondObject );
	// The cast selects the overload for handles. There null is refused, while a null path means
	// the executable.
	EXPECT_EQ( Sys_GetModuleFactory( ( ModuleHandle_t )nullptr ), nullptr );
}

// With false only the table is checked and the module is not called. With true the module is asked
// once in each pass.
TEST_F( SysModuleTest, ValidateLoadedModules )
{
	ModuleHandle_t h = Sys_LoadModule( ( m_runtime + "/x" ).c_str(), 0 );
	ASSERT_NE( h, nullptr );
	CKestrelTestModule *pModule = static_cast< CKestrelTestModule * >( Sys_GetModuleFactory( h )( k_szTestModuleInterface, nullptr ) );
	ASSERT_NE( pModule, nullptr );
	{
		CValidator validator;
		Sys_ValidateLoadedModules( validator, false );
		EXPECT_EQ( pModule->ValidateCalls(), 0 );
		Sys_ValidateLoadedModules( validator, true );
		EXPECT_EQ( pModule->ValidateCalls(), 1 );
	}
	Sys_UnloadModule( h );
}

// Our own modules never come from the dynamic loader's search path: a same-named module in a folder
// of LD_LIBRARY_PATH loads only with the system-search flag. The loader reads that variable at
// start-up, so a child process does the loading.
TEST_F( SysModuleTest, SearchPathOnlyWithSystemSearchFlag )
{
	const std::string searchDir = m_root + "/searchpath";
	const std::string emptyCwd = m_root + "/elsewhere";
	fs::create_directory( searchDir );
	fs::create_directory( emptyCwd );
	fs::copy_file( KESTREL_TEST_MODULE, searchDir + "/kestrelsearchmodule.so" );

	// The new value goes in first and the loop drops an inherited one, so the child sees a single
	// LD_LIBRARY_PATH. The 16 compared characters are the name and its '='.
	std::vector< std::string > env = { "LD_LIBRARY_PATH=" + searchDir };
	for ( char **pp = environ; *pp; ++pp )
	{
		if ( strncmp( *pp, "LD_LIBRARY_PATH=", 16 ) != 0 )
			env.emplace_back( *pp );
	}
	// Holds pointers into the strings of env, so it is filled only once env is complete. The null
	// entry ends the list.
	std::vector< char * > envp;
	for ( std::string &s : env )
		envp.push_back( s.data() );
	envp.push_back( nullptr );

	struct Case
	{
		unsigned flags;
		int nExpectedStatus;
	};
	const Case cases[] = { { 0, 1 }, { SYS_LOADMODULE_SYSTEM_SEARCH, 0 } };
	// An empty directory without a runtime subdirectory, so the first path tried cannot exist.
	CWorkingDirectory cwd( emptyCwd );
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.flags );
		std::string probe = KESTREL_MODULE_PROBE;
		std::string name = "kestrelsearchmodule.so";
		std::string flags = std::to_string( c.flags );
		// posix_spawn wants pointers to writable characters, so the arguments are kept in strings
		// of their own.
		char *argv[] = { probe.data(), name.data(), flags.data(), nullptr };
		pid_t pid = 0;
		ASSERT_EQ( posix_spawn( &pid, probe.c_str(), nullptr, nullptr, argv, envp.data() ), 0 );
		int status = 0;
		ASSERT_EQ( waitpid( pid, &status, 0 ), pid );
		// The exit status means something only after a normal exit, not after a signal.
		ASSERT_TRUE( WIFEXITED( status ) );
		// The probe exits with 1 without the flag, when the module in the search folder must not
		// be found, and with 0 when the flag allows it.
		EXPECT_EQ( WEXITSTATUS( status ), c.nExpectedStatus );
	}
}

} // namespace
