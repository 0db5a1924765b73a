// Crash drill: version 1 installed, a signed version 2 offered with its packages already in the cache,
// changing about 2,000 files, and a file of the user's own in the install directory. Every trial cuts
// an apply short (SIGKILL at a random moment, half of them once the commit has started; the file system
// out of room while unpacking or while the commit makes a new directory; a file-size limit while
// unpacking or at the installed-files record), then one run with room finishes. The install must then
// be version 1 or version 2 exactly, pass a full verification against its record, keep the user's file
// and hold no leftover of the apply. The out-of-room trials need root (a tmpfs of the test's own mount
// namespace); the file-size trials run as anyone. Kill trials: KESTREL_DRILL_TRIALS (default 40, a few
// seconds each), seed KESTREL_DRILL_SEED (default: the time); both are printed, with the last
// bootstrap-log line of each killed run.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/zip/zipwriter.h"
#include "kestrelexe/installedfiles.h"
#include "kestrelexe/testtools/contentfixture.h"
#include "kestrelexe/testtools/contenthost.h"
#include "kestrelexe/testtools/releasepackages.h"
#include "kestrelexe/testtools/samplerun.h"
#include "raro1/utlbuffer.h"

namespace fs = std::filesystem;

namespace
{
constexpr int64_t k_nDrillVersion1 = 1765000000;
constexpr int64_t k_nDrillVersion2 = 1765000600;
constexpr int k_cDrillFiles = 2000;
constexpr int k_cDrillNewDirectories = 40; // only version 2 has them; the commit must make each
constexpr char k_szUserFile[] = "notes.txt";
constexpr char k_szUserText[] = "the user's own notes\n";
// The largest file of a version; the installed-files record is larger still.
constexpr size_t k_cubLargeFile = 32 << 10;
// The bootstrap log's line for each directory the commit moves into place.
constexpr char k_szCommitLine[] = "Installing update...";

// The drill package of a version: data/dNN/fNNNN.txt, all changed by version 2, a link whose text
// changes, a larger file, and in version 2 the new directories with a file each.
std::string DrillZip( int nRevision )
{
	CUtlBuffer buf;
	CZipWriterBuffer zip;
	zip.m_bUseFixedModificationTime = true;
	zip.m_nFixedModificationTime = 1714979290;
	EXPECT_TRUE( zip.BInit( &buf ) );
	for ( int i = 0; i < k_cDrillFiles; ++i )
	{
		char szName[ 64 ];
		snprintf( szName, sizeof( szName ), "data/d%02d/f%04d.txt", i % 50, i );
		const std::string strText = "revision " + std::to_string( nRevision ) + " of file " + std::to_string( i ) + "\n"
			+ std::string( size_t( 200 + i % 300 ), char( 'a' + ( i + nRevision ) % 26 ) );
		EXPECT_TRUE( zip.BAddBuffer( szName, strText.data(), uint32_t( strText.size() ), 6 ) );
	}
	EXPECT_TRUE( zip.BAddSymlink( "data/current", nRevision == 1 ? "d01" : "d02" ) );
	std::string strLarge( size_t( k_cubLargeFile ), '\0' );
	std::mt19937 rng{ uint32_t( nRevision ) };
	for ( char &ch : strLarge )
		ch = char( rng() );
	EXPECT_TRUE( zip.BAddBuffer( "data/large.bin", strLarge.data(), uint32_t( strLarge.size() ), 0 ) );
	if ( nRevision == 2 )
	{
		for ( int i = 0; i < k_cDrillNewDirectories; ++i )
		{
			const std::string strName = "added/n" + std::to_string( i ) + "/file.txt";
			const std::string strText = "new in revision 2: " + std::to_string( i ) + "\n";
			EXPECT_TRUE( zip.BAddBuffer( strName.c_str(), strText.data(), uint32_t( strText.size() ), 6 ) );
		}
	}
	EXPECT_TRUE( zip.BFinalize() );
	return std::string( reinterpret_cast< const char * >( buf.Base() ), size_t( buf.TellPut() ) );
}

std::vector< ReleasePackage_t > DrillRelease( int nRevision )
{
	std::vector< ReleasePackage_t > vecPackages;
	std::string strError;
	EXPECT_TRUE( BBuildReleasePackages( DefaultSampleFixtureSources(), nRevision, &vecPackages, &strError ) ) << strError;
	vecPackages.push_back( MakeReleasePackage( "drill_linuxarm64", DrillZip( nRevision ), true ) );
	return vecPackages;
}

bool BWriteText( const std::string &strPath, const std::string &strText )
{
	std::ofstream out( strPath, std::ios::binary | std::ios::trunc );
	out << strText;
	return out.good();
}

bool BShell( const std::string &strCommand )
{
	return std::system( strCommand.c_str() ) == 0;
}

// What a tree holds: a file's bytes, a link's text, a directory; keyed by the relative path.
using TreeImage_t = std::map< std::string, std::string >;

// The install tree without its package directory (records, manifests and cache differ by design).
TreeImage_t ImageOf( const std::string &strInst )
{
	TreeImage_t image;
	std::error_code ec;
	for ( auto it = fs::recursive_directory_iterator( strInst, ec ); it != fs::recursive_directory_iterator(); it.increment( ec ) )
	{
		const std::string strRel = it->path().lexically_relative( strInst ).string();
		if ( strRel == "package" )
		{
			it.disable_recursion_pending();
			continue;
		}
		if ( it->is_symlink() )
			image[ strRel ] = "link:" + fs::read_symlink( it->path() ).string();
		else if ( it->is_directory() )
			image[ strRel ] = "dir";
		else
			image[ strRel ] = "file:" + ReadText( it->path().string() );
	}
	return image;
}

// Names anywhere in the install that an apply leaves only while it runs.
std::vector< std::string > Leftovers( const std::string &strInst )
{
	std::vector< std::string > vecFound;
	std::error_code ec;
	for ( auto it = fs::recursive_directory_iterator( strInst, ec ); it != fs::recursive_directory_iterator(); it.increment( ec ) )
	{
		const std::string strName = it->path().filename().string();
		const std::string strRel = it->path().lexically_relative( strInst ).string();
		if ( strRel == "package/tmp" || ( !strName.empty() && strName.back() == '_' )
			 || ( strName.size() > 4 && strName.compare( strName.size() - 4, 4, ".old" ) == 0 ) )
			vecFound.push_back( strRel );
	}
	return vecFound;
}

std::string LastLine( const std::string &strText )
{
	const std::vector< std::string > vecLines = SplitLines( strText );
	for ( auto it = vecLines.rbegin(); it != vecLines.rend(); ++it )
	{
		if ( !it->empty() )
			return *it;
	}
	return "(empty)";
}

// A bootstrap log line without its leading time stamp ("[date time] text").
std::string WithoutTimeStamp( const std::string &strLine )
{
	const size_t iClose = strLine.rfind( "] ", 40 );
	return strLine[ 0 ] == '[' && iClose != std::string::npos ? strLine.substr( iClose + 2 ) : strLine;
}

class UpdateDrill : public ::testing::Test
{
protected:
	// The shared setup runs from the first test's SetUp, not from SetUpTestSuite: GoogleTest reports
	// the tests after a failed SetUpTestSuite as skipped, and CTest, reading that, counts them as
	// skipped instead of failed. From here a failed setup fails every test.
	void SetUp() override
	{
		if ( !s_pState )
			PrepareSharedState();
		ASSERT_TRUE( s_pState && s_pState->m_bReady ) << "the drill's shared setup failed";
	}

	static void PrepareSharedState()
	{
		s_pState = new State_t;
		State_t &state = *s_pState;
		state.m_bRoot = geteuid() == 0;
		char szTemplate[] = "/tmp/kestrelexe_drill_XXXXXX";
		ASSERT_NE( mkdtemp( szTemplate ), nullptr );
		state.m_strBase = szTemplate;
		state.m_strWork = state.m_strBase + "/work";
		state.m_strSaved = state.m_strBase + "/saved";
		ASSERT_TRUE( BShell( "mkdir -p '" + state.m_strWork + "' '" + state.m_strSaved + "'" ) );
		// As root, the work directory is a tmpfs of this process's own mount namespace, so a trial can
		// shrink it; it goes away with the process.
		if ( state.m_bRoot )
		{
			ASSERT_EQ( unshare( CLONE_NEWNS ), 0 ) << strerror( errno );
			ASSERT_EQ( mount( nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr ), 0 ) << strerror( errno );
			ASSERT_EQ( mount( "drill", state.m_strWork.c_str(), "tmpfs", 0, k_szRoomOptions ), 0 ) << strerror( errno );
		}

		state.m_pHost = std::make_unique< CTestContentHost >();
		ASSERT_TRUE( state.m_pHost->BStart() );
		std::string strError;
		const std::vector< ReleasePackage_t > vecVersion1 = DrillRelease( 1 );
		const std::vector< ReleasePackage_t > vecVersion2 = DrillRelease( 2 );
		ASSERT_TRUE( BWriteRelease( state.m_pHost->ContentDir(), k_nDrillVersion1, vecVersion1, &strError ) ) << strError;

		// Version 1 installed in one run.
		ASSERT_TRUE( BShell( "mkdir -p '" + Inst() + "' '" + Home() + "' && cp -a '" KESTREL_INSTALL_DIR "/.' '" + Inst() + "/'"
			+ " && rm -rf '" + Inst() + "/public'" ) );
		ASSERT_TRUE( BWriteText( Inst() + "/kestrel.cfg", "ClientDownloadHost=" + state.m_pHost->HostAndPort() + "\n" ) );
		const RunResult_t install = RunToEnd();
		ASSERT_EQ( install.m_nStatus, 0 ) << ReadText( install.m_strOutput );
		state.m_imageVersion1 = ImageOf( Inst() );
		ASSERT_EQ( state.m_imageVersion1[ "data/current" ], "link:d01" );
		ASSERT_TRUE( BWriteText( Inst() + "/" + k_szUserFile, k_szUserText ) );

		// Version 2 offered, its packages already in the cache.
		ASSERT_TRUE( BWriteRelease( state.m_pHost->ContentDir(), k_nDrillVersion2, vecVersion2, &strError ) ) << strError;
		for ( const ReleasePackage_t &package : vecVersion2 )
			ASSERT_TRUE( BWriteText( Inst() + "/package/" + package.m_strFile, package.m_strBytes ) );
		ASSERT_TRUE( BShell( "cp -a '" + state.m_strWork + "/.' '" + state.m_strSaved + "/'" ) );

		// Once with room: version 2 as it must end up, and how long an apply takes.
		const auto start = std::chrono::steady_clock::now();
		const uint64_t ullInodesBefore = UsedInodes();
		const pid_t pid = Start();
		uint64_t ullPeakInodes = ullInodesBefore;
		const size_t cubLogBefore = BootstrapLog().size();
		std::chrono::steady_clock::time_point commitStart;
		while ( BRunning( pid ) )
		{
			if ( commitStart == std::chrono::steady_clock::time_point() && BLogHasSince( cubLogBefore, k_szCommitLine ) )
				commitStart = std::chrono::steady_clock::now();
			if ( state.m_bRoot )
				ullPeakInodes = std::max( ullPeakInodes, UsedInodes() );
			std::this_thread::sleep_for( std::chrono::microseconds( 200 ) );
		}
		const RunResult_t update = Wait( pid );
		ASSERT_NE( commitStart, std::chrono::steady_clock::time_point() ) << "no commit seen in the bootstrap log";
		state.m_dCommitToEndSeconds = std::chrono::duration< double >( std::chrono::steady_clock::now() - commitStart ).count();
		state.m_ullApplyInodes = ullPeakInodes - ullInodesBefore;
		state.m_dApplySeconds = std::chrono::duration< double >( std::chrono::steady_clock::now() - start ).count();
		ASSERT_EQ( update.m_nStatus, 0 ) << ReadText( update.m_strOutput );
		state.m_imageVersion2 = ImageOf( Inst() );
		ASSERT_EQ( state.m_imageVersion2.at( "data/current" ), "link:d02" );
		ASSERT_EQ( state.m_imageVersion2.count( "added/n0/file.txt" ), 1u );
		ASSERT_EQ( state.m_imageVersion2.count( "public/notes.txt" ), 0u );
		ASSERT_NE( state.m_imageVersion1.at( "data/d07/f0007.txt" ), state.m_imageVersion2.at( "data/d07/f0007.txt" ) );
		ASSERT_GT( ReadText( Inst() + "/package/kestrel_cmd_linuxarm64.installed" ).size(), 2 * k_cubLargeFile );
		if ( state.m_bRoot )
		{
			ASSERT_GT( state.m_ullApplyInodes, uint64_t( k_cDrillFiles ) );
		}
		printf( "drill: one run applying version 2 with room took %.2f s, %.2f s of it from the commit on\n", state.m_dApplySeconds,
			state.m_dCommitToEndSeconds );
		state.m_bReady = true;
	}

	static void TearDownTestSuite()
	{
		if ( !s_pState )
			return;
		s_pState->m_pHost.reset();
		if ( s_pState->m_bRoot )
			umount2( s_pState->m_strWork.c_str(), MNT_DETACH );
		BShell( "rm -rf '" + s_pState->m_strBase + "'" );
		delete s_pState;
		s_pState = nullptr;
	}

	struct RunResult_t
	{
		int m_nStatus = -1; // the exit status, -1 when killed
		int m_nSignal = 0;
		std::string m_strOutput; // where its standard output went
	};

	static std::string Inst() { return s_pState->m_strWork + "/inst"; }
	static std::string Home() { return s_pState->m_strWork + "/home"; }

	// Starts the bootstrapper of the install (no self-update), standard output into a file.
	// With a file-size limit, a write past it fails with EFBIG instead of raising SIGXFSZ.
	static pid_t Start( const std::vector< std::string > &vecExtraEnv = {}, rlim_t cubFileSizeLimit = RLIM_INFINITY )
	{
		const std::string strOutput = s_pState->m_strBase + "/output.txt";
		std::vector< std::string > vecArgv = { Inst() + "/linux32/duduzoziro", "-nobootstrapperupdate" };
		std::vector< std::string > vecEnv = { "HOME=" + Home(), "PATH=/usr/bin:/bin", StartUserVariable( Inst() ), "KSTUB_EXIT=0" };
		vecEnv.insert( vecEnv.end(), vecExtraEnv.begin(), vecExtraEnv.end() );
		std::vector< char * > vecArgvPtrs, vecEnvPtrs;
		for ( std::string &str : vecArgv )
			vecArgvPtrs.push_back( str.data() );
		vecArgvPtrs.push_back( nullptr );
		for ( std::string &str : vecEnv )
			vecEnvPtrs.push_back( str.data() );
		vecEnvPtrs.push_back( nullptr );
		unlink( ( Home() + "/.kestrelconsole-stub-runs" ).c_str() );
		const pid_t pid = fork();
		if ( pid == 0 )
		{
			const int fdNull = open( "/dev/null", O_RDONLY );
			const int fdOut = open( strOutput.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644 );
			dup2( fdNull, 0 );
			dup2( fdOut, 1 );
			dup2( fdOut, 2 );
			if ( cubFileSizeLimit != RLIM_INFINITY )
			{
				signal( SIGXFSZ, SIG_IGN );
				const struct rlimit limit = { cubFileSizeLimit, cubFileSizeLimit };
				setrlimit( RLIMIT_FSIZE, &limit );
			}
			execve( vecArgvPtrs[ 0 ], vecArgvPtrs.data(), vecEnvPtrs.data() );
			_exit( 127 );
		}
		return pid;
	}

	static RunResult_t Wait( pid_t pid )
	{
		RunResult_t result;
		result.m_strOutput = s_pState->m_strBase + "/output.txt";
		int nWait = 0;
		if ( waitpid( pid, &nWait, 0 ) == pid )
		{
			if ( WIFEXITED( nWait ) )
				result.m_nStatus = WEXITSTATUS( nWait );
			else if ( WIFSIGNALED( nWait ) )
				result.m_nSignal = WTERMSIG( nWait );
		}
		return result;
	}

	static RunResult_t RunToEnd( const std::vector< std::string > &vecExtraEnv = {}, rlim_t cubFileSizeLimit = RLIM_INFINITY )
	{
		return Wait( Start( vecExtraEnv, cubFileSizeLimit ) );
	}

	// The bootstrap log the runs of the install append to.
	static std::string BootstrapLog() { return ReadText( Home() + "/Kestrel/logs/bootstrap_log.txt" ); }
	static bool BLogHasSince( size_t cubOffset, const char *pchText )
	{
		const std::string strLog = BootstrapLog();
		return strLog.size() > cubOffset && strLog.find( pchText, cubOffset ) != std::string::npos;
	}

	static bool BRunning( pid_t pid )
	{
		siginfo_t info = {};
		return waitid( P_PID, id_t( pid ), &info, WEXITED | WNOHANG | WNOWAIT ) == 0 && info.si_pid == 0;
	}

	// Back to version 1 installed and version 2 offered; with room again.
	static void Restore()
	{
		if ( s_pState->m_bRoot )
		{
			ASSERT_EQ( mount( nullptr, s_pState->m_strWork.c_str(), nullptr, MS_REMOUNT, k_szRoomOptions ), 0 ) << strerror( errno );
		}
		ASSERT_TRUE( BShell( "rm -rf '" + s_pState->m_strWork + "'/* && cp -a '" + s_pState->m_strSaved + "/.' '" + s_pState->m_strWork + "/'" ) );
	}

	static uint64_t UsedInodes()
	{
		struct statvfs st = {};
		return statvfs( s_pState->m_strWork.c_str(), &st ) == 0 ? uint64_t( st.f_files - st.f_ffree ) : 0;
	}

	// Shrinks the work tmpfs to what it holds now plus the bytes and inodes given.
	static void Tighten( uint64_t ullExtraBytes, uint64_t ullExtraInodes )
	{
		struct statvfs st = {};
		ASSERT_EQ( statvfs( s_pState->m_strWork.c_str(), &st ), 0 );
		const uint64_t ullUsedBytes = uint64_t( st.f_blocks - st.f_bfree ) * st.f_frsize;
		const uint64_t ullUsedInodes = uint64_t( st.f_files - st.f_ffree );
		const std::string strOptions = "size=" + std::to_string( ullUsedBytes + ullExtraBytes ) + ",nr_inodes="
			+ std::to_string( ullUsedInodes + ullExtraInodes );
		ASSERT_EQ( mount( nullptr, s_pState->m_strWork.c_str(), nullptr, MS_REMOUNT, strOptions.c_str() ), 0 )
			<< strOptions << ": " << strerror( errno );
	}

	// After a trial: one run with room, then the install must be one version exactly.
	static void ExpectWholeVersionAfterARunWithRoom( const std::string &strTrial )
	{
		SCOPED_TRACE( strTrial );
		if ( s_pState->m_bRoot )
		{
			ASSERT_EQ( mount( nullptr, s_pState->m_strWork.c_str(), nullptr, MS_REMOUNT, k_szRoomOptions ), 0 ) << strerror( errno );
		}
		const RunResult_t result = RunToEnd();
		EXPECT_EQ( result.m_nStatus, 0 ) << ReadText( result.m_strOutput );
		const TreeImage_t image = ImageOf( Inst() );
		TreeImage_t withUserFile1 = s_pState->m_imageVersion1, withUserFile2 = s_pState->m_imageVersion2;
		withUserFile1[ k_szUserFile ] = std::string( "file:" ) + k_szUserText;
		withUserFile2[ k_szUserFile ] = std::string( "file:" ) + k_szUserText;
		EXPECT_TRUE( image == withUserFile1 || image == withUserFile2 ) << DescribeDifference( image, withUserFile2 );
		EXPECT_EQ( ReadText( Inst() + "/" + k_szUserFile ), k_szUserText );
		EXPECT_EQ( Leftovers( Inst() ), std::vector< std::string >{} );

		CInstalledFilesVerifier verifier;
		verifier.m_strInstallDir.SetValue( Inst().c_str() );
		verifier.m_strRecordPath.SetValue( ( Inst() + "/package/kestrel_cmd_linuxarm64.installed" ).c_str() );
		InstalledFilesTable_t failed;
		EXPECT_TRUE( BVerifyInstalledFilesInDir( verifier, true, &failed, k_nVerifyAllChecksums ) );
		for ( int idx : failed )
			ADD_FAILURE() << "fails verification: " << failed.Key( idx ).Get();
	}

	static std::string DescribeDifference( const TreeImage_t &image, const TreeImage_t &expected )
	{
		std::string strText;
		int cShown = 0;
		for ( const auto &[ strPath, strWhat ] : expected )
		{
			auto it = image.find( strPath );
			if ( ( it == image.end() || it->second != strWhat ) && cShown++ < 10 )
				strText += ( it == image.end() ? "missing: " : "differs from version 2: " ) + strPath + "\n";
		}
		for ( const auto &[ strPath, strWhat ] : image )
		{
			if ( !expected.count( strPath ) && cShown++ < 20 )
				strText += "not in version 2: " + strPath + "\n";
		}
		return strText;
	}

	static int TrialCount()
	{
		const char *pch = getenv( "KESTREL_DRILL_TRIALS" );
		return pch && *pch ? std::max( 1, atoi( pch ) ) : 40;
	}

	static uint64_t Seed()
	{
		const char *pch = getenv( "KESTREL_DRILL_SEED" );
		return pch && *pch ? strtoull( pch, nullptr, 10 ) : uint64_t( std::chrono::system_clock::now().time_since_epoch().count() );
	}

	static constexpr char k_szRoomOptions[] = "size=1024m,nr_inodes=200000";

	struct State_t
	{
		bool m_bReady = false; // the shared setup ran to its end
		bool m_bRoot = false;
		std::string m_strBase, m_strWork, m_strSaved;
		std::unique_ptr< CTestContentHost > m_pHost;
		TreeImage_t m_imageVersion1, m_imageVersion2;
		double m_dApplySeconds = 0;
		double m_dCommitToEndSeconds = 0; // from the first commit line in the log to the run's end
		uint64_t m_ullApplyInodes = 0; // the most inodes an apply with room had in use beyond its start
	};
	static State_t *s_pState;
};

UpdateDrill::State_t *UpdateDrill::s_pState = nullptr;

TEST_F( UpdateDrill, KilledAtRandomMomentsOfTheApply )
{
	ASSERT_TRUE( s_pState && !s_pState->m_imageVersion2.empty() );
	const int cTrials = TrialCount();
	const uint64_t ulSeed = Seed();
	printf( "drill: %d kill trials, seed %llu (KESTREL_DRILL_SEED repeats them)\n", cTrials, (unsigned long long)ulSeed );
	std::mt19937_64 rng( ulSeed );
	// Even trials: a moment of the whole run; odd ones: a moment from the start of the commit on, which
	// is short beside the unpacking.
	std::uniform_real_distribution< double > moment( 0.0, s_pState->m_dApplySeconds );
	std::uniform_real_distribution< double > commitMoment( 0.0, s_pState->m_dCommitToEndSeconds );
	std::map< std::string, int > mapLastLines;
	int cKilled = 0;
	for ( int iTrial = 0; iTrial < cTrials; ++iTrial )
	{
		Restore();
		ASSERT_FALSE( HasFatalFailure() );
		const bool bInCommit = iTrial % 2 == 1;
		const double dAfter = bInCommit ? commitMoment( rng ) : moment( rng );
		const size_t cubLogBefore = BootstrapLog().size();
		const pid_t pid = Start();
		while ( bInCommit && BRunning( pid ) && !BLogHasSince( cubLogBefore, k_szCommitLine ) )
			std::this_thread::sleep_for( std::chrono::microseconds( 200 ) );
		std::this_thread::sleep_for( std::chrono::duration< double >( dAfter ) );
		kill( pid, SIGKILL );
		const RunResult_t result = Wait( pid );
		if ( result.m_nSignal == SIGKILL )
		{
			++cKilled;
			++mapLastLines[ WithoutTimeStamp( LastLine( BootstrapLog() ) ) ];
		}
		ExpectWholeVersionAfterARunWithRoom( "kill trial " + std::to_string( iTrial ) + ", " + std::to_string( dAfter ) + " s after "
			+ ( bInCommit ? "the commit started" : "the start" ) );
		if ( HasFailure() )
			break;
	}
	printf( "drill: %d of %d runs killed; the last bootstrap-log line of the killed runs:\n", cKilled, cTrials );
	for ( const auto &[ strLine, cCount ] : mapLastLines )
		printf( "  %4d  %s\n", cCount, strLine.c_str() );
}

TEST_F( UpdateDrill, OutOfRoomWhileUnpackingAndWhileCommitting )
{
	ASSERT_TRUE( s_pState && !s_pState->m_imageVersion2.empty() );
	if ( !s_pState->m_bRoot )
		GTEST_SKIP() << "the tight file system needs root";
	struct Case_t
	{
		const char *m_pchName;
		uint64_t m_ullExtraBytes;
		uint64_t m_ullExtraInodes;
		const char *m_pchExpectedStatus;
	};
	// Unpacking: the large file does not fit, and the error says so. Committing: every unpacked file
	// fits, but not all the directories that version 2 adds.
	const Case_t rgCases[] = {
		{ "unpacking", 3u << 20, 100000, "): No space left on device" },
		{ "committing a new directory", 256u << 20, 0, "Failed to apply update, reverting..." },
	};
	for ( const Case_t &c : rgCases )
	{
		SCOPED_TRACE( c.m_pchName );
		Restore();
		ASSERT_FALSE( HasFatalFailure() );
		// At its peak an apply has unpacked everything and made the new directories; half of those fail.
		const uint64_t ullExtraInodes = c.m_ullExtraInodes ? c.m_ullExtraInodes : s_pState->m_ullApplyInodes - k_cDrillNewDirectories / 2;
		Tighten( c.m_ullExtraBytes, ullExtraInodes );
		ASSERT_FALSE( HasFatalFailure() );
		const RunResult_t result = RunToEnd( { "KESTREL_TEST_FREE_BYTES=" + std::to_string( 1ull << 40 ) } );
		// The run reports the failure and still starts the client on the version that is whole.
		EXPECT_EQ( result.m_nStatus, 0 );
		const std::string strOutput = ReadText( result.m_strOutput ) + BootstrapLog();
		EXPECT_NE( strOutput.find( c.m_pchExpectedStatus ), std::string::npos ) << strOutput;
		// What it unpacked is gone with it: the room is the user's again.
		EXPECT_EQ( Leftovers( Inst() ), std::vector< std::string >{} );
		ExpectWholeVersionAfterARunWithRoom( c.m_pchName );
	}
}
// Not root, or as well: a file-size limit stands in for the full disk. Below the largest file, the
// unpacking fails; above it but below the installed-files record, writing the record fails.
TEST_F( UpdateDrill, FileSizeLimitWhileUnpackingAndAtTheRecord )
{
	ASSERT_TRUE( s_pState && !s_pState->m_imageVersion2.empty() );
	struct Case_t
	{
		const char *m_pchName;
		rlim_t m_cubLimit;
		const char *m_pchExpectedText;
	};
	const Case_t rgCases[] = {
		{ "unpacking", k_cubLargeFile / 2, "(data/large.bin): File too large" },
		{ "the record", k_cubLargeFile * 3 / 2, "Failed to open install file list" },
	};
	for ( const Case_t &c : rgCases )
	{
		SCOPED_TRACE( c.m_pchName );
		Restore();
		ASSERT_FALSE( HasFatalFailure() );
		const RunResult_t result = RunToEnd( {}, c.m_cubLimit );
		const std::string strOutput = ReadText( result.m_strOutput ) + BootstrapLog();
		EXPECT_NE( strOutput.find( c.m_pchExpectedText ), std::string::npos ) << strOutput;
		EXPECT_EQ( Leftovers( Inst() ), std::vector< std::string >{} );
		ExpectWholeVersionAfterARunWithRoom( c.m_pchName );
	}
}
} // namespace
