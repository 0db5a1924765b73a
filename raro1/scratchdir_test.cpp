// The scratch-directory test helper across fork: a child that exits normally runs the destructors of
// its parent's scratch directories, and must leave them (and what is in them) to the parent.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "raro1/testsupport/scratchdir.h"

namespace
{
bool BExists( const std::string &strPath )
{
	struct stat st;
	return stat( strPath.c_str(), &st ) == 0;
}
} // namespace

TEST( ScratchDirHelper, OnlyTheProcessThatMadeItRemovesIt )
{
	std::string strParentDir, strChildDir;
	{
		CScratchDir parent;
		ASSERT_TRUE( parent.IsValid() );
		strParentDir = parent.Dir();
		FILE *pFile = fopen( parent.Path( "log.txt" ).c_str(), "w" );
		ASSERT_NE( nullptr, pFile );
		fclose( pFile );

		int rgfd[ 2 ];
		ASSERT_EQ( 0, pipe( rgfd ) );
		fflush( nullptr );
		const pid_t pid = fork();
		if ( pid == 0 )
		{
			close( rgfd[ 0 ] );
			// The child's own directory goes with the child's helper; the parent's copy is destroyed
			// here as an exiting child would destroy it.
			{
				CScratchDir child;
				const std::string strDir = child.Dir() + "\n";
				if ( write( rgfd[ 1 ], strDir.data(), strDir.size() ) != ssize_t( strDir.size() ) )
					_exit( 2 );
			}
			parent.~CScratchDir();
			_exit( 0 );
		}
		close( rgfd[ 1 ] );
		ASSERT_GT( pid, 0 );
		char rgch[ 4096 ];
		ssize_t cch;
		while ( ( cch = read( rgfd[ 0 ], rgch, sizeof( rgch ) ) ) > 0 )
			strChildDir.append( rgch, size_t( cch ) );
		close( rgfd[ 0 ] );
		int nStatus = 0;
		ASSERT_EQ( pid, waitpid( pid, &nStatus, 0 ) );
		ASSERT_TRUE( WIFEXITED( nStatus ) );
		EXPECT_EQ( 0, WEXITSTATUS( nStatus ) );
		ASSERT_FALSE( strChildDir.empty() );
		strChildDir.pop_back();

		EXPECT_TRUE( BExists( parent.Path( "log.txt" ) ) ) << "the child removed its parent's directory";
		EXPECT_FALSE( BExists( strChildDir ) ) << "the child left its own directory behind";
	}
	EXPECT_FALSE( BExists( strParentDir ) );
}
