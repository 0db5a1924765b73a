// Test helper: a tmpfs with the room and the inodes a test chooses, mounted over a directory in a
// mount namespace of the calling process's own, so that neither the machine nor the other tests see
// it. Meant for a forked child (ReportFromChild in forkedchild.h): the namespace, and the mount with
// it, end with that child. Needs the right to mount (root); otherwise it says why not.
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

// Empty once a tmpfs with the mount options (such as "size=64k,nr_inodes=2") lies over strDir; else
// why none could be mounted, for the test's skip message.
inline std::string MountPrivateTmpfs( const std::string &strDir, const std::string &strOptions )
{
	if ( geteuid() != 0 )
		return "a tmpfs of the test's own needs root";
	if ( unshare( CLONE_NEWNS ) != 0 )
		return std::string( "no mount namespace of its own: " ) + strerror( errno );
	// Without this a mount made here would reach the namespace the test process shares with others.
	if ( mount( nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr ) != 0 )
		return std::string( "mounts cannot be made private: " ) + strerror( errno );
	if ( mount( "kestrel_test", strDir.c_str(), "tmpfs", 0, strOptions.c_str() ) != 0 )
		return std::string( "tmpfs cannot be mounted: " ) + strerror( errno );
	return "";
}

// For a move across file systems: makes the directories strA and strB (0755) and mounts a tmpfs with
// strOptions over each; empty, else the report a forked child gives: "skip: " with why no tmpfs could
// be mounted, or that the directories could not be made.
inline std::string MakeTwoPrivateTmpfs( const std::string &strA, const std::string &strB, const std::string &strOptions )
{
	for ( const std::string &strDir : { strA, strB } )
	{
		if ( mkdir( strDir.c_str(), 0755 ) != 0 )
			return "the directories cannot be made";
		const std::string strWhy = MountPrivateTmpfs( strDir, strOptions );
		if ( !strWhy.empty() )
			return "skip: " + strWhy;
	}
	return "";
}
