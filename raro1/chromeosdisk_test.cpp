/*
 * Drives the ChromeOS disk functions against a fake disk program that runs as a real child
 * process. Each test writes JSON reply files into a scratch directory, calls the function, then
 * compares both its results and the list of commands the fake recorded, so an extra or a missing
 * command fails the test too. The fixture overrides the platform check, the program path and the
 * process command line, all of them global state, and puts them back in TearDown. The last two
 * tests go through BGetFreeDiskSpace, with statvfs replaced as well, to see which source its
 * figures come from.
 */
#include "raro1/chromeosdisk.h"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "raro1/diskspace.h"
#include "raro1/testsupport/fakeprogram.h"
#include "raro1/testsupport/filetext.h"
#include "raro1/testsupport/scratchdir.h"
#include "zuza0/platform.h"
#include "zuza0/testsupport/spewcapture.h"

namespace
{
// 1 GiB, the same size as the reserve that the disk functions keep available.
constexpr uint64_t k_G = 1073741824;

// With 4096-byte blocks this reports 40960 bytes available, 409600 in total and 81920 free. The
// three differ, so a test can tell which figure was used.
int FakeStatvfs( const char *, struct statvfs *pStat )
{
	memset( pStat, 0, sizeof( *pStat ) );
	pStat->f_frsize = 4096;
	pStat->f_bavail = 10;
	pStat->f_blocks = 100;
	pStat->f_bfree = 20;
	return 0;
}

// Reports a file system of size zero, which sends BGetFreeDiskSpace on to its disk-free fallback.
int ZeroStatvfs( const char *, struct statvfs *pStat )
{
	memset( pStat, 0, sizeof( *pStat ) );
	return 0;
}

// The fake disk program in a scratch directory, answering with the reply files a test writes.
class ChromeOSDisk : public ::testing::Test
{
protected:
	void SetUp() override
	{
		ASSERT_TRUE( m_dir.IsValid() );
		// The replies and the call record live in this directory, so it has to exist before a test
		// writes to it.
		ASSERT_EQ( 0, mkdir( m_dir.Path( "fake" ).c_str(), 0700 ) );
		m_strProgram = m_dir.Path( "crosdisk" );
		ASSERT_TRUE( InstallFakeProgram( std::string( KESTREL_TESTDATA_DIR ) + "/storage/fake-crosdisk.sh", m_strProgram, 0700 ) );
		// Only the pointer is stored, so m_strProgram must stay unchanged until TearDown clears
		// the override.
		SetCrosDiskProgramForTesting( m_strProgram.c_str() );
		SetChromeOSForTesting( 1 );
		// Saved before SetSwitches replaces the command line, since TearDown restores from these.
		m_argvSaved = Plat_GetCommandLineArgs( &m_argcSaved );
		// Starts each test with no switches, whatever the test runner itself was given.
		SetSwitches( {} );
	}
	void TearDown() override
	{
		// Runs while the members still exist, so no global is left pointing at a destroyed string.
		SetCrosDiskProgramForTesting( nullptr );
		SetChromeOSForTesting( -1 );
		SetStatvfsForTesting( nullptr );
		Plat_SetCommandLineForTesting( m_argcSaved, m_argvSaved );
	}

	// Builds an argv from a program name and the given switches. The pointers refer to the strings
	// in m_vecArgs, so that vector is completed first and both are members, which keeps them alive
	// after this call returns.
	void SetSwitches( std::vector< std::string > switches )
	{
		m_vecArgs = { "kestrel" };
		m_vecArgs.insert( m_vecArgs.end(), switches.begin(), switches.end() );
		m_vecArgv.clear();
		for ( std::string &arg : m_vecArgs )
			m_vecArgv.push_back( arg.data() );
		// The closing null follows the argv convention and is not part of the count passed below.
		m_vecArgv.push_back( nullptr );
		Plat_SetCommandLineForTesting( int( m_vecArgs.size() ), m_vecArgv.data() );
	}
	void Reply( const std::string &command, const std::string &json ) { WriteText( m_dir.Path( "fake/" + command + ".json" ), json ); }
	// Also deletes the call record, so each table row sees only its own commands. A file that is
	// not there just makes unlink fail, which is ignored.
	void ClearReplies()
	{
		for ( const char *pszCommand : { "get_disk_info", "request_space", "release_space" } )
			unlink( m_dir.Path( std::string( "fake/" ) + pszCommand + ".json" ).c_str() );
		unlink( m_dir.Path( "fake/calls" ).c_str() );
	}
	// Returns one entry per recorded command, in order. If no record exists the stream fails to
	// open and the list is empty, which is how a test sees that nothing ran.
	std::vector< std::string > Calls() const
	{
		std::vector< std::string > calls;
		std::ifstream in( m_dir.Path( "fake/calls" ) );
		for ( std::string line; std::getline( in, line ); )
			calls.push_back( line );
		return calls;
	}

	CScratchDir m_dir;
	// Uses m_dir in its initializer, so it must stay declared after it: members are initialized in
	// declaration order.
	CScopedEnv m_envFake{ "KESTREL_FAKE_DIR", m_dir.Path( "fake" ).c_str() };
	std::string m_strProgram;
	int m_argcSaved = 0;
	char **m_argvSaved = nullptr;
	std::vector< std::string > m_vecArgs;
	std::vector< char * > m_vecArgv;
};

// Quotes the figures because the disk functions read only JSON strings. An empty diskSize is
// passed through as an empty string, which they treat as no size.
std::string DiskInfo( const std::string &available, const std::string &expandable, const std::string &diskSize )
{
	return R"({"availableSpace":")" + available + R"(","expandableSpace":")" + expandable + R"(","diskSize":")" + diskSize + R"("})";
}

TEST_F( ChromeOSDisk, OffChromeOSNothingRuns )
{
	SetChromeOSForTesting( 0 );
	// A usable reply is in place, so the refusals below come from the platform check and not from
	// missing figures.
	Reply( "get_disk_info", DiskInfo( "2147483648", "0", "0" ) );
	picojson::object reply;
	EXPECT_FALSE( BRunCrosDiskCommand( "get_disk_info", reply ) );
	uint64_t cubFree = 0;
	EXPECT_FALSE( BChromeOSGetDiskInfo( &cubFree, nullptr, nullptr ) );
	EXPECT_FALSE( BChromeOSRequestSpace( 5 ) );
	EXPECT_FALSE( BChromeOSReleaseSpace( 5 ) );
	EXPECT_FALSE( BEnsureDiskSpaceAvailable( 5 ) );
	// Zero is no shortcut here, unlike in the calls below: retaining 0 still means keeping the
	// reserve, so the figures would be needed.
	EXPECT_FALSE( BReleaseExcessDiskSpace( 0 ) );
	// Requests of nothing answer before anything would run.
	EXPECT_TRUE( BChromeOSRequestSpace( 0 ) );
	EXPECT_TRUE( BChromeOSReleaseSpace( 0 ) );
	EXPECT_TRUE( BEnsureDiskSpaceAvailable( 0 ) );
	EXPECT_TRUE( Calls().empty() );
}

TEST_F( ChromeOSDisk, DiskInfoAndTopUp )
{
	struct Case
	{
		const char *pszName;
		std::string getReply;
		std::string requestReply;
		bool bOk;
		// Free is available plus expandable, and total is disk size plus expandable. In the first
		// row that is 2147483648 + 10737418240 = 12884901888 and 21474836480 + 10737418240 =
		// 32212254720.
		uint64_t cubFree, cubTotal, cubExpandable;
		std::vector< std::string > calls;
	};
	// One byte below the threshold, the request is 1073741824 - 536870911 = 536870913. Once
	// granted, available becomes 1 GiB and expandable 536870911 + 4294967296 - 1073741824 =
	// 3758096383, so free stays at 4831838207 while the total shrinks with expandable. A refused
	// request leaves the first figures in place and the call still succeeds. With 100 available
	// and 10 expandable, the grant exceeds their sum of 110, so expandable stops at 0.
	const std::vector< Case > cases = {
		{ "figures as strings", DiskInfo( "2147483648", "10737418240", "21474836480" ), "", true, 12884901888u, 32212254720u,
		  10737418240u, { "get_disk_info" } },
		{ "figures as JSON numbers", R"({"availableSpace":2147483648,"expandableSpace":1,"diskSize":"5"})", "", false, 0, 0, 0,
		  { "get_disk_info" } },
		{ "no expandable figure", R"({"availableSpace":"2147483648","diskSize":"5"})", "", false, 0, 0, 0, { "get_disk_info" } },
		{ "available at the threshold: no top-up", DiskInfo( "536870912", "1000", "" ), "", true, 536871912u, 0, 1000,
		  { "get_disk_info" } },
		{ "one byte below: top-up granted", DiskInfo( "536870911", "4294967296", "8589934592" ), R"({"spaceGranted":"536870913"})",
		  true, 4831838207u, 12348030975u, 3758096383u, { "get_disk_info", "request_space 536870913" } },
		{ "short grant is a refusal", DiskInfo( "536870911", "4294967296", "8589934592" ), R"({"spaceGranted":"536870912"})", true,
		  4831838207u, 12884901888u, 4294967296u, { "get_disk_info", "request_space 536870913" } },
		{ "grant beyond the expandable space saturates", DiskInfo( "100", "10", "" ), R"({"spaceGranted":"1073741724"})", true,
		  k_G, 0, 0, { "get_disk_info", "request_space 1073741724" } },
		{ "disk size 0 counts as absent", DiskInfo( "2147483648", "5", "0" ), "", true, 2147483653u, 0, 5, { "get_disk_info" } },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszName );
		ClearReplies();
		Reply( "get_disk_info", c.getReply );
		if ( !c.requestReply.empty() )
			Reply( "request_space", c.requestReply );
		uint64_t cubFree = 0, cubTotal = 0, cubExpandable = 0;
		EXPECT_EQ( c.bOk, BChromeOSGetDiskInfo( &cubFree, &cubTotal, &cubExpandable ) );
		// The figures are compared only on success, but the commands are checked either way: a
		// reply without usable figures must not lead to a request.
		if ( c.bOk )
		{
			EXPECT_EQ( c.cubFree, cubFree );
			EXPECT_EQ( c.cubTotal, cubTotal );
			EXPECT_EQ( c.cubExpandable, cubExpandable );
		}
		EXPECT_EQ( c.calls, Calls() );
	}
}

TEST_F( ChromeOSDisk, ReplyParsingAndErrors )
{
	// Makes the reply a single line of more than 2000 bytes, to show that it is read whole.
	const std::string pad( 2000, 'x' );
	struct Case { const char *pszName; std::string reply; bool bOk; };
	// Success needs an error that is absent, null, empty or entirely the number 0. In "0 but
	// failed" the number ends at the space, so the text left over makes it a failure. The
	// 70000-byte value passes the 65536-byte limit by itself, so the program is stopped and
	// nothing is parsed.
	const std::vector< Case > cases = {
		{ "error 0", R"({"error":"0"})", true },
		{ "empty error", R"({"error":""})", true },
		{ "error as the number 0", R"({"error":0})", true },
		{ "error 12", R"({"error":"12"})", false },
		{ "error as the number 12", R"({"error":12})", false },
		{ "non-numeric error", R"({"error":"disk busy"})", false },
		{ "error with a number first", R"({"error":"0 but failed"})", false },
		{ "reply on several lines", "{\n  \"availableSpace\": \"1\",\n  \"error\": \"\"\n}\n", true },
		{ "one line over 1023 bytes", R"({"pad":")" + pad + R"(","error":"0"})", true },
		{ "text after the object", R"({"error":"0"} trailing)", true },
		{ "not an object", "[1,2]", false },
		{ "not JSON", "disk says no", false },
		{ "no output", "", false },
		{ "output over 64 KiB", R"({"pad":")" + std::string( 70000, 'y' ) + R"("})", false },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszName );
		Reply( "get_disk_info", c.reply );
		picojson::object reply;
		EXPECT_EQ( c.bOk, BRunCrosDiskCommand( "get_disk_info", reply ) );
	}
	Reply( "get_disk_info", R"({"availableSpace":"7","nested":{"a":1}})" );
	picojson::object reply;
	// An assertion that stops the test, because the lines below look inside the reply.
	ASSERT_TRUE( BRunCrosDiskCommand( "get_disk_info", reply ) );
	ASSERT_TRUE( reply[ "availableSpace" ].is< std::string >() );
	EXPECT_EQ( "7", reply[ "availableSpace" ].get< std::string >() );
	EXPECT_TRUE( reply[ "nested" ].is< picojson::object >() );
}

TEST_F( ChromeOSDisk, EnsureAndReleaseSpace )
{
	struct Case
	{
		const char *pszName;
		bool bEnsure; // else release
		uint64_t cubArgument;
		std::string changeReply; // the reply to request_space / release_space
		bool bOk;
		std::vector< std::string > calls;
	};
	// Available is 2 GiB in each row. A need of 100 plus the 1 GiB reserve fits, while a need of 2
	// GiB gives a target of 3 GiB and a request for 1 GiB. UINT64_MAX plus the reserve saturates,
	// so the request is 18446744073709551615 - 2147483648 = 18446744071562067967. Releasing with 0
	// retained keeps the reserve and gives back 1 GiB; with 5 GiB retained there is nothing to
	// give back. A reply that differs from the amount asked for counts as failure.
	const std::vector< Case > cases = {
		{ "enough already", true, 100, "", true, { "get_disk_info" } },
		{ "need plus reserve above available", true, 2 * k_G, R"({"spaceGranted":"1073741824"})", true,
		  { "get_disk_info", "request_space 1073741824" } },
		{ "need so large it would wrap", true, UINT64_MAX, R"({"spaceGranted":"1"})", false,
		  { "get_disk_info", "request_space 18446744071562067967" } },
		{ "release beyond the reserve", false, 0, R"({"spaceReleased":"1073741824"})", true,
		  { "get_disk_info", "release_space 1073741824" } },
		{ "release short of the ask", false, 0, R"({"spaceReleased":"5"})", false,
		  { "get_disk_info", "release_space 1073741824" } },
		{ "retain more than available", false, 5 * k_G, "", true, { "get_disk_info" } },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszName );
		ClearReplies();
		Reply( "get_disk_info", DiskInfo( "2147483648", "0", "0" ) );
		Reply( c.bEnsure ? "request_space" : "release_space", c.changeReply );
		EXPECT_EQ( c.bOk, c.bEnsure ? BEnsureDiskSpaceAvailable( c.cubArgument ) : BReleaseExcessDiskSpace( c.cubArgument ) );
		EXPECT_EQ( c.calls, Calls() );
	}
	ClearReplies();
	// Without expandableSpace the reply is rejected as a whole, even though the available figure
	// alone would cover the 5 bytes.
	Reply( "get_disk_info", R"({"availableSpace":"2147483648"})" );
	EXPECT_FALSE( BEnsureDiskSpaceAvailable( 5 ) );
	EXPECT_FALSE( BReleaseExcessDiskSpace( 5 ) );
}

TEST_F( ChromeOSDisk, Switches )
{
	EXPECT_FALSE( BChromeOSDiskManagementEnabled() );
	EXPECT_FALSE( BChromeOSNoPreallocate() );
	EXPECT_FALSE( BChromeOSVerbose() );
	// This switch works the other way round: its presence turns the permission off.
	EXPECT_TRUE( BChromeOSAllowsClientBetaChange() );
	SetSwitches( { "-chromeosdiskmanagement", "-chromeosnopreallocate", "-chromeosverbose", "-clientbeta" } );
	EXPECT_TRUE( BChromeOSDiskManagementEnabled() );
	EXPECT_TRUE( BChromeOSNoPreallocate() );
	EXPECT_TRUE( BChromeOSVerbose() );
	EXPECT_FALSE( BChromeOSAllowsClientBetaChange() );
	EXPECT_EQ( k_G, ChromeOSDiskReserveBytes() );

	// The verbose switch set above is still in force, so this command prints its reply.
	Reply( "get_disk_info", R"({"error":"0"})" );
	testing::internal::CaptureStderr();
	picojson::object reply;
	EXPECT_TRUE( BRunCrosDiskCommand( "get_disk_info", reply ) );
	// The text is the command followed by the parsed value written out again. The child shares
	// this standard error, so the exact match also requires that it prints nothing there.
	EXPECT_EQ( "get_disk_info: {\"error\":\"0\"}\n", testing::internal::GetCapturedStderr() );
}

TEST_F( ChromeOSDisk, FreeDiskSpaceUsesDiskProgramFigures )
{
	SetStatvfsForTesting( FakeStatvfs );
	struct Case
	{
		const char *pszName;
		bool bChromeOS;
		bool bManaged;
		std::string reply;
		bool bOk;
		int64_t available, total, free;
		size_t cCalls;
	};
	// When managed, available and free are both 2147483648 + 1073741824 = 3221225472, and the
	// total is 5368709120 + 1073741824 = 6442450944. With a disk size of 0, the 409600 bytes from
	// FakeStatvfs take its place in the total. The last two rows expect the plain statvfs figures
	// and no command at all.
	const std::vector< Case > cases = {
		{ "managed", true, true, DiskInfo( "2147483648", "1073741824", "5368709120" ), true, 3221225472, 6442450944, 3221225472, 1 },
		{ "managed without disk size", true, true, DiskInfo( "2147483648", "1073741824", "0" ), true, 3221225472,
		  1073741824 + 409600, 3221225472, 1 },
		{ "managed, program fails", true, true, R"({"error":"5"})", false, 0, 0, 0, 1 },
		{ "switch absent", true, false, DiskInfo( "2147483648", "0", "0" ), true, 40960, 409600, 81920, 0 },
		{ "not ChromeOS", false, true, DiskInfo( "2147483648", "0", "0" ), true, 40960, 409600, 81920, 0 },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszName );
		ClearReplies();
		SetChromeOSForTesting( c.bChromeOS ? 1 : 0 );
		SetSwitches( c.bManaged ? std::vector< std::string >{ "-chromeosdiskmanagement" } : std::vector< std::string >{} );
		Reply( "get_disk_info", c.reply );
		// Starting from -1 shows that a failed query sets the figures to 0 and does not just leave
		// them alone.
		int64_t available = -1, total = -1, free = -1;
		EXPECT_EQ( c.bOk, BGetFreeDiskSpace( "/x", &available, &total, &free ) );
		EXPECT_EQ( c.available, available );
		EXPECT_EQ( c.total, total );
		EXPECT_EQ( c.free, free );
		EXPECT_EQ( c.cCalls, Calls().size() );
	}
}

TEST_F( ChromeOSDisk, DiskFreeFallbackUsesDiskProgramFigures )
{
	// The fallback's own total (megabytes) stands in when the disk program gives no size.
	const std::string home = m_dir.Path( "home" );
	ASSERT_EQ( 0, mkdir( home.c_str(), 0700 ) );
	// Parents come first in the list, since mkdir creates one level at a time.
	for ( const char *pszSub : { "/.kestrel", "/.kestrel/root", "/.kestrel/root/linuxarm64" } )
		ASSERT_EQ( 0, mkdir( ( home + pszSub ).c_str(), 0700 ) );
	ASSERT_TRUE( InstallFakeProgram( std::string( KESTREL_TESTDATA_DIR ) + "/storage/fake-disk-free.sh",
									 home + "/.kestrel/root/linuxarm64/disk-free", 0700 ) );
	WriteText( m_dir.Path( "fake/disk-free-reply" ), "1\n2\n3\n" );
	CScopedEnv envHome( "HOME", home.c_str() );
	// With no size from statvfs the disk-free program has to supply one.
	SetStatvfsForTesting( ZeroStatvfs );
	SetSwitches( { "-chromeosdiskmanagement" } );
	Reply( "get_disk_info", DiskInfo( "2147483648", "1000", "0" ) );

	CSpewCapture spew; // the zero-size assertion
	int64_t available = 0, total = 0, free = 0;
	ASSERT_TRUE( BGetFreeDiskSpace( "/x", &available, &total, &free ) );
	// Available and free are the disk program's 2147483648 + 1000; the fallback's own available
	// and free figures do not show up in them.
	EXPECT_EQ( 2147484648, available );
	EXPECT_EQ( 2147484648, free );
	// The fallback's total of 2 megabytes, counted as 2000000 bytes, plus the 1000 expandable
	// bytes.
	EXPECT_EQ( 2001000, total );
}

} // namespace
