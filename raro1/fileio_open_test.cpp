#include "raro1/fileio_posix.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <signal.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "raro1/testsupport/filetext.h"
#include "raro1/testsupport/openbeneathforms.h"
#include "raro1/testsupport/scratchdir.h"

namespace
{
const char *s_pszNoBeneath = nullptr;

int OpenFile( const std::string &path, uint32_t access, bool bShared, uint32_t creation, uint32_t ioFlags, int *pFd )
{
	return PosixFileOpen( path.c_str(), access, bShared, creation, ioFlags, pFd, &s_pszNoBeneath );
}

int OpenBeneath( const std::string &path, const std::string &dir, uint32_t creation, int *pFd )
{
	const char *pszDir = dir.c_str();
	return PosixFileOpen( path.c_str(), k_nFileAccessReadWrite, true, creation, 0, pFd, &pszDir );
}

// The status flags the kernel keeps for the descriptor (the "flags:" line of its fdinfo, octal).
int DescriptorFlags( int fd )
{
	std::ifstream in( "/proc/self/fdinfo/" + std::to_string( fd ) );
	std::string key;
	while ( in >> key )
	{
		if ( key == "flags:" )
		{
			std::string value;
			in >> value;
			return int( std::stol( value, nullptr, 8 ) );
		}
	}
	return -1;
}

// Whether another open file description could take the lock right now.
bool CanLock( const std::string &path, int nLock )
{
	int fd = open( path.c_str(), O_RDONLY | O_CLOEXEC );
	if ( fd < 0 )
		return false;
	bool bLocked = flock( fd, nLock | LOCK_NB ) == 0;
	close( fd );
	return bLocked;
}

// Runs util-linux flock in a child that holds a lock on the file until CHolder is released.
class CLockHolder
{
public:
	CLockHolder( const std::string &path, const char *pszMode )
	{
		int toChild[ 2 ], fromChild[ 2 ];
		if ( pipe2( toChild, O_CLOEXEC ) != 0 || pipe2( fromChild, O_CLOEXEC ) != 0 )
			return;
		m_pid = fork();
		if ( m_pid == 0 )
		{
			dup2( toChild[ 0 ], 0 );
			dup2( fromChild[ 1 ], 1 );
			execlp( "flock", "flock", pszMode, path.c_str(), "-c", "echo held; read line", ( char * )nullptr );
			_exit( 127 );
		}
		close( toChild[ 0 ] );
		close( fromChild[ 1 ] );
		m_fdToChild = toChild[ 1 ];
		m_fdFromChild = fromChild[ 0 ];
		char sz[ 8 ] = {};
		m_bHeld = read( m_fdFromChild, sz, 5 ) == 5 && std::string( sz ) == "held\n";
	}
	~CLockHolder() { Release(); }

	bool BHeld() const { return m_bHeld; }
	void Release()
	{
		if ( m_pid <= 0 )
			return;
		close( m_fdToChild ); // end of input lets the child finish and drop the lock
		close( m_fdFromChild );
		int status = 0;
		waitpid( m_pid, &status, 0 );
		m_pid = -1;
	}

private:
	pid_t m_pid = -1;
	int m_fdToChild = -1;
	int m_fdFromChild = -1;
	bool m_bHeld = false;
};

int RunFlockTry( const std::string &path, const char *pszMode )
{
	std::string cmd = std::string( "flock -n " ) + pszMode + " '" + path + "' true";
	int status = system( cmd.c_str() );
	return WIFEXITED( status ) ? WEXITSTATUS( status ) : -1;
}
} // namespace

TEST( PosixFileOpen, AccessAndIoFlagWords )
{
	CScratchDir dir;
	ASSERT_TRUE( dir.IsValid() );
	const std::string path = dir.Path( "f" );
	WriteText( path, "data" );

	struct Case { uint32_t access; uint32_t ioFlags; int nExpected; };
	const Case cases[] = {
		{ k_nFileAccessRead, 0, O_RDONLY },
		{ k_nFileAccessWrite, 0, O_WRONLY },
		{ k_nFileAccessRead | k_nFileAccessWrite, 0, O_WRONLY }, // write without read-write is write-only
		{ k_nFileAccessReadWrite, 0, O_RDWR },
		{ k_nFileAccessWrite | k_nFileAccessReadWrite, 0, O_RDWR },
		{ k_nFileAccessReadWrite | k_nFileAccessAppend, 0, O_RDWR | O_APPEND },
		{ k_nFileAccessRead, k_nFileIONoAccessTime, O_RDONLY | O_NOATIME },
		{ k_nFileAccessRead, k_nFileIOSequential | k_nFileIONoReuse, O_RDONLY },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( testing::Message() << "access " << c.access << " io " << c.ioFlags );
		int fd = -1;
		ASSERT_EQ( 0, OpenFile( path, c.access, false, k_nFileOpenExisting, c.ioFlags, &fd ) );
		const int nFlags = DescriptorFlags( fd );
		EXPECT_EQ( c.nExpected, nFlags & ( O_ACCMODE | O_APPEND | O_NOATIME ) );
		EXPECT_TRUE( nFlags & O_CLOEXEC );
		EXPECT_EQ( 0, PosixFileClose( fd ) );
	}
}

TEST( PosixFileOpen, CreationWord )
{
	CScratchDir dir;
	const std::string path = dir.Path( "f" );
	int fd = 12345;

	EXPECT_EQ( EINVAL, OpenFile( path, k_nFileAccessReadWrite, true, 4, 0, &fd ) );
	EXPECT_EQ( -1, fd );
	EXPECT_EQ( ENOENT, OpenFile( path, k_nFileAccessReadWrite, true, k_nFileOpenExisting, 0, &fd ) );
	EXPECT_EQ( -1, fd );

	const mode_t umaskWas = umask( 022 );
	ASSERT_EQ( 0, OpenFile( path, k_nFileAccessReadWrite, true, k_nFileCreateIfMissing, 0, &fd ) );
	umask( umaskWas );
	struct stat st;
	ASSERT_EQ( 0, fstat( fd, &st ) );
	EXPECT_EQ( 0644u, st.st_mode & 07777 ); // 0666 less the umask: never executable
	ASSERT_EQ( 0, PosixFileWrite( fd, "hello", 5, nullptr ) );
	PosixFileClose( fd );

	ASSERT_EQ( 0, OpenFile( path, k_nFileAccessReadWrite, true, k_nFileCreateIfMissing, 0, &fd ) );
	PosixFileClose( fd );
	EXPECT_EQ( "hello", ReadText( path ) ); // create-when-missing keeps an existing file

	EXPECT_EQ( EEXIST, OpenFile( path, k_nFileAccessReadWrite, true, k_nFileCreateNew, 0, &fd ) );
	EXPECT_EQ( -1, fd );

	ASSERT_EQ( 0, OpenFile( path, k_nFileAccessReadWrite, true, k_nFileCreateAlways, 0, &fd ) );
	PosixFileClose( fd );
	EXPECT_EQ( "", ReadText( path ) );

	ASSERT_EQ( 0, OpenFile( dir.Path( "gone" ), k_nFileAccessReadWrite, true, k_nFileCreateNew, k_nFileIODeleteOnOpen, &fd ) );
	EXPECT_NE( 0, access( dir.Path( "gone" ).c_str(), F_OK ) );
	EXPECT_EQ( 0, PosixFileWrite( fd, "x", 1, nullptr ) ); // the data lives until the close
	PosixFileClose( fd );
}

TEST( PosixFileOpen, LockRules )
{
	CScratchDir dir;
	const std::string path = dir.Path( "f" );
	WriteText( path, "data" );
	int fd = -1;

	// Write-only with a shared lock: the lock is skipped with a line on standard error.
	testing::internal::CaptureStderr();
	ASSERT_EQ( 0, OpenFile( path, k_nFileAccessWrite, true, k_nFileOpenExisting, 0, &fd ) );
	std::string err = testing::internal::GetCapturedStderr();
	EXPECT_NE( std::string::npos, err.find( "flock LOCK_SH requested but file is not opened for reading, ignoring: " + path + "\n" ) ) << err;
	EXPECT_TRUE( CanLock( path, LOCK_EX ) );
	PosixFileClose( fd );

	// Read-only and exclusive: no lock either.
	ASSERT_EQ( 0, OpenFile( path, k_nFileAccessRead, false, k_nFileOpenExisting, 0, &fd ) );
	EXPECT_TRUE( CanLock( path, LOCK_EX ) );
	PosixFileClose( fd );

	// Shared for a reader, exclusive for a writer.
	ASSERT_EQ( 0, OpenFile( path, k_nFileAccessRead, true, k_nFileOpenExisting, 0, &fd ) );
	EXPECT_TRUE( CanLock( path, LOCK_SH ) );
	EXPECT_FALSE( CanLock( path, LOCK_EX ) );

	// An exclusive open against the held shared lock fails at once.
	int fd2 = 12345;
	testing::internal::CaptureStderr();
	EXPECT_EQ( EWOULDBLOCK, OpenFile( path, k_nFileAccessReadWrite, false, k_nFileOpenExisting, 0, &fd2 ) );
	err = testing::internal::GetCapturedStderr();
	EXPECT_EQ( -1, fd2 );
	EXPECT_EQ( "flock " + path + " LOCK_EX failed. errno = 11", err );
	PosixFileClose( fd );

	ASSERT_EQ( 0, OpenFile( path, k_nFileAccessReadWrite, false, k_nFileOpenExisting, 0, &fd ) );
	EXPECT_FALSE( CanLock( path, LOCK_SH ) );
	PosixFileClose( fd );
}

TEST( PosixFileOpen, LocksAcrossProcesses )
{
	CScratchDir dir;
	const std::string path = dir.Path( "f" );
	WriteText( path, "data" );
	int fd = -1;

	{
		CLockHolder holder( path, "-s" );
		ASSERT_TRUE( holder.BHeld() );
		testing::internal::CaptureStderr();
		EXPECT_EQ( EWOULDBLOCK, OpenFile( path, k_nFileAccessReadWrite, false, k_nFileOpenExisting, 0, &fd ) );
		std::string err = testing::internal::GetCapturedStderr();
		EXPECT_NE( std::string::npos, err.find( "LOCK_EX failed. errno = 11" ) ) << err;
		EXPECT_EQ( -1, fd );
		ASSERT_EQ( 0, OpenFile( path, k_nFileAccessRead, true, k_nFileOpenExisting, 0, &fd ) ); // shared with shared
		PosixFileClose( fd );
		holder.Release();
		ASSERT_EQ( 0, OpenFile( path, k_nFileAccessReadWrite, false, k_nFileOpenExisting, 0, &fd ) );
		PosixFileClose( fd );
	}

	// And the other way round: our shared lock keeps another process's exclusive lock out.
	ASSERT_EQ( 0, OpenFile( path, k_nFileAccessReadWrite, true, k_nFileOpenExisting, 0, &fd ) );
	EXPECT_EQ( 1, RunFlockTry( path, "-x" ) );
	EXPECT_EQ( 0, RunFlockTry( path, "-s" ) );
	PosixFileClose( fd );
	EXPECT_EQ( 0, RunFlockTry( path, "-x" ) );
}

// Under both forms of the confined open: openat2, and the walk used where the kernel has none.
TEST( PosixFileOpen, BeneathDirectoryIsEnforced )
{
	for ( const OpenBeneathForm_t &form : k_rgOpenBeneathForms )
	{
		SCOPED_TRACE( form.m_pszName );
		COpenBeneathFormScope scope( form );
		CScratchDir dir;
		const std::string inside = dir.Path( "inside" );
		const std::string outside = dir.Path( "outside" );
		ASSERT_EQ( 0, mkdir( inside.c_str(), 0777 ) );
		ASSERT_EQ( 0, mkdir( outside.c_str(), 0777 ) );
		WriteText( outside + "/secret", "keep" );
		ASSERT_EQ( 0, symlink( outside.c_str(), ( inside + "/link" ).c_str() ) );
		ASSERT_EQ( 0, symlink( ( outside + "/secret" ).c_str(), ( inside + "/filelink" ).c_str() ) );
		ASSERT_EQ( 0, mkdir( ( inside + "/sub" ).c_str(), 0777 ) );
		ASSERT_EQ( 0, symlink( "sub", ( inside + "/sublink" ).c_str() ) ); // stays inside

		int fd = -1;
		ASSERT_EQ( 0, OpenBeneath( inside + "/sub/new.txt", inside, k_nFileCreateAlways, &fd ) );
		EXPECT_EQ( 0, PosixFileWrite( fd, "ok", 2, nullptr ) );
		PosixFileClose( fd );
		EXPECT_EQ( "ok", ReadText( inside + "/sub/new.txt" ) );
		ASSERT_EQ( 0, OpenBeneath( inside + "/sub/../sub/new.txt", inside + "/", k_nFileOpenExisting, &fd ) );
		PosixFileClose( fd );

		struct Case { std::string path; int nErr; };
		const Case cases[] = {
			{ inside + "/../outside/secret", EXDEV },  // ".." leaves the directory
			{ inside + "/link/secret", ELOOP },        // a directory link out of it
			{ inside + "/filelink", ELOOP },           // a file link out of it
			{ outside + "/secret", EXDEV },            // plainly elsewhere
			{ inside + "x/secret", EXDEV },            // a sibling that merely shares the prefix
			{ inside + "/sublink/new.txt", ELOOP },    // even a link that stays inside is not followed
		};
		for ( const Case &c : cases )
		{
			SCOPED_TRACE( c.path );
			fd = 12345;
			EXPECT_EQ( c.nErr, OpenBeneath( c.path, inside, k_nFileCreateAlways, &fd ) );
			EXPECT_EQ( -1, fd );
		}
		EXPECT_EQ( "keep", ReadText( outside + "/secret" ) ); // nothing was truncated through a link

		// A relative confinement directory is resolved like the path.
		char szCwd[ 4096 ];
		ASSERT_NE( nullptr, getcwd( szCwd, sizeof( szCwd ) ) );
		ASSERT_EQ( 0, chdir( dir.Dir().c_str() ) );
		EXPECT_EQ( 0, OpenBeneath( "inside/sub/new.txt", "inside", k_nFileOpenExisting, &fd ) );
		PosixFileClose( fd );
		EXPECT_EQ( EXDEV, OpenBeneath( "outside/secret", "inside", k_nFileOpenExisting, &fd ) );
		ASSERT_EQ( 0, chdir( szCwd ) );

		// Without a confinement directory nothing is confined.
		EXPECT_EQ( 0, OpenFile( inside + "/filelink", k_nFileAccessRead, true, k_nFileOpenExisting, 0, &fd ) );
		PosixFileClose( fd );
		const char *pszEmpty = "";
		EXPECT_EQ( 0, PosixFileOpen( ( inside + "/filelink" ).c_str(), k_nFileAccessRead, true, 0, 0, &fd, &pszEmpty ) );
		PosixFileClose( fd );
	}
}
