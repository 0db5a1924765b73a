// The bootstrap log: rotation at open, the line format and what a log that cannot open does.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "kestrelexe/bootstraplogfile.h"
#include "kestrelexe/testupdater/updatertestscope.h"
#include "raro1/testsupport/scratchdir.h"

namespace
{

// Matches "[yyyy-mm-dd hh:mm:ss] ", 22 characters with the brackets and the space after them; the
// size check in the rotation test counts on that 22.
const char k_szStamp[] = R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\] )";

TEST( BootstrapLogFile, RotatesOnlyAtTheRotationSizeAndReplacesThePreviousGeneration )
{
	struct Case_t
	{
		size_t m_cubExisting;
		bool m_bPreviousExists;
		bool m_bRotated;
	};
	// The limit is inclusive: 2097152 existing bytes rotate, 2097151 do not. Rotation is tried
	// with and without an earlier generation, since an old one has to give way to the new.
	const Case_t cases[] = {
		{ CBootstrapLogFile::k_cubRotationSize, false, true },
		{ CBootstrapLogFile::k_cubRotationSize, true, true },
		{ CBootstrapLogFile::k_cubRotationSize - 1, true, false },
		{ 0, false, false },
	};
	for ( const Case_t &c : cases )
	{
		SCOPED_TRACE( c.m_cubExisting );
		CScratchDir dir;
		ASSERT_TRUE( dir.IsValid() );
		const std::string strCurrent = dir.Path( "bootstrap_log.txt" );
		const std::string strPrevious = dir.Path( "bootstrap_log.previous.txt" );
		const std::string strOld( c.m_cubExisting, 'o' );
		WriteWholeFile( strCurrent, strOld );
		if ( c.m_bPreviousExists )
			WriteWholeFile( strPrevious, "older generation" );

		CBootstrapLogFile log;
		ASSERT_TRUE( log.BOpenInDirectoryForTesting( dir.Dir().c_str() ) );
		log.Log( "line" );
		log.Close();

		const std::string strNow = ReadText( strCurrent );
		if ( c.m_bRotated )
		{
			EXPECT_EQ( ReadText( strPrevious ), strOld );
			EXPECT_EQ( strNow.substr( 0, 4 ), "\r\n\r\n" );
			// Start marker 4, stamp 22, "line" 4 and line end 2 make 32 bytes: nothing of the old
			// log stays in the new file.
			EXPECT_EQ( strNow.size(), 4 + 22 + 4 + 2 );
		}
		else
		{
			EXPECT_EQ( strNow.substr( 0, strOld.size() ), strOld );
			EXPECT_EQ( strNow.substr( strOld.size(), 4 ), "\r\n\r\n" );
			EXPECT_EQ( ReadText( strPrevious ), c.m_bPreviousExists ? "older generation" : "" );
		}
	}
}

TEST( BootstrapLogFile, EachLineIsStampedAndEndsInOneCarriageReturnLineFeed )
{
	struct Case_t
	{
		const char *m_pchText;
		const char *m_pchExpected; // after the stamp
	};
	// Only line ends at the tail are stripped, so the one inside "two\nlines" stays. The percent
	// signs show that the text is logged as data and never read as a format.
	const Case_t cases[] = {
		{ "abc\r\n\n", "abc\r\n" },
		{ "", "\r\n" },
		{ "two\nlines\r", "two\nlines\r\n" },
		{ "100% done %s", "100% done %s\r\n" },
	};
	CScratchDir dir;
	ASSERT_TRUE( dir.IsValid() );
	CBootstrapLogFile log;
	ASSERT_TRUE( log.BOpenInDirectoryForTesting( dir.Dir().c_str() ) );
	for ( const Case_t &c : cases )
		log.Log( c.m_pchText );
	log.Close();

	std::string strExpected = "\r\n\r\n";
	std::string strPattern = "\r\n\r\n";
	// Puts a backslash before each regex metacharacter, so "a.b" would become "a\.b" and match
	// only itself; without it a new case holding one could match the wrong text.
	for ( const Case_t &c : cases )
		strPattern += std::string( k_szStamp ) + std::regex_replace( c.m_pchExpected, std::regex( R"([\\^$.|?*+()\[\]{}])" ), R"(\$&)" );
	const std::string strFile = ReadText( dir.Path( "bootstrap_log.txt" ) );
	// The whole file has to match, so a stray byte between or after the lines fails as well.
	EXPECT_TRUE( std::regex_match( strFile, std::regex( strPattern ) ) ) << strFile;
}

TEST( BootstrapLogFile, AMissingDirectoryOrAnUnopenedLogWritesNothing )
{
	CScratchDir dir;
	ASSERT_TRUE( dir.IsValid() );
	const std::string strMissing = dir.Path( "logs" );

	CBootstrapLogFile log;
	// The directory check in BOpenIn has to come before its BOpenFile call, which would create the
	// missing directory.
	EXPECT_FALSE( log.BOpenInDirectoryForTesting( strMissing.c_str() ) );
	EXPECT_FALSE( log.BIsOpen() );
	log.Log( "dropped" );
	EXPECT_NE( access( strMissing.c_str(), F_OK ), 0 ) << "the open must not create the logging directory";

	// Opening twice keeps the one file and writes the start marker once.
	CBootstrapLogFile twice;
	ASSERT_TRUE( twice.BOpenInDirectoryForTesting( dir.Dir().c_str() ) );
	// Returns true from the BIsOpen check at the top of BOpenIn, before rotation and the marker
	// are reached.
	EXPECT_TRUE( twice.BOpenInDirectoryForTesting( dir.Dir().c_str() ) );
	twice.Close();
	EXPECT_EQ( ReadText( dir.Path( "bootstrap_log.txt" ) ), "\r\n\r\n" );
}

} // namespace
