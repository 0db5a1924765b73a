// Marker files made and refreshed by their own names, whatever stands at the name: the user's files
// that a link there names stay as they were.
#include "kestrelexe/markerfile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "raro1/testsupport/filetext.h"
#include "raro1/testsupport/scratchdir.h"

namespace
{

// Long before any test ran: a refreshed time is never mistaken for this one.
constexpr time_t k_tOld = 1000000000;

bool BSetOld( const std::string &strPath )
{
	const timespec rgTimes[ 2 ] = { { k_tOld, 0 }, { k_tOld, 0 } };
	return utimensat( AT_FDCWD, strPath.c_str(), rgTimes, AT_SYMLINK_NOFOLLOW ) == 0;
}

TEST( MarkerFile, TouchMakesOrRefreshesTheMarkerAndNeverFollowsWhatStandsThere )
{
	enum EEntry
	{
		k_eNothing,
		k_eFile,
		k_eLinkToFile,
		k_eDanglingLink,
		k_eLinkToFolder,
		k_ePipe,
		k_eFolder,
	};
	struct Case_t
	{
		const char *m_pchName;
		EEntry m_eEntry;
		bool m_bMarker; // a marker file stands at the path afterwards
	};
	const Case_t rgCases[] = {
		{ "nothing, nor its folder", k_eNothing, true },
		{ "the marker", k_eFile, true },
		{ "a link to the user's file", k_eLinkToFile, true },
		{ "a dangling link", k_eDanglingLink, true },
		{ "a link to a folder", k_eLinkToFolder, true },
		{ "a pipe nobody reads", k_ePipe, true },
		{ "a folder", k_eFolder, false },
	};
	for ( const Case_t &c : rgCases )
	{
		SCOPED_TRACE( c.m_pchName );
		CScratchDir dir;
		ASSERT_TRUE( dir.IsValid() );
		const std::string strUserFile = dir.Path( "precious.txt" );
		const std::string strNamed = dir.Path( "named" ); // what a dangling link names
		const std::string strMarker = dir.Path( c.m_eEntry == k_eNothing ? "base/user/.crash" : ".crash" );
		WriteText( strUserFile, "the user's own words" );
		ASSERT_TRUE( BSetOld( strUserFile ) );
		ASSERT_EQ( mkdir( dir.Path( "folder" ).c_str(), 0755 ), 0 );
		switch ( c.m_eEntry )
		{
		case k_eNothing:
			break;
		case k_eFile:
			WriteText( strMarker, "kept" );
			ASSERT_TRUE( BSetOld( strMarker ) );
			break;
		case k_eLinkToFile:
			ASSERT_EQ( symlink( "precious.txt", strMarker.c_str() ), 0 );
			break;
		case k_eDanglingLink:
			ASSERT_EQ( symlink( "named", strMarker.c_str() ), 0 );
			break;
		case k_eLinkToFolder:
			ASSERT_EQ( symlink( "folder", strMarker.c_str() ), 0 );
			break;
		case k_ePipe:
			ASSERT_EQ( mkfifo( strMarker.c_str(), 0600 ), 0 );
			break;
		case k_eFolder:
			ASSERT_EQ( mkdir( strMarker.c_str(), 0755 ), 0 );
			WriteText( strMarker + "/inside", "kept" );
			break;
		}

		EXPECT_EQ( BTouchMarkerFile( strMarker.c_str() ), c.m_bMarker );

		struct stat st;
		ASSERT_EQ( lstat( strMarker.c_str(), &st ), 0 );
		ASSERT_EQ( S_ISREG( st.st_mode ), c.m_bMarker ) << std::oct << st.st_mode;
		if ( c.m_bMarker )
		{
			EXPECT_GT( st.st_mtime, k_tOld ) << "made or refreshed";
			EXPECT_EQ( ReadText( strMarker ), c.m_eEntry == k_eFile ? "kept" : "" );
		}
		else
		{
			EXPECT_EQ( ReadText( strMarker + "/inside" ), "kept" );
		}
		// What a link named is as it was.
		EXPECT_EQ( ReadText( strUserFile ), "the user's own words" );
		ASSERT_EQ( stat( strUserFile.c_str(), &st ), 0 );
		EXPECT_EQ( st.st_mtime, k_tOld );
		EXPECT_NE( lstat( strNamed.c_str(), &st ), 0 ) << "created through the dangling link";
		EXPECT_NE( lstat( dir.Path( "folder/.crash" ).c_str(), &st ), 0 );
	}
}

} // namespace
