// Text reads over arbitrary data: the buffer wraps the input read-only with no terminator after it,
// so any read past the data is an out-of-bounds access the sanitizer reports.
#include "raro1/utlbuffer.h"

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput( const uint8_t *pData, size_t nSize )
{
	if ( nSize > 1 << 16 )
		return 0;
	// The first byte picks the reads; the copy is exactly as long as the data.
	const uint8_t uMode = nSize ? pData[ 0 ] : 0;
	const std::vector< uint8_t > text( pData + ( nSize ? 1 : 0 ), pData + nSize );

	CUtlBuffer buf;
	buf.SetReadOnlyData( text.data(), ( int )text.size() );
	buf.SetBufferMode( true, ( uMode & 1 ) != 0 );

	char szOut[ 64 ];
	for ( int nStep = 0; nStep < 64 && buf.IsValid() && buf.TellGet() < buf.TellMaxPut(); ++nStep )
	{
		const int nBefore = buf.TellGet();
		switch ( ( ( uMode >> 1 ) + nStep ) & 7 )
		{
		case 0:
			buf.GetDelimitedString( GetCStringCharConversion(), szOut, sizeof( szOut ) );
			break;
		case 1:
			buf.GetDelimitedString( GetNoEscCharConversion(), szOut, 5 );
			break;
		case 2:
			buf.GetLine( szOut, sizeof( szOut ) );
			break;
		case 3:
		{
			int n = 0;
			float f = 0;
			buf.Scanf( "%d %f%15s", &n, &f, szOut );
			break;
		}
		case 4:
			buf.GetString( szOut, 7 );
			break;
		case 5:
			buf.ExtractDelimitedToken( "{", "}", szOut, sizeof( szOut ) );
			break;
		case 6:
			buf.PeekDelimitedLength( GetCStringCharConversion(), ( uMode & 2 ) != 0 );
			buf.SkipLineComment();
			buf.FindToken( "end" );
			break;
		case 7:
			buf.GetInt64();
			buf.GetDouble();
			buf.PeekStringLength();
			break;
		}
		if ( buf.TellGet() == nBefore )
			buf.GetChar();
	}

	CUtlBuffer converted( 0, 0, CUtlBuffer::TEXT_BUFFER | ( uMode & 1 ? 0 : CUtlBuffer::TEXT_HAS_CRLF ) );
	buf.ConvertLineEndings( converted );
	return 0;
}
