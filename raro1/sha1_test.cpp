/*
 * Checks the SHA-1 hasher, its file and hex helpers and its two block transforms. Expected digests
 * are fixed known values, the output of sha1sum and python3 run on scratch files, or the hasher's
 * own digest of the same bytes given in one call. Digests are mostly compared as lower-case hex,
 * so a failure prints readable text. Random input comes from fixed seeds, so a failure repeats
 * with the same bytes. The tests that compare with the commands fail where those cannot run,
 * because the list of their answers is then empty.
 */
#include "raro1/sha1.h"
#include "raro1/sha1_internal.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "raro1/testsupport/assertcapture.h"
#include "raro1/testsupport/commandoutput.h"
#include "raro1/utlstring.h"

namespace
{

// 41 bytes hold the 40 digits and the terminator that SHA1DigestToHexBuffer writes.
std::string LowerHex( const uint8_t *pDigest )
{
	char rgch[ 41 ];
	SHA1DigestToHexBuffer( rgch, pDigest );
	return rgch;
}

// Hashes the whole message with a single Update, as the reference for the tests that feed the same
// bytes in pieces.
std::string DigestOf( const std::string &message )
{
	CSHA1 sha1;
	sha1.Update( message.data(), ( uint32_t )message.size() );
	sha1.Final();
	SHA1Digest_t digest;
	sha1.GetHash( digest );
	return LowerHex( digest );
}

// The standard fixes the output of std::mt19937, so one size and seed give the same bytes on every
// platform. Each byte is the low 8 bits of one generator step.
std::vector< uint8_t > SeededRandomBytes( size_t cub, uint32_t seed )
{
	std::mt19937 rng( seed );
	std::vector< uint8_t > bytes( cub );
	for ( uint8_t &b : bytes )
		b = ( uint8_t )rng();
	return bytes;
}

// The first word of each line a command prints; empty when it could not run.
std::vector< std::string > FirstWordsOf( const std::string &command )
{
	std::vector< std::string > words;
	// A line without a space is taken whole, since find then returns npos. That serves both
	// commands: sha1sum prints the path after the digest, the python3 script the digest alone.
	for ( const std::string &line : CommandOutputLines( command ) )
		words.push_back( line.substr( 0, line.find( ' ' ) ) );
	return words;
}

// A directory of its own under the test temporary directory, removed with its files.
class CScratchFiles
{
public:
	CScratchFiles()
	{
		std::string pattern = ::testing::TempDir() + "sha1_test_XXXXXX";
		// mkdtemp writes the chosen name over the six X's, so it needs a writable, terminated copy
		// of the pattern.
		std::vector< char > buf( pattern.begin(), pattern.end() );
		buf.push_back( '\0' );
		// When no directory could be made m_dir stays empty, which is how a test sees the failure
		// through Dir().
		if ( mkdtemp( buf.data() ) )
			m_dir = buf.data();
	}
	~CScratchFiles()
	{
		// Files go first, because rmdir removes only an empty directory.
		for ( const std::string &path : m_files )
			unlink( path.c_str() );
		if ( !m_dir.empty() )
			rmdir( m_dir.c_str() );
	}
	const std::string &Dir() const { return m_dir; }
	// Returns the full path, or an empty string when the file cannot be opened. Empty input still
	// makes a file, of zero bytes.
	std::string Write( const std::string &name, const std::vector< uint8_t > &bytes )
	{
		const std::string path = m_dir + "/" + name;
		FILE *pFile = fopen( path.c_str(), "wb" );
		if ( !pFile )
			return "";
		// data() of an empty vector may be null, which must not reach fwrite.
		if ( !bytes.empty() )
			fwrite( bytes.data(), 1, bytes.size(), pFile );
		fclose( pFile );
		m_files.push_back( path );
		return path;
	}

private:
	std::string m_dir;
	std::vector< std::string > m_files;
};

} // namespace

TEST( SHA1, FipsDigestsInBothCases )
{
	// Set up before any hashing, so the count read at the end covers every case.
	CAssertCapture asserts;
	struct Case { std::string message; const char *pchLower; };
	const Case cases[] = {
		{ "", "da39a3ee5e6b4b0d3255bfef95601890afd80709" },
		{ "abc", "a9993e364706816aba3e25717850c26c9cd0d89d" },
		{ "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1" },
		{ std::string( 1000000, 'a' ), "34aa973cd4c4daa4f61eeb2bdbad27316534016f" },
		// 55 bytes pad into one block, 56 into two.
		{ std::string( 55, 'a' ), "c1c8bbdc22796e28c0e15163d20899b65621d65a" },
		{ std::string( 56, 'a' ), "c2db330f6083854c99d4b5bfb6e8f29f201be699" },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.message.size() );
		CSHA1 sha1;
		sha1.Update( c.message.data(), ( uint32_t )c.message.size() );
		sha1.Final();
		SHA1Digest_t digest;
		sha1.GetHash( digest );

		EXPECT_STREQ( c.pchLower, SHA1DigestToHexString( digest ).Get() );
		EXPECT_EQ( c.pchLower, LowerHex( digest ) );

		// The smallest buffer GetHashString fills with the full text.
		char rgchUpper[ 41 ];
		CSHA1::GetHashString( digest, rgchUpper, sizeof( rgchUpper ) );
		std::string upper = c.pchLower;
		// toupper takes an unsigned char value, so a plain char is cast before the call.
		for ( char &ch : upper )
			ch = ( char )toupper( ( unsigned char )ch );
		EXPECT_EQ( upper, rgchUpper );
	}
	EXPECT_EQ( 0, asserts.Count() ) << asserts.All();
}

// The same message fed in pieces of each size (and mixed sizes) gives the digest of one Update.
TEST( SHA1, AnySplitAgrees )
{
	// 20011 bytes are 312 blocks of 64 and 43 bytes over, so the message ends inside a block.
	const std::vector< uint8_t > message = SeededRandomBytes( 20011, 15 );
	CSHA1 whole;
	whole.Update( message.data(), ( uint32_t )message.size() );
	whole.Final();
	SHA1Digest_t expected;
	whole.GetHash( expected );

	// 63, 64 and 65 lie around the block size, and 8000 is the chunk HashFile reads. The last list
	// is used in rotation, so that calls also start at changing offsets within a block.
	const std::vector< std::vector< uint32_t > > splits = { { 1 }, { 63 }, { 64 }, { 65 }, { 8000 }, { 1, 63, 64, 65, 8000, 3, 127 } };
	for ( const std::vector< uint32_t > &sizes : splits )
	{
		// 0 in the trace stands for the mixed list.
		SCOPED_TRACE( sizes.size() == 1 ? sizes[ 0 ] : 0 );
		CSHA1 sha1;
		size_t pos = 0;
		for ( size_t i = 0; pos < message.size(); ++i )
		{
			// The last piece is cut to what is left: with 8000 the calls take 8000, 8000 and 4011
			// bytes.
			const uint32_t cub = ( uint32_t )std::min< size_t >( sizes[ i % sizes.size() ], message.size() - pos );
			sha1.Update( message.data() + pos, cub );
			pos += cub;
		}
		sha1.Final();
		SHA1Digest_t digest;
		sha1.GetHash( digest );
		EXPECT_EQ( LowerHex( expected ), LowerHex( digest ) );
	}
}

// An Update after Final does not begin a new message, so the second digest is not that of "abc".
// Reset is what starts over.
TEST( SHA1, HashingAgainNeedsReset )
{
	CSHA1 sha1;
	sha1.Update( "first", 5 );
	sha1.Final();
	sha1.Update( "abc", 3 );
	sha1.Final();
	SHA1Digest_t digest;
	sha1.GetHash( digest );
	EXPECT_NE( "a9993e364706816aba3e25717850c26c9cd0d89d", LowerHex( digest ) );

	sha1.Reset();
	// A null pointer with a length of zero has to be accepted and must leave the digest as it was.
	sha1.Update( nullptr, 0 );
	sha1.Update( "abc", 3 );
	sha1.Final();
	sha1.GetHash( digest );
	EXPECT_EQ( "a9993e364706816aba3e25717850c26c9cd0d89d", LowerHex( digest ) );
}

// Random files around the padding and chunk boundaries against sha1sum and python3's hashlib.
TEST( SHA1, HashFileMatchesSha1sumAndHashlib )
{
	CScratchFiles files;
	ASSERT_FALSE( files.Dir().empty() );
	// 55 and 56 lie on the two sides of the padding limit, and 7999 to 8001 around HashFile's
	// chunk of 8000. 16000 is two full chunks with a remainder of 0, the case where its loop stops
	// early.
	const size_t sizes[] = { 0, 1, 55, 56, 64, 7999, 8000, 8001, 16000, 16001, 100003 };
	std::string paths;
	std::vector< std::string > digests;
	for ( size_t cub : sizes )
	{
		SCOPED_TRACE( cub );
		// The seed follows the size, so the files do not merely repeat one another's beginnings.
		const std::string path = files.Write( "f" + std::to_string( cub ), SeededRandomBytes( cub, ( uint32_t )cub + 1 ) );
		ASSERT_FALSE( path.empty() );
		// The quotes keep a path with spaces as one argument. The order of the paths is the order
		// of the digests, which the comparisons below rely on.
		paths += " '" + path + "'";

		SHA1Digest_t digest;
		ASSERT_TRUE( ComputeSHA1OfFile( path.c_str(), &digest ) );
		digests.push_back( LowerHex( digest ) );
	}
	// One run of each reference for all the files.
	EXPECT_EQ( digests, FirstWordsOf( "sha1sum" + paths ) );
	EXPECT_EQ( digests, FirstWordsOf( "python3 -c \"import hashlib,sys; [print(hashlib.sha1(open(p,'rb').read()).hexdigest()) for p in sys.argv[1:]]\"" + paths ) );

	// Without finishing, the hasher can take more bytes after the file.
	const std::vector< uint8_t > bytes = SeededRandomBytes( 16000, 3 );
	const std::string path = files.Write( "g", bytes );
	CSHA1 sha1;
	// With false HashFile leaves out Final, so "tail" is hashed as if it stood at the end of the
	// file.
	ASSERT_TRUE( sha1.HashFile( path.c_str(), false ) );
	sha1.Update( "tail", 4 );
	sha1.Final();
	SHA1Digest_t digest;
	sha1.GetHash( digest );
	EXPECT_EQ( DigestOf( std::string( bytes.begin(), bytes.end() ) + "tail" ), LowerHex( digest ) );
}

// Every message length up to 300 (one to six blocks, every padding case), whole and split into two
// and three calls at varying points, against sha1sum.
TEST( SHA1, EveryLengthAndSplitMatchesSha1sum )
{
	CScratchFiles files;
	ASSERT_FALSE( files.Dir().empty() );
	const std::vector< uint8_t > bytes = SeededRandomBytes( 300, 300 );
	std::string paths;
	std::vector< std::string > digests;
	for ( size_t cub = 0; cub <= bytes.size(); ++cub )
	{
		SCOPED_TRACE( cub );
		// Each message is the beginning of the same 300 bytes, one byte longer than the last.
		const std::vector< uint8_t > message( bytes.begin(), bytes.begin() + ( std::ptrdiff_t )cub );
		const std::string path = files.Write( "m" + std::to_string( cub ), message );
		ASSERT_FALSE( path.empty() );
		paths += " '" + path + "'";

		const std::string strWhole = DigestOf( std::string( message.begin(), message.end() ) );
		digests.push_back( strWhole );
		// Cuts after the first third and before the last fifth: 100 bytes go in as 33, 47 and 20.
		// For very short messages some pieces are empty, so calls of length 0 are covered too.
		const size_t cut1 = cub / 3, cut2 = cub - cub / 5;
		CSHA1 sha1;
		sha1.Update( message.data(), ( uint32_t )cut1 );
		sha1.Update( message.data() + cut1, ( uint32_t )( cut2 - cut1 ) );
		sha1.Update( message.data() + cut2, ( uint32_t )( cub - cut2 ) );
		sha1.Final();
		SHA1Digest_t digest;
		sha1.GetHash( digest );
		ASSERT_EQ( strWhole, LowerHex( digest ) );
	}
	EXPECT_EQ( digests, FirstWordsOf( "sha1sum" + paths ) );
}

// The CPU's SHA-1 instructions (where this CPU has them) advance the state exactly as the portable
// transform does, over runs of blocks from any state.
TEST( SHA1, InstructionTransformMatchesThePortableOne )
{
	// 40 blocks and 7 spare bytes, so that a run starting up to 7 bytes in still ends inside the
	// buffer.
	const std::vector< uint8_t > bytes = SeededRandomBytes( 64 * 40 + 7, 40 );
	std::mt19937 rng( 41 );
	for ( size_t cBlocks = 1; cBlocks <= 40; ++cBlocks )
	{
		SCOPED_TRACE( cBlocks );
		uint32_t rgPortable[ 5 ], rgInstructions[ 5 ];
		// Both transforms start from the same random words instead of SHA-1's initial values, as
		// they would in the middle of a message.
		for ( uint32_t &u : rgPortable )
			u = ( uint32_t )rng();
		memcpy( rgInstructions, rgPortable, sizeof( rgPortable ) );
		uint8_t rgubWorkspace[ 64 ];
		const uint8_t *pBlocks = bytes.data() + cBlocks % 8; // unaligned starts too
		SHA1TransformBlocksPortable( rgPortable, pBlocks, cBlocks, rgubWorkspace );
		// The answer is the same for every run on one CPU, so a skip happens in the first pass,
		// before anything is compared.
		if ( !SHA1TransformBlocksWithInstructions( rgInstructions, pBlocks, cBlocks ) )
			GTEST_SKIP() << "this CPU has no SHA-1 instructions";
		ASSERT_EQ( 0, memcmp( rgPortable, rgInstructions, sizeof( rgPortable ) ) );
	}
}

TEST( SHA1, HashFileFailures )
{
	CScratchFiles files;
	SHA1Digest_t digest;
	// A fill pattern, checked at the end: a failed call must not write to the digest.
	memset( digest, 0xAB, sizeof( digest ) );
	EXPECT_FALSE( ComputeSHA1OfFile( nullptr, &digest ) );
	EXPECT_FALSE( ComputeSHA1OfFile( ( files.Dir() + "/missing" ).c_str(), &digest ) );
	// On Linux fopen can open a directory for reading, so the refusal has to come from a later
	// step of HashFile.
	EXPECT_FALSE( ComputeSHA1OfFile( files.Dir().c_str(), &digest ) ) << "a directory";
	for ( uint8_t b : digest )
		EXPECT_EQ( 0xAB, b );
}

// Accepts exactly 40 hex digits in either case, even mixed. Anything else, null included, must
// return false and leave the digest at its fill pattern.
TEST( SHA1, DigestFromHexString )
{
	struct Case { const char *pchText; bool bOk; };
	const Case cases[] = {
		{ "a9993e364706816aba3e25717850c26c9cd0d89d", true },
		{ "A9993E364706816ABA3E25717850C26C9cd0d89D", true },
		{ "a9993e364706816aba3e25717850c26c9cd0d89", false },   // 39
		{ "a9993e364706816aba3e25717850c26c9cd0d89d0", false }, // 41
		{ "a9993e364706816aba3e25717850c26c9cd0d8xd", false },
		{ "a9993e364706816aba3e25717850c26c9cd0d8 d", false },
		{ "", false },
		{ nullptr, false },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pchText ? c.pchText : "(null)" );
		SHA1Digest_t digest;
		memset( digest, 0x5C, sizeof( digest ) );
		EXPECT_EQ( c.bOk, SHA1DigestFromHexString( digest, c.pchText ) );
		if ( c.bOk )
		{
			EXPECT_EQ( "a9993e364706816aba3e25717850c26c9cd0d89d", LowerHex( digest ) );
		}
		else
		{
			for ( uint8_t b : digest )
				EXPECT_EQ( 0x5C, b );
		}
	}
}

TEST( SHA1, HashStringNeedsFortyOneBytes )
{
	SHA1Digest_t digest;
	ASSERT_TRUE( SHA1DigestFromHexString( digest, "a9993e364706816aba3e25717850c26c9cd0d89d" ) );
	char rgch[ 64 ];
	memset( rgch, 'x', sizeof( rgch ) );
	// 40 bytes hold the digits but not the terminator, so only the first byte is written, as the
	// empty string.
	CSHA1::GetHashString( digest, rgch, 40 );
	EXPECT_STREQ( "", rgch );
	EXPECT_EQ( 'x', rgch[ 1 ] );

	// Filled again because the call above put a terminator in the first byte, the one checked
	// next.
	memset( rgch, 'x', sizeof( rgch ) );
	CSHA1::GetHashString( digest, rgch, 0 );
	EXPECT_EQ( 'x', rgch[ 0 ] );

	CSHA1::GetHashString( digest, rgch, 41 );
	EXPECT_STREQ( "A9993E364706816ABA3E25717850C26C9CD0D89D", rgch );
	// The byte after the terminator still has its fill, so no more than 41 were written.
	EXPECT_EQ( 'x', rgch[ 41 ] );
}
