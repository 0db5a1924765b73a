// The staged update hand-over of an elevated start (as root; the staged directory and HOME belong to
// nobody): copies owned by the install directory's owner and the staged files removed afterwards; an
// older staged manifest; the install's own package directory given as staged; what a staged directory's
// owner could try: names that climb out, a link to a secret, a bad signature, wrong bytes; and a copy
// whose sync or close fails; owners given on descriptors only, and links planted at the names that
// are given away.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <optional>
#include <string>

#include "kestrelexe/kestrelupdater.h"
#include "kestrelexe/testupdater/packagefixture.h"
#include "raro1/filereplace.h"
#include "raro1/testsupport/replacementfault.h"
#include "raro1/testsupport/scratchdir.h"
#include "raro1/testsupport/syscalltrace.h"

static CScratchHome &s_StagedUpdateScratchHome = ScratchHome();

namespace
{
constexpr uid_t k_uidInstallOwner = 4321;

struct CStagedRig
{
	CStagedRig()
	{
		m_strInstall = m_Dir.Path( "inst" );
		m_strStaged = m_Dir.Path( "home/package" );
		mkdir( m_strInstall.c_str(), 0755 );
		mkdir( m_Dir.Path( "home" ).c_str(), 0755 );
		mkdir( m_strStaged.c_str(), 0755 );
		m_Package = MakeZipPackage( m_Dir.Path( "z" ), "base", { ZipFile( "a.txt", "staged a" ) } );
		WritePendingUpdate( m_strStaged, 2000, { m_Package } );
		m_bReady = chown( m_strInstall.c_str(), k_uidInstallOwner, gid_t( -1 ) ) == 0
				   && system( ( "chown -R 65534 '" + m_Dir.Path( "home" ) + "'" ).c_str() ) == 0;
	}
	std::string StagedManifest() const { return m_strStaged + "/kestrel_cmd_linuxarm64"; }
	std::string InstallPackage( const std::string &strName ) const { return m_strInstall + "/package/" + strName; }

	// BPrepareStagedUpdate, then BRemoveStagedUpdate after a success.
	bool BHandOver( const std::string &strStaged, bool *pbRemoved = nullptr )
	{
		CWorkingDirScope cwd( m_strInstall );
		CUpdaterCommandLineScope args( {} );
		CKestrelUpdater updater;
		updater.SetInstallDirForTesting( m_strInstall.c_str() );
		const bool bPrepared = updater.BPrepareStagedUpdate( strStaged.c_str() );
		const bool bRemoved = bPrepared && updater.BRemoveStagedUpdate( strStaged.c_str() );
		if ( pbRemoved )
			*pbRemoved = bRemoved;
		return bPrepared;
	}

	CScratchDir m_Dir;
	std::string m_strInstall, m_strStaged;
	PackageFile_t m_Package;
	bool m_bReady = false;
};

uid_t OwnerOf( const std::string &strPath )
{
	struct stat st;
	return lstat( strPath.c_str(), &st ) == 0 ? st.st_uid : uid_t( -1 );
}

// A traced owner call as "<call name> <what, within the install> = <result>": a path for a call by
// path, the name of what the descriptor is open on for a call on one, with a replacement's temporary
// ("<name>.<n>.tmp") shown as the name it is to take.
std::string DescribeOwnerCall( const CStagedRig &rig, const std::string &strCall )
{
	const std::string strName = strCall.substr( 0, strCall.find( '(' ) );
	std::string strWhat = FirstDescriptorPath( strCall );
	if ( strWhat.empty() )
		strWhat = strCall.substr( strName.size() + 1, strCall.find( ',' ) - strName.size() - 1 );
	if ( strWhat.compare( 0, rig.m_strInstall.size(), rig.m_strInstall ) == 0 )
		strWhat = "install" + strWhat.substr( rig.m_strInstall.size() );
	if ( strWhat.size() > 4 && strWhat.compare( strWhat.size() - 4, 4, ".tmp" ) == 0 )
		strWhat = strWhat.substr( 0, strWhat.rfind( '.', strWhat.size() - 5 ) );
	return strName + " " + strWhat + strCall.substr( strCall.rfind( " = " ) );
}

std::vector< std::string > DescribeOwnerCalls( const CStagedRig &rig, const SyscallTrace_t &trace )
{
	std::vector< std::string > vecCalls;
	for ( const std::string &strCall : trace.m_vecCalls )
		vecCalls.push_back( DescribeOwnerCall( rig, strCall ) );
	return vecCalls;
}
} // namespace

TEST( StagedUpdate, CopiesBelongToTheInstallOwnerAndTheStagedFilesGo )
{
	if ( geteuid() != 0 )
		GTEST_SKIP() << "needs root";
	CStagedRig rig;
	ASSERT_TRUE( rig.m_bReady );
	// A staged package missing from the staged directory but already in place does not block it.
	const PackageFile_t other = MakeZipPackage( rig.m_Dir.Path( "z" ), "other", { ZipFile( "b.txt", "b" ) } );
	mkdir( ( rig.m_strInstall + "/package" ).c_str(), 0755 );
	WriteWholeFile( rig.InstallPackage( other.m_strFile ), other.m_strBytes );
	WritePendingUpdate( rig.m_strStaged, 2000, { rig.m_Package, other } );
	unlink( ( rig.m_strStaged + "/" + other.m_strFile ).c_str() );

	bool bRemoved = false;
	ASSERT_TRUE( rig.BHandOver( rig.m_strStaged, &bRemoved ) );
	EXPECT_TRUE( bRemoved );
	EXPECT_EQ( rig.m_Package.m_strBytes, ReadText( rig.InstallPackage( rig.m_Package.m_strFile ) ) );
	EXPECT_EQ( k_uidInstallOwner, OwnerOf( rig.InstallPackage( rig.m_Package.m_strFile ) ) );
	EXPECT_EQ( k_uidInstallOwner, OwnerOf( rig.InstallPackage( "kestrel_cmd_linuxarm64" ) ) );
	EXPECT_EQ( k_uidInstallOwner, OwnerOf( rig.m_strInstall + "/package" ) );
	EXPECT_TRUE( ListTree( rig.m_strStaged ).empty() );

	// The copied pending manifest is what the apply finds.
	CWorkingDirScope cwd( rig.m_strInstall );
	CUpdaterCommandLineScope args( {} );
	CKestrelUpdater updater;
	updater.SetInstallDirForTesting( rig.m_strInstall.c_str() );
	updater.SetPackageDirForTesting( rig.m_Dir.Path( "home/elsewhere" ).c_str() );
	EXPECT_TRUE( updater.BHasPendingManifest() );
}

TEST( StagedUpdate, OlderOrOwnPackageDirectoryIsLeftAlone )
{
	if ( geteuid() != 0 )
		GTEST_SKIP() << "needs root";
	CStagedRig rig;
	ASSERT_TRUE( rig.m_bReady );
	mkdir( ( rig.m_strInstall + "/package" ).c_str(), 0755 );
	WriteWholeFile( rig.InstallPackage( "kestrel_cmd_linuxarm64.manifest" ), "installed" );
	struct utimbuf older = { 1000, 1000 };
	ASSERT_EQ( 0, utime( rig.StagedManifest().c_str(), &older ) );
	CBootstrapLogTail log;
	EXPECT_FALSE( rig.BHandOver( rig.m_strStaged ) );
	EXPECT_NE( std::string::npos, log.Text().find( "update in " + rig.StagedManifest() +
												   " looks older than the currently installed package, not installing update" ) );
	EXPECT_EQ( 1u, ListTree( rig.m_strInstall + "/package" ).size() );

	// The install's own package directory as the staged one: nothing happens, nothing is removed.
	WritePendingUpdate( rig.m_strInstall + "/package", 2000, { rig.m_Package } );
	const auto treeBefore = ListTree( rig.m_strInstall + "/package" );
	EXPECT_FALSE( rig.BHandOver( rig.m_strInstall + "/package" ) );
	EXPECT_EQ( treeBefore, ListTree( rig.m_strInstall + "/package" ) );
}

TEST( StagedUpdate, WhatTheStagedDirectoryOwnerCouldTryCopiesAndRemovesNothing )
{
	if ( geteuid() != 0 )
		GTEST_SKIP() << "needs root";
	struct Case_t
	{
		const char *m_pchName;
		int m_nCase;
	};
	const Case_t rgCases[] = { { "a name that climbs out", 0 }, { "a link to a secret", 1 }, { "a bad signature", 2 }, { "wrong bytes", 3 } };
	for ( const Case_t &c : rgCases )
	{
		SCOPED_TRACE( c.m_pchName );
		CStagedRig rig;
		ASSERT_TRUE( rig.m_bReady );
		WriteWholeFile( rig.m_Dir.Path( "secret" ), "secret!" );
		PackageFile_t package = rig.m_Package;
		bool bSign = true;
		if ( c.m_nCase == 0 )
		{
			package.m_strFile = "../../secret";
			package.m_strBytes = "secret!";
		}
		else if ( c.m_nCase == 2 )
		{
			bSign = false;
		}
		WritePendingUpdate( rig.m_strStaged, 2000, { package }, "", bSign );
		if ( c.m_nCase == 1 )
		{
			const std::string strStagedPackage = rig.m_strStaged + "/" + package.m_strFile;
			unlink( strStagedPackage.c_str() );
			std::string strLinkTarget = rig.m_Dir.Path( "secret" );
			ASSERT_EQ( 0, symlink( strLinkTarget.c_str(), strStagedPackage.c_str() ) );
		}
		if ( c.m_nCase == 3 )
		{
			std::string strBytes = package.m_strBytes;
			strBytes[ strBytes.size() / 2 ] ^= 0x55;
			WriteWholeFile( rig.m_strStaged + "/" + package.m_strFile, strBytes );
		}
		const auto treeStaged = ListTree( rig.m_strStaged );
		bool bRemoved = true;
		EXPECT_FALSE( rig.BHandOver( rig.m_strStaged, &bRemoved ) );
		EXPECT_FALSE( bRemoved );
		EXPECT_EQ( treeStaged, ListTree( rig.m_strStaged ) );
		EXPECT_TRUE( ListTree( rig.m_strInstall + "/package" ).empty() );
		EXPECT_EQ( "secret!", ReadText( rig.m_Dir.Path( "secret" ) ) );
	}
}

// A copy whose sync or close fails late (a disk that fills before the data is written back) never
// stands under the package's name: what was there stays byte for byte, nothing is left beside it, the
// manifest that would make the update pending is not copied and the staged files stay.
TEST( StagedUpdate, ACopyWhoseSyncOrCloseFailsLeavesTheOldFileAndNoTemporary )
{
	if ( geteuid() != 0 )
		GTEST_SKIP() << "needs root";
	for ( const ReplacementFaultCase_t &fault : k_rgReplacementFaults )
	{
		SCOPED_TRACE( fault.m_pszName );
		CStagedRig rig;
		ASSERT_TRUE( rig.m_bReady );
		mkdir( ( rig.m_strInstall + "/package" ).c_str(), 0755 );
		// What an earlier, damaged copy left under the package's name.
		WriteWholeFile( rig.InstallPackage( rig.m_Package.m_strFile ), "old bytes" );
		const auto treeInstall = ListTree( rig.m_strInstall + "/package" );
		const auto treeStaged = ListTree( rig.m_strStaged );
		{
			CReplacementFault failing( fault.m_eStep, fault.m_nErrno );
			EXPECT_FALSE( rig.BHandOver( rig.m_strStaged ) );
		}
		EXPECT_EQ( treeInstall, ListTree( rig.m_strInstall + "/package" ) );
		EXPECT_EQ( treeStaged, ListTree( rig.m_strStaged ) );

		// Without the fault the same hand-over goes through.
		EXPECT_TRUE( rig.BHandOver( rig.m_strStaged ) );
		EXPECT_EQ( rig.m_Package.m_strBytes, ReadText( rig.InstallPackage( rig.m_Package.m_strFile ) ) );
		EXPECT_EQ( k_uidInstallOwner, OwnerOf( rig.InstallPackage( rig.m_Package.m_strFile ) ) );
		EXPECT_EQ( 2u, ListTree( rig.m_strInstall + "/package" ).size() ) << "the package and the manifest";
	}
}

namespace
{
// The install folder the test watches, the staged manifest, how often the file layer synced that
// folder while the manifest was still staged, and the errno its sync fails with.
struct stat s_stWatchedInstall;
std::string s_strWatchedStagedManifest;
int s_cInstallSyncs = 0;
int s_nInstallSyncErrno = 0;

int CountInstallSyncs( int fdDirectory )
{
	struct stat st;
	if ( fstat( fdDirectory, &st ) != 0 || st.st_dev != s_stWatchedInstall.st_dev || st.st_ino != s_stWatchedInstall.st_ino ||
		 lstat( s_strWatchedStagedManifest.c_str(), &st ) != 0 )
		return 0;
	++s_cInstallSyncs;
	return s_nInstallSyncErrno;
}
} // namespace

// The staged files are removed once the hand-over answers true, so the install folder is synced first,
// or a crash could take the package folder's name, and the only copies with it. That holds for a
// package folder that was there too: an earlier hand-over whose sync failed may have left it, its name
// never synced. A sync that fails fails the hand-over, which keeps the staged files. A row that follows
// the one before it runs on the same install and staged folder.
TEST( StagedUpdate, TheInstallFolderIsSyncedBeforeTheStagedFilesGo )
{
	if ( geteuid() != 0 )
		GTEST_SKIP() << "needs root";
	struct Case_t
	{
		const char *m_pchName;
		bool m_bFollows;
		bool m_bFolderThere;
		int m_nErrno; // of the install folder's sync
		const char *m_pchExpected;
	};
	const Case_t rgCases[] = {
		{ "made", false, false, 0, "handed over, staged files removed, install synced 1 time(s)" },
		{ "there already", false, true, 0, "handed over, staged files removed, install synced 1 time(s)" },
		{ "there already, its sync fails", false, true, EIO, "not handed over, staged files kept, install synced 1 time(s)" },
		{ "a first hand-over, its sync fails", false, false, EIO, "not handed over, staged files kept, install synced 1 time(s)" },
		{ "a second hand-over", true, false, 0, "handed over, staged files removed, install synced 1 time(s)" },
	};
	std::optional< CStagedRig > rig;
	for ( const Case_t &c : rgCases )
	{
		SCOPED_TRACE( c.m_pchName );
		if ( !c.m_bFollows )
			rig.emplace();
		ASSERT_TRUE( rig->m_bReady );
		if ( c.m_bFolderThere )
		{
			ASSERT_EQ( 0, mkdir( ( rig->m_strInstall + "/package" ).c_str(), 0755 ) );
		}
		ASSERT_EQ( 0, stat( rig->m_strInstall.c_str(), &s_stWatchedInstall ) );
		s_strWatchedStagedManifest = rig->StagedManifest();
		s_cInstallSyncs = 0;
		s_nInstallSyncErrno = c.m_nErrno;
		const auto treeStaged = ListTree( rig->m_strStaged );
		bool bRemoved = false;
		SetDirectorySyncHookForTesting( CountInstallSyncs );
		const bool bHandedOver = rig->BHandOver( rig->m_strStaged, &bRemoved );
		SetDirectorySyncHookForTesting( nullptr );
		const bool bStagedKept = ListTree( rig->m_strStaged ) == treeStaged;
		EXPECT_EQ( c.m_pchExpected, std::string( bHandedOver ? "handed over" : "not handed over" ) +
										( bRemoved && !bStagedKept ? ", staged files removed" : bStagedKept ? ", staged files kept" : ", staged files changed" ) +
										", install synced " + std::to_string( s_cInstallSyncs ) + " time(s)" );
	}
}

// Run as root on an install that belongs to another user, the package folder, the package and the
// manifest's copy become that user's, each given with fchown on a descriptor and none by path: that
// user may write the folder, and could swap a name for a link to any file between a look-up and a
// chown of it.
TEST( StagedUpdate, OwnersAreGivenOnDescriptorsNeverByPath )
{
	if ( geteuid() != 0 )
		GTEST_SKIP() << "needs root";
	CStagedRig rig;
	ASSERT_TRUE( rig.m_bReady );
	const SyscallTrace_t trace = TraceSyscallsInChild( "/chown", [ & ] { return rig.BHandOver( rig.m_strStaged ); } );
	if ( !trace.m_strNotTraced.empty() )
	{
		GTEST_SKIP() << trace.m_strNotTraced;
	}
	EXPECT_TRUE( trace.m_bCheckOK );
	const std::string strGiven = ", " + std::to_string( k_uidInstallOwner ) + ", -1) = 0";
	for ( const std::string &strCall : trace.m_vecCalls )
		EXPECT_NE( std::string::npos, strCall.find( strGiven ) ) << strCall;
	const std::vector< std::string > vecExpected = { "fchown install/package = 0", "fchown install/package/" + rig.m_Package.m_strFile + " = 0",
		"fchown install/package/kestrel_cmd_linuxarm64 = 0" };
	EXPECT_EQ( vecExpected, DescribeOwnerCalls( rig, trace ) );
	EXPECT_EQ( k_uidInstallOwner, OwnerOf( rig.m_strInstall + "/package" ) );
	EXPECT_EQ( k_uidInstallOwner, OwnerOf( rig.InstallPackage( rig.m_Package.m_strFile ) ) );
	EXPECT_EQ( k_uidInstallOwner, OwnerOf( rig.InstallPackage( "kestrel_cmd_linuxarm64" ) ) );
}

// What the install's owner could put at a name the hand-over gives away: a link at the package
// folder's name before it starts, or at the manifest's name the moment the copy takes it (each rename
// is slowed down, so that the link is in place before the hand-over goes on). Root's file or folder
// behind the link keeps its owner and its bytes.
TEST( StagedUpdate, ALinkPlantedAtANameThatIsGivenAwayKeepsItsTargetsOwner )
{
	if ( geteuid() != 0 )
		GTEST_SKIP() << "needs root";
	struct Case_t
	{
		const char *m_pchName;
		bool m_bAtManifest; // else at the folder, before the hand-over
		bool m_bHardLink;   // to root's file, else a symbolic link to root's folder
		bool m_bHandedOver;
	};
	const Case_t rgCases[] = {
		{ "a hard link at the folder's name", false, true, false },
		{ "a symbolic link at the folder's name", false, false, false },
		{ "a hard link at the manifest's name", true, true, true },
		{ "a symbolic link at the manifest's name", true, false, true },
	};
	for ( const Case_t &c : rgCases )
	{
		SCOPED_TRACE( c.m_pchName );
		CStagedRig rig;
		ASSERT_TRUE( rig.m_bReady );
		const std::string strVictim = rig.m_Dir.Path( c.m_bHardLink ? "victim" : "victimdir" );
		if ( c.m_bHardLink )
		{
			WriteWholeFile( strVictim, "root's" );
		}
		else
		{
			ASSERT_EQ( 0, mkdir( strVictim.c_str(), 0700 ) );
		}
		const auto Plant = [ & ]( const std::string &strAt ) {
			const std::string strSide = rig.m_Dir.Path( "inst/planted" );
			return ( c.m_bHardLink ? link( strVictim.c_str(), strSide.c_str() ) : symlink( strVictim.c_str(), strSide.c_str() ) ) == 0
				   && rename( strSide.c_str(), strAt.c_str() ) == 0;
		};
		if ( !c.m_bAtManifest )
		{
			ASSERT_TRUE( Plant( rig.m_strInstall + "/package" ) );
		}
		bool bPlanted = !c.m_bAtManifest;
		const SyscallTrace_t trace = TraceSyscallsInChild( "/chown", { "-e", "inject=/^rename:delay_exit=300000" },
			[ & ] { return rig.BHandOver( rig.m_strStaged ); },
			[ & ] {
				const std::string strManifest = rig.InstallPackage( "kestrel_cmd_linuxarm64" );
				struct stat st;
				for ( int nWait = 0; !bPlanted && nWait < 30000; ++nWait )
				{
					if ( lstat( strManifest.c_str(), &st ) == 0 )
						bPlanted = Plant( strManifest );
					else
						usleep( 1000 );
				}
			} );
		if ( !trace.m_strNotTraced.empty() )
		{
			GTEST_SKIP() << trace.m_strNotTraced;
		}
		EXPECT_TRUE( bPlanted );
		EXPECT_EQ( c.m_bHandedOver, trace.m_bCheckOK );
		EXPECT_EQ( 0u, OwnerOf( strVictim ) );
		if ( c.m_bHardLink )
		{
			EXPECT_EQ( "root's", ReadText( strVictim ) );
		}
		for ( const std::string &strCall : trace.m_vecCalls )
			EXPECT_EQ( 0u, strCall.rfind( "fchown(", 0 ) ) << strCall;
	}
}
