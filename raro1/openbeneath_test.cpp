#include "raro1/openbeneath.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "raro1/testsupport/filetext.h"
#include "raro1/testsupport/openbeneathforms.h"
#include "raro1/testsupport/scratchdir.h"

namespace
{
// root/ holds the confinement directory "in" and its sibling "out" with a file to steal.
class OpenBeneathTest : public testing::Test
{
protected:
	void SetUp() override
	{
		ASSERT_TRUE( m_dir.IsValid() );
		m_strIn = m_dir.Path( "in" );
		m_strOut = m_dir.Path( "out" );
		ASSERT_EQ( 0, mkdir( m_strIn.c_str(), 0777 ) );
		ASSERT_EQ( 0, mkdir( m_strOut.c_str(), 0777 ) );
		ASSERT_EQ( 0, mkdir( ( m_strIn + "/sub" ).c_str(), 0777 ) );
		WriteText( m_strOut + "/secret", "keep" );
		WriteText( m_strIn + "/sub/file", "inside" );
		ASSERT_EQ( 0, symlink( "../out", ( m_strIn + "/relout" ).c_str() ) );        // relative, out
		ASSERT_EQ( 0, symlink( m_strOut.c_str(), ( m_strIn + "/absout" ).c_str() ) ); // absolute, out
		ASSERT_EQ( 0, symlink( "sub", ( m_strIn + "/sublink" ).c_str() ) );          // stays inside
		ASSERT_EQ( 0, symlink( ( m_strOut + "/secret" ).c_str(), ( m_strIn + "/sub/filelink" ).c_str() ) );
		ASSERT_EQ( 0, symlink( "file", ( m_strIn + "/sub/samedir" ).c_str() ) );
		ASSERT_EQ( 0, symlink( ( m_strOut + "/missing" ).c_str(), ( m_strIn + "/dangling" ).c_str() ) );
		m_fdIn = open( m_strIn.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC );
		ASSERT_GE( m_fdIn, 0 );
	}
	void TearDown() override
	{
		if ( m_fdIn >= 0 )
			close( m_fdIn );
	}

	CScratchDir m_dir;
	std::string m_strIn, m_strOut;
	int m_fdIn = -1;
};

// Every escape is refused the same way by both forms, and nothing outside is created or truncated.
TEST_F( OpenBeneathTest, EscapesAreRefusedByBothForms )
{
	struct Case { const char *pszPath; int nFlags; int nErr; };
	const Case cases[] = {
		{ "../out/secret", O_RDONLY, EXDEV },                        // ".." out of the directory
		{ "sub/../../out/secret", O_RDONLY, EXDEV },                 // ".." after a descent
		{ "/etc/passwd", O_RDONLY, EXDEV },                          // an absolute path
		{ "relout/secret", O_RDONLY, ELOOP },                        // a relative link component
		{ "absout/secret", O_RDWR | O_TRUNC, ELOOP },                // an absolute link component
		{ "absout/new", O_WRONLY | O_CREAT, ELOOP },                 // creating through a link
		{ "sub/filelink", O_RDWR | O_TRUNC, ELOOP },                 // a final-component link out
		{ "sub/samedir", O_RDONLY, ELOOP },                          // a final link that stays inside
		{ "sublink/file", O_RDONLY, ELOOP },                         // a component link that stays inside
		{ "dangling", O_WRONLY | O_CREAT, ELOOP },                   // creating at a dangling link
		{ "sub/filelink", O_PATH, ELOOP },                           // O_PATH would open the link itself
		{ "absout", O_PATH | O_DIRECTORY, ELOOP },
		{ "absout/", O_RDONLY, ELOOP },                              // a trailing slash follows no link
	};
	for ( const OpenBeneathForm_t &form : k_rgOpenBeneathForms )
	{
		COpenBeneathFormScope scope( form );
		for ( const Case &c : cases )
		{
			SCOPED_TRACE( testing::Message() << form.m_pszName << ": " << c.pszPath );
			errno = 0;
			const int fd = OpenBeneathDirectory( m_fdIn, c.pszPath, c.nFlags | O_CLOEXEC, 0644 );
			const int nErr = errno;
			EXPECT_EQ( -1, fd );
			EXPECT_EQ( c.nErr, nErr ) << strerror( nErr );
			if ( fd >= 0 )
				close( fd );
		}
	}
	EXPECT_EQ( "keep", ReadText( m_strOut + "/secret" ) );
	EXPECT_FALSE( Exists( m_strOut + "/new" ) );
	EXPECT_FALSE( Exists( m_strOut + "/missing" ) );
}

// Ordinary paths open alike under both forms, with the flags and the creation mode asked for.
TEST_F( OpenBeneathTest, OrdinaryPathsOpenUnderBothForms )
{
	struct Case { const char *pszPath; int nFlags; const char *pszExpected; };
	const Case cases[] = {
		{ "sub/file", O_RDONLY, "inside" },
		{ "./sub//file", O_RDONLY, "inside" },
		{ "sub/./file", O_RDONLY, "inside" },
		{ ".", O_RDONLY | O_DIRECTORY, nullptr },
		{ "sub/", O_RDONLY, nullptr },
		{ "sub", O_PATH | O_DIRECTORY, nullptr },
		{ "sub/made", O_WRONLY | O_CREAT | O_TRUNC, "" },
	};
	const mode_t nUmask = umask( 0 );
	umask( nUmask );
	for ( const OpenBeneathForm_t &form : k_rgOpenBeneathForms )
	{
		COpenBeneathFormScope scope( form );
		for ( const Case &c : cases )
		{
			SCOPED_TRACE( testing::Message() << form.m_pszName << ": " << c.pszPath );
			unlink( ( m_strIn + "/sub/made" ).c_str() );
			const int fd = OpenBeneathDirectory( m_fdIn, c.pszPath, c.nFlags | O_CLOEXEC, 0640 );
			ASSERT_GE( fd, 0 ) << strerror( errno );
			if ( c.pszExpected )
			{
				struct stat st;
				ASSERT_EQ( 0, fstat( fd, &st ) );
				EXPECT_TRUE( S_ISREG( st.st_mode ) );
				EXPECT_EQ( strlen( c.pszExpected ), size_t( st.st_size ) );
			}
			if ( c.nFlags & O_CREAT )
			{
				struct stat st;
				ASSERT_EQ( 0, stat( ( m_strIn + "/sub/made" ).c_str(), &st ) );
				EXPECT_EQ( 0640u & ~nUmask, st.st_mode & 0777 );
			}
			close( fd );
		}
	}
}

} // namespace
