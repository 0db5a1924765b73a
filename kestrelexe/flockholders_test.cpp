// The holders of a file's flocks as the kernel's lock list names them: only flock lines of that inode
// count, a process queued for the lock holds nothing, a holder whose status cannot be read or whose
// line names another device is unknown, and a list that cannot be read says nothing.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <string>
#include <vector>

#include "kestrelexe/flockholders.h"
#include "kestrelexe/processhelpers.h"
#include "raro1/testsupport/filetext.h"
#include "raro1/testsupport/scratchdir.h"

namespace
{

// The lock list's place taken by a folder of the test's own for the life of a scope.
class CProcDirScope
{
public:
	explicit CProcDirScope( const std::string &strDir ) { SetProcDirForTesting( strDir.c_str() ); }
	~CProcDirScope() { SetProcDirForTesting( nullptr ); }
	CProcDirScope( const CProcDirScope & ) = delete;
	CProcDirScope &operator=( const CProcDirScope & ) = delete;
};

// A holder as the tests write it: "uid/gid,group,..." or "?" when unknown.
std::string HolderText( const FlockHolder_t &holder )
{
	if ( !holder.m_bKnown )
		return "?";
	std::string str = std::to_string( holder.m_uid ) + "/";
	for ( size_t i = 0; i < holder.m_vecGroups.size(); ++i )
		str += ( i ? "," : "" ) + std::to_string( holder.m_vecGroups[ i ] );
	return str;
}

TEST( FlockHolders, OnlyTheFilesFlockHoldersCountEachByItsFileSystemIds )
{
	// The file of the tests: device fe:01 (254, 1), inode 4242.
	const dev_t dev = makedev( 254, 1 );
	const ino_t ino = 4242;
	const struct
	{
		const char *pchCase;
		const char *pchLocks; // null: no lock list
		std::vector< std::string > vecHolders;
		bool bRead;
	} rgCases[] = {
		{ "a flock held", "1: FLOCK  ADVISORY  WRITE 100 fe:01:4242 0 EOF\n", { "1002/1003,1501,1502" }, true },
		{ "a shared flock held by two", "1: FLOCK  ADVISORY  READ 100 fe:01:4242 0 EOF\n2: FLOCK  ADVISORY  READ 200 fe:01:4242 0 EOF\n",
			{ "1002/1003,1501,1502", "0/0" }, true },
		{ "a POSIX lock and an open file's lock never conflict with a flock",
			"1: POSIX  ADVISORY  WRITE 100 fe:01:4242 0 EOF\n2: OFDLCK ADVISORY  WRITE -1 fe:01:4242 0 EOF\n", {}, true },
		{ "a process queued for the lock holds nothing yet",
			"1: FLOCK  ADVISORY  WRITE 200 fe:01:4241 0 EOF\n1: -> FLOCK  ADVISORY  WRITE 100 fe:01:4242 0 EOF\n", {}, true },
		{ "the same inode of another device may be the file, as an overlay lists it: a holder not told",
			"1: FLOCK  ADVISORY  WRITE 100 fe:02:4242 0 EOF\n", { "?" }, true },
		{ "a longer inode with the same start is another file", "1: FLOCK  ADVISORY  WRITE 100 fe:01:42421 0 EOF\n", {}, true },
		{ "a holder whose status cannot be read is unknown", "1: FLOCK  ADVISORY  WRITE 300 fe:01:4242 0 EOF\n", { "?" }, true },
		{ "no flock at all", "", {}, true },
		{ "no lock list", nullptr, {}, false },
	};
	for ( const auto &c : rgCases )
	{
		SCOPED_TRACE( c.pchCase );
		CScratchDir proc;
		ASSERT_TRUE( proc.IsValid() );
		// The effective ids differ from the file-system ones, which are what the kernel judges access by.
		ASSERT_EQ( mkdir( proc.Path( "100" ).c_str(), 0755 ), 0 );
		WriteText( proc.Path( "100/status" ), "Name:\tstart\nUid:\t1002\t0\t1002\t1002\nGid:\t1003\t0\t1003\t1003\nGroups:\t1501 1502 \n" );
		ASSERT_EQ( mkdir( proc.Path( "200" ).c_str(), 0755 ), 0 );
		WriteText( proc.Path( "200/status" ), "Name:\tstart\nUid:\t0\t0\t0\t0\nGid:\t0\t0\t0\t0\nGroups:\t\n" );
		if ( c.pchLocks )
			WriteText( proc.Path( "locks" ), c.pchLocks );
		CProcDirScope scope( proc.Dir() );
		std::vector< FlockHolder_t > vecHolders = { FlockHolder_t() };
		EXPECT_EQ( BReadFlockHolders( dev, ino, &vecHolders ), c.bRead );
		std::vector< std::string > vecSeen;
		for ( const FlockHolder_t &holder : vecHolders )
			vecSeen.push_back( HolderText( holder ) );
		EXPECT_EQ( vecSeen, c.vecHolders );
	}
}

} // namespace
