// gtest first: the assertion macros of dbg.h would otherwise rename its internals.
#include <gtest/gtest.h>

#include "zuza0/tracemarker.h"

#include "zuza0/testsupport/tracemarkercapture.h"

#include <map>
#include <string>
#include <thread>
#include <vector>

// Lets eight threads begin and end 1000 scopes each on one captured marker, then checks the result
// twice. The returned ids must be exactly 1 to 8000 without gaps or repeats, and the captured text
// must split into one begin and one end line for each id.
TEST( TraceMarkerThreads, ScopesFromManyThreadsGetDistinctIds )
{
	CTraceMarkerCapture capture;
	constexpr int k_nThreads = 8;
	constexpr int k_nScopes = 1000;
	// Sized before the threads start; each thread appends only to its own inner vector, so no lock
	// is needed.
	std::vector< std::vector< int64_t > > vecIds( k_nThreads );
	{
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
	}

	// One slot more than there are ids, so that an id is its own index.
	std::vector< int > vecReturned( k_nThreads * k_nScopes + 1, 0 );
	for ( const std::vector< int64_t > &vecThreadIds : vecIds )
	{
		for ( int64_t nId : vecThreadIds )
		{
			// The range is asserted first because the id is used as an index below.
			ASSERT_GE( nId, 1 );
			ASSERT_LE( nId, k_nThreads * k_nScopes );
			++vecReturned[ nId ];
		}
	}
	for ( int nId = 1; nId <= k_nThreads * k_nScopes; ++nId )
		ASSERT_EQ( vecReturned[ nId ], 1 ) << nId;

	// Every line arrived whole: each id has one begin and one end line.
	const std::string strText = capture.Text();
	const std::string strPrefix = CTraceMarkerCapture::WithPid( "[S] tgid=<pid> " );
	std::map< std::string, int > mapLines;
	size_t nPos = strText.find( strPrefix );
	EXPECT_EQ( nPos, 0u );
	while ( nPos != std::string::npos )
	{
		// The search starts one past the current prefix to find the next one; the text between
		// them, such as begin_ctx=17, becomes the key. A torn line would give some other key.
		const size_t nNext = strText.find( strPrefix, nPos + 1 );
		++mapLines[ strText.substr( nPos + strPrefix.size(), nNext == std::string::npos ? std::string::npos : nNext - nPos - strPrefix.size() ) ];
		nPos = nNext;
	}
	// Checked before the lookups below, which would add missing keys to the map.
	EXPECT_EQ( mapLines.size(), static_cast< size_t >( 2 * k_nThreads * k_nScopes ) );
	for ( int nId = 1; nId <= k_nThreads * k_nScopes; ++nId )
	{
		ASSERT_EQ( mapLines[ "begin_ctx=" + std::to_string( nId ) ], 1 ) << nId;
		ASSERT_EQ( mapLines[ "end_ctx=" + std::to_string( nId ) ], 1 ) << nId;
	}
}
