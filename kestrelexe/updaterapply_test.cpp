// Applying a pending update over an install tree: v1 installed by the apply itself, then a signed v2
// whose packages change, remove, keep and add files, turn a file into a directory, change a link and
// come once as a plain zip and once wrapped in the LZMA container; a user file belongs to neither.
// Crash consistency: for every file change N, an apply killed before it and a plain rerun end at v1
// or v2 exactly; a failed change while extracting, committing or writing the record. Hostile
// archives, corrupt packages, the pipeline depth and which pending manifests count.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "kestrelexe/kestrelupdater.h"
#include "kestrelexe/testupdater/packagefixture.h"
#include "kestrelexe/updaterapply.h"
#include "kestrelexe/updaterfileops.h"
#include "kestrelexe/testupdater/updaterclient.h"
#include "raro1/fileio_hooks.h"
#include "raro1/testsupport/scratchdir.h"
#include "zuza0/sanitizers.h"

// Exercises applying a pending update against real directories, archives, signals and child
// processes. The fixture installs v1 into a template by running the apply itself, leaves a signed
// v2 pending there, and the tree tests work on copies of that template. A test drives an updater
// through BApplyUpdate or a whole pass, then compares the listed tree with the v1 or v2 map and
// has a fresh updater verify the install. Interruptions are placed by number: a counting run
// records the file changes, and later runs are killed or made to fail at a chosen one. The last
// standalone tests cover the pipeline depth and the preprocess thread states without an install.
static CScratchHome &s_UpdaterApplyScratchHome = ScratchHome();

namespace
{
// With a stride of 5 the kill test tries changes 1, 6, 11 and so on, trading coverage for time
// under the address sanitizer; otherwise it tries every change.
constexpr int k_nKillStride = KESTREL_ASAN ? 5 : 1;

// Maps a path relative to the listed directory to its kind and content: "d" for a directory, "f:"
// plus the bytes for a file, "l:" plus the target for a link. One map comparison therefore covers
// names, types, contents and link targets. The expected install trees have no entry for package/,
// so tests that care about that directory list it by itself.
typedef std::map< std::string, std::string > Tree_t;

// v1 and v2 of the two packages and the trees they leave.
struct CVersions
{
	explicit CVersions( const std::string &strScratch )
	{
		// The final true passed for "extra" wraps that zip in the LZMA container, while "base"
		// stays a plain zip, so one apply goes through both package forms.
		m_vecV1 = { MakeZipPackage( strScratch + "/z", "base",
						{ ZipFile( "keep.txt", "keep" ), ZipFile( "change.txt", "v1" ), ZipFile( "remove.txt", "gone in v2" ),
							ZipDir( "olddir/" ), ZipFile( "olddir/inner.txt", "inner" ), ZipFile( "thing", "a file in v1" ), ZipDir( "bin/" ),
							ZipFile( "bin/tool", "tool-v1" ), ZipLink( "lnk", "bin/tool" ), ZipFile( "duduzoziro.sh", "#!/bin/sh\n" ) } ),
			MakeZipPackage( strScratch + "/z", "extra", { ZipDir( "extra/" ), ZipFile( "extra/data.bin", std::string( 300, 'a' ) ) }, true ) };
		// Each entry stands for one kind of transition. keep.txt is identical, change.txt grows
		// from 2 to 3 bytes, thing turns from a file into a directory, and lnk gets a new target.
		// bin/tool and extra/data.bin keep their sizes (7 and 300 bytes) and differ only in
		// content, so a comparison by size alone would miss them.
		m_vecV2 = { MakeZipPackage( strScratch + "/z", "base",
						{ ZipFile( "keep.txt", "keep" ), ZipFile( "change.txt", "v2!" ), ZipFile( "add.txt", "added" ), ZipDir( "thing/" ),
							ZipFile( "thing/inside", "x" ), ZipDir( "bin/" ), ZipFile( "bin/tool", "tool-v2" ), ZipLink( "lnk", "change.txt" ) } ),
			MakeZipPackage( strScratch + "/z", "extra", { ZipDir( "extra/" ), ZipFile( "extra/data.bin", std::string( 300, 'b' ) ) }, true ) };
		// notes.txt is in no package: SetUp writes it after v1 is installed. It is listed in both
		// trees so that every whole-tree comparison also proves the user's file survived.
		m_treeV1 = { { "keep.txt", "f:keep" }, { "change.txt", "f:v1" }, { "remove.txt", "f:gone in v2" }, { "olddir", "d" },
			{ "olddir/inner.txt", "f:inner" }, { "thing", "f:a file in v1" }, { "bin", "d" }, { "bin/tool", "f:tool-v1" }, { "lnk", "l:bin/tool" },
			{ "duduzoziro.sh", "f:#!/bin/sh\n" }, { "extra", "d" }, { "extra/data.bin", "f:" + std::string( 300, 'a' ) },
			{ "notes.txt", "f:the user's" } };
		// The bootstrap file stays although v2 no longer has it.
		m_treeV2 = { { "keep.txt", "f:keep" }, { "change.txt", "f:v2!" }, { "add.txt", "f:added" }, { "thing", "d" }, { "thing/inside", "f:x" },
			{ "bin", "d" }, { "bin/tool", "f:tool-v2" }, { "lnk", "l:change.txt" }, { "duduzoziro.sh", "f:#!/bin/sh\n" }, { "extra", "d" },
			{ "extra/data.bin", "f:" + std::string( 300, 'b' ) }, { "notes.txt", "f:the user's" } };
	}
	std::vector< PackageFile_t > m_vecV1, m_vecV2;
	Tree_t m_treeV1, m_treeV2;
};

// An updater over an install directory, run from it.
struct CApplyRig
{
	// The empty list gives the updater a command line without options, so the arguments of the
	// test binary do not reach it.
	explicit CApplyRig( const std::string &strInstall ) : m_Cwd( strInstall ), m_Args( {} )
	{
		m_Updater.SetInstallDirForTesting( strInstall.c_str() );
	}
	// Members are built in declaration order and destroyed in reverse, so the working directory
	// and command line are in place before the updater is constructed and outlast its destruction.
	// Keep m_Updater last.
	CWorkingDirScope m_Cwd;
	CUpdaterCommandLineScope m_Args;
	CKestrelUpdater m_Updater;
};

// The paths whose entries differ between the trees (for failure messages).
std::string DiffText( const Tree_t &tree, const Tree_t &expected )
{
	std::string str;
	for ( const auto &item : tree )
	{
		// An entry with other content counts here as well as an extra one, so a changed change.txt
		// shows up once, as " +change.txt".
		if ( !expected.count( item.first ) || expected.at( item.first ) != item.second )
			str += " +" + item.first;
	}
	for ( const auto &item : expected )
	{
		// Only absent paths get a minus; differing ones were already reported by the first loop.
		if ( !tree.count( item.first ) )
			str += " -" + item.first;
	}
	return str;
}

// Files whose name ends in '_' anywhere but the temporary directory.
bool BHasStrayTempName( const Tree_t &tree )
{
	for ( const auto &item : tree )
	{
		// Extraction writes an item under its name plus '_', so a leftover shows by its last
		// character. back() needs a non-empty string, which holds as long as keys are real paths.
		if ( item.first.back() == '_' )
			return true;
	}
	return false;
}

// Builds the template once per test: v1 is installed through the apply, the user's file is added,
// and v2 is left pending. Tests must change only copies from FreshInstall, because later copies,
// and the manifest comparisons, read the template again.
class UpdaterApplyTree : public ::testing::Test
{
protected:
	void SetUp() override
	{
		ASSERT_TRUE( m_Scratch.IsValid() );
		m_pVersions.reset( new CVersions( m_Scratch.Dir() ) );
		// Checks the wrapped v2 package, the last one in the list; an empty one means the fixture
		// could not be built, and stopping here avoids misleading failures later.
		ASSERT_FALSE( m_pVersions->m_vecV2.back().m_strBytes.empty() );
		m_strTemplate = m_Scratch.Path( "template" );
		mkdir( m_strTemplate.c_str(), 0755 );
		WritePendingUpdate( m_strTemplate + "/package", 1000, m_pVersions->m_vecV1 );
		{
			// The inner scope ends the rig before the template is touched again, which puts back
			// the working directory and command line.
			CApplyRig rig( m_strTemplate );
			ASSERT_TRUE( rig.m_Updater.BApplyUpdate( false ) ) << rig.m_Updater.GetErrorText();
		}
		WriteWholeFile( m_strTemplate + "/notes.txt", "the user's" );
		// Proves the starting point. Without it, an error in installing v1 would surface in each
		// test as a fault of the v2 update.
		ASSERT_EQ( m_pVersions->m_treeV1, ListTree( m_strTemplate ) );
		WritePendingUpdate( m_strTemplate + "/package", 2000, m_pVersions->m_vecV2 );
	}

	// A fresh copy of v1 installed with v2 pending.
	std::string FreshInstall( const std::string &strName )
	{
		const std::string strDir = m_Scratch.Path( strName );
		// Any earlier copy of the same name is removed first, so loops can reuse one name. cp -a
		// keeps links as links and preserves modes and times. EXPECT is used because ASSERT cannot
		// return from a function that yields a value.
		EXPECT_EQ( 0, system( ( "rm -rf '" + strDir + "' && cp -a '" + m_strTemplate + "' '" + strDir + "'" ).c_str() ) );
		return strDir;
	}

	bool BVerifiesAtLevel3( const std::string &strInstall )
	{
		// Uses a new updater, so the answer comes from what is on disk and not from state held by
		// the updater that did the apply.
		CApplyRig rig( strInstall );
		return rig.m_Updater.BVerifyInstalledFiles( true, nullptr, 3 );
	}

	CScratchDir m_Scratch;
	std::unique_ptr< CVersions > m_pVersions;
	std::string m_strTemplate;
};

TEST_F( UpdaterApplyTree, UpdateReachesV2AndRetiresThePendingManifest )
{
	const std::string strInstall = FreshInstall( "inst" );
	struct stat stKeep;
	// The inode is noted before the update; replacing the file by renaming a new one over it would
	// change the number even if the bytes stayed the same.
	ASSERT_EQ( 0, lstat( ( strInstall + "/keep.txt" ).c_str(), &stKeep ) );
	// A package the new version does not name goes; the ones it names stay.
	WriteWholeFile( strInstall + "/package/old.zip.0123", "stale package" );
	{
		CApplyRig rig( strInstall );
		EXPECT_TRUE( rig.m_Updater.BHasPendingManifest() );
		ASSERT_TRUE( rig.m_Updater.BApplyUpdate( false ) ) << rig.m_Updater.GetErrorText();
		EXPECT_STREQ( "Update complete, launching...", rig.m_Updater.GetLastStatus() );
		EXPECT_FALSE( rig.m_Updater.BHasPendingManifest() );
	}
	EXPECT_EQ( m_pVersions->m_treeV2, ListTree( strInstall ) );
	EXPECT_TRUE( BVerifiesAtLevel3( strInstall ) );
	struct stat stKeepAfter;
	ASSERT_EQ( 0, lstat( ( strInstall + "/keep.txt" ).c_str(), &stKeepAfter ) );
	EXPECT_EQ( stKeep.st_ino, stKeepAfter.st_ino ); // unchanged: neither extracted nor moved

	// The install listing leaves package/ out, so retired packages and the staging directory tmp
	// have to be looked for here.
	const Tree_t treePackage = ListTree( strInstall + "/package" );
	EXPECT_EQ( 0u, treePackage.count( "old.zip.0123" ) );
	EXPECT_EQ( 0u, treePackage.count( "tmp" ) );
	for ( const PackageFile_t &package : m_pVersions->m_vecV2 )
		EXPECT_EQ( 1u, treePackage.count( package.m_strFile ) ) << package.m_strFile;
	// The installed copy is the verified manifest.
	EXPECT_EQ( ReadText( m_strTemplate + "/package/kestrel_cmd_linuxarm64" ),
		ReadText( strInstall + "/package/kestrel_cmd_linuxarm64.manifest" ) );
}

TEST_F( UpdaterApplyTree, ADroppedDirectoryHoldingAUserFileStays )
{
	const std::string strInstall = FreshInstall( "userdir" );
	WriteWholeFile( strInstall + "/olddir/mine.txt", "mine" );
	{
		CApplyRig rig( strInstall );
		ASSERT_TRUE( rig.m_Updater.BApplyUpdate( false ) ) << rig.m_Updater.GetErrorText();
	}
	// olddir/inner.txt is deliberately not expected: the file the package owned goes, and only the
	// directory stays because mine.txt still occupies it.
	Tree_t expected = m_pVersions->m_treeV2;
	expected[ "olddir" ] = "d";
	expected[ "olddir/mine.txt" ] = "f:mine";
	EXPECT_EQ( expected, ListTree( strInstall ) );
}

TEST_F( UpdaterApplyTree, KilledAtAnyFileChangeThenRerunEndsAtV1OrV2 )
{
	int cOps = 0;
	std::vector< std::string > vecTrace;
	{
		const std::string strInstall = FreshInstall( "count" );
		CApplyRig rig( strInstall );
		// Counting mode lets the apply succeed while its file changes are numbered and named. The
		// count and trace are read before this scope closes.
		CUpdaterFaultScope count( "count" );
		ASSERT_TRUE( rig.m_Updater.BApplyUpdate( false ) );
		cOps = GetUpdaterFileOpCount();
		vecTrace = GetUpdaterFileOpTrace();
	}
	// Guards against a loop that tests almost nothing because the changes were no longer being
	// counted.
	ASSERT_GT( cOps, 20 );

	int cEndedAtV2 = 0;
	for ( int n = 1; n <= cOps; n += k_nKillStride )
	{
		const std::string strInstall = FreshInstall( "kill" );
		// Empties the stdio buffers before the fork, so the child does not inherit pending output
		// that could be written twice.
		fflush( nullptr );
		const pid_t pid = fork();
		if ( pid == 0 )
		{
			CApplyRig rig( strInstall );
			// Set only in the child, so the fault never reaches the parent and nothing has to be
			// restored. The seam is enabled after the variable is set and before the apply.
			setenv( "KESTREL_TEST_FAULT", ( "kill:" + std::to_string( n ) ).c_str(), 1 );
			EnableUpdaterFaultSeamForTesting();
			rig.m_Updater.BApplyUpdate( false );
			// Reached only if the kill did not happen. _exit skips the test framework's exit
			// handlers, and the parent then sees a normal exit, which the SIGKILL assertion
			// rejects.
			_exit( 3 );
		}
		int nStatus = 0;
		ASSERT_EQ( pid, waitpid( pid, &nStatus, 0 ) );
		ASSERT_TRUE( WIFSIGNALED( nStatus ) && WTERMSIG( nStatus ) == SIGKILL ) << "change " << n;

		// The next start finds the pending manifest again (or none once it was retired).
		{
			CApplyRig rig( strInstall );
			// With nothing pending there is nothing to rerun, and the tree is judged as the killed
			// process left it.
			if ( rig.m_Updater.BHasPendingManifest() )
			{
				EXPECT_TRUE( rig.m_Updater.BApplyUpdate( false ) ) << "change " << n << ": " << rig.m_Updater.GetErrorText();
			}
		}
		// Either version is accepted, but only as a whole: a mix of v1 and v2 entries equals
		// neither map. The trace index is n - 1 because changes are numbered from 1.
		const Tree_t tree = ListTree( strInstall );
		const bool bV1 = tree == m_pVersions->m_treeV1;
		const bool bV2 = tree == m_pVersions->m_treeV2;
		EXPECT_TRUE( bV1 || bV2 ) << "change " << n << " (" << vecTrace[ n - 1 ] << "): against v2" << DiffText( tree, m_pVersions->m_treeV2 );
		EXPECT_EQ( "f:the user's", tree.count( "notes.txt" ) ? tree.at( "notes.txt" ) : "" ) << "change " << n;
		EXPECT_FALSE( BHasStrayTempName( tree ) ) << "change " << n;
		EXPECT_TRUE( BVerifiesAtLevel3( strInstall ) ) << "change " << n;
		cEndedAtV2 += bV2;
	}
	// Without this, a rerun that always rolled back to v1 would satisfy every check in the loop.
	EXPECT_GT( cEndedAtV2, 0 );
}

// A hook of the file layer that kills the process as the installed manifest copy's temporary is
// closed: written and synced, not yet renamed over the copy.
void KillWhileSavingTheInstalledManifest( int fd, int )
{
	// The hook receives only a descriptor, so the file's path is recovered through its
	// /proc/self/fd link.
	char szLink[ 64 ];
	snprintf( szLink, sizeof( szLink ), "/proc/self/fd/%d", fd );
	char szPath[ 4096 ];
	// readlink does not terminate its result; one byte is held back for the terminator added
	// below.
	const ssize_t cch = readlink( szLink, szPath, sizeof( szPath ) - 1 );
	if ( cch <= 0 )
		return;
	szPath[ cch ] = '\0';
	// The pattern is anchored at the end and wants digits between ".manifest." and ".tmp", so
	// closing another file does not trigger the kill. SIGKILL cannot be caught, so no cleanup code
	// runs.
	if ( std::regex_search( szPath, std::regex( "/package/kestrel_cmd_linuxarm64\\.manifest\\.[0-9]+\\.tmp$" ) ) )
		raise( SIGKILL );
}

TEST_F( UpdaterApplyTree, KilledWhileSavingTheManifestCopyTheNextStartLeavesNoTemporary )
{
	const std::string strInstall = FreshInstall( "killsave" );
	fflush( nullptr );
	const pid_t pid = fork();
	if ( pid == 0 )
	{
		CApplyRig rig( strInstall );
		// Hooks are process-wide state, but this is the child: the parent's own hooks stay as they
		// were.
		ResetFioAsyncHooksForTesting();
		SetFioAsyncFinalizeHook( KillWhileSavingTheInstalledManifest );
		rig.m_Updater.BApplyUpdate( false );
		_exit( 3 );
	}
	int nStatus = 0;
	ASSERT_EQ( pid, waitpid( pid, &nStatus, 0 ) );
	ASSERT_TRUE( WIFSIGNALED( nStatus ) && WTERMSIG( nStatus ) == SIGKILL ) << nStatus;
	// Lists the directory anew on each call, so the same lambda serves before and after the
	// recovery pass.
	const auto Temporaries = [ & ]
	{
		std::vector< std::string > vecNames;
		for ( const auto &item : ListTree( strInstall + "/package" ) )
		{
			// The length test comes first because size() - 4 would wrap around for a shorter name;
			// it also leaves out a file called just ".tmp".
			if ( item.first.size() > 4 && item.first.compare( item.first.size() - 4, 4, ".tmp" ) == 0 )
				vecNames.push_back( item.first );
		}
		return vecNames;
	};
	// Shows that the kill landed in the intended window, and makes indexing element 0 below valid.
	ASSERT_EQ( 1u, Temporaries().size() ) << "killed before the temporary was written";

	const std::string strLeftover = Temporaries()[ 0 ];

	// The next start: its pass completes the update and takes the temporary away.
	{
		// Runs a full pass through BInit and Start instead of calling BApplyUpdate directly, since
		// the removal of leftovers is expected from the pass. The log tail is opened before the
		// updater so that it can see the removal message.
		CWorkingDirScope cwd( strInstall );
		CUpdaterCommandLineScope args( {} );
		CBootstrapLogTail log;
		CKestrelUpdater updater;
		updater.SetInstallDirForTesting( strInstall.c_str() );
		ASSERT_TRUE( updater.BInit( NewUpdaterTestHTTPClient(), true ) );
		ASSERT_TRUE( updater.Start() );
		ASSERT_TRUE( JoinPassRunningMainThreadStep( updater ) );
		EXPECT_TRUE( updater.m_bRestart );
		EXPECT_NE( std::string::npos, log.Text().find( "Removed leftover temporary package/" + strLeftover ) ) << log.Text();
	}
	EXPECT_EQ( m_pVersions->m_treeV2, ListTree( strInstall ) );
	EXPECT_TRUE( BVerifiesAtLevel3( strInstall ) );
	EXPECT_EQ( ReadText( m_strTemplate + "/package/kestrel_cmd_linuxarm64" ),
		ReadText( strInstall + "/package/kestrel_cmd_linuxarm64.manifest" ) );
	EXPECT_EQ( std::vector< std::string >{}, Temporaries() );
}

TEST_F( UpdaterApplyTree, FailedFileChangeWhileExtractingCommittingOrRecording )
{
	// Where each phase's changes start, from one counted run.
	std::vector< std::string > vecTrace;
	{
		const std::string strInstall = FreshInstall( "count" );
		CApplyRig rig( strInstall );
		CUpdaterFaultScope count( "count" );
		ASSERT_TRUE( rig.m_Updater.BApplyUpdate( false ) );
		vecTrace = GetUpdaterFileOpTrace();
	}
	// Returns the 1-based number of a matching change, or 0 if there are too few. rfind at
	// position 0 is a starts-with test, and nSkip drops only on a match, so FindOp( "rename ", 2 )
	// finds the third rename.
	const auto FindOp = [ & ]( const std::string &strPrefix, int nSkip )
	{
		for ( size_t i = 0; i < vecTrace.size(); ++i )
		{
			if ( vecTrace[ i ].rfind( strPrefix, 0 ) == 0 && nSkip-- == 0 )
				return int( i + 1 );
		}
		return 0;
	};
	// Skipping the first matches puts the extract and commit failures in the middle of their
	// phases, when earlier work has already been done and must be dealt with.
	const int nExtract = FindOp( "extract ", 1 );
	const int nCommit = FindOp( "rename ", 2 );
	const int nRecord = FindOp( "record ", 0 );
	// Rejects a 0 from FindOp and confirms the order extract, commit, record, on which the
	// per-case checks below depend.
	ASSERT_TRUE( nExtract > 0 && nCommit > nExtract && nRecord > nCommit );

	// The item whose extraction fails, as the trace names its temporary ("extract <name>_").
	const std::string strExtracted = vecTrace[ size_t( nExtract - 1 ) ].substr( 8, vecTrace[ size_t( nExtract - 1 ) ].size() - 9 );
	struct Case_t
	{
		const char *m_pchName;
		int m_nFailAt;
		std::regex m_reLogged; // a line of the bootstrap log
	};
	// The item name goes into a regular expression, so each dot becomes "[.]" and matches only a
	// dot. "keep.txt" would turn into "keep[.]txt".
	const Case_t rgCases[] = {
		{ "extracting", nExtract, std::regex( "Failed to unzip item [0-9]+ \\(" + std::regex_replace( strExtracted, std::regex( "[.]" ), "[.]" )
									  + "\\): No space left on device" ) },
		{ "committing", nCommit, std::regex( "Failed to apply update, reverting..." ) },
		{ "recording", nRecord, std::regex( "Failed to open install file list" ) },
	};
	for ( const Case_t &c : rgCases )
	{
		SCOPED_TRACE( c.m_pchName );
		const std::string strInstall = FreshInstall( "enospc" );
		{
			CApplyRig rig( strInstall );
			CBootstrapLogTail log;
			// Makes just the chosen change fail as if the disk were full; the process lives on, so
			// the updater's own error handling is what gets tested.
			CUpdaterFaultScope fault( "enospc:" + std::to_string( c.m_nFailAt ) );
			EXPECT_FALSE( rig.m_Updater.BApplyUpdate( false ) );
			EXPECT_TRUE( std::regex_search( log.Text(), c.m_reLogged ) ) << log.Text();
			if ( c.m_nFailAt == nCommit )
			{
				EXPECT_STREQ( "Failed to apply update, reverting...", rig.m_Updater.GetLastStatus() );
			}
			// The manifest must outlive the failure, because it is what lets the next run try
			// again.
			EXPECT_TRUE( rig.m_Updater.BHasPendingManifest() );
		}
		EXPECT_NE( 0, access( ( strInstall + "/package/tmp" ).c_str(), F_OK ) ) << "the staging tree stays";
		if ( c.m_nFailAt == nExtract )
		{
			EXPECT_EQ( m_pVersions->m_treeV1, ListTree( strInstall ) );
		}
		// The recording case is exempt: the failed step is the writing of the install file list
		// itself, so an intact record is only demanded after the rerun.
		if ( c.m_nFailAt != nRecord )
		{
			EXPECT_TRUE( BVerifiesAtLevel3( strInstall ) );
		}
		// The next run ends at v2.
		{
			CApplyRig rig( strInstall );
			EXPECT_TRUE( rig.m_Updater.BApplyUpdate( false ) ) << rig.m_Updater.GetErrorText();
		}
		EXPECT_EQ( m_pVersions->m_treeV2, ListTree( strInstall ) );
		EXPECT_TRUE( BVerifiesAtLevel3( strInstall ) );
	}
}

TEST_F( UpdaterApplyTree, HostileArchivesFailAndTouchNothing )
{
	struct Case_t
	{
		const char *m_pchName;
		std::vector< ZipItem_t > m_vecItems;
	};
	const Case_t rgCases[] = {
		{ "dot-dot", { ZipFile( "../x", "escaped" ) } },
		{ "absolute", { ZipFile( "/abs", "escaped" ) } },
		{ "inner dot-dot", { ZipFile( "a/../../x", "escaped" ) } },
		{ "backslashes", { ZipFile( "a\\..\\x", "escaped" ) } },
		{ "drive", { ZipFile( "C:x", "escaped" ) } },
		{ "comma", { ZipFile( "a,b", "record breaker" ) } },
		{ "newline", { ZipFile( "a\nb", "record breaker" ) } },
		{ "control", { ZipFile( "a\x01" "b", "record breaker" ) } },
		{ "link to /etc", { ZipLink( "l", "/etc" ) } },
		{ "link up", { ZipLink( "l", "../.." ) } },
		{ "link out then through", { ZipLink( "d", "../outside" ), ZipFile( "d/f", "escaped" ) } },
		// Paths the commit would make one thing and the record list as another.
		{ "directory then file", { ZipDir( "twice/" ), ZipFile( "twice", "a file" ) } },
		{ "file then directory with a child", { ZipFile( "twice", "a file" ), ZipFile( "twice/child", "a child" ) } },
		{ "link then an entry through it", { ZipLink( "lnk2", "bin" ), ZipFile( "lnk2/through.txt", "through" ) } },
		{ "an entry under package/", { ZipFile( "package/kestrel_cmd_linuxarm64.installed", "forged record" ) } },
	};
	// This directory sits beside the installs, so "../outside" seen from an install root leads
	// here. A write through such a link would show up in its listing.
	const std::string strOutside = m_Scratch.Path( "outside" );
	mkdir( strOutside.c_str(), 0755 );
	WriteWholeFile( strOutside + "/marker", "" );
	for ( const Case_t &c : rgCases )
	{
		SCOPED_TRACE( c.m_pchName );
		const std::string strInstall = FreshInstall( "hostile" );
		// A harmless change.txt precedes the hostile entries. If items were committed one by one,
		// it would already read "v2!" when the bad entry is refused, and the v1 comparison would
		// fail.
		std::vector< ZipItem_t > vecItems = { ZipFile( "change.txt", "v2!" ) };
		vecItems.insert( vecItems.end(), c.m_vecItems.begin(), c.m_vecItems.end() );
		const PackageFile_t package = MakeZipPackage( m_Scratch.Path( "h.zip" ), "base", vecItems );
		ASSERT_FALSE( package.m_strBytes.empty() );
		// Clears the packages copied from the template, so the hostile archive is the only one
		// present. The closing quote stands before the wildcard because the shell would not expand
		// it inside quotes.
		system( ( "rm -f '" + strInstall + "'/package/*.zip.*" ).c_str() );
		WritePendingUpdate( strInstall + "/package", 3000, { package } );
		{
			CApplyRig rig( strInstall );
			EXPECT_FALSE( rig.m_Updater.BApplyUpdate( false ) );
			EXPECT_EQ( "Failed to unzip package (" + strInstall + "/package/" + package.m_strFile + ")", rig.m_Updater.GetErrorText() );
		}
		EXPECT_EQ( m_pVersions->m_treeV1, ListTree( strInstall ) );
		// The marker must still be empty and the only entry, which catches both overwriting and
		// adding files outside the install.
		EXPECT_EQ( "", ReadText( strOutside + "/marker" ) );
		EXPECT_EQ( ( Tree_t{ { "marker", "f:" } } ), ListTree( strOutside ) );
		EXPECT_FALSE( BHasStrayTempName( ListTree( strInstall ) ) );
		EXPECT_NE( 0, access( ( strInstall + "/package/tmp" ).c_str(), F_OK ) ) << "the staging tree stays";
		EXPECT_TRUE( BVerifiesAtLevel3( strInstall ) );
	}
}

TEST_F( UpdaterApplyTree, CorruptPackageIsDeletedAndNothingChanges )
{
	const std::string strInstall = FreshInstall( "corrupt" );
	const PackageFile_t &package = m_pVersions->m_vecV2.front();
	const std::string strPath = strInstall + "/package/" + package.m_strFile;
	std::string strBytes = package.m_strBytes;
	// XOR with a non-zero value is certain to change the byte. Because the size stays the same,
	// the pending check still accepts the package, and only the digest check during the apply can
	// find the damage.
	strBytes[ strBytes.size() / 2 ] ^= 0x55; // same size, other bytes
	WriteWholeFile( strPath, strBytes );
	{
		CApplyRig rig( strInstall );
		ASSERT_TRUE( rig.m_Updater.BHasPendingManifest() );
		EXPECT_FALSE( rig.m_Updater.BApplyUpdate( false ) );
		EXPECT_EQ( "Corrupt package file (" + strPath + ")", rig.m_Updater.GetErrorText() );
		// The next check finds it missing.
		EXPECT_FALSE( rig.m_Updater.BHasPendingManifest() );
	}
	// Deleting the bad file is what makes the update stop counting as pending, since a listed
	// package is then missing.
	EXPECT_NE( 0, access( strPath.c_str(), F_OK ) );
	EXPECT_EQ( m_pVersions->m_treeV1, ListTree( strInstall ) );
}

TEST_F( UpdaterApplyTree, OnlyASignedCompletePendingManifestCounts )
{
	struct Case_t
	{
		const char *m_pchName;
		bool m_bSign;
		bool m_bTamper;
		bool m_bDropPackage;
		bool m_bEmpty;
		bool m_bPending;
		// What the apply reports: a manifest it cannot take is an error, one that waits for a
		// package is not.
		const char *m_pchError;
	};
	// The two kinds of refusal differ only in the error text: a manifest that cannot be taken
	// reports one, while a missing package leaves it empty, although BApplyUpdate returns false
	// for both.
	const Case_t rgCases[] = {
		{ "signed and complete", true, false, false, false, true, "" },
		{ "unsigned", false, false, false, false, false, "Failed to load package manifest." },
		{ "changed after signing", true, true, false, false, false, "Failed to load package manifest." },
		{ "empty", true, false, false, true, false, "Failed to load package manifest." },
		{ "a package missing", true, false, true, false, false, "" },
	};
	for ( const Case_t &c : rgCases )
	{
		SCOPED_TRACE( c.m_pchName );
		const std::string strInstall = FreshInstall( "pending" );
		WritePendingUpdate( strInstall + "/package", 2000, m_pVersions->m_vecV2, "", c.m_bSign );
		const std::string strManifest = strInstall + "/package/kestrel_cmd_linuxarm64";
		if ( c.m_bTamper )
		{
			std::string strText = ReadText( strManifest );
			// Swaps the version for another of equal length after signing, so the text still
			// parses and only the signature is wrong. If the version text were absent, replace
			// would throw instead of letting the case pass untampered.
			strText.replace( strText.find( "\"2000\"" ), 6, "\"2001\"" );
			WriteWholeFile( strManifest, strText );
		}
		if ( c.m_bDropPackage )
			unlink( ( strInstall + "/package/" + m_pVersions->m_vecV2.back().m_strFile ).c_str() );
		if ( c.m_bEmpty )
			WriteWholeFile( strManifest, "" );
		CApplyRig rig( strInstall );
		EXPECT_EQ( c.m_bPending, rig.m_Updater.BHasPendingManifest() );
		if ( !c.m_bPending )
		{
			EXPECT_FALSE( rig.m_Updater.BApplyUpdate( false ) );
			EXPECT_STREQ( c.m_pchError, rig.m_Updater.GetErrorText() );
			EXPECT_EQ( m_pVersions->m_treeV1, ListTree( strInstall ) );
		}
	}
}

TEST( UpdaterApply, PipelineDepthFollowsProcessorsAndMemory )
{
	struct Case_t
	{
		int m_nProcessors;
		uint64_t m_ulMemoryMB;
		int m_nDepth;
	};
	// Worked through: 8 processors with 1535 MiB gives min(8, 2) - 2 = 0, since the division drops
	// the remainder. 8 with 16384 gives min(8, 32) - 2 = 6, capped at 4. 64 with 2048 gives
	// min(64, 4) - 2 = 2, so memory limits it. 1 with 0 gives -2, raised to 0.
	const Case_t rgCases[] = {
		{ 2, 16384, 0 }, { 8, 1535, 0 }, { 8, 16384, 4 }, { 4, 16384, 2 }, { 64, 2048, 2 }, { 1, 0, 0 }, { 64, 65536, 4 },
	};
	for ( const Case_t &c : rgCases )
		EXPECT_EQ( c.m_nDepth, ComputePreprocessPipelineDepth( c.m_nProcessors, c.m_ulMemoryMB ) ) << c.m_nProcessors << " " << c.m_ulMemoryMB;
}

TEST( UpdaterApply, PreprocessStates )
{
	CScratchDir dir;
	const PackageFile_t plain = MakeZipPackage( dir.Path( "p.zip" ), "p", { ZipFile( "a", "a" ) } );
	const PackageFile_t qz = MakeZipPackage( dir.Path( "q.zip" ), "q", { ZipFile( "a", "a" ) }, true );
	WriteWholeFile( dir.Path( plain.m_strFile ), plain.m_strBytes );
	WriteWholeFile( dir.Path( qz.m_strFile ), qz.m_strBytes );
	struct Case_t
	{
		const char *m_pchName;
		std::string m_strPath;
		std::string m_strDigest;
		int m_nState;
	};
	// The wrong digest is the real one of the other package, so it is well formed and the failure
	// can only come from the comparison. The missing file covers the path where no thread is
	// started.
	const Case_t rgCases[] = {
		{ "plain", dir.Path( plain.m_strFile ), plain.m_strSha2, 1 },
		{ "plain, digest from the name", dir.Path( plain.m_strFile ), "", 1 },
		{ "LZMA container", dir.Path( qz.m_strFile ), qz.m_strSha2, 1 },
		{ "wrong digest", dir.Path( plain.m_strFile ), qz.m_strSha2, 53 },
		{ "missing", dir.Path( "gone.zip.0000000000000000000000000000000000000000" ), "", 37 },
	};
	for ( const Case_t &c : rgCases )
	{
		CKestrelUpdaterPreprocessThread thread;
		EXPECT_TRUE( BStartPackagePreprocess( thread, c.m_strPath.c_str(), c.m_strDigest.c_str() ) ) << c.m_pchName;
		// The second call must be refused whether the thread is still running or has finished,
		// because the first call already moved the state away from pending. For the missing file
		// that state is 37.
		EXPECT_FALSE( BStartPackagePreprocess( thread, c.m_strPath.c_str(), c.m_strDigest.c_str() ) ) << c.m_pchName;
		// Joining comes before the state is read, because a running thread would still show 10.
		thread.Join();
		EXPECT_EQ( c.m_nState, int( thread.m_eState ) ) << c.m_pchName;
	}
}

TEST_F( UpdaterApplyTree, PassAppliesThePendingUpdateAndAsksForARestart )
{
	struct Case_t
	{
		std::vector< std::string > m_vecArgs;
		bool m_bRestart;
	};
	// Both cases install v2. The option only changes how the pass ends: done instead of asking for
	// a restart, and never both.
	const Case_t rgCases[] = { { {}, true }, { { "-nobootstrapperupdate" }, false } };
	for ( const Case_t &c : rgCases )
	{
		const std::string strInstall = FreshInstall( "pass" );
		CWorkingDirScope cwd( strInstall );
		CUpdaterCommandLineScope args( c.m_vecArgs );
		CKestrelUpdater updater;
		updater.SetInstallDirForTesting( strInstall.c_str() );
		ASSERT_TRUE( updater.BInit( NewUpdaterTestHTTPClient(), true ) );
		ASSERT_TRUE( updater.Start() );
		ASSERT_TRUE( JoinPassRunningMainThreadStep( updater ) );
		ASSERT_TRUE( updater.BReportedOutcome() );
		EXPECT_EQ( c.m_bRestart, bool( updater.m_bRestart ) );
		EXPECT_EQ( !c.m_bRestart, bool( updater.m_bDone ) );
		EXPECT_FALSE( updater.m_bFatalError );
		EXPECT_EQ( m_pVersions->m_treeV2, ListTree( strInstall ) );
	}
}

TEST_F( UpdaterApplyTree, BetaApplyKeepsTheDefaultCopysPackagesAndDropsTheDefaultRecord )
{
	const std::string strInstall = FreshInstall( "beta" );
	// v2 pending as the beta's manifest; the default client's v1 copy and record stay from before.
	unlink( ( strInstall + "/package/kestrel_cmd_linuxarm64" ).c_str() );
	// The manifest is written for "mybeta", so the updater must be initialised with the same name
	// below to find it.
	WritePendingUpdate( strInstall + "/package", 2000, m_pVersions->m_vecV2, "mybeta" );
	WriteWholeFile( strInstall + "/package/unnamed.zip.0123", "named by nobody" );
	{
		CApplyRig rig( strInstall );
		ASSERT_TRUE( rig.m_Updater.BInit( NewUpdaterTestHTTPClient(), true, "mybeta" ) );
		ASSERT_TRUE( rig.m_Updater.BApplyUpdate( false ) ) << rig.m_Updater.GetErrorText();
	}
	EXPECT_EQ( m_pVersions->m_treeV2, ListTree( strInstall ) );
	const Tree_t treePackage = ListTree( strInstall + "/package" );
	// Only the beta's record may remain: the files on disk are now the beta's, and the default
	// client's record would describe v1 contents that are gone.
	EXPECT_EQ( 0u, treePackage.count( "kestrel_cmd_linuxarm64.installed" ) );
	EXPECT_EQ( 1u, treePackage.count( "kestrel_cmd_mybeta_linuxarm64.installed" ) );
	EXPECT_EQ( 0u, treePackage.count( "unnamed.zip.0123" ) );
	// These v1 packages are not in the beta's manifest, yet they stay because the default client's
	// installed manifest copy still names them. unnamed.zip.0123 is named by neither and is
	// removed.
	for ( const PackageFile_t &package : m_pVersions->m_vecV1 )
		EXPECT_EQ( 1u, treePackage.count( package.m_strFile ) ) << package.m_strFile;
	for ( const PackageFile_t &package : m_pVersions->m_vecV2 )
		EXPECT_EQ( 1u, treePackage.count( package.m_strFile ) ) << package.m_strFile;
}

} // namespace
