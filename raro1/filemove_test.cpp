#include "raro1/filemove.h"

#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "raro1/dirtree.h"
#include "raro1/testsupport/filetext.h"
#include "raro1/testsupport/scratchdir.h"

namespace
{
// A scratch directory in a given parent, removed with its contents.
class CDirIn
{
public:
	explicit CDirIn( const std::string &parent )
	{
		std::string templ = parent + "/kestrel-move-XXXXXX";
		if ( mkdtemp( templ.data() ) )
			m_strDir = templ;
	}
	~CDirIn()
	{
		if ( !m_strDir.empty() )
			BRemoveDirectoryRecursive( m_strDir.c_str() );
	}
	bool IsValid() const { return !m_strDir.empty(); }
	std::string Path( const std::string &name ) const { return m_strDir + "/" + name; }
	dev_t Device() const
	{
		struct stat st;
		return stat( m_strDir.c_str(), &st ) == 0 ? st.st_dev : 0;
	}

private:
	std::string m_strDir;
};
} // namespace

// /dev/shm and the build directory lie on different file systems, so the moves copy and unlink.
TEST( MoveFile, AcrossFileSystemsBothWays )
{
	CDirIn shm( "/dev/shm" );
	CDirIn build( KESTREL_BINARY_DIR );
	if ( !shm.IsValid() || !build.IsValid() || shm.Device() == build.Device() )
		GTEST_SKIP() << "needs /dev/shm on a file system of its own";

	struct Case { const CDirIn *pFrom; const CDirIn *pTo; };
	const Case cases[] = { { &shm, &build }, { &build, &shm } };
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pFrom == &shm ? "shm to build" : "build to shm" );
		WriteText( c.pFrom->Path( "data.bin" ), std::string( 100000, 'k' ) );
		ASSERT_EQ( 0, chmod( c.pFrom->Path( "data.bin" ).c_str(), 0751 ) );
		ASSERT_EQ( 0, symlink( "../elsewhere/target", c.pFrom->Path( "rel-link" ).c_str() ) );

		EXPECT_TRUE( BMoveFile( c.pFrom->Path( "data.bin" ).c_str(), c.pTo->Path( "data.bin" ).c_str() ) );
		EXPECT_FALSE( Exists( c.pFrom->Path( "data.bin" ) ) );
		EXPECT_EQ( std::string( 100000, 'k' ), ReadText( c.pTo->Path( "data.bin" ) ) );
		struct stat st;
		ASSERT_EQ( 0, stat( c.pTo->Path( "data.bin" ).c_str(), &st ) );
		EXPECT_EQ( 0751u, st.st_mode & 0777 );

		// The link moves as a link with its relative text, dangling as before.
		EXPECT_TRUE( BMoveFile( c.pFrom->Path( "rel-link" ).c_str(), c.pTo->Path( "rel-link" ).c_str() ) );
		EXPECT_FALSE( Exists( c.pFrom->Path( "rel-link" ) ) );
		EXPECT_EQ( "../elsewhere/target", LinkText( c.pTo->Path( "rel-link" ) ) );

		unlink( c.pTo->Path( "data.bin" ).c_str() );
		unlink( c.pTo->Path( "rel-link" ).c_str() );
	}
}

TEST( MoveFile, CopyPathReplacesLinkAtDestination )
{
	CScratchDir dir;
	ASSERT_TRUE( dir.IsValid() );
	WriteText( dir.Path( "src" ), "moved" );
	WriteText( dir.Path( "outside" ), "untouched" );
	ASSERT_EQ( 0, symlink( dir.Path( "outside" ).c_str(), dir.Path( "dst" ).c_str() ) );

	// bSkipRename forces the copy: the link at the destination is replaced, never written through.
	ASSERT_TRUE( BMoveFile( dir.Path( "src" ).c_str(), dir.Path( "dst" ).c_str(), true ) );
	EXPECT_EQ( "moved", ReadText( dir.Path( "dst" ) ) );
	EXPECT_EQ( "untouched", ReadText( dir.Path( "outside" ) ) );
	EXPECT_FALSE( Exists( dir.Path( "src" ) ) );

	EXPECT_FALSE( BMoveFile( dir.Path( "missing" ).c_str(), dir.Path( "x" ).c_str() ) );
	EXPECT_FALSE( BMoveFile( dir.Path( "dst" ).c_str(), dir.Path( "no/such/dir/x" ).c_str() ) );
	EXPECT_TRUE( Exists( dir.Path( "dst" ) ) );
}

TEST( MoveFile, WithCreateDirectoryClearsTheDestination )
{
	CScratchDir dir;
	ASSERT_TRUE( dir.IsValid() );
	ASSERT_EQ( 0, mkdir( dir.Path( "dst" ).c_str(), 0755 ) );
	ASSERT_EQ( 0, mkdir( dir.Path( "dst/sub" ).c_str(), 0755 ) );
	WriteText( dir.Path( "dst/sub/old" ), "old" );

	for ( bool bSkipRename : { false, true } )
	{
		SCOPED_TRACE( bSkipRename );
		WriteText( dir.Path( "src" ), "new" );
		const std::string target = bSkipRename ? dir.Path( "deep/er/dst" ) : dir.Path( "dst" );
		EXPECT_TRUE( BMoveFileWithCreateDirectory( dir.Path( "src" ).c_str(), target.c_str(), bSkipRename ) );
		EXPECT_EQ( "new", ReadText( target ) );
		EXPECT_FALSE( Exists( dir.Path( "src" ) ) );
	}
}

// A move that cannot complete leaves what was at the destination as it was: the source is missing,
// or it is a FIFO, which the copy refuses once the rename is skipped.
TEST( MoveFile, FailedMoveWithCreateDirectoryKeepsTheDestination )
{
	struct Case
	{
		const char *pszName;
		bool bSourceIsFIFO;
		bool bSkipRename;
		bool bDestinationIsDirectory;
	};
	const Case cases[] = {
		{ "source missing, file there", false, false, false },
		{ "source missing, directory there", false, false, true },
		{ "source missing, copy, file there", false, true, false },
		{ "copy failing, file there", true, true, false },
		{ "copy failing, directory there", true, true, true },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszName );
		CScratchDir dir;
		ASSERT_TRUE( dir.IsValid() );
		const std::string oldPath = c.bDestinationIsDirectory ? dir.Path( "dst/sub/old" ) : dir.Path( "dst" );
		if ( c.bDestinationIsDirectory )
		{
			ASSERT_EQ( 0, mkdir( dir.Path( "dst" ).c_str(), 0755 ) );
			ASSERT_EQ( 0, mkdir( dir.Path( "dst/sub" ).c_str(), 0755 ) );
		}
		WriteText( oldPath, "old" );
		if ( c.bSourceIsFIFO )
		{
				ASSERT_EQ( 0, mkfifo( dir.Path( "src" ).c_str(), 0600 ) );
		}

		EXPECT_FALSE( BMoveFileWithCreateDirectory( dir.Path( "src" ).c_str(), dir.Path( "dst" ).c_str(), c.bSkipRename ) );
		EXPECT_EQ( "old", ReadText( oldPath ) );
		EXPECT_EQ( c.bSourceIsFIFO, Exists( dir.Path( "src" ) ) );
	}
}
