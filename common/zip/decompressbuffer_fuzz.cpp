// Arbitrary bytes to the format sniffer, which reaches every decoder it recognises; 16 MiB limit.
#include <cstddef>
#include <cstdint>

#include "common/zip/deflatebuffer.h"
#include "raro1/utlbuffer.h"

extern "C" int LLVMFuzzerTestOneInput( const uint8_t *pData, size_t cubData )
{
	constexpr uint32_t k_cubMaxOut = 16 << 20;
	CUtlBuffer out;
	EZipFormat eFormat;
	DecompressBuffer( pData, uint32_t( cubData ), out, k_cubMaxOut, &eFormat );
	return 0;
}
