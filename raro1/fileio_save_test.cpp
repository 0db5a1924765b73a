/*
 * Checks the whole-buffer saves on real files: in place, through a temporary renamed over the
 * target, and from several buffers. Some failures are provoked for real, with a held lock, a
 * file-size limit or a directory as target, others by faults injected into the replacement steps.
 * Swapping the random source makes the temporary's name predictable, so tests can occupy it
 * beforehand. Failed saves are judged by such things as the target's old text, errno and the
 * number of directory entries. The umask, the size limit, the hooks and the random source are
 * process-wide and are put back after use.
 */
#include "raro1/fileio_save.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <string>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "raro1/fileio_hooks.h"
#include "raro1/fileio_internal.h"
#include "raro1/fileio_path.h"
#include "raro1/filereplace.h"
#include "raro1/testsupport/assertcapture.h"
#include "raro1/testsupport/filetext.h"
#include "raro1/testsupport/replacementfault.h"
#include "raro1/testsupport/scratchdir.h"

namespace
{
void FillBuffer( CUtlBuffer &buf, const std::string &text )
{
	buf.Put( text.data(), int( text.size() ) );
}

// Limits the size of files this process may write, so a save fails part-way as on a full disk.
class CFileSizeLimit
{
public:
	// SIGXFSZ is ignored before the limit drops, because its default action ends the process;
	// ignored, the write fails with EFBIG instead.
	explicit CFileSizeLimit( rlim_t cub )
	{
		m_pfnPrevious = signal( SIGXFSZ, SIG_IGN );
		getrlimit( RLIMIT_FSIZE, &m_previous );
		rlimit limit = m_previous;
		// Lowering the soft limit alone leaves the hard one in place, so the destructor can raise
		// it again without privileges.
		limit.rlim_cur = cub;
		setrlimit( RLIMIT_FSIZE, &limit );
	}
	~CFileSizeLimit()
	{
		// The limit goes back first, so no write can meet it once the signal is no longer ignored.
		setrlimit( RLIMIT_FSIZE, &m_previous );
		signal( SIGXFSZ, m_pfnPrevious );
	}

private:
	rlimit m_previous;
	sighandler_t m_pfnPrevious;
};

uint32_t s_unNextRandom = 0;
uint32_t CountingRandom()
{
	return s_unNextRandom++;
}
uint32_t FixedRandom()
{
	return 7;
}

class SaveBuffer : public ::testing::Test
{
protected:
	void SetUp() override { ASSERT_TRUE( m_dir.IsValid() ); }
	// Null makes the name code draw real random numbers again; a leftover generator would steer
	// the names in later tests.
	void TearDown() override { SetTemporaryNameRandomForTesting( nullptr ); }
	std::string Path( const std::string &name ) const { return m_dir.Path( name ); }
	CScratchDir m_dir;
};

TEST_F( SaveBuffer, InPlace )
{
	CUtlBuffer buf;
	FillBuffer( buf, "new contents" );
	const std::string path = Path( "a/b/file" );
	// The umask is process-wide, so it is changed for this one call and restored before any check.
	const mode_t umaskWas = umask( 027 );
	EXPECT_TRUE( BSaveBufferToFile( buf, path.c_str(), 0 ) );
	umask( umaskWas );
	EXPECT_EQ( "new contents", ReadText( path ) );
	struct stat st;
	ASSERT_EQ( 0, stat( path.c_str(), &st ) );
	EXPECT_EQ( 0640u, st.st_mode & 07777 ); // 0666 less the umask

	CUtlBuffer shorter;
	FillBuffer( shorter, "short" );
	// With the lock flag the file is emptied by ftruncate after the lock instead of by O_TRUNC;
	// without that step the old twelve bytes would show through as "shortontents".
	EXPECT_TRUE( BSaveBufferToFile( shorter, path.c_str(), k_EFileIOFlushImmediately | k_EFileIOLockExclusive ) );
	EXPECT_EQ( "short", ReadText( path ) );

	CUtlBuffer empty;
	EXPECT_TRUE( BSaveBufferToFile( empty, path.c_str(), 0 ) );
	EXPECT_EQ( "", ReadText( path ) );
	EXPECT_FALSE( BSaveBufferToFile( buf, Path( "a" ).c_str(), 0 ) ); // a directory
}

TEST_F( SaveBuffer, NewFilesTakeTheModeAskedForAndOldOnesKeepTheirs )
{
	CUtlBuffer buf;
	FillBuffer( buf, "private" );
	const std::string path = Path( "private" );
	ASSERT_TRUE( BSaveBufferToFile( buf, path.c_str(), 0, 0600 ) );
	struct stat st;
	ASSERT_EQ( 0, stat( path.c_str(), &st ) );
	EXPECT_EQ( 0600u, st.st_mode & 07777 );

	const std::string shared = Path( "shared" );
	WriteText( shared, "old" );
	// The chmod fixes the old bits whatever the umask was. The mode given to open counts just when
	// it creates the file, so 0600 does not touch them.
	ASSERT_EQ( 0, chmod( shared.c_str(), 0644 ) );
	ASSERT_TRUE( BSaveBufferToFile( buf, shared.c_str(), 0, 0600 ) );
	ASSERT_EQ( 0, stat( shared.c_str(), &st ) );
	EXPECT_EQ( 0644u, st.st_mode & 07777 );
	EXPECT_EQ( "private", ReadText( shared ) );
}

TEST_F( SaveBuffer, RefusedLockLeavesTheFileAlone )
{
	const std::string path = Path( "locked" );
	WriteText( path, "held by someone else" );
	int fd = open( path.c_str(), O_RDONLY | O_CLOEXEC );
	ASSERT_GE( fd, 0 );
	// flock locks belong to the open file description, so this shared lock blocks the save's
	// exclusive one even within one process.
	ASSERT_EQ( 0, flock( fd, LOCK_SH ) );

	CUtlBuffer buf;
	FillBuffer( buf, "mine" );
	testing::internal::CaptureStderr();
	EXPECT_FALSE( BSaveBufferToFile( buf, path.c_str(), k_EFileIOLockExclusive ) );
	const std::string err = testing::internal::GetCapturedStderr();
	EXPECT_EQ( "flock LOCK_EX " + path + " failed, errno = 11\n", err );
	EXPECT_EQ( "held by someone else", ReadText( path ) );
	close( fd );
}

TEST_F( SaveBuffer, WithTemporaryReplacesTheTarget )
{
	const std::string path = Path( "state.vdf" );
	WriteText( path, "old" );
	CUtlBuffer buf;
	FillBuffer( buf, "new state" );
	EXPECT_TRUE( BSaveBufferToFileWithTemporary( buf, path.c_str(), k_EFileIOFlushImmediately ) );
	EXPECT_EQ( "new state", ReadText( path ) );
	EXPECT_EQ( 1, CountEntries( m_dir.Dir() ) ); // no temporary left behind

	EXPECT_TRUE( BSaveBufferToFileWithTemporary( buf, Path( "fresh/dir/state" ).c_str(), k_EFileIOFlushImmediately ) );
	EXPECT_EQ( "new state", ReadText( Path( "fresh/dir/state" ) ) );

	// A buffer that was never filled has Size() 0 and is refused, like a missing path, before the
	// target is touched.
	CUtlBuffer unallocated;
	EXPECT_FALSE( BSaveBufferToFileWithTemporary( unallocated, path.c_str(), k_EFileIOFlushImmediately ) );
	EXPECT_FALSE( BSaveBufferToFileWithTemporary( buf, "", k_EFileIOFlushImmediately ) );
	EXPECT_FALSE( BSaveBufferToFileWithTemporary( buf, nullptr, k_EFileIOFlushImmediately ) );
}

// A durable save with an exact mode gives the file those bits whatever the umask, over an old file of
// other bits too, and leaves nothing beside it.
TEST_F( SaveBuffer, WithTemporaryAndAnExactModeTheFileHasThoseBitsWhateverTheUmask )
{
	const std::string path = Path( "installed" );
	// Masked by 077, 0644 would come out as 0600, and by 027 as 0640. The last round has no mask
	// but an old file at 0600, whose bits must not carry over.
	for ( const mode_t nUmask : { mode_t( 077 ), mode_t( 027 ), mode_t( 0 ) } )
	{
		SCOPED_TRACE( "umask " + std::to_string( nUmask ) );
		const bool bOld = nUmask == 0;
		if ( bOld )
		{
			WriteText( path, "old" );
			ASSERT_EQ( 0, chmod( path.c_str(), 0600 ) );
		}
		CUtlBuffer buf;
		FillBuffer( buf, "record" );
		const mode_t umaskWas = umask( nUmask );
		const bool bSaved = BSaveBufferToFileWithTemporaryExactMode( buf, path.c_str(), k_EFileIOFlushImmediately, 0644 );
		// Restored ahead of the ASSERT, which would leave the test with the mask still changed.
		umask( umaskWas );
		ASSERT_TRUE( bSaved );
		struct stat st;
		ASSERT_EQ( 0, stat( path.c_str(), &st ) );
		EXPECT_EQ( 0644u, st.st_mode & 07777 );
		EXPECT_EQ( "record", ReadText( path ) );
		EXPECT_EQ( 1, CountEntries( m_dir.Dir() ) );
		ASSERT_EQ( 0, unlink( path.c_str() ) );
	}
}

TEST_F( SaveBuffer, WithTemporarySyncsTheDirectoryAfterTheRename )
{
	// Every close is announced first, so the hook sees which descriptors the save opened: the
	// temporary, then the directory that received the rename.
	static std::string s_strClosed;
	// The hook is a plain function pointer, so the lambda cannot capture and the string has to be
	// static; it is cleared because it outlives one run of the test.
	s_strClosed.clear();
	ResetFioAsyncHooksForTesting();
	SetFioAsyncFinalizeHook( []( int fd, int ) {
		struct stat st;
		if ( fstat( fd, &st ) == 0 )
			s_strClosed += S_ISDIR( st.st_mode ) ? 'd' : 'f';
	} );
	CUtlBuffer buf;
	FillBuffer( buf, "state" );
	EXPECT_TRUE( BSaveBufferToFileWithTemporary( buf, Path( "state" ).c_str(), k_EFileIOFlushImmediately ) );
	ResetFioAsyncHooksForTesting();
	// Letters in order of closing: file, then directory. A lone "f" would mean that no directory
	// was opened to sync the rename.
	EXPECT_EQ( "fd", s_strClosed );
}

TEST_F( SaveBuffer, WithTemporaryNeedsTheFlushFlag )
{
	const std::string path = Path( "state" );
	WriteText( path, "old" );
	CUtlBuffer buf;
	FillBuffer( buf, "new" );
	CAssertCapture asserts;
	EXPECT_FALSE( BSaveBufferToFileWithTemporary( buf, path.c_str(), 0 ) );
	EXPECT_EQ( 1, asserts.CountOf( "BSaveBufferToFileWithTemporary() without k_EFileIOFlushImmediately will result in data loss" ) )
		<< asserts.All();
	EXPECT_EQ( "old", ReadText( path ) );
	EXPECT_EQ( 1, CountEntries( m_dir.Dir() ) ); // nothing was written
}

// A save that fails at any step leaves the old file and no temporary, and says why in errno so that its
// caller can name the cause.
TEST_F( SaveBuffer, FailedSaveKeepsTheOldTarget )
{
	struct Case_t
	{
		const char *m_pszName;
		EFileReplacementStep m_eStep; // made to fail with m_nErrno, unless the write is
		int m_nErrno;
		bool m_bWriteFails; // a file-size limit stops the write part-way instead
	};
	// The step in the first row is a filler: when the write is to fail, no fault is installed.
	std::vector< Case_t > vecCases = {
		{ "write past the file-size limit", EFileReplacementStep::Sync, EFBIG, true },
		{ "rename refused: EROFS", EFileReplacementStep::Rename, EROFS, false },
	};
	for ( const ReplacementFaultCase_t &fault : k_rgReplacementFaults )
		vecCases.push_back( { fault.m_pszName, fault.m_eStep, fault.m_nErrno, false } );
	const std::string path = Path( "state" );
	CUtlBuffer buf;
	// 4096 bytes against a limit of 100: the first write can take 100, and the next one, for the
	// other 3996, fails with EFBIG.
	FillBuffer( buf, std::string( 4096, 'n' ) );
	for ( const Case_t &c : vecCases )
	{
		SCOPED_TRACE( c.m_pszName );
		WriteText( path, "old contents" );
		errno = 0;
		{
			// One of the two is created per round. Both end with this block, so the checks below
			// and the next WriteText run without fault or limit.
			std::unique_ptr< CReplacementFault > pFault( c.m_bWriteFails ? nullptr : new CReplacementFault( c.m_eStep, c.m_nErrno ) );
			std::unique_ptr< CFileSizeLimit > pLimit( c.m_bWriteFails ? new CFileSizeLimit( 100 ) : nullptr );
			testing::internal::CaptureStderr();
			EXPECT_FALSE( BSaveBufferToFileWithTemporary( buf, path.c_str(), k_EFileIOFlushImmediately ) );
			// Read at once, as fetching the captured output could overwrite errno.
			EXPECT_EQ( errno, c.m_nErrno ) << strerror( errno );
			const std::string err = testing::internal::GetCapturedStderr();
			if ( c.m_bWriteFails )
			{
				EXPECT_NE( std::string::npos, err.find( "write " ) ) << err;
			}
		}
		EXPECT_EQ( "old contents", ReadText( path ) );
		EXPECT_EQ( 1, CountEntries( m_dir.Dir() ) ); // the temporary was ours and is gone
	}
}

TEST_F( SaveBuffer, FailedSaveOverAFolderTellsItsCauseInErrno )
{
	const std::string path = Path( "state" );
	// rename cannot put a plain file over a directory, hence EISDIR.
	ASSERT_EQ( 0, mkdir( path.c_str(), 0755 ) );
	CUtlBuffer buf;
	FillBuffer( buf, "new contents" );
	testing::internal::CaptureStderr();
	errno = 0;
	EXPECT_FALSE( BSaveBufferToFileWithTemporary( buf, path.c_str(), k_EFileIOFlushImmediately ) );
	const int nErrno = errno;
	testing::internal::GetCapturedStderr();
	EXPECT_EQ( nErrno, EISDIR ) << strerror( nErrno );
	EXPECT_EQ( 1, CountEntries( m_dir.Dir() ) ); // no temporary is left
}

TEST_F( SaveBuffer, PlantedTemporariesAreNeverFollowed )
{
	const std::string path = Path( "state" );
	const std::string victim = Path( "victim" );
	WriteText( victim, "precious" );
	// Draws go 1, 2, 3, giving state.1.tmp, state.2.tmp and state.3.tmp; the third is free, and
	// the counter ends at 4.
	s_unNextRandom = 1;
	SetTemporaryNameRandomForTesting( CountingRandom );
	// The first two names the save will try are taken: a link to the victim and a plain file.
	ASSERT_EQ( 0, symlink( victim.c_str(), ( path + ".1.tmp" ).c_str() ) );
	WriteText( path + ".2.tmp", "someone's" );

	CUtlBuffer buf;
	FillBuffer( buf, "saved" );
	EXPECT_TRUE( BSaveBufferToFileWithTemporary( buf, path.c_str(), k_EFileIOFlushImmediately ) );
	EXPECT_EQ( "saved", ReadText( path ) );
	EXPECT_EQ( "precious", ReadText( victim ) );
	EXPECT_EQ( "someone's", ReadText( path + ".2.tmp" ) );
	struct stat st;
	// lstat looks at the link itself; stat would follow it to the victim and could not tell
	// whether the link survived.
	EXPECT_EQ( 0, lstat( ( path + ".1.tmp" ).c_str(), &st ) );
	EXPECT_TRUE( S_ISLNK( st.st_mode ) );
	EXPECT_EQ( 4u, s_unNextRandom ); // three names drawn

}

TEST_F( SaveBuffer, AllTemporaryNamesTaken )
{
	const std::string path = Path( "state" );
	WriteText( path, "old" );
	WriteText( path + ".7.tmp", "taken" );
	// Each draw gives state.7.tmp, which exists, so the retries run out with EEXIST.
	SetTemporaryNameRandomForTesting( FixedRandom );
	CUtlBuffer buf;
	FillBuffer( buf, "new" );
	CAssertCapture asserts;
	EXPECT_FALSE( BSaveBufferToFileWithTemporary( buf, path.c_str(), k_EFileIOFlushImmediately ) );
	EXPECT_EQ( 1, asserts.CountOf( "BSaveBufferToFileWithTemporary() failed to find unused file temp name" ) ) << asserts.All();
	EXPECT_EQ( "old", ReadText( path ) );
	EXPECT_EQ( "taken", ReadText( path + ".7.tmp" ) );
}

uint32_t s_unChosenRandom = 0;
uint32_t ChosenRandom()
{
	return s_unChosenRandom;
}

TEST_F( SaveBuffer, TemporaryNamesAreRecognisedExactly )
{
	// Every name the formatter makes, at the edges of the number and of the component's cut.
	const std::string strLong( 250, 'n' );
	// The numbers cover 0, the largest uint32_t and the smallest with ten digits; "x.tmp" becomes
	// x.tmp.12.tmp, and the 250-letter name is cut to 200, giving 200 + 1 + 10 + 4 = 215
	// characters.
	const struct
	{
		const char *pszPath;
		uint32_t unRandom;
	} rgMade[] = {
		{ "/d/pkg/kestrel_cmd_linuxarm64.manifest", 0 },
		{ "/d/pkg/kestrel_cmd_linuxarm64.installed", 4294967295u },
		{ "rel/beta", 1000000000u },
		{ "x", 7 },
		{ "x.tmp", 12 },
		{ strLong.c_str(), 3735928559u },
	};
	for ( const auto &made : rgMade )
	{
		s_unChosenRandom = made.unRandom;
		SetTemporaryNameRandomForTesting( ChosenRandom );
		char szTemp[ 512 ];
		ASSERT_EQ( 0, FileIOInternal::FormatTemporaryBeside( made.pszPath, szTemp, sizeof( szTemp ) ) );
		const char *pszSlash = strrchr( szTemp, '/' );
		EXPECT_TRUE( BIsTemporaryBesideName( pszSlash ? pszSlash + 1 : szTemp ) ) << szTemp;
	}

	const std::string strTooLong = strLong + ".5.tmp";
	// A dot inside the component is fine and a lone 0 is a number, but 05 has a leading zero,
	// "5.tmp" lacks a component, 4294967296 is one above the largest uint32_t, and 99999999999 has
	// eleven digits. strTooLong has the right shape but 250 letters where the cut leaves at most
	// 200.
	const struct
	{
		const char *pszName;
		bool bTemporary;
	} rgNames[] = {
		{ "x.5.tmp", true },
		{ "x.y.0.tmp", true },
		{ "x.tmp", false },
		{ "x..tmp", false },
		{ "x.12a.tmp", false },
		{ "x.0012a0ff.tmp", false },
		{ ".5.tmp", false },
		{ "5.tmp", false },
		{ "x.05.tmp", false },
		{ "x.-5.tmp", false },
		{ "x.+5.tmp", false },
		{ "x. 5.tmp", false },
		{ "x.4294967296.tmp", false },
		{ "x.99999999999.tmp", false },
		{ "x.5.TMP", false },
		{ "x.5.tmp.old", false },
		{ "x.5.tmpx", false },
		{ "d/x.5.tmp", false },
		{ strTooLong.c_str(), false },
		{ "", false },
		{ nullptr, false },
	};
	for ( const auto &name : rgNames )
		EXPECT_EQ( name.bTemporary, BIsTemporaryBesideName( name.pszName ) ) << ( name.pszName ? name.pszName : "(null)" );
}

TEST_F( SaveBuffer, SeveralBuffers )
{
	CUtlBuffer a, b;
	FillBuffer( a, "first " );
	FillBuffer( b, "second" );
	// The vector holds pointers, so a and b must outlive the save; they are written in index
	// order.
	CUtlVector< CUtlBuffer * > bufs;
	bufs.Append( &a );
	bufs.Append( &b );
	EXPECT_TRUE( BSaveBuffersToFile( bufs, Path( "dir/joined" ).c_str(), k_EFileIOFlushImmediately ) );
	EXPECT_EQ( "first second", ReadText( Path( "dir/joined" ) ) );
	EXPECT_FALSE( BSaveBuffersToFile( bufs, Path( "dir" ).c_str(), 0 ) );
	EXPECT_EQ( 0, SyncParentDirectory( Path( "dir/joined" ).c_str() ) );
}

} // namespace
