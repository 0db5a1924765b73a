// Protobuf data beside the message classes: a message with a 4-byte length prefix in a CUtlBuffer,
// a message from Base64 text, and single fields read out of serialized bytes by field number without
// their schema. Stateless; every reader stays within [pData, pData + cubData) and a negative byte
// count reads as no data. Field types are the descriptor's numbers (1 double ... 18 sint64).
#pragma once

#include <cstdint>
#include <utility>

#include "raro1/utlvector.h"

namespace google::protobuf
{
class MessageLite;
}

class CUtlBuffer;

// The size with PutInt (the buffer's byte order), then the message; false when the buffer fails.
bool BWriteLengthPrefixed( const google::protobuf::MessageLite &msg, CUtlBuffer &buf );
// Fails on a missing length word, a negative length or one past the data (the get cursor then stays
// just after the length word) and on bytes that do not parse; on success the cursor passes them.
bool BReadLengthPrefixed( google::protobuf::MessageLite &msg, CUtlBuffer &buf );
// Characters outside the Base64 alphabet are skipped; the bytes are merged into msg without clearing
// it or requiring its required fields. False when nothing decodes.
bool BParseFromBase64( google::protobuf::MessageLite &msg, const char *pszText );

// Merges every occurrence of the field (tag and value) into msg; false when a field cannot be skipped.
bool BMergeFieldFromSerializedBytes( google::protobuf::MessageLite &msg, int nField, const uint8_t *pData, int cubData );
// The last occurrence's bytes; bDefault with null and 0 when the field is absent. False for an
// occurrence that is not length-delimited or does not fit.
bool BFindLengthDelimitedField( const uint8_t **ppField, int *pcubField, int nField, bool bDefault, const uint8_t *pData, int cubData );
// The last occurrence's value converted by its field type; bDefault with 0 when the field is absent.
// A length-delimited or group occurrence fails.
bool BReadIntFieldFromSerializedBytes( int64_t *pValue, int nField, int nFieldDescriptorTypeIfKnown, bool bDefault, const uint8_t *pData,
	int cubData );
// Every value of the field in data order, packed runs included; values read before a failure stay.
bool BReadRepeatedIntField( CUtlVector< int64_t > &vec, int nField, int nFieldDescriptorType, const uint8_t *pData, int cubData );
// Zigzag decoding for sint32 and sint64, zero-extended low 32 bits for uint32 and fixed32,
// sign-extended low 32 bits for int32, enum and sfixed32; other types unchanged.
void AppendIntFieldValue( int nFieldType, CUtlVector< int64_t > &vec, uint64_t value );
// Merges every other field into msg and hands back the last occurrence of the length-delimited field.
bool BParseWithRawField( google::protobuf::MessageLite &msg, const uint8_t **ppField, int *pcubField, int nField, const uint8_t *pData,
	int cubData );
// (pointer into the data, length) of every occurrence of the length-delimited field, in data order.
bool BFindAllLengthDelimitedFields( CUtlVector< std::pair< const uint8_t *, int > > &vec, int nField, const uint8_t *pData, int cubData );
