#include "raro1/fileio_path.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "raro1/testsupport/filetext.h"
#include "raro1/testsupport/forkedchild.h"
#include "raro1/testsupport/privatetmpfs.h"
#include "raro1/testsupport/scopedenv.h"
#include "raro1/testsupport/scratchdir.h"
#include "raro1/testsupport/skippedcases.h"

namespace
{
const std::string k_strCopySource( 100000, 'n' );
const std::string k_strCopyOld( 20000, 'o' );

// Takes every free descriptor but the lowest two, which the copy spends on its source and the old
// destination, so that the temporary is the first open to meet EMFILE. Gives them back when it goes.
class CDescriptorsTaken
{
public:
	CDescriptorsTaken()
	{
		int fdHighest = 2;
		for ( int fd = 3; fd < 4096; ++fd )
			fdHighest = fcntl( fd, F_GETFD ) >= 0 ? fd : fdHighest;
		rlimit limit;
		getrlimit( RLIMIT_NOFILE, &limit );
		limit.rlim_cur = rlim_t( fdHighest + 16 );
		m_bLimited = setrlimit( RLIMIT_NOFILE, &limit ) == 0;
		for ( int fd; m_bLimited && ( fd = open( "/dev/null", O_RDONLY | O_CLOEXEC ) ) >= 0; )
			m_vecTaken.push_back( fd );
		for ( int i = 0; i < 2 && !m_vecTaken.empty(); ++i )
		{
			close( m_vecTaken.back() );
			m_vecTaken.pop_back();
		}
	}
	~CDescriptorsTaken()
	{
		for ( int fd : m_vecTaken )
			close( fd );
	}
	CDescriptorsTaken( const CDescriptorsTaken & ) = delete;
	CDescriptorsTaken &operator=( const CDescriptorsTaken & ) = delete;
	bool BTaken() const { return m_bLimited && !m_vecTaken.empty(); }

private:
	std::vector< int > m_vecTaken;
	bool m_bLimited = false;
};

// What became of the destination, in the words the table expects.
std::string DescribeCopyOutcome( bool bAnswer, const std::string &strDst, const std::string &strDir )
{
	std::string strWhat;
	if ( !Exists( strDst ) )
		strWhat = "missing";
	else if ( ReadText( strDst ) == k_strCopyOld )
		strWhat = "as it was";
	else if ( ReadText( strDst ) == k_strCopySource )
		strWhat = "the copy";
	else
		strWhat = "changed to " + std::to_string( ReadText( strDst ).size() ) + " bytes";
	return std::string( bAnswer ? "true" : "false" ) + ", " + strWhat + ", " + std::to_string( CountEntries( strDir ) ) + " entries";
}

// Set only in the copy of the test program that CopyFile.OutOfDescriptorsInAFreshProcess starts: the
// directory of the copy that this fresh process makes.
constexpr char k_szFreshCopyDirVariable[] = "KESTREL_TEST_FRESH_COPY_DIR";
// How the fresh process ends; a fatal assertion ends it with 1.
constexpr int k_nFreshCopyAnsweredFalse = 20;
constexpr int k_nFreshCopyAnsweredTrue = 21;
constexpr int k_nFreshDescriptorsNotTaken = 22;

// Starts this test program afresh (a new image, not a fork: nothing the process did before is
// inherited but its descriptors) on the running test alone, the variable set to strValue, and tells
// how it ended.
std::string RunThisTestAfresh( const char *pszVariable, const std::string &strValue )
{
	const testing::TestInfo *pTest = testing::UnitTest::GetInstance()->current_test_info();
	std::string strFilter = std::string( "--gtest_filter=" ) + pTest->test_suite_name() + "." + pTest->name();
	char szExe[] = "/proc/self/exe";
	char *rgpszArgv[] = { szExe, strFilter.data(), nullptr };
	CScopedEnv env( pszVariable, strValue.c_str() );
	fflush( nullptr );
	const pid_t pid = fork();
	if ( pid == 0 )
	{
		execv( szExe, rgpszArgv );
		_exit( 127 );
	}
	int nStatus = 0;
	if ( pid < 0 || waitpid( pid, &nStatus, 0 ) != pid )
		return "not started";
	if ( WIFSIGNALED( nStatus ) )
		return "killed by signal " + std::to_string( WTERMSIG( nStatus ) );
	switch ( WEXITSTATUS( nStatus ) )
	{
	case k_nFreshCopyAnsweredFalse:
		return "answered false";
	case k_nFreshCopyAnsweredTrue:
		return "answered true";
	case k_nFreshDescriptorsNotTaken:
		return "the descriptors cannot be taken";
	default:
		return "exited with " + std::to_string( WEXITSTATUS( nStatus ) );
	}
}
} // namespace

// An overwriting copy that cannot build its copy beside the destination leaves the destination byte
// for byte as it was, unless the directory refused the temporary for permission (then it writes in
// place, as before); a copy of a file onto itself, by any name, leaves it whole and succeeds.
TEST( CopyFile, AnOverwriteThatCannotCompleteLeavesTheDestination )
{
	struct Case
	{
		const char *pszName;
		const char *pszTmpfsOptions; // the destination's directory is a tmpfs of these; null: a plain directory
		bool bAsNobody; // the destination is nobody's, in a directory only root may write, and nobody copies
		bool bOutOfDescriptors;
		const char *pszSrc; // below the scratch directory; "d/dst" is the destination itself
		const char *pszDst; // "d/link" is a link to d/dst, "d/hard" a second name of it
		const char *pszExpected;
	};
	const Case cases[] = {
		{ "full file system: no inode for the temporary", "size=64k,nr_inodes=2", false, false, "src", "d/dst", "false, as it was, 1 entries" },
		{ "full file system: no room for the temporary's data", "size=64k,nr_inodes=3", false, false, "src", "d/dst", "false, as it was, 1 entries" },
		{ "no descriptor for the temporary", nullptr, false, true, "src", "d/dst", "false, as it was, 1 entries" },
		{ "not writable directory: written in place", nullptr, true, false, "src", "d/dst", "true, the copy, 1 entries" },
		{ "onto itself", nullptr, false, false, "d/dst", "d/dst", "true, as it was, 1 entries" },
		{ "onto itself through a link", nullptr, false, false, "d/dst", "d/link", "true, as it was, 2 entries" },
		{ "onto itself through another path", nullptr, false, false, "d/dst", "d/../d/dst", "true, as it was, 1 entries" },
		{ "onto itself in a not writable directory", nullptr, true, false, "d/dst", "d/dst", "true, as it was, 1 entries" },
		{ "onto itself through a link in a not writable directory", nullptr, true, false, "d/dst", "d/link", "true, as it was, 2 entries" },
		{ "onto itself through a second name in a not writable directory", nullptr, true, false, "d/dst", "d/hard", "true, as it was, 2 entries" },
	};
	CSkippedCases skipped;
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszName );
		CScratchDir scratch;
		ASSERT_TRUE( scratch.IsValid() );
		const std::string strDir = scratch.Path( "d" );
		const std::string strDst = scratch.Path( "d/dst" );
		const std::string strReport = ReportFromChild( [ & ]() -> std::string {
			if ( mkdir( strDir.c_str(), 0755 ) != 0 || chmod( scratch.Dir().c_str(), 0755 ) != 0 )
				return "the directory cannot be made";
			if ( c.pszTmpfsOptions )
			{
				const std::string strWhy = MountPrivateTmpfs( strDir, c.pszTmpfsOptions );
				if ( !strWhy.empty() )
					return "skip: " + strWhy;
			}
			WriteText( scratch.Path( "src" ), k_strCopySource );
			WriteText( strDst, k_strCopyOld );
			const std::string strName = c.pszDst;
			if ( ( strName == "d/link" && symlink( "dst", scratch.Path( "d/link" ).c_str() ) != 0 ) ||
				 ( strName == "d/hard" && link( strDst.c_str(), scratch.Path( "d/hard" ).c_str() ) != 0 ) )
				return "the second name cannot be made";
			if ( c.bAsNobody )
			{
				if ( geteuid() != 0 )
					return "skip: needs root to give the file to nobody";
				if ( chmod( scratch.Path( "src" ).c_str(), 0644 ) != 0 || chown( strDst.c_str(), NobodyUid(), NobodyGid() ) != 0 ||
					 chmod( strDst.c_str(), 0640 ) != 0 || !BBecomeNobody() )
					return "nobody cannot be made the destination's owner";
			}
			bool bAnswer;
			{
				std::optional< CDescriptorsTaken > taken;
				if ( c.bOutOfDescriptors && !taken.emplace().BTaken() )
					return "the descriptors cannot be taken";
				bAnswer = BCopyFile( scratch.Path( c.pszSrc ).c_str(), scratch.Path( c.pszDst ).c_str(), false );
			}
			return DescribeCopyOutcome( bAnswer, strDst, strDir );
		} );
		if ( !skipped.BAddIfSkipped( c.pszName, strReport ) )
		{
			EXPECT_EQ( c.pszExpected, strReport );
		}
	}
	if ( skipped.BAny() )
		GTEST_SKIP() << skipped.Text();
}

// A process that has drawn no random number yet and has no descriptor left for the temporary must
// still name one: its copy over an existing file answers false and leaves the file as it was. A forked
// child would inherit any random source an earlier test of this program opened and hide the fault, so
// the copy runs in this program started afresh, which runs this test again with the variable set.
TEST( CopyFile, OutOfDescriptorsInAFreshProcess )
{
	if ( const char *pszDir = getenv( k_szFreshCopyDirVariable ) )
	{
		const std::string strSrc = std::string( pszDir ) + "/src";
		const std::string strDst = std::string( pszDir ) + "/d/dst";
		CDescriptorsTaken taken;
		if ( !taken.BTaken() )
			_exit( k_nFreshDescriptorsNotTaken );
		_exit( BCopyFile( strSrc.c_str(), strDst.c_str(), false ) ? k_nFreshCopyAnsweredTrue : k_nFreshCopyAnsweredFalse );
	}
	CScratchDir scratch;
	ASSERT_TRUE( scratch.IsValid() );
	ASSERT_EQ( 0, mkdir( scratch.Path( "d" ).c_str(), 0755 ) );
	WriteText( scratch.Path( "src" ), k_strCopySource );
	WriteText( scratch.Path( "d/dst" ), k_strCopyOld );
	EXPECT_EQ( "answered false", RunThisTestAfresh( k_szFreshCopyDirVariable, scratch.Dir() ) );
	EXPECT_EQ( k_strCopyOld, ReadText( scratch.Path( "d/dst" ) ) );
	EXPECT_EQ( 1, CountEntries( scratch.Path( "d" ) ) ); // no temporary left
}
