// The client's thread asks whether an update is pending (as IsClientUpdateAvailable does) while the
// updater thread's pass applies it: the answer needs no shared package directory swap, and the times
// at which a found manifest was logged are shared safely.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <string>
#include <thread>

#include "kestrelexe/kestrelupdater.h"
#include "kestrelexe/testupdater/packagefixture.h"
#include "kestrelexe/testupdater/updaterclient.h"
#include "raro1/testsupport/scratchdir.h"

static CScratchHome &s_UpdaterApplyThreadsScratchHome = ScratchHome();

TEST( UpdaterApplyThreads, ClientAsksWhileThePassApplies )
{
	CScratchDir dir;
	ASSERT_TRUE( dir.IsValid() );
	const PackageFile_t package = MakeZipPackage( dir.Path( "z" ), "base", { ZipFile( "a.txt", "a" ), ZipDir( "d/" ), ZipFile( "d/b.txt", "b" ) } );
	const std::string strInstall = dir.Path( "inst" );
	mkdir( strInstall.c_str(), 0755 );
	WritePendingUpdate( strInstall + "/package", 1000, { package } );

	CWorkingDirScope cwd( strInstall );
	CUpdaterCommandLineScope args( { "-nobootstrapperupdate" } );
	CKestrelUpdater updater;
	updater.SetInstallDirForTesting( strInstall.c_str() );
	ASSERT_TRUE( updater.BInit( NewUpdaterTestHTTPClient(), true ) );
	ASSERT_TRUE( updater.BHasPendingManifest() );

	std::atomic< bool > bStop{ false };
	std::atomic< int > cAnswers{ 0 };
	std::thread client( [ & ] {
		while ( !bStop )
		{
			updater.BHasPendingManifest();
			++cAnswers;
		}
	} );
	ASSERT_TRUE( updater.Start() );
	const bool bOutcome = JoinPassRunningMainThreadStep( updater ) && updater.BReportedOutcome();
	bStop = true;
	client.join();
	ASSERT_TRUE( bOutcome );
	EXPECT_TRUE( updater.m_bDone );
	EXPECT_GT( cAnswers.load(), 0 );
	EXPECT_FALSE( updater.BHasPendingManifest() );
	EXPECT_EQ( ( std::map< std::string, std::string >{ { "a.txt", "f:a" }, { "d", "d" }, { "d/b.txt", "f:b" } } ), ListTree( strInstall ) );
}
