// Helpers shared by the file-system object's source files; not for its users.
#pragma once

#include "zuza0/dbg.h"

// An assertion that reports a fixed text instead of the stringified expression, so the reports read
// the same whatever the code around them looks like.
#define FS_ASSERT_TEXT( exp, text ) \
	do { if ( !( exp ) ) { KESTREL_ASSERT_BREAK_IF( AssertFailed( __FILE__, __LINE__, text ) ); } } while ( 0 )

// Longest text of a name copied out of a "//PATHID/" prefix, and the buffer for it.
constexpr int k_cchPathIDPrefixBuffer = 4096;
// Full path of a name in a directory entry.
constexpr int k_cchFullPath = 512;
// Pack entry names are kept up to this many bytes; look-ups compare that many of a name too.
constexpr int k_cchPackEntryNameMax = 1023;
