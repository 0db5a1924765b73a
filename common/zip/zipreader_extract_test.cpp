// Extraction to disk puts a file in place only once the whole entry was written and checked, and a
// link only once it was made: an archive that lies (about its sizes, with data cut short or a wrong
// CRC-32), or a link that cannot be made, leaves what was there, or nothing, and never a temporary
// beside it. A file takes its name with the bits it keeps: those asked for, or a new file's.
#include "common/zip/zipreader.h"

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/zip/testsupport/ziptestdata.h"
#include "raro1/fileio_save.h"
#include "raro1/testsupport/directoryevents.h"
#include "raro1/testsupport/filetext.h"
#include "raro1/testsupport/replacementfault.h"
#include "raro1/testsupport/scratchdir.h"
#include "raro1/testsupport/umaskscope.h"

namespace
{
// Above the size from which the extraction reserves the file's blocks first.
constexpr size_t k_cubLyingEntryData = ( 1 << 20 ) + 4096;

// Every way to the disk, each writing the entry "z" of ZipOf at <root>/sub/z.
struct ExtractionWay_t
{
	const char *m_pszName;
	bool ( *m_pfnExtract )( const CZipReader &reader, const std::string &root );
};
const ExtractionWay_t k_rgExtractionWays[] = {
	{ "to a path", []( const CZipReader &reader, const std::string &root ) { return reader.BExtractEntryToFile( 0, ( root + "/sub/z" ).c_str() ); } },
	{ "to a directory", []( const CZipReader &reader, const std::string &root ) { return reader.BExtractEntryToDirectory( 0, ( root + "/sub" ).c_str(), false, false ); } },
	{ "under a root", []( const CZipReader &reader, const std::string &root ) { return reader.BExtractEntryUnderRoot( 0, root.c_str(), "sub/z" ); } },
};

// Temporary names drawn from a fixed sequence, restored to random ones at the end of the scope.
class CTemporaryNameSequence
{
public:
	explicit CTemporaryNameSequence( std::initializer_list< uint32_t > names ) : m_names( names )
	{
		s_pSequence = this;
		SetTemporaryNameRandomForTesting( []() {
			const std::vector< uint32_t > &names = s_pSequence->m_names;
			return names[ std::min( s_pSequence->m_iNext++, names.size() - 1 ) ];
		} );
	}
	~CTemporaryNameSequence()
	{
		SetTemporaryNameRandomForTesting( nullptr );
		s_pSequence = nullptr;
	}
	CTemporaryNameSequence( const CTemporaryNameSequence & ) = delete;
	CTemporaryNameSequence &operator=( const CTemporaryNameSequence & ) = delete;

private:
	static inline CTemporaryNameSequence *s_pSequence = nullptr;
	std::vector< uint32_t > m_names;
	size_t m_iNext = 0;
};

// Extracts entry 0 of the reader every way to the disk, at <root>/sub/z over an old file "old" and
// with nothing there, each in a fresh root: the result must be bExtracted, fnCheck( path, bOldFile )
// looks at what is at the path, and nothing else may be left in the root.
template < typename Fn >
void ExtractEveryWay( const CZipReader &reader, const std::string &strCase, bool bExtracted, Fn &&fnCheck )
{
	for ( const ExtractionWay_t &way : k_rgExtractionWays )
	{
		for ( const bool bOldFile : { true, false } )
		{
			SCOPED_TRACE( strCase + ", " + way.m_pszName + ( bOldFile ? ", over an old file" : ", nothing there" ) );
			CScratchDir root;
			ASSERT_EQ( mkdir( root.Path( "sub" ).c_str(), 0777 ), 0 );
			const std::string path = root.Path( "sub/z" );
			if ( bOldFile )
				WriteText( path, "old" );
			EXPECT_EQ( way.m_pfnExtract( reader, root.Dir() ), bExtracted );
			fnCheck( path, bOldFile );
			EXPECT_EQ( CountEntries( root.Path( "sub" ) ), bExtracted || bOldFile ? 1 : 0 );
			EXPECT_EQ( CountEntries( root.Dir() ), 1 );
		}
	}
}

std::atomic< int > s_nLinkError{ 0 };

// Links fail with nError (as with ENOSPC on a full disk) for the life of the scope.
class CFailingLinks
{
public:
	explicit CFailingLinks( int nError ) { s_nLinkError = nError; }
	~CFailingLinks() { s_nLinkError = 0; }
	CFailingLinks( const CFailingLinks & ) = delete;
	CFailingLinks &operator=( const CFailingLinks & ) = delete;
};
} // namespace

// This program's links go through here: the system call itself unless a CFailingLinks is in scope.
extern "C" int symlinkat( const char *pszTarget, int fdDir, const char *pszLink ) noexcept
{
	if ( const int nError = s_nLinkError.load() )
	{
		errno = nError;
		return -1;
	}
	return int( syscall( SYS_symlinkat, pszTarget, fdDir, pszLink ) );
}

TEST( ZipReaderExtract, ALyingArchiveLeavesTheOldFileAndNothingElse )
{
	const std::string data = MixedText( k_cubLyingEntryData, 5 );
	const std::string intact = ZipOf( data );
	for ( const ZipEntryLie_t &lie : k_rgZipEntryLies )
	{
		std::string zip = intact;
		lie.m_pfnApply( zip );
		CZipReader reader;
		ASSERT_TRUE( reader.BOpenFromMemory( zip.data(), zip.size(), false ) ) << lie.m_pszName;
		ExtractEveryWay( reader, lie.m_pszName, lie.m_bExtracts, [ & ]( const std::string &file, bool bOldFile ) {
			if ( lie.m_bExtracts )
				EXPECT_TRUE( ReadText( file ) == data );
			else if ( bOldFile )
				EXPECT_TRUE( ReadText( file ) == "old" ) << ReadText( file ).size() << " bytes there";
			else
				EXPECT_FALSE( Exists( file ) );
		} );
	}
}

// A file takes the place of what is at its path only once its data reached the disk: a sync or a close
// that fails (a late ENOSPC, EDQUOT or EIO) leaves the old file, or nothing, and nothing beside it.
TEST( ZipReaderExtract, AFailedSyncOrCloseLeavesTheOldFileAndNothingElse )
{
	const std::string data = MixedText( 70000, 4 );
	const std::string zip = ZipOf( data );
	CZipReader reader;
	ASSERT_TRUE( reader.BOpenFromMemory( zip.data(), zip.size(), false ) );
	for ( const ReplacementFaultCase_t &fault : k_rgReplacementFaults )
	{
		CReplacementFault failing( fault.m_eStep, fault.m_nErrno );
		ExtractEveryWay( reader, fault.m_pszName, false, [ & ]( const std::string &file, bool bOldFile ) {
			if ( bOldFile )
				EXPECT_TRUE( ReadText( file ) == "old" ) << ReadText( file ).size() << " bytes there";
			else
				EXPECT_FALSE( Exists( file ) );
		} );
	}
}

// The temporary takes only a name nobody holds: an entry planted under the first name drawn is
// neither written through nor removed; and when the finished file cannot take the destination's
// place (a directory stands there) the temporary goes again.
TEST( ZipReaderExtract, TheTemporaryNeverTakesAnEntryThatIsThere )
{
	const std::string data = MixedText( 5000, 9 );
	const std::string zip = ZipOf( data );
	CZipReader reader;
	ASSERT_TRUE( reader.BOpenFromMemory( zip.data(), zip.size(), false ) );
	for ( const ExtractionWay_t &way : k_rgExtractionWays )
	{
		SCOPED_TRACE( way.m_pszName );
		CScratchDir root;
		CScratchDir outside;
		ASSERT_EQ( mkdir( root.Path( "sub" ).c_str(), 0777 ), 0 );
		WriteText( outside.Path( "victim" ), "untouched" );
		ASSERT_EQ( symlink( outside.Path( "victim" ).c_str(), root.Path( "sub/z.7.tmp" ).c_str() ), 0 );
		{
			CTemporaryNameSequence names( { 7, 8 } );
			EXPECT_TRUE( way.m_pfnExtract( reader, root.Dir() ) );
		}
		EXPECT_TRUE( ReadText( root.Path( "sub/z" ) ) == data );
		EXPECT_EQ( LinkText( root.Path( "sub/z.7.tmp" ) ), outside.Path( "victim" ) );
		EXPECT_EQ( ReadText( outside.Path( "victim" ) ), "untouched" );
		EXPECT_EQ( CountEntries( root.Path( "sub" ) ), 2 );

		ASSERT_EQ( unlink( root.Path( "sub/z" ).c_str() ), 0 );
		ASSERT_EQ( mkdir( root.Path( "sub/z" ).c_str(), 0777 ), 0 );
		WriteText( root.Path( "sub/z/inside" ), "kept" );
		EXPECT_FALSE( way.m_pfnExtract( reader, root.Dir() ) );
		EXPECT_EQ( ReadText( root.Path( "sub/z/inside" ) ), "kept" );
		EXPECT_EQ( CountEntries( root.Path( "sub" ) ), 2 );
	}
}

// A link entry takes the place of what is at its path only once the link was made: when making it
// fails (a text no link can hold, a full disk) the old file stays, or nothing, and nothing is left
// beside it.
TEST( ZipReaderExtract, ALinkThatCannotBeMadeLeavesTheOldFileAndNothingElse )
{
	struct Case
	{
		const char *pszName;
		std::string target;
		int nLinkError;
		bool bMade;
	};
	const Case cases[] = {
		{ "made", "x", 0, true },
		{ "text begins with a NUL", std::string( "\0x", 2 ), 0, false },
		{ "disk full", "x", ENOSPC, false },
	};
	for ( const Case &c : cases )
	{
		const std::string zip = LinkZipOf( "z", c.target );
		CZipReader reader;
		ASSERT_TRUE( reader.BOpenFromMemory( zip.data(), zip.size(), false ) ) << c.pszName;
		CFailingLinks failing( c.nLinkError );
		ExtractEveryWay( reader, c.pszName, c.bMade, [ & ]( const std::string &link, bool bOldFile ) {
			if ( c.bMade )
				EXPECT_EQ( LinkText( link ), c.target );
			else if ( bOldFile )
				EXPECT_TRUE( !IsLink( link ) && ReadText( link ) == "old" );
			else
				EXPECT_FALSE( Exists( link ) );
		} );
	}
}

// A file extracted under a root with bits asked for has exactly those bits, whatever the umask, from
// the moment it takes its name: nothing changes it afterwards. Every other way, and under a root with
// none asked for, it is a new file (0666 less the umask), never executable whatever the entry states.
// Either way it is owned as a new file made in its directory is, a set-group-ID directory's group
// included.
TEST( ZipReaderExtract, AFileTakesItsNameWithTheBitsAskedForOrANewFilesBits )
{
	const std::string data = MixedText( 20000, 3 );
	const std::string zip = ZipOf( data );
	CZipReader reader;
	ASSERT_TRUE( reader.BOpenFromMemory( zip.data(), zip.size(), false ) );
	ZipEntryInfo_t info;
	ASSERT_TRUE( reader.BGetEntryInfo( 0, &info ) );
	ASSERT_EQ( info.m_usMode, 0755 ); // bits a new file must not take

	struct Way
	{
		std::string strName;
		std::optional< mode_t > nMode;
		std::function< bool( const std::string &root ) > fnExtract;
	};
	std::vector< Way > vecWays;
	for ( const ExtractionWay_t &way : k_rgExtractionWays )
		vecWays.push_back( { way.m_pszName, std::nullopt, [ & ]( const std::string &root ) { return way.m_pfnExtract( reader, root ); } } );
	for ( const mode_t nMode : { 0755, 0640, 0700 } )
	{
		char szName[ 64 ];
		snprintf( szName, sizeof( szName ), "under a root, %04o asked for", unsigned( nMode ) );
		vecWays.push_back(
			{ szName, nMode, [ &, nMode ]( const std::string &root ) { return reader.BExtractEntryUnderRoot( 0, root.c_str(), "sub/z", nMode ); } } );
	}

	// A group this process may hand a directory that is not its own: any for root, else a
	// supplementary one.
	std::optional< gid_t > nOtherGroup;
	if ( geteuid() == 0 )
		nOtherGroup = 65534;
	else
	{
		gid_t rgGroups[ 256 ];
		const int cGroups = getgroups( int( std::size( rgGroups ) ), rgGroups );
		for ( int i = 0; i < cGroups && !nOtherGroup; ++i )
		{
			if ( rgGroups[ i ] != getegid() )
				nOtherGroup = rgGroups[ i ];
		}
	}

	for ( const Way &way : vecWays )
		for ( const mode_t nUmask : { 0, 022, 077 } )
			for ( const bool bSetGroupDir : { false, true } )
				for ( const bool bOldFile : { true, false } )
				{
					if ( bSetGroupDir && !nOtherGroup )
						continue;
					char szUmask[ 16 ];
					snprintf( szUmask, sizeof( szUmask ), "%03o", unsigned( nUmask ) );
					SCOPED_TRACE( way.strName + ", umask " + szUmask + ( bSetGroupDir ? ", set-group-ID directory" : "" )
								  + ( bOldFile ? ", over an old file" : ", nothing there" ) );
					CScratchDir root;
					const std::string sub = root.Path( "sub" );
					ASSERT_EQ( mkdir( sub.c_str(), 0777 ), 0 );
					if ( bSetGroupDir )
					{
						ASSERT_EQ( chown( sub.c_str(), uid_t( -1 ), *nOtherGroup ), 0 );
						ASSERT_EQ( chmod( sub.c_str(), 02777 ), 0 );
					}
					const std::string path = root.Path( "sub/z" );
					if ( bOldFile )
					{
						WriteText( path, "old" );
						ASSERT_EQ( chmod( path.c_str(), 0600 ), 0 );
					}
					CDirectoryEvents events( sub );
					ASSERT_TRUE( events.IsValid() );
					{
						CUmaskScope umask( nUmask );
						EXPECT_TRUE( way.fnExtract( root.Dir() ) );
					}
					EXPECT_EQ( ChangesAfterItWasRenamedInPlace( events.Take(), "z" ), "" );
					EXPECT_TRUE( ReadText( path ) == data );
					struct stat st;
					ASSERT_EQ( lstat( path.c_str(), &st ), 0 );
					EXPECT_EQ( st.st_mode & 07777, way.nMode ? *way.nMode : 0666 & ~nUmask );
					EXPECT_EQ( st.st_uid, geteuid() );
					EXPECT_EQ( st.st_gid, bSetGroupDir ? *nOtherGroup : getegid() );
					EXPECT_EQ( CountEntries( sub ), 1 );
				}
	if ( !nOtherGroup )
		GTEST_SKIP() << "no group other than this process's own to give a set-group-ID directory: those cases did not run";
}
