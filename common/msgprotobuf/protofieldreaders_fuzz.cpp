// The single-field readers over arbitrary bytes: the first byte picks the field number, the second the
// field type and the default, the rest is the data, copied to a block of exactly its size so that any
// read past it is reported by the sanitizer. Every pointer handed back must lie inside the data.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/msgprotobuf/protofieldreaders.h"
#include "protofieldreaders_test.pb.h"
#include "raro1/testsupport/quietfuzz.h"
#include "raro1/utlbuffer.h"

namespace
{
void CheckInside( const uint8_t *pField, int cubField, const uint8_t *pData, int cubData )
{
	if ( !pField )
	{
		if ( cubField != 0 )
			abort();
		return;
	}
	if ( cubField < 0 || pField < pData || pField + cubField > pData + cubData )
		abort();
}
} // namespace

extern "C" int LLVMFuzzerInitialize( int *, char *** )
{
	QuietFuzzRun( "protofieldreaders_fuzz" );
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput( const uint8_t *pInput, size_t cubInput )
{
	if ( cubInput < 2 )
		return 0;
	const int nField = pInput[ 0 ] % 32;
	const int nType = ( pInput[ 1 ] & 0x1f ) % 20;
	const bool bDefault = ( pInput[ 1 ] & 0x80 ) != 0;
	const int cubData = int( cubInput - 2 );
	std::unique_ptr< uint8_t[] > pData( new uint8_t[ cubData ? cubData : 1 ] );
	memcpy( pData.get(), pInput + 2, size_t( cubData ) );
	const uint8_t *pubData = pData.get();

	const uint8_t *pField = nullptr;
	int cubField = 0;
	BFindLengthDelimitedField( &pField, &cubField, nField, bDefault, pubData, cubData );
	CheckInside( pField, cubField, pubData, cubData );

	int64_t nValue;
	BReadIntFieldFromSerializedBytes( &nValue, nField, nType, bDefault, pubData, cubData );

	CUtlVector< int64_t > vecValues;
	BReadRepeatedIntField( vecValues, nField, nType, pubData, cubData );

	CUtlVector< std::pair< const uint8_t *, int > > vecFields;
	BFindAllLengthDelimitedFields( vecFields, nField, pubData, cubData );
	for ( int i = 0; i < vecFields.Count(); ++i )
		CheckInside( vecFields[ i ].first, vecFields[ i ].second, pubData, cubData );

	kestrel_test::CMsgFieldReadersTest msg;
	BMergeFieldFromSerializedBytes( msg, nField, pubData, cubData );
	kestrel_test::CMsgFieldReadersTest msgRaw;
	BParseWithRawField( msgRaw, &pField, &cubField, nField, pubData, cubData );
	CheckInside( pField, cubField, pubData, cubData );

	// The framing over the same bytes.
	CUtlBuffer buf( pubData, cubData, CUtlBuffer::READONLY_DATA );
	kestrel_test::CMsgFieldReadersTest msgFramed;
	while ( BReadLengthPrefixed( msgFramed, buf ) )
	{
	}
	std::unique_ptr< char[] > pszText( new char[ cubData + 1 ] );
	memcpy( pszText.get(), pubData, size_t( cubData ) );
	pszText[ cubData ] = '\0';
	kestrel_test::CMsgFieldReadersTest msgBase64;
	BParseFromBase64( msgBase64, pszText.get() );
	return 0;
}
