/*
 * Checks functions that find, read or merge chosen fields in serialized protobuf bytes, and
 * helpers that carry whole messages behind a length word or as Base64 text. The byte constants are
 * shared input, so changing one can move the expected values of several tests. In the table tests
 * each row runs under its own trace name, so a failure tells which row broke. Outputs are often
 * filled with unlikely values before a call, which tells a written 0 or null from an untouched
 * variable. The length-prefix tests also check where the buffer's read and write positions end up.
 */
#include "common/msgprotobuf/protofieldreaders.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/crypto/crypto.h"
#include "protofieldreaders_test.pb.h"
#include "raro1/testsupport/assertcapture.h"
#include "raro1/utlstring.h"
#include "raro1/utlbuffer.h"

namespace
{
using Bytes = std::vector< uint8_t >;
using kestrel_test::CMsgFieldReadersTest;

// Input bytes below were made with protoc --encode from testdata/protofieldreaders_test.proto (the
// text form beside each) and checked with protoc --decode_raw; hand-made variants say what changed.
const Bytes k_sint32Minus1 = { 0x88, 0x01, 0x01 };                                                    // f_sint32: -1
const Bytes k_uint32Max = { 0x68, 0xff, 0xff, 0xff, 0xff, 0x0f };                                      // f_uint32: 4294967295
// A negative int32 is sign-extended to 64 bits before it is written as a varint, so -1 takes ten
// bytes: nine of 0xff carry 63 bits and the last 0x01 carries the top one. A reader that stopped
// after five bytes would take the rest for new tags.
const Bytes k_int32Minus1 = { 0x28, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01 };       // f_int32: -1
const Bytes k_enumMinus1 = { 0x70, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01 };        // f_enum: k_ETestEnumNegative
const Bytes k_fixed32Max = { 0x3d, 0xff, 0xff, 0xff, 0xff };                                           // f_fixed32: 4294967295
const Bytes k_sfixed32Minus1 = { 0x7d, 0xff, 0xff, 0xff, 0xff };                                       // f_sfixed32: -1
// Fixed-width values are little-endian on the wire, so these eight bytes read as an integer give
// 0x3FF8000000000000, the value ReadIntField expects.
const Bytes k_double = { 0x09, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xf8, 0x3f };                       // f_double: 1.5
const Bytes k_float = { 0x15, 0x00, 0x00, 0xc0, 0x3f };                                                // f_float: 1.5
// f_int64: -5 f_uint64: 18446744073709551615 f_fixed64: 9 f_bool: true f_sfixed64: -2 f_sint64: -3
const Bytes k_wideInts = { 0x18, 0xfb, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01, 0x20, 0xff, 0xff, 0xff, 0xff,
	0xff, 0xff, 0xff, 0xff, 0xff, 0x01, 0x31, 0x09, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x40, 0x01, 0x81, 0x01, 0xfe,
	0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x90, 0x01, 0x05 };
// f_int32: 3 r_strings: "first" r_strings: "second"
const Bytes k_strings = { 0x28, 0x03, 0xb2, 0x01, 0x05, 'f', 'i', 'r', 's', 't', 0xb2, 0x01, 0x06, 's', 'e', 'c', 'o', 'n', 'd' };
// r_packed: [1, 300, -1]
const Bytes k_packed = { 0xa2, 0x01, 0x0d, 0x01, 0xac, 0x02, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01 };
// r_unpacked: [1, 300, -1]
const Bytes k_unpacked = { 0xa8, 0x01, 0x01, 0xa8, 0x01, 0xac, 0x02, 0xa8, 0x01, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
	0xff, 0x01 };
// f_int32: 7 f_string: "raw" f_nested { id: 4 name: "n" }
const Bytes k_threeFields = { 0x28, 0x07, 0x4a, 0x03, 'r', 'a', 'w', 0x5a, 0x05, 0x08, 0x04, 0x12, 0x01, 'n' };
// f_nested { name: "partial" }: the nested message lacks its required id.
const Bytes k_partialNested = { 0x5a, 0x09, 0x12, 0x07, 'p', 'a', 'r', 't', 'i', 'a', 'l' };

// A null pointer becomes "<null>", which keeps a field that was not found apart from one found
// with length 0, whose text is empty.
std::string Text( const uint8_t *pField, int cubField )
{
	return pField ? std::string( reinterpret_cast< const char * >( pField ), size_t( cubField ) ) : std::string( "<null>" );
}

TEST( ProtoFieldReaders, ReadIntField )
{
	struct Case_t
	{
		const char *pszName;
		Bytes bytes;
		// In the test message the field number of a scalar equals its descriptor type number, so
		// nField and nType match unless a row mixes them on purpose.
		int nField;
		// Protobuf's descriptor type number, such as 5 for int32 or 17 for sint32. The wire bytes
		// alone do not tell these apart, so the caller has to name the type.
		int nType;
		// The answer wanted when the field is absent. Rows with malformed data pass true, so their
		// expected false can only come from the error and not from this default.
		bool bDefault;
		bool bResult;
		// Compared only when bResult is true. A uint64 keeps its bits, so 18446744073709551615
		// shows up here as -1.
		int64_t nValue;
		// Text of the single assert the row must raise, or null when it must raise none. Double
		// and float raise one but still succeed and hand back their raw bits.
		const char *pszAssert;
	};
	// k_uint32Max is read twice: its varint holds 0xffffffff, which type 13 widens to 4294967295
	// and type 5 sign-extends to -1.
	const Case_t cases[] = {
		{ "sint32 -1", k_sint32Minus1, 17, 17, false, true, -1, nullptr },
		{ "uint32 max", k_uint32Max, 13, 13, false, true, 4294967295ll, nullptr },
		{ "uint32 bits read as int32", k_uint32Max, 13, 5, false, true, -1, nullptr },
		{ "int32 -1, ten bytes", k_int32Minus1, 5, 5, false, true, -1, nullptr },
		{ "enum -1", k_enumMinus1, 14, 14, false, true, -1, nullptr },
		{ "fixed32 zero-extended", k_fixed32Max, 7, 7, false, true, 4294967295ll, nullptr },
		{ "sfixed32 sign-extended", k_sfixed32Minus1, 15, 15, false, true, -1, nullptr },
		{ "double", k_double, 1, 1, false, true, 0x3FF8000000000000ll, "TYPE_DOUBLE" },
		{ "float", k_float, 2, 2, false, true, 0x3FC00000ll, "TYPE_FLOAT" },
		{ "int64 among others", k_wideInts, 3, 3, false, true, -5, nullptr },
		{ "uint64 unchanged", k_wideInts, 4, 4, false, true, -1, nullptr },
		{ "fixed64", k_wideInts, 6, 6, false, true, 9, nullptr },
		{ "sfixed64", k_wideInts, 16, 16, false, true, -2, nullptr },
		{ "sint64", k_wideInts, 18, 18, false, true, -3, nullptr },
		{ "the last occurrence wins", { 0x28, 0x01, 0x28, 0x02 }, 5, 5, false, true, 2, nullptr },
		{ "absent, default true", k_wideInts, 5, 5, true, true, 0, nullptr },
		{ "absent, default false", k_wideInts, 5, 5, false, false, 0, nullptr },
		{ "length-delimited occurrence", k_strings, 22, 5, true, false, 0, nullptr },
		{ "varint cut short", { 0x28, 0xff }, 5, 5, true, false, 0, nullptr },
		{ "fixed32 cut short", { 0x3d, 0xff, 0xff }, 7, 7, true, false, 0, nullptr },
		{ "another field cannot be skipped", { 0x4a, 0x09, 'a' }, 5, 5, true, false, 0, nullptr },
	};
	for ( const Case_t &c : cases )
	{
		SCOPED_TRACE( c.pszName );
		// Made anew for each row, so the counts below belong to this row alone.
		CAssertCapture asserts;
		// No row expects 12345, so the absent field with default true shows that the call itself
		// writes the 0.
		int64_t nValue = 12345;
		EXPECT_EQ( c.bResult, BReadIntFieldFromSerializedBytes( &nValue, c.nField, c.nType, c.bDefault, c.bytes.data(), int( c.bytes.size() ) ) );
		if ( c.bResult )
		{
			EXPECT_EQ( c.nValue, nValue );
		}
		EXPECT_EQ( c.pszAssert ? 1 : 0, asserts.Count() );
		if ( c.pszAssert )
		{
			EXPECT_EQ( 1, asserts.CountOf( c.pszAssert ) );
		}
	}

	// A negative byte count is no data.
	int64_t nValue = 1;
	// The pointer leads to a valid field 17, yet the count of -3 makes it absent: the default true
	// is returned and 0 replaces the 1.
	EXPECT_TRUE( BReadIntFieldFromSerializedBytes( &nValue, 17, 17, true, k_sint32Minus1.data(), -3 ) );
	EXPECT_EQ( 0, nValue );
}

TEST( ProtoFieldReaders, FindLengthDelimitedField )
{
	struct Case_t
	{
		const char *pszName;
		Bytes bytes;
		int nField;
		bool bDefault;
		bool bResult;
		// Converted with std::string( const char * ) below, which stops at the first zero byte, so
		// an expected value containing one cannot be written here.
		const char *pszField; // null: no field found
	};
	// In the zero tag row a second field 9 holding "b" lies behind the zero byte. It is not seen,
	// so "a" remains the last occurrence, and finding it gives true although the default is false.
	const Case_t cases[] = {
		{ "twice: the second", k_strings, 22, false, true, "second" },
		{ "nested message", k_threeFields, 11, false, true, "\x08\x04\x12\x01n" },
		{ "absent, default true", k_strings, 9, true, true, nullptr },
		{ "absent, default false", k_strings, 9, false, false, nullptr },
		{ "a varint under that number", k_strings, 5, true, false, nullptr },
		{ "length past the end", { 0x4a, 0x05, 'a', 'b' }, 9, true, false, nullptr },
		{ "a zero tag ends the data", { 0x4a, 0x01, 'a', 0x00, 0x4a, 0x01, 'b' }, 9, false, true, "a" },
		{ "empty", {}, 9, true, true, nullptr },
	};
	for ( const Case_t &c : cases )
	{
		SCOPED_TRACE( c.pszName );
		// The pointer and the 99 must both be overwritten when the field is absent, since the rows
		// without a field expect null and 0.
		const uint8_t *pField = reinterpret_cast< const uint8_t * >( "x" );
		int cubField = 99;
		EXPECT_EQ( c.bResult, BFindLengthDelimitedField( &pField, &cubField, c.nField, c.bDefault, c.bytes.data(), int( c.bytes.size() ) ) );
		// After a failure the outputs are not checked, so callers should not rely on them.
		if ( !c.bResult )
			continue;
		if ( c.pszField )
		{
			EXPECT_EQ( std::string( c.pszField ), Text( pField, cubField ) );
			// The result points into the input instead of at a copy. It is usable only as long as
			// the input bytes live and stay unchanged.
			EXPECT_TRUE( pField >= c.bytes.data() && pField + cubField <= c.bytes.data() + c.bytes.size() );
		}
		else
		{
			EXPECT_EQ( nullptr, pField );
			EXPECT_EQ( 0, cubField );
		}
	}

	const uint8_t *pField = nullptr;
	int cubField = 1;
	EXPECT_TRUE( BFindLengthDelimitedField( &pField, &cubField, 22, true, k_strings.data(), -1 ) );
	EXPECT_EQ( nullptr, pField );
	EXPECT_EQ( 0, cubField );
}

TEST( ProtoFieldReaders, FindAllLengthDelimitedFields )
{
	CUtlVector< std::pair< const uint8_t *, int > > vec;
	ASSERT_TRUE( BFindAllLengthDelimitedFields( vec, 22, k_strings.data(), int( k_strings.size() ) ) );
	ASSERT_EQ( 2, vec.Count() );
	EXPECT_EQ( "first", Text( vec[ 0 ].first, vec[ 0 ].second ) );
	EXPECT_EQ( "second", Text( vec[ 1 ].first, vec[ 1 ].second ) );

	// Having no occurrence counts as success. The two entries of the previous call are gone, so
	// the vector is emptied and not appended to.
	EXPECT_TRUE( BFindAllLengthDelimitedFields( vec, 9, k_strings.data(), int( k_strings.size() ) ) );
	EXPECT_EQ( 0, vec.Count() );

	// Field 5 is present but is a varint, and an occurrence of the wrong wire type fails the call
	// where a missing field would not.
	EXPECT_FALSE( BFindAllLengthDelimitedFields( vec, 5, k_strings.data(), int( k_strings.size() ) ) );
	// The second occurrence's length runs past the end: the first stays.
	Bytes cut( k_strings.begin(), k_strings.end() - 1 );
	// The second string still announces 6 bytes while 5 remain. The call fails but leaves what it
	// had collected, so a caller must test the result and not just the count.
	EXPECT_FALSE( BFindAllLengthDelimitedFields( vec, 22, cut.data(), int( cut.size() ) ) );
	ASSERT_EQ( 1, vec.Count() );
	EXPECT_EQ( "first", Text( vec[ 0 ].first, vec[ 0 ].second ) );
}

TEST( ProtoFieldReaders, RepeatedIntField )
{
	CUtlVector< int64_t > vecPacked;
	// The run is 13 bytes long: one for 1, two for 300 and ten for -1. Elements carry no tags of
	// their own, so the type passed in decides where each one ends.
	ASSERT_TRUE( BReadRepeatedIntField( vecPacked, 20, 5, k_packed.data(), int( k_packed.size() ) ) );
	ASSERT_EQ( 3, vecPacked.Count() );
	EXPECT_EQ( 1, vecPacked[ 0 ] );
	EXPECT_EQ( 300, vecPacked[ 1 ] );
	EXPECT_EQ( -1, vecPacked[ 2 ] );

	CUtlVector< int64_t > vecUnpacked;
	vecUnpacked.Append( 77 ); // emptied first
	ASSERT_TRUE( BReadRepeatedIntField( vecUnpacked, 21, 5, k_unpacked.data(), int( k_unpacked.size() ) ) );
	ASSERT_EQ( 3, vecUnpacked.Count() );
	// Both encodings of the same list must give the same values, whichever form the sender chose.
	for ( int i = 0; i < 3; ++i )
		EXPECT_EQ( vecPacked[ i ], vecUnpacked[ i ] );

	// The run's length shortened by one: its last element ends inside the run without its final byte.
	Bytes cut( k_packed.begin(), k_packed.end() - 1 );
	// 0x0c is 12, which leaves 1 + 2 + 9 bytes: the elements 1 and 300 are whole and the ten-byte
	// -1 lacks its end. Hence the failure with two values kept.
	cut[ 2 ] = 0x0c;
	EXPECT_FALSE( BReadRepeatedIntField( vecPacked, 20, 5, cut.data(), int( cut.size() ) ) );
	ASSERT_EQ( 2, vecPacked.Count() );
	EXPECT_EQ( 300, vecPacked[ 1 ] );

	// The run's length past the end of the data.
	cut[ 2 ] = 0x0d;
	// The run now claims 13 bytes, but only 12 follow the length.
	EXPECT_FALSE( BReadRepeatedIntField( vecPacked, 20, 5, cut.data(), int( cut.size() ) ) );

	// Packed fixed-width elements: four bytes each for sfixed32.
	const Bytes packedSfixed32 = { 0xa2, 0x01, 0x08, 0xfe, 0xff, 0xff, 0xff, 0x05, 0x00, 0x00, 0x00 };
	// The length of 8 gives two elements of four bytes. The first is 0xfffffffe, which must be
	// sign-extended to become -2 and not 4294967294.
	ASSERT_TRUE( BReadRepeatedIntField( vecPacked, 20, 15, packedSfixed32.data(), int( packedSfixed32.size() ) ) );
	ASSERT_EQ( 2, vecPacked.Count() );
	EXPECT_EQ( -2, vecPacked[ 0 ] );
	EXPECT_EQ( 5, vecPacked[ 1 ] );

	// A type that is no integer's: reported, and its packed run cannot be read.
	CAssertCapture asserts;
	// Type 1 is double. The capture starts just above, so the two asserts counted below both come
	// from this call, one of them with the listed text.
	EXPECT_FALSE( BReadRepeatedIntField( vecPacked, 20, 1, k_packed.data(), int( k_packed.size() ) ) );
	EXPECT_EQ( 1, asserts.CountOf( "nFieldDescriptorType == WireFormatLite::TYPE_INT32 ||" ) );
	EXPECT_EQ( 2, asserts.Count() );
}

TEST( ProtoFieldReaders, AppendIntFieldValueConverts )
{
	struct Case_t
	{
		int nType;
		// The value as taken off the wire, held in 64 bits before the type gives it a meaning.
		uint64_t ulWire;
		int64_t nExpected;
	};
	// The sint types are zigzag coded: an even n stands for n / 2 and an odd n for -( n + 1 ) / 2,
	// so 3 gives -2 and 0xfffffffe gives 2147483647. The same 0xffffffff becomes -1 as int32 but
	// stays 4294967295 as int64, because only the 32-bit signed types extend from bit 31.
	const Case_t cases[] = {
		{ 17, 1, -1 },
		{ 17, 0x100000001ull, -1 }, // sint32 uses the low 32 bits
		{ 17, 0xfffffffeull, 2147483647 },
		{ 18, 3, -2 },
		{ 13, ~0ull, 4294967295ll },
		{ 7, ~0ull, 4294967295ll },
		{ 5, 0xffffffffull, -1 },
		{ 14, 0xfffffffeull, -2 },
		{ 15, 0x80000000ull, -2147483647ll - 1 },
		{ 3, 0xffffffffull, 4294967295ll },
		{ 4, ~0ull, -1 },
		{ 6, 0x8000000000000000ull, INT64_MIN },
	};
	CUtlVector< int64_t > vec;
	// All rows append to one vector, so the value of row i lands at index i. A type that appended
	// nothing would shift the later ones, which the count check catches before any comparison.
	for ( const Case_t &c : cases )
		AppendIntFieldValue( c.nType, vec, c.ulWire );
	ASSERT_EQ( int( std::size( cases ) ), vec.Count() );
	for ( int i = 0; i < vec.Count(); ++i )
	{
		SCOPED_TRACE( i );
		EXPECT_EQ( cases[ i ].nExpected, vec[ i ] );
	}
}

TEST( ProtoFieldReaders, ParseWithRawField )
{
	CMsgFieldReadersTest msg;
	const uint8_t *pField = nullptr;
	int cubField = 0;
	// Field 9 is held back as raw bytes while the fields before and after it are merged into the
	// message, hence has_f_string() is false below.
	ASSERT_TRUE( BParseWithRawField( msg, &pField, &cubField, 9, k_threeFields.data(), int( k_threeFields.size() ) ) );
	EXPECT_EQ( "raw", Text( pField, cubField ) );
	EXPECT_EQ( 7, msg.f_int32() );
	EXPECT_FALSE( msg.has_f_string() );
	EXPECT_EQ( 4, msg.f_nested().id() );
	EXPECT_EQ( "n", msg.f_nested().name() );

	// Without the raw field everything is merged and the outputs stay empty.
	CMsgFieldReadersTest all;
	// pField and cubField still hold the result of the first call, so the checks below prove that
	// an absent raw field resets them.
	ASSERT_TRUE( BParseWithRawField( all, &pField, &cubField, 12, k_threeFields.data(), int( k_threeFields.size() ) ) );
	EXPECT_EQ( nullptr, pField );
	EXPECT_EQ( 0, cubField );
	EXPECT_EQ( "raw", all.f_string() );
	EXPECT_EQ( 7, all.f_int32() );

	// The raw field must be length-delimited.
	CMsgFieldReadersTest other;
	EXPECT_FALSE( BParseWithRawField( other, &pField, &cubField, 5, k_threeFields.data(), int( k_threeFields.size() ) ) );
}

TEST( ProtoFieldReaders, MergeFieldFromSerializedBytes )
{
	CMsgFieldReadersTest msg;
	msg.set_f_int32( 9 );
	msg.add_r_strings( "zero" );
	// Only field 22 is taken. Its two strings are added after "zero", making three, and the
	// f_int32 of 3 in the same bytes does not touch the 9.
	ASSERT_TRUE( BMergeFieldFromSerializedBytes( msg, 22, k_strings.data(), int( k_strings.size() ) ) );
	ASSERT_EQ( 3, msg.r_strings_size() );
	EXPECT_EQ( "second", msg.r_strings( 2 ) );
	EXPECT_EQ( 9, msg.f_int32() );

	// A singular field is replaced by the merge, where the repeated one above grew.
	ASSERT_TRUE( BMergeFieldFromSerializedBytes( msg, 5, k_strings.data(), int( k_strings.size() ) ) );
	EXPECT_EQ( 3, msg.f_int32() );

	// Partial: the nested message's required id may be missing.
	ASSERT_TRUE( BMergeFieldFromSerializedBytes( msg, 11, k_partialNested.data(), int( k_partialNested.size() ) ) );
	EXPECT_EQ( "partial", msg.f_nested().name() );
	EXPECT_FALSE( msg.f_nested().has_id() );

	// A field that cannot be skipped.
	const Bytes cut( k_strings.begin(), k_strings.end() - 2 );
	// Field 5 comes first and is intact, but the last string announces 6 bytes and has 4. The call
	// still fails, so the input is walked to its end even after a match.
	EXPECT_FALSE( BMergeFieldFromSerializedBytes( msg, 5, cut.data(), int( cut.size() ) ) );
}

TEST( ProtoFraming, LengthPrefixedRoundTrip )
{
	CMsgFieldReadersTest first;
	ASSERT_TRUE( first.ParseFromArray( k_wideInts.data(), int( k_wideInts.size() ) ) );
	first.add_r_strings( "text" );
	// The nested id is required, and BReadLengthPrefixed rejects a message that lacks it.
	first.mutable_f_nested()->set_id( 1 );
	CMsgFieldReadersTest empty;

	CUtlBuffer buf;
	ASSERT_TRUE( BWriteLengthPrefixed( first, buf ) );
	ASSERT_TRUE( BWriteLengthPrefixed( empty, buf ) );
	// Each message is preceded by an int32 length. The empty one adds only those four bytes.
	EXPECT_EQ( int( 2 * sizeof( int32_t ) + first.ByteSizeLong() ), buf.TellPut() );

	CMsgFieldReadersTest read;
	read.set_f_string( "cleared by the read" );
	// Reading replaces the old content: a leftover f_string would make the serialized texts below
	// differ.
	ASSERT_TRUE( BReadLengthPrefixed( read, buf ) );
	EXPECT_EQ( first.SerializeAsString(), read.SerializeAsString() );
	ASSERT_TRUE( BReadLengthPrefixed( read, buf ) );
	EXPECT_EQ( 0u, read.ByteSizeLong() );
	EXPECT_EQ( 0, buf.GetBytesRemaining() );
	// With nothing left there is no length to read, so the end of the buffer shows up as a plain
	// failure.
	EXPECT_FALSE( BReadLengthPrefixed( read, buf ) );
}

TEST( ProtoFraming, LengthPrefixedFailures )
{
	struct Case_t
	{
		const char *pszName;
		// Written as the length word whatever the real size of body, which lets a row claim more
		// bytes than follow.
		int32_t nLength;
		Bytes body;
	};
	const Case_t cases[] = {
		{ "longer than the rest", 5, { 0x28, 0x01 } },
		{ "negative", -1, { 0x28, 0x01 } },
		{ "bytes that do not parse", 2, { 0x28, 0xff } },
		{ "a required field missing", int32_t( k_partialNested.size() ), k_partialNested },
	};
	for ( const Case_t &c : cases )
	{
		SCOPED_TRACE( c.pszName );
		CUtlBuffer buf;
		buf.PutInt( c.nLength );
		buf.Put( c.body.data(), int( c.body.size() ) );
		CMsgFieldReadersTest msg;
		EXPECT_FALSE( BReadLengthPrefixed( msg, buf ) );
		// The length word is consumed even on failure and the body is not. A caller that wants to
		// try again has to move the read position back itself.
		EXPECT_EQ( int( sizeof( int32_t ) ), buf.TellGet() );
	}

	// Less than a length word.
	const uint8_t rgShort[] = { 0x01, 0x00 };
	CUtlBuffer shortBuf( rgShort, int( sizeof( rgShort ) ), CUtlBuffer::READONLY_DATA );
	CMsgFieldReadersTest msg;
	EXPECT_FALSE( BReadLengthPrefixed( msg, shortBuf ) );
}

TEST( ProtoFraming, Base64 )
{
	const CUtlString strText = CCrypto::Base64EncodeToString( k_threeFields.data(), uint32_t( k_threeFields.size() ), "\n" );
	std::string text( strText.Get() );
	// Puts white space between the first and second group of four characters. The decoder has to
	// skip it, as it does the trailing line break.
	text.insert( 4, " \r\n\t " );
	text += "\n";

	CMsgFieldReadersTest msg;
	// f_bool does not occur in the encoded bytes and keeps its value, while f_int32 does and goes
	// from 1 to 7.
	msg.set_f_bool( true );
	msg.set_f_int32( 1 );
	ASSERT_TRUE( BParseFromBase64( msg, text.c_str() ) );
	EXPECT_TRUE( msg.f_bool() ); // merged, not cleared
	EXPECT_EQ( 7, msg.f_int32() );
	EXPECT_EQ( "raw", msg.f_string() );
	EXPECT_EQ( "n", msg.f_nested().name() );

	// Required fields are not checked.
	const CUtlString strPartial = CCrypto::Base64EncodeToString( k_partialNested.data(), uint32_t( k_partialNested.size() ), nullptr );
	CMsgFieldReadersTest partial;
	// The same bytes are refused by BReadLengthPrefixed, so the two readers differ in what they
	// accept as complete.
	ASSERT_TRUE( BParseFromBase64( partial, strPartial.Get() ) );
	EXPECT_EQ( "partial", partial.f_nested().name() );

	// None of these texts holds a single Base64 data character. That is a failure here, whereas a
	// length word of 0 reads as a valid empty message.
	for ( const char *pszText : { "", "====", "!!**", " \n" } )
	{
		SCOPED_TRACE( pszText );
		CMsgFieldReadersTest none;
		EXPECT_FALSE( BParseFromBase64( none, pszText ) );
	}
	// Decodes, but the bytes are no message (a field cut short).
	const CUtlString strCut = CCrypto::Base64EncodeToString( k_strings.data(), 4, nullptr );
	// The four bytes encoded are a whole field 5 and the tag of field 22 without its length.
	CMsgFieldReadersTest cut;
	EXPECT_FALSE( BParseFromBase64( cut, strCut.Get() ) );
}
} // namespace
