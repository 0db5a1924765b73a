// Channel records against the reference host: sizes, both directions, tampering, and the counter
// rule of stream connections.
#include "common/netfilter/netfilterrecord.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/netfilter/testsupport/channelhost.h"

namespace
{
// Shared by both helpers below and sent in hex with each host command, so that the two sides work
// under one session key.
const std::vector< uint8_t > k_vecKey = PatternBytes( k_cubNetFilterSessionKey, 60 );

// Sizes the buffer with NetFilterRecordSize, so the record fills it exactly. The check is an
// EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
std::vector< uint8_t > Encrypt( const std::vector< uint8_t > &vecPlain, uint32_t unCounter )
{
	std::vector< uint8_t > vec( NetFilterRecordSize( uint32_t( vecPlain.size() ) ) );
	EXPECT_TRUE( BNetFilterEncryptRecord( vecPlain.data(), uint32_t( vecPlain.size() ), unCounter, k_vecKey.data(), vec.data(), uint32_t( vec.size() ) ) );
	return vec;
}

// The plaintext, or "FAIL".
std::string Decrypt( std::vector< uint8_t > vecRecord, uint32_t *punCounter = nullptr )
{
	// Decryption overwrites its buffer, so the record is taken by value and the caller can go on
	// using its own copy.
	uint32_t cubPlain = 0;
	uint32_t unCounter = 0;
	if ( !BNetFilterDecryptRecord( vecRecord.data(), uint32_t( vecRecord.size() ), k_vecKey.data(), &cubPlain, &unCounter ) )
		return "FAIL";
	// Reached on success alone: after a failure the caller's counter keeps the value it had.
	if ( punCounter )
		*punCounter = unCounter;
	return BytesToHex( vecRecord.data(), cubPlain );
}

// An empty plaintext would leave nothing after the last space of a host command, so a dash stands
// for it, in the host's answers too.
std::string HexOrDash( const std::vector< uint8_t > &vec )
{
	return vec.empty() ? "-" : BytesToHex( vec );
}
} // namespace

TEST( NetFilterRecord, SizesAndBothDirectionsAgainstTheHost )
{
	struct Case
	{
		uint32_t cubPlain;
		uint32_t unCounter;
		uint32_t cubRecord;
	};
	// The sizes sit on both sides of a block boundary: 15 bytes round down to 0 and give 32, while
	// 16 stay 16 and give 48, because the padding then needs a block of its own. 1000 rounds down
	// to 992 and gives 1024. The last counter is 2^24 - 1, the largest that fits in three bytes.
	const Case cases[] = { { 0, 0, 32 }, { 15, 1, 32 }, { 16, 2, 48 }, { 1000, 16777215, 1024 } };
	std::vector< std::string > vecCommands;
	for ( const Case &c : cases )
	{
		const std::vector< uint8_t > vecPlain = PatternBytes( c.cubPlain, c.cubPlain + 1 );
		const std::vector< uint8_t > vecOurs = Encrypt( vecPlain, c.unCounter );
		EXPECT_EQ( c.cubRecord, vecOurs.size() );
		vecCommands.push_back( "decrypt " + BytesToHex( k_vecKey ) + " " + BytesToHex( vecOurs ) );
		vecCommands.push_back( "encrypt " + BytesToHex( k_vecKey ) + " " + std::to_string( c.unCounter ) + " " + HexOrDash( vecPlain ) );
	}
	// All commands go through one run of the host. Each case added two, so answer 2 * i is the
	// host's reading of our record and answer 2 * i + 1 is the host's own record for us to open.
	const std::vector< std::string > vecAnswers = RunChannelHost( vecCommands );
	// Must be an ASSERT: the loop below indexes the answers by case and would run past the end of
	// a short list.
	ASSERT_EQ( vecCommands.size(), vecAnswers.size() ) << ( vecAnswers.empty() ? "" : vecAnswers[ 0 ] );
	for ( size_t i = 0; i < std::size( cases ); ++i )
	{
		const Case &c = cases[ i ];
		SCOPED_TRACE( c.cubPlain );
		const std::vector< uint8_t > vecPlain = PatternBytes( c.cubPlain, c.cubPlain + 1 );
		EXPECT_EQ( std::to_string( c.unCounter ) + " " + HexOrDash( vecPlain ), vecAnswers[ 2 * i ] );
		uint32_t unCounter = 0;
		EXPECT_EQ( BytesToHex( vecPlain ), Decrypt( HexToBytes( vecAnswers[ 2 * i + 1 ] ), &unCounter ) );
		EXPECT_EQ( c.unCounter, unCounter );
	}
}

TEST( NetFilterRecord, ShortOrTamperedRecordsFail )
{
	const std::vector< uint8_t > vecRecord = Encrypt( PatternBytes( 40, 3 ), 7 );
	ASSERT_EQ( 64u, vecRecord.size() );
	// The untouched record has to open, or the failures below would prove nothing.
	ASSERT_NE( "FAIL", Decrypt( vecRecord ) );
	// Flips one bit in each byte in turn, which covers the encrypted IV in bytes 0 to 15 and the
	// ciphertext in bytes 16 to 63.
	for ( size_t ib = 0; ib < vecRecord.size(); ++ib )
	{
		std::vector< uint8_t > vec = vecRecord;
		vec[ ib ] ^= 0x01;
		EXPECT_EQ( "FAIL", Decrypt( vec ) ) << "byte " << ib;
	}
	// 31 bytes are one short of the smallest record; the 40 bytes below pass that check but are
	// not whole blocks.
	EXPECT_EQ( "FAIL", Decrypt( std::vector< uint8_t >( vecRecord.begin(), vecRecord.begin() + 31 ) ) );
	EXPECT_EQ( "FAIL", Decrypt( std::vector< uint8_t >( vecRecord.begin(), vecRecord.begin() + 40 ) ) );
	EXPECT_EQ( "FAIL", Decrypt( {} ) );
	// Another key.
	std::vector< uint8_t > vecOther( vecRecord.size() );
	const std::vector< uint8_t > vecOtherKey = PatternBytes( 32, 61 );
	const std::vector< uint8_t > vecPlain = PatternBytes( 40, 3 );
	ASSERT_TRUE( BNetFilterEncryptRecord( vecPlain.data(), 40, 7, vecOtherKey.data(), vecOther.data(), uint32_t( vecOther.size() ) ) );
	EXPECT_EQ( "FAIL", Decrypt( vecOther ) );
}

TEST( NetFilterRecord, StreamsTakeOnlyTheNextCounterDatagramsAny )
{
	struct Case
	{
		const char *pszName;
		bool bStream;
		uint32_t unStart;
		std::vector< uint32_t > vecCounters;
		std::vector< bool > vecAccepted;
	};
	// A refused record leaves the expected counter alone. In "replayed" the second 1 is refused
	// while 2 is due, so the 2 after it passes; in "swapped" the early 2 is refused and 1 is still
	// taken. In "wrap skipped" the masked 16777216 is 0 and passes, then 1 is due and 2 is
	// refused.
	const Case cases[] = {
		{ "in order", true, 0, { 0, 1, 2 }, { true, true, true } },
		{ "replayed", true, 0, { 0, 1, 1, 2 }, { true, true, false, true } },
		{ "swapped", true, 0, { 0, 2, 1 }, { true, false, true } },
		{ "across the wrap", true, 16777214, { 16777214, 16777215, 0, 1 }, { true, true, true, true } },
		{ "wrap skipped", true, 16777214, { 16777214, 16777215, 16777216 & k_unNetFilterCounterMask, 2 }, { true, true, true, false } },
		{ "datagrams", false, 0, { 5, 5, 3, 0 }, { true, true, true, true } },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszName );
		CNetFilterRecordSequence sequence( c.bStream );
		// Starts close to the wrap, which would otherwise take over sixteen million accepted
		// records to reach.
		sequence.SetExpectedForTesting( c.unStart );
		for ( size_t i = 0; i < c.vecCounters.size(); ++i )
		{
			// Through a real record: the counter's low 24 bits are what travels.
			uint32_t unCounter = 0;
			ASSERT_NE( "FAIL", Decrypt( Encrypt( { 1, 2, 3 }, c.vecCounters[ i ] ), &unCounter ) );
			EXPECT_EQ( c.vecAccepted[ i ], sequence.BAccept( unCounter ) ) << i;
		}
	}
}
