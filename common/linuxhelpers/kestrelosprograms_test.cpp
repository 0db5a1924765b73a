/*
 * Checks the exact command text of the builders and the behaviour of the runners against a fake
 * program in a scratch directory. Each test first sets the OS answer, the program path or both
 * through the platformfacts overrides, then calls the function under test. Where a program really
 * runs, environment variables give the fake its exit status and the marker file for its arguments,
 * and the captured log shows the full shell command. The overrides last until TearDown, so a loop
 * over cases has to set again whatever differs from row to row.
 */
#include "common/linuxhelpers/kestrelosprograms.h"
#include "common/linuxhelpers/platformfacts.h"

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/environmenthelpers/testsupport/childoutput.h"
#include "common/linuxhelpers/testsupport/commandenvprefix.h"
#include "raro1/testsupport/fakeprogram.h"
#include "raro1/testsupport/filetext.h"
#include "raro1/testsupport/scopedenv.h"
#include "raro1/testsupport/scratchdir.h"
#include "zuza0/testsupport/spewcapture.h"

namespace
{
// The maker's OS answer and the program paths put back after each test.
class KestrelOSPrograms : public testing::Test
{
protected:
	void SetUp() override
	{
		ASSERT_TRUE( m_dir.IsValid() );
		m_strFake = m_dir.Path( "fakeosprogram" );
		m_strMarker = m_dir.Path( "marker" );
		// Mode 0755 makes the fake executable, since the shell starts it by its path. If this
		// assertion fails, gtest skips the test body.
		ASSERT_TRUE( InstallFakeProgram( KESTREL_TESTDATA_DIR "/fakeosprogram.sh", m_strFake, 0755 ) );
	}
	void TearDown() override
	{
		ResetPlatformFactsForTesting();
	}

	// What the fake wrote into the marker (its arguments), or null when it did not run.
	std::unique_ptr< std::vector< std::string > > MarkerRecords() const
	{
		// Null keeps "did not run" apart from an empty list, so callers must check the pointer
		// before they read the records.
		if ( !Exists( m_strMarker ) )
			return nullptr;
		return std::make_unique< std::vector< std::string > >( SplitNulRecords( ReadText( m_strMarker ) ) );
	}

	CScratchDir m_dir;
	std::string m_strFake;
	std::string m_strMarker;
	// gtest builds a new fixture object for each test, so the message counts of one test do not
	// include those of another.
	CSpewCapture m_spew;
};

std::string Str( const CUtlString &str )
{
	return str.Get();
}
} // namespace

TEST_F( KestrelOSPrograms, BuildersAnswerNothingOffTheMakersOS )
{
	SetPlatformFactForTesting( k_EPlatformFactKestrelOS, 0 );
	// Sixteen values cover every combination of the four dock flags; nFlags 5, for example, sets
	// b0 and b2. Builders with fewer flags simply see their combinations more than once.
	for ( int nFlags = 0; nFlags < 16; ++nFlags )
	{
		const bool b0 = nFlags & 1, b1 = nFlags & 2, b2 = nFlags & 4, b3 = nFlags & 8;
		SCOPED_TRACE( nFlags );
		EXPECT_EQ( Str( GetFormatSDCardCommand( b0 ) ), "" );
		EXPECT_EQ( Str( GetFormatDeviceCommand( "/dev/sdb1", b1 ? "label" : nullptr, b0 ) ), "" );
		EXPECT_EQ( Str( GetCheckCommandWithoutProgram( b0 ) ), "" );
		EXPECT_EQ( Str( GetBiosUpdateCommand( b0 ) ), "" );
		EXPECT_EQ( Str( GetDockUpdaterCommand( b0, b1, b2, b3 ) ), "" );
	}
}

TEST_F( KestrelOSPrograms, BuildersOnTheMakersOS )
{
	SetPlatformFactForTesting( k_EPlatformFactKestrelOS, 1 );
	// No path is overridden in this test, so the expected strings also pin the default program
	// paths.
	const std::string strHelpers = "/usr/bin/kestrelos-polkit-helpers/";
	const std::string strMock = "/usr/lib/whimbrel-dock-updater/whimbrel-dock-updater-mock.sh";
	struct Case
	{
		const char *pszName;
		// Held as a callable so that the builder runs inside the loop, under the trace that names
		// its case.
		std::function< CUtlString() > fnBuild;
		std::string strExpected;
	};
	// In the labelled row the quote in "it's mine" closes the quoted word, appears escaped, and
	// opens the word again: 'it'\''s mine'. The BIOS rows join prefix and path directly, while the
	// dock rows expect one more space, because that builder appends its own.
	const Case cases[] = {
		{ "sd card", [] { return GetFormatSDCardCommand( false ); }, strHelpers + "kestrelos-format-sdcard" },
		{ "sd card forced", [] { return GetFormatSDCardCommand( true ); }, strHelpers + "kestrelos-format-sdcard --force" },
		{ "device", [] { return GetFormatDeviceCommand( "/dev/sdb1", nullptr, true ); }, strHelpers + "kestrelos-format-device --device '/dev/sdb1'" },
		{ "device labelled, forced", [] { return GetFormatDeviceCommand( "/dev/sdb1", "it's mine", false ); },
			strHelpers + "kestrelos-format-device --device '/dev/sdb1' --label 'it'\\''s mine' --force" },
		// No program is named, so nothing may run.
		{ "check without program", [] { return GetCheckCommandWithoutProgram( false ); }, "" },
		{ "check without program, check", [] { return GetCheckCommandWithoutProgram( true ); }, "" },
		{ "bios", [] { return GetBiosUpdateCommand( false ); }, k_strCommandEnvPrefix + strHelpers + "whimbrel-biosupdate" },
		{ "bios check", [] { return GetBiosUpdateCommand( true ); }, k_strCommandEnvPrefix + strHelpers + "whimbrel-biosupdate check" },
		{ "dock, mock flags ignored", [] { return GetDockUpdaterCommand( false, false, true, true ); },
			k_strCommandEnvPrefix + " " + strHelpers + "whimbrel-dock-updater" },
		{ "dock check", [] { return GetDockUpdaterCommand( true, false, false, false ); },
			k_strCommandEnvPrefix + " " + strHelpers + "whimbrel-dock-updater --check" },
		{ "mock up to date with error", [] { return GetDockUpdaterCommand( false, true, false, true ); },
			k_strCommandEnvPrefix + " " + strMock + " --mock-up-to-date --mock-update-error" },
		{ "mock check, update available", [] { return GetDockUpdaterCommand( true, true, true, false ); },
			k_strCommandEnvPrefix + " " + strMock + " --check --mock-update-available" },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszName );
		EXPECT_EQ( Str( c.fnBuild() ), c.strExpected );
	}
}

TEST_F( KestrelOSPrograms, FormatDeviceWordsReachTheProgramUninterpreted )
{
	SetPlatformFactForTesting( k_EPlatformFactKestrelOS, 1 );
	SetOutsidePathForTesting( k_EOutsidePathFormatDevice, m_strFake.c_str() );
	// The space would split the path, the apostrophe would end the quoting, and the substitution
	// would create a file named X if either word reached the shell unquoted.
	const CUtlString strCommand = GetFormatDeviceCommand( "/dev/sd x", "it's $(touch X)", false );
	// Changing into the scratch directory first means that an X made by the substitution would
	// land where the last check looks for it.
	const std::string strShell = "cd '" + m_dir.Dir() + "' && " + strCommand.Get();
	const ChildOutput_t output = RunChildCapturingOutput( [ & ] { execl( "/bin/sh", "sh", "-c", strShell.c_str(), nullptr ); } );
	EXPECT_EQ( output.m_nExitStatus, 0 );
	EXPECT_EQ( SplitNulRecords( output.m_strOutput ),
		( std::vector< std::string >{ "--device", "/dev/sd x", "--label", "it's $(touch X)", "--force" } ) );
	EXPECT_FALSE( Exists( m_dir.Path( "X" ) ) );
}

TEST_F( KestrelOSPrograms, HardwareSupportOnlyForExitOne )
{
	struct Case
	{
		const char *pszName;
		int nKestrelOS;
		bool bProgramPresent;
		const char *pszExit;
		bool bExpected;
	};
	// The first three rows are the ones that start the fake, which gives the 3 log lines counted
	// after the loop. The last two keep exit status 1, so a true answer there could not be ruled
	// out by the status alone.
	const Case cases[] = {
		{ "exit 1", 1, true, "1", true },
		{ "exit 0", 1, true, "0", false },
		{ "exit 2", 1, true, "2", false },
		{ "program missing", 1, false, "1", false },
		{ "other OS", 0, true, "1", false },
	};
	const std::string strMissing = m_dir.Path( "missing" );
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszName );
		// All cases share one scratch directory, so a marker left by an earlier row would look
		// like a run in this one.
		remove( m_strMarker.c_str() );
		// The child inherits both variables through system(), and they are undone at the end of
		// each pass.
		CScopedEnv marker( "KESTREL_FAKE_MARKER", m_strMarker.c_str() );
		CScopedEnv exitStatus( "KESTREL_FAKE_EXIT", c.pszExit );
		SetPlatformFactForTesting( k_EPlatformFactKestrelOS, c.nKestrelOS );
		SetOutsidePathForTesting( k_EOutsidePathCheckSupport, c.bProgramPresent ? m_strFake.c_str() : strMissing.c_str() );
		EXPECT_EQ( BCheckHardwareSupport(), c.bExpected );
		EXPECT_EQ( Exists( m_strMarker ), c.bProgramPresent && c.nKestrelOS == 1 ) << "the program runs only where it may";
	}
	// The program runs with the system's paths.
	EXPECT_EQ( m_spew.Count( "RunCommand: " + k_strCommandEnvPrefix + " " + m_strFake + " 2>/dev/null >/dev/null\n" ), 3 );
}

TEST_F( KestrelOSPrograms, FanControlRunsAnywhereAndWantsExitZero )
{
	struct Case
	{
		int nKestrelOS;
		bool bEnable;
		const char *pszExit;
		bool bExpected;
		const char *pszArgument;
	};
	// Three rows are off the maker's OS and still expect a run. Two rows enable the fan control,
	// which is the count checked in the log after the loop.
	const Case cases[] = {
		{ 0, true, "0", true, "--enable" },
		{ 0, false, "0", true, "--disable" },
		{ 0, true, "1", false, "--enable" },
		{ 1, false, "0", true, "--disable" },
	};
	SetOutsidePathForTesting( k_EOutsidePathFanControl, m_strFake.c_str() );
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( testing::Message() << c.nKestrelOS << " " << c.pszArgument << " exit " << c.pszExit );
		remove( m_strMarker.c_str() );
		CScopedEnv marker( "KESTREL_FAKE_MARKER", m_strMarker.c_str() );
		CScopedEnv exitStatus( "KESTREL_FAKE_EXIT", c.pszExit );
		SetPlatformFactForTesting( k_EPlatformFactKestrelOS, c.nKestrelOS );
		EXPECT_EQ( BSetFanControl( c.bEnable ), c.bExpected );
		const auto pArgs = MarkerRecords();
		// Stops here when the fake did not run, because the next line dereferences the pointer.
		ASSERT_TRUE( pArgs );
		EXPECT_EQ( *pArgs, std::vector< std::string >{ c.pszArgument } );
	}
	EXPECT_EQ( m_spew.Count( "RunCommand: " + k_strCommandEnvPrefix + " " + m_strFake + " --enable 2>/dev/null >/dev/null\n" ), 2 );

	const std::string strMissing = m_dir.Path( "missing" );
	SetOutsidePathForTesting( k_EOutsidePathFanControl, strMissing.c_str() );
	// BSetFanControl does not look for the file first: the shell is started, cannot find the
	// program and exits with 127, which is not 0.
	EXPECT_FALSE( BSetFanControl( true ) );
}

TEST_F( KestrelOSPrograms, TrimDevicesCommandOnlyWhenThereIsAProgram )
{
	const std::string strMissing = m_dir.Path( "missing" );
	struct Case
	{
		int nKestrelOS;
		const char *pszProgram;
		bool bExpected;
		const char *pszCommand;
	};
	// The rows hold bare pointers into m_strFake and strMissing, so both strings must stay
	// unchanged while the loop runs.
	const Case cases[] = {
		{ 1, m_strFake.c_str(), true, m_strFake.c_str() },
		{ 1, strMissing.c_str(), false, "untouched" },
		{ 0, m_strFake.c_str(), false, "untouched" },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszProgram );
		SetPlatformFactForTesting( k_EPlatformFactKestrelOS, c.nKestrelOS );
		SetOutsidePathForTesting( k_EOutsidePathTrimDevices, c.pszProgram );
		// A known starting value shows whether a false return left the caller's string alone; an
		// empty one could not be told from a cleared string.
		CUtlString strCommand( "untouched" );
		EXPECT_EQ( BGetTrimDevicesCommand( strCommand ), c.bExpected );
		// Compares the characters, not the pointers, as EXPECT_EQ would on two C strings.
		EXPECT_STREQ( strCommand.Get(), c.pszCommand );
	}
}
