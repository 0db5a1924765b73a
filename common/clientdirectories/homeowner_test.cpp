// As root with a HOME of another user, what is made below the home is that user's, with the bits it
// would have had, and nothing is made, emptied, appended to or removed there that the user could not:
// not through a link of the user's to a folder of root's either, nor with a group the user is not known
// to be in. A HOME that is a link is its target's. Outside the home all is as root's.
// Needs root (the tests run as root); skipped otherwise.
#include "common/clientdirectories/homeowner.h"
#include "raro1/homeuserscope.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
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
		// Root's folder that anyone may enter, and only root write in.
		ASSERT_EQ( chmod( m_Outside.Dir().c_str(), 0755 ), 0 );
		ASSERT_TRUE( BHomeUserFor( m_Home.Path( "x" ).c_str(), &m_uid, &m_gid ) );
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
	EXPECT_TRUE( BHomeUserFor( m_Home.Dir().c_str(), &uid, &gid ) );
	EXPECT_TRUE( BHomeUserFor( ( m_Home.Dir() + "/" ).c_str(), &uid, &gid ) );
	EXPECT_FALSE( BHomeUserFor( ( m_Home.Dir() + "x/a" ).c_str(), &uid, &gid ) );
	EXPECT_FALSE( BHomeUserFor( m_Outside.Path( "a" ).c_str(), &uid, &gid ) );
	{
		// A home of root's own gives nothing.
		CScopedEnv rootHome( "HOME", m_Outside.Dir().c_str() );
		EXPECT_FALSE( BHomeUserFor( m_Outside.Path( "a" ).c_str(), &uid, &gid ) );
	}
	// A HOME that is a link is its target's, whoever owns the link: the user's home through root's
	// link, and root's folder through the user's.
	struct Case_t
	{
		const char *m_pchName;
		std::string m_strTarget;
		uid_t m_uidLink;
		bool m_bUsers;
	};
	const Case_t rgCases[] = {
		{ "root's link to the user's home", m_Home.Dir(), 0, true },
		{ "the user's link to root's folder", m_Outside.Dir(), k_uidUser, false },
	};
	for ( const Case_t &c : rgCases )
	{
		SCOPED_TRACE( c.m_pchName );
		CScratchDir links;
		ASSERT_EQ( chmod( links.Dir().c_str(), 0755 ), 0 );
		const std::string strLink = links.Path( "home" );
		ASSERT_EQ( symlink( c.m_strTarget.c_str(), strLink.c_str() ), 0 );
		ASSERT_EQ( lchown( strLink.c_str(), c.m_uidLink, c.m_uidLink ), 0 );
		CScopedEnv linkHome( "HOME", strLink.c_str() );
		uid = 0;
		EXPECT_EQ( BHomeUserFor( ( strLink + "/Kestrel/logs" ).c_str(), &uid, &gid ), c.m_bUsers );
		EXPECT_EQ( BHomeUserFor( ( c.m_strTarget + "/Kestrel/logs" ).c_str(), &uid, &gid ), c.m_bUsers );
		EXPECT_EQ( uid, c.m_bUsers ? k_uidUser : 0 );
	}
}

TEST_F( HomeOwnerTest, FoldersAreMadeBelowTheHomeOnlyWhereTheUserCouldAndAreTheUsers )
{
	ASSERT_EQ( mkdir( Home( "Old" ).c_str(), 0750 ), 0 ); // root's, as an earlier start may have left it
	ASSERT_TRUE( BCreateHomeDirRecursive( Home( "Kestrel/logs" ).c_str() ) );
	ASSERT_TRUE( BCreateHomeDirRecursive( Home( "Kestrel/logs" ).c_str() ) ); // already there
	EXPECT_EQ( OwnerOf( Home( "Kestrel" ) ), User( 0755 ) );
	EXPECT_EQ( OwnerOf( Home( "Kestrel/logs" ) ), User( 0755 ) );
	EXPECT_TRUE( BCreateHomeDirForFile( Home( "Dot/marker" ).c_str() ) );
	EXPECT_EQ( OwnerOf( Home( "Dot" ) ), User( 0755 ) );
	// In a folder of root's the user could make nothing: neither does the call.
	EXPECT_FALSE( BCreateHomeDirRecursive( Home( "Old/logs/deeper" ).c_str() ) );
	EXPECT_EQ( OwnerOf( Home( "Old/logs" ) ), Owner_t() );

	// A link of the user's to a folder of root's leads nowhere; one to a folder of the user's own
	// outside the home is followed, as the user's own start would.
	ASSERT_EQ( symlink( m_Outside.Dir().c_str(), Home( "Linked" ).c_str() ), 0 );
	EXPECT_FALSE( BCreateHomeDirRecursive( Home( "Linked/logs" ).c_str() ) );
	EXPECT_EQ( OwnerOf( m_Outside.Path( "logs" ) ), Owner_t() );
	EXPECT_EQ( OpenHomeEntry( Home( "Linked/file.txt" ).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666 ), -1 );
	EXPECT_EQ( errno, EACCES );
	EXPECT_EQ( OwnerOf( m_Outside.Path( "file.txt" ) ), Owner_t() );
	ASSERT_EQ( mkdir( m_Outside.Path( "users" ).c_str(), 0755 ), 0 );
	ASSERT_EQ( chown( m_Outside.Path( "users" ).c_str(), m_uid, m_gid ), 0 );
	ASSERT_EQ( symlink( m_Outside.Path( "users" ).c_str(), Home( "ToUsers" ).c_str() ), 0 );
	ASSERT_TRUE( BCreateHomeDirRecursive( Home( "ToUsers/logs" ).c_str() ) );
	EXPECT_EQ( OwnerOf( m_Outside.Path( "users/logs" ) ), User( 0755 ) );

	// Outside the home nothing changes: root's.
	ASSERT_TRUE( BCreateHomeDirRecursive( m_Outside.Path( "a/b" ).c_str() ) );
	EXPECT_EQ( OwnerOf( m_Outside.Path( "a" ) ), Root( 0755 ) );
	EXPECT_EQ( OwnerOf( m_Outside.Path( "a/b" ) ), Root( 0755 ) );
	// A file in the way fails, as CreateDirRecursive does.
	WriteText( Home( "File" ), "text" );
	EXPECT_FALSE( BCreateHomeDirRecursive( Home( "File/logs" ).c_str() ) );
}

TEST_F( HomeOwnerTest, AFileBelowTheHomeIsMadeEmptiedAndRemovedOnlyAsTheUserCouldAndOneMadeIsTheUsers )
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

	// Root's file that stood there is neither appended to nor emptied; O_EXCL refuses it.
	const std::string strRoots = Home( "roots.txt" );
	WriteText( strRoots, "root's" );
	ASSERT_EQ( chmod( strRoots.c_str(), 0644 ), 0 );
	for ( const int nFlags : { O_APPEND, O_TRUNC } )
	{
		EXPECT_EQ( OpenHomeEntry( strRoots.c_str(), O_WRONLY | O_CREAT | nFlags | O_CLOEXEC, 0666 ), -1 );
		EXPECT_EQ( errno, EACCES );
	}
	EXPECT_EQ( OwnerOf( strRoots ), Root( 0644 ) );
	EXPECT_EQ( ReadText( strRoots ), "root's" );
	EXPECT_EQ( OpenHomeEntry( strRoots.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666 ), -1 );
	EXPECT_EQ( errno, EEXIST );

	// Through a link of the user's to a folder of root's: root's file there is neither emptied nor
	// removed, and nothing is made there.
	const std::string strThere = m_Outside.Path( "stderr.txt" );
	WriteText( strThere, "root's own" );
	ASSERT_EQ( symlink( m_Outside.Dir().c_str(), Home( "logs" ).c_str() ), 0 );
	EXPECT_EQ( OpenHomeEntry( Home( "logs/stderr.txt" ).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666 ), -1 );
	EXPECT_FALSE( BRemoveHomeEntry( Home( "logs/stderr.txt" ).c_str() ) );
	EXPECT_EQ( ReadText( strThere ), "root's own" );
	EXPECT_EQ( OpenHomeEntry( Home( "logs/new.txt" ).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666 ), -1 );
	EXPECT_FALSE( std::filesystem::exists( m_Outside.Path( "new.txt" ) ) );
	// The user's own is removed.
	EXPECT_TRUE( BRemoveHomeEntry( strMade.c_str() ) );
	EXPECT_FALSE( std::filesystem::exists( strMade ) );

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

// A uid without an account whose home's group is root's (as mkdir, then chown of the owner alone,
// leaves it) acts there with a group of its own id and no supplementary group: never root's group, so
// a folder that root's group may write, reached through the uid's link, is left as it was.
TEST_F( HomeOwnerTest, AHomeWithoutAnAccountNeverLendsItsGroupOrRootsToItsUser )
{
	constexpr uid_t k_uidWithoutAccount = 54321;
	ASSERT_EQ( getpwuid( k_uidWithoutAccount ), nullptr ) << "the test takes this uid to have no account";
	ASSERT_EQ( chown( m_Home.Dir().c_str(), k_uidWithoutAccount, 0 ), 0 );
	uid_t uid = 0;
	gid_t gid = 0;
	ASSERT_TRUE( BHomeUserFor( Home( "x" ).c_str(), &uid, &gid ) );
	EXPECT_EQ( uid, k_uidWithoutAccount );
	EXPECT_EQ( gid, gid_t( k_uidWithoutAccount ) );

	// Root's folder that root's group may write, with root's group-writable file in it.
	ASSERT_EQ( chmod( m_Outside.Dir().c_str(), 0775 ), 0 );
	const std::string strRoots = m_Outside.Path( "stderr.txt" );
	WriteText( strRoots, "root's own" );
	ASSERT_EQ( chmod( strRoots.c_str(), 0664 ), 0 );
	ASSERT_EQ( symlink( m_Outside.Dir().c_str(), Home( "logs" ).c_str() ), 0 );
	ASSERT_EQ( lchown( Home( "logs" ).c_str(), k_uidWithoutAccount, 0 ), 0 );

	EXPECT_EQ( OpenHomeEntry( Home( "logs/stderr.txt" ).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666 ), -1 );
	EXPECT_EQ( errno, EACCES );
	EXPECT_EQ( OpenHomeEntry( Home( "logs/new.txt" ).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666 ), -1 );
	EXPECT_FALSE( BCreateHomeDirRecursive( Home( "logs/sub" ).c_str() ) );
	EXPECT_FALSE( BRemoveHomeEntry( Home( "logs/stderr.txt" ).c_str() ) );
	EXPECT_EQ( ReadText( strRoots ), "root's own" );
	EXPECT_EQ( OwnerOf( strRoots ), Root( 0664 ) );
	EXPECT_FALSE( std::filesystem::exists( m_Outside.Path( "new.txt" ) ) );
	EXPECT_FALSE( std::filesystem::exists( m_Outside.Path( "sub" ) ) );

	// What it makes in its own home carries its own id as the group.
	const int fd = OpenHomeEntry( Home( "made.txt" ).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666 );
	ASSERT_GE( fd, 0 );
	close( fd );
	EXPECT_EQ( OwnerOf( Home( "made.txt" ) ), ( Owner_t{ k_uidWithoutAccount, gid_t( k_uidWithoutAccount ), 0644 } ) );
}

} // namespace
