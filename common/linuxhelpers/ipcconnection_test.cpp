/*
 * Checks the lookup of a connection's other end in two ways. One test forks a real process that
 * connects back to a listener and lets the installed lsof find it. The fixture's tests put a fake
 * lsof in the search list, feed it output and an exit status through environment variables, and
 * learn from a marker file that it ran and with which arguments. Answers are judged by the result,
 * the pid and the captured spews. Path overrides last beyond a single test, so the fixture resets
 * them at the end of each.
 */
#include "common/linuxhelpers/ipcconnection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/environmenthelpers/testsupport/childoutput.h"
#include "common/linuxhelpers/platformfacts.h"
#include "raro1/testsupport/fakeprogram.h"
#include "raro1/testsupport/filetext.h"
#include "raro1/testsupport/scopedenv.h"
#include "raro1/testsupport/scratchdir.h"
#include "zuza0/testsupport/spewcapture.h"

namespace
{
constexpr EOutsidePath k_rgeLsofPaths[] = { k_EOutsidePathLsofUsrSbin, k_EOutsidePathLsofUsrBin, k_EOutsidePathLsofSbin, k_EOutsidePathLsofBin };

CIPAndPort LoopbackV4( uint16_t usPort )
{
	CIPAndPort addr;
	addr.m_usType = k_EIPTypeV4;
	addr.m_unIPv4 = 0x7F000001;
	addr.m_usPort = usPort;
	return addr;
}

CIPAndPort LoopbackV6( uint16_t usPort )
{
	CIPAndPort addr;
	addr.m_usType = k_EIPTypeV6;
	// Setting the last of the sixteen bytes gives ::1, given that a new CIPAndPort starts with the
	// others zero.
	addr.m_rgubIPv6[ 15 ] = 1;
	addr.m_usPort = usPort;
	return addr;
}

// lsof's field output for one process with one connection whose local end has the port.
std::string LsofEntry( int nPid, int nParentPid, int nUid, int nLocalPort, int nRemotePort )
{
	return "p" + std::to_string( nPid ) + "\\nR" + std::to_string( nParentPid ) + "\\nu" + std::to_string( nUid ) + "\\nf7\\nn127.0.0.1:"
		+ std::to_string( nLocalPort ) + "->127.0.0.1:" + std::to_string( nRemotePort ) + "\\n";
}

// The fake lsof stands first in the search list; the others point nowhere.
class IPCConnectionFake : public testing::Test
{
protected:
	void SetUp() override
	{
		ASSERT_TRUE( m_dir.IsValid() );
		m_strFake = m_dir.Path( "lsof" );
		m_strMarker = m_dir.Path( "marker" );
		m_strMissing = m_dir.Path( "missing" );
		ASSERT_TRUE( InstallFakeProgram( KESTREL_TESTDATA_DIR "/fakeprinter.sh", m_strFake, 0755 ) );
		for ( EOutsidePath ePath : k_rgeLsofPaths )
			SetOutsidePathForTesting( ePath, m_strMissing.c_str() );
		// Has to follow the loop, which points this entry at the missing file too. It is the last
		// one searched, so the three missing ones are passed over on the way.
		SetOutsidePathForTesting( k_EOutsidePathLsofBin, m_strFake.c_str() );
	}
	void TearDown() override { ResetPlatformFactsForTesting(); }

	CScratchDir m_dir;
	std::string m_strFake;
	std::string m_strMarker;
	std::string m_strMissing;
	CSpewCapture m_spew;
};

// A working directory for the life of a scope.
class CScopedWorkingDir
{
public:
	explicit CScopedWorkingDir( const std::string &strDir )
	{
		char sz[ 4096 ];
		m_bValid = getcwd( sz, sizeof( sz ) ) != nullptr;
		m_strPrevious = m_bValid ? sz : "";
		// True only when the old directory is known and the change succeeded, so the destructor
		// goes back only from a directory really entered.
		m_bValid = m_bValid && chdir( strDir.c_str() ) == 0;
	}
	~CScopedWorkingDir()
	{
		if ( m_bValid && chdir( m_strPrevious.c_str() ) != 0 )
			ADD_FAILURE() << "cannot return to " << m_strPrevious;
	}
	bool IsValid() const { return m_bValid; }

private:
	std::string m_strPrevious;
	bool m_bValid = false;
};

// A listening socket on 127.0.0.1 at a port chosen by the system.
class CLoopbackListener
{
public:
	// Port 0 in bind makes the system choose a port, which getsockname then reads. A failure at
	// any step leaves Port() at 0.
	CLoopbackListener()
	{
		m_fd = socket( AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0 );
		sockaddr_in addr = {};
		addr.sin_family = AF_INET;
		addr.sin_addr.s_addr = htonl( INADDR_LOOPBACK );
		socklen_t cub = sizeof( addr );
		if ( m_fd < 0 || bind( m_fd, reinterpret_cast< sockaddr * >( &addr ), sizeof( addr ) ) != 0 || listen( m_fd, 4 ) != 0
			 || getsockname( m_fd, reinterpret_cast< sockaddr * >( &addr ), &cub ) != 0 )
			return;
		m_usPort = ntohs( addr.sin_port );
	}
	~CLoopbackListener()
	{
		if ( m_fd >= 0 )
			close( m_fd );
	}
	CLoopbackListener( const CLoopbackListener & ) = delete;
	CLoopbackListener &operator=( const CLoopbackListener & ) = delete;

	uint16_t Port() const { return m_usPort; }
	// Accepts one connection and answers the peer's port, 0 on failure.
	uint16_t AcceptPeerPort( int *pfdAccepted ) const
	{
		sockaddr_in peer = {};
		socklen_t cub = sizeof( peer );
		*pfdAccepted = accept( m_fd, reinterpret_cast< sockaddr * >( &peer ), &cub );
		// The caller owns and closes the accepted descriptor. The peer's port is the remote port
		// of our end, the one to ask lsof about.
		return *pfdAccepted < 0 ? 0 : ntohs( peer.sin_port );
	}

private:
	int m_fd = -1;
	uint16_t m_usPort = 0;
};

// In a forked child: connects to the port, reports the pid that holds the connection through
// fdReport, then waits until fdWait reaches its end. With bGrandchild the connection is made and
// held by a child of the child.
[[noreturn]] void HoldConnection( uint16_t usPort, bool bGrandchild, int fdReport, int fdWait )
{
	if ( bGrandchild )
	{
		const pid_t pidGrandchild = fork();
		// Taken by the middle process, and also when fork fails. The middle process waits, so the
		// grandchild keeps it as its parent.
		if ( pidGrandchild != 0 )
		{
			int nStatus = 0;
			waitpid( pidGrandchild, &nStatus, 0 );
			// _exit skips exit handlers and the flushing of stdio buffers copied from the test
			// process.
			_exit( 0 );
		}
	}
	const int fd = socket( AF_INET, SOCK_STREAM, 0 );
	sockaddr_in addr = {};
	addr.sin_family = AF_INET;
	addr.sin_addr.s_addr = htonl( INADDR_LOOPBACK );
	addr.sin_port = htons( usPort );
	if ( fd < 0 || connect( fd, reinterpret_cast< sockaddr * >( &addr ), sizeof( addr ) ) != 0 )
		_exit( 1 );
	const pid_t pidSelf = getpid();
	// Sent after connect, so a received pid means that the connection exists.
	if ( write( fdReport, &pidSelf, sizeof( pidSelf ) ) != sizeof( pidSelf ) )
		_exit( 1 );
	char ch;
	while ( read( fdWait, &ch, 1 ) > 0 )
		;
	_exit( 0 );
}
} // namespace

// The connection's two ends lie in different processes: the test accepts, the forked process
// connects. A direct child trips the leak assertion and gives pid 0; a grandchild has another
// parent and is reported by its pid.
TEST( IPCConnection, RealLsofFindsTheHolderOfTheOtherEnd )
{
	struct Case
	{
		const char *pszName;
		bool bGrandchild;
	};
	const Case cases[] = {
		{ "a child of ours: a leaked descriptor", false },
		{ "a grandchild: its pid", true },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszName );
		CLoopbackListener listener;
		ASSERT_NE( listener.Port(), 0 );
		int rgfdReport[ 2 ], rgfdWait[ 2 ];
		ASSERT_EQ( pipe( rgfdReport ), 0 );
		ASSERT_EQ( pipe( rgfdWait ), 0 );
		// Empties the stdio buffers before fork, so that the child has no copy of pending output.
		fflush( nullptr );
		const pid_t pidChild = fork();
		ASSERT_GE( pidChild, 0 );
		if ( pidChild == 0 )
		{
			close( rgfdReport[ 0 ] );
			// If the child kept this write end, its own read would never reach the end.
			close( rgfdWait[ 1 ] );
			HoldConnection( listener.Port(), c.bGrandchild, rgfdReport[ 1 ], rgfdWait[ 0 ] );
		}
		// With this end closed here, a child that dies before reporting makes the read below
		// return 0 instead of blocking.
		close( rgfdReport[ 1 ] );
		close( rgfdWait[ 0 ] );
		int fdAccepted = -1;
		const uint16_t usPeerPort = listener.AcceptPeerPort( &fdAccepted );
		pid_t pidHolder = 0;
		const bool bReported = read( rgfdReport[ 0 ], &pidHolder, sizeof( pidHolder ) ) == sizeof( pidHolder );

		int nPid = -1;
		bool bResult = false;
		int nLeaks = 0;
		{
			CSpewCapture spew;
			bResult = GetIPCConnectionDetails( LoopbackV4( usPeerPort ), &nPid );
			nLeaks = spew.Count( "Detected leaked fd" );
		}
		// Must come before waitpid: closing the write end is what lets the holder exit, and
		// waiting first would hang.
		close( rgfdWait[ 1 ] );
		close( rgfdReport[ 0 ] );
		if ( fdAccepted >= 0 )
			close( fdAccepted );
		int nStatus = 0;
		waitpid( pidChild, &nStatus, 0 );

		// Checks come after the clean-up, since a failed ASSERT returns at once and would leave
		// the child and descriptors behind.
		ASSERT_NE( usPeerPort, 0 );
		ASSERT_TRUE( bReported );
		EXPECT_TRUE( bResult );
		if ( c.bGrandchild )
		{
			EXPECT_NE( pidHolder, pidChild );
			EXPECT_EQ( nPid, pidHolder );
			EXPECT_EQ( nLeaks, 0 );
		}
		else
		{
			EXPECT_EQ( pidHolder, pidChild );
			EXPECT_EQ( nPid, 0 );
			EXPECT_EQ( nLeaks, 1 );
		}
		EXPECT_TRUE( WIFEXITED( nStatus ) && WEXITSTATUS( nStatus ) == 0 );
	}
}

TEST( IPCConnection, InvalidAddressOrPortRunsNothing )
{
	CIPAndPort unspecified = LoopbackV4( 80 );
	unspecified.m_unIPv4 = 0;
	const CIPAndPort rgAddresses[] = { LoopbackV4( 0 ), unspecified };
	for ( const CIPAndPort &addr : rgAddresses )
	{
		CSpewCapture spew;
		int nPid = -1;
		EXPECT_FALSE( GetIPCConnectionDetails( addr, &nPid ) );
		EXPECT_EQ( nPid, 0 );
		EXPECT_EQ( spew.Count( "Error: GetIPCConnectionDetails: invalid address" ), 1 );
		// The command line, which contains "lsof", is spewed before the run, so its absence shows
		// an early return.
		EXPECT_EQ( spew.Count( "lsof" ), 0 ) << "nothing ran";
	}
}

TEST_F( IPCConnectionFake, AddressReachesLsofAsOneLiteralArgument )
{
	// As shell text "TCP@[::1]:80" is a pattern that matches this file's name.
	WriteText( m_dir.Path( "TCP@1:80" ), "" );
	// The matching file must stand in the working directory for a shell to expand the pattern to
	// it; unexpanded text in the marker shows that no shell took part.
	CScopedWorkingDir cwd( m_dir.Dir() );
	ASSERT_TRUE( cwd.IsValid() );
	CScopedEnv marker( "KESTREL_FAKE_MARKER", m_strMarker.c_str() );
	int nPid = -1;
	GetIPCConnectionDetails( LoopbackV6( 80 ), &nPid );
	EXPECT_EQ( SplitNulRecords( ReadText( m_strMarker ) ), ( std::vector< std::string >{ "-P", "-F", "upnR", "-i", "TCP@[::1]:80" } ) );
	EXPECT_EQ( m_spew.Count( "GetIPCConnectionDetails: " + m_strFake + " -P -F upnR -i TCP@[::1]:80" ), 1 );
}

TEST_F( IPCConnectionFake, OutputDecidesTheAnswer )
{
	const int nUid = int( getuid() );
	const int nSelf = int( getpid() );
	struct Case
	{
		const char *pszName;
		std::string strOutput;
		const char *pszExit;
		bool bExpected;
		int nPid;
		const char *pszWarning; // null: none expected
	};
	// In the first row the test's own entry has local port 5000, not 80, so 4321 from the second
	// entry is the answer. In the next row 4321 is already stored when user nUid + 1 stops the
	// reading; 4444 is not reached.
	const Case cases[] = {
		{ "the holder", LsofEntry( nSelf, 1, nUid, 5000, 80 ) + LsofEntry( 4321, 1, nUid, 80, 5000 ), "0", true, 4321, nullptr },
		{ "another user's entry after a good one stops with false",
			LsofEntry( 4321, 1, nUid, 80, 5000 ) + LsofEntry( 999, 1, nUid + 1, 80, 6000 ) + LsofEntry( 4444, 1, nUid, 80, 5000 ), "0", false,
			4321, nullptr },
		{ "another user's entry first", LsofEntry( 999, 1, nUid + 1, 80, 5000 ) + LsofEntry( 4321, 1, nUid, 80, 5000 ), "0", false, 0, nullptr },
		{ "nothing printed", "", "1", false, 0, "GetIPCConnectionDetails: command failed: 1\n" },
		{ "short lines only", "p\\n\\nx\\n", "0", false, 0, nullptr },
		{ "lines that are not connections still count", "p12\\nf3\\n", "0", true, 0, nullptr },
		{ "a failed run does not change the answer", LsofEntry( 4321, 1, nUid, 80, 5000 ), "2", true, 4321,
			"GetIPCConnectionDetails: command failed: 2\n" },
		{ "IPv6 names", "p77\\nR1\\nu" + std::to_string( nUid ) + "\\nn[::1]:5000->[::1]:80\\n", "0", true, 0, nullptr },
		{ "IPv6 holder", "p77\\nR1\\nu" + std::to_string( nUid ) + "\\nn[::1]:80->[::1]:5000\\n", "0", true, 77, nullptr },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszName );
		CScopedEnv output( "KESTREL_FAKE_OUTPUT", c.strOutput.c_str() );
		CScopedEnv exitStatus( "KESTREL_FAKE_EXIT", c.pszExit );
		CSpewCapture spew;
		int nPid = -1;
		EXPECT_EQ( GetIPCConnectionDetails( LoopbackV4( 80 ), &nPid ), c.bExpected );
		EXPECT_EQ( nPid, c.nPid );
		if ( c.pszWarning )
		{
			EXPECT_EQ( spew.Count( c.pszWarning ), 1 );
		}
		EXPECT_EQ( spew.Count( "Detected leaked fd" ), 0 );
	}
}

TEST_F( IPCConnectionFake, LeakedDescriptorOfAChild )
{
	// The parent pid is this process's, so the port match counts as a leak; the result stays true
	// but no pid is stored.
	const std::string strOutput = LsofEntry( 4321, int( getpid() ), int( getuid() ), 80, 5000 );
	CScopedEnv output( "KESTREL_FAKE_OUTPUT", strOutput.c_str() );
	int nPid = -1;
	EXPECT_TRUE( GetIPCConnectionDetails( LoopbackV4( 80 ), &nPid ) );
	EXPECT_EQ( nPid, 0 );
	EXPECT_EQ( m_spew.Count( "Detected leaked fd" ), 1 );
}

TEST_F( IPCConnectionFake, MalformedNamesWarnAndAssertOncePerProcess )
{
	const std::string strUid = std::to_string( getuid() );
	// Three malformed names: no arrow, nothing but a colon before the arrow, and a service name
	// for a port. None yields a port above 0, so the conditions for each assertion hold.
	const std::string strOutput = "p1\\nR1\\nu" + strUid + "\\nnlocalhost:5000\\nn:->x:1\\nnlocalhost:http->x:80\\n";
	CScopedEnv output( "KESTREL_FAKE_OUTPUT", strOutput.c_str() );
	for ( int nCall = 0; nCall < 2; ++nCall )
	{
		SCOPED_TRACE( nCall );
		CSpewCapture spew;
		int nPid = -1;
		EXPECT_TRUE( GetIPCConnectionDetails( LoopbackV4( 80 ), &nPid ) );
		EXPECT_EQ( nPid, 0 );
		EXPECT_EQ( spew.Count( "Warning: GetIPCConnectionDetails: unexpected number of address fields" ), 1 );
		EXPECT_EQ( spew.Count( "Error: GetIPCConnectionDetails: empty address field" ), 1 );
		// The flags live as long as the process, so this needs no earlier test to have tripped
		// them.
		const int nAsserts = nCall == 0 ? 1 : 0;
		EXPECT_EQ( spew.Count( "lsof reported an unexpected address: nlocalhost:5000" ), nAsserts );
		EXPECT_EQ( spew.Count( "lsof reported an empty address field" ), nAsserts );
		EXPECT_EQ( spew.Count( "Failed to parse lsof source port" ), nAsserts );
		EXPECT_EQ( spew.Count( "GetIPCConnectionDetails: nlocalhost:5000" ), 1 ) << "every line is spewed";
	}
}

TEST_F( IPCConnectionFake, SearchListThenPath )
{
	CScopedEnv marker( "KESTREL_FAKE_MARKER", m_strMarker.c_str() );
	// A directory with an execute bit is passed over.
	SetOutsidePathForTesting( k_EOutsidePathLsofUsrSbin, m_dir.Dir().c_str() );
	int nPid = -1;
	GetIPCConnectionDetails( LoopbackV4( 80 ), &nPid );
	EXPECT_TRUE( Exists( m_strMarker ) );
	EXPECT_EQ( m_spew.Count( "lsof is required" ), 0 );

	// None in the list: PATH decides, silently when it has one.
	SetOutsidePathForTesting( k_EOutsidePathLsofBin, m_strMissing.c_str() );
	// Removed so that the marker can only come from the next run.
	remove( m_strMarker.c_str() );
	{
		const std::string strPath = m_dir.Dir() + ":/nonexistent";
		CScopedEnv path( "PATH", strPath.c_str() );
		GetIPCConnectionDetails( LoopbackV4( 80 ), &nPid );
	}
	EXPECT_TRUE( Exists( m_strMarker ) );
	EXPECT_EQ( m_spew.Count( "lsof is required" ), 0 );

	remove( m_strMarker.c_str() );
	{
		CScopedEnv path( "PATH", "/nonexistent" );
		EXPECT_FALSE( GetIPCConnectionDetails( LoopbackV4( 80 ), &nPid ) );
	}
	EXPECT_FALSE( Exists( m_strMarker ) );
	EXPECT_EQ( m_spew.Count( "Warning: GetIPCConnectionDetails: lsof is required to run kestrel and it may not be available - please install" ), 1 );
	EXPECT_EQ( m_spew.Count( "Error: GetIPCConnectionDetails: popen failed" ), 1 );
}
