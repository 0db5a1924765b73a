// The LZMA container branch of DecompressFileToFile, in a file of its own.
#pragma once

#include "common/enum_names/enum_names.h"

class CFileReader;

// The source is open in reader; the container's magic and length (at least 22 bytes) were checked.
EResult DecompressLZMAFileToFile( CFileReader &reader, const char *pszDest );
