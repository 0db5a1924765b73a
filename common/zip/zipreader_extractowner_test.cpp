// A file extracted under a root with bits asked for, as the updater extracts its entries, has exactly
// those bits whoever extracts it, and keeps the owner and group the kernel gave it in its folder.
#include "common/zip/zipreader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "common/zip/testsupport/ziptestdata.h"
#include "raro1/testsupport/filetext.h"
#include "raro1/testsupport/forkedchild.h"
#include "raro1/testsupport/privateloopext4.h"
#include "raro1/testsupport/scratchdir.h"
#include "raro1/testsupport/setidowners.h"
#include "raro1/testsupport/skippedcases.h"

// An extraction with the entry's bits & 0755 (as the updater asks them) over uid 1000's file, set-id
// or not, by any of the callers of setidowners.h: the new file has exactly those bits and is the
// extractor's own, as a new file it made there would be; no bit depends on what the caller may or may
// not do to someone else's file.
TEST( ZipReaderExtractOwner, AFileExtractedWithAModeHasThoseBitsWhoeverExtractsIt )
{
	const std::string data = MixedText( 20000, 3 );
	const std::string zip = ZipOf( data );
	const SetIdReplacement_t extraction = {
		[ & ]( const SetIdCase_t &c, const std::string &strA, const std::string &strB ) {
			WriteText( strA + "/in.zip", zip );
			return chmod( ( strA + "/in.zip" ).c_str(), 0644 ) == 0 && BMakeSetIdFile( strB + "/f", "old", c )
					   ? SetIdPaths_t{ strA + "/in.zip", strB + "/f" }
					   : SetIdPaths_t{};
		},
		[]( const SetIdCase_t &c, const std::string &strA, const std::string &strB ) {
			CZipReader reader;
			return reader.BOpenFromFile( ( strA + "/in.zip" ).c_str(), false ) &&
				   reader.BExtractEntryUnderRoot( 0, strB.c_str(), "f", c.m_nMode & 0755 );
		},
		data,
		ESetIdWay::ExtractWithMode,
	};
	CSkippedCases skipped;
	RunSetIdCases( "BExtractEntryUnderRoot with the entry's bits & 0755", extraction, skipped );
	if ( skipped.BAny() )
		GTEST_SKIP() << skipped.Text();
}

// On a file system mounted with grpid a new file takes its folder's group, as in a set-group-ID
// folder: a file extracted there with bits asked for keeps that group, so that the group's members
// may still run it; only the bits are given. As root and as nobody (in none of the folder's group),
// over an old file of that group and where nothing was.
TEST( ZipReaderExtractOwner, AFileExtractedWithAModeKeepsTheGroupItsFileSystemGaveIt )
{
	constexpr gid_t k_gidFolder = 50; // neither root's group nor nobody's
	const std::string data = MixedText( 20000, 5 );
	const std::string zip = ZipOf( data );
	CScratchDir scratch;
	ASSERT_TRUE( scratch.IsValid() );
	ASSERT_EQ( chmod( scratch.Dir().c_str(), 0755 ), 0 );
	WriteText( scratch.Path( "in.zip" ), zip );
	ASSERT_EQ( chmod( scratch.Path( "in.zip" ).c_str(), 0644 ), 0 );
	CSkippedCases skipped;
	int nCase = 0;
	for ( const bool bAsNobody : { false, true } )
		for ( const bool bOldFile : { true, false } )
		{
			const std::string strCase = std::string( bAsNobody ? "nobody" : "root" ) + ( bOldFile ? ", over an old file" : ", nothing there" );
			SCOPED_TRACE( strCase );
			const std::string strMount = scratch.Path( "mnt" + std::to_string( nCase ) );
			const std::string strImage = scratch.Path( "image" + std::to_string( nCase++ ) );
			ASSERT_EQ( mkdir( strMount.c_str(), 0755 ), 0 );
			const std::string strReport = ReportFromChild( [ & ]() -> std::string {
				const std::string strWhy = MountPrivateLoopExt4( strImage, strMount, "grpid" );
				if ( !strWhy.empty() )
					return "skip: " + strWhy;
				// The folder is not set-group-ID: the group comes from the mount option alone.
				const std::string strSub = strMount + "/sub", strPath = strSub + "/z";
				if ( mkdir( strSub.c_str(), 0777 ) != 0 || chown( strSub.c_str(), 0, k_gidFolder ) != 0 || chmod( strSub.c_str(), 0777 ) != 0 )
					return "the folder cannot be made";
				if ( bOldFile )
				{
					WriteText( strPath, "old" );
					if ( chown( strPath.c_str(), 0, k_gidFolder ) != 0 || chmod( strPath.c_str(), 0750 ) != 0 )
						return "the old file cannot be made";
				}
				if ( bAsNobody && !BBecomeNobody() )
					return "skip: cannot become nobody";
				CZipReader reader;
				const bool bAnswer = reader.BOpenFromFile( scratch.Path( "in.zip" ).c_str(), false ) &&
									 reader.BExtractEntryUnderRoot( 0, strMount.c_str(), "sub/z", 0750 );
				return std::string( bAnswer ? "true, " : "false, " ) + OwnerAndModeOf( strPath ) +
					   ( ReadText( strPath ) == data ? ", the entry's bytes, " : ", other bytes, " ) + std::to_string( CountEntries( strSub ) ) +
					   " in the folder";
			} );
			const std::string strOwner = std::to_string( bAsNobody ? NobodyUid() : 0 ) + ":" + std::to_string( k_gidFolder );
			if ( !skipped.BAddIfSkipped( strCase, strReport ) )
			{
				EXPECT_EQ( "true, " + strOwner + " 0750, the entry's bytes, 1 in the folder", strReport );
			}
		}
	if ( skipped.BAny() )
		GTEST_SKIP() << skipped.Text();
}
