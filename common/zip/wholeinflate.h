// Raw deflate decoded in one call, for data whose compressed bytes are all in memory and whose decoded
// size is known exactly (zip entries): several times the speed of the streaming decoder. No preset
// dictionary and no partial output; what does not fit this form (streaming, unknown sizes) stays with
// zlib. The output's CRC-32 is the caller's, so the check goes through the project's own routine.
// Any thread; each call is independent.
#pragma once

#include <cstddef>

enum EWholeInflateResult
{
	k_EWholeInflateOK = 0,
	k_EWholeInflateBadData = 1,	 // corrupt, or ends before its last block
	k_EWholeInflateShort = 2,	 // decodes to fewer bytes than stated
	k_EWholeInflateTooLong = 3,	 // would decode to more bytes than stated (nothing past cubOut is written)
	k_EWholeInflateNoMemory = 4, // the decoder's state could not be allocated
};

// Decodes the raw deflate stream in pIn[0, cubIn) into exactly cubOut bytes at pOut. Bytes after the
// stream's final block are ignored, as the streaming decoder does.
EWholeInflateResult WholeBufferInflate( const void *pIn, size_t cubIn, void *pOut, size_t cubOut );
