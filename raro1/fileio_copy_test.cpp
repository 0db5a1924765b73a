#include "raro1/fileio_path.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "raro1/testsupport/filetext.h"
#include "raro1/testsupport/forkedchild.h"
#include "raro1/testsupport/privatetmpfs.h"
#include "raro1/testsupport/scratchdir.h"
#include "zuza0/platform.h"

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
		// The random source of the temporary's name is opened on first use and kept: a process that
		// has drawn no random bytes yet could not even name a temporary, and that open would fail first.
		uint32_t unWarm;
		Plat_GetRandomBytes( &unWarm, sizeof( unWarm ) );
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
	std::string strSkipped;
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
				const passwd *pNobody = getpwnam( "nobody" );
				const uid_t uid = pNobody ? pNobody->pw_uid : 65534;
				const gid_t gid = pNobody ? pNobody->pw_gid : 65534;
				if ( chmod( scratch.Path( "src" ).c_str(), 0644 ) != 0 || chown( strDst.c_str(), uid, gid ) != 0 || chmod( strDst.c_str(), 0640 ) != 0 ||
					 setgroups( 0, nullptr ) != 0 || setresgid( gid, gid, gid ) != 0 || setresuid( uid, uid, uid ) != 0 )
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
		if ( strReport.rfind( "skip: ", 0 ) == 0 )
			strSkipped += std::string( strSkipped.empty() ? "" : "; " ) + c.pszName + ": " + strReport.substr( 6 );
		else
			EXPECT_EQ( c.pszExpected, strReport );
	}
	// After the cases that could run, so a skip hides none of their results.
	if ( !strSkipped.empty() )
		GTEST_SKIP() << strSkipped;
}
