// One log that several processes open at once, as two starts of one install do with their log: each
// process's lines end up in the file at the name, whichever of them made it.
#include "raro1/filewriter.h"

#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "raro1/testsupport/filetext.h"
#include "raro1/testsupport/scratchdir.h"

namespace
{
constexpr int k_cWriters = 6;
constexpr int k_cRounds = 40;

// Forks the writers, lets them open pszPath's log together, and answers whether each one's line is in
// the file afterwards.
void OpenTogetherAndWriteOneLineEach( const std::string &path, const char *pszBeneathDir )
{
	int rgfdGate[ 2 ];
	ASSERT_EQ( pipe( rgfdGate ), 0 );
	std::vector< pid_t > vecPids;
	for ( int i = 0; i < k_cWriters; ++i )
	{
		const pid_t pid = fork();
		ASSERT_GE( pid, 0 );
		if ( pid == 0 )
		{
			close( rgfdGate[ 1 ] );
			char ch;
			// All wait at the gate, so the opens meet while the file is still missing.
			if ( read( rgfdGate[ 0 ], &ch, 1 ) != 0 )
				_exit( 2 );
			CFileWriter writer;
			const std::string line = "writer " + std::to_string( i ) + "\n";
			if ( !writer.BOpenFile( path.c_str(), true, true, pszBeneathDir ) ||
				 !writer.Write( line.data(), uint32_t( line.size() ) ) )
				_exit( 3 );
			writer.Close();
			_exit( 0 );
		}
		vecPids.push_back( pid );
	}
	close( rgfdGate[ 0 ] );
	close( rgfdGate[ 1 ] ); // opens the gate for all at once
	for ( pid_t pid : vecPids )
	{
		int nStatus = 0;
		ASSERT_EQ( waitpid( pid, &nStatus, 0 ), pid );
		ASSERT_TRUE( WIFEXITED( nStatus ) );
		EXPECT_EQ( WEXITSTATUS( nStatus ), 0 );
	}
	const std::string text = ReadText( path );
	for ( int i = 0; i < k_cWriters; ++i )
		EXPECT_NE( text.find( "writer " + std::to_string( i ) + "\n" ), std::string::npos ) << "writer " << i << " lost in:\n" << text;
}
} // namespace

TEST( FileWriterShared, ProcessesContinuingOneMissingLogTogetherKeepEveryLine )
{
	CScratchDir dir;
	ASSERT_TRUE( dir.IsValid() );
	for ( const bool bBeneath : { true, false } )
	{
		SCOPED_TRACE( bBeneath ? "confined to its folder" : "plain path" );
		for ( int nRound = 0; nRound < k_cRounds && !HasFailure(); ++nRound )
		{
			SCOPED_TRACE( nRound );
			const std::string path = dir.Path( std::string( bBeneath ? "beneath" : "plain" ) + std::to_string( nRound ) + ".txt" );
			OpenTogetherAndWriteOneLineEach( path, bBeneath ? dir.Dir().c_str() : nullptr );
		}
	}
}
