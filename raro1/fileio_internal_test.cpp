/*
 * Checks that file operations needing a random name fail cleanly once getrandom is refused. Each
 * case builds a scratch tree, records its paths, runs one operation in a child under the refusal,
 * and then compares the child's answer and the tree from the parent.
 */
#include "raro1/fileio_internal.h"

#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <cerrno>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "raro1/dirtree.h"
#include "raro1/fileio_path.h"
#include "raro1/fileio_save.h"
#include "raro1/filemove.h"
#include "raro1/fsquery.h"
#include "raro1/testsupport/filetext.h"
#include "raro1/testsupport/forkedchild.h"
#include "raro1/testsupport/refusedsystemcall.h"
#include "raro1/testsupport/scratchdir.h"
#include "raro1/testsupport/skippedcases.h"

// Where no random number can be drawn, nothing that needs one for a name of its own goes on without
// it: each operation answers false with the tree as it was (no temporary, no probe, nothing moved),
// and the process lives on.
TEST( NameRandom, ARefusedRandomSourceFailsWhatNeedsAName )
{
	struct Case
	{
		const char *pszName;
		std::function< bool( const CScratchDir & ) > fnOperation;
	};
	// The destinations already exist for the save, the copy and the moves, so these cases cover
	// replacing an entry, where a temporary name is needed.
	const Case cases[] = {
		{ "a save through a temporary",
			[]( const CScratchDir &scratch ) {
				CUtlBuffer buf;
				buf.Put( "new", 3 );
				return BSaveBufferToFileWithTemporary( buf, scratch.Path( "d/dst" ).c_str(), k_EFileIOFlushImmediately );
			} },
		{ "a copy over a file",
			[]( const CScratchDir &scratch ) { return BCopyFile( scratch.Path( "src" ).c_str(), scratch.Path( "d/dst" ).c_str(), false ); } },
		{ "a move of a directory over another",
			[]( const CScratchDir &scratch ) { return BMoveDirectory( scratch.Path( "srcdir" ).c_str(), scratch.Path( "d/dstdir" ).c_str() ); } },
		{ "a move of a file over a directory",
			[]( const CScratchDir &scratch ) {
				return BMoveFileWithCreateDirectory( scratch.Path( "src" ).c_str(), scratch.Path( "d/dstdir" ).c_str(), false );
			} },
		{ "a probe of whether a directory takes writes", []( const CScratchDir &scratch ) { return BIsDirectoryWritable( scratch.Path( "d" ).c_str() ); } },
		{ "a probe of whether a file system runs programs",
			[]( const CScratchDir &scratch ) { return BFilesystemAllowsExecution( scratch.Path( "d" ).c_str() ); } },
	};
	CSkippedCases skipped;
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszName );
		// A fresh tree for each case keeps one operation's damage from showing up in the next.
		CScratchDir scratch;
		ASSERT_TRUE( scratch.IsValid() );
		ASSERT_EQ( 0, mkdir( scratch.Path( "d" ).c_str(), 0755 ) );
		ASSERT_EQ( 0, mkdir( scratch.Path( "d/dstdir" ).c_str(), 0755 ) );
		ASSERT_EQ( 0, mkdir( scratch.Path( "srcdir" ).c_str(), 0755 ) );
		WriteText( scratch.Path( "src" ), "new" );
		WriteText( scratch.Path( "d/dst" ), "old" );
		WriteText( scratch.Path( "d/dstdir/g" ), "old tree" );
		WriteText( scratch.Path( "srcdir/f" ), "new tree" );
		const std::string strTree = PathsBelow( scratch.Dir() );
		const std::string strReport = ReportFromChild( [ & ]() -> std::string {
			uint32_t unRandom;
			// The direct call proves that the refusal took hold; otherwise an operation could
			// succeed and look like a failure of the code under test. ENOSYS also ends
			// DrawRandomForName at once, whereas EINTR would make it retry.
			if ( !BRefuseSystemCall( SYS_getrandom, ENOSYS ) || getrandom( &unRandom, sizeof( unRandom ), 0 ) != -1 || errno != ENOSYS )
				return "skip: the random source cannot be refused here";
			return c.fnOperation( scratch ) ? "true" : "false";
		} );
		if ( skipped.BAddIfSkipped( c.pszName, strReport ) )
			continue;
		EXPECT_EQ( "false", strReport );
		// Equal path lists rule out leftover temporaries and moved entries. The texts are read as
		// well because a file replaced under its own name leaves the list unchanged.
		EXPECT_EQ( strTree, PathsBelow( scratch.Dir() ) );
		EXPECT_EQ( "old", ReadText( scratch.Path( "d/dst" ) ) );
		EXPECT_EQ( "old tree", ReadText( scratch.Path( "d/dstdir/g" ) ) );
	}
	// Skips are reported after the loop so that one case that cannot run does not stop the others.
	if ( skipped.BAny() )
		GTEST_SKIP() << skipped.Text();
}
