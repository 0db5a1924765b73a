/*
 * Runs Init, LogFileAccess, LoadModule and Shutdown of the file-system object and compares what
 * they leave behind: the text of the batch file, the trace on stderr, and the unclosed-file report
 * on stdout. The switches reach the object through the global command line, so a test sets that
 * before it calls Init. The batch text is read back after Shutdown, which appends the closing
 * lines and closes the file. The fixture puts the command line and the environment back between
 * tests.
 */
#include "filesystem/basefilesystem.h"

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "filesystem/testsupport/fstestutil.h"
#include "raro1/testsupport/assertcapture.h"
#include "strata/commandline.h"
#include "zuza0/testsupport/fdcapture.h"

namespace
{
const std::string k_strExclamations = "echo " + std::string( 69, '!' ) + "\"\n";
const std::string k_strClosingLines = "goto done\n:error\n" + k_strExclamations +
									  "echo ERROR: must set fs_target=targetpath (ie. \"set fs_target=u:\\destdir\")!\n" + k_strExclamations + ":done\n";

// The command line and the environment belong to the process, not to m_fs. Without the reset in
// TearDown, a switch such as "-fs_log" would still be seen by the Init of a later test.
class FileSystemInitTest : public FileSystemTest
{
protected:
	void TearDown() override
	{
		SetCommandLine( {} );
		unsetenv( "fs_debug" );
	}
	static void SetCommandLine( std::vector< std::string > vecArgs )
	{
		// The program name takes index 0 so that the switches start at 1, since Shutdown accepts
		// "-fs_logbins" only at a position above 0. It is inserted before the pointers are
		// collected, because inserting moves the strings.
		vecArgs.insert( vecArgs.begin(), "filesystem_test" );
		std::vector< char * > vecArgv;
		for ( std::string &arg : vecArgs )
			vecArgv.push_back( arg.data() );
		CommandLine()->CreateCmdLine( ( int )vecArgv.size(), vecArgv.data() );
	}
	std::string Cwd()
	{
		char sz[ PATH_MAX ];
		return getcwd( sz, sizeof( sz ) ) ? sz : "";
	}
};

TEST_F( FileSystemInitTest, WithoutSwitchesInitRecordsNothing )
{
	SetCommandLine( {} );
	EXPECT_EQ( m_fs.Init(), 1 );
	EXPECT_FALSE( m_fs.IsAccessBatchFileOpenForTesting() );
	m_fs.Shutdown();
}

TEST_F( FileSystemInitTest, BatchFileInAMissingDirectoryFailsInit )
{
	// fopen creates the file but not the directories above it, so it returns null here and Init
	// gives 0.
	SetCommandLine( { "-fs_log", m_scratch.Path( "missing/dir/log.bat" ) } );
	EXPECT_EQ( m_fs.Init(), 0 );
	EXPECT_FALSE( m_fs.IsAccessBatchFileOpenForTesting() );
	m_fs.LogFileAccess( ( Cwd() + "\\x.txt" ).c_str() ); // nothing to record into
	m_fs.Shutdown();
}

TEST_F( FileSystemInitTest, BatchFileOpeningAndClosingLines )
{
	const std::string log = m_scratch.Path( "log.bat" );
	struct Case
	{
		std::vector< std::string > vecArgs;
		std::string strOpening;
	};
	// All cases write to the same path. Init opens it with "w", which empties it, so each
	// comparison sees the text of its own case only.
	const Case cases[] = {
		{ { "-fs_log", log }, "@echo off\nsetlocal\nif \"%fs_target%\" == \"\" goto error\n@echo on\n" },
		{ { "-fs_log", log, "-fs_target", "u:\\dest" },
		  "@echo off\nsetlocal\nset fs_target=\"u:\\dest\"\nif \"%fs_target%\" == \"\" goto error\n@echo on\n" },
		// A target that would break out of its quotes is left out; the script then stops at :error.
		{ { "-fs_log", log, "-fs_target", "u:\\a\" & del x" }, "@echo off\nsetlocal\nif \"%fs_target%\" == \"\" goto error\n@echo on\n" },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.vecArgs.back() );
		SetCommandLine( c.vecArgs );
		ASSERT_EQ( m_fs.Init(), 1 );
		EXPECT_TRUE( m_fs.IsAccessBatchFileOpenForTesting() );
		m_fs.Shutdown();
		EXPECT_FALSE( m_fs.IsAccessBatchFileOpenForTesting() );
		EXPECT_EQ( ReadText( log ), c.strOpening + k_strClosingLines );
	}
}

TEST_F( FileSystemInitTest, LogBinsAddsTheProgramFileLines )
{
	const std::string log = m_scratch.Path( "log.bat" );
	SetCommandLine( { "-fs_log", log, "-fs_logbins" } );
	ASSERT_EQ( m_fs.Init(), 1 );
	m_fs.Shutdown();
	const std::string text = ReadText( log );
	// This holds for a working directory that fits the 512-byte buffer and has no batch-special
	// character; otherwise Shutdown writes "." as binsrc.
	const std::string bins = "set binsrc=\"" + Cwd() + "\"\nmkdir \"%fs_target%\"\n";
	const size_t posBins = text.find( bins );
	ASSERT_NE( posBins, std::string::npos ) << text;
	const size_t posBin = text.find( "mkdir \"%fs_target%\\bin\"\n", posBins );
	// Searching on from posBin also checks the order: the script has to create the directory
	// before it copies into it.
	const size_t posAsi = text.find( "copy \"%binsrc%\\bin\\*.asi\" \"%fs_target%\\bin\"\n", posBin );
	EXPECT_NE( posBin, std::string::npos );
	EXPECT_NE( posAsi, std::string::npos );
	EXPECT_EQ( text.substr( text.size() - k_strClosingLines.size() ), k_strClosingLines );
}

TEST_F( FileSystemInitTest, AccessesUnderTheWorkingDirectoryBecomeMkdirAndCopyLines )
{
	const std::string log = m_scratch.Path( "log.bat" );
	SetCommandLine( { "-fs_log", log } );
	ASSERT_EQ( m_fs.Init(), 1 );
	const std::string cwd = Cwd();

	struct Case
	{
		std::string strPath;
		bool bRecorded;
	};
	const Case cases[] = {
		{ cwd + "\\sub/f.txt", true },
		{ cwd + "\\top.txt", true },
		// Batch syntax cannot escape these, so such paths are never written.
		{ cwd + "\\a\"b.txt", false },
		{ cwd + "\\100%.txt", false },
		{ cwd + "\\a&b.txt", false },
		{ cwd + "\\a|b^c.txt", false },
		{ cwd + "\\a<b>.txt", false },
		{ cwd + "\\line\nbreak.txt", false },
	};
	for ( const Case &c : cases )
		m_fs.LogFileAccess( c.strPath.c_str() );

	// A module load records the name it was given before it looks for the module.
	EXPECT_EQ( m_fs.LoadModule( ( cwd + "\\bin/mod.so" ).c_str() ), nullptr );

	// Full paths with '/' after the working directory do not match its "dir\" form: reported, not recorded.
	{
		// LogFileAccess reports the mismatch with the fixed text "0", which is what the capture
		// counts.
		CAssertCapture asserts;
		m_fs.LogFileAccess( ( cwd + "/plain.txt" ).c_str() );
		EXPECT_EQ( asserts.CountOf( "0" ), 1 );
	}
	m_fs.Shutdown();

	// The target is the path after "cwd\", put behind %fs_target%. "sub/f.txt" gives
	// "%fs_target%\sub/f.txt", whose directory is "%fs_target%\sub". "top.txt" has no '/' in its
	// target, so stripping the file name leaves an empty mkdir argument.
	const std::string expected = "@echo off\nsetlocal\nif \"%fs_target%\" == \"\" goto error\n@echo on\n"
								 "mkdir \"%fs_target%\\sub\"\n"
								 "copy \"" + cwd + "\\sub/f.txt\" \"%fs_target%\\sub/f.txt\"\n"
								 "mkdir \"\"\n"
								 "copy \"" + cwd + "\\top.txt\" \"%fs_target%\\top.txt\"\n"
								 "mkdir \"%fs_target%\\bin\"\n"
								 "copy \"" + cwd + "\\bin/mod.so\" \"%fs_target%\\bin/mod.so\"\n" + k_strClosingLines;
	EXPECT_EQ( ReadText( log ), expected );
}

TEST_F( FileSystemInitTest, FsDebugTracesOpensFromDirectories )
{
	const std::string dir = Dir( "main" );
	ASSERT_TRUE( WriteTestFile( dir + "t.txt", "t" ) );
	m_fs.AddSearchPath( dir.c_str(), "MAIN" );
	SetCommandLine( {} );

	// Without Init the variable is never read.
	setenv( "fs_debug", "", 1 );
	{
		CFdCapture capture( stderr );
		m_fs.Close( m_fs.Open( "t.txt", "rb" ) );
		EXPECT_EQ( capture.Text(), "" );
	}
	// Init checks only that the variable exists, not what it holds.
	ASSERT_EQ( m_fs.Init(), 1 );
	CFdCapture capture( stderr );
	// The path ID prefix selects the directory and is gone from the traced name.
	m_fs.Close( m_fs.Open( "//MAIN/t.txt", "rb" ) );
	m_fs.Close( m_fs.Open( "w.txt", "wb" ) ); // writes are not traced
	EXPECT_EQ( capture.Text(), "fs_debug: t.txt\n" );
}

TEST_F( FileSystemInitTest, ShutdownClearsSearchPathsAndReportsUnclosedFiles )
{
	const std::string dir = Dir( "main" );
	ASSERT_TRUE( WriteTestFile( dir + "open.txt", "o" ) );
	m_fs.AddSearchPath( dir.c_str(), "MAIN" );
	SetCommandLine( {} );
	ASSERT_EQ( m_fs.Init(), 1 );
	FileHandle_t file = m_fs.Open( "open.txt", "rb" );
	ASSERT_NE( file, nullptr );
	m_fs.SetWarningLevel( 1 );
	{
		CFdCapture capture( stdout );
		m_fs.Shutdown();
		EXPECT_EQ( capture.Text(), "File " + dir + "open.txt was never closed\n\n" );
	}
	// The file is still on disk; it is no longer found because Shutdown removed the directory that
	// led to it.
	EXPECT_FALSE( m_fs.FileExists( "open.txt" ) );
	m_fs.SetWarningLevel( -2 );
	// Shutdown reports the open file but leaves its handle to the caller, so the test closes it
	// here.
	m_fs.Close( file );
}

} // namespace
