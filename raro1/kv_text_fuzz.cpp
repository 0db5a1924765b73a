// KeyValues text over arbitrary bytes: read, write, read the output again. The input is wrapped
// read-only with no terminator after it, so any read past the data is reported by the sanitizer.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "raro1/keyvalues.h"
#include "raro1/testsupport/quietfuzz.h"
#include "raro1/utlbuffer.h"

namespace
{
KeyValuesPtr LoadText( const void *pData, int cubData, bool bEscapes )
{
	KeyValuesPtr pRoot( new KeyValues( HKeySymbol( 0 ) ) );
	pRoot->SetUsesEscapeSequences( bEscapes );
	CUtlBuffer buf( pData, cubData, CUtlBuffer::READONLY_DATA | CUtlBuffer::TEXT_BUFFER );
	// A small token buffer of its own (the default one is 256 KB per parse, which dominates a run)
	// also drives the overflow paths.
	CKeyValuesTextParser parser( false, 1024 );
	pRoot->LoadFromBuffer( "fuzz", buf, &parser );
	return pRoot;
}
} // namespace

extern "C" int LLVMFuzzerInitialize( int *, char *** )
{
	QuietFuzzRun( "kv_text_fuzz" );
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput( const uint8_t *pData, size_t nSize )
{
	if ( nSize > 1 << 16 )
		return 0;
	// The first byte picks escape sequences; the copy is exactly as long as the text.
	const bool bEscapes = nSize && ( pData[ 0 ] & 1 );
	const std::vector< uint8_t > text( pData + ( nSize ? 1 : 0 ), pData + nSize );

	KeyValuesPtr pFirst = LoadText( text.data(), ( int )text.size(), bEscapes );
	CUtlBuffer out( 0, 0, CUtlBuffer::TEXT_BUFFER );
	pFirst->SaveToBuffer( out, true );
	KeyValuesPtr pSecond = LoadText( out.Base(), out.TellPut(), bEscapes );
	CUtlBuffer again( 0, 0, CUtlBuffer::TEXT_BUFFER );
	pSecond->SaveToBuffer( again, true );
	return 0;
}
