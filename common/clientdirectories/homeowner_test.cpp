// As root with a HOME of another user, what is made below the home is that user's, with the bits it
// would have had; what stood there, what lies outside the home and what a link names keep their
// owners. Needs root (the tests run as root); skipped otherwise.
#include "common/clientdirectories/homeowner.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "raro1/testsupport/filetext.h"
#include "raro1/testsupport/scopedenv.h"
#include "raro1/testsupport/scratchdir.h"
#include "raro1/testsupport/umaskscope.h"

namespace
{
constexpr uid_t k_uidUser = 65534;

struct Owner_t
{
	uid_t m_uid = uid_t( -1 );
	gid_t m_gid = gid_t( -1 );
	mode_t m_nMode = 0;
	bool operator==( const Owner_t & ) const = default;
};

::std::ostream &operator<<( ::std::ostream &os, const Owner_t &owner )
{
	return os << owner.m_uid << ":" << owner.m_gid << " " << std::oct << owner.m_nMode << std::dec;
}

Owner_t OwnerOf( const std::string &strPath )
{
	struct stat st;
	if ( lstat( strPath.c_str(), &st ) != 0 )
		return {};
	return { st.st_uid, st.st_gid, mode_t( st.st_mode & 07777 ) };
}

// A user's home (nobody's, group nobody's too), named by HOME, and a folder outside it.
class HomeOwnerTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		if ( geteuid() != 0 )
			GTEST_SKIP() << "giving entries to another user needs root";
		ASSERT_TRUE( m_Home.IsValid() && m_Outside.IsValid() );
		ASSERT_EQ( chown( m_Home.Dir().c_str(), k_uidUser, k_uidUser ), 0 );
		ASSERT_TRUE( BHomeOwnerFor( m_Home.Path( "x" ).c_str(), &m_uid, &m_gid ) );
	}

	std::string Home( const std::string &strRel ) const { return m_Home.Path( strRel ); }
	Owner_t User( mode_t nMode ) const { return { m_uid, m_gid, nMode }; }
	static Owner_t Root( mode_t nMode ) { return { 0, 0, nMode }; }

	CScratchDir m_Home;
	CScratchDir m_Outside;
	CScopedEnv m_HomeEnv{ "HOME", m_Home.Dir().c_str() };
	CUmaskScope m_Umask{ 022 };
	uid_t m_uid = 0;
	gid_t m_gid = 0;
};

TEST_F( HomeOwnerTest, TheOwnerIsTheHomesUserOnlyForPathsBelowTheHome )
{
	EXPECT_EQ( m_uid, k_uidUser );
	EXPECT_EQ( m_gid, gid_t( k_uidUser ) ); // nobody's own group
	uid_t uid;
	gid_t gid;
	EXPECT_TRUE( BHomeOwnerFor( m_Home.Dir().c_str(), &uid, &gid ) );
	EXPECT_TRUE( BHomeOwnerFor( ( m_Home.Dir() + "/" ).c_str(), &uid, &gid ) );
	EXPECT_FALSE( BHomeOwnerFor( ( m_Home.Dir() + "x/a" ).c_str(), &uid, &gid ) );
	EXPECT_FALSE( BHomeOwnerFor( m_Outside.Path( "a" ).c_str(), &uid, &gid ) );
	{
		// A home of root's own gives nothing.
		CScopedEnv rootHome( "HOME", m_Outside.Dir().c_str() );
		EXPECT_FALSE( BHomeOwnerFor( m_Outside.Path( "a" ).c_str(), &uid, &gid ) );
	}
}

TEST_F( HomeOwnerTest, FoldersMadeBelowTheHomeAreTheUsersAndThoseThatStoodThereKeepTheirOwners )
{
	// A level that stood there (root's, as an earlier start left it) is passed through as it is; what
	// is made in it stays root's, as the user could not have made it there.
	ASSERT_EQ( mkdir( Home( "Old" ).c_str(), 0750 ), 0 );
	ASSERT_TRUE( BCreateHomeDirRecursive( Home( "Kestrel/logs" ).c_str() ) );
	ASSERT_TRUE( BCreateHomeDirRecursive( Home( "Old/logs/deeper" ).c_str() ) );
	ASSERT_TRUE( BCreateHomeDirRecursive( Home( "Kestrel/logs" ).c_str() ) ); // already there
	EXPECT_EQ( OwnerOf( Home( "Kestrel" ) ), User( 0755 ) );
	EXPECT_EQ( OwnerOf( Home( "Kestrel/logs" ) ), User( 0755 ) );
	EXPECT_EQ( OwnerOf( Home( "Old" ) ), Root( 0750 ) );
	EXPECT_EQ( OwnerOf( Home( "Old/logs" ) ), Root( 0755 ) );
	EXPECT_EQ( OwnerOf( Home( "Old/logs/deeper" ) ), Root( 0755 ) );
	EXPECT_TRUE( BCreateHomeDirForFile( Home( "Dot/marker" ).c_str() ) );
	EXPECT_EQ( OwnerOf( Home( "Dot" ) ), User( 0755 ) );

	// A link of the user's to a folder of root's is passed through too, and nothing the user could not
	// make there becomes the user's.
	ASSERT_EQ( symlink( m_Outside.Dir().c_str(), Home( "Linked" ).c_str() ), 0 );
	ASSERT_TRUE( BCreateHomeDirRecursive( Home( "Linked/logs" ).c_str() ) );
	EXPECT_EQ( OwnerOf( m_Outside.Path( "logs" ) ), Root( 0755 ) );
	const int fdThere = OpenHomeEntry( Home( "Linked/logs/file.txt" ).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666 );
	ASSERT_GE( fdThere, 0 );
	close( fdThere );
	EXPECT_EQ( OwnerOf( m_Outside.Path( "logs/file.txt" ) ), Root( 0644 ) );

	// Outside the home nothing is given.
	ASSERT_TRUE( BCreateHomeDirRecursive( m_Outside.Path( "a/b" ).c_str() ) );
	EXPECT_EQ( OwnerOf( m_Outside.Path( "a" ) ), Root( 0755 ) );
	EXPECT_EQ( OwnerOf( m_Outside.Path( "a/b" ) ), Root( 0755 ) );
	// A file in the way fails, as CreateDirRecursive does.
	WriteText( Home( "File" ), "text" );
	EXPECT_FALSE( BCreateHomeDirRecursive( Home( "File/logs" ).c_str() ) );
}

TEST_F( HomeOwnerTest, AFileMadeBelowTheHomeIsTheUsersBeforeAByteIsWrittenAndOneThatStoodThereKeepsItsOwner )
{
	const std::string strMade = Home( "stderr.txt" );
	const int fd = OpenHomeEntry( strMade.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666 );
	ASSERT_GE( fd, 0 );
	EXPECT_EQ( OwnerOf( strMade ), User( 0644 ) );
	ASSERT_EQ( write( fd, "line\n", 5 ), 5 );
	close( fd );
	EXPECT_EQ( ReadText( strMade ), "line\n" );

	// Opened again: it is the same file, emptied, with the same owner.
	const int fdAgain = OpenHomeEntry( strMade.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666 );
	ASSERT_GE( fdAgain, 0 );
	close( fdAgain );
	EXPECT_EQ( ReadText( strMade ), "" );
	EXPECT_EQ( OwnerOf( strMade ), User( 0644 ) );

	// Root's file that stood there stays root's; O_EXCL refuses it.
	const std::string strRoots = Home( "roots.txt" );
	WriteText( strRoots, "root's" );
	ASSERT_EQ( chmod( strRoots.c_str(), 0600 ), 0 );
	const int fdRoots = OpenHomeEntry( strRoots.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666 );
	ASSERT_GE( fdRoots, 0 );
	close( fdRoots );
	EXPECT_EQ( OwnerOf( strRoots ), Root( 0600 ) );
	EXPECT_EQ( ReadText( strRoots ), "root's" );
	EXPECT_EQ( OpenHomeEntry( strRoots.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666 ), -1 );
	EXPECT_EQ( errno, EEXIST );

	// A link at the name is refused, and what it names keeps its owner and text.
	const std::string strTarget = m_Outside.Path( "target.txt" );
	WriteText( strTarget, "someone's" );
	ASSERT_EQ( symlink( strTarget.c_str(), Home( "link.txt" ).c_str() ), 0 );
	EXPECT_EQ( OpenHomeEntry( Home( "link.txt" ).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666 ), -1 );
	EXPECT_EQ( ReadText( strTarget ), "someone's" );
	EXPECT_EQ( OwnerOf( strTarget ).m_uid, 0u );

	// Outside the home the file is root's, as made.
	const int fdOutside = OpenHomeEntry( m_Outside.Path( "out.txt" ).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0640 );
	ASSERT_GE( fdOutside, 0 );
	close( fdOutside );
	EXPECT_EQ( OwnerOf( m_Outside.Path( "out.txt" ) ), Root( 0640 ) );
}

} // namespace
