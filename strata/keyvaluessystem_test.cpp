/*
 * Checks the key-name pool through its interface and its testing accessors. All but the last test
 * build a pool of their own, because exact symbols, byte counts and page counts can only be
 * predicted from a pool nobody else has filled. A symbol is the byte offset of the name's text
 * across the pool's pages, which is why the tests can work out symbols from name lengths. Messages
 * are observed by swapping the spew function, asserts by a capture object, and memory ownership by
 * a recorder passed to Validate.
 */
#include "keyvaluessystem_internal.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "raro1/testsupport/assertcapture.h"
#include "raro1/testsupport/claimrecorder.h"
#include "raro1/utlstring.h"

namespace
{

// The pool goes on the heap because it is large: its inline bucket heads alone take 16384 * 16 =
// 262144 bytes. Owning it by pointer also lets a test destroy it at a chosen moment.
std::unique_ptr< CKeyValuesSystem > FreshPool()
{
	return std::make_unique< CKeyValuesSystem >();
}

// A distinct name of exactly cch characters.
std::string NameOfLength( int nIndex, size_t cch )
{
	char szPrefix[ 32 ];
	snprintf( szPrefix, sizeof( szPrefix ), "n%08d_", nIndex );
	std::string name( szPrefix );
	// Pads or cuts to cch. Index 1 starts as "n00000001_", so a cch below 9 would cut index digits
	// and names could coincide.
	name.resize( cch, 'x' );
	return name;
}

// Records every message spewed while alive, in order.
class COrderedSpew
{
public:
	COrderedSpew() : m_pfnPrevious( GetSpewOutputFunc() )
	{
		// The target is set before the hook is installed, and the destructor undoes the two in
		// reverse, so Record has a vector to write to whenever it is installed.
		s_pLines = &m_vecLines;
		SetSpewOutputFunc( Record );
	}
	~COrderedSpew()
	{
		SetSpewOutputFunc( m_pfnPrevious );
		s_pLines = nullptr;
	}
	const std::vector< std::string > &Lines() const { return m_vecLines; }

private:
	static SpewRetval_t Record( SpewType_t, const char *pszText )
	{
		s_pLines->push_back( pszText );
		return SPEW_CONTINUE;
	}
	// Static because the spew callback is a plain function with no context argument. Two recorders
	// must therefore not be alive at once, which is why tests close one scope before opening the
	// next.
	inline static std::vector< std::string > *s_pLines = nullptr;
	SpewOutputFunc_t m_pfnPrevious;
	std::vector< std::string > m_vecLines;
};

} // namespace

TEST( KeyValuesSystem, FirstNameIsSymbolOneAndCaselessLookupKeepsFirstSpelling )
{
	auto pPool = FreshPool();
	const HKeySymbol symbol = pPool->GetSymbolForString( "MixedCase", true );
	// Offset 0 is kept back so that symbol 0 can mean "no name"; the first text starts at byte 1.
	EXPECT_EQ( 1u, symbol );
	EXPECT_EQ( symbol, pPool->GetSymbolForString( "MIXEDCASE", false ) );
	EXPECT_EQ( symbol, pPool->GetSymbolForString( "mixedcase", true ) );
	EXPECT_STREQ( "MixedCase", pPool->GetStringForSymbol( symbol ) );
	// Letters outside ASCII compare exactly.
	const HKeySymbol upper = pPool->GetSymbolForString( "\xC3\x89t\xC3\xA9", true );
	// The second bytes, 0x89 and 0xA9, differ only by 0x20, just as ASCII letter cases do, so
	// folding by that bit alone would wrongly merge these names.
	EXPECT_NE( upper, pPool->GetSymbolForString( "\xC3\xA9t\xC3\xA9", true ) );
	// Two names with the same caseless hash but different texts stay apart ('@' and '`' differ only in bit 5).
	EXPECT_NE( pPool->GetSymbolForString( "a@", true ), pPool->GetSymbolForString( "a`", true ) );
}

TEST( KeyValuesSystem, NullEmptyAndUnknownNamesAddNothing )
{
	auto pPool = FreshPool();
	const uint32_t unUsed = pPool->GetPoolBytesUsedForTesting();
	EXPECT_EQ( 0u, pPool->GetSymbolForString( nullptr, true ) );
	EXPECT_EQ( 0u, pPool->GetSymbolForString( "", true ) );
	EXPECT_EQ( 0u, pPool->GetSymbolForString( "unknown", false ) );
	EXPECT_EQ( unUsed, pPool->GetPoolBytesUsedForTesting() );
	EXPECT_STREQ( "", pPool->GetStringForSymbol( 0 ) );
	// The used count is also the offset just past the stored text, the first value that cannot be
	// a symbol yet.
	EXPECT_STREQ( "", pPool->GetStringForSymbol( unUsed ) );
	// Shifted right by 15 this gives page 131071, far past the 1024 entries of the page table.
	EXPECT_STREQ( "", pPool->GetStringForSymbol( 0xFFFFFFFFu ) );

	// The ring holds nothing a lookup without creation touched.
	COrderedSpew spew;
	pPool->DumpRecentKeys( 10 );
	// The header repeats the requested 10 even though the ring is empty, so one line means no keys
	// were listed.
	ASSERT_EQ( 1u, spew.Lines().size() );
	EXPECT_EQ( "CKeyValuesSystem dumping last 10 keys added to system (oldest first):\n", spew.Lines()[ 0 ] );
}

TEST( KeyValuesSystem, NameLengthLimit )
{
	struct Case { size_t cch; bool bPooled; int nTooLong; };
	const Case cases[] = {
		{ 1022, true, 0 },
		{ 1023, false, 1 },
		{ 5000, false, 1 },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.cch );
		auto pPool = FreshPool();
		CAssertCapture asserts;
		const std::string name = NameOfLength( 1, c.cch );
		const HKeySymbol symbol = pPool->GetSymbolForString( name.c_str(), true );
		EXPECT_EQ( c.bPooled, symbol != 0 );
		char szMessage[ 96 ];
		// The reported length includes the terminator: a name of 1023 characters is reported as
		// 1024. For the 1022 case the same text is built but must not occur.
		snprintf( szMessage, sizeof( szMessage ), "key name too long (%zu chars)", c.cch + 1 );
		EXPECT_EQ( c.nTooLong, asserts.CountOf( szMessage ) ) << asserts.All();
		// For a refused name symbol is 0, so this also proves that the refusal left nothing behind
		// to be found.
		EXPECT_EQ( symbol, pPool->GetSymbolForString( name.c_str(), false ) );
		if ( c.bPooled )
		{
			EXPECT_EQ( name, pPool->GetStringForSymbol( symbol ) );
		}
	}
}

TEST( KeyValuesSystem, NameThatWouldReachTheEndOfItsPageStartsTheNext )
{
	// 32 names of 1023 bytes leave the first page at 1 + 32 * 1023 = 32737; a page holds up to 32767.
	struct Case { size_t cchLast; HKeySymbol expected; };
	const Case cases[] = {
		{ 29, 32737 }, // ends at 32767: still fits
		{ 30, 32768 }, // would reach byte 32768: next page at offset 0
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.cchLast );
		auto pPool = FreshPool();
		for ( int i = 0; i < 32; ++i )
			ASSERT_NE( 0u, pPool->GetSymbolForString( NameOfLength( i, 1022 ).c_str(), true ) );
		ASSERT_EQ( 32737u, pPool->GetPoolBytesUsedForTesting() );
		const std::string last = NameOfLength( 99, c.cchLast );
		const HKeySymbol symbol = pPool->GetSymbolForString( last.c_str(), true );
		EXPECT_EQ( c.expected, symbol );
		EXPECT_EQ( last, pPool->GetStringForSymbol( symbol ) );
		// When the name moves to the next page, the used count skips the unused tail as well:
		// 32768 + 30 + 1 = 32799, not 32737 + 31.
		EXPECT_EQ( symbol + c.cchLast + 1, pPool->GetPoolBytesUsedForTesting() );
	}
}

TEST( KeyValuesSystem, FullPoolRefusesNewNamesAndKeepsOldOnes )
{
	auto pPool = FreshPool();
	CAssertCapture asserts;
	std::vector< HKeySymbol > vecSymbols;
	for ( int i = 0;; ++i )
	{
		const HKeySymbol symbol = pPool->GetSymbolForString( NameOfLength( i, 1022 ).c_str(), true );
		if ( symbol == 0 )
			break;
		ASSERT_LT( symbol, 1u << 25 );
		vecSymbols.push_back( symbol );
		// Bounds the loop if refusal never comes; a correct pool stops at i = 32768.
		ASSERT_LT( i, 40000 ) << "the pool never filled";
	}
	EXPECT_EQ( 1024u, pPool->GetPageCountForTesting() );
	// Each page takes 32 names: 32 * 1023 = 32736 bytes, which leaves too little for another 1023.
	EXPECT_EQ( 1024u * 32u, vecSymbols.size() );
	EXPECT_EQ( 1, asserts.CountOf( "CKeyValuesSystem::AddStringToPool: out of memory" ) );
	// Each page begun once more than 24 MB are used warns once: pages 769 to 1023 (page 768 is begun
	// while the used bytes still end 31 bytes short of 24 MB).
	EXPECT_EQ( 255, asserts.CountOf( "CKeyValuesSystem::AddStringToPool: over 75% full (" ) );

	for ( size_t i : { ( size_t )0, vecSymbols.size() / 2, vecSymbols.size() - 1 } )
	{
		// Symbols were pushed in index order, so the index is enough to rebuild the name.
		const std::string name = NameOfLength( ( int )i, 1022 );
		EXPECT_EQ( vecSymbols[ i ], pPool->GetSymbolForString( name.c_str(), false ) );
		// Creation is allowed here, yet a full pool must still return the old symbol, since an
		// existing name needs no new storage.
		EXPECT_EQ( vecSymbols[ i ], pPool->GetSymbolForString( name.c_str(), true ) );
		EXPECT_EQ( name, pPool->GetStringForSymbol( vecSymbols[ i ] ) );
	}
	// A short name still fits into the rest of the last page.
	EXPECT_NE( 0u, pPool->GetSymbolForString( "short", true ) );
}

TEST( KeyValuesSystem, ConditionalSymbols )
{
	auto pPool = FreshPool();
	EXPECT_FALSE( pPool->EvaluateConditionalSymbol( "$FEATURE" ) );
	EXPECT_FALSE( pPool->EvaluateConditionalSymbol( nullptr ) );
	pPool->SetConditionalSymbol( nullptr, true );

	pPool->SetConditionalSymbol( "FEATURE", true );
	pPool->SetConditionalSymbol( "$Other", true );
	struct Case { const char *pszName; bool bExpected; };
	// One leading '$' is ignored and case does not matter, both when setting and when asking.
	// "$$FEATURE" fails because only one '$' is dropped.
	const Case cases[] = {
		{ "$FEATURE", true }, { "feature", true }, { "$feature", true }, { "OTHER", true }, { "$$FEATURE", false }, { "$UNSET", false },
	};
	for ( const Case &c : cases )
		EXPECT_EQ( c.bExpected, pPool->EvaluateConditionalSymbol( c.pszName ) ) << c.pszName;

	// Another spelling of the same name must overwrite the existing entry, not add a second one.
	pPool->SetConditionalSymbol( "$feature", false );
	EXPECT_FALSE( pPool->EvaluateConditionalSymbol( "FEATURE" ) );
}

TEST( KeyValuesSystem, DumpRecentKeysListsOldestFirstAndAtMost4096 )
{
	auto pPool = FreshPool();
	for ( const char *pszName : { "one", "two", "three", "four" } )
		pPool->GetSymbolForString( pszName, true );
	{
		COrderedSpew spew;
		pPool->DumpRecentKeys( 3 );
		const std::vector< std::string > expected = { "CKeyValuesSystem dumping last 3 keys added to system (oldest first):\n", "   two\n", "   three\n", "   four\n" };
		EXPECT_EQ( expected, spew.Lines() );
	}

	// With the four names above, 5004 keys pass through a ring of 4096, so it wraps and the oldest
	// survivor is index 5000 - 4096 = 904.
	for ( int i = 0; i < 5000; ++i )
		pPool->GetSymbolForString( NameOfLength( i, 12 ).c_str(), true );
	COrderedSpew spew;
	pPool->DumpRecentKeys( 10000 );
	// One header line plus the 4096 keys to which the request for 10000 is cut.
	ASSERT_EQ( 4097u, spew.Lines().size() );
	EXPECT_EQ( "CKeyValuesSystem dumping last 4096 keys added to system (oldest first):\n", spew.Lines()[ 0 ] );
	EXPECT_EQ( "   " + NameOfLength( 5000 - 4096, 12 ) + "\n", spew.Lines()[ 1 ] );
	EXPECT_EQ( "   " + NameOfLength( 4999, 12 ) + "\n", spew.Lines()[ 4096 ] );
}

TEST( KeyValuesSystem, StatisticsReport )
{
	auto pPool = FreshPool();
	for ( const char *pszName : { "alpha", "beta", "gamma_delta" } )
		pPool->GetSymbolForString( pszName, true );
	CUtlString strReport;
	pPool->PrintStatistics( &strReport );
	const std::string report = strReport.Get();
	char szExpected[ 160 ];
	// The three names take 6 + 5 + 12 bytes with terminators, plus the reserved first byte: 24
	// used, hence an average of 24 / 3 = 8 below.
	snprintf( szExpected, sizeof( szExpected ), "String pool bytes used %u, max 33554432, 1 pools\n", pPool->GetPoolBytesUsedForTesting() );
	EXPECT_EQ( 0u, report.find( szExpected ) ) << report;
	snprintf( szExpected, sizeof( szExpected ), "Total number of strings 3, longest string size 11, avg size %u\n", pPool->GetPoolBytesUsedForTesting() / 3 );
	EXPECT_NE( std::string::npos, report.find( szExpected ) ) << report;
	EXPECT_NE( std::string::npos, report.find( "Total of 16384 buckets with 0 hash collisions\nBucket size : count\n" ) ) << report;

	// The histogram covers every bucket and every name.
	unsigned nBuckets = 0, nNames = 0;
	const char *pszLine = strstr( report.c_str(), "Bucket size : count\n" ) + strlen( "Bucket size : count\n" );
	unsigned nSize, nCount;
	int nConsumed;
	// sscanf does not count %n in its result, so a full row returns 2. The stored length moves the
	// pointer on to the next row.
	while ( sscanf( pszLine, "%u : %u\n%n", &nSize, &nCount, &nConsumed ) == 2 )
	{
		nBuckets += nCount;
		// A row stands for nCount buckets holding nSize names each, so "1 : 3" adds three names.
		nNames += nSize * nCount;
		pszLine += nConsumed;
	}
	EXPECT_EQ( 16384u, nBuckets );
	EXPECT_EQ( 3u, nNames );
	EXPECT_EQ( '\0', *pszLine );
}

TEST( KeyValuesSystem, LeakTrackerReportsAtDestruction )
{
	auto pPool = FreshPool();
	const HKeySymbol hA = pPool->GetSymbolForString( "LeakA", true );
	const HKeySymbol hB = pPool->GetSymbolForString( "LeakB", true );
	// Only the addresses matter; the tracker uses them as keys.
	int rgNodes[ 4 ];
	pPool->AddKeyValuesToLeakTrack( &rgNodes[ 0 ], hA );
	pPool->AddKeyValuesToLeakTrack( &rgNodes[ 1 ], hB );
	pPool->AddKeyValuesToLeakTrack( &rgNodes[ 2 ], hA );
	pPool->AddKeyValuesToLeakTrack( &rgNodes[ 2 ], hA ); // overwrites
	pPool->AddKeyValuesToLeakTrack( &rgNodes[ 3 ], hB );
	pPool->RemoveKeyValuesFromLeakTrack( &rgNodes[ 3 ] );
	pPool->RemoveKeyValuesFromLeakTrack( &rgNodes[ 3 ] ); // not recorded: nothing changes
	EXPECT_EQ( 3, pPool->GetLeakTrackCountForTesting() );

	testing::internal::CaptureStderr();
	// The destructor writes the report, so the pool has to go while stderr is being captured.
	pPool.reset();
	EXPECT_EQ( "Leaked KeyValues (3):\nLeakA (2)\nLeakB (1)\n", testing::internal::GetCapturedStderr() );
}

TEST( KeyValuesSystem, RegisterKeyValuesSizeKeepsTheLargest )
{
	auto pPool = FreshPool();
	EXPECT_EQ( 32u, pPool->GetLargestKeyValuesSizeForTesting() );
	pPool->RegisterKeyValuesSize( 48 );
	pPool->RegisterKeyValuesSize( 16 );
	EXPECT_EQ( 48u, pPool->GetLargestKeyValuesSizeForTesting() );
	CAssertCapture asserts;
	// INT_MAX itself fails the strict comparison, but the size is recorded all the same.
	pPool->RegisterKeyValuesSize( INT_MAX );
	EXPECT_EQ( 1, asserts.CountOf( "size < INT_MAX" ) );
	EXPECT_EQ( ( uint64_t )INT_MAX, pPool->GetLargestKeyValuesSizeForTesting() );
}

TEST( KeyValuesSystem, PublishedPageTableReadsTheNames )
{
	auto pPool = FreshPool();
	void *pvPool = nullptr;
	const HKeySymbol symbol = pPool->GetSymbolForStringPublishPool( "Published", &pvPool );
	ASSERT_NE( nullptr, pvPool );
	char **ppPages = static_cast< char ** >( pvPool );
	// Pages are 32768 bytes, so the upper bits pick the page and the low 15 bits the offset in it.
	// Symbol 1 is page 0, byte 1.
	EXPECT_STREQ( "Published", ppPages[ symbol >> 15 ] + ( symbol & 0x7FFF ) );

	CClaimRecorder recorder;
	pPool->Validate( recorder.Validator(), "pool" );
	EXPECT_FALSE( recorder.PathOf( ppPages[ 0 ] ).empty() );
}

TEST( KeyValuesSystem, ChainItemsComeFromTheItemPoolInBlobsOf256 )
{
	// More names than buckets: every name past the first of its bucket needs a chain item.
	auto pPool = FreshPool();
	constexpr int k_nNames = 20000;
	std::vector< HKeySymbol > vecSymbols;
	for ( int i = 0; i < k_nNames; ++i )
		vecSymbols.push_back( pPool->GetSymbolForString( NameOfLength( i, 12 ).c_str(), true ) );
	for ( int i = 0; i < k_nNames; ++i )
		ASSERT_EQ( vecSymbols[ i ], pPool->GetSymbolForString( NameOfLength( i, 12 ).c_str(), false ) ) << i;

	CUtlString strReport;
	pPool->PrintStatistics( &strReport );
	const char *pszEmpty = strstr( strReport.Get(), "\n0 : " );
	ASSERT_NE( nullptr, pszEmpty ) << strReport.Get();
	// The row for size 0 gives the empty buckets; the 5 steps over the newline and "0 : ".
	const int nUsedBuckets = 16384 - atoi( pszEmpty + 5 );
	// Each used bucket holds its first name inline and the rest need items, rounded up to whole
	// blobs. If all 16384 were used, 3616 items would take 15 blobs.
	const size_t nBlobs = ( k_nNames - nUsedBuckets + 255 ) / 256;

	CClaimRecorder recorder;
	pPool->Validate( recorder.Validator(), "pool" );
	const std::vector< std::string > vecPaths = recorder.Paths();
	EXPECT_EQ( nBlobs, ( size_t )std::count( vecPaths.begin(), vecPaths.end(), "pool/m_HashItemMemPool" ) );
}

TEST( KeyValuesSystem, ProcessWidePoolIsOneObject )
{
	EXPECT_EQ( KeyValuesSystem(), KeyValuesSystem() );
	// The symbol's value is not checked, because other code in the process may have added names
	// first.
	const HKeySymbol symbol = KeyValuesSystem()->GetSymbolForString( "ProcessWideName", true );
	EXPECT_STREQ( "ProcessWideName", KeyValuesSystem()->GetStringForSymbol( symbol ) );
}
