#include "raro1/utllrumap.h"

#include <list>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "raro1/refcount.h"
#include "raro1/testsupport/assertcapture.h"

namespace
{

typedef CUtlHashMapLRU< int, int > IntLRU_t;

// The keys from the least recently used on, taken by dropping them one by one.
template < class Map >
std::vector< int > DrainLeastRecentFirst( Map &map )
{
	std::vector< int > keys;
	while ( map.Count() )
	{
		keys.push_back( map.Key( map.LeastRecentlyUsed() ) );
		map.RemoveLeastRecentlyUsed();
	}
	return keys;
}

class CCounted : public CRefCounted<>
{
public:
	explicit CCounted( int *pnLive ) : m_pnLive( pnLive ) { ++*m_pnLive; }
	~CCounted() override { --*m_pnLive; }

private:
	int *m_pnLive;
};

} // namespace

TEST( UtlHashMapLRU, FindTouchesAndTrimDropsTheLeastRecent )
{
	enum { A = 1, B = 2, C = 3 };
	IntLRU_t map;
	map.Insert( A, 10 );
	map.Insert( B, 20 );
	map.Insert( C, 30 );
	EXPECT_EQ( A, map.Key( map.LeastRecentlyUsed() ) );

	const int idxA = map.Find( A );
	ASSERT_NE( -1, idxA );
	EXPECT_EQ( 10, map.Peek( idxA ) );
	EXPECT_EQ( -1, map.Find( 4 ) );

	// Trimming to two entries drops B; what is left is A (most recent), then C.
	while ( map.Count() > 2 )
		map.RemoveLeastRecentlyUsed();
	EXPECT_EQ( -1, map.Find( B ) );
	EXPECT_EQ( ( std::vector< int >{ C, A } ), DrainLeastRecentFirst( map ) );
}

TEST( UtlHashMapLRU, PeekAndFrozenFindLeaveTheOrder )
{
	IntLRU_t map;
	for ( int k = 1; k <= 4; ++k )
		map.Insert( k, k * 10 );

	for ( int idx : map )
		EXPECT_EQ( map.Key( idx ) * 10, map.Peek( idx ) );

	map.SetFreezeOrder( true );
	EXPECT_NE( -1, map.Find( 1 ) );
	EXPECT_NE( -1, map.Find( 2 ) );
	map.SetFreezeOrder( false );
	EXPECT_EQ( ( std::vector< int >{ 1, 2, 3, 4 } ), DrainLeastRecentFirst( map ) );
}

// Replacing a value keeps the entry's node and list place, and makes it the most recently used.
TEST( UtlHashMapLRU, ReplacingAValueMakesItMostRecent )
{
	int nLive = 0;
	{
		typedef CUtlHashMapLRU< int, CSmartPtr< CCounted > > SessionCache_t;
		SessionCache_t map;
		CCounted *pFirst = new CCounted( &nLive );
		const int idx = map.Insert( 1, CSmartPtr< CCounted >( pFirst ) );
		pFirst->Release();
		map.Insert( 2, CSmartPtr< CCounted >() );
		EXPECT_EQ( 1, map.Key( map.LeastRecentlyUsed() ) );

		// The same object again must survive its own replacement.
		EXPECT_EQ( idx, map.Insert( 1, map.Peek( idx ) ) );
		EXPECT_EQ( 1, nLive );
		EXPECT_EQ( 2, map.Key( map.LeastRecentlyUsed() ) );

		CCounted *pSecond = new CCounted( &nLive );
		EXPECT_EQ( idx, map.Insert( 1, CSmartPtr< CCounted >( pSecond ) ) );
		pSecond->Release();
		EXPECT_EQ( 1, nLive ) << "the old value is released";
		EXPECT_EQ( pSecond, map.Peek( idx ).Get() );
		EXPECT_EQ( 2, map.Count() );
	}
	EXPECT_EQ( 0, nLive );
}

TEST( UtlHashMapLRU, RemoveAtOfANonEntryIsReported )
{
	CAssertCapture asserts;
	IntLRU_t map;
	map.Insert( 1, 1 );
	map.RemoveAt( 5 );
	map.RemoveAt( -1 );
	EXPECT_EQ( 2, asserts.CountOf( "Invalid index" ) ) << asserts.All();
	EXPECT_EQ( 1, map.Count() );
	map.RemoveLeastRecentlyUsed();
	map.RemoveLeastRecentlyUsed();
	EXPECT_EQ( 0, map.Count() );
	EXPECT_EQ( -1, map.LeastRecentlyUsed() );
}

// A bounded cache, as the TLS session cache uses it, against a reference list: random inserts and
// finds, trimmed to 50 entries after each insertion.
TEST( UtlHashMapLRU, RandomisedBoundedCache )
{
	typedef CUtlHashMapLRU< CUtlString, int > NameLRU_t;
	NameLRU_t map;
	std::list< std::pair< std::string, int > > ref; // front = most recent
	std::mt19937 rng( 200 );
	for ( int step = 0; step < 20000; ++step )
	{
		const std::string key = "host" + std::to_string( rng() % 120 );
		auto it = ref.begin();
		while ( it != ref.end() && it->first != key )
			++it;

		if ( rng() % 3 == 0 )
		{
			const int value = ( int )rng();
			map.Insert( CUtlString( key.c_str() ), value );
			if ( it != ref.end() )
				ref.erase( it );
			ref.emplace_front( key, value );
			while ( map.Count() >= 51 )
				map.RemoveLeastRecentlyUsed();
			while ( ref.size() >= 51 )
				ref.pop_back();
		}
		else
		{
			const int idx = map.Find( CUtlString( key.c_str() ) );
			ASSERT_EQ( it != ref.end(), idx != -1 ) << key;
			if ( it != ref.end() )
			{
				EXPECT_EQ( it->second, map.Peek( idx ) );
				ref.splice( ref.begin(), ref, it );
			}
		}
		ASSERT_EQ( ( int )ref.size(), map.Count() );
		if ( !ref.empty() )
		{
			ASSERT_STREQ( ref.back().first.c_str(), map.Key( map.LeastRecentlyUsed() ).Get() ) << "step " << step;
		}
	}
}
