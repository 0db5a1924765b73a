/*
 * Reads and writes protobuf data at the level of tags and lengths. The field readers put a
 * CodedInputStream over the caller's bytes and go from tag to tag, mostly through WalkField, which
 * hands matching fields to a callback. BMergeFieldFromSerializedBytes and BParseWithRawField run
 * their own loops, because they need the offset where a tag starts to cut out whole fields for
 * MergeBytes. Raw fields are returned as pointers into the caller's data, so that data must
 * outlive them. The length-prefixed pair works on the cursors of a CUtlBuffer instead.
 */
#include "common/msgprotobuf/protofieldreaders.h"

#include <climits>
#include <cstring>
#include <memory>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/message_lite.h>
#include <google/protobuf/wire_format_lite.h>

#include "common/crypto/crypto.h"
#include "raro1/utlbuffer.h"
#include "zuza0/dbg.h"

using google::protobuf::MessageLite;
using google::protobuf::io::CodedInputStream;
using google::protobuf::internal::WireFormatLite;

namespace
{
// Field types as the descriptor numbers them.
enum EFieldType : int
{
	// Numbers 8 to 12 (bool, string, group, message and bytes) have no constant here, so they take
	// the default branches of the switches below.
	k_eTypeDouble = 1,
	k_eTypeFloat = 2,
	k_eTypeInt64 = 3,
	k_eTypeUint64 = 4,
	k_eTypeInt32 = 5,
	k_eTypeFixed64 = 6,
	k_eTypeFixed32 = 7,
	k_eTypeUint32 = 13,
	k_eTypeEnum = 14,
	k_eTypeSfixed32 = 15,
	k_eTypeSfixed64 = 16,
	k_eTypeSint32 = 17,
	k_eTypeSint64 = 18,
};

// A negative count is no data.
int ClampedSize( int cubData )
{
	// The readers clamp before anything else, because their bounds checks subtract positions from
	// this count and convert the result to unsigned.
	return cubData < 0 ? 0 : cubData;
}

// The next tag, 0 at the end of the data (or where no tag can be read); *pnTagStart is where it begins.
uint32_t ReadNextTag( CodedInputStream &cis, int *pnTagStart )
{
	*pnTagStart = cis.CurrentPosition();
	return cis.ReadTag();
}

// Walks the fields to the end of the data, skipping every other field and handing each occurrence of
// nField (its tag read) to fnOnField; false when a field cannot be skipped or fnOnField says false.
template < class FnOnField >
bool WalkField( CodedInputStream &cis, int nField, FnOnField &&fnOnField )
{
	int nTagStart;
	while ( uint32_t unTag = ReadNextTag( cis, &nTagStart ) )
	{
		// A tag is the field number shifted left by 3 plus the wire type, so 0x0A is field 1 with
		// wire type 2.
		if ( WireFormatLite::GetTagFieldNumber( unTag ) != nField )
		{
			// Skipping takes a value whole, including everything inside a group or submessage, so
			// a nested field with the same number is not matched.
			if ( !WireFormatLite::SkipField( &cis, unTag ) )
				return false;
			continue;
		}
		// The callback must consume the entire value. Otherwise the next tag would be read from
		// the middle of it.
		if ( !fnOnField( unTag ) )
			return false;
	}
	// A tag of 0 ends the loop both at the end of the data and where no tag can be read, so true
	// does not prove that every byte was consumed.
	return true;
}

// The value of a length-delimited field that must fit in the rest of the data.
bool ReadLengthDelimited( CodedInputStream &cis, const uint8_t *pData, int cubData, const uint8_t **ppField, int *pcubField )
{
	uint32_t cubField;
	if ( !cis.ReadVarint32( &cubField ) )
		return false;
	// The stream must have been opened at pData, because its position is used as an offset from
	// there.
	const int nPos = cis.CurrentPosition();
	// Comparing with the bytes left, rather than adding to the position, cannot overflow even for
	// a length of 0xFFFFFFFF. With 10 bytes of data and the value starting at 2, a length of 8
	// fits and 9 fails. It also guarantees that the casts to int below keep the value.
	if ( cubField > uint32_t( cubData - nPos ) )
		return false;
	*ppField = pData + nPos;
	*pcubField = int( cubField );
	return cis.Skip( int( cubField ) );
}

// Merges exactly these bytes (whole fields) without clearing msg or checking required fields.
bool MergeBytes( MessageLite &msg, const uint8_t *pBytes, int cubBytes )
{
	// A stream of its own makes the end of the slice the end of the input. As in any protobuf
	// merge, a singular scalar field is overwritten and a repeated field grows.
	CodedInputStream cis( pBytes, cubBytes );
	return msg.MergePartialFromCodedStream( &cis );
}

// Bool is not counted as an integer, although it is a varint on the wire, so BReadRepeatedIntField
// fails on a non-empty packed run of that type.
bool BIsIntegerFieldType( int nFieldDescriptorType )
{
	return nFieldDescriptorType == WireFormatLite::TYPE_INT32 || nFieldDescriptorType == WireFormatLite::TYPE_INT64 ||
		nFieldDescriptorType == WireFormatLite::TYPE_SINT32 || nFieldDescriptorType == WireFormatLite::TYPE_SINT64 ||
		nFieldDescriptorType == WireFormatLite::TYPE_UINT32 || nFieldDescriptorType == WireFormatLite::TYPE_UINT64 ||
		nFieldDescriptorType == WireFormatLite::TYPE_FIXED32 || nFieldDescriptorType == WireFormatLite::TYPE_FIXED64 ||
		nFieldDescriptorType == WireFormatLite::TYPE_SFIXED32 || nFieldDescriptorType == WireFormatLite::TYPE_SFIXED64 ||
		nFieldDescriptorType == WireFormatLite::TYPE_ENUM;
}

// The wire type of one element of a packed run of this field type; -1 for types that cannot be packed
// integers. Field types outside the descriptor's range must not index the library's table.
int PackedElementWireType( int nFieldType )
{
	// Elements of a packed run carry no tags, so their wire type can only come from the field
	// type.
	switch ( nFieldType )
	{
	case k_eTypeInt32:
	case k_eTypeInt64:
	case k_eTypeUint32:
	case k_eTypeUint64:
	case k_eTypeSint32:
	case k_eTypeSint64:
	case k_eTypeEnum:
		return WireFormatLite::WIRETYPE_VARINT;
	case k_eTypeFixed64:
	case k_eTypeSfixed64:
		return WireFormatLite::WIRETYPE_FIXED64;
	case k_eTypeFixed32:
	case k_eTypeSfixed32:
		return WireFormatLite::WIRETYPE_FIXED32;
	default:
		// No wire type is negative, so readElement rejects this value.
		return -1;
	}
}

int64_t ConvertIntFieldValue( int nFieldType, uint64_t value )
{
	switch ( nFieldType )
	{
	case k_eTypeSint32:
		// Zigzag maps 1 to -1, 2 to 1 and 3 to -2.
		return WireFormatLite::ZigZagDecode32( uint32_t( value ) );
	case k_eTypeSint64:
		return WireFormatLite::ZigZagDecode64( value );
	case k_eTypeUint32:
	case k_eTypeFixed32:
		// The low 32 bits 0xFFFFFFFF give 4294967295 here, while the signed types below turn the
		// same bits into -1.
		return int64_t( uint32_t( value ) );
	case k_eTypeInt32:
	case k_eTypeEnum:
	case k_eTypeSfixed32:
		return int64_t( int32_t( uint32_t( value ) ) );
	default:
		// A uint64 or fixed64 value of 2^63 or more comes out negative, and casting it back to
		// uint64_t restores it.
		return int64_t( value );
	}
}
} // namespace

bool BWriteLengthPrefixed( const MessageLite &msg, CUtlBuffer &buf )
{
	// ByteSizeLong also caches the sizes that SerializeWithCachedSizesToArray relies on, so msg
	// must not change between the two calls.
	const size_t cubMessage = msg.ByteSizeLong();
	// Leaves room for the length word, so that prefix and message together still fit in an int.
	if ( cubMessage > size_t( INT_MAX ) - sizeof( int32_t ) )
		return false;
	const int cubSize = int( cubMessage );
	buf.EnsureCapacity( buf.TellPut() + int( sizeof( int32_t ) ) + cubSize );
	buf.PutInt( cubSize );
	// An empty message is just the length word 0, which BReadLengthPrefixed accepts.
	if ( cubSize > 0 )
	{
		auto *pubPut = static_cast< uint8_t * >( buf.ReservePut( cubSize ) );
		// The length word is already in the buffer at this point, and a failure does not take it
		// back.
		if ( !pubPut )
			return false;
		msg.SerializeWithCachedSizesToArray( pubPut );
		buf.Put( pubPut, cubSize );
	}
	return buf.IsValid();
}

bool BReadLengthPrefixed( MessageLite &msg, CUtlBuffer &buf )
{
	// Without this check a missing length word would read as 0 and "parse" an empty message.
	if ( buf.GetBytesRemaining() < int( sizeof( int32_t ) ) )
		return false;
	const int cubMessage = buf.GetInt();
	if ( cubMessage < 0 || cubMessage > buf.GetBytesRemaining() )
		return false;
	// A length of 0 skips PeekGet, so a null pointer counts as a failure only when bytes were
	// expected.
	const void *pvMessage = cubMessage > 0 ? buf.PeekGet( cubMessage ) : nullptr;
	if ( cubMessage > 0 && !pvMessage )
		return false;
	// Unlike MergeBytes, this clears msg first and fails when a required field is missing.
	if ( !msg.ParseFromArray( pvMessage, cubMessage ) )
		return false;
	// PeekGet did not move the cursor, so the message is passed only now that it has parsed.
	buf.SeekGet( CUtlBuffer::SEEK_FROM_CURRENT, cubMessage );
	return true;
}

bool BParseFromBase64( MessageLite &msg, const char *pszText )
{
	if ( !pszText )
		return false;
	const size_t cchText = strlen( pszText );
	// At this limit the size computed below is 1610612737, which fits both uint32_t and the int
	// cast at the end.
	if ( cchText > size_t( UINT32_MAX / 2 ) )
		return false;
	// Every started group of 4 characters gives up to 3 bytes, plus 1 spare: 5 or 8 characters
	// both reserve 7, and empty text reserves 1. The variable passes the capacity in and comes
	// back as the number of bytes decoded.
	uint32_t cubDecoded = uint32_t( ( cchText + 3 ) / 4 * 3 + 1 );
	std::unique_ptr< uint8_t[] > pubDecoded( new uint8_t[ cubDecoded ] );
	if ( !CCrypto::Base64Decode( pszText, pubDecoded.get(), &cubDecoded, true ) || cubDecoded == 0 )
		return false;
	return MergeBytes( msg, pubDecoded.get(), int( cubDecoded ) );
}

bool BMergeFieldFromSerializedBytes( MessageLite &msg, int nField, const uint8_t *pData, int cubData )
{
	cubData = ClampedSize( cubData );
	CodedInputStream cis( pData, cubData );
	int nTagStart;
	while ( uint32_t unTag = ReadNextTag( cis, &nTagStart ) )
	{
		// The value is skipped before the field number is tested, because the position after it
		// marks the end of the slice to merge. A field with its tag at 4 and its value ending at 9
		// is merged as 5 bytes, tag included.
		if ( !WireFormatLite::SkipField( &cis, unTag ) )
			return false;
		if ( WireFormatLite::GetTagFieldNumber( unTag ) == nField &&
			!MergeBytes( msg, pData + nTagStart, cis.CurrentPosition() - nTagStart ) )
			return false;
	}
	return true;
}

bool BFindLengthDelimitedField( const uint8_t **ppField, int *pcubField, int nField, bool bDefault, const uint8_t *pData, int cubData )
{
	*ppField = nullptr;
	*pcubField = 0;
	cubData = ClampedSize( cubData );
	CodedInputStream cis( pData, cubData );
	bool bFound = false;
	const bool bWalked = WalkField( cis, nField, [ & ]( uint32_t unTag ) {
		// Set before the checks, which does no harm to the result: an occurrence that fails them
		// stops the walk, and the function returns false whatever bFound says. The outputs may
		// then still point to an earlier occurrence.
		bFound = true;
		return WireFormatLite::GetTagWireType( unTag ) == WireFormatLite::WIRETYPE_LENGTH_DELIMITED &&
			ReadLengthDelimited( cis, pData, cubData, ppField, pcubField );
	} );
	return bWalked && ( bFound || bDefault );
}

bool BReadIntFieldFromSerializedBytes( int64_t *pValue, int nField, int nFieldDescriptorTypeIfKnown, bool bDefault, const uint8_t *pData,
	int cubData )
{
	*pValue = 0;
	cubData = ClampedSize( cubData );
	CodedInputStream cis( pData, cubData );
	bool bFound = false;
	const bool bWalked = WalkField( cis, nField, [ & ]( uint32_t unTag ) {
		bFound = true;
		// The wire type in the tag decides how the bytes are read. The caller's field type only
		// decides how the number is interpreted.
		switch ( WireFormatLite::GetTagWireType( unTag ) )
		{
		case WireFormatLite::WIRETYPE_VARINT:
		{
			uint64_t ulValue;
			if ( !cis.ReadVarint64( &ulValue ) )
				return false;
			switch ( nFieldDescriptorTypeIfKnown )
			{
			case k_eTypeSint32:
			case k_eTypeSint64:
			case k_eTypeUint32:
			case k_eTypeInt32:
			case k_eTypeEnum:
				*pValue = ConvertIntFieldValue( nFieldDescriptorTypeIfKnown, ulValue );
				return true;
			default:
				*pValue = int64_t( ulValue );
				return true;
			}
		}
		case WireFormatLite::WIRETYPE_FIXED64:
		{
			// The 64 bits are returned as they are, so a double would come back as its bit pattern
			// and not as its numeric value.
			Assert( nFieldDescriptorTypeIfKnown != ::google::protobuf::internal::WireFormatLite::TYPE_DOUBLE );
			uint64_t ulValue;
			if ( !cis.ReadLittleEndian64( &ulValue ) )
				return false;
			*pValue = int64_t( ulValue );
			return true;
		}
		case WireFormatLite::WIRETYPE_FIXED32:
		{
			Assert( nFieldDescriptorTypeIfKnown != ::google::protobuf::internal::WireFormatLite::TYPE_FLOAT );
			// Only sfixed32 is sign-extended: 0xFFFFFFFF gives -1 for it and 4294967295 for any
			// other type.
			uint32_t unValue;
			if ( !cis.ReadLittleEndian32( &unValue ) )
				return false;
			*pValue = nFieldDescriptorTypeIfKnown == k_eTypeSfixed32 ? int64_t( int32_t( unValue ) ) : int64_t( unValue );
			return true;
		}
		default:
			return false;
		}
	} );
	return bWalked && ( bFound || bDefault );
}

void AppendIntFieldValue( int nFieldType, CUtlVector< int64_t > &vec, uint64_t value )
{
	vec.Append( ConvertIntFieldValue( nFieldType, value ) );
}

bool BReadRepeatedIntField( CUtlVector< int64_t > &vec, int nField, int nFieldDescriptorType, const uint8_t *pData, int cubData )
{
	Assert( nFieldDescriptorType == WireFormatLite::TYPE_INT32 || nFieldDescriptorType == WireFormatLite::TYPE_INT64 || nFieldDescriptorType == WireFormatLite::TYPE_SINT32 || nFieldDescriptorType == WireFormatLite::TYPE_SINT64 || nFieldDescriptorType == WireFormatLite::TYPE_UINT32 || nFieldDescriptorType == WireFormatLite::TYPE_UINT64 || nFieldDescriptorType == WireFormatLite::TYPE_FIXED32 || nFieldDescriptorType == WireFormatLite::TYPE_FIXED64 || nFieldDescriptorType == WireFormatLite::TYPE_SFIXED32 || nFieldDescriptorType == WireFormatLite::TYPE_SFIXED64 || nFieldDescriptorType == WireFormatLite::TYPE_ENUM );
	vec.RemoveAll();
	cubData = ClampedSize( cubData );
	CodedInputStream cis( pData, cubData );
	// One element in the given wire type; false when it cannot be read or the type is no integer's.
	auto readElement = [ & ]( int nWireType ) {
		uint64_t ulValue;
		uint32_t unValue;
		switch ( nWireType )
		{
		case WireFormatLite::WIRETYPE_VARINT:
			if ( !cis.ReadVarint64( &ulValue ) )
				return false;
			break;
		case WireFormatLite::WIRETYPE_FIXED64:
			if ( !cis.ReadLittleEndian64( &ulValue ) )
				return false;
			break;
		case WireFormatLite::WIRETYPE_FIXED32:
			if ( !cis.ReadLittleEndian32( &unValue ) )
				return false;
			// Widened without a sign, and ConvertIntFieldValue restores the sign for sfixed32.
			ulValue = unValue;
			break;
		default:
			return false;
		}
		AppendIntFieldValue( nFieldDescriptorType, vec, ulValue );
		return true;
	};
	const int nElementWireType = BIsIntegerFieldType( nFieldDescriptorType ) ? PackedElementWireType( nFieldDescriptorType ) : -1;
	return WalkField( cis, nField, [ & ]( uint32_t unTag ) {
		const int nWireType = WireFormatLite::GetTagWireType( unTag );
		// Single elements use the wire type of their own tag. The form is chosen for each tag, so
		// packed and unpacked occurrences can be mixed in the same data.
		if ( nWireType != WireFormatLite::WIRETYPE_LENGTH_DELIMITED )
			return readElement( nWireType );
		// A packed run.
		uint32_t cubRun;
		if ( !cis.ReadVarint32( &cubRun ) || cubRun > uint32_t( cubData - cis.CurrentPosition() ) )
			return false;
		// The limit stops an element from borrowing bytes behind the run. A fixed32 run of 6 bytes
		// yields one value and then fails on the remaining 2. An empty run adds nothing and
		// succeeds.
		const CodedInputStream::Limit limit = cis.PushLimit( int( cubRun ) );
		while ( cis.BytesUntilLimit() > 0 )
		{
			if ( nElementWireType < 0 )
				Assert( false );
			if ( !readElement( nElementWireType ) )
			{
				cis.PopLimit( limit );
				return false;
			}
		}
		// Restores the outer limit, without which the next tag could not be read.
		cis.PopLimit( limit );
		return true;
	} );
}

bool BParseWithRawField( MessageLite &msg, const uint8_t **ppField, int *pcubField, int nField, const uint8_t *pData, int cubData )
{
	*ppField = nullptr;
	*pcubField = 0;
	cubData = ClampedSize( cubData );
	CodedInputStream cis( pData, cubData );
	int nRunStart = -1; // where the current run of other fields begins
	// Merges the pending run as one slice and forgets it, so no bytes are merged twice. With other
	// fields in [0, 4), the raw field in [4, 10) and another field in [10, 12), msg receives the
	// first and the last range and never sees the raw field.
	auto mergeRun = [ & ]( int nRunEnd ) {
		const bool bMerged = nRunStart < 0 || MergeBytes( msg, pData + nRunStart, nRunEnd - nRunStart );
		nRunStart = -1;
		return bMerged;
	};
	int nTagStart;
	while ( uint32_t unTag = ReadNextTag( cis, &nTagStart ) )
	{
		if ( WireFormatLite::GetTagFieldNumber( unTag ) != nField )
		{
			if ( nRunStart < 0 )
				nRunStart = nTagStart;
			if ( !WireFormatLite::SkipField( &cis, unTag ) )
				return false;
			continue;
		}
		if ( !mergeRun( nTagStart ) )
			return false;
		if ( WireFormatLite::GetTagWireType( unTag ) != WireFormatLite::WIRETYPE_LENGTH_DELIMITED ||
			!ReadLengthDelimited( cis, pData, cubData, ppField, pcubField ) )
			return false;
	}
	// The last ReadNextTag found no tag but still stored its position, so nTagStart is where the
	// final run ends.
	return mergeRun( nTagStart );
}

bool BFindAllLengthDelimitedFields( CUtlVector< std::pair< const uint8_t *, int > > &vec, int nField, const uint8_t *pData, int cubData )
{
	vec.RemoveAll();
	cubData = ClampedSize( cubData );
	CodedInputStream cis( pData, cubData );
	return WalkField( cis, nField, [ & ]( uint32_t unTag ) {
		const uint8_t *pField;
		int cubField;
		if ( WireFormatLite::GetTagWireType( unTag ) != WireFormatLite::WIRETYPE_LENGTH_DELIMITED ||
			!ReadLengthDelimited( cis, pData, cubData, &pField, &cubField ) )
			return false;
		// An occurrence of length 0 gets an entry too. Entries added before a failure stay in vec.
		vec.Append( std::make_pair( pField, cubField ) );
		return true;
	} );
}
