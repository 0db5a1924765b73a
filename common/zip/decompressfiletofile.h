// Decodes a compressed file into another file through fixed buffers, never holding either whole: a
// gzip member, a zlib stream, the first entry of a zip archive, or an LZMA container ("QZa"). Results
// are EResult codes: 1 OK, 2 not recognised or not decodable, 9 no such source, 37 input or output
// failed, 53 corrupted. A failed call leaves the destination as it was; the source is never changed. No
// shared state: any thread.
#pragma once

#include <cstdint>

#include "common/enum_names/enum_names.h"

class CFileReader;
class CFileWriter;

// The output is written beside the destination and takes its place only once decoded whole and
// checked; the directories above it are created. Decoded gzip, zlib or LZMA keeps an old file's owner
// and permission bits, as the rewrite in place it stands for would; a zip entry comes out a new file.
EResult DecompressFileToFile( const char *pszSource, const char *pszDest );

// Inflates from the reader's position up to ulStreamEndPos into the writer, which must end exactly
// there. pCRC (optional) receives the CRC-32 of the output; bZlibHeader reads a zlib stream and checks
// its Adler-32, otherwise the stream is raw deflate.
EResult InflateStreamFileToFile( CFileReader &reader, CFileWriter &writer, uint64_t ulStreamEndPos, uint32_t *pCRC, bool bZlibHeader );
