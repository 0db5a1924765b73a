// The holders of a file's flocks as the kernel's lock list names them: only flock lines of that inode
// count, on the file's device or the folder's (an overlay); a process queued for the lock holds
// nothing; a holder is known by its status, ended when it is a zombie or when no process has its pid,
// and otherwise (hidden, or the list of another pid namespace) not told; a list that cannot be read says
// nothing. A real overlay lists its file's lock under its folders' device.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <string>
#include <vector>

#include "kestrelexe/flockholders.h"
#include "kestrelexe/processhelpers.h"
#include "raro1/testsupport/filetext.h"
#include "raro1/testsupport/forkedchild.h"
#include "raro1/testsupport/privatetmpfs.h"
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

// A holder as the tests write it: "uid/gid,group,...", "ended", or "?" when not told.
std::string HolderText( const FlockHolder_t &holder )
{
	if ( holder.m_eKind == FlockHolder_t::k_EEnded )
		return "ended";
	if ( holder.m_eKind != FlockHolder_t::k_EKnown )
		return "?";
	std::string str = std::to_string( holder.m_Cred.m_uid ) + "/";
	for ( size_t i = 0; i < holder.m_Cred.m_vecGroups.size(); ++i )
		str += ( i ? "," : "" ) + std::to_string( holder.m_Cred.m_vecGroups[ i ] );
	return str;
}

TEST( FlockHolders, OnlyTheFilesFlockHoldersCountEachByItsFileSystemIdsOrAsEndedOrNotTold )
{
	// The file of the tests: device fe:01 (254, 1), inode 4242, in a folder of device fe:02 (an overlay's).
	const dev_t dev = makedev( 254, 1 ), devFolder = makedev( 254, 2 );
	const ino_t ino = 4242;
	// No process can have a pid past the kernel's greatest; this test's own is alive.
	const std::string strNoProcess = "4194305", strLive = std::to_string( getpid() );
	const struct
	{
		const char *pchCase;
		std::string strLocks; // "-": no lock list
		bool bOwnNamespace;   // the list's /proc is this process's pid namespace
		std::vector< std::string > vecHolders;
		bool bRead;
	} rgCases[] = {
		{ "a flock held", "1: FLOCK  ADVISORY  WRITE 100 fe:01:4242 0 EOF\n", true, { "1002/1003,1501,1502" }, true },
		{ "a shared flock held by two", "1: FLOCK  ADVISORY  READ 100 fe:01:4242 0 EOF\n2: FLOCK  ADVISORY  READ 200 fe:01:4242 0 EOF\n", true,
			{ "1002/1003,1501,1502", "0/0" }, true },
		{ "a POSIX lock and an open file's lock never conflict with a flock",
			"1: POSIX  ADVISORY  WRITE 100 fe:01:4242 0 EOF\n2: OFDLCK ADVISORY  WRITE -1 fe:01:4242 0 EOF\n", true, {}, true },
		{ "a process queued for the lock holds nothing yet",
			"1: FLOCK  ADVISORY  WRITE 200 fe:01:4241 0 EOF\n1: -> FLOCK  ADVISORY  WRITE 100 fe:01:4242 0 EOF\n", true, {}, true },
		{ "the same inode of the folder's device, as an overlay lists its files' locks", "1: FLOCK  ADVISORY  WRITE 100 fe:02:4242 0 EOF\n", true,
			{ "1002/1003,1501,1502" }, true },
		{ "the same inode of another device (a pipe) is another file", "1: FLOCK  ADVISORY  WRITE 100 00:0d:4242 0 EOF\n", true, {}, true },
		{ "a longer inode with the same start is another file", "1: FLOCK  ADVISORY  WRITE 100 fe:01:42421 0 EOF\n", true, {}, true },
		{ "a zombie holds nothing of its own: a child of it keeps the lock", "1: FLOCK  ADVISORY  WRITE 400 fe:01:4242 0 EOF\n", true,
			{ "ended" }, true },
		{ "no process has the pid of a holder whose status cannot be read: ended",
			"1: FLOCK  ADVISORY  WRITE " + strNoProcess + " fe:01:4242 0 EOF\n", true, { "ended" }, true },
		{ "a live process whose status cannot be read (hidden) is not told", "1: FLOCK  ADVISORY  WRITE " + strLive + " fe:01:4242 0 EOF\n",
			true, { "?" }, true },
		{ "the list of another pid namespace: a pid is not this process's to ask after",
			"1: FLOCK  ADVISORY  WRITE " + strNoProcess + " fe:01:4242 0 EOF\n", false, { "?" }, true },
		{ "a holder its pid namespace cannot see (pid 0) is not told", "1: FLOCK  ADVISORY  WRITE 0 fe:01:4242 0 EOF\n", true, { "?" }, true },
		{ "no flock at all", "", true, {}, true },
		{ "no lock list", "-", true, {}, false },
	};
	for ( const auto &c : rgCases )
	{
		SCOPED_TRACE( c.pchCase );
		CScratchDir proc;
		ASSERT_TRUE( proc.IsValid() );
		// The effective ids differ from the file-system ones, which are what the kernel judges access by.
		ASSERT_EQ( mkdir( proc.Path( "100" ).c_str(), 0755 ), 0 );
		WriteText( proc.Path( "100/status" ),
			"Name:\tstart\nState:\tS (sleeping)\nUid:\t1002\t0\t1002\t1002\nGid:\t1003\t0\t1003\t1003\nGroups:\t1501 1502 \n" );
		ASSERT_EQ( mkdir( proc.Path( "200" ).c_str(), 0755 ), 0 );
		WriteText( proc.Path( "200/status" ), "Name:\tstart\nState:\tR (running)\nUid:\t0\t0\t0\t0\nGid:\t0\t0\t0\t0\nGroups:\t\n" );
		ASSERT_EQ( mkdir( proc.Path( "400" ).c_str(), 0755 ), 0 );
		WriteText( proc.Path( "400/status" ), "Name:\tstart\nState:\tZ (zombie)\nUid:\t1002\t1002\t1002\t1002\nGid:\t1003\t1003\t1003\t1003\nGroups:\t\n" );
		if ( c.bOwnNamespace )
		{
			ASSERT_EQ( symlink( std::to_string( getpid() ).c_str(), proc.Path( "self" ).c_str() ), 0 );
		}
		if ( c.strLocks != "-" )
			WriteText( proc.Path( "locks" ), c.strLocks );
		CProcDirScope scope( proc.Dir() );
		std::vector< FlockHolder_t > vecHolders = { FlockHolder_t() };
		EXPECT_EQ( BReadFlockHolders( dev, ino, devFolder, &vecHolders ), c.bRead );
		std::vector< std::string > vecSeen;
		for ( const FlockHolder_t &holder : vecHolders )
			vecSeen.push_back( HolderText( holder ) );
		EXPECT_EQ( vecSeen, c.vecHolders );
	}
}

// On an overlay whose layers lie on two file systems, the kernel lists the flock of a file of the lower
// layer under the overlay's device, which a look at the overlay's folders gives, while a look at the
// file gives a device of its layer's: the holder counts, as the process it is.
TEST( FlockHolders, AFlockOfAnOverlaysFileIsListedUnderItsFoldersDeviceAndCounts )
{
	if ( geteuid() != 0 )
		GTEST_SKIP() << "mounts need root";
	CScratchDir dir;
	ASSERT_TRUE( dir.IsValid() );
	const std::string strReport = ReportFromChild( [ & ]() -> std::string {
		const std::string strLower = dir.Path( "lower" ), strLayers = dir.Path( "layers" ), strMerged = dir.Path( "merged" );
		for ( const std::string &strDir : { strLower, strLayers, strMerged } )
		{
			if ( mkdir( strDir.c_str(), 0755 ) != 0 )
				return "no folders";
		}
		WriteText( strLower + "/lockfile", "x" );
		const std::string strWhy = MountPrivateTmpfs( strLayers, "size=1m" );
		if ( !strWhy.empty() )
			return "skip: " + strWhy;
		if ( mkdir( ( strLayers + "/upper" ).c_str(), 0755 ) != 0 || mkdir( ( strLayers + "/work" ).c_str(), 0755 ) != 0 )
			return "no layers";
		const std::string strOptions = "lowerdir=" + strLower + ",upperdir=" + strLayers + "/upper,workdir=" + strLayers + "/work";
		if ( mount( "overlay", strMerged.c_str(), "overlay", 0, strOptions.c_str() ) != 0 )
			return std::string( "skip: no overlay: " ) + strerror( errno );
		const int fd = open( ( strMerged + "/lockfile" ).c_str(), O_RDONLY | O_CLOEXEC );
		struct stat st = {}, stFolder = {};
		if ( fd < 0 || flock( fd, LOCK_EX ) != 0 || fstat( fd, &st ) != 0 || stat( strMerged.c_str(), &stFolder ) != 0 )
			return "no lock";
		std::vector< FlockHolder_t > vecHolders, vecElsewhere;
		if ( !BReadFlockHolders( st.st_dev, st.st_ino, stFolder.st_dev, &vecHolders )
			 || !BReadFlockHolders( st.st_dev, st.st_ino, makedev( 0, 13 ), &vecElsewhere ) )
			return "no lock list";
		std::string str = st.st_dev == stFolder.st_dev ? "one device" : "two devices";
		for ( const FlockHolder_t &holder : vecHolders )
			str += ", " + HolderText( holder );
		return str + "; in a folder elsewhere: " + std::to_string( vecElsewhere.size() );
	} );
	if ( strReport.rfind( "skip: ", 0 ) == 0 )
		GTEST_SKIP() << strReport;
	EXPECT_EQ( strReport, "two devices, 0/0; in a folder elsewhere: 0" );
}

} // namespace
