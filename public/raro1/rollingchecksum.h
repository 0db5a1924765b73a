// Rolling Adler-style checksum for sliding windows: two sums modulo 65521, A in the low half and B
// in the high half. Both start at 0 (not 1 as in Adler-32), so a library Adler-32 cannot stand in.
#pragma once

#include <cstdint>

uint32_t RollingChecksum_Compute( uint32_t *pResult, const void *pBuffer, int nBuffer );

// Slides the window one byte: the leaving byte goes out, the entering one comes in. Without an
// entering byte the window shrinks and nWindow is its length after the step.
void RollingChecksum_Roll( uint32_t *pValue, int nWindow, const uint8_t *pLeaving, const uint8_t *pEntering );
// The same step on the sums kept as a pair, A first.
void RollingChecksum_RollPair( uint16_t *pSums, unsigned int nWindow, const uint8_t *pLeaving, const uint8_t *pEntering );
