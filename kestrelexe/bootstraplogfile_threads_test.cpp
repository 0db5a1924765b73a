// The bootstrap log written from two threads at once: every line arrives whole.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "kestrelexe/bootstraplogfile.h"
#include "kestrelexe/testupdater/updatertestscope.h"
#include "raro1/testsupport/scratchdir.h"

namespace
{

TEST( BootstrapLogFileThreads, LinesFromTwoThreadsNeverInterleave )
{
	constexpr int k_nLines = 1000;
	CScratchDir dir;
	ASSERT_TRUE( dir.IsValid() );
	CBootstrapLogFile log;
	ASSERT_TRUE( log.BOpenInDirectoryForTesting( dir.Dir().c_str() ) );

	// Long lines, so a torn write would show up inside one.
	const std::string strPadding( 300, '.' );
	// Each thread numbers its own lines from 0, so a lost, doubled or reordered line shows as a
	// gap in that thread's count.
	auto writer = [ & ]( char chThread ) {
		for ( int i = 0; i < k_nLines; ++i )
			log.Log( ( std::string( 1, chThread ) + " " + std::to_string( i ) + " " + strPadding + "\n" ).c_str() );
	};
	std::thread a( writer, 'A' );
	std::thread b( writer, 'B' );
	a.join();
	b.join();
	log.Close();

	const std::string strFile = ReadText( dir.Path( "bootstrap_log.txt" ) );
	ASSERT_EQ( strFile.substr( 0, 4 ), "\r\n\r\n" );
	// Skips the start marker, whose two empty lines would not match the pattern.
	std::istringstream in( strFile.substr( 4 ) );
	// getline takes the "\n" away, so the "\r" that Log writes before it is still at the end of
	// each line.
	const std::regex line( R"(\[[0-9: -]{19}\] ([AB]) (\d+) \.{300}\r)" );
	int rgnNext[ 2 ] = { 0, 0 };
	std::string strLine;
	while ( std::getline( in, strLine ) )
	{
		std::smatch match;
		ASSERT_TRUE( std::regex_match( strLine, match, line ) ) << strLine;
		// The comparison serves as the index: false is 0 for thread A, true is 1 for thread B.
		int &nNext = rgnNext[ match[ 1 ].str() == "B" ];
		EXPECT_EQ( std::stoi( match[ 2 ].str() ), nNext );
		++nNext;
	}
	// Lines missing at the end leave no gap in the numbers; only these totals catch them.
	EXPECT_EQ( rgnNext[ 0 ], k_nLines );
	EXPECT_EQ( rgnNext[ 1 ], k_nLines );
}

} // namespace
