// Arbitrary bytes to the zstd container readers, plain and with a dictionary; 16 MiB limit.
#include <cstddef>
#include <cstdint>

#include "common/zip/containerbuffer.h"
#include "raro1/utlbuffer.h"

extern "C" int LLVMFuzzerTestOneInput( const uint8_t *pData, size_t cubData )
{
	constexpr uint32_t k_cubMaxOut = 16 << 20;
	static const char s_szDict[] = "alpha beta gamma delta alpha beta gamma delta";
	CUtlBuffer plain, dict;
	DecompressZstdBuffer( pData, uint32_t( cubData ), plain, k_cubMaxOut );
	DecompressZstdBufferWithDictionary( s_szDict, sizeof( s_szDict ), pData, uint32_t( cubData ), dict, k_cubMaxOut );
	return 0;
}
