// CRC-32 of the IEEE polynomial (zip, gzip) in running and one-shot form, and CRC-32C (Castagnoli).
// Pure functions over constant tables; a running CRC32_t belongs to its caller.
#pragma once

#include <cstdint>

typedef uint32_t CRC32_t;

void CRC32_Init( CRC32_t *pulCRC );
void CRC32_ProcessBuffer( CRC32_t *pulCRC, const void *pBuffer, int nBuffer );
void CRC32_Final( CRC32_t *pulCRC );
CRC32_t CRC32_ProcessSingleBuffer( const void *pBuffer, int nBuffer );
CRC32_t CRC32_GetTableEntry( unsigned int slot );

// The register starts at 0xFFFFFFFF and is inverted by the caller at the end.
void CRC32C_ProcessBuffer( uint32_t *pulCRC, const void *pBuffer, int nBuffer );
uint32_t CRC32C_ProcessSingleBuffer( const void *pBuffer, int nBuffer );
