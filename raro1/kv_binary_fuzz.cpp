// KeyValues binary form over arbitrary bytes: a read that succeeds must write back bytes that read
// again to the same tree, byte for byte. The input is wrapped read-only with nothing after it, so any
// read past the data is reported by the sanitizer.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "raro1/keyvalues.h"
#include "raro1/testsupport/quietfuzz.h"
#include "raro1/utlbuffer.h"

namespace
{
std::vector< uint8_t > Write( const KeyValues *pNode, int nFlags )
{
	CUtlBuffer buf( 0, 0, nFlags );
	if ( !pNode->WriteAsBinary( buf ) )
		__builtin_trap();
	return std::vector< uint8_t >( buf.Base(), buf.Base() + buf.TellPut() );
}
} // namespace

extern "C" int LLVMFuzzerInitialize( int *, char *** )
{
	QuietFuzzRun( "kv_binary_fuzz" );
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput( const uint8_t *pData, size_t nSize )
{
	if ( nSize > 1 << 16 )
		return 0;
	// The first byte picks the byte order; the copy is exactly as long as the data.
	const int nFlags = nSize && ( pData[ 0 ] & 1 ) ? CUtlBuffer::BIG_ENDIAN_DATA : 0;
	const std::vector< uint8_t > bytes( pData + ( nSize ? 1 : 0 ), pData + nSize );

	KeyValuesPtr pFirst( new KeyValues( HKeySymbol( 0 ) ) );
	CUtlBuffer in( bytes.data(), ( int )bytes.size(), CUtlBuffer::READONLY_DATA | nFlags );
	if ( !pFirst->ReadAsBinary( in ) )
		return 0;

	const std::vector< uint8_t > written = Write( pFirst.get(), nFlags );
	KeyValuesPtr pSecond( new KeyValues( HKeySymbol( 0 ) ) );
	CUtlBuffer again( written.data(), ( int )written.size(), CUtlBuffer::READONLY_DATA | nFlags );
	if ( !pSecond->ReadAsBinary( again ) || again.GetBytesRemaining() != 0 )
		__builtin_trap();
	if ( Write( pSecond.get(), nFlags ) != written )
		__builtin_trap();
	return 0;
}
