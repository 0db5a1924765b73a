/*
 * Plays both the running instance and a later start within one process, and checks the files,
 * registry values and warnings that result. The fixture moves HOME into a scratch directory;
 * BecomeInstance has the pid, pipe and token files written and then creates the instance that uses
 * them. Command lines enter through the pipe, either raw from WriteToPipe or from another
 * BForwardToRunningInstance call, and NextCommand takes them out one at a time. Other tests plant
 * links, fifos or stale files first and check what the start makes of them. HOME, the event name
 * and the instance are process-wide, so SetUp and TearDown must bracket every test.
 */
#include "kestrelexe/kestrelglobalinstance.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/crypto/crypto.h"
#include "common/registry/registry.h"
#include "kestrelexe/testupdater/updatertestscope.h"
#include "raro1/testsupport/scratchdir.h"
#include "zuza0/testsupport/spewcapture.h"

namespace
{
constexpr const char k_szKey[] = "Software\\Zorvik\\Kestrel";

// Every test gets a HOME of its own (the registry file included) and an event name of its own, so
// tests that run side by side share nothing and the real HOME is never touched.
class CGlobalInstanceTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		const char *pchHome = getenv( "HOME" );
		m_bHadHome = pchHome != nullptr;
		// Copied, because the setenv below may invalidate the pointer getenv returned.
		if ( pchHome )
			m_strSavedHome = pchHome;
		ASSERT_TRUE( m_Home.IsValid() );
		setenv( "HOME", m_Home.Dir().c_str(), 1 );
		ASSERT_EQ( mkdir( m_Home.Path( ".kestrel" ).c_str(), 0700 ), 0 );
		// Must follow the HOME change: the registry file lies under HOME, so an earlier call would
		// still use the previous one.
		Registry_RecreateForTesting();
		m_strEventName = "KestrelGlobalInstanceTest_" + std::to_string( getpid() ) + "_" +
						 ::testing::UnitTest::GetInstance()->current_test_info()->name();
		SetKestrelGlobalInstanceEventNameForTesting( m_strEventName.c_str() );
	}
	void TearDown() override
	{
		// Goes first, while HOME and the registry are still the test's own: destroying an instance
		// writes to the registry. Tests that made no instance, or already destroyed it, pass
		// through here too.
		DestroyKestrelGlobalInstance();
		SetKestrelGlobalInstanceEventNameForTesting( nullptr );
		if ( m_bHadHome )
			setenv( "HOME", m_strSavedHome.c_str(), 1 );
		else
			unsetenv( "HOME" );
		Registry_RecreateForTesting();
	}

	std::string DotPath( const char *pchName ) const { return m_Home.Path( std::string( ".kestrel/" ) + pchName ); }
	std::string Token() const { return ReadText( DotPath( "kestrel.token" ) ); }

	// Sends raw bytes into the instance's pipe, as another process would.
	void WriteToPipe( const std::string &strText ) const
	{
		// With O_NONBLOCK a write-only open of a fifo that has no reader fails at once (ENXIO)
		// instead of blocking, so the instance must already hold the pipe open.
		const int fd = open( DotPath( "kestrel.pipe" ).c_str(), O_WRONLY | O_NONBLOCK );
		ASSERT_GE( fd, 0 ) << strerror( errno );
		// A pipe too full for the whole text gives a short count or an error, and either fails
		// here rather than leaving a cut line unnoticed.
		ASSERT_EQ( write( fd, strText.data(), strText.size() ), ssize_t( strText.size() ) );
		close( fd );
	}

	// This process becomes the instance, as the first start would.
	void BecomeInstance()
	{
		// The order matters: this call writes the token and makes the pipe that the instance
		// created next depends on.
		ASSERT_FALSE( BForwardToRunningInstance() );
		CreateKestrelGlobalInstance();
		ASSERT_NE( GetKestrelGlobalInstance(), nullptr );
		ASSERT_GE( GetKestrelGlobalInstance()->GetPipeForTesting(), 0 );
	}

	std::string NextCommand()
	{
		CUtlString strCommand;
		// The marker keeps "nothing waiting" apart from a command line that is empty.
		if ( !GetKestrelGlobalInstance()->BGetForwardedCommandLine( &strCommand ) )
			return "<none>";
		return strCommand.Get();
	}

	CScratchDir m_Home;
	std::string m_strSavedHome;
	// Tells an unset HOME from an empty one, so TearDown can unset it again instead of setting it
	// to "".
	bool m_bHadHome = false;
	std::string m_strEventName;
};

mode_t ModeOf( const std::string &strPath )
{
	struct stat st;
	// lstat does not follow links, so a planted link shows up as S_IFLNK and fails a comparison
	// with S_IFIFO or S_IFREG. A missing path gives 0, which matches neither.
	return lstat( strPath.c_str(), &st ) == 0 ? st.st_mode : 0;
}

bool BIsLowerHex16( const std::string &str )
{
	return str.size() == 16 && str.find_first_not_of( "0123456789abcdef" ) == std::string::npos;
}

void DescendingBytes( void *pubDest, size_t cubDest )
{
	for ( size_t i = 0; i < cubDest; ++i )
		static_cast< uint8_t * >( pubDest )[ i ] = uint8_t( 0xf0 - i );
}

TEST_F( CGlobalInstanceTest, WithoutAnInstanceTheReaderAnswersFalse )
{
	EXPECT_EQ( GetKestrelGlobalInstance(), nullptr );
	CUtlString strOut( "untouched" );
	EXPECT_FALSE( KestrelGlobalInstance_BGetForwardedCommandLine( &strOut ) );
	EXPECT_STREQ( strOut.Get(), "untouched" );
}

TEST_F( CGlobalInstanceTest, FirstStartWritesPidPipeAndToken )
{
	ASSERT_FALSE( BForwardToRunningInstance() );
	EXPECT_EQ( ReadText( DotPath( "kestrel.pid" ) ), std::to_string( getpid() ) + "\n" );
	EXPECT_EQ( ModeOf( DotPath( "kestrel.pipe" ) ), mode_t( S_IFIFO | 0600 ) );
	EXPECT_EQ( ModeOf( DotPath( "kestrel.token" ) ), mode_t( S_IFREG | 0400 ) );
	const std::string strFirst = Token();
	EXPECT_TRUE( BIsLowerHex16( strFirst ) ) << strFirst;

	// A new token replaces the read-only one, and differs from it.
	ASSERT_TRUE( WriteTokenFile() );
	const std::string strSecond = Token();
	EXPECT_TRUE( BIsLowerHex16( strSecond ) ) << strSecond;
	// Both hold 16 random hex digits, that is 64 bits, so a chance match is out of the question in
	// practice.
	EXPECT_NE( strSecond, strFirst );
	EXPECT_EQ( ModeOf( DotPath( "kestrel.token" ) ), mode_t( S_IFREG | 0400 ) );

	CreateKestrelGlobalInstance();
	EXPECT_EQ( Registry_GetDWORDValue( k_ERegistryRootLocalMachine, k_szKey, "KestrelPID" ), uint32_t( getpid() ) );
	EXPECT_EQ( Registry_GetDWORDValue( k_ERegistryRootLocalMachine, k_szKey, "ClientLauncherType" ), 3u );
	DestroyKestrelGlobalInstance();
	EXPECT_EQ( GetKestrelGlobalInstance(), nullptr );
	// Starts at 1 so that the 0 below must come from the registry: the value is still there after
	// the instance is gone, but cleared.
	uint32_t unPid = 1;
	EXPECT_TRUE( Registry_GetDWORD( k_ERegistryRootLocalMachine, k_szKey, "KestrelPID", &unPid ) );
	EXPECT_EQ( unPid, 0u );
}

TEST_F( CGlobalInstanceTest, TokenComesFromTheCryptoRandomSource )
{
	CCrypto::SetRandomSourceForTesting( DescendingBytes );
	const bool bWritten = WriteTokenFile();
	// Restored before the assert, which leaves the function on failure and would keep the fixed
	// bytes in place for later tests.
	CCrypto::SetRandomSourceForTesting( nullptr );
	ASSERT_TRUE( bWritten );
	// Eight bytes counting down from 0xf0 (f0, ef, ee, ed, ec, eb, ea, e9), each written as two
	// digits, high half first.
	EXPECT_EQ( "f0efeeedecebeae9", Token() );
}

TEST_F( CGlobalInstanceTest, StalePidFileMakesThisProcessTheInstance )
{
	const pid_t pidGone = fork();
	// _exit skips the exit handlers and stream flushing the child inherited from the test program.
	if ( pidGone == 0 )
		_exit( 0 );
	// Until it is reaped, the ended child remains as a zombie whose pid still exists; after this
	// the pid names no process.
	ASSERT_EQ( waitpid( pidGone, nullptr, 0 ), pidGone );
	WriteWholeFile( DotPath( "kestrel.pid" ), std::to_string( pidGone ) + "\n" );

	EXPECT_FALSE( BForwardToRunningInstance() );
	EXPECT_EQ( ReadText( DotPath( "kestrel.pid" ) ), std::to_string( getpid() ) + "\n" );
}

TEST_F( CGlobalInstanceTest, SecondStartForwardsItsCommandLine )
{
	BecomeInstance();
	EXPECT_EQ( NextCommand(), "<none>" );

	struct Case
	{
		std::vector< std::string > vecArgs;
		const char *pszForwarded;
	};
	// Without arguments the forwarded line gets -foreground; otherwise each argument is quoted
	// separately, so "a b" stays one argument.
	const Case cases[] = {
		{ {}, "'duduzoziro' -foreground" },
		{ { "-textclient", "a b" }, "'duduzoziro' '-textclient' 'a b'" },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszForwarded );
		CUpdaterCommandLineScope commandLine( c.vecArgs );
		// The pid file names this process, which runs and reads the pipe.
		EXPECT_TRUE( BForwardToRunningInstance() );
		CUtlString strOut;
		ASSERT_TRUE( KestrelGlobalInstance_BGetForwardedCommandLine( &strOut ) );
		EXPECT_STREQ( strOut.Get(), c.pszForwarded );
		// Handing the line out resets the registry values for the next one.
		EXPECT_FALSE( Registry_GetString( k_ERegistryRootLocalMachine, k_szKey, "TempAppCmdLine", &strOut ) );
		EXPECT_EQ( NextCommand(), "<none>" );
	}
}

TEST_F( CGlobalInstanceTest, TwoLinesInOneReadAreHandedOutOneByOne )
{
	BecomeInstance();
	const std::string strToken = Token();
	// Two complete lines and the start of a third arrive in one read.
	WriteToPipe( strToken + " first -a\n" + strToken + " second -b\n" + strToken + " partial" );
	EXPECT_EQ( NextCommand(), "first -a" );
	// Only the second line counts: the first was handed out, and the unfinished third is not
	// queued yet.
	EXPECT_EQ( GetKestrelGlobalInstance()->GetQueuedCountForTesting(), 1 );
	EXPECT_EQ( NextCommand(), "second -b" );
	EXPECT_EQ( NextCommand(), "<none>" );
	// The rest of a line waits for its end.
	WriteToPipe( " -c\n" );
	// The token came with the earlier piece, so the line passes only if both pieces are joined
	// before the check.
	EXPECT_EQ( NextCommand(), "partial -c" );
}

TEST_F( CGlobalInstanceTest, LinesWithoutTheTokenAreDropped )
{
	BecomeInstance();
	const std::string strToken = Token();
	std::string strWrong = strToken;
	// The result is sure to differ, yet keeps the right length and alphabet: a leading 0 becomes
	// 1, anything else becomes 0.
	strWrong[ 0 ] = strWrong[ 0 ] == '0' ? '1' : '0';
	CSpewCapture spew;
	// Five bad lines come first: no token, a wrong one, no space after the token, the token alone,
	// and only its first 8 digits. The good line after them shows that a dropped line does not
	// stop the reading.
	WriteToPipe( "-evil\n" + strWrong + " -evil\n" + strToken + "-evil\n" + strToken + "\n" + strToken.substr( 0, 8 ) + " -evil\n" +
				 strToken + " -good\n" );
	EXPECT_EQ( NextCommand(), "-good" );
	EXPECT_EQ( NextCommand(), "<none>" );
	// One warning for each of the five dropped lines.
	EXPECT_EQ( spew.Spews( SPEW_WARNING ).size(), 5u );
}

TEST_F( CGlobalInstanceTest, OverlongPendingTextIsDropped )
{
	BecomeInstance();
	const std::string strToken = Token();
	CSpewCapture spew;
	// More than 1 MiB without a line end, fed in pieces the pipe can hold.
	const std::string strPiece( 32768, 'x' );
	// The bound is 1114113, just past 34 pieces, so 35 are sent: 1146880 bytes, three pieces over
	// 1 MiB (32 pieces).
	for ( size_t cubSent = 0; cubSent < 1048577 + 2 * 32768; cubSent += strPiece.size() )
	{
		WriteToPipe( strPiece );
		// Drains the pipe after each piece, so that the next non-blocking write finds room.
		GetKestrelGlobalInstance()->ReadCommandsFromPipe();
	}
	// The line end closes off what is left of the x's, so the token stands at the start of a line
	// of its own.
	WriteToPipe( "\n" + strToken + " -after\n" );
	EXPECT_EQ( NextCommand(), "-after" );
	const std::vector< std::string > vecWarnings = spew.Spews( SPEW_WARNING );
	ASSERT_FALSE( vecWarnings.empty() );
	EXPECT_EQ( vecWarnings[ 0 ], "ReadCommandsFromPipe: pending command too large, truncating\n" );
}

TEST_F( CGlobalInstanceTest, PlantedFilesAreReplacedNotFollowed )
{
	const std::string strVictim = m_Home.Path( "victim" );
	const std::string strVictimFifo = m_Home.Path( "victim.fifo" );
	WriteWholeFile( strVictim, "12345\n" );
	ASSERT_EQ( mkfifo( strVictimFifo.c_str(), 0600 ), 0 );
	struct Case
	{
		const char *pszName;
		bool ( *pfnPlant )( const std::string &strTarget, const std::string &strPath );
	};
	const Case cases[] = {
		{ "links to a file", []( const std::string &strTarget, const std::string &strPath ) { return symlink( strTarget.c_str(), strPath.c_str() ) == 0; } },
		{ "links to a fifo", []( const std::string &, const std::string &strPath ) {
			 // Cuts the path back to HOME: "/h/.kestrel/kestrel.pid" gives "/h", and the link then
			 // points to "/h/victim.fifo".
			 return symlink( ( strPath.substr( 0, strPath.rfind( "/.kestrel/" ) ) + "/victim.fifo" ).c_str(), strPath.c_str() ) == 0;
		 } },
		// Opening a fifo that has no writer must not hang the start.
		{ "fifos", []( const std::string &, const std::string &strPath ) { return mkfifo( strPath.c_str(), 0600 ) == 0; } },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszName );
		for ( const char *pchName : { "kestrel.pid", "kestrel.token", "kestrel.pipe" } )
		{
			// Clears what the previous round's start wrote; in the first round there is nothing to
			// remove, so the result is not checked.
			unlink( DotPath( pchName ).c_str() );
			ASSERT_TRUE( c.pfnPlant( strVictim, DotPath( pchName ) ) );
		}

		EXPECT_FALSE( BForwardToRunningInstance() );
		EXPECT_EQ( ReadText( strVictim ), "12345\n" );
		EXPECT_TRUE( S_ISFIFO( ModeOf( strVictimFifo ) ) );
		EXPECT_EQ( ReadText( DotPath( "kestrel.pid" ) ), std::to_string( getpid() ) + "\n" );
		EXPECT_EQ( ModeOf( DotPath( "kestrel.token" ) ), mode_t( S_IFREG | 0400 ) );
		EXPECT_TRUE( BIsLowerHex16( Token() ) );
		EXPECT_EQ( ModeOf( DotPath( "kestrel.pipe" ) ), mode_t( S_IFIFO | 0600 ) );
	}
}

TEST_F( CGlobalInstanceTest, ForwardingGoesOnlyIntoOurOwnPipe )
{
	BecomeInstance();
	// Somebody replaces the pipe with a link to a pipe of their own that has a reader.
	const std::string strOther = m_Home.Path( "other.fifo" );
	ASSERT_EQ( mkfifo( strOther.c_str(), 0600 ), 0 );
	// A non-blocking read end opens without waiting for a writer. With this reader present, a
	// write through the link would succeed, so only refusing the link keeps the text out.
	const int fdOther = open( strOther.c_str(), O_RDONLY | O_NONBLOCK );
	ASSERT_GE( fdOther, 0 );
	ASSERT_EQ( unlink( DotPath( "kestrel.pipe" ).c_str() ), 0 );
	ASSERT_EQ( symlink( strOther.c_str(), DotPath( "kestrel.pipe" ).c_str() ), 0 );

	EXPECT_FALSE( BForwardToRunningInstance() ) << "a linked pipe is not ours: this process takes over instead";
	char rgch[ 64 ];
	// 0 means that no writer has the fifo open, -1 that no data is waiting; only a positive count
	// would mean text arrived.
	EXPECT_LE( read( fdOther, rgch, sizeof( rgch ) ), 0 ) << "nothing was written through the link";
	close( fdOther );
	EXPECT_TRUE( S_ISFIFO( ModeOf( DotPath( "kestrel.pipe" ) ) ) );
}

TEST_F( CGlobalInstanceTest, InstanceOpensOnlyAFifoThisUserOwns )
{
	struct Case
	{
		const char *pszName;
		void ( *pfnPlant )( const std::string &strPipe, const std::string &strHome );
		bool bRootOnly;
	};
	const Case cases[] = {
		{ "a link to a fifo",
		  []( const std::string &strPipe, const std::string &strHome ) {
			  mkfifo( ( strHome + "/elsewhere.fifo" ).c_str(), 0600 );
			  symlink( ( strHome + "/elsewhere.fifo" ).c_str(), strPipe.c_str() );
		  },
		  false },
		{ "a regular file", []( const std::string &strPipe, const std::string & ) { WriteWholeFile( strPipe, "" ); }, false },
		{ "a fifo of another user",
		  []( const std::string &strPipe, const std::string & ) {
			  mkfifo( strPipe.c_str(), 0666 );
			  // Without the change of owner the fifo would still be this user's and not fit the
			  // case, so it is removed.
			  if ( chown( strPipe.c_str(), 65534, 65534 ) != 0 )
				  unlink( strPipe.c_str() );
		  },
		  true },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszName );
		// Giving a file to another user needs privileges that an ordinary user lacks.
		if ( c.bRootOnly && geteuid() != 0 )
			continue;
		unlink( DotPath( "kestrel.pipe" ).c_str() );
		c.pfnPlant( DotPath( "kestrel.pipe" ), m_Home.Dir() );
		CSpewCapture spew;
		// Called without BForwardToRunningInstance, which would replace the planted pipe with a
		// proper one.
		CreateKestrelGlobalInstance();
		// The instance exists all the same, only without a pipe.
		EXPECT_EQ( GetKestrelGlobalInstance()->GetPipeForTesting(), -1 );
		const std::vector< std::string > vecAsserts = spew.Spews( SPEW_ASSERT );
		ASSERT_EQ( vecAsserts.size(), 1u );
		EXPECT_NE( vecAsserts[ 0 ].find( "m_NamedPipe >= 0" ), std::string::npos ) << vecAsserts[ 0 ];
		// Needed in every round: creating over a living instance asserts and keeps the old one.
		DestroyKestrelGlobalInstance();
	}
}

TEST_F( CGlobalInstanceTest, CreatingTwiceAssertsAndKeepsTheFirst )
{
	BecomeInstance();
	CKestrelGlobalInstance *pFirst = GetKestrelGlobalInstance();
	CSpewCapture spew;
	CreateKestrelGlobalInstance();
	EXPECT_EQ( GetKestrelGlobalInstance(), pFirst );
	const std::vector< std::string > vecAsserts = spew.Spews( SPEW_ASSERT );
	ASSERT_EQ( vecAsserts.size(), 1u );
	EXPECT_NE( vecAsserts[ 0 ].find( "!s_pKestrelGlobalInstance" ), std::string::npos );
}

} // namespace
