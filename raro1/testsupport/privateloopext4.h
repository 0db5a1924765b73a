// Test helper: an ext4 file system made in an image file and mounted through a loop device over a
// directory, with the mount options a test chooses (grpid, say), in a mount namespace of the calling
// process's own as privatetmpfs.h does for a tmpfs. Meant for a forked child: the mount ends with its
// namespace, and the loop device frees itself then. Needs root, a loop device and mkfs.ext4; otherwise
// it says why not.
#pragma once

#include <fcntl.h>
#include <linux/loop.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

// Empty once a new ext4 in strImage (made here) lies over strDir; else why none could be mounted,
// for the test's skip message.
inline std::string MountPrivateLoopExt4( const std::string &strImage, const std::string &strDir, const std::string &strOptions )
{
	constexpr off_t k_cubImage = 16 << 20;
	if ( geteuid() != 0 )
		return "a loop mount needs root";
	const char *pszMkfs = nullptr;
	for ( const char *psz : { "/usr/sbin/mkfs.ext4", "/sbin/mkfs.ext4" } )
	{
		if ( !pszMkfs && access( psz, X_OK ) == 0 )
			pszMkfs = psz;
	}
	if ( !pszMkfs )
		return "no mkfs.ext4 (e2fsprogs)";
	const int fdImage = open( strImage.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600 );
	if ( fdImage < 0 )
		return std::string( "no image file: " ) + strerror( errno );
	if ( ftruncate( fdImage, k_cubImage ) != 0 )
	{
		close( fdImage );
		return std::string( "the image cannot be sized: " ) + strerror( errno );
	}
	fflush( nullptr );
	const pid_t pid = fork();
	if ( pid == 0 )
	{
		const int fdNull = open( "/dev/null", O_WRONLY );
		dup2( fdNull, STDOUT_FILENO );
		dup2( fdNull, STDERR_FILENO );
		execl( pszMkfs, pszMkfs, "-q", "-F", strImage.c_str(), static_cast< char * >( nullptr ) );
		_exit( 127 );
	}
	int nStatus = 0;
	if ( pid < 0 || waitpid( pid, &nStatus, 0 ) != pid || !WIFEXITED( nStatus ) || WEXITSTATUS( nStatus ) != 0 )
	{
		close( fdImage );
		return "mkfs.ext4 failed on the image";
	}
	const int fdControl = open( "/dev/loop-control", O_RDWR | O_CLOEXEC );
	if ( fdControl < 0 )
	{
		close( fdImage );
		return std::string( "no loop devices: " ) + strerror( errno );
	}
	// Another process may take the free device between the question and the claim: ask again.
	std::string strDevice, strWhy = "no free loop device";
	int fdLoop = -1;
	for ( int nTry = 0; nTry < 20 && fdLoop < 0; ++nTry )
	{
		const int nLoop = ioctl( fdControl, LOOP_CTL_GET_FREE );
		if ( nLoop < 0 )
		{
			strWhy = std::string( "no free loop device: " ) + strerror( errno );
			break;
		}
		strDevice = "/dev/loop" + std::to_string( nLoop );
		fdLoop = open( strDevice.c_str(), O_RDWR | O_CLOEXEC );
		if ( fdLoop < 0 )
		{
			strWhy = strDevice + " cannot be opened: " + strerror( errno );
			break;
		}
		loop_config config = {};
		config.fd = unsigned( fdImage );
		// Detached by itself once nothing holds it: once the mount is gone, or at once if it fails.
		config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
		if ( ioctl( fdLoop, LOOP_CONFIGURE, &config ) != 0 )
		{
			const int nErr = errno;
			strWhy = strDevice + " cannot be set up: " + strerror( nErr );
			close( fdLoop );
			fdLoop = -1;
			if ( nErr != EBUSY )
				break;
		}
	}
	close( fdControl );
	close( fdImage );
	if ( fdLoop < 0 )
		return strWhy;
	strWhy.clear();
	if ( unshare( CLONE_NEWNS ) != 0 )
		strWhy = std::string( "no mount namespace of its own: " ) + strerror( errno );
	// Without this a mount made here would reach the namespace the test process shares with others.
	else if ( mount( nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr ) != 0 )
		strWhy = std::string( "mounts cannot be made private: " ) + strerror( errno );
	else if ( mount( strDevice.c_str(), strDir.c_str(), "ext4", 0, strOptions.c_str() ) != 0 )
		strWhy = std::string( "ext4 cannot be mounted: " ) + strerror( errno );
	close( fdLoop );
	return strWhy;
}
