// The updater's file names, the write probe, the package directory and the shared file operations.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "kestrelexe/testupdater/updatertestscope.h"
#include "kestrelexe/updaterfilelocations.h"
#include "raro1/diskspace.h"
#include "raro1/keyvalues.h"
#include "raro1/testsupport/scopedenv.h"
#include "raro1/testsupport/scratchdir.h"
#include "raro1/testsupport/forkedchild.h"

namespace
{

// Serves as both user and group id: the root test gives the install folder to it, and a root-run
// child changes to it to meet a folder's mode as an ordinary user would.
constexpr uid_t k_uidNobody = 65534;

// Hands back a std::string so that EXPECT_EQ compares text with a literal, not two pointers, and
// nothing points into the local buffer after the return.
std::string BaseName( const char *pchDir, const char *pchBeta )
{
	char szBuf[ k_cchUpdaterPath ];
	GetManifestBaseName( szBuf, sizeof( szBuf ), pchDir, pchBeta );
	return szBuf;
}

TEST( UpdaterFileLocations, ManifestBaseNameCombinesBetaAndPlatform )
{
	struct Case_t
	{
		std::vector< std::string > m_vecArgs;
		const char *m_pchBeta;
		const char *m_pchExpected;
	};
	// The beta comes before the platform, joined by '_', and a null beta counts as an empty one. A
	// forced suffix replaces the platform only if a letter, digit or '_' survives the filter:
	// "../../etc" becomes "etc", while "../.." becomes empty and falls back to linuxarm64.
	const Case_t cases[] = {
		{ {}, "abc", "dir/kestrel_cmd_abc_linuxarm64" },
		{ {}, "", "dir/kestrel_cmd_linuxarm64" },
		{ {}, nullptr, "dir/kestrel_cmd_linuxarm64" },
		{ { "-forcemanifestsuffix", "foo" }, "", "dir/kestrel_cmd_foo" },
		{ { "-forcemanifestsuffix", "foo" }, "b", "dir/kestrel_cmd_b_foo" },
		// The suffix names files that are written and deleted: nothing of it may leave the directory.
		{ { "-forcemanifestsuffix", "../../etc" }, "", "dir/kestrel_cmd_etc" },
		{ { "-forcemanifestsuffix=a/b" }, "", "dir/kestrel_cmd_ab" },
		{ { "-forcemanifestsuffix", "../.." }, "", "dir/kestrel_cmd_linuxarm64" },
		{ { "-forcemanifestsuffix" }, "", "dir/kestrel_cmd_linuxarm64" },
	};
	for ( const Case_t &c : cases )
	{
		SCOPED_TRACE( c.m_pchExpected );
		// GetManifestPlatform looks at the command line on each call and keeps nothing, so the
		// arguments must be in place before BaseName runs and are set anew for each case.
		CUpdaterCommandLineScope args( c.m_vecArgs );
		EXPECT_EQ( BaseName( "dir", c.m_pchBeta ), c.m_pchExpected );
	}
	// A backslash in the directory's path is part of a folder's name.
	EXPECT_EQ( BaseName( "a\\b", "" ), "a\\b/kestrel_cmd_linuxarm64" );
}

TEST( UpdaterFileLocations, RecordManifestAndOtherPaths )
{
	// With no arguments there is no forced suffix, which is what fixes the platform part of the
	// names below at linuxarm64.
	CUpdaterCommandLineScope args( {} );
	char szBuf[ k_cchUpdaterPath ];
	GetInstalledRecordPath( szBuf, sizeof( szBuf ), "/inst", "" );
	EXPECT_STREQ( szBuf, "/inst/package/kestrel_cmd_linuxarm64.installed" );
	GetInstalledManifestPath( szBuf, sizeof( szBuf ), "/inst", "" );
	EXPECT_STREQ( szBuf, "/inst/package/kestrel_cmd_linuxarm64.manifest" );
	GetInstalledManifestPath( szBuf, sizeof( szBuf ), "/inst", "b1" );
	EXPECT_STREQ( szBuf, "/inst/package/kestrel_cmd_b1_linuxarm64.manifest" );
	GetInstalledRecordPath( szBuf, sizeof( szBuf ), nullptr, "" );
	EXPECT_STREQ( szBuf, "./package/kestrel_cmd_linuxarm64.installed" );
	// The metrics name takes neither beta nor platform, so the betas of one install share a single
	// file.
	GetMetricsFilePath( szBuf, sizeof( szBuf ), "/inst" );
	EXPECT_STREQ( szBuf, "/inst/package/kestrel_cmd_metrics.bin" );
	GetUnzipTempDir( szBuf, sizeof( szBuf ) );
	EXPECT_STREQ( szBuf, "package/tmp" );
	GetClientBetaFilePath( szBuf, sizeof( szBuf ) );
	EXPECT_STREQ( szBuf, "package/beta" );
	// An install folder whose name holds a backslash keeps it: its files are its own.
	GetInstalledRecordPath( szBuf, sizeof( szBuf ), "/Games\\Kestrel", "" );
	EXPECT_STREQ( szBuf, "/Games\\Kestrel/package/kestrel_cmd_linuxarm64.installed" );
	GetInstalledManifestPath( szBuf, sizeof( szBuf ), "/Games\\Kestrel", "b1" );
	EXPECT_STREQ( szBuf, "/Games\\Kestrel/package/kestrel_cmd_b1_linuxarm64.manifest" );
	GetMetricsFilePath( szBuf, sizeof( szBuf ), "/Games\\Kestrel" );
	EXPECT_STREQ( szBuf, "/Games\\Kestrel/package/kestrel_cmd_metrics.bin" );

	// A small buffer cuts the path and still terminates it.
	char szSmall[ 16 ];
	// Sixteen bytes hold 15 characters and the terminator. The base name already fills them
	// ("/inst/package/" is 14, plus the 'k'), so appending ".installed" finds no room and adds
	// nothing.
	GetInstalledRecordPath( szSmall, sizeof( szSmall ), "/inst", "" );
	EXPECT_STREQ( szSmall, "/inst/package/k" );
}

TEST( UpdaterFileLocations, WriteProbeLeavesNothingAndNeverFollowsALink )
{
	CScratchDir dir;
	ASSERT_TRUE( dir.IsValid() );
	const std::string strProbe = dir.Path( ".writable" );

	EXPECT_TRUE( BCanWriteDirectory( dir.Dir().c_str() ) );
	EXPECT_NE( access( strProbe.c_str(), F_OK ), 0 );

	// A link planted at the probe's name, to a missing file and to an existing one: neither target is
	// created or touched, and the link is gone afterwards.
	const std::string strMissingTarget = dir.Path( "created-through-link" );
	const std::string strExistingTarget = dir.Path( "victim" );
	WriteWholeFile( strExistingTarget, "keep me" );
	chmod( strExistingTarget.c_str(), 0644 );
	// The second symlink call also relies on the first probe having removed its link: with an
	// entry still at the name it would fail with EEXIST.
	for ( const std::string &strTarget : { strMissingTarget, strExistingTarget } )
	{
		SCOPED_TRACE( strTarget );
		ASSERT_EQ( symlink( strTarget.c_str(), strProbe.c_str() ), 0 );
		EXPECT_TRUE( BCanWriteDirectory( dir.Dir().c_str() ) );
		struct stat st;
		// lstat looks at the link itself. access would follow it, and would report a link to the
		// missing target as absent even while it still stood there.
		EXPECT_NE( lstat( strProbe.c_str(), &st ), 0 );
	}
	EXPECT_NE( access( strMissingTarget.c_str(), F_OK ), 0 );
	EXPECT_EQ( ReadText( strExistingTarget ), "keep me" );

	// In a missing folder the unlink fails unnoticed and the create fails with ENOENT. Since that
	// is not EEXIST, the answer is false at once, without a try at the second name.
	EXPECT_FALSE( BCanWriteDirectory( dir.Path( "missing" ).c_str() ) );
}

// The names in a folder, sorted.
std::vector< std::string > Entries( const std::string &strDir )
{
	std::vector< std::string > vecNames;
	for ( const auto &entry : std::filesystem::directory_iterator( strDir ) )
		vecNames.push_back( entry.path().filename().string() );
	// directory_iterator promises no order, so only sorted lists can be compared with ==.
	std::sort( vecNames.begin(), vecNames.end() );
	return vecNames;
}

TEST( UpdaterFileLocations, WriteProbeAnswersNotWritableOnlyWhereNoFileCanBeCreated )
{
	// An entry at the probe's name that unlink cannot remove (a folder) does not make a folder
	// read-only; a folder nobody may write stays not writable with or without it.
	struct Case_t
	{
		bool m_bFolderAtProbeName;
		bool m_bReadOnly;
	};
	for ( const Case_t &c : { Case_t{ false, false }, Case_t{ true, false }, Case_t{ false, true }, Case_t{ true, true } } )
	{
		SCOPED_TRACE( std::string( c.m_bFolderAtProbeName ? "folder at the name, " : "nothing at the name, " )
			+ ( c.m_bReadOnly ? "read-only" : "writable" ) );
		CScratchDir dir;
		ASSERT_TRUE( dir.IsValid() );
		const std::string strInstall = dir.Path( "install" );
		ASSERT_EQ( mkdir( strInstall.c_str(), 0755 ), 0 );
		if ( c.m_bFolderAtProbeName )
		{
			// unlink refuses a folder, so the exclusive create meets EEXIST and the probe turns to
			// its ".writable.<pid>.<n>" name, whose creation then depends on the mode of the
			// install folder alone.
			ASSERT_EQ( mkdir( ( strInstall + "/.writable" ).c_str(), 0755 ), 0 );
			WriteWholeFile( strInstall + "/.writable/keep", "kept" );
		}
		// Taken before the probe and compared after it, this shows both that the folder at the
		// name survived and that neither probe name was left behind.
		const std::vector< std::string > vecBefore = Entries( strInstall );
		// The other user must be able to pass through the scratch folder; otherwise the probe
		// would fail on the path and say nothing about the install folder's mode.
		ASSERT_EQ( chmod( dir.Dir().c_str(), 0755 ), 0 );
		// The dropped user does not own the folder, so the writable case needs the write bit for
		// others; 0555 takes it from the owner as well, for runs without root.
		ASSERT_EQ( chmod( strInstall.c_str(), c.m_bReadOnly ? 0555 : 0777 ), 0 );
		// As root only a process dropped to another user meets the folder's mode.
		const auto fnProbe = [ & ] { return BCanWriteDirectory( strInstall.c_str() ); };
		const bool bAnswer = geteuid() == 0 ? BRunAsNobody( fnProbe ) : BRunInChild( fnProbe );
		// Restored before the checks, since without root the entries of a read-only folder could
		// not be removed at clean-up.
		chmod( strInstall.c_str(), 0755 );
		EXPECT_EQ( bAnswer, !c.m_bReadOnly );
		EXPECT_EQ( Entries( strInstall ), vecBefore );
	}
}

TEST( UpdaterFileLocations, WriteProbesOfStartsAtTheSameMomentAllFindTheFolderWritable )
{
	CScratchDir dir;
	ASSERT_TRUE( dir.IsValid() );
	constexpr int k_cProcesses = 4;
	constexpr int k_cProbesEach = 400;
	std::vector< pid_t > vecChildren;
	// Output still buffered at the fork would be copied into each child and could be printed more
	// than once.
	fflush( nullptr );
	for ( int i = 0; i < k_cProcesses; ++i )
	{
		const pid_t pid = fork();
		if ( pid == 0 )
		{
			int cNotWritable = 0;
			// The processes collide on ".writable": one may create it between another's unlink and
			// create, which gives EEXIST. The probe counter is copied by fork and so runs alike in
			// each child; it is the pid in the second name that keeps them apart.
			for ( int n = 0; n < k_cProbesEach; ++n )
				cNotWritable += BCanWriteDirectory( dir.Dir().c_str() ) ? 0 : 1;
			// _exit skips destructors, so a child that finishes early does not remove the scratch
			// folder while the others still probe it.
			_exit( cNotWritable == 0 ? 0 : 1 );
		}
		ASSERT_GT( pid, 0 );
		vecChildren.push_back( pid );
	}
	int cFailed = 0;
	for ( pid_t pid : vecChildren )
	{
		int nStatus = 0;
		ASSERT_EQ( waitpid( pid, &nStatus, 0 ), pid );
		// A child ended by a signal has no exit status and counts as failed too.
		cFailed += WIFEXITED( nStatus ) && WEXITSTATUS( nStatus ) == 0 ? 0 : 1;
	}
	EXPECT_EQ( cFailed, 0 ) << "processes that found the writable folder read-only at least once";
	EXPECT_EQ( Entries( dir.Dir() ), std::vector< std::string >{} );
}

TEST( UpdaterFileLocations, PackageDirFollowsWhetherTheInstallDirIsWritable )
{
	CScratchDir dir;
	ASSERT_TRUE( dir.IsValid() );
	const std::string strInstall = dir.Path( "install" );
	const std::string strUser = dir.Path( "user" );
	ASSERT_EQ( mkdir( strInstall.c_str(), 0755 ), 0 );
	ASSERT_EQ( mkdir( strUser.c_str(), 0777 ), 0 );
	{
		// GetPackageDir probes the current directory, not the path given to SetDirectories, so the
		// process has to stand in the install folder for the two to agree.
		CWorkingDirScope cwd( strInstall );
		ASSERT_TRUE( cwd.BChanged() );
		CUpdaterPackageDir packageDir;
		packageDir.SetDirectories( strInstall.c_str(), strUser.c_str() );
		EXPECT_EQ( std::string( packageDir.GetPackageDir() ), strInstall + "/package" );
		EXPECT_TRUE( BIsInstallDirWritable() );
	}

	// Read-only for this process: as root only a process dropped to another user sees that.
	ASSERT_EQ( chmod( dir.Dir().c_str(), 0755 ), 0 );
	ASSERT_EQ( chmod( strInstall.c_str(), 0555 ), 0 );
	// The changed ids and working directory end with the child; the test process keeps its own.
	const bool bChildOk = BRunInChild( [ & ] {
		// The group has to change first: after setuid the process would no longer have the right
		// to change it.
		if ( geteuid() == 0 && ( setgid( k_uidNobody ) != 0 || setuid( k_uidNobody ) != 0 ) )
			return false;
		if ( chdir( strInstall.c_str() ) != 0 )
			return false;
		// A fresh object is needed because the first answer is kept for the object's life.
		CUpdaterPackageDir packageDir;
		packageDir.SetDirectories( strInstall.c_str(), strUser.c_str() );
		char szRecord[ k_cchUpdaterPath ];
		char szManifest[ k_cchUpdaterPath ];
		// The record and manifest follow the install folder passed in, whatever GetPackageDir
		// decides, so they stay under the install while the package directory moves to the user's.
		GetInstalledRecordPath( szRecord, sizeof( szRecord ), strInstall.c_str(), "" );
		GetInstalledManifestPath( szManifest, sizeof( szManifest ), strInstall.c_str(), "" );
		return !BIsInstallDirWritable() && std::string( packageDir.GetPackageDir() ) == strUser + "/package"
			&& std::string( szRecord ) == strInstall + "/package/kestrel_cmd_linuxarm64.installed"
			&& std::string( szManifest ) == strInstall + "/package/kestrel_cmd_linuxarm64.manifest";
	} );
	chmod( strInstall.c_str(), 0755 );
	EXPECT_TRUE( bChildOk );
}

TEST( UpdaterFileLocations, RootDropsToTheInstallDirOwnerAndChownNeverFollowsALink )
{
	if ( geteuid() != 0 )
		GTEST_SKIP() << "needs root";
	CScratchDir dir;
	ASSERT_TRUE( dir.IsValid() );
	const std::string strInstall = dir.Path( "install" );
	ASSERT_EQ( mkdir( strInstall.c_str(), 0755 ), 0 );
	ASSERT_EQ( chown( strInstall.c_str(), k_uidNobody, k_uidNobody ), 0 );
	chmod( dir.Dir().c_str(), 0755 );

	// A link to a root-owned file or folder (symbolic or hard), a plain file and a path are not opened
	// to be given away, so they keep root's; a plain directory changes hands.
	const std::string strVictim = dir.Path( "victim" );
	const std::string strOwned = strInstall + "/package";
	WriteWholeFile( strVictim, "root's" );
	ASSERT_EQ( mkdir( dir.Path( "victimdir" ).c_str(), 0700 ), 0 );
	ASSERT_EQ( symlink( strVictim.c_str(), ( strInstall + "/link" ).c_str() ), 0 );
	ASSERT_EQ( symlink( dir.Path( "victimdir" ).c_str(), ( strInstall + "/dirlink" ).c_str() ), 0 );
	ASSERT_EQ( link( strVictim.c_str(), ( strInstall + "/hardlink" ).c_str() ), 0 );
	ASSERT_EQ( mkdir( strOwned.c_str(), 0755 ), 0 );
	// This one descriptor is both the starting point for openat and the source of the owner that
	// fstat reads; O_PATH is enough for either.
	const int fdInstall = open( strInstall.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC );
	ASSERT_GE( fdInstall, 0 );
	// The names are refused at different points: "package/", "../victimdir" and "" by the name
	// check before anything is opened, the two symbolic links by O_NOFOLLOW, "hardlink" by
	// O_DIRECTORY because it is a file, and "missing" because nothing is there.
	for ( const char *pchName : { "link", "dirlink", "hardlink", "package/", "../victimdir", "missing", "" } )
	{
		const int fd = OpenDirectoryToChown( fdInstall, pchName );
		EXPECT_LT( fd, 0 ) << pchName;
		if ( fd >= 0 )
			close( fd );
	}
	const int fdOwned = OpenDirectoryToChown( fdInstall, "package" );
	ASSERT_GE( fdOwned, 0 );
	EXPECT_TRUE( BChownToInstallDirOwner( fdInstall, fdOwned ) );
	EXPECT_FALSE( BChownToInstallDirOwner( -1, fdOwned ) );
	close( fdOwned );
	close( fdInstall );
	struct stat st;
	// The hard link shares its inode with the victim file, so a change of owner made through
	// either name would show here.
	for ( const std::string &strKept : { strVictim, dir.Path( "victimdir" ) } )
	{
		ASSERT_EQ( stat( strKept.c_str(), &st ), 0 );
		EXPECT_EQ( st.st_uid, 0u ) << strKept;
	}
	ASSERT_EQ( stat( strOwned.c_str(), &st ), 0 );
	EXPECT_EQ( st.st_uid, k_uidNobody );

	// Run in a child because the drop replaces the real, effective and saved ids alike, and the
	// test process could not become root again.
	EXPECT_TRUE( BRunInChild( [ & ] {
		if ( chdir( strInstall.c_str() ) != 0 )
			return false;
		CUpdaterPackageDir packageDir;
		packageDir.SetDirectories( strInstall.c_str(), dir.Path( "user" ).c_str() );
		packageDir.DropPrivilegesToInstallDirOwner();
		return geteuid() == k_uidNobody && std::string( packageDir.GetPackageDir() ) == strInstall + "/package";
	} ) );
}

TEST( UpdaterFileLocations, BootstrapperFilesAreMatchedWhole )
{
	struct Case_t
	{
		const char *m_pchPath;
		bool m_bExpected;
	};
	// The comparison has no length limit, so a longer name such as "duduzoziro.sh.old" does not
	// match on its beginning. Just one leading "./" is dropped, which leaves "./duduzoziro.sh" of
	// "././duduzoziro.sh" and no match.
	const Case_t cases[] = {
		{ "./DUDUZOZIRO.SH", true },   { "duduzoziro.sh", true },  { "linux32/duduzoziro", true },
		{ "./linux32/Duduzoziro", true }, { "duduzoziro.sh.old", false }, { "linux32/duduzoziro.so", false },
		{ "duduzoziro", false },       { "././duduzoziro.sh", false }, { "", false },
	};
	for ( const Case_t &c : cases )
	{
		SCOPED_TRACE( c.m_pchPath );
		EXPECT_EQ( BIsBootstrapperFile( c.m_pchPath ), c.m_bExpected );
	}
}

TEST( UpdaterFileLocations, FreeSpaceMustExceedTheRequiredAmount )
{
	auto pFree = std::make_unique< CFakeFreeDiskSpace >( 0 );
	struct Case_t
	{
		uint64_t m_cubFree;
		bool m_bEnough;
	};
	// 262144000 is 250 * 1024 * 1024, and the comparison is strict: exactly 250 MB free is too
	// little, one byte more is enough.
	const Case_t cases[] = { { 262144000, false }, { 262144001, true }, { 0, false } };
	for ( const Case_t &c : cases )
	{
		SCOPED_TRACE( c.m_cubFree );
		pFree->Set( c.m_cubFree );
		uint32_t unRequired = 0;
		// Starts as the opposite of the expected answer, so the check below proves that the call
		// wrote it.
		bool bUnknown = true;
		EXPECT_EQ( BHasEnoughFreeDiskSpace( &unRequired, &bUnknown ), c.m_bEnough );
		EXPECT_EQ( unRequired, 250u );
		EXPECT_FALSE( bUnknown );
	}
	pFree.reset();
	// No figures at all (statvfs fails and there is no fallback program): the check is skipped.
	SetStatvfsForTesting( []( const char *, struct statvfs * ) { return -1; } );
	CScopedEnv home( "HOME", "/nonexistent-kestrel-home" );
	bool bUnknown = false;
	EXPECT_TRUE( BHasEnoughFreeDiskSpace( nullptr, &bUnknown ) );
	EXPECT_TRUE( bUnknown );
	SetStatvfsForTesting( nullptr );
}

TEST( UpdaterFileLocations, SavedKeyValuesKeepTheirFollowingPeers )
{
	CScratchDir dir;
	ASSERT_TRUE( dir.IsValid() );
	KeyValues *pKV = nullptr;
	// The comparison takes pKV by reference and reads it after the call has stored the new tree
	// there, so the null it held before does not matter.
	ASSERT_EQ( GetOrCreateKeyValues( &pKV ), pKV );
	ASSERT_NE( pKV, nullptr );
	EXPECT_EQ( GetOrCreateKeyValues( &pKV ), pKV );
	pKV->Delete();

	KeyValuesPtr pManifest( new KeyValues( "manifest" ) );
	pManifest->FindKey( "version", true )->SetInt( 7 );
	KeyValues *pSignature = new KeyValues( "kvsign2" );
	pSignature->FindKey( "sig", true )->SetString( "abcdef" );
	// The signature becomes a peer, not a child: the saved text holds two top-level sections, and
	// the loaded tree must offer the second through GetNextKey.
	pManifest->SetNextKey( pSignature );

	const std::string strPath = dir.Path( "saved.manifest" );
	ASSERT_TRUE( BSaveKeyValuesToFile( pManifest.get(), strPath.c_str() ) );
	KeyValuesPtr pLoaded( new KeyValues( "" ) );
	ASSERT_TRUE( pLoaded->LoadFromBuffer( "saved", ReadText( strPath ).c_str() ) );
	EXPECT_STREQ( pLoaded->GetName(), "manifest" );
	KeyValues *pVersion = pLoaded->FindKey( "version" );
	ASSERT_NE( pVersion, nullptr );
	EXPECT_EQ( pVersion->GetInt(), 7 );
	ASSERT_NE( pLoaded->GetNextKey(), nullptr );
	EXPECT_STREQ( pLoaded->GetNextKey()->GetName(), "kvsign2" );
	KeyValues *pSig = pLoaded->GetNextKey()->FindKey( "sig" );
	ASSERT_NE( pSig, nullptr );
	EXPECT_STREQ( pSig->GetString(), "abcdef" );

	// The temporary is made beside the target, so a missing folder already fails the save at its
	// first step.
	EXPECT_FALSE( BSaveKeyValuesToFile( pManifest.get(), dir.Path( "missing/x" ).c_str() ) );

	// Bytes the stream holds back until its close can still fail to land: that is a failed save, and
	// the partial file is removed.
	const std::string strLimited = dir.Path( "limited.manifest" );
	// The lowered hard limit would stay with the process, and without root it could not be raised
	// again, so it is set in a child.
	EXPECT_TRUE( BRunInChild( [ & ] {
		// Going past the file size limit raises SIGXFSZ, which ends the process by default;
		// ignored, it lets write fail with EFBIG instead.
		signal( SIGXFSZ, SIG_IGN );
		// With 8 bytes allowed, the first write is cut to 8. The loop goes on with the rest, and
		// the next write fails with EFBIG, so Commit is never reached.
		struct rlimit limit = { 8, 8 };
		if ( setrlimit( RLIMIT_FSIZE, &limit ) != 0 )
			return false;
		return !BSaveKeyValuesToFile( pManifest.get(), strLimited.c_str() ) && access( strLimited.c_str(), F_OK ) != 0;
	} ) );

	// The file is replaced, never rewritten in place: a save that fails so leaves the one saved before it
	// whole, and says why.
	const std::string strWhole = ReadText( strPath );
	EXPECT_TRUE( BRunInChild( [ & ] {
		signal( SIGXFSZ, SIG_IGN );
		struct rlimit limit = { 8, 8 };
		if ( setrlimit( RLIMIT_FSIZE, &limit ) != 0 )
			return false;
		errno = 0;
		// errno is compared before ReadText runs, because reading the file could change it.
		return !BSaveKeyValuesToFile( pManifest.get(), strPath.c_str() ) && errno == EFBIG && ReadText( strPath ) == strWhole;
	} ) );
	std::vector< std::string > vecNames;
	for ( const auto &entry : std::filesystem::directory_iterator( dir.Dir() ) )
		vecNames.push_back( entry.path().filename().string() );
	std::sort( vecNames.begin(), vecNames.end() );
	// The single name shows that the failed saves left neither "limited.manifest" nor a temporary
	// behind.
	EXPECT_EQ( vecNames, ( std::vector< std::string >{ "saved.manifest" } ) );
}

} // namespace
