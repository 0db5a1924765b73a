/*
 * Runs the desktop functions against a scratch HOME and scratch application entries, so that the
 * user's own files stay untouched. The universe comes from a function that this executable exports
 * under the looked-up name and that reads a variable the tests set. The fixture starts each test
 * in the beta universe without XDG_CONFIG_HOME, and afterwards resets the outside paths, which are
 * shared by the whole process. Tests that need another environment put a scoped variable over the
 * fixture's. The xdg-user-dir and shred tests run the real programs and need them installed.
 */
#include "common/linuxhelpers/desktopintegration/desktopintegration.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "common/linuxhelpers/platformfacts.h"
#include "raro1/platformenums.h"
#include "raro1/testsupport/commandoutput.h"
#include "raro1/testsupport/filetext.h"
#include "raro1/testsupport/scopedenv.h"
#include "raro1/testsupport/scratchdir.h"
#include "zuza0/testsupport/spewcapture.h"

namespace
{
// At file scope because the exported function takes no argument through which a test could choose
// the answer.
std::atomic< int32_t > s_nUniverse{ 2 };
}

// Found by name in the running program, as the bootstrapper's own would be (this executable is
// linked with -rdynamic).
extern "C" EUniverse KestrelBootstrapper_GetEUniverse()
{
	return EUniverse( s_nUniverse.load() );
}

namespace
{
// A fixture HOME, no XDG_CONFIG_HOME, the beta universe and fixture application entries.
class DesktopIntegration : public testing::Test
{
protected:
	void SetUp() override
	{
		// A fatal failure in SetUp keeps the test body from running, so no test goes on without
		// its scratch directories.
		ASSERT_TRUE( m_home.IsValid() && m_entries.IsValid() );
		m_strPublicEntry = m_entries.Path( "kestrel.desktop" );
		m_strBetaEntry = m_entries.Path( "kestrelbeta.desktop" );
		WriteText( m_strPublicEntry, "[Desktop Entry]\nName=public\n" );
		WriteText( m_strBetaEntry, "[Desktop Entry]\nName=beta\n" );
		// From here on, enabling autostart copies these fixture files instead of the installed
		// entries.
		SetOutsidePathForTesting( k_EOutsidePathDesktopEntry, m_strPublicEntry.c_str() );
		SetOutsidePathForTesting( k_EOutsidePathDesktopEntryBeta, m_strBetaEntry.c_str() );
		s_nUniverse.store( 2 );
	}
	void TearDown() override
	{
		// The replaced paths would otherwise stay in force for later tests and point into
		// directories that are gone.
		ResetPlatformFactsForTesting();
		s_nUniverse.store( 2 );
	}

	// Declared before m_envHome, whose initializer reads it. Destruction runs in reverse, so the
	// environment objects go before the directories.
	CScratchDir m_home;
	CScratchDir m_entries;
	std::string m_strPublicEntry;
	std::string m_strBetaEntry;
	CScopedEnv m_envHome{ "HOME", m_home.Dir().c_str() };
	CScopedEnv m_envConfigHome{ "XDG_CONFIG_HOME", nullptr };
};

std::string Str( const CUtlString &str )
{
	return str.Get();
}
} // namespace

TEST_F( DesktopIntegration, UniverseFromTheProgram )
{
	// The changing answers prove that the function is called each time and only its address is
	// kept. 3 is passed through here, though autostart refuses it.
	for ( int32_t nUniverse : { 2, 3, 1 } )
	{
		s_nUniverse.store( nUniverse );
		EXPECT_EQ( GetCurrentUniverse(), nUniverse );
	}
}

TEST_F( DesktopIntegration, AutostartEntryPath )
{
	const std::string strHome = m_home.Dir();
	struct Case
	{
		const char *pszName;
		const char *pszConfigHome;
		int32_t nUniverse;
		bool bExpected;
		std::string strExpected;
	};
	// The last case returns false but still leaves the config directory in the path.
	const Case cases[] = {
		{ "beta", nullptr, 2, true, strHome + "/.config/autostart/kestrelbeta.desktop" },
		{ "public", nullptr, 1, true, strHome + "/.config/autostart/kestrel.desktop" },
		{ "config home", "/cfg", 2, true, "/cfg/autostart/kestrelbeta.desktop" },
		{ "empty config home", "", 1, true, strHome + "/.config/autostart/kestrel.desktop" },
		{ "internal universe", "/cfg", 3, false, "/cfg" },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszName );
		CScopedEnv configHome( "XDG_CONFIG_HOME", c.pszConfigHome );
		s_nUniverse.store( c.nUniverse );
		// A new string for each case, so that the text checked below can only come from this call.
		CUtlString strPath;
		EXPECT_EQ( GetAutostartEntryPath( strPath ), c.bExpected );
		EXPECT_EQ( Str( strPath ), c.strExpected );
	}
}

TEST_F( DesktopIntegration, EnableCopiesTheInstalledEntry )
{
	// The entry's directories do not exist yet.
	const std::string strConfig = m_home.Path( "deep/config" );
	CScopedEnv configHome( "XDG_CONFIG_HOME", strConfig.c_str() );
	const std::string strAutostart = strConfig + "/autostart/kestrelbeta.desktop";
	// A mode and a modification time that a newly created file would hardly have, so that the
	// checks below show both were copied.
	ASSERT_EQ( chmod( m_strBetaEntry.c_str(), 0640 ), 0 );
	const struct timespec rgTimes[ 2 ] = { { 1000000000, 0 }, { 1000000000, 0 } };
	ASSERT_EQ( utimensat( AT_FDCWD, m_strBetaEntry.c_str(), rgTimes, 0 ), 0 );

	EXPECT_FALSE( BIsAutostartEnabled() );
	EXPECT_TRUE( BSetAutostartEnabled( true ) );
	EXPECT_TRUE( BIsAutostartEnabled() );
	EXPECT_EQ( ReadText( strAutostart ), ReadText( m_strBetaEntry ) );
	struct stat st;
	ASSERT_EQ( stat( strAutostart.c_str(), &st ), 0 );
	// The mask drops the file type and leaves the permission bits.
	EXPECT_EQ( st.st_mode & 07777, 0640u );
	EXPECT_EQ( st.st_mtime, 1000000000 );

	// Enabling again replaces the entry; in the public universe with the public one.
	s_nUniverse.store( 1 );
	EXPECT_TRUE( BSetAutostartEnabled( true ) );
	EXPECT_EQ( ReadText( strConfig + "/autostart/kestrel.desktop" ), ReadText( m_strPublicEntry ) );
	// The source changes while the target exists, which shows that enabling overwrites the entry
	// and does not keep the old one.
	WriteText( m_strPublicEntry, "[Desktop Entry]\nName=changed\n" );
	EXPECT_TRUE( BSetAutostartEnabled( true ) );
	EXPECT_EQ( ReadText( strConfig + "/autostart/kestrel.desktop" ), "[Desktop Entry]\nName=changed\n" );

	EXPECT_TRUE( BSetAutostartEnabled( false ) );
	EXPECT_FALSE( Exists( strConfig + "/autostart/kestrel.desktop" ) );
	EXPECT_FALSE( BSetAutostartEnabled( false ) ) << "nothing left to remove";
	EXPECT_TRUE( Exists( strAutostart ) ) << "the beta entry is another file";

	// A missing installed entry cannot be copied.
	SetOutsidePathForTesting( k_EOutsidePathDesktopEntry, m_entries.Path( "missing.desktop" ).c_str() );
	EXPECT_FALSE( BSetAutostartEnabled( true ) );
}

TEST_F( DesktopIntegration, InternalUniverseTouchesNothing )
{
	const std::string strConfig = m_home.Path( "config" );
	CScopedEnv configHome( "XDG_CONFIG_HOME", strConfig.c_str() );
	s_nUniverse.store( 3 );
	EXPECT_FALSE( BSetAutostartEnabled( true ) );
	EXPECT_FALSE( BSetAutostartEnabled( false ) );
	EXPECT_FALSE( BIsAutostartEnabled() );
	// The path is refused before any directory is created, so not even the config directory
	// appears.
	EXPECT_FALSE( Exists( strConfig ) );
}

// An empty HOME is no HOME: nothing is placed below "/".
TEST_F( DesktopIntegration, WithoutHome )
{
	// Set so that a place for the entry would be known; the refusal can then only come from HOME.
	CScopedEnv configHome( "XDG_CONFIG_HOME", m_home.Path( "config" ).c_str() );
	for ( const char *pszHome : { static_cast< const char * >( nullptr ), "" } )
	{
		SCOPED_TRACE( pszHome ? "empty HOME" : "no HOME" );
		CScopedEnv home( "HOME", pszHome );
		CSpewCapture spew;
		CUtlString strPath;
		EXPECT_FALSE( GetAutostartEntryPath( strPath ) );
		EXPECT_FALSE( BIsAutostartEnabled() );
		EXPECT_FALSE( BSetAutostartEnabled( true ) );
		// Three, because each of the three calls above asks for the entry path once.
		EXPECT_EQ( spew.Count( "(home_dir != NULL) && (home_dir[0] != '\\0')" ), 3 );
		// A known text shows that the buffer is not written when the function fails.
		char szBuffer[ 64 ] = "untouched";
		EXPECT_FALSE( GetUserApplicationsDir( szBuffer, sizeof( szBuffer ) ) );
		EXPECT_STREQ( szBuffer, "untouched" );
		EXPECT_EQ( spew.Count( "!\"Unable to get home directory\"" ), 1 );
		EXPECT_EQ( Str( GetKestrelUserPath( "registry.qdf" ) ), "" );
	}
	EXPECT_FALSE( Exists( m_home.Path( "config" ) ) );
}

TEST_F( DesktopIntegration, UserApplicationsDir )
{
	CScopedEnv home( "HOME", "/home/someone" );
	char szBuffer[ 64 ];
	EXPECT_TRUE( GetUserApplicationsDir( szBuffer, sizeof( szBuffer ) ) );
	EXPECT_STREQ( szBuffer, "/home/someone/.local/share/applications" );
	// Twelve bytes hold eleven characters and the terminator, hence "/home/someo".
	char szShort[ 12 ];
	EXPECT_TRUE( GetUserApplicationsDir( szShort, sizeof( szShort ) ) );
	EXPECT_STREQ( szShort, "/home/someo" );
}

TEST_F( DesktopIntegration, KestrelUserPath )
{
	const std::string strHome = m_home.Dir();
	EXPECT_EQ( Str( GetKestrelUserPath( "registry.qdf" ) ), strHome + "/.kestrel/registry.qdf" ) << "kept as formed while missing";

	CScratchDir data;
	WriteText( data.Path( "registry.qdf" ), "" );
	// The product directory itself becomes a link, so a resolved path must lead out of HOME into
	// the other directory.
	ASSERT_EQ( symlink( data.Dir().c_str(), m_home.Path( ".kestrel" ).c_str() ), 0 );
	char szReal[ 4096 ];
	// The expected path is resolved too, since the scratch directory may itself lie below a link.
	ASSERT_TRUE( realpath( data.Path( "registry.qdf" ).c_str(), szReal ) );
	EXPECT_EQ( Str( GetKestrelUserPath( "registry.qdf" ) ), szReal );
	// The link exists but the file does not, so the whole path stays unresolved.
	EXPECT_EQ( Str( GetKestrelUserPath( "missing" ) ), strHome + "/.kestrel/missing" );
}

TEST_F( DesktopIntegration, DesktopDir )
{
	std::filesystem::create_directories( m_home.Path( ".config" ) );
	// A name that is no usual default, so the answer must have been read from this file.
	WriteText( m_home.Path( ".config/user-dirs.dirs" ), "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n" );
	char szBuffer[ 4096 ];
	EXPECT_TRUE( GetDesktopDir( szBuffer, sizeof( szBuffer ) ) );
	EXPECT_EQ( std::string( szBuffer ), m_home.Path( "Schreibtisch" ) );
	char szShort[ 4 ];
	EXPECT_TRUE( GetDesktopDir( szShort, sizeof( szShort ) ) );
	EXPECT_EQ( std::string( szShort ), m_home.Dir().substr( 0, 3 ) );
}

TEST_F( DesktopIntegration, XdgUserDirs )
{
	std::filesystem::create_directories( m_home.Path( ".config" ) );
	// MUSIC is left out on purpose: the program then answers with the home directory without a
	// slash, which differs from this code's own fallback.
	WriteText( m_home.Path( ".config/user-dirs.dirs" ), "XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\nXDG_PICTURES_DIR=\"/srv/pictures\"\n" );
	struct Case
	{
		const char *pszName;
		CUtlString ( *pfnQuery )();
		std::string strExpected;
	};
	const Case cases[] = {
		{ "DOCUMENTS", GetDocumentsDir, m_home.Path( "Docs" ) },
		{ "PICTURES", GetPicturesDir, "/srv/pictures" },
		{ "MUSIC", GetMusicDir, m_home.Dir() },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszName );
		EXPECT_EQ( Str( c.pfnQuery() ), c.strExpected );
		// Compares with what the installed program prints; the line feed is added back because the
		// function cuts it off.
		EXPECT_EQ( Str( c.pfnQuery() ) + "\n", RunCommand( std::string( "xdg-user-dir " ) + c.pszName ) );
	}

	// Without the program the home directory with a slash is the answer.
	CScopedEnv path( "PATH", m_home.Dir().c_str() );
	// PATH now holds only the scratch home, where no such program exists, so the answer ends in a
	// slash.
	EXPECT_EQ( Str( GetDocumentsDir() ), m_home.Dir() + "/" );
}

TEST_F( DesktopIntegration, XdgUserDirEmptyLineFallsBack )
{
	CScratchDir bin;
	// Prints an empty line before "second", so a function that skipped empty lines would return
	// "second".
	WriteText( bin.Path( "xdg-user-dir" ), "#!/bin/sh\necho\necho second\n" );
	ASSERT_EQ( chmod( bin.Path( "xdg-user-dir" ).c_str(), 0755 ), 0 );
	const std::string strPath = bin.Dir() + ":" + getenv( "PATH" );
	CScopedEnv path( "PATH", strPath.c_str() );
	EXPECT_EQ( Str( GetXdgUserDir( "DOCUMENTS" ) ), m_home.Dir() + "/" );
}

TEST_F( DesktopIntegration, ShredRemovesAnyName )
{
	CScratchDir dir;
	// Relative names: one looks like an option, one holds a quote and blanks.
	char szPrevious[ 4096 ];
	// The working directory belongs to the whole process, so it is saved here and restored at the
	// end for later tests.
	ASSERT_TRUE( getcwd( szPrevious, sizeof( szPrevious ) ) );
	ASSERT_EQ( chdir( dir.Dir().c_str() ), 0 );
	// A shell would expand or split the second name; passed as an argument, it arrives unchanged.
	const char *const rgpszNames[] = { "--help", "it's a $(file)", "-n" };
	for ( const char *pszName : rgpszNames )
	{
		SCOPED_TRACE( pszName );
		WriteText( pszName, "secret" );
		EXPECT_TRUE( BShredFile( pszName ) );
		EXPECT_FALSE( Exists( dir.Path( pszName ) ) );
	}
	// shred ends with an error status when the file does not exist.
	EXPECT_FALSE( BShredFile( "missing" ) );
	// Also proves that nothing is left under another name.
	EXPECT_EQ( CountEntries( dir.Dir() ), 0 );
	ASSERT_EQ( chdir( szPrevious ), 0 );
}
