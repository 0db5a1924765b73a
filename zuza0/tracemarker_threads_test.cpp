// gtest first: the assertion macros of dbg.h would otherwise rename its internals.
#include <gtest/gtest.h>

#include "zuza0/tracemarker.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
double AlwaysOpenTime()
{
	return 5.0;
}
} // namespace

TEST( TraceMarkerThreads, ScopesFromManyThreadsGetDistinctIds )
{
	char szTemplate[] = "/tmp/kestrel-tracemarker-XXXXXX";
	ASSERT_NE( mkdtemp( szTemplate ), nullptr );
	const std::filesystem::path dir( szTemplate );
	const std::string strPath = ( dir / "marker" ).string();
	std::ofstream( strPath ).close();

	constexpr int k_nThreads = 8;
	constexpr int k_nScopes = 1000;
	std::vector< std::vector< int64_t > > vecIds( k_nThreads );
	{
		CTraceMarker marker( nullptr, strPath.c_str(), &AlwaysOpenTime );
		TraceMarker_SetForTesting( &marker );
		std::vector< std::thread > vecThreads;
		for ( int iThread = 0; iThread < k_nThreads; ++iThread )
		{
			vecThreads.emplace_back( [ &vecIds, iThread ] {
				for ( int i = 0; i < k_nScopes; ++i )
				{
					const int64_t nId = TraceMarker_BeginScope( "S" );
					vecIds[ iThread ].push_back( nId );
					TraceMarker_EndScope( "S", nId );
				}
			} );
		}
		for ( std::thread &thread : vecThreads )
			thread.join();
		TraceMarker_SetForTesting( nullptr );
	}

	std::vector< int > vecReturned( k_nThreads * k_nScopes + 1, 0 );
	for ( const std::vector< int64_t > &vecThreadIds : vecIds )
	{
		for ( int64_t nId : vecThreadIds )
		{
			ASSERT_GE( nId, 1 );
			ASSERT_LE( nId, k_nThreads * k_nScopes );
			++vecReturned[ nId ];
		}
	}
	for ( int nId = 1; nId <= k_nThreads * k_nScopes; ++nId )
		ASSERT_EQ( vecReturned[ nId ], 1 ) << nId;

	// Every line arrived whole: each id has one begin and one end line.
	std::ifstream file( strPath );
	std::stringstream text;
	text << file.rdbuf();
	const std::string strText = text.str();
	const std::string strPrefix = "[S] tgid=" + std::to_string( getpid() ) + " ";
	std::map< std::string, int > mapLines;
	size_t nPos = strText.find( strPrefix );
	EXPECT_EQ( nPos, 0u );
	while ( nPos != std::string::npos )
	{
		const size_t nNext = strText.find( strPrefix, nPos + 1 );
		++mapLines[ strText.substr( nPos + strPrefix.size(), nNext == std::string::npos ? std::string::npos : nNext - nPos - strPrefix.size() ) ];
		nPos = nNext;
	}
	EXPECT_EQ( mapLines.size(), static_cast< size_t >( 2 * k_nThreads * k_nScopes ) );
	for ( int nId = 1; nId <= k_nThreads * k_nScopes; ++nId )
	{
		ASSERT_EQ( mapLines[ "begin_ctx=" + std::to_string( nId ) ], 1 ) << nId;
		ASSERT_EQ( mapLines[ "end_ctx=" + std::to_string( nId ) ], 1 ) << nId;
	}
	std::filesystem::remove_all( dir );
}
