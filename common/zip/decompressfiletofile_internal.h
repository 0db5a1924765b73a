// The LZMA container branch of DecompressFileToFile, in a file of its own, and how every branch opens
// its destination.
#pragma once

#include "common/enum_names/enum_names.h"
#include "common/zip/replacebeside.h"

class CFileReader;

// A temporary beside pszDest (directories above it made) that takes the old file's owner and
// permission bits; DecompressFileToFile puts it in place only when the branch succeeded.
bool BOpenDestination( CFileBeside &dest, const char *pszDest );

// The source is open in reader; the container's magic and length (at least 22 bytes) were checked.
EResult DecompressLZMAFileToFile( CFileReader &reader, const char *pszDest, CFileBeside &dest );
