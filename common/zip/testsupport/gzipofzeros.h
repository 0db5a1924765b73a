// Test helper: a gzip member of any number of zero bytes, made in pieces, so that a test can serve a
// body that inflates to far more than it costs to hold (a few hundred MiB from a few hundred KB)
// without carrying it as a fixture or ever holding the inflated bytes.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

// Empty when zlib will not start.
inline std::string GzipOfZeros( uint64_t cubZeros )
{
	z_stream stream = {};
	if ( deflateInit2( &stream, 9, Z_DEFLATED, 15 + 16, 9, Z_RLE ) != Z_OK )
		return std::string();
	static const std::vector< unsigned char > s_vecZeros( 1 << 20 );
	std::string strOut;
	unsigned char rgubChunk[ 65536 ];
	uint64_t cubLeft = cubZeros;
	for ( ;; )
	{
		const uInt cubIn = ( uInt )std::min< uint64_t >( cubLeft, s_vecZeros.size() );
		cubLeft -= cubIn;
		stream.next_in = const_cast< unsigned char * >( s_vecZeros.data() );
		stream.avail_in = cubIn;
		do
		{
			stream.next_out = rgubChunk;
			stream.avail_out = sizeof( rgubChunk );
			deflate( &stream, cubLeft ? Z_NO_FLUSH : Z_FINISH );
			strOut.append( ( const char * )rgubChunk, sizeof( rgubChunk ) - stream.avail_out );
		} while ( stream.avail_out == 0 );
		if ( !cubLeft )
			break;
	}
	deflateEnd( &stream );
	return strOut;
}
