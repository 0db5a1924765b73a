// Helpers shared by the file-primitive sources; not part of the public surface.
#pragma once

#include <cerrno>
#include <unistd.h>

#include "raro1/fileio_hooks.h"

namespace FileIOInternal
{
// Announces the descriptor to the finalize hook, then closes it; answers 0 or the errno of close.
inline int CloseDescriptor( int fd )
{
	FioAsyncFinalizeBeforeClose( fd );
	return close( fd ) == 0 ? 0 : errno;
}

// Closes without disturbing the errno the caller is about to report.
inline void CloseKeepingErrno( int fd )
{
	int nSaved = errno;
	CloseDescriptor( fd );
	errno = nSaved;
}
} // namespace FileIOInternal
