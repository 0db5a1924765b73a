/*
 * Checks how user directories are looked up through the user-dirs.dirs file, HOME and
 * XDG_CONFIG_HOME, and how system directory kinds map onto them. The fixture gives each test a
 * scratch HOME; a test writes the file first and then calls the lookups, which must see the file
 * and the environment as they are at that moment. One test takes its expected answers from the
 * xdg-user-dir command, the others spell them out. Scoped environment objects inside a test
 * override the fixture's settings, some for one loop pass.
 */
#include "common/platformhelpers/userdirectories.h"

#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "raro1/testsupport/commandoutput.h"
#include "raro1/testsupport/filetext.h"
#include "raro1/testsupport/scopedenv.h"
#include "raro1/testsupport/scratchdir.h"
#include "zuza0/memalloc.h"
#include "zuza0/testsupport/spewcapture.h"

namespace
{
// A fixture HOME with the user-directories file in its ".config", and no XDG_CONFIG_HOME.
class UserDirectories : public testing::Test
{
protected:
	void SetUp() override
	{
		// A fatal failure here makes gtest skip the test body, so no test writes below a directory
		// that was not created.
		ASSERT_TRUE( m_home.IsValid() );
		std::filesystem::create_directories( m_home.Path( ".config" ) );
	}

	void WriteUserDirs( const std::string &strText ) const { WriteText( m_home.Path( ".config/user-dirs.dirs" ), strText ); }

	// GetUserDirFromXDGConfig as a string, "(null)" for no answer.
	static std::string FromConfig( const char *pchName )
	{
		char *pch = GetUserDirFromXDGConfig( pchName );
		if ( !pch )
			return "(null)";
		std::string str( pch );
		// The caller owns the returned text and must free it through this allocator, so it is
		// copied into str first.
		g_pMemAllocKestrel()->Free( pch );
		return str;
	}

	// Must stay declared before m_envHome, whose initializer reads its path. Destruction runs in
	// reverse, so both environment objects go before the directory does.
	CScratchDir m_home;
	CScopedEnv m_envHome{ "HOME", m_home.Dir().c_str() };
	CScopedEnv m_envConfigHome{ "XDG_CONFIG_HOME", nullptr };
};
} // namespace

TEST_F( UserDirectories, WellFormedFilesAgreeWithXdgUserDir )
{
	const std::string strHome = m_home.Dir();
	// Each file leaves out some of the names below, so fallbacks are compared as well as values
	// from the file; the empty one gives fallbacks only.
	const char *const rgpszFiles[] = {
		"XDG_DESKTOP_DIR=\"$HOME/Desk top\"\nXDG_DOCUMENTS_DIR=\"/srv/docs\"\n",
		"# written by a desktop\n\tXDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\nXDG_PICTURES_DIR=\"$HOME/Pictures\"\nXDG_VIDEOS_DIR=\"/media/videos\"\n",
		"XDG_DOCUMENTS_DIR=\"$HOME/Old\"\nXDG_DOCUMENTS_DIR=\"$HOME/New\"\nXDG_MUSIC_DIR=\"/srv/music\"\n",
		"",
	};
	const char *const rgpszNames[] = { "DESKTOP", "DOCUMENTS", "DOWNLOAD", "PICTURES", "VIDEOS", "MUSIC" };
	for ( const char *pszFile : rgpszFiles )
	{
		WriteUserDirs( pszFile );
		for ( const char *pszName : rgpszNames )
		{
			SCOPED_TRACE( testing::Message() << pszFile << " " << pszName );
			const std::string strReference = RunCommand( std::string( "xdg-user-dir " ) + pszName );
			// Empty output means the command did not run, and there is nothing to compare with.
			// Even a fallback answer prints a path.
			ASSERT_FALSE( strReference.empty() );
			// The command ends its answer with a newline, which the function does not return.
			EXPECT_EQ( std::string( GetUserDirectory( pszName ).Get() ) + "\n", strReference );
		}
	}
}

TEST_F( UserDirectories, LineForms )
{
	const std::string strHome = m_home.Dir();
	struct Case
	{
		const char *pszName;
		const char *pszFile;
		std::string strExpected;
	};
	// In the escapes case the file holds /a\"b\\c\$d, and each backslash yields the character
	// after it: /a"b\c$d. A backslash that ends the file has nothing to escape and stays. In the
	// case with three lines, "rel" is not absolute, so it is skipped without cancelling /second.
	const Case cases[] = {
		{ "blanks around =, tabs before the name", " \t XDG_DESKTOP_DIR \t= \t\"/d\"\n", "/d" },
		{ "no opening quote", "XDG_DESKTOP_DIR=/d\n", "(null)" },
		{ "home-relative", "XDG_DESKTOP_DIR=\"$HOME/My Desk\"\n", strHome + "/My Desk" },
		{ "relative value ignored", "XDG_DESKTOP_DIR=\"Desk\"\n", "(null)" },
		{ "$HOME alone is not a value", "XDG_DESKTOP_DIR=\"$HOME\"\n", "(null)" },
		{ "escapes", "XDG_DESKTOP_DIR=\"/a\\\"b\\\\c\\$d\"\n", "/a\"b\\c$d" },
		{ "backslash at the end", "XDG_DESKTOP_DIR=\"/a\\", "/a\\" },
		{ "no closing quote", "XDG_DESKTOP_DIR=\"/a b\n", "/a b" },
		{ "text after the closing quote", "XDG_DESKTOP_DIR=\"/a\" # note\n", "/a" },
		{ "the last matching line wins", "XDG_DESKTOP_DIR=\"/first\"\nXDG_DESKTOP_DIR=\"/second\"\nXDG_DESKTOP_DIR=\"rel\"\n", "/second" },
		{ "other names", "XDG_DESKTOPX_DIR=\"/x\"\nxdg_desktop_dir=\"/y\"\nXDG_DESKTOP_DIRS=\"/z\"\n", "(null)" },
		{ "no file", nullptr, "(null)" },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszName );
		// Clears the previous pass's file, so that the case with a null pszFile really runs
		// without one.
		std::filesystem::remove( m_home.Path( ".config/user-dirs.dirs" ) );
		if ( c.pszFile )
			WriteUserDirs( c.pszFile );
		EXPECT_EQ( FromConfig( "DESKTOP" ), c.strExpected );
		// Without an answer from the file the desktop falls back to $HOME/Desktop.
		const std::string strUserDirectory = c.strExpected == "(null)" ? strHome + "/Desktop" : c.strExpected;
		EXPECT_EQ( GetUserDirectory( "DESKTOP" ).Get(), strUserDirectory );
	}
}

TEST_F( UserDirectories, ConfigHome )
{
	CScratchDir config;
	WriteUserDirs( "XDG_MUSIC_DIR=\"/from/home\"\n" );
	WriteText( config.Path( "user-dirs.dirs" ), "XDG_MUSIC_DIR=\"/from/config\"\n" );
	struct Case
	{
		const char *pszConfigHome;
		const char *pszExpected;
	};
	// An empty XDG_CONFIG_HOME must act like an unset one and lead to .config below HOME.
	const Case cases[] = {
		{ nullptr, "/from/home" },
		{ "", "/from/home" },
		{ config.Dir().c_str(), "/from/config" },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszConfigHome ? c.pszConfigHome : "(unset)" );
		CScopedEnv configHome( "XDG_CONFIG_HOME", c.pszConfigHome );
		EXPECT_EQ( FromConfig( "MUSIC" ), c.pszExpected );
	}
}

// An empty HOME is no HOME: nothing is placed below "/".
TEST_F( UserDirectories, WithoutHome )
{
	WriteUserDirs( "XDG_DESKTOP_DIR=\"/d\"\n" );
	// The file stays reachable through XDG_CONFIG_HOME and holds an absolute path, so the "(null)"
	// below can come only from the missing HOME.
	CScopedEnv configHome( "XDG_CONFIG_HOME", m_home.Path( ".config" ).c_str() );
	for ( const char *pszHome : { static_cast< const char * >( nullptr ), "" } )
	{
		SCOPED_TRACE( pszHome ? "empty HOME" : "no HOME" );
		CScopedEnv home( "HOME", pszHome );
		EXPECT_EQ( FromConfig( "DESKTOP" ), "(null)" );
		for ( const char *pszName : { "DESKTOP", "DOCUMENTS", "NONE" } )
			EXPECT_STREQ( GetUserDirectory( pszName ).Get(), "/tmp" ) << pszName;
		// Home and the per-user data directory have no substitute and come back empty, while the
		// kinds looked up by name fall back to /tmp.
		EXPECT_STREQ( GetSystemDirectory( k_ESystemDirectoryHome ).GetAbsolutePath(), "" );
		EXPECT_STREQ( GetSystemDirectory( k_ESystemDirectoryKestrelUserData ).GetAbsolutePath(), "" );
		EXPECT_STREQ( GetSystemDirectory( k_ESystemDirectoryVideos ).GetAbsolutePath(), "/tmp" );
	}
}

TEST_F( UserDirectories, SystemDirectoryKinds )
{
	const std::string strHome = m_home.Dir();
	// XDG_DOWNLOADS_DIR is a decoy: the downloads kind must ask for DOWNLOAD, without the S.
	WriteUserDirs( "XDG_DESKTOP_DIR=\"/u/desktop\"\nXDG_DOCUMENTS_DIR=\"/u/documents\"\nXDG_DOWNLOAD_DIR=\"/u/download\"\n"
				   "XDG_PICTURES_DIR=\"/u/pictures\"\nXDG_VIDEOS_DIR=\"/u/videos\"\nXDG_DOWNLOADS_DIR=\"/u/wrong\"\n" );
	struct Case
	{
		ESystemDirectory eKind;
		std::string strExpected;
	};
	// No .kestrel exists yet in this HOME, so its path is expected unresolved, with the trailing
	// slash.
	const Case cases[] = {
		{ k_ESystemDirectoryHome, strHome },
		{ k_ESystemDirectoryDesktop, "/u/desktop" },
		{ k_ESystemDirectoryDocuments, "/u/documents" },
		{ k_ESystemDirectoryDownloads, "/u/download" },
		{ k_ESystemDirectoryPictures, "/u/pictures" },
		{ k_ESystemDirectoryVideos, "/u/videos" },
		{ k_ESystemDirectoryKestrelUserData, strHome + "/.kestrel/" },
	};
	for ( const Case &c : cases )
		EXPECT_EQ( GetSystemDirectory( c.eKind ).GetAbsolutePath(), c.strExpected ) << c.eKind;

	// An existing per-user directory is resolved, links included.
	CScratchDir data;
	ASSERT_EQ( symlink( data.Dir().c_str(), m_home.Path( ".kestrel" ).c_str() ), 0 );
	char szReal[ 4096 ];
	// The expected path is resolved too, because the scratch directory may itself lie below a
	// link.
	ASSERT_TRUE( realpath( data.Dir().c_str(), szReal ) );
	EXPECT_STREQ( GetSystemDirectory( k_ESystemDirectoryKestrelUserData ).GetAbsolutePath(), szReal );
}

TEST_F( UserDirectories, InvalidKindAssertsOnce )
{
	CSpewCapture spew;
	EXPECT_STREQ( GetSystemDirectory( ESystemDirectory( 0 ) ).GetAbsolutePath(), "" );
	EXPECT_STREQ( GetSystemDirectory( ESystemDirectory( 8 ) ).GetAbsolutePath(), "" );
	// Kind 0 is reported and kind 8 adds no message: the second count matches either number and is
	// still 1.
	EXPECT_EQ( spew.Count( "Invalid system directory 0" ), 1 );
	EXPECT_EQ( spew.Count( "Invalid system directory" ), 1 );
}
