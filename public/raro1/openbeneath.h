// Opens below a directory descriptor without ever leaving it: no "..", no absolute path and no
// symbolic link anywhere on the way, not even one that points back inside. The kernel does this
// with openat2 (RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS); where it has none or a seccomp profile refuses
// it (ENOSYS or EPERM: older kernels, containers, user-mode emulators), the path is walked a
// directory at a time with O_NOFOLLOW from fdDir, with the same guarantees.
#pragma once

#include <sys/types.h>

// The descriptor, or -1 with errno: EXDEV for a path that would leave fdDir, ELOOP for a link on the
// way. mode applies only with O_CREAT. EINTR is retried.
int OpenBeneathDirectory( int fdDir, const char *pszRelative, int nFlags, mode_t mode );

// Makes OpenBeneathDirectory behave as on a kernel without openat2, so the walk can be tested anywhere.
void SetOpenat2UnavailableForTesting( bool bUnavailable );
