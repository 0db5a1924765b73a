// The two forms of the SHA-1 block transform behind CSHA1, for the tests that hold the CPU's
// instructions to the portable code. Both advance the five state words over whole 64-byte blocks.
#pragma once

#include <cstddef>
#include <cstdint>

// pWorkspace: 64 bytes each block is copied into before it is read.
void SHA1TransformBlocksPortable( uint32_t *pState, const uint8_t *pBlocks, size_t cBlocks, uint8_t *pWorkspace );
// False (state untouched) when this CPU has no SHA-1 instructions.
bool SHA1TransformBlocksWithInstructions( uint32_t *pState, const uint8_t *pBlocks, size_t cBlocks );
