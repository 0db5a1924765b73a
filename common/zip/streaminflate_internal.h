// The raw stream decoders behind NewRawInflateStream, one per library the build has, so the tests
// can hold every one to zlib's.
#pragma once

#include "common/zip/streaminflate.h"

struct RawInflatePath_t
{
	const char *m_pchName;
	CRawInflateStream *( *m_pfnNew )();
};

constexpr int k_cRawInflatePathsMax = 2;

// Fills rgPaths with the decoders of this build, zlib's first, and returns how many;
// NewRawInflateStream makes the last one.
int RawInflatePaths( RawInflatePath_t ( &rgPaths )[ k_cRawInflatePathsMax ] );
