// Test helpers: write and read a whole file as bytes, and look at directory entries without following
// links (does it exist, is it a link, what does the link say, how many entries a directory holds,
// what lies anywhere below it, which file system holds it).
#pragma once

#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

inline void WriteText( const std::string &path, const std::string &text )
{
	std::ofstream( path, std::ios::binary ) << text;
}

// The file's bytes; empty when it cannot be read.
inline std::string ReadText( const std::string &path )
{
	std::ifstream in( path, std::ios::binary );
	return std::string( std::istreambuf_iterator< char >( in ), std::istreambuf_iterator< char >() );
}

// The entries of the directory other than "." and ".."; 0 when it cannot be opened.
inline int CountEntries( const std::string &dir )
{
	int n = 0;
	if ( DIR *pDir = opendir( dir.c_str() ) )
	{
		while ( dirent *pEntry = readdir( pDir ) )
			n += strcmp( pEntry->d_name, "." ) != 0 && strcmp( pEntry->d_name, ".." ) != 0;
		closedir( pDir );
	}
	return n;
}

// Every path below the directory, one per line; empty when there is none or it cannot be read.
inline std::string PathsBelow( const std::string &dir )
{
	std::string strTree;
	std::error_code ec;
	for ( auto it = std::filesystem::recursive_directory_iterator( dir, ec ); !ec && it != std::filesystem::recursive_directory_iterator();
		  it.increment( ec ) )
		strTree += it->path().string() + "\n";
	return strTree;
}

// True for a dangling link too.
inline bool Exists( const std::string &path )
{
	struct stat st;
	return lstat( path.c_str(), &st ) == 0;
}

inline bool IsLink( const std::string &path )
{
	struct stat st;
	return lstat( path.c_str(), &st ) == 0 && S_ISLNK( st.st_mode );
}

// What the link points at; empty when it is not a link.
inline std::string LinkText( const std::string &path )
{
	char sz[ 4096 ];
	ssize_t n = readlink( path.c_str(), sz, sizeof( sz ) );
	return n < 0 ? std::string() : std::string( sz, size_t( n ) );
}

// The device of the file system that holds the path; 0 when it cannot be found.
inline dev_t DeviceOf( const std::string &path )
{
	struct stat st;
	return stat( path.c_str(), &st ) == 0 ? st.st_dev : 0;
}
