// The base user directory computed from the arguments, the environment and what lies in the home
// directory, each case in a fresh home.
#include <gtest/gtest.h>

#include "common/clientdirectories/clientdirectories.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "raro1/testsupport/scopedenv.h"
#include "raro1/testsupport/scratchdir.h"

namespace
{

// What the home directory holds before the call.
enum EHomeLayout
{
	// This layout still holds an empty .kestrel folder; what it lacks is any entry inside.
	k_eEmptyHome,
	k_eDotKestrelDir,         // .kestrel/kestrel is a directory
	k_eDotKestrelLink,        // .kestrel/kestrel links to data/k, a directory
	k_eDotKestrelDanglingLink, // .kestrel/kestrel links to a missing directory
	k_eDotKestrelFile,        // .kestrel/kestrel is a regular file
	k_eDotKestrelBetaDir,     // .kestrel/kestrelbeta is a directory
};

// Builds one layout inside a fresh scratch directory. Link targets are absolute paths, so they
// resolve the same from any working directory.
void PrepareHome( const CScratchDir &home, EHomeLayout eLayout )
{
	// Made for each layout, so the cases differ in what lies inside .kestrel and not in whether it
	// exists.
	mkdir( home.Path( ".kestrel" ).c_str(), 0777 );
	switch ( eLayout )
	{
	case k_eEmptyHome:
		break;
	case k_eDotKestrelDir:
		mkdir( home.Path( ".kestrel/kestrel" ).c_str(), 0777 );
		break;
	case k_eDotKestrelLink:
		mkdir( home.Path( "data" ).c_str(), 0777 );
		mkdir( home.Path( "data/k" ).c_str(), 0777 );
		ASSERT_EQ( 0, symlink( home.Path( "data/k" ).c_str(), home.Path( ".kestrel/kestrel" ).c_str() ) );
		break;
	case k_eDotKestrelDanglingLink:
		// The target is never made: realpath() fails, the lookup keeps the unresolved name, and
		// its directory check then turns that down, which leads to the plain "Kestrel" folder.
		ASSERT_EQ( 0, symlink( home.Path( "missing" ).c_str(), home.Path( ".kestrel/kestrel" ).c_str() ) );
		break;
	case k_eDotKestrelFile:
		ASSERT_TRUE( fclose( fopen( home.Path( ".kestrel/kestrel" ).c_str(), "w" ) ) == 0 );
		break;
	case k_eDotKestrelBetaDir:
		mkdir( home.Path( ".kestrel/kestrelbeta" ).c_str(), 0777 );
		break;
	}
}

} // namespace

// Runs a table of cases through ComputeBaseUserDir, each with its own home, HOME and pair of
// variables, and compares the whole path.
TEST( ComputeBaseUserDir, UniverseRealmAndHomeLayout )
{
	struct Case
	{
		const char *pchName;
		// As an argument, 0 hands the choice to the environment variable; the same holds for the
		// realm.
		int nUniverse;
		int nRealm;
		const char *pchEnvUniverse; // null: unset
		const char *pchEnvRealm;
		EHomeLayout eLayout;
		const char *pchExpected; // relative to the home directory
	};
	// The range check comes after the environment lookup, so both sources share it: argument 9 and
	// variable "7" exceed the highest universe, 4, and become 1, hence "Kestrel". Realm 3 exceeds
	// 2 and becomes 1 too, so no "China" is added.
	const Case cases[] = {
		{ "public, nothing in home", 1, 1, nullptr, nullptr, k_eEmptyHome, "Kestrel" },
		{ "public china", 1, 2, nullptr, nullptr, k_eEmptyHome, "KestrelChina" },
		{ "public with .kestrel dir", 1, 1, nullptr, nullptr, k_eDotKestrelDir, ".kestrel/kestrel" },
		{ "china with .kestrel dir", 1, 2, nullptr, nullptr, k_eDotKestrelDir, ".kestrel/kestrel" },
		{ "link resolved", 1, 1, nullptr, nullptr, k_eDotKestrelLink, "data/k" },
		{ "dangling link", 1, 1, nullptr, nullptr, k_eDotKestrelDanglingLink, "Kestrel" },
		{ "file instead of dir", 1, 2, nullptr, nullptr, k_eDotKestrelFile, "KestrelChina" },
		{ "beta without dir", 2, 1, nullptr, nullptr, k_eDotKestrelDir, "KestrelBeta" },
		{ "beta with dir", 2, 1, nullptr, nullptr, k_eDotKestrelBetaDir, ".kestrel/kestrelbeta" },
		{ "beta ignores realm", 2, 2, nullptr, nullptr, k_eEmptyHome, "KestrelBeta" },
		{ "internal ignores .kestrel and realm", 3, 2, nullptr, nullptr, k_eDotKestrelDir, "KestrelInternal" },
		{ "dev", 4, 1, nullptr, nullptr, k_eEmptyHome, "KestrelDev" },
		{ "universe out of range", 9, 1, nullptr, nullptr, k_eEmptyHome, "Kestrel" },
		{ "realm out of range", 1, 3, nullptr, nullptr, k_eEmptyHome, "Kestrel" },
		{ "universe from environment", 0, 1, "2", nullptr, k_eEmptyHome, "KestrelBeta" },
		{ "environment universe 7", 0, 1, "7", nullptr, k_eEmptyHome, "Kestrel" },
		{ "empty environment universe", 0, 1, "", nullptr, k_eEmptyHome, "Kestrel" },
		{ "realm from environment", 1, 0, nullptr, "2", k_eEmptyHome, "KestrelChina" },
		{ "both from environment", 0, 0, "1", "2", k_eEmptyHome, "KestrelChina" },
		{ "environment realm out of range", 0, 0, nullptr, "5", k_eEmptyHome, "Kestrel" },
		{ "argument beats environment", 3, 1, "2", nullptr, k_eEmptyHome, "KestrelInternal" },
		{ "defaults without environment", 0, 0, nullptr, nullptr, k_eDotKestrelDir, ".kestrel/kestrel" },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pchName );
		// Declared ahead of the environment guards, so it is destroyed after them when the pass
		// ends.
		CScratchDir home;
		ASSERT_TRUE( home.IsValid() );
		// The scratch directory may itself lie behind a link (TMPDIR); results are resolved paths.
		char szHome[ PATH_MAX ];
		ASSERT_NE( nullptr, realpath( home.Dir().c_str(), szHome ) );
		PrepareHome( home, c.eLayout );
		CScopedEnv envHome( "HOME", szHome );
		CScopedEnv envUniverse( "KestrelUniverse", c.pchEnvUniverse );
		CScopedEnv envRealm( "KestrelRealm", c.pchEnvRealm );

		char szBuf[ 4096 ];
		// Filled with non-zero bytes so that the terminator can only come from the call.
		memset( szBuf, 'x', sizeof( szBuf ) );
		// Compares pointers: the call must return the caller's own buffer.
		EXPECT_EQ( szBuf, ComputeBaseUserDir( EUniverse( c.nUniverse ), EKestrelRealm( c.nRealm ), szBuf, sizeof( szBuf ) ) );
		EXPECT_EQ( std::string( szHome ) + "/" + c.pchExpected, szBuf );
	}
}

TEST( ComputeBaseUserDir, ShortBufferIsCutAndTerminated )
{
	CScopedEnv envHome( "HOME", "/home/u" );
	char szBuf[ 16 ];
	memset( szBuf, 'x', sizeof( szBuf ) );
	// The full path "/home/u/KestrelInternal" is cut to 8 characters, with the terminator at index
	// 8, the last byte of the given size. Universe 3 does no lookup in .kestrel, so /home/u need
	// not exist.
	ComputeBaseUserDir( EUniverse( 3 ), EKestrelRealm( 1 ), szBuf, 9 );
	EXPECT_STREQ( "/home/u/", szBuf );
	EXPECT_EQ( 'x', szBuf[ 9 ] ) << "nothing written past the given size";
}

TEST( ComputeBaseUserDir, WithoutHomeUsesPasswordEntry )
{
	const struct passwd *pPasswd = getpwuid( getuid() );
	if ( !pPasswd || !pPasswd->pw_dir || !pPasswd->pw_dir[ 0 ] )
		GTEST_SKIP() << "no password entry with a home directory for this user";
	// Copied because getpwuid() returns static storage that a later password lookup may overwrite.
	const std::string strEntryHome = pPasswd->pw_dir;

	// An empty HOME is no HOME either: never the root folder's "/KestrelInternal".
	for ( const char *pchHome : { static_cast< const char * >( nullptr ), "" } )
	{
		SCOPED_TRACE( pchHome ? "empty HOME" : "no HOME" );
		CScopedEnv envHome( "HOME", pchHome );
		char szBuf[ 4096 ];
		// Universe 3 again, since its result doesn't depend on what the real user's home happens
		// to contain.
		ComputeBaseUserDir( EUniverse( 3 ), EKestrelRealm( 1 ), szBuf, sizeof( szBuf ) );
		EXPECT_EQ( strEntryHome + "/KestrelInternal", szBuf );
	}
}
