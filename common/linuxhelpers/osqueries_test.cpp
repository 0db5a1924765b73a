/*
 * Checks the operating system queries against a file tree and environment that the tests control.
 * The fixture's CPlatformRoot supplies the files behind absolute system paths, so a test writes or
 * removes "/proc/..." or "/sys/..." there and then calls the query. Environment variables are
 * changed through CScopedEnv for one scope, and platform facts are forced to 0 or 1. The panel
 * type and the facts outlive a single test, so the fixture resets them; within a test the panel
 * type must be reset again before a new EDID is seen. Only the version query runs programs, either
 * the real ones or a fake placed first in PATH.
 */
#include "common/linuxhelpers/osqueries.h"

#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "common/linuxhelpers/platformfacts.h"
#include "common/linuxhelpers/testsupport/platformroot.h"
#include "raro1/testsupport/commandoutput.h"
#include "raro1/testsupport/fakeprogram.h"
#include "raro1/testsupport/scopedenv.h"

namespace
{
class OSQueries : public testing::Test
{
protected:
	void SetUp() override
	{
		// A failed ASSERT in SetUp makes gtest skip the test body, so no test runs against a root
		// that could not be made.
		ASSERT_TRUE( m_root.IsValid() );
		ResetBuiltInPanelTypeForTesting();
	}
	void TearDown() override
	{
		// Facts forced by a test must not reach later tests in the same process. The panel type is
		// forgotten here too, as it came from this test's root.
		ResetPlatformFactsForTesting();
		ResetBuiltInPanelTypeForTesting();
	}

	CPlatformRoot m_root;
};

std::string TrimRight( std::string str )
{
	// The cast is needed because isspace is undefined for negative values, which a plain char
	// above 0x7F can have.
	while ( !str.empty() && isspace( static_cast< unsigned char >( str.back() ) ) )
		str.pop_back();
	return str;
}

// 128 bytes of EDID: the header (or a broken one), the manufacturer word and the product code.
std::string Edid( uint8_t ubMfgHigh, uint8_t ubMfgLow, uint16_t usProduct, bool bGoodHeader = true )
{
	std::string strEdid( 128, '\0' );
	const char rgchHeader[ 8 ] = { 0, char( 0xFF ), char( 0xFF ), char( 0xFF ), char( 0xFF ), char( 0xFF ), char( 0xFF ), 0 };
	// The length is given explicitly because the header begins with a NUL and would otherwise be
	// taken as an empty string.
	strEdid.replace( 0, 8, rgchHeader, 8 );
	// Spoils only the last header byte, which shows that all eight are compared.
	if ( !bGoodHeader )
		strEdid[ 7 ] = char( 0xFF );
	strEdid[ 8 ] = char( ubMfgHigh );
	strEdid[ 9 ] = char( ubMfgLow );
	strEdid[ 10 ] = char( usProduct & 0xFF );
	strEdid[ 11 ] = char( usProduct >> 8 );
	return strEdid;
}
} // namespace

TEST_F( OSQueries, VersionInfoFromTheRealPrograms )
{
	CUtlString strDescription, strUpdateLevel;
	GetOSVersionInfo( strDescription, strUpdateLevel );
	// The expectation comes from running the same program here, so the test holds on any
	// distribution. The next check does depend on the machine: it needs the update-level package
	// to be absent.
	EXPECT_EQ( std::string( strDescription.Get() ), TrimRight( RunCommand( "lsb_release -d -s 2>/dev/null" ) ) );
	EXPECT_STREQ( strUpdateLevel.Get(), "Unknown" ) << "the maker's update-level package is not installed";
}

TEST_F( OSQueries, VersionInfoFromAFakeDescription )
{
	CScratchDir bin;
	ASSERT_TRUE( InstallFakeProgram( KESTREL_TESTDATA_DIR "/fakeprinter.sh", bin.Path( "lsb_release" ), 0755 ) );
	// The fake's directory comes first so that the shell finds it before the real program. The old
	// PATH is kept behind it for the other programs that are needed.
	const std::string strPath = bin.Dir() + ":" + getenv( "PATH" );
	CScopedEnv path( "PATH", strPath.c_str() );
	struct Case
	{
		const char *pszOutput;
		const char *pszExpected;
	};
	// A line of blanks was still printed, so it gives "" after trimming, while no output at all
	// gives "Unknown". Only the first line of the last text is used, without its trailing blank.
	const Case cases[] = {
		{ "   \\t \\n", "" },
		{ "", "Unknown" },
		{ "Example OS 12 \\n(second line)\\n", "Example OS 12" },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszOutput );
		CScopedEnv output( "KESTREL_FAKE_OUTPUT", c.pszOutput );
		// Starts with other text so that the empty result and "Unknown" are seen to be written.
		CUtlString strDescription( "stale" ), strUpdateLevel;
		GetOSVersionInfo( strDescription, strUpdateLevel );
		EXPECT_STREQ( strDescription.Get(), c.pszExpected );
	}
}

TEST_F( OSQueries, RebootRequired )
{
	EXPECT_FALSE( BIsRebootRequired() );
	// An empty file is enough, since only its existence counts.
	m_root.Write( "/var/run/reboot-required", "" );
	EXPECT_TRUE( BIsRebootRequired() );
}

TEST_F( OSQueries, DeviceTreeAndSerialReaders )
{
	struct Case
	{
		const char *pszName;
		std::string strText; // "-" : no file
		int cubBuffer;
		bool bExpected;
		const char *pszExpected;
	};
	const Case cases[] = {
		{ "NUL list", std::string( "zorvik,whimbrel\0zorvik\0", 23 ), 64, true, "zorvik,whimbrel" },
		{ "trimmed", " \t model x \n", 64, true, "model x" },
		{ "cut to size - 1", "zorvik", 4, true, "zor" },
		{ "size 1", "zorvik", 1, true, "" },
		{ "size 0", "zorvik", 0, false, "junk" },
		{ "missing", "-", 64, false, "" },
	};
	const char *const rgpszFiles[] = { "/proc/device-tree/compatible", "/proc/device-tree/model", "/sys/devices/soc0/serial_number" };
	// Runs parallel to rgpszFiles: the reader at an index must be the one for the path at that
	// index.
	bool ( *const rgpfnReaders[] )( char *, int ) = { BGetDeviceTreeCompatible, BGetDeviceTreeModel, BGetSoCSerialNumber };
	for ( int iReader = 0; iReader < 3; ++iReader )
	{
		for ( const Case &c : cases )
		{
			SCOPED_TRACE( testing::Message() << rgpszFiles[ iReader ] << ": " << c.pszName );
			// The same path is reused for the next case, and the "missing" case relies on the
			// earlier file being gone.
			m_root.Remove( rgpszFiles[ iReader ] );
			if ( c.strText != "-" )
				m_root.Write( rgpszFiles[ iReader ], c.strText );
			// The old text tells an emptied buffer from an untouched one: a missing file gives "",
			// while size 0 leaves "junk" because there is no byte to write.
			char szBuffer[ 64 ] = "junk";
			EXPECT_EQ( rgpfnReaders[ iReader ]( szBuffer, c.cubBuffer ), c.bExpected );
			EXPECT_STREQ( szBuffer, c.pszExpected );
		}
	}
}

TEST_F( OSQueries, CompatibleAndSerial )
{
	struct Case
	{
		const char *pszName;
		bool bCompatible;
		bool bSerial;
		bool bExpected;
		const char *pszCompatible;
		const char *pszSerial;
	};
	// In the last case a serial file exists, yet its buffer must end up empty: the compatible text
	// failed first and the serial reader was not reached.
	const Case cases[] = {
		{ "both", true, true, true, "qcom,sm8650", "0x1234" },
		{ "serial missing", true, false, false, "qcom,sm8650", "" },
		{ "compatible missing: the serial is not read", false, true, false, "", "" },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszName );
		// Removes the whole trees, so a case without a file does not find the one from the case
		// before.
		m_root.Remove( "/proc" );
		m_root.Remove( "/sys" );
		if ( c.bCompatible )
			m_root.Write( "/proc/device-tree/compatible", std::string( "qcom,sm8650\0qcom,x\0", 19 ) );
		if ( c.bSerial )
			m_root.Write( "/sys/devices/soc0/serial_number", "0x1234\n" );
		char szCompatible[ 32 ] = "junk", szSerial[ 32 ] = "junk";
		EXPECT_EQ( BGetDeviceTreeCompatibleAndSerial( szCompatible, sizeof( szCompatible ), szSerial, sizeof( szSerial ) ), c.bExpected );
		EXPECT_STREQ( szCompatible, c.pszCompatible );
		EXPECT_STREQ( szSerial, c.pszSerial );
	}
}

TEST_F( OSQueries, PanelTypeFromEdid )
{
	// "ZRK" is 0x6A4B, "ANX" 0x05D8.
	struct Case
	{
		const char *pszName;
		std::string strEdid; // "-" : no file
		int nExpected;
	};
	// The rows go beyond the table's own entries. The byte-swapped product stores 0x30 0x02 and is
	// read as 0x0230, which is unknown. One byte less than 128 is refused, while bytes after the
	// first 128 are ignored. 0x3001 under "ANX" shows that the product code alone does not decide.
	const Case cases[] = {
		{ "ZRK 0x3001", Edid( 0x6A, 0x4B, 0x3001 ), 1 },
		{ "ZRK 0x3002", Edid( 0x6A, 0x4B, 0x3002 ), 2 },
		{ "ZRK 0x3003", Edid( 0x6A, 0x4B, 0x3003 ), 4 },
		{ "ZRK 0x3004", Edid( 0x6A, 0x4B, 0x3004 ), 5 },
		{ "ZRK 0x3005", Edid( 0x6A, 0x4B, 0x3005 ), 0 },
		{ "ANX 0x7539", Edid( 0x05, 0xD8, 0x7539 ), 1 },
		{ "ANX 0x3001", Edid( 0x05, 0xD8, 0x3001 ), 0 },
		{ "ZRK 0x3002 big-endian product", Edid( 0x6A, 0x4B, 0x0230 ), 0 },
		{ "bad header", Edid( 0x6A, 0x4B, 0x3002, false ), 0 },
		{ "127 bytes", Edid( 0x6A, 0x4B, 0x3002 ).substr( 0, 127 ), 0 },
		{ "longer file", Edid( 0x6A, 0x4B, 0x3004 ) + std::string( 128, '\x55' ), 5 },
		{ "no EDID", "-", 0 },
	};
	const std::string strEdidPath = "/sys/class/drm/card0/card0-eDP-1/edid";
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszName );
		m_root.Remove( strEdidPath );
		if ( c.strEdid != "-" )
			m_root.Write( strEdidPath, c.strEdid );
		// Without this, the answer of the first case would be returned for the later ones.
		ResetBuiltInPanelTypeForTesting();
		EXPECT_EQ( int( GetBuiltInPanelType() ), c.nExpected );
	}

	// The first answer is kept: a short file gives 0, and a good file written later changes nothing.
	ResetBuiltInPanelTypeForTesting();
	m_root.Write( strEdidPath, Edid( 0x6A, 0x4B, 0x3002 ).substr( 0, 127 ) );
	EXPECT_EQ( GetBuiltInPanelType(), 0 );
	m_root.Write( strEdidPath, Edid( 0x6A, 0x4B, 0x3002 ) );
	EXPECT_EQ( GetBuiltInPanelType(), 0 );
}

TEST_F( OSQueries, VersionDigits )
{
	struct Case
	{
		const char *pszText;
		int cchText;
		bool bExpected;
		int32_t nMajor;
		int32_t nMinor;
	};
	// The digits are at indexes 4 to 6: "FABC942" has '9' and "42" there, so letters elsewhere do
	// not matter. The second row is one character short, and the two rows with an 'A' put it at
	// index 4 and at index 6.
	const Case cases[] = {
		{ "F7G0107xxxxx", 12, true, 1, 7 },
		{ "F7G0107xxxx", 11, false, 0, 0 },
		{ "FABC942xxxxxxx", 14, true, 9, 42 },
		{ "f7G0107xxxxx", 12, false, 0, 0 },
		{ "F7G0A07xxxxx", 12, false, 0, 0 },
		{ "F7G010Axxxxx", 12, false, 0, 0 },
		{ nullptr, 12, false, 0, 0 },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszText ? c.pszText : "(null)" );
		std::pair< int32_t, int32_t > version( 0, 0 );
		EXPECT_EQ( BParseVersionDigits( &version, c.pszText, c.cchText ), c.bExpected );
		// The pair starts at 0, 0, so for the refused texts this also shows that nothing was
		// written.
		EXPECT_EQ( version, std::make_pair( c.nMajor, c.nMinor ) );
	}
	// A caller that only wants to know whether the text is valid may pass no pair.
	EXPECT_TRUE( BParseVersionDigits( nullptr, "F7G0107xxxxx", 12 ) );
}

TEST_F( OSQueries, DeviceIdList )
{
	CUtlVector< CUtlString > vecList;
	// The list grows step by step, so the order matters: with only an empty and an upper-case
	// entry the id must not be found, and appending the lower-case form makes the same query
	// succeed.
	vecList.Append( CUtlString( "" ) );
	vecList.Append( CUtlString( "1A2B:0C3D" ) );
	EXPECT_FALSE( BIsDeviceIdInList( vecList, 0x1a2b, 0x0c3d ) ) << "lower-case text only";
	vecList.Append( CUtlString( "1a2b:0c3d" ) );
	EXPECT_TRUE( BIsDeviceIdInList( vecList, 0x1a2b, 0x0c3d ) );
	EXPECT_FALSE( BIsDeviceIdInList( vecList, 0x1a2b, 0x0c3e ) );
	vecList.Append( CUtlString( "0001:0000" ) );
	// Small numbers match only in their zero-padded form.
	EXPECT_TRUE( BIsDeviceIdInList( vecList, 1, 0 ) );
	EXPECT_FALSE( BIsDeviceIdInList( CUtlVector< CUtlString >(), 0, 0 ) );
}

TEST_F( OSQueries, DynamicVRS )
{
	CScratchDir dir;
	const std::string strFile = dir.Path( "vrs.conf" );
	struct Case
	{
		const char *pszUse;
		const char *pszFile;
		bool bEnabled;
	};
	// An empty KESTREL_USE_DYNAMIC_VRS still enables the feature; only an unset variable (nullptr)
	// turns it off.
	const Case cases[] = {
		{ "1", strFile.c_str(), true },
		{ "", strFile.c_str(), true },
		{ nullptr, strFile.c_str(), false },
		{ "1", nullptr, false },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( testing::Message() << ( c.pszUse ? c.pszUse : "(unset)" ) << " " << ( c.pszFile ? "file" : "(unset)" ) );
		// Removes what the previous case wrote, so that a disabled case is seen to create no file.
		remove( strFile.c_str() );
		CScopedEnv use( "KESTREL_USE_DYNAMIC_VRS", c.pszUse );
		CScopedEnv file( "RADV_FORCE_VRS_CONFIG_FILE", c.pszFile );
		EXPECT_EQ( BIsDynamicVRSEnabled(), c.bEnabled );
		// The result is 0 whether or not the feature is enabled, so the file's text below is what
		// tells the two apart.
		EXPECT_EQ( SetDynamicVRSRate( true ), 0 );
		EXPECT_EQ( ReadText( strFile ), c.bEnabled ? "2x2\n" : "" );
	}
}

TEST_F( OSQueries, DynamicVRSRateWritesTheNamedFileAsItIs )
{
	CScratchDir dir;
	// A name of more than 300 characters with a quote and blanks: a shell command cut at 255
	// characters, or quoting ended early, would write somewhere else or nowhere.
	const std::string strSubdir = dir.Path( std::string( 150, 'd' ) );
	ASSERT_EQ( mkdir( strSubdir.c_str(), 0755 ), 0 );
	const std::string strFile = strSubdir + "/it's a " + std::string( 150, 'v' ) + " name";
	// Guards the premise of the test: a shorter name would no longer exercise the long-path case.
	ASSERT_GT( strFile.size(), 300u );
	CScopedEnv use( "KESTREL_USE_DYNAMIC_VRS", "1" );
	CScopedEnv file( "RADV_FORCE_VRS_CONFIG_FILE", strFile.c_str() );
	// Longer than the four bytes written next, so a write without truncation would leave a visible
	// tail.
	WriteText( strFile, "something longer\n" );
	EXPECT_EQ( SetDynamicVRSRate( false ), 0 );
	EXPECT_EQ( ReadText( strFile ), "1x1\n" ) << "replaces the contents";
	EXPECT_EQ( SetDynamicVRSRate( true ), 0 );
	EXPECT_EQ( ReadText( strFile ), "2x2\n" );
	// The subdirectory holds only the named file, and the scratch directory only that
	// subdirectory, so no stray file came from a cut or split name.
	EXPECT_EQ( CountEntries( strSubdir ), 1 ) << "nothing else was made";
	EXPECT_EQ( CountEntries( dir.Dir() ), 1 );

	// A new file gets the shell's mode: 0666 less the umask.
	const std::string strNew = dir.Path( "new" );
	CScopedEnv newFile( "RADV_FORCE_VRS_CONFIG_FILE", strNew.c_str() );
	// A fixed mask makes the mode predictable: 0666 without 022 is 0644. The old mask is put back
	// straight after the call, before an assertion can leave the test, because it applies to the
	// whole process.
	const mode_t unMask = umask( 022 );
	EXPECT_EQ( SetDynamicVRSRate( true ), 0 );
	umask( unMask );
	struct stat st;
	ASSERT_EQ( stat( strNew.c_str(), &st ), 0 );
	EXPECT_EQ( st.st_mode & 0777, 0644u );

	// Opening with O_CREAT makes the file but not its directory, so the open fails and the result
	// is 1.
	const std::string strMissingDir = dir.Path( "missing/vrs.conf" );
	CScopedEnv missing( "RADV_FORCE_VRS_CONFIG_FILE", strMissingDir.c_str() );
	EXPECT_EQ( SetDynamicVRSRate( true ), 1 );
}

TEST_F( OSQueries, DynamicBacklight )
{
	struct Case
	{
		int nOS3;
		const char *pszValue;
		bool bExpected;
	};
	// Any non-zero number enables, even a negative one or one followed by letters; text without
	// leading digits reads as 0. The last row shows that the variable has no effect when the OS
	// fact is 0.
	const Case cases[] = {
		{ 1, "1", true },
		{ 1, "-5", true },
		{ 1, "12abc", true },
		{ 1, "0", false },
		{ 1, "", false },
		{ 1, "abc", false },
		{ 1, "4294967296", false }, // read as a 32-bit int: 0
		{ 1, nullptr, false },
		{ 0, "1", false },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( testing::Message() << c.nOS3 << " " << ( c.pszValue ? c.pszValue : "(unset)" ) );
		SetPlatformFactForTesting( k_EPlatformFactKestrelOS3, c.nOS3 );
		CScopedEnv value( "KESTREL_ENABLE_DYNAMIC_BACKLIGHT", c.pszValue );
		EXPECT_EQ( BIsDynamicBacklightEnabled(), c.bExpected );
	}
}

TEST_F( OSQueries, KestrelOSServiceNeverReadyHere )
{
	// With the fact at 0 the answer is false without asking the service; with 1 it rests on what
	// the platform stub returns.
	for ( int nKestrelOS : { 0, 1 } )
	{
		SetPlatformFactForTesting( k_EPlatformFactKestrelOS, nKestrelOS );
		EXPECT_FALSE( BKestrelOSServiceReady() ) << nKestrelOS;
	}
}
