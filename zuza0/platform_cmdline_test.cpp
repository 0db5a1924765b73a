/*
 * Checks the saved argument vector, the switch lookup and the executable path query against the
 * real process and against made-up command lines. The argument vector is state shared by the whole
 * process, so the table-driven test swaps in each case through a scoped object that restores the
 * real one. The path tests compare with what /proc/self/exe reports.
 */
#include "zuza0/platform.h"

#include <gtest/gtest.h>

#include <cstring>
#include <unistd.h>
#include <vector>

namespace
{
// Swaps in an argument vector for one test and puts the process's own back afterwards.
class CScopedCommandLine
{
public:
	explicit CScopedCommandLine( std::vector< const char * > vecArgs )
		: m_vecArgs( std::move( vecArgs ) )
	{
		// The old vector must be read before the next call replaces it.
		m_argvSaved = Plat_GetCommandLineArgs( &m_argcSaved );
		// The platform layer keeps this pointer, so the strings' array has to live in the member.
		// No null element closes it; the lookup stops at argc.
		Plat_SetCommandLineForTesting( static_cast< int >( m_vecArgs.size() ), const_cast< char ** >( m_vecArgs.data() ) );
	}
	// Runs before m_vecArgs is destroyed, so the platform layer is not left pointing at freed
	// memory.
	~CScopedCommandLine() { Plat_SetCommandLineForTesting( m_argcSaved, m_argvSaved ); }

private:
	std::vector< const char * > m_vecArgs;
	int m_argcSaved = 0;
	char **m_argvSaved = nullptr;
};
}

TEST( PlatCommandLine, SavedBeforeMain )
{
	int argc = 0;
	char **argv = Plat_GetCommandLineArgs( &argc );
	ASSERT_NE( argv, nullptr );
	ASSERT_GE( argc, 1 );
	// argv[0] names this test program.
	char szExe[ 4096 ];
	ASSERT_TRUE( Plat_GetExecutablePath( szExe, sizeof( szExe ) ) );
	const char *pchBase = strrchr( szExe, '/' );
	ASSERT_NE( pchBase, nullptr );
	// argv[0] may carry a relative or absolute path, so only the file name after the last slash is
	// looked for.
	EXPECT_NE( strstr( argv[ 0 ], pchBase + 1 ), nullptr ) << argv[ 0 ] << " vs " << szExe;
}

TEST( PlatCommandLine, SwitchMatching )
{
	// A null pszValue means that no value is expected, which differs from the empty string that
	// "-stack=" yields. "-ibisx" fails for "-ibis" because the character after the five matching
	// ones is neither the end nor '='.
	struct Case { std::vector< const char * > vecArgs; const char *pszSwitch; bool bPresent; const char *pszValue; };
	const Case cases[] = {
		{ { "-ibis", "-foo" }, "-ibis", false, nullptr }, // argv[0] is never a switch
		{ { "prog", "-ibis" }, "-ibis", true, nullptr },
		{ { "prog", "-ibis=1" }, "-ibis", true, "1" },
		{ { "prog", "-ibisx" }, "-ibis", false, nullptr },
		{ { "prog", "-IBIS" }, "-ibis", false, nullptr }, // case-sensitive
		{ { "prog", "-stack=abc" }, "-stack=", true, "abc" },
		{ { "prog", "-stack=" }, "-stack=", true, "" },
		{ { "prog", "-x", "5" }, "-x", true, "5" },
		{ { "prog", "-x=5" }, "-x", true, "5" },
		{ { "prog", "-x" }, "-x", true, nullptr },
		{ { "prog", "-y", "-x", "-z" }, "-x", true, "-z" },
		{ { "prog", "-x=1", "-x=2" }, "-x", true, "1" }, // the first match decides
		{ { "prog", nullptr, "-x", "7" }, "-x", true, "7" }, // null elements are skipped
		{ { "prog", "-x" }, "", false, nullptr },
		{ { "prog", "-x" }, nullptr, false, nullptr },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( testing::Message() << "switch " << ( c.pszSwitch ? c.pszSwitch : "(null)" ) << ", argv[1] "
		                                 << ( c.vecArgs.size() > 1 && c.vecArgs[ 1 ] ? c.vecArgs[ 1 ] : "(none)" ) );
		// Lives for one pass of the loop, so the real arguments return even when a failed ASSERT
		// leaves the test early.
		CScopedCommandLine commandLine( c.vecArgs );
		EXPECT_EQ( Plat_HasCommandLineParm( c.pszSwitch ), c.bPresent );
		const char *pchValue = Plat_GetCommandLineParmValue( c.pszSwitch );
		if ( c.pszValue )
		{
			ASSERT_NE( pchValue, nullptr );
			EXPECT_STREQ( pchValue, c.pszValue );
		}
		else
		{
			EXPECT_EQ( pchValue, nullptr ) << pchValue;
		}
	}
}

TEST( PlatCommandLine, ExecutablePath )
{
	char szExpected[ 4096 ];
	const ssize_t cch = readlink( "/proc/self/exe", szExpected, sizeof( szExpected ) - 1 );
	// More than four characters are needed for the size 5 call below to really cut the path short.
	ASSERT_GT( cch, 4 );
	szExpected[ cch ] = '\0';

	char szPath[ 4096 ];
	ASSERT_TRUE( Plat_GetExecutablePath( szPath, sizeof( szPath ) ) );
	EXPECT_STREQ( szPath, szExpected );
	ASSERT_TRUE( Plat_GetExecutablePath64( szPath, sizeof( szPath ) ) );
	EXPECT_STREQ( szPath, szExpected );

	// A short buffer gets size - 1 bytes of the path and a terminator, nothing beyond.
	char szShort[ 8 ];
	// The filler makes any write past the allowed size show up.
	memset( szShort, '#', sizeof( szShort ) );
	Plat_GetExecutablePath( szShort, 5 );
	EXPECT_EQ( std::string( szShort, 4 ), std::string( szExpected, 4 ) );
	EXPECT_EQ( szShort[ 4 ], '\0' );
	EXPECT_EQ( szShort[ 5 ], '#' );

	// Size 0 leaves no room even for a terminator, so the call must fail without touching the
	// buffer.
	EXPECT_FALSE( Plat_GetExecutablePath( szShort, 0 ) );
	EXPECT_EQ( szShort[ 5 ], '#' );
}
