// Opening a file by its name for reading, whatever stands there instead: the open never waits (a pipe
// without a writer, a device), follows no link at the last component unless asked, and gives a
// descriptor only for a regular file. In the platform core so that a module it loads by name is
// looked at the same way; the file layer adds its stream form (raro1/fileopenregular.h). Any thread;
// nothing here keeps state.
#pragma once

#include <sys/stat.h>

// What OpenRegularFileForReading found at the name.
enum class ERegularFileOpen
{
	Opened,    // a regular file: the descriptor is the caller's, and blocks as a plain open's does
	Missing,   // nothing stands there (ENOENT, or ENOTDIR on the way to it)
	OtherKind, // a link, folder, pipe, socket or device: *pst holds its lstat, for DescribeFileEntry
	Failed,    // the open or its checks failed otherwise (no permission, no descriptors): errno says why
};

// Opens pszPath read-only, close-on-exec and without becoming a controlling terminal. With bFollowLink
// a link at the last component leads to what it names (a dangling one is Missing); without, the link
// itself is OtherKind. nExtraFlags may add O_NOATIME (dropped again where the caller may not use it).
// *pFd is -1 unless Opened; *pst is the entry's stat whenever something stands there.
ERegularFileOpen OpenRegularFileForReading( const char *pszPath, bool bFollowLink, int nExtraFlags, int *pFd, struct stat *pst );

// What an entry of this mode is, as a log line names it ("a pipe", "a folder its owner cannot
// enter"); a link is only "a symbolic link" here (DescribeFileEntry adds where it leads).
const char *DescribeFileKind( mode_t nMode );
