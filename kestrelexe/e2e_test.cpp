// Whole runs through the wrapper script with the stand-in client. Offline, of a sample installation:
// what the client sees through the exported functions, a restart the client asks for, an update check
// and a beta switch the client starts, and an installation that no longer verifies. Online, of a
// fresh installation against nginx content hosts on loopback: the first install and its restart, a
// newer version, repair without the network, failover, hosts that lie or stall, signed packages whose
// paths collide, an update larger than the free space, several starts on one install at once, an
// install two users share (each changes what the other's update added) or a group's members share (they
// take its lock in turn), root's starts with a hardened umask, state files and folders damaged (an
// entry of the wrong kind at their names, a save that fails), root's starts with a user's HOME (links
// of the user's to root's folders), starts with an empty HOME, under a limit on processes, and of
// installs and homes whose paths hold a backslash.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <utime.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/httpclient_internal/testhttp/h2testservers.h"
#include "kestrelexe/installlockfile.h"
#include "kestrelexe/testtools/contentfixture.h"
#include "kestrelexe/testtools/contenthost.h"
#include "kestrelexe/testtools/lockholder.h"
#include "kestrelexe/testtools/releasepackages.h"
#include "kestrelexe/testtools/samplerun.h"
#include "common/zip/testsupport/gzipofzeros.h"
#include "common/zip/zipwriter.h"
#include "raro1/testsupport/privatetmpfs.h"
#include "raro1/testsupport/scratchdir.h"
#include "raro1/testsupport/umaskscope.h"
#include "raro1/utlbuffer.h"
#include "schema/clientmetrics.pb.h"
#include "zuza0/sanitizers.h"

namespace
{

size_t CountLines( const std::string &strOutput, const std::string &strLine )
{
	const std::vector< std::string > vecLines = SplitLines( strOutput );
	return size_t( std::count( vecLines.begin(), vecLines.end(), strLine ) );
}

size_t CountLinesStartingWith( const std::string &strOutput, const std::string &strStart )
{
	const std::vector< std::string > vecLines = SplitLines( strOutput );
	return size_t( std::count_if( vecLines.begin(), vecLines.end(), [ & ]( const std::string &str ) { return str.rfind( strStart, 0 ) == 0; } ) );
}

bool BWriteText( const std::string &strPath, const std::string &strText )
{
	std::ofstream out( strPath, std::ios::binary | std::ios::trunc );
	out << strText;
	return out.good();
}

TEST( EndToEnd, VerifiedInstallRunsTheClientWithTheExportsAnswers )
{
	CSampleInstall sample;
	ASSERT_TRUE( sample.BReady() ) << sample.Error();
	const ProcessResult_t result = sample.RunWrapper( {}, { "KSTUB_EXIT=0" } );
	EXPECT_EQ( result.m_nStatus, 0 ) << result.m_strStdout << sample.StderrText();

	const std::string &strOut = result.m_strStdout;
	EXPECT_EQ( CountLines( strOut, "Redirecting stderr to '" + sample.UserDir() + "/logs/stderr.txt'" ), 1u ) << strOut;
	EXPECT_EQ( CountLines( strOut, "[----] Verifying installation..." ), 1u ) << strOut;
	// The run-frame callback ran and the 11 exports were found (the stand-in fails on any missing one,
	// and on an interface function that is reachable by name although it must not be).
	EXPECT_EQ( StubLines( strOut, "FAIL" ), std::vector< std::string >{} ) << strOut;
	const std::vector< std::string > vecExpected = {
		"argc=1",
		"argv[0]=" + sample.Inst() + "/linux32/duduzoziro",
		"version=0",
		"launcher=3",
		"current beta='' startup beta=''",
		"update available=0 checking=0 bytes to download=0 bytes downloaded=0",
	};
	std::vector< std::string > vecSeen;
	for ( const char *pchStart : { "argc=", "argv[", "version=", "launcher=", "current beta=", "update available=" } )
	{
		for ( const std::string &str : StubLines( strOut, pchStart ) )
			vecSeen.push_back( str );
	}
	EXPECT_EQ( vecSeen, vecExpected ) << strOut;
	EXPECT_EQ( StubLines( strOut, "run=" ), std::vector< std::string >{ "run=0 exit=0" } );
	EXPECT_FALSE( sample.BUserFileExists( ".crash" ) );
}

TEST( EndToEnd, ClientAskingForAForcedUpdateIsStartedOnceMoreThenEnds )
{
	CSampleInstall sample;
	ASSERT_TRUE( sample.BReady() ) << sample.Error();
	const ProcessResult_t result = sample.RunWrapper( {}, { "KSTUB_EXIT=-5,0" } );
	EXPECT_EQ( result.m_nStatus, 0 ) << result.m_strStdout << sample.StderrText();
	EXPECT_EQ( StubLines( result.m_strStdout, "run=" ), ( std::vector< std::string >{ "run=0 exit=-5", "run=1 exit=0" } ) );
	EXPECT_EQ( CountLines( result.m_strStdout, "[----] Verifying installation..." ), 2u ) << result.m_strStdout;
	// The second start removed the marker before it loaded the client.
	EXPECT_FALSE( sample.BUserFileExists( ".forceupdate" ) );
	EXPECT_FALSE( sample.BUserFileExists( ".crash" ) );
}

TEST( EndToEnd, DamagedInstallNeedsTheNetworkAndNeverStartsTheClient )
{
	CSampleInstall sample;
	ASSERT_TRUE( sample.BReady() ) << sample.Error();
	ASSERT_TRUE( BWriteText( sample.Inst() + "/bin/tool", "#!" ) );
	const ProcessResult_t result = sample.RunWrapper( {} );
	EXPECT_EQ( result.m_nStatus, 254 ) << result.m_strStdout << sample.StderrText();
	EXPECT_EQ( CountLines( result.m_strStdout, "[  0%] Downloading Update..." ), 1u ) << result.m_strStdout;
	// The error text goes on with advice after a tab.
	EXPECT_EQ( CountLinesStartingWith( result.m_strStdout, "[----] !!! Fatal Error: Duduzoziro needs to be online to update." ), 1u )
		<< result.m_strStdout;
	EXPECT_EQ( StubLines( result.m_strStdout ), std::vector< std::string >{} ) << result.m_strStdout;
}

TEST( EndToEnd, ClientSeesTheConfiguredVersionAndTheBetas )
{
	struct Case_t
	{
		const char *m_pchName;
		const char *m_pchConfigFile; // kestrel.cfg in the install directory, null for none
		const char *m_pchBetaFile;   // package/beta, null for none
		const char *m_pchSessionBeta; // the beta whose installed-files record the run verifies
		std::vector< std::string > m_vecArgs;
		const char *m_pchLineStart;
		std::string m_strExpected;
	};
	const Case_t rgCases[] = {
		{ "version from the configuration file", "BootStrapperVersion=123\n", nullptr, nullptr, {}, "version=", "version=123" },
		// The session beta names the record that is verified; the opted-in beta stays the file's.
		{ "session beta over the opted-in beta", nullptr, "y", "x", { "-clientbeta", "x" }, "current beta=",
			"current beta='y' startup beta='x'" },
	};
	for ( const Case_t &c : rgCases )
	{
		SCOPED_TRACE( c.m_pchName );
		CSampleInstall sample;
		ASSERT_TRUE( sample.BReady() ) << sample.Error();
		if ( c.m_pchConfigFile )
		{
			ASSERT_TRUE( BWriteText( sample.Inst() + "/kestrel.cfg", c.m_pchConfigFile ) );
		}
		if ( c.m_pchBetaFile )
		{
			ASSERT_TRUE( BWriteText( sample.Inst() + "/package/beta", c.m_pchBetaFile ) );
		}
		if ( c.m_pchSessionBeta )
		{
			ASSERT_TRUE( BWriteSampleInstalledRecord( sample.Inst(), c.m_pchSessionBeta ) );
		}
		const ProcessResult_t result = sample.RunWrapper( c.m_vecArgs, { "KSTUB_EXIT=0" } );
		EXPECT_EQ( result.m_nStatus, 0 ) << result.m_strStdout << sample.StderrText();
		EXPECT_EQ( StubLines( result.m_strStdout, c.m_pchLineStart ), std::vector< std::string >{ c.m_strExpected } ) << result.m_strStdout;
	}
}

TEST( EndToEnd, ClientStartedCheckRunsASecondPassToItsEnd )
{
	CSampleInstall sample;
	ASSERT_TRUE( sample.BReady() ) << sample.Error();
	const ProcessResult_t result = sample.RunWrapper( {}, { "KSTUB_EXIT=0", "KSTUB_CHECK_UPDATES=1" } );
	EXPECT_EQ( result.m_nStatus, 0 ) << result.m_strStdout << sample.StderrText();
	EXPECT_EQ( StubLines( result.m_strStdout, "check for updates started=" ), std::vector< std::string >{ "check for updates started=1" } )
		<< result.m_strStdout;
	EXPECT_EQ( StubLines( result.m_strStdout, "check for updates ended" ).size(), 1u ) << result.m_strStdout;
	EXPECT_EQ( StubLines( result.m_strStdout, "FAIL" ), std::vector< std::string >{} ) << result.m_strStdout;
	// The client's check is the updater's second verification of this start.
	EXPECT_EQ( CountLines( result.m_strStdout, "[----] Verifying installation..." ), 2u ) << result.m_strStdout;
}

TEST( EndToEnd, ClientSwitchingTheBetaPersistsItsCleanedName )
{
	CSampleInstall sample;
	ASSERT_TRUE( sample.BReady() ) << sample.Error();
	// The switch starts a pass over the new beta's record.
	ASSERT_TRUE( BWriteSampleInstalledRecord( sample.Inst(), "mybeta" ) );
	const ProcessResult_t result = sample.RunWrapper( {}, { "KSTUB_EXIT=0", "KSTUB_SETBETA=my-beta" } );
	EXPECT_EQ( result.m_nStatus, 0 ) << result.m_strStdout << sample.StderrText();
	EXPECT_EQ( StubLines( result.m_strStdout, "set beta" ), std::vector< std::string >{ "set beta 'my-beta': current beta='mybeta'" } )
		<< result.m_strStdout;
	EXPECT_EQ( ReadText( sample.Inst() + "/package/beta" ), "mybeta" );
}

// Content versions as epoch seconds; the second is newer.
constexpr int64_t k_nVersion1 = 1765000000;
constexpr int64_t k_nVersion2 = 1765000600;

// The packages of a content revision, built once per process (the bins package is large).
const std::vector< ReleasePackage_t > &Packages( int nRevision )
{
	static std::map< int, std::vector< ReleasePackage_t > > s_mapPackages;
	auto it = s_mapPackages.find( nRevision );
	if ( it == s_mapPackages.end() )
	{
		std::vector< ReleasePackage_t > vecPackages;
		std::string strError;
		EXPECT_TRUE( BBuildReleasePackages( DefaultSampleFixtureSources(), nRevision, &vecPackages, &strError ) ) << strError;
		it = s_mapPackages.emplace( nRevision, vecPackages ).first;
	}
	return it->second;
}

const ReleasePackage_t &BinsPackage( int nRevision )
{
	return Packages( nRevision ).at( 1 );
}

bool BPublish( const CTestContentHost &host, int nRevision, int64_t nVersion )
{
	std::string strError;
	const bool bOK = BWriteRelease( host.ContentDir(), nVersion, Packages( nRevision ), &strError );
	EXPECT_TRUE( bOK ) << strError;
	return bOK;
}

// Replaces the host's manifest with the text, its time set to nTime.
void ServeManifest( const CTestContentHost &host, const std::string &strText, int64_t nTime )
{
	const std::string strPath = host.ContentDir() + "/" + k_szManifestName;
	ASSERT_TRUE( BWriteText( strPath, strText ) );
	struct utimbuf times = { time_t( nTime ), time_t( nTime ) };
	ASSERT_EQ( utime( strPath.c_str(), &times ), 0 );
}

std::unique_ptr< CTestContentHost > StartHost( const std::vector< std::pair< std::string, std::string > > &vecRules = {} )
{
	auto pHost = std::make_unique< CTestContentHost >();
	for ( const auto &[ strName, strDirectives ] : vecRules )
		pHost->SetRule( strName, strDirectives );
	EXPECT_TRUE( pHost->BStart() );
	return pHost;
}

// Requests for paths under /client/ whose name starts with strStart: among the given ones; once at least
// cExpected are logged; every one made so far (see CTestContentHost::RequestsThroughSentinel).
std::vector< CTestContentHost::Request_t > RequestsAmong( const std::vector< CTestContentHost::Request_t > &vecAll, const std::string &strStart )
{
	std::vector< CTestContentHost::Request_t > vecFound;
	for ( const CTestContentHost::Request_t &request : vecAll )
	{
		if ( request.Path().rfind( "/client/" + strStart, 0 ) == 0 )
			vecFound.push_back( request );
	}
	return vecFound;
}
std::vector< CTestContentHost::Request_t > RequestsFor( const CTestContentHost &host, const std::string &strStart, size_t cExpected )
{
	return RequestsAmong( host.RequestsOnce( [ & ]( const std::vector< CTestContentHost::Request_t > &vecAll ) {
		return RequestsAmong( vecAll, strStart ).size() >= cExpected;
	} ), strStart );
}
std::vector< CTestContentHost::Request_t > RequestsThroughSentinelFor( const CTestContentHost &host, const std::string &strStart )
{
	return RequestsAmong( host.RequestsThroughSentinel(), strStart );
}

std::vector< int > Statuses( const std::vector< CTestContentHost::Request_t > &vecRequests )
{
	std::vector< int > vecStatuses;
	for ( const CTestContentHost::Request_t &request : vecRequests )
		vecStatuses.push_back( request.m_nStatus );
	return vecStatuses;
}

// A fresh installation as a user unpacks it: the bootstrapper, its wrapper and a kestrel.cfg naming the
// first content host; later hosts come from a signed hosts cache beside it.
class COnlineInstall
{
public:
	// At "inst" in a scratch folder of its own, or at strInstName below it.
	explicit COnlineInstall( const std::string &strInstName = "inst" ) : m_Install( strInstName )
	{
		m_bReady = m_Install.BReady() && std::system( ( "rm -rf '" + Inst() + "/public'" ).c_str() ) == 0;
	}

	bool BReady() const { return m_bReady; }
	std::string Root() const { return m_Install.Root(); }
	std::string Inst() const { return m_Install.Inst(); }
	std::string Home() const { return m_Install.Home(); }
	std::string Path( const std::string &strRel ) const { return Inst() + "/" + strRel; }

	void UseHosts( const std::vector< const CTestContentHost * > &vecHosts )
	{
		ASSERT_FALSE( vecHosts.empty() );
		ASSERT_TRUE( BWriteText( Path( "kestrel.cfg" ), "ClientDownloadHost=" + vecHosts[ 0 ]->HostAndPort() + "\n" ) );
		if ( vecHosts.size() == 1 )
			return;
		HostsCacheFile_t file;
		for ( size_t i = 1; i < vecHosts.size(); ++i )
			file.m_vecHosts.push_back( HostsCacheHost_t( vecHosts[ i ]->HostAndPort() ).Weight( int( 100 - i ) ) );
		std::string strError;
		ASSERT_TRUE( BWriteContentHostsCache( Inst(), EUniverse( 1 ), EUniverse( 1 ), file, &strError ) ) << strError;
	}

	// The bootstrapper itself, or the wrapper that restarts it after 42. The stand-in counts its runs
	// from 0 again in each.
	ProcessResult_t Run( const std::vector< std::string > &vecArgs, const std::vector< std::string > &vecEnv = { "KSTUB_EXIT=0" } ) const
	{
		unlink( ( m_Install.Home() + "/.kestrelconsole-stub-runs" ).c_str() );
		return m_Install.Run( Inst() + "/linux32/duduzoziro", vecArgs, vecEnv );
	}
	// The bootstrapper under a file-size limit of cubLimit bytes, set by prlimit in the process that then
	// becomes the start, as a shell's ulimit -f sets it.
	ProcessResult_t RunWithFileSizeLimit( uint64_t cubLimit, const std::vector< std::string > &vecArgs, const std::vector< std::string > &vecEnv ) const
	{
		unlink( ( m_Install.Home() + "/.kestrelconsole-stub-runs" ).c_str() );
		std::vector< std::string > vecAll = { "--fsize=" + std::to_string( cubLimit ), Inst() + "/linux32/duduzoziro" };
		vecAll.insert( vecAll.end(), vecArgs.begin(), vecArgs.end() );
		return m_Install.Run( "/usr/bin/prlimit", vecAll, vecEnv );
	}
	// The bootstrapper as nobody (setpriv, no supplementary groups), named nobody: the start cannot
	// tell that setpriv changes the user.
	ProcessResult_t RunAsNobody( const std::vector< std::string > &vecArgs ) const
	{
		unlink( ( m_Install.Home() + "/.kestrelconsole-stub-runs" ).c_str() );
		return StartAs( 65534, false, { "KSTUB_EXIT=0", "USER=nobody" }, vecArgs )->Wait();
	}
	ProcessResult_t RunWrapper( const std::vector< std::string > &vecArgs, const std::vector< std::string > &vecEnv = { "KSTUB_EXIT=0" } ) const
	{
		unlink( ( m_Install.Home() + "/.kestrelconsole-stub-runs" ).c_str() );
		return m_Install.Run( Inst() + "/duduzoziro.sh", vecArgs, vecEnv );
	}
	// The wrapper as RunWrapper starts it, awaited for at most cSeconds: a start that has not ended by
	// then fails the test (false) and is killed with what it started, so that it cannot hold the suite.
	bool BRunWrapperWithin( int cSeconds, ProcessResult_t *pResult, const std::vector< std::string > &vecEnv = { "KSTUB_EXIT=0" } ) const
	{
		unlink( ( m_Install.Home() + "/.kestrelconsole-stub-runs" ).c_str() );
		const std::unique_ptr< CInstallCopy::CStarted > pStart = Start( true, vecEnv );
		if ( !pStart->BEndsWithin( cSeconds ) )
		{
			ADD_FAILURE() << "the start did not end within " << cSeconds << " s:\n" << pStart->Output();
			return false;
		}
		*pResult = pStart->Wait();
		return true;
	}
	// The wrapper with a password database of the test's own: the file strPasswd lies over /etc/passwd
	// in a mount namespace of the start's own, which neither the machine nor the other tests see. As
	// root, or as the user uid (setpriv: the uid as its group, no supplementary groups).
	ProcessResult_t RunWrapperWithAccounts( const std::string &strPasswd, uid_t uid, const std::vector< std::string > &vecEnv ) const
	{
		unlink( ( m_Install.Home() + "/.kestrelconsole-stub-runs" ).c_str() );
		std::vector< std::string > vecAll = { "--mount", "--propagation", "private", "--", "/bin/sh", "-c",
			"mount --bind \"$0\" /etc/passwd && exec \"$@\"", strPasswd };
		if ( uid != 0 )
		{
			const std::string strId = std::to_string( uid );
			vecAll.insert( vecAll.end(), { "/usr/bin/setpriv", "--reuid=" + strId, "--regid=" + strId, "--clear-groups" } );
		}
		vecAll.push_back( Inst() + "/duduzoziro.sh" );
		return m_Install.Run( "/usr/bin/unshare", vecAll, vecEnv );
	}
	// A start left running, beside others on the same install: the wrapper, or the bootstrapper itself
	// (whose pid is then the bootstrapper's).
	std::unique_ptr< CInstallCopy::CStarted > Start( bool bWrapper, const std::vector< std::string > &vecEnv = { "KSTUB_EXIT=0" },
		const std::vector< std::string > &vecArgs = {} ) const
	{
		return m_Install.Start( Inst() + ( bWrapper ? "/duduzoziro.sh" : "/linux32/duduzoziro" ), vecArgs, vecEnv );
	}
	// The same as another user (setpriv; the user's uid as its group too, and the supplementary groups
	// given).
	std::unique_ptr< CInstallCopy::CStarted > StartAs( uid_t uid, bool bWrapper, const std::vector< std::string > &vecEnv,
		const std::vector< std::string > &vecArgs = {}, const std::vector< gid_t > &vecGroups = {} ) const
	{
		return StartAs( { uid, uid, vecGroups }, bWrapper, vecEnv, vecArgs );
	}
	// The bootstrapper as uid (the uid as its group too, no supplementary groups) under a limit of
	// cProcesses processes and threads of that user, set by prlimit in the process that then becomes
	// the start, as a shell's ulimit -u sets it.
	std::unique_ptr< CInstallCopy::CStarted > StartUnderProcessLimit( uid_t uid, int cProcesses ) const
	{
		unlink( ( m_Install.Home() + "/.kestrelconsole-stub-runs" ).c_str() );
		const std::vector< std::string > vecAll = { "--reuid=" + std::to_string( uid ), "--regid=" + std::to_string( uid ), "--clear-groups",
			"/usr/bin/prlimit", "--nproc=" + std::to_string( cProcesses ), Inst() + "/linux32/duduzoziro" };
		std::vector< std::string > vecEnv = { "KSTUB_EXIT=0" };
		// The leak check at the end of an address-sanitized start needs a thread of its own, which the
		// limit refuses: the start is judged, not the sanitizer.
		if ( KESTREL_ASAN )
			vecEnv.push_back( "ASAN_OPTIONS=detect_leaks=0" );
		return m_Install.Start( "/usr/bin/setpriv", vecAll, vecEnv );
	}
	// The same as the user given, with its group and supplementary groups.
	std::unique_ptr< CInstallCopy::CStarted > StartAs( const LockHolderUser_t &user, bool bWrapper, const std::vector< std::string > &vecEnv,
		const std::vector< std::string > &vecArgs = {} ) const
	{
		std::string strGroups;
		for ( const gid_t gid : user.m_vecGroups )
			strGroups += ( strGroups.empty() ? "" : "," ) + std::to_string( gid );
		std::vector< std::string > vecAll = { "--reuid=" + std::to_string( user.m_uid ), "--regid=" + std::to_string( user.m_gid ),
			strGroups.empty() ? "--clear-groups" : "--groups=" + strGroups, Inst() + ( bWrapper ? "/duduzoziro.sh" : "/linux32/duduzoziro" ) };
		vecAll.insert( vecAll.end(), vecArgs.begin(), vecArgs.end() );
		return m_Install.Start( "/usr/bin/setpriv", vecAll, vecEnv );
	}

	// A whole install of the host's content in one run.
	void Install()
	{
		const ProcessResult_t result = Run( { "-nobootstrapperupdate" } );
		ASSERT_EQ( result.m_nStatus, 0 ) << result.m_strStdout;
		ASSERT_EQ( StubLines( result.m_strStdout, "run=" ), std::vector< std::string >{ "run=0 exit=0" } ) << result.m_strStdout;
	}

	// The bootstrap log of the runs so far, and what they wrote to standard error (their directory as
	// the run announced it).
	std::string BootstrapLog( const ProcessResult_t &result ) const { return LogFile( result, "bootstrap_log.txt" ); }
	// The lock files set aside in the install folder.
	std::vector< std::string > SetAsideLockFiles() const
	{
		std::vector< std::string > vecNames;
		std::error_code ec;
		for ( const auto &entry : std::filesystem::directory_iterator( Inst(), ec ) )
		{
			if ( entry.path().filename().string().rfind( std::string( k_szInstallLockFileName ) + ".set-aside.", 0 ) == 0 )
				vecNames.push_back( entry.path().filename().string() );
		}
		return vecNames;
	}
	std::string Stderr( const ProcessResult_t &result ) const { return LogFile( result, "stderr.txt" ); }
	std::string LogFile( const ProcessResult_t &result, const char *pchName ) const
	{
		std::string strDir;
		const std::string strStart = "Logging directory: '";
		for ( const std::string &strLine : SplitLines( result.m_strStdout ) )
		{
			if ( strLine.rfind( strStart, 0 ) == 0 && strLine.size() > strStart.size() )
				strDir = strLine.substr( strStart.size(), strLine.size() - strStart.size() - 1 );
		}
		return strDir.empty() ? std::string() : ReadText( strDir + "/" + pchName );
	}

	std::vector< std::string > PackageDirNames() const
	{
		std::vector< std::string > vecNames;
		std::error_code ec;
		for ( const auto &entry : std::filesystem::directory_iterator( Path( "package" ), ec ) )
			vecNames.push_back( entry.path().filename().string() );
		std::sort( vecNames.begin(), vecNames.end() );
		return vecNames;
	}
	bool BHasPackageFile( const std::string &strName ) const
	{
		const std::vector< std::string > vecNames = PackageDirNames();
		return std::find( vecNames.begin(), vecNames.end(), strName ) != vecNames.end();
	}

private:
	CInstallCopy m_Install;
	bool m_bReady = false;
};

bool BContains( const std::string &strText, const std::string &strPart )
{
	return strText.find( strPart ) != std::string::npos;
}

ino_t Inode( const std::string &strPath )
{
	struct stat st = {};
	return lstat( strPath.c_str(), &st ) == 0 ? st.st_ino : 0;
}

// A host serving a release and an install that names it, installed in one run when bInstall holds.
void SetUpSingleHost( std::unique_ptr< CTestContentHost > &pHost, COnlineInstall &install, int nRevision, int64_t nVersion, bool bInstall )
{
	pHost = StartHost();
	ASSERT_TRUE( BPublish( *pHost, nRevision, nVersion ) );
	ASSERT_TRUE( install.BReady() );
	install.UseHosts( { pHost.get() } );
	if ( bInstall )
		install.Install();
}

TEST( OnlineEndToEnd, FreshInstallUpdatesRestartsAndThenVerifiesAgainstANotModifiedManifest )
{
	std::unique_ptr< CTestContentHost > pHost;
	COnlineInstall install;
	SetUpSingleHost( pHost, install, 1, k_nVersion1, false );
	ASSERT_FALSE( ::testing::Test::HasFatalFailure() );

	// The first run installs everything, itself included, and asks to be started again.
	const ProcessResult_t first = install.Run( {} );
	EXPECT_EQ( first.m_nStatus, 42 ) << first.m_strStdout;
	EXPECT_EQ( CountLines( first.m_strStdout, "[  0%] Checking for available update..." ), 1u ) << first.m_strStdout;
	EXPECT_EQ( CountLines( first.m_strStdout, "[----] Update complete, launching..." ), 1u ) << first.m_strStdout;
	EXPECT_EQ( StubLines( first.m_strStdout ), std::vector< std::string >{} );
	EXPECT_EQ( Statuses( RequestsThroughSentinelFor( *pHost, k_szManifestName ) ), std::vector< int >{ 200 } );
	for ( const ReleasePackage_t &package : Packages( 1 ) )
		EXPECT_EQ( Statuses( RequestsThroughSentinelFor( *pHost, package.m_strFile ) ), std::vector< int >{ 200 } ) << package.m_strFile;
	EXPECT_EQ( ReadText( install.Path( "bin/tool" ) ), ReleaseToolText( 1 ) );
	EXPECT_EQ( access( install.Path( "bin/tool" ).c_str(), X_OK ), 0 );
	EXPECT_EQ( std::filesystem::read_symlink( install.Path( "kestrelconsole.so" ) ).string(), "kestrelrtarm64/kestrelconsole.so" );
	EXPECT_FALSE( std::filesystem::exists( install.Path( "__MACOSX" ) ) );

	// Started again by the wrapper: the manifest is not modified, the install verifies, the client runs.
	const ProcessResult_t second = install.RunWrapper( {} );
	EXPECT_EQ( second.m_nStatus, 0 ) << second.m_strStdout;
	EXPECT_EQ( Statuses( RequestsThroughSentinelFor( *pHost, k_szManifestName ) ), ( std::vector< int >{ 200, 304 } ) );
	EXPECT_EQ( pHost->RequestsThroughSentinel().size(), 4u );
	EXPECT_EQ( CountLines( second.m_strStdout, "[----] Verifying installation..." ), 1u ) << second.m_strStdout;
	EXPECT_EQ( StubLines( second.m_strStdout, "run=" ), std::vector< std::string >{ "run=0 exit=0" } ) << second.m_strStdout;

	std::vector< std::string > vecExpected = { "kestrel_cmd_linuxarm64.installed", "kestrel_cmd_linuxarm64.manifest", "kestrel_cmd_metrics.bin" };
	for ( const ReleasePackage_t &package : Packages( 1 ) )
		vecExpected.push_back( package.m_strFile );
	std::sort( vecExpected.begin(), vecExpected.end() );
	EXPECT_EQ( install.PackageDirNames(), vecExpected );
	CClientMetrics_ClientBootstrap_Summary summary;
	ASSERT_TRUE( summary.ParseFromString( ReadText( install.Path( "package/kestrel_cmd_metrics.bin" ) ) ) );
	ASSERT_EQ( summary.package_requests_size(), 2 );
	for ( const auto &request : summary.package_requests() )
		EXPECT_TRUE( request.success() ) << request.path();
}

TEST( OnlineEndToEnd, WithoutTheBootstrapperUpdateAFreshInstallEndsInOneRun )
{
	std::unique_ptr< CTestContentHost > pHost;
	COnlineInstall install;
	SetUpSingleHost( pHost, install, 1, k_nVersion1, true );
	ASSERT_FALSE( ::testing::Test::HasFatalFailure() );
	EXPECT_EQ( ReadText( install.Path( "bin/tool" ) ), ReleaseToolText( 1 ) );
	EXPECT_EQ( ReadText( install.Path( "public/notes.txt" ) ).empty(), false );
}

TEST( OnlineEndToEnd, ANewerVersionReplacesChangedFilesDropsRemovedOnesAndKeepsTheRest )
{
	std::unique_ptr< CTestContentHost > pHost;
	COnlineInstall install;
	SetUpSingleHost( pHost, install, 1, k_nVersion1, true );
	ASSERT_FALSE( ::testing::Test::HasFatalFailure() );
	const ino_t inodeUnchanged = Inode( install.Path( "public/kestrelbootstrapper_english.txt" ) );
	ASSERT_NE( inodeUnchanged, ino_t( 0 ) );

	ASSERT_TRUE( BPublish( *pHost, 2, k_nVersion2 ) );
	const ProcessResult_t result = install.Run( { "-nobootstrapperupdate" } );
	EXPECT_EQ( result.m_nStatus, 0 ) << result.m_strStdout;
	EXPECT_EQ( ReadText( install.Path( "bin/tool" ) ), ReleaseToolText( 2 ) );
	EXPECT_FALSE( std::filesystem::exists( install.Path( "public/notes.txt" ) ) );
	EXPECT_EQ( Inode( install.Path( "public/kestrelbootstrapper_english.txt" ) ), inodeUnchanged );
	EXPECT_FALSE( install.BHasPackageFile( BinsPackage( 1 ).m_strFile ) );
	EXPECT_TRUE( install.BHasPackageFile( BinsPackage( 2 ).m_strFile ) );
}

TEST( OnlineEndToEnd, OfflineADamagedFileIsRepairedFromTheCachedPackagesOnly )
{
	std::unique_ptr< CTestContentHost > pHost;
	COnlineInstall install;
	SetUpSingleHost( pHost, install, 1, k_nVersion1, true );
	ASSERT_FALSE( ::testing::Test::HasFatalFailure() );
	pHost.reset();

	ASSERT_TRUE( BWriteText( install.Path( "bin/tool" ), "#!" ) );
	const ProcessResult_t repaired = install.Run( {} );
	EXPECT_EQ( repaired.m_nStatus, 0 ) << repaired.m_strStdout;
	EXPECT_EQ( ReadText( install.Path( "bin/tool" ) ), ReleaseToolText( 1 ) );
	EXPECT_EQ( StubLines( repaired.m_strStdout, "run=" ), std::vector< std::string >{ "run=0 exit=0" } ) << repaired.m_strStdout;

	// Without the cached packages nothing can repair it.
	for ( const ReleasePackage_t &package : Packages( 1 ) )
		ASSERT_TRUE( std::filesystem::remove( install.Path( "package/" + package.m_strFile ) ) );
	ASSERT_TRUE( BWriteText( install.Path( "bin/tool" ), "#!" ) );
	const ProcessResult_t failed = install.Run( {} );
	EXPECT_EQ( failed.m_nStatus, 254 ) << failed.m_strStdout;
	EXPECT_EQ( CountLinesStartingWith( failed.m_strStdout, "[----] !!! Fatal Error: Duduzoziro needs to be online to update." )
				   + CountLinesStartingWith( failed.m_strStdout, "[  0%] !!! Fatal Error: Duduzoziro needs to be online to update." ),
		1u )
		<< failed.m_strStdout;
	EXPECT_EQ( StubLines( failed.m_strStdout ), std::vector< std::string >{} );
}

TEST( OnlineEndToEnd, AHostAnsweringErrorsIsFollowedByTheNext )
{
	std::unique_ptr< CTestContentHost > pBroken = std::make_unique< CTestContentHost >();
	pBroken->SetRuleForAll( "return 500;" );
	ASSERT_TRUE( pBroken->BStart() );
	std::unique_ptr< CTestContentHost > pGood = StartHost();
	ASSERT_TRUE( BPublish( *pGood, 1, k_nVersion1 ) );
	COnlineInstall install;
	ASSERT_TRUE( install.BReady() );
	install.UseHosts( { pBroken.get(), pGood.get() } );
	install.Install();
	EXPECT_EQ( ReadText( install.Path( "bin/tool" ) ), ReleaseToolText( 1 ) );
	const std::vector< int > vecBroken = Statuses( pBroken->Requests( 1 ) );
	EXPECT_FALSE( vecBroken.empty() );
	EXPECT_TRUE( std::all_of( vecBroken.begin(), vecBroken.end(), []( int n ) { return n == 500; } ) );
	for ( const ReleasePackage_t &package : Packages( 1 ) )
		EXPECT_EQ( Statuses( RequestsThroughSentinelFor( *pGood, package.m_strFile ) ), std::vector< int >{ 200 } ) << package.m_strFile;
}

// v1 installed from the first host; both hosts then hold what the case puts there.
struct AttackRig_t
{
	std::unique_ptr< CTestContentHost > m_pHost1;
	std::unique_ptr< CTestContentHost > m_pHost2;
	COnlineInstall m_Install;

	explicit AttackRig_t( const std::vector< std::pair< std::string, std::string > > &vecHost1Rules = {} )
	{
		m_pHost1 = StartHost( vecHost1Rules );
		m_pHost2 = StartHost();
		if ( !m_Install.BReady() || !BPublish( *m_pHost1, 1, k_nVersion1 ) || !BPublish( *m_pHost2, 1, k_nVersion1 ) )
			return;
		m_Install.UseHosts( { m_pHost1.get(), m_pHost2.get() } );
		m_Install.Install();
	}

	ProcessResult_t Run() const { return m_Install.Run( { "-nobootstrapperupdate" } ); }
	std::string Tool() const { return ReadText( m_Install.Path( "bin/tool" ) ); }
};

std::string ReplaceOnce( std::string str, const std::string &strFrom, const std::string &strTo )
{
	const size_t i = str.find( strFrom );
	EXPECT_NE( i, std::string::npos ) << strFrom;
	if ( i != std::string::npos )
		str.replace( i, strFrom.size(), strTo );
	return str;
}

TEST( OnlineEndToEnd, ManifestsThatFailTheirSignatureFetchNothing )
{
	// The first version's packages signed as a newer version, for a package entry to be swapped into.
	const std::string strNewerV1 = BuildReleaseManifestText( k_nVersion2, Packages( 1 ) );
	const std::string strV2 = BuildReleaseManifestText( k_nVersion2, Packages( 2 ) );
	struct Case_t
	{
		const char *m_pchName;
		std::string m_strManifest;
	};
	const Case_t rgCases[] = {
		{ "a changed byte", ReplaceOnce( strV2, std::to_string( k_nVersion2 ), std::to_string( k_nVersion2 + 1 ) ) },
		// v1's signature over a package entry taken from the signed v2.
		{ "a package entry from another manifest",
			ReplaceOnce( ReplaceOnce( ReplaceOnce( strNewerV1, BinsPackage( 1 ).m_strFile, BinsPackage( 2 ).m_strFile ),
							 std::to_string( BinsPackage( 1 ).m_strBytes.size() ), std::to_string( BinsPackage( 2 ).m_strBytes.size() ) ),
				BinsPackage( 1 ).m_strSha2, BinsPackage( 2 ).m_strSha2 ) },
	};
	for ( const Case_t &c : rgCases )
	{
		SCOPED_TRACE( c.m_pchName );
		AttackRig_t rig;
		ASSERT_FALSE( ::testing::Test::HasFatalFailure() );
		for ( CTestContentHost *pHost : { rig.m_pHost1.get(), rig.m_pHost2.get() } )
		{
			ASSERT_TRUE( BPublish( *pHost, 2, k_nVersion2 ) );
			ServeManifest( *pHost, c.m_strManifest, k_nVersion2 );
		}
		const ProcessResult_t result = rig.Run();
		EXPECT_EQ( result.m_nStatus, 0 ) << result.m_strStdout;
		EXPECT_TRUE( BContains( rig.m_Install.BootstrapLog( result ), "Failed to verify manifest" ) ) << rig.m_Install.BootstrapLog( result );
		EXPECT_TRUE( RequestsThroughSentinelFor( *rig.m_pHost1, BinsPackage( 2 ).m_strFile ).empty() );
		EXPECT_TRUE( RequestsThroughSentinelFor( *rig.m_pHost2, BinsPackage( 2 ).m_strFile ).empty() );
		EXPECT_EQ( rig.Tool(), ReleaseToolText( 1 ) );
		EXPECT_EQ( StubLines( result.m_strStdout, "run=" ), std::vector< std::string >{ "run=0 exit=0" } ) << result.m_strStdout;
	}
}

TEST( OnlineEndToEnd, PackagesThatFailTheirChecksOnOneHostComeFromTheNext )
{
	std::string strCorrupt = BinsPackage( 2 ).m_strBytes;
	strCorrupt[ strCorrupt.size() / 2 ] ^= 0x55;
	struct Case_t
	{
		const char *m_pchName;
		std::string m_strHost1Bytes; // what host 1 serves under v2's bins name
		const char *m_pchLogged;
	};
	const Case_t rgCases[] = {
		{ "v1's bytes under v2's name", BinsPackage( 1 ).m_strBytes, "Download of package (bins_linuxarm64) failed" },
		{ "a corrupt copy of the same size", strCorrupt, "checksum mismatch" },
	};
	for ( const Case_t &c : rgCases )
	{
		SCOPED_TRACE( c.m_pchName );
		AttackRig_t rig;
		ASSERT_FALSE( ::testing::Test::HasFatalFailure() );
		ASSERT_TRUE( BPublish( *rig.m_pHost1, 2, k_nVersion2 ) );
		ASSERT_TRUE( BPublish( *rig.m_pHost2, 2, k_nVersion2 ) );
		ASSERT_TRUE( BWriteText( rig.m_pHost1->ContentDir() + "/" + BinsPackage( 2 ).m_strFile, c.m_strHost1Bytes ) );
		const ProcessResult_t result = rig.Run();
		EXPECT_EQ( result.m_nStatus, 0 ) << result.m_strStdout;
		EXPECT_TRUE( BContains( rig.m_Install.BootstrapLog( result ), c.m_pchLogged ) ) << rig.m_Install.BootstrapLog( result );
		// Host 1 was asked again past any cache before host 2 was tried.
		const std::vector< CTestContentHost::Request_t > vecHost1 = RequestsThroughSentinelFor( *rig.m_pHost1, BinsPackage( 2 ).m_strFile );
		ASSERT_EQ( vecHost1.size(), 2u );
		EXPECT_EQ( vecHost1[ 0 ].Query(), "" );
		EXPECT_EQ( vecHost1[ 1 ].Query().rfind( "t=", 0 ), 0u );
		EXPECT_EQ( vecHost1[ 1 ].m_strPragma, "no-cache" );
		EXPECT_FALSE( RequestsFor( *rig.m_pHost2, BinsPackage( 2 ).m_strFile, 1 ).empty() );
		EXPECT_EQ( rig.Tool(), ReleaseToolText( 2 ) );
		EXPECT_EQ( ReadText( rig.m_Install.Path( "package/" + BinsPackage( 2 ).m_strFile ) ), BinsPackage( 2 ).m_strBytes );
	}
}

TEST( OnlineEndToEnd, AnEndlessManifestIsCutAndTheNextHostServes )
{
	AttackRig_t rig;
	ASSERT_FALSE( ::testing::Test::HasFatalFailure() );
	constexpr uint64_t k_cubEndless = 17u << 20;
	ServeManifest( *rig.m_pHost1, std::string( k_cubEndless, 'a' ), k_nVersion2 );
	ASSERT_TRUE( BPublish( *rig.m_pHost2, 2, k_nVersion2 ) );
	const ProcessResult_t result = rig.Run();
	EXPECT_EQ( result.m_nStatus, 0 ) << result.m_strStdout;
	// Host 1's answer, over the 16 MiB limit, was given up before it was through.
	const std::vector< CTestContentHost::Request_t > vecHost1 = RequestsFor( *rig.m_pHost1, k_szManifestName, 1 );
	ASSERT_FALSE( vecHost1.empty() );
	EXPECT_GT( vecHost1.back().m_cubBodySent, 0u );
	EXPECT_LT( vecHost1.back().m_cubBodySent, k_cubEndless );
	EXPECT_TRUE( BContains( rig.m_Install.BootstrapLog( result ),
		"over the request's limit of 16777216 bytes (" + rig.m_pHost1->HostAndPort() + "/client/" + k_szManifestName + ")" ) );
	EXPECT_TRUE( BContains( rig.m_Install.BootstrapLog( result ), "Download failed: answer with status 200 refused: " ) );
	EXPECT_FALSE( BContains( rig.m_Install.BootstrapLog( result ), "http error 200" ) );
	EXPECT_EQ( rig.Tool(), ReleaseToolText( 2 ) );
	EXPECT_EQ( Statuses( RequestsThroughSentinelFor( *rig.m_pHost2, BinsPackage( 2 ).m_strFile ) ), std::vector< int >{ 200 } );
}

TEST( OnlineEndToEnd, ATricklingManifestTimesOutAndTheNextHostServes )
{
	const std::vector< std::pair< std::string, std::string > > vecRules = { { k_szManifestName, "limit_rate 8;" } };
	AttackRig_t rig( vecRules );
	ASSERT_FALSE( ::testing::Test::HasFatalFailure() );
	ASSERT_TRUE( BPublish( *rig.m_pHost2, 2, k_nVersion2 ) );
	const auto start = std::chrono::steady_clock::now();
	const ProcessResult_t result = rig.Run();
	const auto elapsed = std::chrono::steady_clock::now() - start;
	EXPECT_EQ( result.m_nStatus, 0 ) << result.m_strStdout;
	EXPECT_EQ( rig.Tool(), ReleaseToolText( 2 ) );
	EXPECT_GE( elapsed, std::chrono::seconds( 3 ) );
	EXPECT_EQ( Statuses( RequestsThroughSentinelFor( *rig.m_pHost2, BinsPackage( 2 ).m_strFile ) ), std::vector< int >{ 200 } );
}

TEST( OnlineEndToEnd, AnOlderSignedManifestIsSkippedUnlessTheUpdateIsForced )
{
	std::unique_ptr< CTestContentHost > pHost;
	COnlineInstall install;
	SetUpSingleHost( pHost, install, 2, k_nVersion2, true );
	ASSERT_FALSE( ::testing::Test::HasFatalFailure() );
	// Rolled back to the first version, served as just modified.
	ASSERT_TRUE( BPublish( *pHost, 1, k_nVersion1 ) );
	ServeManifest( *pHost, BuildReleaseManifestText( k_nVersion1, Packages( 1 ) ), int64_t( time( nullptr ) ) );

	const ProcessResult_t unforced = install.Run( { "-nobootstrapperupdate" } );
	EXPECT_EQ( unforced.m_nStatus, 0 ) << unforced.m_strStdout << install.Stderr( unforced );
	EXPECT_TRUE( BContains( install.BootstrapLog( unforced ), "Download skipped: " ) );
	EXPECT_TRUE( RequestsThroughSentinelFor( *pHost, BinsPackage( 1 ).m_strFile ).empty() );
	EXPECT_EQ( ReadText( install.Path( "bin/tool" ) ), ReleaseToolText( 2 ) );

	// A forced download takes the older manifest (a beta backs out this way).
	const ProcessResult_t forced = install.Run( { "-nobootstrapperupdate", "-forcepackagedownload" } );
	EXPECT_EQ( forced.m_nStatus, 0 ) << forced.m_strStdout;
	EXPECT_EQ( ReadText( install.Path( "bin/tool" ) ), ReleaseToolText( 1 ) ) << forced.m_strStdout << install.BootstrapLog( forced );
	EXPECT_EQ( Statuses( RequestsThroughSentinelFor( *pHost, BinsPackage( 1 ).m_strFile ) ), std::vector< int >{ 200 } );
}

TEST( OnlineEndToEnd, AHostileZipInASignedManifestChangesNothing )
{
	const std::string strOutside = "outside_marker";
	CUtlBuffer buf;
	{
		CZipWriterBuffer zip;
		ASSERT_TRUE( zip.BInit( &buf ) );
		const std::string strText = "written outside";
		ASSERT_TRUE( zip.BAddBuffer( ( "../../" + strOutside ).c_str(), strText.data(), uint32_t( strText.size() ), 6 ) );
		ASSERT_TRUE( zip.BFinalize() );
	}
	std::vector< ReleasePackage_t > vecPackages = Packages( 1 );
	vecPackages[ 1 ] = MakeReleasePackage( "bins_linuxarm64",
		std::string( reinterpret_cast< const char * >( buf.Base() ), size_t( buf.TellPut() ) ), true );

	AttackRig_t rig;
	ASSERT_FALSE( ::testing::Test::HasFatalFailure() );
	const std::string strMarker = rig.m_Install.Inst() + "/../" + strOutside;
	ASSERT_TRUE( BWriteText( strMarker, "" ) );
	std::string strError;
	ASSERT_TRUE( BWriteRelease( rig.m_pHost1->ContentDir(), k_nVersion2, vecPackages, &strError ) ) << strError;
	const ProcessResult_t result = rig.Run();
	EXPECT_TRUE( BContains( rig.m_Install.BootstrapLog( result ), "Failed to unzip package" ) ) << rig.m_Install.BootstrapLog( result );
	EXPECT_EQ( ReadText( strMarker ), "" );
	EXPECT_EQ( rig.Tool(), ReleaseToolText( 1 ) );
	EXPECT_EQ( StubLines( result.m_strStdout, "run=" ), std::vector< std::string >{ "run=0 exit=0" } ) << result.m_strStdout;
	EXPECT_EQ( result.m_nStatus, 0 ) << result.m_strStdout;
}

// What an install tree holds, byte for byte (files, link texts, directories), its package folder left out.
std::map< std::string, std::string > InstallImage( const std::string &strInst )
{
	std::map< std::string, std::string > mapImage;
	std::error_code ec;
	for ( auto it = std::filesystem::recursive_directory_iterator( strInst, ec ); !ec && it != std::filesystem::recursive_directory_iterator();
		  it.increment( ec ) )
	{
		const std::string strRel = it->path().lexically_relative( strInst ).string();
		if ( strRel == "package" )
		{
			it.disable_recursion_pending();
			continue;
		}
		if ( it->is_symlink() )
			mapImage[ strRel ] = "link:" + std::filesystem::read_symlink( it->path() ).string();
		else if ( it->is_directory() )
			mapImage[ strRel ] = "dir";
		else if ( it->is_regular_file() )
			mapImage[ strRel ] = "file:" + ReadText( it->path().string() );
		else
			mapImage[ strRel ] = "other"; // a pipe is never opened: no one writes to it

	}
	return mapImage;
}

// Names in the install's package folder that only a download or an apply under way leaves.
std::vector< std::string > PackageLeftovers( const COnlineInstall &install )
{
	std::vector< std::string > vecFound;
	for ( const std::string &strName : install.PackageDirNames() )
	{
		if ( strName == "tmp" || ( strName.size() > 4 && strName.compare( strName.size() - 4, 4, ".tmp" ) == 0 ) )
			vecFound.push_back( strName );
	}
	return vecFound;
}

// The second content version with its bins package made of the entries given (after the changed tool).
std::vector< ReleasePackage_t > PackagesWithBinsOf( const std::function< bool( CZipWriterBuffer & ) > &fnAddEntries )
{
	CUtlBuffer buf;
	CZipWriterBuffer zip;
	const std::string strTool = ReleaseToolText( 2 );
	EXPECT_TRUE( zip.BInit( &buf ) && zip.BAddBuffer( "bin/tool", strTool.data(), uint32_t( strTool.size() ), 6 ) && fnAddEntries( zip )
				 && zip.BFinalize() );
	std::vector< ReleasePackage_t > vecPackages = Packages( 2 );
	vecPackages[ 1 ] = MakeReleasePackage( "bins_linuxarm64", std::string( reinterpret_cast< const char * >( buf.Base() ), size_t( buf.TellPut() ) ), true );
	return vecPackages;
}

TEST( OnlineEndToEnd, SignedPackagesWithCollidingPathsAreRefusedAtUnpack )
{
	struct Case_t
	{
		const char *m_pchName;
		std::function< bool( CZipWriterBuffer & ) > m_fnAddEntries;
		const char *m_pchRefusal;
	};
	const Case_t rgCases[] = {
		{ "directory then file", []( CZipWriterBuffer &zip ) { return zip.BAddDirectory( "bin/" ) && zip.BAddBuffer( "bin", "a file", 6, 6 ); },
			"Refused archive item 2 (bin): it is both a folder and a file" },
		{ "file then directory with a child",
			[]( CZipWriterBuffer &zip ) { return zip.BAddBuffer( "data", "a file", 6, 6 ) && zip.BAddBuffer( "data/child.txt", "a child", 7, 6 ); },
			"Refused archive item 2 (data/child.txt): it lies below the file data" },
		{ "link then an entry through it",
			[]( CZipWriterBuffer &zip ) { return zip.BAddSymlink( "lnk", "bin" ) && zip.BAddBuffer( "lnk/through.txt", "through", 7, 6 ); },
			"Refused archive item 2 (lnk/through.txt): it lies through the link lnk" },
		{ "an entry under package/",
			[]( CZipWriterBuffer &zip ) { return zip.BAddBuffer( "package/kestrel_cmd_linuxarm64.installed", "forged", 6, 6 ); },
			"Refused archive item 1 (package/kestrel_cmd_linuxarm64.installed): it lies in the updater's package folder" },
	};
	// One install for every case: each refusal must leave it as it was, and the next case's run is the
	// next start after it. Each case is a newer version, so the host's manifest counts as modified.
	AttackRig_t rig;
	ASSERT_FALSE( ::testing::Test::HasFatalFailure() );
	const std::map< std::string, std::string > imageBefore = InstallImage( rig.m_Install.Inst() );
	int64_t nVersion = k_nVersion2;
	for ( const Case_t &c : rgCases )
	{
		SCOPED_TRACE( c.m_pchName );
		std::string strError;
		ASSERT_TRUE( BWriteRelease( rig.m_pHost1->ContentDir(), ++nVersion, PackagesWithBinsOf( c.m_fnAddEntries ), &strError ) ) << strError;

		const ProcessResult_t result = rig.Run();
		EXPECT_EQ( result.m_nStatus, 0 ) << result.m_strStdout;
		EXPECT_EQ( StubLines( result.m_strStdout, "run=" ), std::vector< std::string >{ "run=0 exit=0" } ) << result.m_strStdout;
		const std::string strLog = rig.m_Install.BootstrapLog( result );
		EXPECT_TRUE( BContains( strLog, c.m_pchRefusal ) ) << strLog;
		EXPECT_TRUE( BContains( strLog, "Failed to unzip package" ) ) << strLog;
		EXPECT_TRUE( InstallImage( rig.m_Install.Inst() ) == imageBefore );
		EXPECT_EQ( PackageLeftovers( rig.m_Install ), std::vector< std::string >{} );
	}

	// A start with nothing newer to fetch, as the user makes it (the wrapper starts the bootstrapper
	// again after 42): the pending package is refused once more and the client launched once.
	const ProcessResult_t next = rig.m_Install.RunWrapper( {} );
	EXPECT_EQ( next.m_nStatus, 0 ) << next.m_strStdout;
	EXPECT_EQ( StubLines( next.m_strStdout, "run=" ), std::vector< std::string >{ "run=0 exit=0" } ) << next.m_strStdout;
	EXPECT_TRUE( BContains( rig.m_Install.BootstrapLog( next ), rgCases[ std::size( rgCases ) - 1 ].m_pchRefusal ) );
	EXPECT_TRUE( InstallImage( rig.m_Install.Inst() ) == imageBefore );
	EXPECT_EQ( PackageLeftovers( rig.m_Install ), std::vector< std::string >{} );
}

TEST( OnlineEndToEnd, AnInstallThatFailsItsCheckIsNeverLaunchedWhenItsUpdateCannotGoIn )
{
	AttackRig_t rig;
	ASSERT_FALSE( ::testing::Test::HasFatalFailure() );
	ASSERT_TRUE( BPublish( *rig.m_pHost1, 2, k_nVersion2 ) && BPublish( *rig.m_pHost2, 2, k_nVersion2 ) );
	ASSERT_TRUE( BWriteText( rig.m_Install.Path( "bin/tool" ), "#!" ) );

	// Every unpack fails, the repair's too: nothing may launch what is there.
	const ProcessResult_t failed = rig.m_Install.Run( { "-nobootstrapperupdate" }, { "KSTUB_EXIT=0", "KESTREL_TEST_FAULT=enospc:extract" } );
	EXPECT_EQ( failed.m_nStatus, 254 ) << failed.m_strStdout;
	EXPECT_EQ( StubLines( failed.m_strStdout ), std::vector< std::string >{} ) << failed.m_strStdout;
	EXPECT_EQ( CountLinesStartingWith( failed.m_strStdout, "[----] !!! Fatal Error: Duduzoziro could not apply its update" ), 1u )
		<< failed.m_strStdout;
	EXPECT_EQ( PackageLeftovers( rig.m_Install ), std::vector< std::string >{} );

	// The next start, with room, completes the update.
	const ProcessResult_t next = rig.Run();
	EXPECT_EQ( next.m_nStatus, 0 ) << next.m_strStdout;
	EXPECT_EQ( StubLines( next.m_strStdout, "run=" ), std::vector< std::string >{ "run=0 exit=0" } ) << next.m_strStdout;
	EXPECT_EQ( rig.Tool(), ReleaseToolText( 2 ) );
}

// The install directory moved onto a tmpfs of this process's own mount namespace (it goes with the
// process), whose room the test sets. Needs root.
class CSmallInstallFileSystem
{
public:
	CSmallInstallFileSystem() = default;
	CSmallInstallFileSystem( const CSmallInstallFileSystem & ) = delete;
	CSmallInstallFileSystem &operator=( const CSmallInstallFileSystem & ) = delete;
	~CSmallInstallFileSystem()
	{
		if ( !m_strDir.empty() )
			umount2( m_strDir.c_str(), MNT_DETACH );
	}

	// Empty when this process may mount one; otherwise why not.
	static std::string WhyNotAllowed() { return geteuid() == 0 ? "" : "a tmpfs of the test's own needs root"; }
	// Empty once the directory's contents are on the tmpfs; otherwise why they cannot be.
	std::string Mount( const std::string &strDir )
	{
		const std::string strAside = strDir + ".aside";
		if ( rename( strDir.c_str(), strAside.c_str() ) != 0 || mkdir( strDir.c_str(), 0755 ) != 0 )
			return std::string( "the install cannot be moved aside: " ) + strerror( errno );
		if ( const std::string strWhy = MountPrivateTmpfs( strDir, k_szRoomOptions ); !strWhy.empty() )
		{
			rmdir( strDir.c_str() );
			rename( strAside.c_str(), strDir.c_str() );
			return strWhy;
		}
		m_strDir = strDir;
		if ( std::system( ( "cp -a '" + strAside + "/.' '" + strDir + "/' && rm -rf '" + strAside + "'" ).c_str() ) != 0 )
			return "the install cannot be copied onto the tmpfs";
		return "";
	}

	// Leaves cubFree bytes beyond what the tree holds now.
	bool BLeaveFree( uint64_t cubFree ) const
	{
		struct statvfs st = {};
		if ( statvfs( m_strDir.c_str(), &st ) != 0 )
			return false;
		const uint64_t cubUsed = uint64_t( st.f_blocks - st.f_bfree ) * st.f_frsize;
		return mount( nullptr, m_strDir.c_str(), nullptr, MS_REMOUNT, ( "mode=0755,size=" + std::to_string( cubUsed + cubFree ) ).c_str() ) == 0;
	}
	bool BFreeRoom() const { return mount( nullptr, m_strDir.c_str(), nullptr, MS_REMOUNT, k_szRoomOptions ) == 0; }

private:
	static constexpr char k_szRoomOptions[] = "mode=0755,size=1024m";
	std::string m_strDir;
};

// The second content version and a package of a large new file (incompressible), for an update
// larger than the room a test leaves.
constexpr size_t k_cubLargeFile = 2 << 20;
const std::vector< ReleasePackage_t > &LargeUpdate()
{
	static const std::vector< ReleasePackage_t > s_vecPackages = []
	{
		std::string strLarge( k_cubLargeFile, '\0' );
		std::mt19937 rng( 80 );
		for ( char &ch : strLarge )
			ch = char( rng() );
		CUtlBuffer buf;
		CZipWriterBuffer zip;
		EXPECT_TRUE( zip.BInit( &buf ) && zip.BAddBuffer( "data/large.bin", strLarge.data(), uint32_t( strLarge.size() ), 6 ) && zip.BFinalize() );
		std::vector< ReleasePackage_t > vecPackages = Packages( 2 );
		vecPackages.push_back(
			MakeReleasePackage( "large_linuxarm64", std::string( reinterpret_cast< const char * >( buf.Base() ), size_t( buf.TellPut() ) ), true ) );
		return vecPackages;
	}();
	return s_vecPackages;
}

// Where an update that does not fit runs out of room: while its packages download, or (they are there
// already) while they unpack.
struct OutOfRoomPhase_t
{
	bool m_bPackagesCached;
	const char *m_pchFault; // the file layer's fault seam making the same failure
	uint64_t m_cubFree;     // the room a small file system leaves, or the file-size limit
	const char *m_pchLogged; // a pattern of the bootstrap log
};
const OutOfRoomPhase_t k_OutOfRoomDownloading = { false, "KESTREL_TEST_FAULT=enospc:write", k_cubLargeFile / 2,
	"Saving package \\([a-z0-9_]+\\) failed: /[^ ]+/package/[^ ]+: No space left on device \\(errno 28\\)" };
const OutOfRoomPhase_t k_OutOfRoomUnpacking = { true, "KESTREL_TEST_FAULT=enospc:extract", k_cubLargeFile / 8,
	"Failed to unzip item [0-9]+ \\([^)]+\\): No space left on device" };
// A file-size limit (ulimit -f) below the large package: its save fails as a write past the limit does.
const OutOfRoomPhase_t k_FileSizeLimitDownloading = { false, nullptr, k_cubLargeFile / 2,
	"Saving package \\([a-z0-9_]+\\) failed: /[^ ]+/package/[^ ]+: File too large \\(errno 27\\)" };

// What stops the update: the file layer's fault seam, a small file system, or a file-size limit on the
// start.
enum class EOutOfRoom
{
	Seam,
	SmallFileSystem,
	FileSizeLimit,
};

// The update runs out of room on a small tmpfs, or through the fault seam: the error is named, nothing
// is left behind, no host is asked twice and the old install launches; with room again the next start
// completes the update.
void UpdateLargerThanTheFreeSpace( const OutOfRoomPhase_t &phase, EOutOfRoom eOutOfRoom )
{
	const bool bSmallFileSystem = eOutOfRoom == EOutOfRoom::SmallFileSystem;
	if ( bSmallFileSystem && !CSmallInstallFileSystem::WhyNotAllowed().empty() )
		GTEST_SKIP() << CSmallInstallFileSystem::WhyNotAllowed();
	AttackRig_t rig;
	ASSERT_FALSE( ::testing::Test::HasFatalFailure() );
	std::string strError;
	for ( CTestContentHost *pHost : { rig.m_pHost1.get(), rig.m_pHost2.get() } )
		ASSERT_TRUE( BWriteRelease( pHost->ContentDir(), k_nVersion2, LargeUpdate(), &strError ) ) << strError;
	if ( phase.m_bPackagesCached )
	{
		for ( const ReleasePackage_t &package : LargeUpdate() )
			ASSERT_TRUE( BWriteText( rig.m_Install.Path( "package/" + package.m_strFile ), package.m_strBytes ) );
	}
	const size_t cHost1Before = PackageRequestsThroughSentinel( *rig.m_pHost1 ).size();
	const size_t cHost2Before = PackageRequestsThroughSentinel( *rig.m_pHost2 ).size();
	CSmallInstallFileSystem small;
	std::vector< std::string > vecEnv = { "KSTUB_EXIT=0", "KESTREL_TEST_FREE_BYTES=" + std::to_string( 1ull << 40 ) };
	if ( bSmallFileSystem )
	{
		const std::string strWhy = small.Mount( rig.m_Install.Inst() );
		if ( !strWhy.empty() )
			GTEST_SKIP() << strWhy;
		ASSERT_TRUE( small.BLeaveFree( phase.m_cubFree ) ) << strerror( errno );
	}
	else if ( eOutOfRoom == EOutOfRoom::Seam )
	{
		vecEnv.push_back( phase.m_pchFault );
	}
	const std::map< std::string, std::string > imageBefore = InstallImage( rig.m_Install.Inst() );

	const ProcessResult_t result = eOutOfRoom == EOutOfRoom::FileSizeLimit
		? rig.m_Install.RunWithFileSizeLimit( phase.m_cubFree, { "-nobootstrapperupdate" }, vecEnv )
		: rig.m_Install.Run( { "-nobootstrapperupdate" }, vecEnv );
	EXPECT_EQ( result.m_nStatus, 0 ) << result.m_strStdout;
	EXPECT_EQ( StubLines( result.m_strStdout, "run=" ), std::vector< std::string >{ "run=0 exit=0" } ) << result.m_strStdout;
	const std::string strLog = rig.m_Install.BootstrapLog( result );
	EXPECT_TRUE( std::regex_search( strLog, std::regex( phase.m_pchLogged ) ) ) << strLog;
	EXPECT_FALSE( BContains( strLog, "checksum mismatch" ) ) << strLog;
	EXPECT_TRUE( InstallImage( rig.m_Install.Inst() ) == imageBefore );
	EXPECT_EQ( PackageLeftovers( rig.m_Install ), std::vector< std::string >{} );
	// At most one request a package, all to the first host: the disk is this machine's, not a host's.
	const std::vector< CTestContentHost::Request_t > vecHost1 = PackageRequestsThroughSentinel( *rig.m_pHost1 );
	std::set< std::string > setAsked;
	for ( size_t i = cHost1Before; i < vecHost1.size(); ++i )
		EXPECT_TRUE( setAsked.insert( vecHost1[ i ].Path() ).second ) << vecHost1[ i ].m_strURI;
	EXPECT_EQ( setAsked.empty(), phase.m_bPackagesCached );
	EXPECT_EQ( PackageRequestsThroughSentinel( *rig.m_pHost2 ).size(), cHost2Before );

	// With room again.
	if ( bSmallFileSystem )
	{
		ASSERT_TRUE( small.BFreeRoom() ) << strerror( errno );
	}
	vecEnv.resize( 2 );
	const ProcessResult_t next = rig.m_Install.Run( { "-nobootstrapperupdate" }, vecEnv );
	EXPECT_EQ( next.m_nStatus, 0 ) << next.m_strStdout;
	EXPECT_EQ( StubLines( next.m_strStdout, "run=" ), std::vector< std::string >{ "run=0 exit=0" } ) << next.m_strStdout;
	EXPECT_EQ( rig.Tool(), ReleaseToolText( 2 ) ) << rig.m_Install.BootstrapLog( next );
	EXPECT_EQ( ReadText( rig.m_Install.Path( "data/large.bin" ) ).size(), k_cubLargeFile );
	EXPECT_EQ( PackageLeftovers( rig.m_Install ), std::vector< std::string >{} );
}

TEST( OnlineEndToEnd, AnUpdateLargerThanTheFreeSpaceOfASmallFileSystemWhileDownloading )
{
	UpdateLargerThanTheFreeSpace( k_OutOfRoomDownloading, EOutOfRoom::SmallFileSystem );
}

TEST( OnlineEndToEnd, AnUpdateLargerThanTheFreeSpaceOfASmallFileSystemWhileUnpacking )
{
	UpdateLargerThanTheFreeSpace( k_OutOfRoomUnpacking, EOutOfRoom::SmallFileSystem );
}

TEST( OnlineEndToEnd, AnUpdateWhoseWritesTheSeamFailsWhileDownloading )
{
	UpdateLargerThanTheFreeSpace( k_OutOfRoomDownloading, EOutOfRoom::Seam );
}

TEST( OnlineEndToEnd, AnUpdateWhoseWritesTheSeamFailsWhileUnpacking )
{
	UpdateLargerThanTheFreeSpace( k_OutOfRoomUnpacking, EOutOfRoom::Seam );
}

// Past the limit the kernel's signal would end the start unheard; the write must fail instead.
TEST( OnlineEndToEnd, AnUpdateLargerThanTheStartsFileSizeLimitWhileDownloading )
{
	UpdateLargerThanTheFreeSpace( k_FileSizeLimitDownloading, EOutOfRoom::FileSizeLimit );
}

// The owners of everything below strDir (links themselves, not their targets).
std::set< uid_t > Owners( const std::string &strDir )
{
	std::set< uid_t > setOwners;
	std::error_code ec;
	for ( auto it = std::filesystem::recursive_directory_iterator( strDir, ec ); !ec && it != std::filesystem::recursive_directory_iterator();
		  it.increment( ec ) )
	{
		struct stat st = {};
		if ( lstat( it->path().c_str(), &st ) == 0 )
			setOwners.insert( st.st_uid );
	}
	return setOwners;
}

TEST( OnlineEndToEnd, AnInstallEndsOwnedByItsOwnerWhoeverRunsIt )
{
	if ( geteuid() != 0 )
		GTEST_SKIP() << "runs as root and as nobody";
	constexpr uid_t k_uidNobody = 65534;
	struct Case_t
	{
		const char *m_pchName;
		uid_t m_uidOwner; // of the install and the home directory
		bool m_bRunAsNobody;
	};
	const Case_t rgCases[] = {
		{ "root runs root's install", 0, false },
		{ "nobody runs nobody's install", k_uidNobody, true },
		// The bootstrapper leaves root for the install's owner before it changes anything.
		{ "root runs nobody's install", k_uidNobody, false },
	};
	std::unique_ptr< CTestContentHost > pHost = StartHost();
	ASSERT_TRUE( BPublish( *pHost, 1, k_nVersion1 ) );
	for ( const Case_t &c : rgCases )
	{
		SCOPED_TRACE( c.m_pchName );
		COnlineInstall install;
		ASSERT_TRUE( install.BReady() );
		install.UseHosts( { pHost.get() } );
		if ( c.m_uidOwner != 0 )
		{
			ASSERT_EQ( chmod( install.Root().c_str(), 0755 ), 0 );
			const std::string strChown = "chown -R " + std::to_string( c.m_uidOwner ) + ":" + std::to_string( c.m_uidOwner ) + " '" + install.Root() + "'";
			ASSERT_EQ( std::system( strChown.c_str() ), 0 );
		}
		const ProcessResult_t result = c.m_bRunAsNobody ? install.RunAsNobody( { "-nobootstrapperupdate" } ) : install.Run( { "-nobootstrapperupdate" } );
		EXPECT_EQ( result.m_nStatus, 0 ) << result.m_strStdout << install.Stderr( result );
		EXPECT_EQ( ReadText( install.Path( "bin/tool" ) ), ReleaseToolText( 1 ) );
		const std::string strUid = std::to_string( c.m_uidOwner );
		EXPECT_EQ( StubLines( result.m_strStdout, "uid=" ), std::vector< std::string >{ "uid=" + strUid + " euid=" + strUid + " suid=" + strUid } )
			<< result.m_strStdout;
		EXPECT_EQ( Owners( install.Inst() ), std::set< uid_t >{ c.m_uidOwner } );
	}
}

TEST( OnlineEndToEnd, AnUpdateStagedByAUserIsAppliedByRoot )
{
	if ( geteuid() != 0 )
		GTEST_SKIP() << "runs as root and as nobody";
	std::unique_ptr< CTestContentHost > pHost;
	COnlineInstall install;
	SetUpSingleHost( pHost, install, 1, k_nVersion1, true );
	ASSERT_FALSE( ::testing::Test::HasFatalFailure() );
	ASSERT_TRUE( BPublish( *pHost, 2, k_nVersion2 ) );
	// Root owns the install; nobody may only reach it and owns the home directory, where the client
	// made its per-user directory.
	const std::string strStaged = install.Home() + "/.kestrel/kestrel/package";
	ASSERT_TRUE( std::filesystem::create_directories( install.Home() + "/.kestrel/kestrel" ) );
	ASSERT_EQ( chmod( install.Root().c_str(), 0755 ), 0 );
	ASSERT_EQ( std::system( ( "chown -R 65534:65534 '" + install.Home() + "'" ).c_str() ), 0 );

	// Nobody cannot write the install: the update lands in nobody's package directory and v1 runs.
	const ProcessResult_t staged = install.RunAsNobody( {} );
	EXPECT_EQ( staged.m_nStatus, 0 ) << staged.m_strStdout << install.Stderr( staged );
	EXPECT_EQ( StubLines( staged.m_strStdout, "run=" ), std::vector< std::string >{ "run=0 exit=0" } ) << staged.m_strStdout;
	EXPECT_EQ( StubLines( staged.m_strStdout, "uid=" ), std::vector< std::string >{ "uid=65534 euid=65534 suid=65534" } );
	EXPECT_EQ( ReadText( install.Path( "bin/tool" ) ), ReleaseToolText( 1 ) );
	EXPECT_TRUE( ReadText( strStaged + "/" + BinsPackage( 2 ).m_strFile ) == BinsPackage( 2 ).m_strBytes ) << strStaged;
	EXPECT_FALSE( std::filesystem::exists( install.Path( "package/" + BinsPackage( 2 ).m_strFile ) ) );
	EXPECT_EQ( Owners( install.Inst() ), std::set< uid_t >{ 0 } );

	// Root copies the staged update in, applies it and asks to be started again; the restart runs v2.
	const ProcessResult_t applied = install.Run( { "-installupdate", strStaged } );
	EXPECT_EQ( applied.m_nStatus, 42 ) << applied.m_strStdout << install.Stderr( applied );
	EXPECT_EQ( ReadText( install.Path( "bin/tool" ) ), ReleaseToolText( 2 ) );
	EXPECT_TRUE( ReadText( install.Path( "package/" + BinsPackage( 2 ).m_strFile ) ) == BinsPackage( 2 ).m_strBytes );
	const ProcessResult_t rerun = install.Run( {} );
	EXPECT_EQ( rerun.m_nStatus, 0 ) << rerun.m_strStdout << install.Stderr( rerun );
	EXPECT_EQ( StubLines( rerun.m_strStdout, "run=" ), std::vector< std::string >{ "run=0 exit=0" } ) << rerun.m_strStdout;
	EXPECT_EQ( ReadText( install.Path( "bin/tool" ) ), ReleaseToolText( 2 ) );
	EXPECT_EQ( Owners( install.Inst() ), std::set< uid_t >{ 0 } );
}

// A content host over HTTPS (HTTP/2 offered) with a certificate of the test PKI, logging
// "$status $server_protocol" per request. The file of a rule's name is served with the rule's nginx
// directives added (or instead, for a "return").
class CHTTPSContentHost
{
public:
	bool BStart( const std::string &strLeaf, const std::string &strContentDir, const std::vector< std::pair< std::string, std::string > > &vecRules = {} )
	{
		const CTLSTestPKI &pki = CTLSTestPKI::Get();
		if ( !pki.BValid() )
			return false;
		return m_nginx.BStart( 1, "$status $server_protocol",
			[ & ]( const std::vector< int > &vecPorts )
			{
				std::ostringstream conf;
				conf << "  server {\n    listen 127.0.0.1:" << vecPorts[ 0 ] << " ssl http2;\n    ssl_certificate " << pki.Path( strLeaf + ".pem" )
					 << ";\n    ssl_certificate_key " << pki.Path( strLeaf + ".key" ) << ";\n";
				for ( const auto &[ strName, strDirectives ] : vecRules )
					conf << "    location = /client/" << strName << " { alias " << strContentDir << "/" << strName << "; " << strDirectives << " }\n";
				conf << "    location /client/ { alias " << strContentDir << "/; }\n  }\n";
				return conf.str();
			},
			false );
	}
	std::string HostAndPort() const { return "127.0.0.1:" + std::to_string( m_nginx.Port( 0 ) ); }
	// The access log's lines of every request made so far (see CTestNginxProcess::AccessLogThroughSentinel).
	std::vector< std::string > AccessLogThroughSentinel() const { return m_nginx.AccessLogThroughSentinel(); }

private:
	CTestNginxProcess m_nginx;
};

TEST( OnlineEndToEnd, HTTPSHostsFromTheCacheAreCheckedAgainstTheTestCA )
{
	// The configured host fails; the cache lists a host whose certificate for 127.0.0.1 another CA
	// signed, then a good one.
	const CTLSTestPKI &pki = CTLSTestPKI::Get();
	ASSERT_TRUE( pki.BValid() );
	ASSERT_TRUE( pki.BMakeCertificate( "otherlocalhost", "/O=Kestrel Tests/CN=localhost", "otherca", "DNS:localhost,IP:127.0.0.1", false ) );
	std::unique_ptr< CTestContentHost > pBroken = std::make_unique< CTestContentHost >();
	pBroken->SetRuleForAll( "return 500;" );
	ASSERT_TRUE( pBroken->BStart() );
	std::unique_ptr< CTestContentHost > pContent = StartHost();
	ASSERT_TRUE( BPublish( *pContent, 1, k_nVersion1 ) );
	CHTTPSContentHost untrusted, trusted;
	ASSERT_TRUE( untrusted.BStart( "otherlocalhost", pContent->ContentDir() ) );
	ASSERT_TRUE( trusted.BStart( "localhost", pContent->ContentDir() ) );

	struct Case_t
	{
		const char *m_pchHTTP2; // KESTREL_TEST_HTTP2
		const char *m_pchLogLine;
	};
	const Case_t rgCases[] = { { "", "200 HTTP/1.1" }, { "1", "200 HTTP/2.0" } };
	for ( const Case_t &c : rgCases )
	{
		SCOPED_TRACE( std::string( "KESTREL_TEST_HTTP2=" ) + c.m_pchHTTP2 );
		const size_t cTrustedBefore = trusted.AccessLogThroughSentinel().size();
		COnlineInstall install;
		ASSERT_TRUE( install.BReady() );
		ASSERT_TRUE( BWriteText( install.Path( "kestrel.cfg" ), "ClientDownloadHost=" + pBroken->HostAndPort() + "\n" ) );
		HostsCacheFile_t file;
		file.m_vecHosts.push_back( HostsCacheHost_t( untrusted.HostAndPort() ).HTTPS().Weight( 90 ) );
		file.m_vecHosts.push_back( HostsCacheHost_t( trusted.HostAndPort() ).HTTPS().Weight( 80 ) );
		std::string strError;
		ASSERT_TRUE( BWriteContentHostsCache( install.Inst(), EUniverse( 1 ), EUniverse( 1 ), file, &strError ) ) << strError;

		const ProcessResult_t result = install.Run( { "-nobootstrapperupdate" },
			{ "KSTUB_EXIT=0", "KESTREL_TEST_CA_FILE=" + pki.Path( "ca.pem" ), std::string( "KESTREL_TEST_HTTP2=" ) + c.m_pchHTTP2 } );
		EXPECT_EQ( result.m_nStatus, 0 ) << result.m_strStdout << install.Stderr( result );
		EXPECT_EQ( ReadText( install.Path( "bin/tool" ) ), ReleaseToolText( 1 ) );
		// The host of the other CA never got as far as a request.
		EXPECT_EQ( untrusted.AccessLogThroughSentinel(), std::vector< std::string >{} );
		const std::vector< std::string > vecTrusted = trusted.AccessLogThroughSentinel();
		ASSERT_GE( vecTrusted.size(), cTrustedBefore );
		const std::vector< std::string > vecRun( vecTrusted.begin() + std::ptrdiff_t( cTrustedBefore ), vecTrusted.end() );
		EXPECT_EQ( vecRun, std::vector< std::string >( 3, c.m_pchLogLine ) );
	}
}

TEST( OnlineEndToEnd, ALoneHostThatBreaksHTTP2IsGivenUpAtOnceAndTheInstalledClientRuns )
{
	// An installed first version whose signed hosts list names one host, a scripted HTTP/2 peer that
	// breaks each session it opens and keeps the connection open. The run gives the update up at once,
	// naming why, and starts the installed client: the manifest step's 8 s limit is never reached.
	const CTLSTestPKI &pki = CTLSTestPKI::Get();
	ASSERT_TRUE( pki.BValid() );
	std::unique_ptr< CTestContentHost > pHost;
	COnlineInstall install;
	SetUpSingleHost( pHost, install, 1, k_nVersion1, true );
	ASSERT_FALSE( ::testing::Test::HasFatalFailure() );
	ASSERT_TRUE( BWriteText( install.Path( "kestrel.cfg" ), "" ) );
	for ( const H2Misbehaviour_t &c : k_rgH2Misbehaviours )
	{
		SCOPED_TRACE( c.m_pchName );
		CTestH2Peer hostile;
		ASSERT_TRUE( hostile.BStart( { "--misbehave", c.m_pchName } ) ) << hostile.Output();
		const std::string strHostile = "127.0.0.1:" + std::to_string( hostile.Port() );
		HostsCacheFile_t file;
		file.m_vecHosts.push_back( HostsCacheHost_t( strHostile ).HTTPS().Weight( 90 ) );
		std::string strError;
		ASSERT_TRUE( BWriteContentHostsCache( install.Inst(), EUniverse( 1 ), EUniverse( 1 ), file, &strError ) ) << strError;
		const auto start = std::chrono::steady_clock::now();
		const ProcessResult_t result = install.Run( { "-nobootstrapperupdate" },
			{ "KSTUB_EXIT=0", "KESTREL_TEST_CA_FILE=" + pki.Path( "ca.pem" ), "KESTREL_TEST_HTTP2=1" } );
		const auto elapsed = std::chrono::steady_clock::now() - start;
		EXPECT_EQ( result.m_nStatus, 0 ) << result.m_strStdout << install.Stderr( result );
		EXPECT_EQ( StubLines( result.m_strStdout, "run=" ), std::vector< std::string >{ "run=0 exit=0" } ) << result.m_strStdout;
		EXPECT_EQ( ReadText( install.Path( "bin/tool" ) ), ReleaseToolText( 1 ) );
		// The log tells whether the 8 s limit was reached; the clock only rules out a wait for a longer
		// time-out (a connection's 60 s), so that a loaded machine's slow start is no failure.
		EXPECT_LT( elapsed, std::chrono::seconds( 40 ) );
		const std::string strLog = install.BootstrapLog( result );
		// The log of every run so far: this one's line is the one naming this host's port.
		const size_t iCause = strLog.find( "the HTTP/2 session with " + strHostile + " ended: " );
		ASSERT_NE( iCause, std::string::npos ) << strLog;
		const size_t iLine = strLog.rfind( '\n', iCause ) + 1;
		EXPECT_TRUE( BContains( strLog.substr( iLine, iCause - iLine ), "Download failed: " ) ) << strLog;
		EXPECT_TRUE( BContains( strLog.substr( iCause, strLog.find( '\n', iCause ) - iCause ), c.m_pchCause ) ) << strLog;
		EXPECT_FALSE( BContains( strLog, "time limit of" ) ) << strLog;
		hostile.Drain();
	}
}

TEST( OnlineEndToEnd, AManifestInflatingPastItsLimitIsRefusedWithinItsMemory )
{
	// The configured host refuses the connection; then comes a host whose manifest is served as a gzip
	// body of 200 MiB (about 200 KB sent), then the cache's good one. The run that meets it holds no more
	// memory than the manifest limit and a few MiB over a run whose second host answers 404, where
	// taking it whole cost twice its inflated size; the log names the limit, and the refused connect.
	constexpr uint64_t k_cubManifestLimit = 16u << 20;
	constexpr uint64_t k_cubSlack = 4u << 20;
	const CTLSTestPKI &pki = CTLSTestPKI::Get();
	ASSERT_TRUE( pki.BValid() );
	std::unique_ptr< CTestContentHost > pContent = StartHost();
	ASSERT_TRUE( BPublish( *pContent, 1, k_nVersion1 ) );
	CScratchDir bombDir;
	ASSERT_TRUE( bombDir.IsValid() );
	ASSERT_TRUE( BWriteText( bombDir.Path( k_szManifestName ), GzipOfZeros( 200u << 20 ) ) );
	CHTTPSContentHost bomb, missing, good;
	ASSERT_TRUE( bomb.BStart( "localhost", bombDir.Path( "" ), { { k_szManifestName, "add_header Content-Encoding gzip;" } } ) );
	ASSERT_TRUE( missing.BStart( "localhost", bombDir.Path( "" ), { { k_szManifestName, "return 404;" } } ) );
	ASSERT_TRUE( good.BStart( "localhost", pContent->ContentDir() ) );

	for ( const char *pchHTTP2 : { "", "1" } )
	{
		SCOPED_TRACE( std::string( "KESTREL_TEST_HTTP2=" ) + pchHTTP2 );
		uint64_t rgcubPeak[ 2 ] = {};
		for ( const CHTTPSContentHost *pSecond : { &missing, &bomb } )
		{
			const bool bBomb = pSecond == &bomb;
			SCOPED_TRACE( bBomb ? "the gzip body" : "404" );
			COnlineInstall install;
			ASSERT_TRUE( install.BReady() );
			ASSERT_TRUE( BWriteText( install.Path( "kestrel.cfg" ), "ClientDownloadHost=127.0.0.1:1\n" ) );
			HostsCacheFile_t file;
			file.m_vecHosts.push_back( HostsCacheHost_t( good.HostAndPort() ).HTTPS() );
			std::string strError;
			ASSERT_TRUE( BWriteContentHostsCache( install.Inst(), EUniverse( 1 ), EUniverse( 1 ), file, &strError ) ) << strError;

			// The command line's host comes after the configured one and before the cache's.
			const ProcessResult_t result = install.Run( { "-nobootstrapperupdate", "-overridepackageurl", "https://" + pSecond->HostAndPort() + "/client" },
				{ "KSTUB_EXIT=0", "KESTREL_TEST_CA_FILE=" + pki.Path( "ca.pem" ), std::string( "KESTREL_TEST_HTTP2=" ) + pchHTTP2 } );
			EXPECT_EQ( result.m_nStatus, 0 ) << result.m_strStdout << install.Stderr( result );
			EXPECT_EQ( ReadText( install.Path( "bin/tool" ) ), ReleaseToolText( 1 ) );
			rgcubPeak[ bBomb ] = result.m_cubPeakRSS;
			const std::string strLog = install.BootstrapLog( result );
			EXPECT_TRUE( BContains( strLog, "Download failed: connection refused by 127.0.0.1:1 (127.0.0.1:1/client/" + std::string( k_szManifestName ) + ")" ) )
				<< strLog;
			if ( bBomb )
			{
				EXPECT_TRUE( BContains( strLog, "Download failed: answer with status 200 refused: the response body is over the request's limit of 16777216 bytes ("
													+ bomb.HostAndPort() + "/client/" + k_szManifestName + ")" ) )
					<< strLog;
			}
		}
		EXPECT_GT( rgcubPeak[ 0 ], 0u );
		EXPECT_LE( rgcubPeak[ 1 ], rgcubPeak[ 0 ] + k_cubManifestLimit + k_cubSlack )
			<< "peak " << ( rgcubPeak[ 1 ] >> 20 ) << " MiB against " << ( rgcubPeak[ 0 ] >> 20 ) << " MiB";
	}
}

} // namespace

namespace
{

// ---- Several starts on one install at once

// The bootstrapper's line while it waits for another start.
constexpr char k_szWaitingForOtherStart[] = "[----] Another start is updating this installation: waiting for it to finish...";
constexpr char k_szSkippedCheck[] =
	"Another start is updating this installation: this check changes nothing; the next one runs as usual";

bool BWaitForFile( const std::string &strPath, int cSeconds = 60 )
{
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds( cSeconds );
	while ( access( strPath.c_str(), F_OK ) != 0 )
	{
		if ( std::chrono::steady_clock::now() > deadline )
			return false;
		std::this_thread::sleep_for( std::chrono::milliseconds( 5 ) );
	}
	return true;
}

// Whether the process holds the install's lock, as the kernel lists the locks (flock).
bool BHoldsInstallLock( pid_t pid, const std::string &strInst )
{
	struct stat st = {};
	if ( stat( ( strInst + "/" + k_szInstallLockFileName ).c_str(), &st ) != 0 )
		return false;
	std::ifstream locks( "/proc/locks" );
	const std::string strInode = ":" + std::to_string( st.st_ino );
	for ( std::string strLine; std::getline( locks, strLine ); )
	{
		std::istringstream fields( strLine );
		std::string strNumber, strKind, strMode, strAccess, strPid, strFile;
		fields >> strNumber >> strKind >> strMode >> strAccess >> strPid >> strFile;
		if ( strKind == "FLOCK" && strPid == std::to_string( pid ) && strFile.size() > strInode.size()
			 && strFile.compare( strFile.size() - strInode.size(), strInode.size(), strInode ) == 0 )
			return true;
	}
	return false;
}

// Stops a start (a child of this process) at a moment it holds the install's lock. It runs freely while
// it does not hold it yet, so that a slow machine (a sanitizer build under load) gives it all the time
// it needs to get there; once the kernel lists its lock it is stopped and looked at again, and let go on
// if it let go of the lock meanwhile.
bool BStopWhileHoldingTheInstall( const CInstallCopy::CStarted &start, const std::string &strInst )
{
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds( 180 );
	while ( std::chrono::steady_clock::now() < deadline )
	{
		if ( !BHoldsInstallLock( start.Pid(), strInst ) )
		{
			// Ended without being caught holding it (left for its Wait to collect).
			siginfo_t info = {};
			if ( waitid( P_PID, id_t( start.Pid() ), &info, WEXITED | WNOHANG | WNOWAIT ) != 0 || info.si_pid != 0 )
				return false;
			std::this_thread::sleep_for( std::chrono::milliseconds( 1 ) );
			continue;
		}
		int nStatus = 0;
		if ( kill( start.Pid(), SIGSTOP ) != 0 || waitpid( start.Pid(), &nStatus, WUNTRACED ) != start.Pid() || !WIFSTOPPED( nStatus ) )
			return false;
		if ( BHoldsInstallLock( start.Pid(), strInst ) )
			return true;
		kill( start.Pid(), SIGCONT );
	}
	return false;
}

// Installs of the first version from a host that now offers the second, and what a clean update to the
// second leaves: one more install from the same host, updated alone.
class CTwoVersionsRig
{
public:
	void SetUp( size_t cInstalls )
	{
		m_pHost = StartHost();
		ASSERT_TRUE( BPublish( *m_pHost, 1, k_nVersion1 ) );
		m_vecInstalls.resize( cInstalls );
		for ( std::unique_ptr< COnlineInstall > *pInstall : AllInstalls() )
		{
			*pInstall = std::make_unique< COnlineInstall >();
			ASSERT_TRUE( ( *pInstall )->BReady() );
			( *pInstall )->UseHosts( { m_pHost.get() } );
			( *pInstall )->Install();
			ASSERT_FALSE( ::testing::Test::HasFatalFailure() );
		}
		ASSERT_TRUE( BPublish( *m_pHost, 2, k_nVersion2 ) );
		const ProcessResult_t clean = m_pClean->RunWrapper( {} );
		ASSERT_EQ( clean.m_nStatus, 0 ) << clean.m_strStdout;
		ASSERT_EQ( ReadText( m_pClean->Path( "bin/tool" ) ), ReleaseToolText( 2 ) );
	}

	const COnlineInstall &Install( size_t i ) const { return *m_vecInstalls.at( i ); }

	// The surviving start ended well with the client of the second version, once.
	void ExpectUpdatedLaunch( const ProcessResult_t &result ) const
	{
		EXPECT_EQ( result.m_nStatus, 0 ) << result.m_strStdout;
		EXPECT_EQ( StubLines( result.m_strStdout, "version=" ), std::vector< std::string >{ "version=" + std::to_string( k_nVersion2 ) } )
			<< result.m_strStdout;
		EXPECT_EQ( StubLines( result.m_strStdout, "run=" ).size(), 1u ) << result.m_strStdout;
		EXPECT_FALSE( BContains( result.m_strStdout, "can't write to its install dir" ) ) << result.m_strStdout;
	}
	// The install is what the clean update left, with nothing stray in it or in its package folder.
	void ExpectCleanUpdate( size_t i ) const
	{
		EXPECT_TRUE( InstallImage( Install( i ).Inst() ) == InstallImage( m_pClean->Inst() ) );
		EXPECT_EQ( Install( i ).PackageDirNames(), m_pClean->PackageDirNames() );
		EXPECT_EQ( PackageLeftovers( Install( i ) ), std::vector< std::string >{} );
	}

private:
	std::vector< std::unique_ptr< COnlineInstall > * > AllInstalls()
	{
		std::vector< std::unique_ptr< COnlineInstall > * > vecAll = { &m_pClean };
		for ( std::unique_ptr< COnlineInstall > &pInstall : m_vecInstalls )
			vecAll.push_back( &pInstall );
		return vecAll;
	}

	std::unique_ptr< CTestContentHost > m_pHost;
	std::unique_ptr< COnlineInstall > m_pClean;
	std::vector< std::unique_ptr< COnlineInstall > > m_vecInstalls;
};

TEST( ConcurrentStarts, StartsAtOnceOrMomentsApartEachLaunchTheUpdatedClientOverACleanUpdate )
{
	struct Case_t
	{
		int m_cStarts;
		int m_nApartMs;
	};
	// As root every start is an elevated one: each probes the install for writing too.
	const Case_t rgCases[] = { { 2, 0 }, { 2, 200 }, { 3, 0 } };
	CTwoVersionsRig rig;
	rig.SetUp( std::size( rgCases ) );
	ASSERT_FALSE( ::testing::Test::HasFatalFailure() );
	for ( size_t iCase = 0; iCase < std::size( rgCases ); ++iCase )
	{
		const Case_t &c = rgCases[ iCase ];
		SCOPED_TRACE( std::to_string( c.m_cStarts ) + " starts " + std::to_string( c.m_nApartMs ) + " ms apart" );
		std::vector< std::unique_ptr< CInstallCopy::CStarted > > vecStarts;
		for ( int i = 0; i < c.m_cStarts; ++i )
		{
			if ( i > 0 )
				std::this_thread::sleep_for( std::chrono::milliseconds( c.m_nApartMs ) );
			vecStarts.push_back( rig.Install( iCase ).Start( true ) );
		}
		for ( auto &pStart : vecStarts )
			rig.ExpectUpdatedLaunch( pStart->Wait() );
		rig.ExpectCleanUpdate( iCase );
	}
}

// Gives the scratch root (install and home) to the user, traversable by every user.
void GiveInstallTo( const COnlineInstall &install, uid_t uid )
{
	ASSERT_EQ( chmod( install.Root().c_str(), 0755 ), 0 );
	const std::string strIds = std::to_string( uid ) + ":" + std::to_string( uid );
	ASSERT_EQ( std::system( ( "chown -R " + strIds + " '" + install.Root() + "'" ).c_str() ), 0 );
}

TEST( ConcurrentStarts, TwoElevatedStartsAtTheSameMomentOnAUsersInstallNeitherFindsItReadOnly )
{
	if ( geteuid() != 0 )
		GTEST_SKIP() << "starts as root an install nobody owns";
	std::unique_ptr< CTestContentHost > pHost;
	COnlineInstall install;
	SetUpSingleHost( pHost, install, 1, k_nVersion1, false );
	ASSERT_FALSE( ::testing::Test::HasFatalFailure() );
	GiveInstallTo( install, 65534 );
	ASSERT_FALSE( ::testing::Test::HasFatalFailure() );

	auto pFirst = install.Start( false, { "KSTUB_EXIT=0" }, { "-nobootstrapperupdate" } );
	auto pSecond = install.Start( false, { "KSTUB_EXIT=0" }, { "-nobootstrapperupdate" } );
	for ( auto *pStart : { pFirst.get(), pSecond.get() } )
	{
		const ProcessResult_t result = pStart->Wait();
		EXPECT_EQ( result.m_nStatus, 0 ) << result.m_strStdout;
		EXPECT_FALSE( BContains( result.m_strStdout, "can't write to its install dir" ) ) << result.m_strStdout;
		EXPECT_EQ( StubLines( result.m_strStdout, "uid=" ), std::vector< std::string >{ "uid=65534 euid=65534 suid=65534" } )
			<< result.m_strStdout;
	}
	EXPECT_EQ( ReadText( install.Path( "bin/tool" ) ), ReleaseToolText( 1 ) );
	EXPECT_EQ( Owners( install.Inst() ), std::set< uid_t >{ 65534 } );
	EXPECT_EQ( PackageLeftovers( install ), std::vector< std::string >{} );
}

TEST( ConcurrentStarts, AStartKilledAtARandomMomentLeavesTheOtherACleanUpdate )
{
	const unsigned nSeed = unsigned( std::chrono::steady_clock::now().time_since_epoch().count() );
	std::mt19937 rng( nSeed );
	constexpr size_t k_cTrials = 2;
	CTwoVersionsRig rig;
	rig.SetUp( k_cTrials );
	ASSERT_FALSE( ::testing::Test::HasFatalFailure() );
	for ( size_t iTrial = 0; iTrial < k_cTrials; ++iTrial )
	{
		// Up to about as long as an update of this install takes, so the kill may land in any step.
		const int nKillMs = int( rng() % 1500 );
		SCOPED_TRACE( "seed " + std::to_string( nSeed ) + ", killed after " + std::to_string( nKillMs ) + " ms" );
		auto pKilled = rig.Install( iTrial ).Start( false );
		auto pOther = rig.Install( iTrial ).Start( true );
		std::this_thread::sleep_for( std::chrono::milliseconds( nKillMs ) );
		kill( pKilled->Pid(), SIGKILL );
		pKilled->Wait();
		rig.ExpectUpdatedLaunch( pOther->Wait() );
		rig.ExpectCleanUpdate( iTrial );
	}
}

TEST( ConcurrentStarts, AStartProceedsWhileTheFirstOnesClientRunsAndAfterAWaitedForHolderIsKilled )
{
	CTwoVersionsRig rig;
	rig.SetUp( 1 );
	ASSERT_FALSE( ::testing::Test::HasFatalFailure() );
	const COnlineInstall &install = rig.Install( 0 );

	// A holder stopped with the install locked: the next start says that it waits, and goes on once the
	// holder is killed.
	auto pHolder = install.Start( false );
	ASSERT_TRUE( BStopWhileHoldingTheInstall( *pHolder, install.Inst() ) );
	const std::string strGate = install.Root() + "/gate";
	ASSERT_EQ( mkdir( strGate.c_str(), 0755 ), 0 );
	auto pFirst = install.Start( true, { "KSTUB_EXIT=0", "KSTUB_GATE=" + strGate } );
	EXPECT_TRUE( pFirst->BWaitForOutput( k_szWaitingForOtherStart ) ) << pFirst->Output();
	ASSERT_EQ( kill( pHolder->Pid(), SIGKILL ), 0 );
	pHolder->Wait();

	// Its client runs, held at its gate: a start made now proceeds at once.
	ASSERT_TRUE( BWaitForFile( strGate + "/at0" ) ) << pFirst->Output();
	auto pSecond = install.Start( true );
	const bool bSecondLaunched = pSecond->BWaitForOutput( std::string( k_szStubLinePrefix ) + "run=" );
	ASSERT_TRUE( BWriteText( strGate + "/go0", "" ) );
	EXPECT_TRUE( bSecondLaunched ) << pSecond->Output();
	const ProcessResult_t second = pSecond->Wait();
	EXPECT_FALSE( BContains( second.m_strStdout, k_szWaitingForOtherStart ) ) << second.m_strStdout;
	rig.ExpectUpdatedLaunch( second );
	rig.ExpectUpdatedLaunch( pFirst->Wait() );
	rig.ExpectCleanUpdate( 0 );
}

// How long a start, with its restart, may take before it counts as hung: an honest one takes seconds,
// many times that on a loaded machine; a hung one never ends.
constexpr int k_cSecondsForAStart = 180;

// Another user, with no entry in the user database, whose group is its uid.
constexpr uid_t k_uidOtherUser = 54320;

// A user who may read the install folder but not change it locks the folder itself, plainly or through
// a child that keeps the descriptor after its parent ended (so the holder that the kernel names is
// gone): the owner's start, as a user or as root, ends by itself with the updated client.
TEST( ConcurrentStarts, AnotherUsersLockOnTheInstallFolderKeepsNoStartOfItsOwnerWaiting )
{
	if ( geteuid() != 0 )
		GTEST_SKIP() << "holds the folder as other users";
	const struct
	{
		const char *pchCase;
		uid_t uidOwner;  // of the install, and who starts it
		uid_t uidHolder; // of the folder's lock
		bool bOrphaned;
	} rgCases[] = {
		{ "a user's start, another user's lock", 65534, k_uidOtherUser, false },
		{ "a user's start, another user's orphaned lock", 65534, k_uidOtherUser, true },
		{ "root's start, another user's lock", 0, 65534, false },
		{ "root's start, another user's orphaned lock", 0, 65534, true },
	};
	CTwoVersionsRig rig;
	rig.SetUp( std::size( rgCases ) );
	ASSERT_FALSE( ::testing::Test::HasFatalFailure() );
	for ( size_t iCase = 0; iCase < std::size( rgCases ); ++iCase )
	{
		const auto &c = rgCases[ iCase ];
		SCOPED_TRACE( c.pchCase );
		const COnlineInstall &install = rig.Install( iCase );
		GiveInstallTo( install, c.uidOwner );
		ASSERT_FALSE( ::testing::Test::HasFatalFailure() );
		const LockHolderUser_t holderUser = { c.uidHolder, c.uidHolder, {} };
		CLockHolder holder( install.Inst(), CLockHolder::k_EFlockPath, &holderUser, c.bOrphaned );
		ASSERT_TRUE( holder.BHolding() );

		// Per-user named semaphores are keyed by the user's name (see the elevated starts' test).
		auto pStart = c.uidOwner == 0 ? install.Start( true ) : install.StartAs( c.uidOwner, true, { "KSTUB_EXIT=0", "USER=nobody" } );
		if ( !pStart->BEndsWithin( k_cSecondsForAStart ) )
		{
			ADD_FAILURE() << "hung:\n" << pStart->Output();
			continue; // killed as it goes
		}
		rig.ExpectUpdatedLaunch( pStart->Wait() );
		rig.ExpectCleanUpdate( iCase );
		EXPECT_EQ( Owners( install.Inst() ), std::set< uid_t >{ c.uidOwner } );
	}
}

// An install whose owner lets one more user write it through an access list: its owner, in its group;
// the listed writer; and a member of the group, which may only read it (k_uidOtherUser). None of them is
// in the user database.
constexpr uid_t k_uidListOwner = 54322;
constexpr gid_t k_gidListGroup = 54321;
constexpr uid_t k_uidListedWriter = 54323;

// Gives the scratch root (install and home) to the owner and its group, and lets the listed writer write
// every folder and file in it, as the owner would with setfacl (no default entries: what a start makes
// is its own alone).
void ShareInstallThroughAList( const COnlineInstall &install )
{
	ASSERT_EQ( chmod( install.Root().c_str(), 0755 ), 0 );
	const std::string strRoot = "'" + install.Root() + "'";
	const std::string strCommand = "chown -R " + std::to_string( k_uidListOwner ) + ":" + std::to_string( k_gidListGroup ) + " " + strRoot
								   + " && setfacl -R -m u:" + std::to_string( k_uidListedWriter ) + ":rwX " + strRoot;
	ASSERT_EQ( std::system( strCommand.c_str() ), 0 ) << strCommand;
}

// In an install shared through an access list, the owner's start and the listed writer's each wait for
// the lock the other holds, whichever of them made the lock file, and then end with the updated client;
// a member of the group, which may only read the install, cannot hold a lock that the owner's or root's
// start waits for.
TEST( ConcurrentStarts, InAnInstallSharedThroughAListEachWriterWaitsForTheOthersLockAndNoOtherUserHoldsOne )
{
	if ( geteuid() != 0 )
		GTEST_SKIP() << "starts as other users";
	const LockHolderUser_t owner = { k_uidListOwner, k_gidListGroup, { k_gidListGroup } };
	const LockHolderUser_t writer = { k_uidListedWriter, k_uidListedWriter, {} };
	const LockHolderUser_t member = { k_uidOtherUser, k_uidOtherUser, { k_gidListGroup } };
	const struct
	{
		const char *pchCase;
		const LockHolderUser_t *pMaker; // takes the lock first, and so makes the lock file; null: root
		const LockHolderUser_t *pHolder;
		bool bHolds;
		const LockHolderUser_t *pStarter; // null: root
	} rgCases[] = {
		{ "a member who may only read, the owner's lock file: the owner's start", &owner, &member, false, &owner },
		{ "a member who may only read, root's lock file: root's start", nullptr, &member, false, nullptr },
		{ "the writer's lock file held by the owner: the writer's start", &writer, &owner, true, &writer },
		{ "the owner's lock file held by the writer: the owner's start", &owner, &writer, true, &owner },
	};
	CTwoVersionsRig rig;
	rig.SetUp( std::size( rgCases ) );
	ASSERT_FALSE( ::testing::Test::HasFatalFailure() );
	for ( size_t iCase = 0; iCase < std::size( rgCases ); ++iCase )
	{
		const auto &c = rgCases[ iCase ];
		SCOPED_TRACE( c.pchCase );
		const COnlineInstall &install = rig.Install( iCase );
		ShareInstallThroughAList( install );
		ASSERT_FALSE( ::testing::Test::HasFatalFailure() );
		const std::string strLock = install.Path( k_szInstallLockFileName );
		ASSERT_EQ( unlink( strLock.c_str() ), 0 ) << "made by the install's own runs";
		{
			CLockHolder maker( install.Inst(), CLockHolder::k_EInstallLock, c.pMaker );
			ASSERT_TRUE( maker.BHolding() );
		}
		const ino_t inoMade = Inode( strLock );
		CLockHolder holder( install.Inst(), CLockHolder::k_EInstallLock, c.pHolder );
		EXPECT_EQ( holder.BHolding(), c.bHolds );

		// Per-user named semaphores are keyed by the user's name (see the elevated starts' test).
		auto pStart = !c.pStarter ? install.Start( true )
								  : install.StartAs( c.pStarter->m_uid, true,
										{ "KSTUB_EXIT=0", "USER=kestrel-test-" + std::to_string( c.pStarter->m_uid ) } );
		// Told to go once the start waits for it: a wait that should not happen ends too, and is seen.
		bool bWaited = false;
		const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds( k_cSecondsForAStart );
		while ( !bWaited && !pStart->BEndsWithin( 0 ) && std::chrono::steady_clock::now() < deadline )
		{
			bWaited = BContains( pStart->Output(), k_szWaitingForOtherStart );
			std::this_thread::sleep_for( std::chrono::milliseconds( 10 ) );
		}
		holder.LetGo();
		EXPECT_EQ( bWaited, c.bHolds ) << pStart->Output();
		if ( !pStart->BEndsWithin( k_cSecondsForAStart ) )
		{
			ADD_FAILURE() << "hung:\n" << pStart->Output();
			continue; // killed as it goes
		}
		const ProcessResult_t result = pStart->Wait();
		rig.ExpectUpdatedLaunch( result );
		rig.ExpectCleanUpdate( iCase );
		// The first start's lock file served all: none was set aside.
		EXPECT_EQ( Inode( strLock ), inoMade );
		EXPECT_FALSE( BContains( install.BootstrapLog( result ), "install's lock" ) ) << install.BootstrapLog( result );
	}
}

// The pids that hold flocks on the install's lock file or on a lock file set aside beside it, one per
// file, as the kernel lists the locks.
std::vector< pid_t > InstallLockHolders( const std::string &strInst )
{
	std::map< ino_t, pid_t > mapHolders;
	std::error_code ec;
	for ( const auto &entry : std::filesystem::directory_iterator( strInst, ec ) )
	{
		if ( entry.path().filename().string().rfind( k_szInstallLockFileName, 0 ) == 0 )
			mapHolders[ Inode( entry.path().string() ) ] = 0;
	}
	std::ifstream locks( "/proc/locks" );
	for ( std::string strLine; std::getline( locks, strLine ); )
	{
		std::istringstream fields( strLine );
		std::string strNumber, strKind, strMode, strAccess, strFile;
		pid_t pid = 0;
		fields >> strNumber >> strKind >> strMode >> strAccess >> pid >> strFile;
		const size_t iInode = strFile.rfind( ':' );
		if ( strKind != "FLOCK" || iInode == std::string::npos )
			continue;
		const auto it = mapHolders.find( ino_t( std::stoull( strFile.substr( iInode + 1 ) ) ) );
		if ( it != mapHolders.end() )
			it->second = pid;
	}
	std::vector< pid_t > vecPids;
	for ( const auto &[ ino, pid ] : mapHolders )
	{
		if ( pid > 0 )
			vecPids.push_back( pid );
	}
	return vecPids;
}

// Stops the bootstrapper of a start while it updates the install and holds its lock: once it said it
// downloads, at a moment the kernel names it as the lock's holder. Answers its pid, or 0.
pid_t StopWhileUpdating( const CInstallCopy::CStarted &start, const std::string &strInst )
{
	if ( !start.BWaitForOutput( "Downloading update (" ) )
		return 0;
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds( 60 );
	while ( std::chrono::steady_clock::now() < deadline )
	{
		const std::vector< pid_t > vecHolders = InstallLockHolders( strInst );
		if ( vecHolders.size() == 1 && kill( vecHolders[ 0 ], SIGSTOP ) == 0 )
		{
			// Not a child of this process: its state says when it has stopped.
			std::string strState;
			while ( strState != "T" && std::chrono::steady_clock::now() < deadline )
			{
				std::ifstream stat( "/proc/" + std::to_string( vecHolders[ 0 ] ) + "/stat" );
				std::string strStat( ( std::istreambuf_iterator< char >( stat ) ), std::istreambuf_iterator< char >() );
				const size_t iEnd = strStat.rfind( ')' );
				strState = iEnd == std::string::npos ? "" : strStat.substr( iEnd + 2, 1 );
			}
			if ( InstallLockHolders( strInst ) == vecHolders )
				return vecHolders[ 0 ];
			kill( vecHolders[ 0 ], SIGCONT );
		}
		std::this_thread::sleep_for( std::chrono::milliseconds( 1 ) );
	}
	return 0;
}

// A pair of real starts during an update whose rights change while the first holds the install: the
// install is made group-writable and a member starts, or a writer is added to its access list and its
// owner starts again. The second start waits until the first has ended, nothing is set aside and no
// second lock file is held meanwhile, and both end with the updated client over a clean tree.
TEST( ConcurrentStarts, RightsChangedWhileAStartUpdatesKeepTheNextStartWaitingAndTheTreeClean )
{
	if ( geteuid() != 0 )
		GTEST_SKIP() << "starts as other users";
	const LockHolderUser_t owner = { k_uidListOwner, k_gidListGroup, { k_gidListGroup } };
	const LockHolderUser_t member = { k_uidOtherUser, k_uidOtherUser, { k_gidListGroup } };
	const std::string strWriter = std::to_string( k_uidListedWriter );
	const struct
	{
		const char *pchCase;
		std::string strChange; // run while the first start is stopped
		bool bWholeTree;       // on the scratch root, else on the install folder alone
		const LockHolderUser_t *pSecond;
	} rgCases[] = {
		{ "made group-writable, then a member's start", "chmod -R g+w", true, &member },
		{ "a writer added to the folder's list, then the owner's second start", "setfacl -m u:" + strWriter + ":rwx", false, &owner },
	};
	CTwoVersionsRig rig;
	rig.SetUp( std::size( rgCases ) );
	ASSERT_FALSE( ::testing::Test::HasFatalFailure() );
	for ( size_t iCase = 0; iCase < std::size( rgCases ); ++iCase )
	{
		const auto &c = rgCases[ iCase ];
		SCOPED_TRACE( c.pchCase );
		const COnlineInstall &install = rig.Install( iCase );
		const std::string strRoot = "'" + install.Root() + "'";
		ASSERT_EQ( chmod( install.Root().c_str(), 0755 ), 0 );
		const std::string strGive = "chown -R " + std::to_string( owner.m_uid ) + ":" + std::to_string( owner.m_gid ) + " " + strRoot;
		ASSERT_EQ( std::system( strGive.c_str() ), 0 ) << strGive;
		ASSERT_EQ( unlink( install.Path( k_szInstallLockFileName ).c_str() ), 0 ) << "made by the install's own runs";
		// Each user its own home, so that the only thing the two share is the install.
		std::vector< std::string > vecEnvs[ 2 ];
		const LockHolderUser_t *rgpUsers[] = { &owner, c.pSecond };
		for ( size_t i = 0; i < 2; ++i )
		{
			const std::string strHome = install.Root() + "/home-" + std::to_string( i );
			ASSERT_TRUE( std::filesystem::create_directories( strHome ) );
			ASSERT_EQ( chown( strHome.c_str(), rgpUsers[ i ]->m_uid, rgpUsers[ i ]->m_gid ), 0 );
			vecEnvs[ i ] = { "KSTUB_EXIT=0", "HOME=" + strHome, "USER=kestrel-test-" + std::to_string( rgpUsers[ i ]->m_uid ) + "-" + std::to_string( i ) };
		}

		auto pFirst = install.StartAs( owner, true, vecEnvs[ 0 ] );
		const pid_t pidStopped = StopWhileUpdating( *pFirst, install.Inst() );
		ASSERT_NE( pidStopped, 0 ) << pFirst->Output();
		const std::string strChange = c.strChange + " " + ( c.bWholeTree ? strRoot : "'" + install.Inst() + "'" );
		EXPECT_EQ( std::system( strChange.c_str() ), 0 ) << strChange;
		auto pSecond = install.StartAs( *c.pSecond, true, vecEnvs[ 1 ] );
		// Looked at until it waits or ends: one lock file held all along, and nothing set aside.
		bool bWaited = false;
		size_t cMostHeld = 0;
		const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds( k_cSecondsForAStart );
		while ( !bWaited && !pSecond->BEndsWithin( 0 ) && std::chrono::steady_clock::now() < deadline )
		{
			cMostHeld = std::max( cMostHeld, InstallLockHolders( install.Inst() ).size() );
			bWaited = BContains( pSecond->Output(), k_szWaitingForOtherStart );
			std::this_thread::sleep_for( std::chrono::milliseconds( 10 ) );
		}
		EXPECT_TRUE( bWaited ) << pSecond->Output();
		EXPECT_EQ( cMostHeld, 1u );
		EXPECT_EQ( InstallLockHolders( install.Inst() ), std::vector< pid_t >{ pidStopped } );
		EXPECT_EQ( install.SetAsideLockFiles(), std::vector< std::string >{} );
		kill( pidStopped, SIGCONT );
		for ( auto *pStart : { pFirst.get(), pSecond.get() } )
		{
			if ( !pStart->BEndsWithin( k_cSecondsForAStart ) )
			{
				ADD_FAILURE() << "hung:\n" << pStart->Output();
				continue; // killed as it goes
			}
			rig.ExpectUpdatedLaunch( pStart->Wait() );
		}
		// Judged afresh once the first start had ended, its lock file may have been set aside, once.
		EXPECT_LE( install.SetAsideLockFiles().size(), 1u );
		for ( const std::string &strAside : install.SetAsideLockFiles() )
			EXPECT_EQ( unlink( install.Path( strAside ).c_str() ), 0 );
		rig.ExpectCleanUpdate( iCase );
	}
}

// Two users who may not change a root-owned install start it at the same moment while a newer version
// is offered: neither holds the other up while it stages the update in its home, and each gets its
// client.
TEST( ConcurrentStarts, TwoUsersStartingOneRootOwnedInstallAtTheSameMomentBothGetTheirClient )
{
	if ( geteuid() != 0 )
		GTEST_SKIP() << "starts as other users";
	std::unique_ptr< CTestContentHost > pHost;
	COnlineInstall install;
	SetUpSingleHost( pHost, install, 1, k_nVersion1, true );
	ASSERT_FALSE( ::testing::Test::HasFatalFailure() );
	ASSERT_TRUE( BPublish( *pHost, 2, k_nVersion2 ) );
	ASSERT_EQ( chmod( install.Root().c_str(), 0755 ), 0 );
	const struct
	{
		uid_t uid;
		std::string strHome;
		const char *pchUser;
	} rgUsers[] = {
		{ 65534, install.Root() + "/home-nobody", "nobody" },
		{ k_uidOtherUser, install.Root() + "/home-other", "kestrel-test-other" },
	};
	// Each home holds the per-user directory a client made, where the update is staged.
	for ( const auto &user : rgUsers )
	{
		ASSERT_TRUE( std::filesystem::create_directories( user.strHome + "/.kestrel/kestrel" ) );
		const std::string strIds = std::to_string( user.uid ) + ":" + std::to_string( user.uid );
		ASSERT_EQ( std::system( ( "chown -R " + strIds + " '" + user.strHome + "'" ).c_str() ), 0 );
	}
	std::vector< std::unique_ptr< CInstallCopy::CStarted > > vecStarts;
	for ( const auto &user : rgUsers )
		vecStarts.push_back( install.StartAs( user.uid, false, { "KSTUB_EXIT=0", "HOME=" + user.strHome, std::string( "USER=" ) + user.pchUser },
			{ "-nobootstrapperupdate" } ) );
	for ( size_t i = 0; i < std::size( rgUsers ); ++i )
	{
		SCOPED_TRACE( rgUsers[ i ].pchUser );
		if ( !vecStarts[ i ]->BEndsWithin( k_cSecondsForAStart ) )
		{
			ADD_FAILURE() << "hung:\n" << vecStarts[ i ]->Output();
			continue; // killed as it goes
		}
		const ProcessResult_t result = vecStarts[ i ]->Wait();
		EXPECT_EQ( result.m_nStatus, 0 ) << result.m_strStdout;
		EXPECT_EQ( StubLines( result.m_strStdout, "run=" ), std::vector< std::string >{ "run=0 exit=0" } ) << result.m_strStdout;
		const std::string strUid = std::to_string( rgUsers[ i ].uid );
		EXPECT_EQ( StubLines( result.m_strStdout, "uid=" ), std::vector< std::string >{ "uid=" + strUid + " euid=" + strUid + " suid=" + strUid } )
			<< result.m_strStdout;
		const std::string strStaged = rgUsers[ i ].strHome + "/.kestrel/kestrel/package/" + BinsPackage( 2 ).m_strFile;
		EXPECT_TRUE( ReadText( strStaged ) == BinsPackage( 2 ).m_strBytes ) << strStaged;
	}
	EXPECT_EQ( ReadText( install.Path( "bin/tool" ) ), ReleaseToolText( 1 ) );
	EXPECT_EQ( Owners( install.Inst() ), std::set< uid_t >{ 0 } );
}

// An install its owner shares with a second writer: through access lists every folder hands down
// (setfacl -R -m and -R -d -m), or as a setgid folder tree its group may write, whose members keep umask
// 002. A folder one writer's update adds is the other writer's to change as well: the other's start
// applies the next update, which changes a file in that folder, and launches the newer client; whoever
// of the two adds it. A start of the second writer killed while it unpacks leaves nothing the owner's
// next start cannot clear.
TEST( SharedInstall, AFolderOneWritersUpdateAddsTakesTheOtherWritersUpdate )
{
	if ( geteuid() != 0 )
		GTEST_SKIP() << "starts as other users";
	const std::string strWriter = std::to_string( k_uidListedWriter );
	constexpr int64_t k_nVersion3 = k_nVersion2 + 600;
	// A start of one of the two writers: of the update that adds the folder, or of the one that changes it;
	// pchFault arms the file layer's fault seam of the start, which is then killed by it.
	struct Step_t
	{
		bool bOwners;
		bool bAdding;
		const char *pchFault;
	};
	const struct
	{
		const char *pchCase;
		std::string strShare; // run in the scratch root, once the owner has it
		mode_t nUmask;
		std::vector< gid_t > vecWriterGroups;
		std::vector< Step_t > vecSteps;
	} rgCases[] = {
		{ "access lists, the owner's update adds the folder", "setfacl -R -m u:" + strWriter + ":rwX . && setfacl -R -d -m u:" + strWriter + ":rwX .",
			022, {}, { { true, true, nullptr }, { false, false, nullptr } } },
		{ "a setgid group, the owner's update adds the folder", "chmod -R g+w . && find . -type d -exec chmod g+s {} +", 002, { k_gidListGroup },
			{ { true, true, nullptr }, { false, false, nullptr } } },
		{ "access lists, the writer's update adds the folder, its next start is killed as it unpacks, then the owner's",
			"setfacl -R -m u:" + strWriter + ":rwX . && setfacl -R -d -m u:" + strWriter + ":rwX .", 022, {},
			{ { false, true, nullptr }, { false, false, "KESTREL_TEST_FAULT=kill:extract:2" }, { true, false, nullptr } } },
	};
	const auto fnPackagesWithData = []( const std::string &strText ) {
		std::vector< ReleasePackage_t > vecPackages;
		std::string strError;
		EXPECT_TRUE( BBuildReleasePackages( DefaultSampleFixtureSources(), 2, &vecPackages, &strError,
			{ { "data/a.txt", strText }, { "data/sub/b.txt", strText } } ) )
			<< strError;
		return vecPackages;
	};
	const std::vector< ReleasePackage_t > vecAdding = fnPackagesWithData( "first\n" ), vecChanging = fnPackagesWithData( "second\n" );
	for ( const auto &c : rgCases )
	{
		SCOPED_TRACE( c.pchCase );
		std::unique_ptr< CTestContentHost > pHost;
		COnlineInstall install;
		SetUpSingleHost( pHost, install, 1, k_nVersion1, true );
		ASSERT_FALSE( ::testing::Test::HasFatalFailure() );
		ASSERT_EQ( chmod( install.Root().c_str(), 0755 ), 0 );
		const std::string strShare = "cd '" + install.Root() + "' && chown -R " + std::to_string( k_uidListOwner ) + ":"
									 + std::to_string( k_gidListGroup ) + " . && " + c.strShare;
		ASSERT_EQ( std::system( strShare.c_str() ), 0 ) << strShare;
		for ( const uid_t uid : { k_uidListOwner, k_uidListedWriter } )
		{
			const std::string strHome = install.Root() + "/home-" + std::to_string( uid );
			ASSERT_EQ( mkdir( strHome.c_str(), 0700 ), 0 );
			ASSERT_EQ( chown( strHome.c_str(), uid, uid ), 0 );
		}
		CUmaskScope umaskScope( c.nUmask );
		std::string strError;
		int64_t nOffered = 0;
		for ( size_t iStep = 0; iStep < c.vecSteps.size(); ++iStep )
		{
			const Step_t &step = c.vecSteps[ iStep ];
			const uid_t uid = step.bOwners ? k_uidListOwner : k_uidListedWriter;
			SCOPED_TRACE( "step " + std::to_string( iStep ) + ", the start of uid " + std::to_string( uid ) );
			const int64_t nVersion = step.bAdding ? k_nVersion2 : k_nVersion3;
			if ( nVersion != nOffered )
			{
				ASSERT_TRUE( BWriteRelease( pHost->ContentDir(), nVersion, step.bAdding ? vecAdding : vecChanging, &strError ) ) << strError;
			}
			nOffered = nVersion;
			std::vector< std::string > vecEnv = { "KSTUB_EXIT=0", "HOME=" + install.Root() + "/home-" + std::to_string( uid ),
				"USER=kestrel-test-" + std::to_string( uid ) };
			if ( step.pchFault )
				vecEnv.push_back( step.pchFault );
			auto pStart = install.StartAs( uid, !step.pchFault, vecEnv, {}, step.bOwners ? std::vector< gid_t >{} : c.vecWriterGroups );
			if ( !pStart->BEndsWithin( k_cSecondsForAStart ) )
			{
				ADD_FAILURE() << "hung:\n" << pStart->Output();
				continue; // killed as it goes
			}
			const ProcessResult_t result = pStart->Wait();
			if ( step.pchFault )
			{
				// Killed where it has unpacked part of the update into folders of its own below the package folder.
				EXPECT_NE( result.m_nStatus, 0 ) << result.m_strStdout;
				EXPECT_TRUE( std::filesystem::is_directory( install.Path( "package/tmp/data/sub" ) ) ) << result.m_strStdout;
				EXPECT_FALSE( std::filesystem::is_empty( install.Path( "package/tmp/data" ) ) ) << result.m_strStdout;
				continue;
			}
			EXPECT_EQ( result.m_nStatus, 0 ) << result.m_strStdout;
			EXPECT_EQ( StubLines( result.m_strStdout, "version=" ), std::vector< std::string >{ "version=" + std::to_string( nVersion ) } )
				<< install.BootstrapLog( result );
			EXPECT_FALSE( BContains( install.BootstrapLog( result ), "Failed to apply update" ) ) << install.BootstrapLog( result );
			const std::string strText = step.bAdding ? "first\n" : "second\n";
			EXPECT_EQ( ReadText( install.Path( "data/a.txt" ) ), strText );
			EXPECT_EQ( ReadText( install.Path( "data/sub/b.txt" ) ), strText );
			// Nothing left below the package folder that a start could not clear, under any name.
			for ( const std::string &strName : install.PackageDirNames() )
				EXPECT_NE( strName.rfind( "tmp", 0 ), 0u ) << strName;
			EXPECT_EQ( PackageLeftovers( install ), std::vector< std::string >{} );
		}
	}
}

// A setgid install whose own group may only read it, shared with another group through access lists
// that every folder hands down, and no lock file yet: two members of that group (neither in the install's
// group) starting together take the one lock file in turn, so they update it one after the other, and
// both launch the updated client over a clean tree; no lock file is set aside or left unmade.
TEST( SharedInstall, TwoMembersOfTheGroupASetgidInstallIsSharedWithStartingTogetherUpdateOneAfterTheOther )
{
	if ( geteuid() != 0 )
		GTEST_SKIP() << "starts as other users";
	constexpr gid_t k_gidInstall = 1500, k_gidSharing = 1501;
	const LockHolderUser_t rgMembers[] = { { 1003, 1003, { k_gidSharing } }, { 1004, 1004, { k_gidSharing } } };
	CTwoVersionsRig rig;
	rig.SetUp( 1 );
	ASSERT_FALSE( ::testing::Test::HasFatalFailure() );
	const COnlineInstall &install = rig.Install( 0 );
	ASSERT_EQ( chmod( install.Root().c_str(), 0755 ), 0 );
	ASSERT_EQ( unlink( install.Path( k_szInstallLockFileName ).c_str() ), 0 ) << "made by the install's own runs";
	const std::string strSharing = std::to_string( k_gidSharing );
	const std::string strShare = "cd '" + install.Inst() + "' && chown -R " + std::to_string( k_uidListOwner ) + ":" + std::to_string( k_gidInstall )
								 + " . && find . -type d -exec chmod 2755 {} + && setfacl -R -m g:" + strSharing + ":rwX . && setfacl -R -d -m g:"
								 + strSharing + ":rwX .";
	ASSERT_EQ( std::system( strShare.c_str() ), 0 ) << strShare;
	std::vector< std::unique_ptr< CInstallCopy::CStarted > > vecStarts;
	for ( const LockHolderUser_t &member : rgMembers )
	{
		const std::string strHome = install.Root() + "/home-" + std::to_string( member.m_uid );
		ASSERT_EQ( mkdir( strHome.c_str(), 0700 ), 0 );
		ASSERT_EQ( chown( strHome.c_str(), member.m_uid, member.m_gid ), 0 );
		vecStarts.push_back( install.StartAs( member, true,
			{ "KSTUB_EXIT=0", "HOME=" + strHome, "USER=kestrel-test-" + std::to_string( member.m_uid ) } ) );
	}
	for ( auto &pStart : vecStarts )
	{
		if ( !pStart->BEndsWithin( k_cSecondsForAStart ) )
		{
			ADD_FAILURE() << "hung:\n" << pStart->Output();
			continue; // killed as it goes
		}
		const ProcessResult_t result = pStart->Wait();
		rig.ExpectUpdatedLaunch( result );
		const std::string strLog = install.BootstrapLog( result );
		EXPECT_FALSE( BContains( strLog, "runs without the lock" ) ) << strLog;
		EXPECT_FALSE( BContains( strLog, "Could not take the install's lock" ) ) << strLog;
	}
	rig.ExpectCleanUpdate( 0 );
	EXPECT_EQ( install.SetAsideLockFiles(), std::vector< std::string >{} );
	struct stat st = {};
	ASSERT_EQ( lstat( install.Path( k_szInstallLockFileName ).c_str(), &st ), 0 );
	EXPECT_EQ( st.st_gid, k_gidSharing );
}

TEST( ConcurrentStarts, ACheckTheClientAsksForWhileAnotherStartHoldsTheInstallChangesNothingAndTheNextRuns )
{
	std::unique_ptr< CTestContentHost > pHost;
	COnlineInstall install;
	SetUpSingleHost( pHost, install, 1, k_nVersion1, true );
	ASSERT_FALSE( ::testing::Test::HasFatalFailure() );
	const std::string strGate = install.Root() + "/gate";
	ASSERT_EQ( mkdir( strGate.c_str(), 0755 ), 0 );
	auto pStart = install.Start( true, { "KSTUB_EXIT=0", "KSTUB_GATE=" + strGate, "KSTUB_CHECK_UPDATES=2" } );
	ASSERT_TRUE( BWaitForFile( strGate + "/at0" ) ) << pStart->Output();

	// A newer version is offered while another start, stopped, holds the install.
	ASSERT_TRUE( BPublish( *pHost, 2, k_nVersion2 ) );
	auto pHolder = install.Start( false );
	ASSERT_TRUE( BStopWhileHoldingTheInstall( *pHolder, install.Inst() ) );
	const std::map< std::string, std::string > imageBefore = InstallImage( install.Inst() );
	const std::vector< std::string > vecPackagesBefore = install.PackageDirNames();
	ASSERT_TRUE( BWriteText( strGate + "/go0", "" ) );
	ASSERT_TRUE( BWaitForFile( strGate + "/at1" ) ) << pStart->Output();
	EXPECT_TRUE( InstallImage( install.Inst() ) == imageBefore );
	EXPECT_EQ( install.PackageDirNames(), vecPackagesBefore );
	EXPECT_TRUE( BContains( pStart->Output(), k_szSkippedCheck ) ) << pStart->Output();

	// With the holder gone the next check runs: it fetches the newer version.
	ASSERT_EQ( kill( pHolder->Pid(), SIGKILL ), 0 );
	pHolder->Wait();
	ASSERT_TRUE( BWriteText( strGate + "/go1", "" ) );
	ASSERT_TRUE( BWaitForFile( strGate + "/at2" ) ) << pStart->Output();
	EXPECT_TRUE( install.BHasPackageFile( BinsPackage( 2 ).m_strFile ) );
	ASSERT_TRUE( BWriteText( strGate + "/go2", "" ) );
	const ProcessResult_t result = pStart->Wait();
	EXPECT_EQ( result.m_nStatus, 0 ) << result.m_strStdout;
	EXPECT_EQ( StubLines( result.m_strStdout, "check for updates ended" ).size(), 2u ) << result.m_strStdout;
	EXPECT_EQ( StubLines( result.m_strStdout, "FAIL" ), std::vector< std::string >{} ) << result.m_strStdout;
	EXPECT_TRUE( BContains( install.BootstrapLog( result ), k_szSkippedCheck ) );
}

} // namespace

namespace
{

// ---- A start's own state, damaged

// What damage left at one of the names a start keeps its state under.
enum class EStateDamage
{
	Folder,       // a folder, holding a file of someone's
	File,         // a file of someone's
	DanglingLink, // a symbolic link to nothing
	LockedFolder, // a folder its owner cannot enter, holding a folder with a file
	Pipe,         // a named pipe no one writes to
};

constexpr char k_szSomeonesText[] = "someone's text";

void DamageStateEntry( EStateDamage eDamage, const std::string &strPath )
{
	std::error_code ec;
	std::filesystem::create_directories( std::filesystem::path( strPath ).parent_path(), ec );
	switch ( eDamage )
	{
	case EStateDamage::Folder:
		ASSERT_EQ( mkdir( strPath.c_str(), 0755 ), 0 ) << strPath;
		ASSERT_TRUE( BWriteText( strPath + "/kept.txt", k_szSomeonesText ) );
		break;
	case EStateDamage::File:
		ASSERT_TRUE( BWriteText( strPath, k_szSomeonesText ) );
		break;
	case EStateDamage::DanglingLink:
		ASSERT_EQ( symlink( "nowhere", strPath.c_str() ), 0 ) << strPath;
		break;
	case EStateDamage::LockedFolder:
		ASSERT_TRUE( std::filesystem::create_directories( strPath + "/bin" ) );
		ASSERT_TRUE( BWriteText( strPath + "/bin/tool", "unpacked before a crash" ) );
		ASSERT_EQ( chmod( strPath.c_str(), 0 ), 0 );
		break;
	case EStateDamage::Pipe:
		ASSERT_EQ( mkfifo( strPath.c_str(), 0644 ), 0 ) << strPath;
		break;
	}
}

// What damage left, whole under the name it was set aside as: no one's file is lost.
void ExpectSetAsideWhole( EStateDamage eDamage, const std::string &strAside )
{
	switch ( eDamage )
	{
	case EStateDamage::Folder:
		EXPECT_EQ( ReadText( strAside + "/kept.txt" ), k_szSomeonesText ) << strAside;
		break;
	case EStateDamage::File:
		EXPECT_TRUE( std::filesystem::is_regular_file( std::filesystem::symlink_status( strAside ) ) ) << strAside;
		EXPECT_EQ( ReadText( strAside ), k_szSomeonesText ) << strAside;
		break;
	case EStateDamage::DanglingLink:
	{
		std::error_code ec;
		EXPECT_EQ( std::filesystem::read_symlink( strAside, ec ).string(), "nowhere" ) << strAside;
		break;
	}
	case EStateDamage::LockedFolder:
		break;
	case EStateDamage::Pipe:
	{
		struct stat st = {};
		EXPECT_TRUE( lstat( strAside.c_str(), &st ) == 0 && S_ISFIFO( st.st_mode ) ) << strAside;
		break;
	}
	}
}

// A host serving an update, fresh installs naming it (as a new user's machine has them), and what one
// of them updated by one start as the user makes it leaves.
class CServedUpdateRig
{
public:
	void SetUp()
	{
		m_pHost = StartHost();
		ASSERT_TRUE( BPublish( *m_pHost, 2, k_nVersion2 ) );
		m_pClean = NewInstall();
		ASSERT_FALSE( ::testing::Test::HasFatalFailure() );
		const ProcessResult_t clean = m_pClean->RunWrapper( {} );
		ASSERT_EQ( clean.m_nStatus, 0 ) << clean.m_strStdout;
	}

	std::unique_ptr< COnlineInstall > NewInstall() const
	{
		auto pInstall = std::make_unique< COnlineInstall >();
		EXPECT_TRUE( pInstall->BReady() );
		pInstall->UseHosts( { m_pHost.get() } );
		return pInstall;
	}

	// The start ended well with the updated client, launched once.
	static void ExpectUpdatedClient( const ProcessResult_t &result )
	{
		EXPECT_EQ( result.m_nStatus, 0 ) << result.m_strStdout;
		EXPECT_EQ( StubLines( result.m_strStdout, "version=" ), std::vector< std::string >{ "version=" + std::to_string( k_nVersion2 ) } )
			<< result.m_strStdout;
		EXPECT_EQ( StubLines( result.m_strStdout, "run=" ).size(), 1u ) << result.m_strStdout;
	}
	// The install and its package folder are what the clean update left, but for the entry at strAside
	// (relative to the install; empty for none).
	void ExpectCleanUpdateBeside( const COnlineInstall &install, const std::string &strAside ) const
	{
		std::map< std::string, std::string > mapImage = InstallImage( install.Inst() );
		std::vector< std::string > vecNames = install.PackageDirNames();
		const std::string strPackagePrefix = "package/";
		if ( strAside.rfind( strPackagePrefix, 0 ) == 0 )
			vecNames.erase( std::remove( vecNames.begin(), vecNames.end(), strAside.substr( strPackagePrefix.size() ) ), vecNames.end() );
		else if ( !strAside.empty() )
			std::erase_if( mapImage, [ & ]( const auto &entry ) { return entry.first == strAside || entry.first.rfind( strAside + "/", 0 ) == 0; } );
		EXPECT_TRUE( mapImage == InstallImage( m_pClean->Inst() ) );
		EXPECT_EQ( vecNames, m_pClean->PackageDirNames() );
		EXPECT_EQ( PackageLeftovers( install ), std::vector< std::string >{} );
	}

	// The install finds the host in its signed hosts list too, as it would without kestrel.cfg.
	void ListHostInHostsList( const COnlineInstall &install ) const
	{
		HostsCacheFile_t file;
		file.m_vecHosts.push_back( HostsCacheHost_t( m_pHost->HostAndPort() ).Weight( 99 ) );
		std::string strError;
		ASSERT_TRUE( BWriteContentHostsCache( install.Inst(), EUniverse( 1 ), EUniverse( 1 ), file, &strError ) ) << strError;
	}

private:
	std::unique_ptr< CTestContentHost > m_pHost;
	std::unique_ptr< COnlineInstall > m_pClean;
};

// The folder a user's install and home are in, and everything below it, made the user's (the group
// of the same number).
void GiveTo( const COnlineInstall &install, uid_t uid )
{
	ASSERT_EQ( chmod( install.Root().c_str(), 0755 ), 0 );
	const std::string strOwner = std::to_string( uid ) + ":" + std::to_string( uid );
	ASSERT_EQ( std::system( ( "chown -R " + strOwner + " '" + install.Root() + "'" ).c_str() ), 0 );
}

// The same, made nobody's.
void GiveToNobody( const COnlineInstall &install )
{
	GiveTo( install, 65534 );
}

TEST( DamagedState, AWrongEntryAtAStatePathIsSetAsideOrRemovedAndTheUpdatedClientRunsOverACleanUpdate )
{
	struct Case_t
	{
		const char *m_pchName;
		std::string m_strEntry; // relative to the install
		EStateDamage m_eDamage;
		const char *m_pchFound; // what the log says stood there
		const char *m_pchLogged = nullptr; // the name the log gives it, where the start names it relative to the install
	};
	const Case_t rgCases[] = {
		{ "a folder at the installed manifest's copy", "package/kestrel_cmd_linuxarm64.manifest", EStateDamage::Folder, "a folder" },
		{ "a folder at the installed-files record", "package/kestrel_cmd_linuxarm64.installed", EStateDamage::Folder, "a folder" },
		{ "a file at the package folder", "package", EStateDamage::File, "a file" },
		{ "a dangling link at the package folder", "package", EStateDamage::DanglingLink, "a symbolic link" },
		{ "a folder at the pending manifest", "package/kestrel_cmd_linuxarm64", EStateDamage::Folder, "a folder" },
		{ "a folder at a package's name", "package/" + Packages( 2 ).at( 0 ).m_strFile, EStateDamage::Folder, "a folder" },
		// Set aside as itself, and kept: no package is a link.
		{ "a dangling link at a package's name", "package/" + Packages( 2 ).at( 0 ).m_strFile, EStateDamage::DanglingLink, "a symbolic link" },
		{ "a folder at the metrics record", "package/kestrel_cmd_metrics.bin", EStateDamage::Folder, "a folder" },
		{ "a leftover unzip folder its owner cannot enter", "package/tmp", EStateDamage::LockedFolder, "a folder its owner cannot enter" },
		// No writer ever comes: a start that opened one of these to read would wait for ever.
		{ "a pipe at the installed-files record", "package/kestrel_cmd_linuxarm64.installed", EStateDamage::Pipe, "a pipe" },
		{ "a pipe at the installed manifest's copy", "package/kestrel_cmd_linuxarm64.manifest", EStateDamage::Pipe, "a pipe" },
		{ "a pipe at the metrics record", "package/kestrel_cmd_metrics.bin", EStateDamage::Pipe, "a pipe" },
		{ "a pipe at the signed hosts list", "update_hosts_cached.qdf", EStateDamage::Pipe, "a pipe", "update_hosts_cached.qdf" },
		{ "a pipe at the beta file", "package/beta", EStateDamage::Pipe, "a pipe", "package/beta" },
	};
	CServedUpdateRig rig;
	rig.SetUp();
	ASSERT_FALSE( ::testing::Test::HasFatalFailure() );
	for ( const Case_t &c : rgCases )
	{
		SCOPED_TRACE( c.m_pchName );
		const std::unique_ptr< COnlineInstall > pInstall = rig.NewInstall();
		ASSERT_FALSE( ::testing::Test::HasFatalFailure() );
		const std::string strEntry = pInstall->Path( c.m_strEntry );
		DamageStateEntry( c.m_eDamage, strEntry );
		// The unzip folder is the start's own leftover: removed, not set aside. Root could enter it: as
		// root the install is made nobody's, whom a root start becomes before it changes anything.
		const bool bLeftover = c.m_eDamage == EStateDamage::LockedFolder;
		if ( bLeftover && geteuid() == 0 )
			GiveToNobody( *pInstall );
		ASSERT_FALSE( ::testing::Test::HasFatalFailure() );

		ProcessResult_t first, second;
		if ( !pInstall->BRunWrapperWithin( k_cSecondsForAStart, &first ) || !pInstall->BRunWrapperWithin( k_cSecondsForAStart, &second ) )
			continue;
		CServedUpdateRig::ExpectUpdatedClient( second );
		const std::string strAside = bLeftover ? "" : c.m_strEntry + ".aside";
		rig.ExpectCleanUpdateBeside( *pInstall, strAside );
		if ( !bLeftover )
			ExpectSetAsideWhole( c.m_eDamage, pInstall->Path( strAside ) );
		const std::string strLog = pInstall->BootstrapLog( second );
		const std::string strLogged = c.m_pchLogged ? c.m_pchLogged : strEntry;
		EXPECT_TRUE( BContains( strLog, ( bLeftover ? "Removed " : "Set aside " ) + strLogged + ": found " + c.m_pchFound ) ) << strLog;
	}
}

TEST( DamagedState, APipeAtAFileTheStartOnlyReadsIsPassedOverAndNamedInTheLogAndTheUpdatedClientRuns )
{
	struct Case_t
	{
		const char *m_pchName;
		std::string m_strEntry;  // relative to the install
		const char *m_pchBefore; // the log line: this, the path as it names it, then m_pchAfter
		bool m_bAbsolute;        // whether it names the path from the root (the config's: it stays)
		const char *m_pchAfter;
		bool m_bLink = false;    // a link to the pipe, which stands beside it
	};
	const Case_t rgCases[] = {
		// The host is still found, in the signed hosts list. The pipe is the administrator's: it stays.
		{ "a pipe at kestrel.cfg", "kestrel.cfg", "Config file ", true, " not used: found a pipe where a file belongs" },
		// Named where its other failures are: on the first start's console, before the update replaces it.
		{ "a pipe at the localization file", "public/kestrelbootstrapper_english.txt", "ILocalize::AddFile() failed to load file \"", false,
			"\": found a pipe where a file belongs." },
		// The optional module beside the executable, loaded by name: every start runs without it.
		{ "a pipe at the crash-handler module", "linux32/crashhandler.so", "Crash handler ", true, " not loaded: found a pipe where a file belongs" },
		{ "a link to a pipe at the crash-handler module", "linux32/crashhandler.so", "Crash handler ", true,
			" not loaded: found a pipe where a file belongs", true },
	};
	CServedUpdateRig rig;
	rig.SetUp();
	ASSERT_FALSE( ::testing::Test::HasFatalFailure() );
	for ( const Case_t &c : rgCases )
	{
		SCOPED_TRACE( c.m_pchName );
		const std::unique_ptr< COnlineInstall > pInstall = rig.NewInstall();
		ASSERT_FALSE( ::testing::Test::HasFatalFailure() );
		rig.ListHostInHostsList( *pInstall );
		const std::string strEntry = pInstall->Path( c.m_strEntry );
		std::filesystem::remove( strEntry );
		DamageStateEntry( EStateDamage::Pipe, c.m_bLink ? strEntry + ".pipe" : strEntry );
		ASSERT_FALSE( ::testing::Test::HasFatalFailure() );
		if ( c.m_bLink )
		{
			ASSERT_EQ( symlink( ( std::filesystem::path( strEntry ).filename().string() + ".pipe" ).c_str(), strEntry.c_str() ), 0 ) << strEntry;
		}

		ProcessResult_t first, second;
		if ( !pInstall->BRunWrapperWithin( k_cSecondsForAStart, &first ) || !pInstall->BRunWrapperWithin( k_cSecondsForAStart, &second ) )
			continue;
		CServedUpdateRig::ExpectUpdatedClient( second );
		const std::string strLog = pInstall->BootstrapLog( second );
		const std::string strLine = c.m_pchBefore + ( c.m_bAbsolute ? strEntry : c.m_strEntry ) + c.m_pchAfter;
		EXPECT_TRUE( BContains( first.m_strStdout + strLog, strLine ) ) << strLine << "\n" << first.m_strStdout << strLog;
		if ( c.m_bAbsolute )
		{
			EXPECT_TRUE( c.m_bLink ? std::filesystem::is_symlink( std::filesystem::symlink_status( strEntry ) )
								   : std::filesystem::is_fifo( std::filesystem::symlink_status( strEntry ) ) )
				<< strEntry;
			EXPECT_TRUE( std::filesystem::is_fifo( std::filesystem::status( strEntry ) ) ) << strEntry;
		}
	}
}

TEST( DamagedState, AnInstalledManifestThatStillCannotBeSavedFailsTheStartNamingItsPathAndCause )
{
	CServedUpdateRig rig;
	rig.SetUp();
	ASSERT_FALSE( ::testing::Test::HasFatalFailure() );
	const std::unique_ptr< COnlineInstall > pInstall = rig.NewInstall();
	ASSERT_FALSE( ::testing::Test::HasFatalFailure() );
	const std::string strManifest = pInstall->Path( "package/kestrel_cmd_linuxarm64.manifest" );
	DamageStateEntry( EStateDamage::Folder, strManifest );
	ASSERT_FALSE( ::testing::Test::HasFatalFailure() );

	// The folder is set aside; the save that follows fails as a full disk fails it.
	const ProcessResult_t failed = pInstall->RunWrapper( {}, { "KSTUB_EXIT=0", "KESTREL_TEST_FAULT=enospc:save" } );
	EXPECT_EQ( failed.m_nStatus, 254 ) << failed.m_strStdout;
	EXPECT_EQ( CountLinesStartingWith( failed.m_strStdout, "Redirecting stderr to " ), 1u ) << failed.m_strStdout;
	EXPECT_EQ( StubLines( failed.m_strStdout ), std::vector< std::string >{} ) << failed.m_strStdout;
	const std::string strLog = pInstall->BootstrapLog( failed );
	EXPECT_FALSE( BContains( failed.m_strStdout + strLog, "Update complete" ) ) << failed.m_strStdout << strLog;
	EXPECT_TRUE( BContains( strLog, "Set aside " + strManifest + ": found a folder" ) ) << strLog;
	const std::string strCause = strManifest + ": No space left on device (errno 28)";
	EXPECT_EQ( CountLinesStartingWith( failed.m_strStdout, "[----] !!! Fatal Error: " ), 1u ) << failed.m_strStdout;
	EXPECT_TRUE( BContains( failed.m_strStdout, strCause ) ) << failed.m_strStdout;

	// Once the save can be made, the next start completes the update.
	const ProcessResult_t next = pInstall->RunWrapper( {} );
	CServedUpdateRig::ExpectUpdatedClient( next );
	rig.ExpectCleanUpdateBeside( *pInstall, "package/kestrel_cmd_linuxarm64.manifest.aside" );
}

// ---- A start's folders closed to their user, or taken from them by a start as root

// The wrapper as uid, named nobody (the tests' other user), with the install's home.
ProcessResult_t RunWrapperAs( const COnlineInstall &install, uid_t uid )
{
	unlink( ( install.Home() + "/.kestrelconsole-stub-runs" ).c_str() );
	return install.StartAs( uid, true, { "KSTUB_EXIT=0", "USER=nobody" } )->Wait();
}

constexpr uid_t k_uidNobody = 65534;

TEST( DamagedState, APackageFolderClosedToItsOwnerGetsItsOwnersRightsBackAndTheUpdatedClientRuns )
{
	struct Case_t
	{
		const char *m_pchName;
		bool m_bRootStarts; // root starts the owner's install (root only)
	};
	const Case_t rgCases[] = { { "started by its owner", false }, { "started by root, which becomes its owner", true } };
	CServedUpdateRig rig;
	rig.SetUp();
	ASSERT_FALSE( ::testing::Test::HasFatalFailure() );
	for ( const Case_t &c : rgCases )
	{
		SCOPED_TRACE( c.m_pchName );
		if ( c.m_bRootStarts && geteuid() != 0 )
			continue;
		const std::unique_ptr< COnlineInstall > pInstall = rig.NewInstall();
		ASSERT_FALSE( ::testing::Test::HasFatalFailure() );
		const std::string strPackage = pInstall->Path( "package" );
		ASSERT_EQ( mkdir( strPackage.c_str(), 0755 ), 0 );
		ASSERT_EQ( chmod( strPackage.c_str(), 0 ), 0 );
		// Root needs no rights on a folder: as root the install is nobody's, whose starts these are.
		const bool bAsNobody = geteuid() == 0;
		if ( bAsNobody )
			GiveToNobody( *pInstall );
		ASSERT_FALSE( ::testing::Test::HasFatalFailure() );
		const auto fnStart = [ & ] { return bAsNobody && !c.m_bRootStarts ? RunWrapperAs( *pInstall, k_uidNobody ) : pInstall->RunWrapper( {} ); };

		const ProcessResult_t first = fnStart();
		EXPECT_FALSE( BContains( first.m_strStdout, "not writable" ) ) << first.m_strStdout;
		const ProcessResult_t second = fnStart();
		CServedUpdateRig::ExpectUpdatedClient( second );
		rig.ExpectCleanUpdateBeside( *pInstall, "" );
		struct stat st = {};
		ASSERT_EQ( lstat( strPackage.c_str(), &st ), 0 );
		EXPECT_TRUE( S_ISDIR( st.st_mode ) );
		EXPECT_EQ( st.st_mode & 07777, mode_t( 0700 ) );
		const std::string strLog = pInstall->BootstrapLog( second );
		EXPECT_TRUE( BContains( strLog, "] Gave " + strPackage + " its owner's rights back: found a folder its owner cannot enter\r\n" ) ) << strLog;
	}
}

// A root start with a hardened umask (027, 077) that installs, or updates with a version that adds
// folders, a root-owned install that other users start: the folders it adds are as open as the install
// folder, so a user's start of that install verifies it and launches the client root installed.
TEST( RootStart, ARootStartWithAHardenedUmaskLeavesTheFoldersItAddsOpenToTheInstallsUsers )
{
	if ( geteuid() != 0 )
		GTEST_SKIP() << "starts as root and as another user";
	const struct
	{
		const char *pchCase;
		mode_t nUmask;
		bool bFirstInstall; // else an update of an install made with umask 022
	} rgCases[] = {
		{ "the first install, umask 027", 027, true },
		{ "an update that adds folders, umask 077", 077, false },
	};
	std::vector< ReleasePackage_t > vecAdding;
	std::string strError;
	ASSERT_TRUE( BBuildReleasePackages( DefaultSampleFixtureSources(), 2, &vecAdding, &strError, { { "data/sub/a.txt", "added\n" } } ) ) << strError;
	for ( const auto &c : rgCases )
	{
		SCOPED_TRACE( c.pchCase );
		std::unique_ptr< CTestContentHost > pHost;
		COnlineInstall install;
		{
			CUmaskScope umaskScope( 022 );
			SetUpSingleHost( pHost, install, 1, k_nVersion1, !c.bFirstInstall );
		}
		ASSERT_FALSE( ::testing::Test::HasFatalFailure() );
		ASSERT_EQ( chmod( install.Root().c_str(), 0755 ), 0 );
		const int64_t nVersion = c.bFirstInstall ? k_nVersion1 : k_nVersion2;
		if ( !c.bFirstInstall )
		{
			ASSERT_TRUE( BWriteRelease( pHost->ContentDir(), k_nVersion2, vecAdding, &strError ) ) << strError;
		}
		{
			CUmaskScope umaskScope( c.nUmask );
			const ProcessResult_t result = install.RunWrapper( {} );
			ASSERT_EQ( result.m_nStatus, 0 ) << result.m_strStdout;
			// The last run of the client, after the restarts an update asks for.
			const std::vector< std::string > vecVersions = StubLines( result.m_strStdout, "version=" );
			ASSERT_FALSE( vecVersions.empty() ) << result.m_strStdout;
			EXPECT_EQ( vecVersions.back(), "version=" + std::to_string( nVersion ) ) << install.BootstrapLog( result );
		}
		if ( !c.bFirstInstall )
		{
			EXPECT_EQ( ReadText( install.Path( "data/sub/a.txt" ) ), "added\n" );
		}
		const std::string strHome = install.Root() + "/home-nobody";
		ASSERT_EQ( mkdir( strHome.c_str(), 0700 ), 0 );
		ASSERT_EQ( chown( strHome.c_str(), 65534, 65534 ), 0 );
		auto pStart = install.StartAs( 65534, true, { "KSTUB_EXIT=0", "HOME=" + strHome, "USER=nobody" }, { "-nobootstrapperupdate" } );
		if ( !pStart->BEndsWithin( k_cSecondsForAStart ) )
		{
			ADD_FAILURE() << "hung:\n" << pStart->Output();
			continue; // killed as it goes
		}
		const ProcessResult_t result = pStart->Wait();
		EXPECT_EQ( result.m_nStatus, 0 ) << result.m_strStdout << install.BootstrapLog( result );
		EXPECT_EQ( StubLines( result.m_strStdout, "version=" ), std::vector< std::string >{ "version=" + std::to_string( nVersion ) } )
			<< result.m_strStdout;
		EXPECT_EQ( Owners( install.Inst() ), std::set< uid_t >{ 0 } );
	}
}

TEST( RootStart, ARootStartOfAUsersInstallWithTheUsersHomeLeavesTheUserLogsTheUsersStartsWrite )
{
	if ( geteuid() != 0 )
		GTEST_SKIP() << "a start as root needs root";
	CServedUpdateRig rig;
	rig.SetUp();
	ASSERT_FALSE( ::testing::Test::HasFatalFailure() );
	const std::unique_ptr< COnlineInstall > pInstall = rig.NewInstall();
	ASSERT_FALSE( ::testing::Test::HasFatalFailure() );
	// nobody's install and home, as sudo leaves HOME; no logs yet.
	GiveToNobody( *pInstall );
	ASSERT_FALSE( ::testing::Test::HasFatalFailure() );
	const std::string strLogs = pInstall->Home() + "/Kestrel/logs";
	ASSERT_FALSE( std::filesystem::exists( pInstall->Home() + "/Kestrel" ) );

	const ProcessResult_t root = pInstall->RunWrapper( {} );
	CServedUpdateRig::ExpectUpdatedClient( root );
	EXPECT_GE( CountLines( root.m_strStdout, "Logging directory: '" + strLogs + "'" ), 1u ) << root.m_strStdout;
	// Everything the starts made in the home is nobody's: the logs and their folders first of all.
	std::error_code ec;
	for ( auto it = std::filesystem::recursive_directory_iterator( pInstall->Home(), ec ); !ec && it != std::filesystem::recursive_directory_iterator();
		  it.increment( ec ) )
	{
		struct stat st = {};
		ASSERT_EQ( lstat( it->path().c_str(), &st ), 0 ) << it->path();
		EXPECT_EQ( st.st_uid, k_uidNobody ) << it->path();
		EXPECT_EQ( st.st_gid, gid_t( k_uidNobody ) ) << it->path();
	}
	// With the bits a start of nobody's own gives them.
	const mode_t nUmask = umask( 022 );
	umask( nUmask );
	for ( const char *pchLog : { "bootstrap_log.txt", "stderr.txt" } )
	{
		struct stat st = {};
		ASSERT_EQ( lstat( ( strLogs + "/" + pchLog ).c_str(), &st ), 0 ) << pchLog;
		EXPECT_EQ( st.st_mode & 07777, mode_t( 0666 & ~nUmask ) ) << pchLog;
	}
	const std::string strLogBefore = ReadText( strLogs + "/bootstrap_log.txt" );

	// nobody's own start writes its lines after the root start's.
	const ProcessResult_t user = RunWrapperAs( *pInstall, k_uidNobody );
	EXPECT_EQ( user.m_nStatus, 0 ) << user.m_strStdout;
	EXPECT_EQ( StubLines( user.m_strStdout, "run=" ).size(), 1u ) << user.m_strStdout;
	// The starts' own standard error, before each redirects it: no start was refused its stderr.txt.
	const std::string strStartsStderr = ReadText( pInstall->Root() + "/stderr" );
	EXPECT_FALSE( BContains( strStartsStderr, "Unable to redirect" ) ) << strStartsStderr;
	const std::string strLogAfter = ReadText( strLogs + "/bootstrap_log.txt" );
	ASSERT_GT( strLogAfter.size(), strLogBefore.size() );
	EXPECT_EQ( strLogAfter.substr( 0, strLogBefore.size() ), strLogBefore );
	EXPECT_TRUE( BContains( strLogAfter.substr( strLogBefore.size() ), "Startup - " ) ) << strLogAfter;
}

} // namespace

namespace
{
// Everything below a folder as the kernel shows it: kind, owner, bits, size, times and text.
std::map< std::string, std::string > FolderState( const std::string &strDir )
{
	std::map< std::string, std::string > mapState;
	std::error_code ec;
	for ( auto it = std::filesystem::recursive_directory_iterator( strDir, ec ); !ec && it != std::filesystem::recursive_directory_iterator();
		  it.increment( ec ) )
	{
		struct stat st = {};
		if ( lstat( it->path().c_str(), &st ) != 0 )
			continue;
		std::ostringstream state;
		state << std::oct << st.st_mode << std::dec << " " << st.st_uid << ":" << st.st_gid << " " << st.st_size << " "
			  << st.st_mtim.tv_sec << "." << st.st_mtim.tv_nsec << " " << st.st_ctim.tv_sec << "." << st.st_ctim.tv_nsec;
		// A long text by its digest, so a difference stays readable.
		if ( S_ISREG( st.st_mode ) )
		{
			const std::string strText = ReadText( it->path() );
			state << " " << ( strText.size() <= 256 ? strText : "digest " + std::to_string( std::hash< std::string >()( strText ) ) );
		}
		mapState[ it->path() ] = state.str();
	}
	return mapState;
}
} // namespace

TEST( RootStart, ARootStartWithTheUsersHomeWritesNothingThroughTheUsersLinkToAFolderOfRootsAndTheUsersNextStartLogs )
{
	if ( geteuid() != 0 )
		GTEST_SKIP() << "a start as root needs root";
	// A uid without an account, whose home's group is root's, as mkdir and then a chown of the owner
	// alone leave it: its folder of root's is one that root's group may write.
	constexpr uid_t k_uidWithoutAccount = 54321;
	ASSERT_EQ( getpwuid( k_uidWithoutAccount ), nullptr ) << "the test takes this uid to have no account";
	struct Case_t
	{
		const char *m_pchLink;       // below the home, to root's folder
		const char *m_pchLogsThere;  // where the logs would be below root's folder
		uid_t m_uidUser;             // the install's and the home's owner
		gid_t m_gidHome;             // the home's group
		mode_t m_nRootsMode;         // of root's folders; root's files there are as writable, less the x bits
	};
	const Case_t rgCases[] = {
		{ "Kestrel/logs", "", k_uidNobody, k_uidNobody, 0755 },
		{ "Kestrel", "/logs", k_uidNobody, k_uidNobody, 0755 },
		{ ".kestrel/kestrel", "/logs", k_uidNobody, k_uidNobody, 0755 },
		{ "Kestrel/logs", "", k_uidWithoutAccount, 0, 0775 },
	};
	CServedUpdateRig rig;
	rig.SetUp();
	ASSERT_FALSE( ::testing::Test::HasFatalFailure() );
	for ( const Case_t &c : rgCases )
	{
		SCOPED_TRACE( ::testing::Message() << c.m_pchLink << ", the home of " << c.m_uidUser << ":" << c.m_gidHome );
		const std::unique_ptr< COnlineInstall > pInstall = rig.NewInstall();
		ASSERT_FALSE( ::testing::Test::HasFatalFailure() );
		// Root's folder, which anyone may enter, holding root's logs: a bootstrap log past the rotation
		// size and the one before it, and root's stderr.txt.
		CScratchDir roots;
		ASSERT_TRUE( roots.IsValid() );
		const std::string strRootsLogs = roots.Dir() + c.m_pchLogsThere;
		std::filesystem::create_directories( strRootsLogs );
		WriteText( strRootsLogs + "/stderr.txt", "root's standard error\n" );
		WriteText( strRootsLogs + "/bootstrap_log.txt", std::string( 2097152 + 10, 'r' ) );
		WriteText( strRootsLogs + "/bootstrap_log.previous.txt", "root's previous log\n" );
		for ( const std::string &strDir : { roots.Dir(), strRootsLogs } )
		{
			ASSERT_EQ( chmod( strDir.c_str(), c.m_nRootsMode ), 0 );
		}
		for ( const char *pchFile : { "stderr.txt", "bootstrap_log.txt", "bootstrap_log.previous.txt" } )
		{
			ASSERT_EQ( chmod( ( strRootsLogs + "/" + pchFile ).c_str(), c.m_nRootsMode & 0666 ), 0 );
		}
		const std::map< std::string, std::string > mapBefore = FolderState( roots.Dir() );

		// The user's install and home, as sudo leaves HOME, with the user's link to root's folder.
		const std::string strLink = pInstall->Home() + "/" + c.m_pchLink;
		std::filesystem::remove_all( strLink );
		std::filesystem::create_directories( std::filesystem::path( strLink ).parent_path() );
		ASSERT_EQ( symlink( roots.Dir().c_str(), strLink.c_str() ), 0 );
		GiveInstallTo( *pInstall, c.m_uidUser );
		ASSERT_FALSE( ::testing::Test::HasFatalFailure() );
		const std::string strHomeIds = std::to_string( c.m_uidUser ) + ":" + std::to_string( c.m_gidHome );
		ASSERT_EQ( std::system( ( "chown -R " + strHomeIds + " '" + pInstall->Home() + "'" ).c_str() ), 0 );
		ASSERT_EQ( lchown( strLink.c_str(), c.m_uidUser, c.m_gidHome ), 0 );

		const ProcessResult_t root = pInstall->RunWrapper( {} );
		CServedUpdateRig::ExpectUpdatedClient( root );
		// Nothing in root's folder was made, emptied, appended to, renamed or removed.
		EXPECT_EQ( FolderState( roots.Dir() ), mapBefore );

		// The user takes the link away; the user's own start writes its own log. A user without an
		// account is named by its number.
		ASSERT_EQ( unlink( strLink.c_str() ), 0 );
		unlink( ( pInstall->Home() + "/.kestrelconsole-stub-runs" ).c_str() );
		const std::string strUserName = c.m_uidUser == k_uidNobody ? "nobody" : std::to_string( c.m_uidUser );
		const ProcessResult_t user = pInstall->StartAs( c.m_uidUser, true, { "KSTUB_EXIT=0", "USER=" + strUserName } )->Wait();
		EXPECT_EQ( user.m_nStatus, 0 ) << user.m_strStdout;
		EXPECT_EQ( StubLines( user.m_strStdout, "run=" ).size(), 1u ) << user.m_strStdout;
		const std::string strUsersLog = pInstall->BootstrapLog( user );
		EXPECT_TRUE( BContains( strUsersLog, "Startup - " ) ) << strUsersLog;
		EXPECT_EQ( FolderState( roots.Dir() ), mapBefore );
	}
}

namespace
{
// The names in the file system's root folder.
std::set< std::string > RootFolderNames()
{
	std::set< std::string > setNames;
	std::error_code ec;
	for ( const auto &entry : std::filesystem::directory_iterator( "/", ec ) )
		setNames.insert( entry.path().filename().string() );
	return setNames;
}

// Removes what a start may have made at the file system's root, when it was not there before: a fault
// must not leave it on the machine.
class CRootFolderGuard
{
public:
	CRootFolderGuard() : m_setBefore( RootFolderNames() ) {}
	~CRootFolderGuard()
	{
		for ( const char *pchName : { "Kestrel", ".kestrel" } )
		{
			if ( !m_setBefore.count( pchName ) )
			{
				std::error_code ec;
				std::filesystem::remove_all( std::string( "/" ) + pchName, ec );
			}
		}
	}
	CRootFolderGuard( const CRootFolderGuard & ) = delete;
	CRootFolderGuard &operator=( const CRootFolderGuard & ) = delete;

	const std::set< std::string > &Before() const { return m_setBefore; }

private:
	std::set< std::string > m_setBefore;
};
} // namespace

// An empty HOME is no HOME: the start takes its account's home from the password database, as it does
// without HOME. Root's start writes nothing at the file system's root, and a user's start keeps its log
// in the user's home. The starts see a password database of the test's own, so that root's home is a
// folder of the test's.
TEST( RootStart, AStartWithAnEmptyHomeLogsInItsAccountsHomeAndWritesNothingAtTheRoot )
{
	if ( geteuid() != 0 )
		GTEST_SKIP() << "a start as root, and a password database of the test's own, need root";
	constexpr uid_t k_uidAccount = 54322;
	ASSERT_EQ( getpwuid( k_uidAccount ), nullptr ) << "the test gives this uid an account of its own";
	const CRootFolderGuard guard;
	for ( const char *pchName : { "Kestrel", ".kestrel" } )
	{
		ASSERT_EQ( guard.Before().count( pchName ), 0u ) << "/" << pchName << " stands on this machine already";
	}
	CServedUpdateRig rig;
	rig.SetUp();
	ASSERT_FALSE( ::testing::Test::HasFatalFailure() );
	for ( const uid_t uid : { uid_t( 0 ), k_uidAccount } )
	{
		SCOPED_TRACE( uid == 0 ? "root's start of root's install" : "the user's start of the user's install" );
		const std::unique_ptr< COnlineInstall > pInstall = rig.NewInstall();
		ASSERT_FALSE( ::testing::Test::HasFatalFailure() );
		const std::string strRootsHome = pInstall->Root() + "/roothome";
		ASSERT_EQ( mkdir( strRootsHome.c_str(), 0700 ), 0 );
		const std::string strPasswd = pInstall->Root() + "/passwd";
		ASSERT_TRUE( BWriteText( strPasswd, "root:x:0:0:root:" + strRootsHome + ":/bin/sh\n" +
												"nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n" +
												"kestreltest:x:" + std::to_string( k_uidAccount ) + ":" + std::to_string( k_uidAccount ) +
												"::" + pInstall->Home() + ":/bin/sh\n" ) );
		ASSERT_EQ( chmod( strPasswd.c_str(), 0644 ), 0 );
		if ( uid != 0 )
		{
			GiveInstallTo( *pInstall, uid );
			ASSERT_FALSE( ::testing::Test::HasFatalFailure() );
		}

		const ProcessResult_t result =
			pInstall->RunWrapperWithAccounts( strPasswd, uid, { "KSTUB_EXIT=0", "HOME=", uid == 0 ? "USER=root" : "USER=kestreltest" } );
		CServedUpdateRig::ExpectUpdatedClient( result );
		EXPECT_EQ( RootFolderNames(), guard.Before() );
		const std::string strLogs = ( uid == 0 ? strRootsHome : pInstall->Home() ) + "/Kestrel/logs";
		// Each run of the start (the wrapper restarts it after its update) logs there.
		const size_t cLogging = CountLinesStartingWith( result.m_strStdout, "Logging directory: '" );
		EXPECT_GE( cLogging, 1u ) << result.m_strStdout;
		EXPECT_EQ( CountLines( result.m_strStdout, "Logging directory: '" + strLogs + "'" ), cLogging ) << result.m_strStdout;
		const std::string strLog = ReadText( strLogs + "/bootstrap_log.txt" );
		EXPECT_TRUE( BContains( strLog, "Startup - " ) ) << strLog;
	}
}

// ---- A start the system lets make no thread, or one

// Such a start ends within a second or two; a start that waits for a thread never made would not end.
constexpr int k_cSecondsForALimitedStart = 60;

TEST( ProcessLimit, AStartWithNoRoomForAThreadEndsSayingWhyAndTheNextStartCompletesTheUpdateAtOnce )
{
	// The limit counts every process and thread of the start's user; root is not held to it.
	if ( geteuid() != 0 )
		GTEST_SKIP() << "starts as a user of the test's own need root";
	struct Case_t
	{
		const char *m_pchName;
		int m_cProcesses; // the start itself, and the threads it may make besides
		int m_nStatus;
		const char *m_pchSaid; // on the console and in the bootstrap log
		const char *m_pchLogged;
	};
	const Case_t rgCases[] = {
		// The updater's thread is refused: nothing checks the installation, so nothing of it runs.
		{ "no thread", 1, 254, "Duduzoziro could not start its updater: Resource temporarily unavailable (errno 11).",
			"Duduzoziro could not start its updater" },
		// The updater runs; the HTTP client gets no worker, and its request fails at once.
		{ "one thread", 2, 254, "Duduzoziro could not start a thread to download its update: Resource temporarily unavailable (errno 11).",
			"Download failed: no thread could be started for the request: Resource temporarily unavailable (errno 11)" },
	};
	// A user of this run's own, with no account: nothing else of the machine runs as it, so the count the
	// limit is held against is the start's alone.
	const uid_t uidUser = uid_t( 2000000000 + getpid() );
	CServedUpdateRig rig;
	rig.SetUp();
	ASSERT_FALSE( ::testing::Test::HasFatalFailure() );
	for ( const Case_t &c : rgCases )
	{
		SCOPED_TRACE( c.m_pchName );
		const std::unique_ptr< COnlineInstall > pInstall = rig.NewInstall();
		ASSERT_FALSE( ::testing::Test::HasFatalFailure() );
		GiveTo( *pInstall, uidUser );
		ASSERT_FALSE( ::testing::Test::HasFatalFailure() );

		// A thread-sanitized start first makes a thread of the sanitizer's own when the limit leaves room
		// for one: room is left for it on top.
		const int cProcesses = c.m_cProcesses + ( KESTREL_TSAN && c.m_cProcesses > 1 ? 1 : 0 );
		const std::unique_ptr< CInstallCopy::CStarted > pLimited = pInstall->StartUnderProcessLimit( uidUser, cProcesses );
		if ( !pLimited->BEndsWithin( k_cSecondsForALimitedStart ) )
		{
			ADD_FAILURE() << "the start did not end by itself within " << k_cSecondsForALimitedStart << " s:\n" << pLimited->Output();
			continue;
		}
		const ProcessResult_t limited = pLimited->Wait();
		EXPECT_EQ( limited.m_nStatus, c.m_nStatus ) << limited.m_strStdout;
		EXPECT_TRUE( BContains( limited.m_strStdout, std::string( "!!! Fatal Error: " ) + c.m_pchSaid ) ) << limited.m_strStdout;
		EXPECT_EQ( StubLines( limited.m_strStdout ), std::vector< std::string >{} ) << limited.m_strStdout;
		const std::string strLog = pInstall->BootstrapLog( limited );
		EXPECT_TRUE( BContains( strLog, c.m_pchLogged ) ) << strLog;
		// A thread the system refuses is no fault of the program.
		const std::string strStderr = pInstall->Stderr( limited );
		EXPECT_FALSE( BContains( strStderr, "Assertion Failed" ) ) << strStderr;

		// The lock was let go: the next start takes it at once and completes the update.
		const std::unique_ptr< CInstallCopy::CStarted > pNext = pInstall->StartAs( uidUser, true, { "KSTUB_EXIT=0" } );
		if ( !pNext->BEndsWithin( k_cSecondsForAStart ) )
		{
			ADD_FAILURE() << "the next start did not end within " << k_cSecondsForAStart << " s:\n" << pNext->Output();
			continue;
		}
		const ProcessResult_t next = pNext->Wait();
		CServedUpdateRig::ExpectUpdatedClient( next );
		EXPECT_FALSE( BContains( next.m_strStdout, "Another start is updating this installation" ) ) << next.m_strStdout;
		rig.ExpectCleanUpdateBeside( *pInstall, "" );
	}
}

// An installation that checks out, with an update offered: under room for one thread the update's
// request gets no worker and fails at once, and the installed client runs, as it does offline; the
// next start without the limit takes the update.
TEST( ProcessLimit, UnderRoomForOneThreadTheInstalledClientRunsAndTheNextStartUpdates )
{
	if ( geteuid() != 0 )
		GTEST_SKIP() << "starts as a user of the test's own need root";
	CTwoVersionsRig rig;
	rig.SetUp( 1 );
	ASSERT_FALSE( ::testing::Test::HasFatalFailure() );
	const COnlineInstall &install = rig.Install( 0 );
	const uid_t uidUser = uid_t( 2000000000 + getpid() );
	GiveTo( install, uidUser );
	ASSERT_FALSE( ::testing::Test::HasFatalFailure() );

	const std::unique_ptr< CInstallCopy::CStarted > pLimited = install.StartUnderProcessLimit( uidUser, KESTREL_TSAN ? 3 : 2 );
	ASSERT_TRUE( pLimited->BEndsWithin( k_cSecondsForALimitedStart ) ) << pLimited->Output();
	const ProcessResult_t limited = pLimited->Wait();
	EXPECT_EQ( limited.m_nStatus, 0 ) << limited.m_strStdout;
	EXPECT_EQ( StubLines( limited.m_strStdout, "version=" ), std::vector< std::string >{ "version=" + std::to_string( k_nVersion1 ) } )
		<< limited.m_strStdout;
	EXPECT_EQ( StubLines( limited.m_strStdout, "run=" ).size(), 1u ) << limited.m_strStdout;
	const std::string strLog = install.BootstrapLog( limited );
	EXPECT_TRUE( BContains( strLog, "Download failed: no thread could be started for the request: Resource temporarily unavailable (errno 11)" ) )
		<< strLog;
	const std::string strStderr = install.Stderr( limited );
	EXPECT_FALSE( BContains( strStderr, "Assertion Failed" ) ) << strStderr;

	const std::unique_ptr< CInstallCopy::CStarted > pNext = install.StartAs( uidUser, true, { "KSTUB_EXIT=0" } );
	ASSERT_TRUE( pNext->BEndsWithin( k_cSecondsForAStart ) ) << pNext->Output();
	rig.ExpectUpdatedLaunch( pNext->Wait() );
	rig.ExpectCleanUpdate( 0 );
}

// ---- Install folders and homes whose paths hold a backslash: on Linux an ordinary byte of a name

TEST( BackslashPaths, AStartOfAnInstallWhosePathHoldsABackslashUpdatesItAndLeavesTheInstallAtTheSlashedPathAsItWas )
{
	std::unique_ptr< CTestContentHost > pHost = StartHost();
	ASSERT_TRUE( BPublish( *pHost, 1, k_nVersion1 ) );
	// The other install, at the path with '/' in place of the backslash: installed at the first version.
	COnlineInstall installed;
	ASSERT_TRUE( installed.BReady() );
	installed.UseHosts( { pHost.get() } );
	installed.Install();
	ASSERT_FALSE( ::testing::Test::HasFatalFailure() );
	COnlineInstall install( "Games\\Kestrel" );
	ASSERT_TRUE( install.BReady() );
	install.UseHosts( { pHost.get() } );
	const std::string strOther = install.Root() + "/Games/Kestrel";
	ASSERT_EQ( std::system( ( "mkdir '" + install.Root() + "/Games' && cp -a '" + installed.Inst() + "' '" + strOther + "'" ).c_str() ), 0 );
	const std::map< std::string, std::string > mapBefore = FolderState( install.Root() + "/Games" );

	// The fresh install at the backslash path takes the second version, its bootstrapper first.
	ASSERT_TRUE( BPublish( *pHost, 2, k_nVersion2 ) );
	const ProcessResult_t result = install.RunWrapper( {} );
	EXPECT_EQ( result.m_nStatus, 0 ) << result.m_strStdout;
	EXPECT_EQ( StubLines( result.m_strStdout, "argv[0]=" ), std::vector< std::string >{ "argv[0]=" + install.Path( "linux32/duduzoziro" ) } )
		<< result.m_strStdout;
	EXPECT_EQ( StubLines( result.m_strStdout, "version=" ), std::vector< std::string >{ "version=" + std::to_string( k_nVersion2 ) } )
		<< result.m_strStdout;
	EXPECT_EQ( StubLines( result.m_strStdout, "run=" ), std::vector< std::string >{ "run=0 exit=0" } ) << result.m_strStdout;
	EXPECT_EQ( ReadText( install.Path( "bin/tool" ) ), ReleaseToolText( 2 ) );
	for ( const char *pchRecord : { "kestrel_cmd_linuxarm64.installed", "kestrel_cmd_linuxarm64.manifest", "kestrel_cmd_metrics.bin" } )
		EXPECT_TRUE( install.BHasPackageFile( pchRecord ) ) << pchRecord;

	// Nothing of the other install was made, changed, read into a record or removed.
	EXPECT_EQ( FolderState( install.Root() + "/Games" ), mapBefore );
	EXPECT_EQ( ReadText( strOther + "/bin/tool" ), ReleaseToolText( 1 ) );
}

TEST( BackslashPaths, AStartWithAHomeWhosePathHoldsABackslashLogsThereAndLeavesTheHomeAtTheSlashedPathAsItWas )
{
	CSampleInstall sample;
	ASSERT_TRUE( sample.BReady() ) << sample.Error();
	const std::string strHome = sample.Root() + "/ho\\me";
	const std::string strOtherLogs = sample.Root() + "/ho/me/Kestrel/logs";
	ASSERT_EQ( mkdir( strHome.c_str(), 0755 ), 0 );
	std::filesystem::create_directories( strOtherLogs );
	WriteText( strOtherLogs + "/bootstrap_log.txt", "the other home's log\n" );
	WriteText( strOtherLogs + "/stderr.txt", "the other home's standard error\n" );
	const std::map< std::string, std::string > mapBefore = FolderState( sample.Root() + "/ho" );

	const ProcessResult_t result = sample.RunWrapper( {}, { "KSTUB_EXIT=0", "HOME=" + strHome } );
	EXPECT_EQ( result.m_nStatus, 0 ) << result.m_strStdout;
	EXPECT_EQ( StubLines( result.m_strStdout, "run=" ), std::vector< std::string >{ "run=0 exit=0" } ) << result.m_strStdout;
	const std::string strLogs = strHome + "/Kestrel/logs";
	EXPECT_EQ( CountLines( result.m_strStdout, "Redirecting stderr to '" + strLogs + "/stderr.txt'" ), 1u ) << result.m_strStdout;
	EXPECT_EQ( CountLines( result.m_strStdout, "Logging directory: '" + strLogs + "'" ), 1u ) << result.m_strStdout;
	const std::string strLog = ReadText( strLogs + "/bootstrap_log.txt" );
	EXPECT_TRUE( BContains( strLog, "] Startup - " ) ) << strLog;
	EXPECT_TRUE( BContains( strLog, "] Verifying installation...\r\n" ) ) << strLog;
	EXPECT_EQ( access( ( strLogs + "/stderr.txt" ).c_str(), F_OK ), 0 );
	EXPECT_EQ( FolderState( sample.Root() + "/ho" ), mapBefore );
}
