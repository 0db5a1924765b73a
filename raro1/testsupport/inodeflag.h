// Test helper: sets an inode flag (immutable, append-only) on a file or directory for the life of a
// scope, then clears it, so that the scratch directories can be removed. The flag is cleared through a
// descriptor held from the start: a file the test moves is still found.
#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <string>

// Sets or clears the flag on the file behind fd; false where the file system or the process's
// privileges do not allow it.
inline bool BSetInodeFlagAt( int fd, int nFlag, bool bSet )
{
	int nFlags = 0;
	if ( ioctl( fd, FS_IOC_GETFLAGS, &nFlags ) != 0 )
		return false;
	nFlags = bSet ? nFlags | nFlag : nFlags & ~nFlag;
	return ioctl( fd, FS_IOC_SETFLAGS, &nFlags ) == 0;
}

class CInodeFlagGuard
{
public:
	CInodeFlagGuard() = default;
	CInodeFlagGuard( const CInodeFlagGuard & ) = delete;
	CInodeFlagGuard &operator=( const CInodeFlagGuard & ) = delete;
	~CInodeFlagGuard()
	{
		if ( m_fd < 0 )
			return;
		if ( m_nFlag )
			BSetInodeFlagAt( m_fd, m_nFlag, false );
		close( m_fd );
	}
	// Sets the flag on the entry at the path (never through a link); false where it cannot be set.
	// One flag per guard.
	bool BSet( const std::string &path, int nFlag )
	{
		if ( m_fd < 0 )
			m_fd = open( path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC );
		if ( m_fd < 0 || m_nFlag || !BSetInodeFlagAt( m_fd, nFlag, true ) )
			return false;
		m_nFlag = nFlag;
		return true;
	}

private:
	int m_fd = -1;
	int m_nFlag = 0;
};
