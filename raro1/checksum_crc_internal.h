// The update routines behind the CRC functions, one per way of computing them, so the tests can hold
// every routine this CPU can run to the table-driven one. Each advances a register (the running,
// not yet inverted value) over cub bytes at any address.
#pragma once

#include <cstddef>
#include <cstdint>

typedef uint32_t ( *CRCUpdateFn_t )( uint32_t crc, const uint8_t *pb, size_t cub );

struct CRCUpdatePath_t
{
	const char *m_pchName;
	CRCUpdateFn_t m_pfnUpdate;
};

constexpr int k_cCRCUpdatePathsMax = 4;

// Fills rgPaths with the routines this CPU can run, the table-driven one first, and returns how many.
// The functions of checksum_crc.h use the last one.
int CRC32UpdatePaths( CRCUpdatePath_t ( &rgPaths )[ k_cCRCUpdatePathsMax ] );
int CRC32CUpdatePaths( CRCUpdatePath_t ( &rgPaths )[ k_cCRCUpdatePathsMax ] );
