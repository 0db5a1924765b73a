// The installed-files record (its exact bytes, checked against outside tools), its strict and lenient
// reader, and the verification walk over a small install tree in every depth.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "kestrelexe/installedfiles.h"
#include "kestrelexe/testinstall/installtreerecord.h"
#include "raro1/checksum_crc.h"
#include "raro1/ostype.h"
#include "raro1/sha1.h"
#include "raro1/testsupport/commandoutput.h"
#include "raro1/testsupport/filetext.h"
#include "raro1/testsupport/scratchdir.h"

namespace
{
// Opens with truncation, so a shorter text leaves no tail of the one before it, and in binary, so
// the bytes on disk are the very ones that were hashed. The stream closes on return, which puts
// the data in the file before a reader opens it.
void WriteFile( const std::string &strPath, const std::string &strData )
{
	std::ofstream file( strPath, std::ios::binary | std::ios::trunc );
	file << strData;
}

// Gives the CRC in decimal, the form an entry's last field has in the record; CRCHex gives the
// same value as the failure lines of the log print it.
std::string CRCText( const std::string &strData )
{
	return std::to_string( CRC32_ProcessSingleBuffer( strData.data(), ( int )strData.size() ) );
}

// The "%x" form is lower-case and drops leading zeros, so a CRC of 0x00ab12cd reads "ab12cd". The
// expected log texts are compared whole, so the format here has to stay the same as the
// verifier's.
std::string CRCHex( const std::string &strData )
{
	char szBuf[ 16 ];
	snprintf( szBuf, sizeof( szBuf ), "%x", CRC32_ProcessSingleBuffer( strData.data(), ( int )strData.size() ) );
	return szBuf;
}

// Builds the closing line of a record from all the text before it, so the trailer must already be
// in strBody. With bLowerCase the whole finished line is lowered, key as well as digits, to give
// the reader a seal in the other case.
std::string SHA1Line( const std::string &strBody, bool bLowerCase = false )
{
	CSHA1 sha;
	sha.Update( strBody.data(), ( uint32_t )strBody.size() );
	sha.Final();
	uint8_t rgubDigest[ k_cubSHA1Hash ];
	sha.GetHash( rgubDigest );
	// A SHA-1 digest has 20 bytes, which make 40 hex digits; the last place is for the terminating
	// zero.
	char szHex[ 41 ];
	CSHA1::GetHashString( rgubDigest, szHex, sizeof( szHex ) );
	std::string strLine = std::string( bLowerCase ? "sha1=" : "SHA1=" ) + szHex + "\n";
	if ( bLowerCase )
		std::transform( strLine.begin(), strLine.end(), strLine.begin(), ::tolower );
	return strLine;
}

// These two lines follow the entries and come before the seal, which covers them too. A test that
// changes either number has to compute the seal again, or the digest fails along with the value it
// wants to try.
std::string TrailerLines( int nOSType, int nVersion )
{
	return "OSVER=" + std::to_string( nOSType ) + "\nVERSION=" + std::to_string( nVersion ) + "\n";
}

// Builds a tree of one folder, one file and one link, records it, and compares the written bytes
// with text put together by hand. The digest and the CRCs are then computed by sha1sum and Python,
// so an error in the program's own hash code cannot hide by being on both sides.
TEST( InstalledFiles, RecordBytesMatchOutsideTools )
{
	CScratchDir scratch;
	ASSERT_TRUE( scratch.IsValid() );
	const std::string strInst = scratch.Path( "inst" );
	ASSERT_EQ( mkdir( strInst.c_str(), 0755 ), 0 );
	ASSERT_EQ( mkdir( ( strInst + "/bin" ).c_str(), 0755 ), 0 );
	const std::string strTool = "#!/bin/sh\necho tool\n";
	WriteFile( strInst + "/bin/tool", strTool );
	ASSERT_EQ( symlink( "bin/tool", ( strInst + "/Link" ).c_str() ), 0 );

	InstalledFilesTable_t table;
	ASSERT_TRUE( RecordInstallTree( strInst, table ) );
	ASSERT_EQ( table.Count(), 3 );
	const std::string strRecord = scratch.Path( "record" );
	ASSERT_TRUE( WriteInstalledFilesRecord( strRecord.c_str(), table ) );

	// Times differ from run to run, so they are taken from the table. A folder is written with
	// size -1 and checksum 0, a link with size -2 and the CRC of its target text, a file with its
	// real size: the 20 bytes of strTool give "bin/tool,20;", then the time and the CRC.
	const auto ModTime = [ & ]( const char *pchPath ) { return std::to_string( table.Element( table.Find( pchPath ) ).m_nModTime ); };
	// Caseless order puts "Link" after "bin/tool"; a byte-wise order would put it first.
	const std::string strBody = "bin/,-1;" + ModTime( "bin/" ) + ";0\n" + "bin/tool," + std::to_string( strTool.size() ) + ";" +
		ModTime( "bin/tool" ) + ";" + CRCText( strTool ) + "\n" + "Link,-2;" + ModTime( "Link" ) + ";" + CRCText( "bin/tool" ) +
		"\n" + TrailerLines( ( int )GetOSType(), 3 );
	const std::string strBytes = ReadText( strRecord );
	// Must hold before the seal line is cut off below: substr throws when its start lies past the
	// end of a record that came out too short.
	ASSERT_EQ( strBytes.substr( 0, strBody.size() ), strBody );

	// The seal is the SHA-1 of every byte before its line, in upper-case hex.
	const std::string strSealLine = strBytes.substr( strBody.size() );
	// Five characters of "SHA1=", 40 digits and the newline make 46, so this also proves that
	// nothing follows the seal.
	ASSERT_EQ( strSealLine.size(), 5u + 40u + 1u );
	EXPECT_EQ( strSealLine.substr( 0, 5 ), "SHA1=" );
	EXPECT_EQ( strSealLine.back(), '\n' );
	const std::string strDigits = strSealLine.substr( 5, 40 );
	const std::string strBodyFile = scratch.Path( "body" );
	WriteFile( strBodyFile, strBody );
	// sha1sum prints the digest first and the file's name after it, hence the cut at 40. Its
	// digits are lower-case and are raised to match the record's.
	std::string strExpected = RunCommand( "sha1sum '" + strBodyFile + "'" ).substr( 0, 40 );
	std::transform( strExpected.begin(), strExpected.end(), strExpected.begin(), ::toupper );
	EXPECT_EQ( strDigits, strExpected );

	// The file's CRC and the link's (over its target text) as another implementation computes them.
	const std::string strPython = "python3 -c 'import os, sys, zlib; print(zlib.crc32(open(sys.argv[1], \"rb\").read())); "
								  "print(zlib.crc32(os.readlink(sys.argv[2]).encode()))' '" +
		strInst + "/bin/tool' '" + strInst + "/Link'";
	// Each print ends its number with a newline, so the output is two lines, the file's CRC and
	// then the link's. The link is read with readlink and not opened: opening it would give the
	// CRC of the tool's contents instead.
	EXPECT_EQ( RunCommand( strPython ), std::to_string( table.Element( table.Find( "bin/tool" ) ).m_uChecksum ) + "\n" +
			std::to_string( table.Element( table.Find( "Link" ) ).m_uChecksum ) + "\n" );

	// Reads the record back strictly, which also checks that the writer's seal, version and OS
	// type satisfy the reader. Entries are matched by key, since an index of one table says
	// nothing about the other.
	InstalledFilesTable_t readBack;
	ASSERT_EQ( ReadInstalledFilesRecord( strRecord.c_str(), readBack, false ), 3 );
	for ( int idx : table )
	{
		SCOPED_TRACE( table.Key( idx ).Get() );
		const int iRead = readBack.Find( table.Key( idx ).Get() );
		ASSERT_NE( iRead, readBack.InvalidIndex() );
		EXPECT_EQ( readBack.Element( iRead ).m_nSize, table.Element( idx ).m_nSize );
		EXPECT_EQ( readBack.Element( iRead ).m_nModTime, table.Element( idx ).m_nModTime );
		EXPECT_EQ( readBack.Element( iRead ).m_uChecksum, table.Element( idx ).m_uChecksum );
	}
}

// Each case is read both ways. In these cases the strict reading takes both good entries or none
// at all, while the lenient one still takes entries from a record whose seal, version, OS type or
// single line is bad.
TEST( InstalledFiles, ReaderStrictAndLenient )
{
	// The checksum 3000000000 is above 2147483647, the largest signed 32-bit value, so a reader
	// that parsed it as a signed number would not give it back.
	const std::string strEntries = "bin/,-1;100;0\nbin/tool,12;200;3000000000\n";
	const std::string strGoodTrailer = TrailerLines( ( int )GetOSType(), 3 );
	// Seals whatever body it is given, so a case can carry one fault with a correct digest and
	// fail for that fault alone.
	const auto Sealed = []( const std::string &strBody ) { return strBody + SHA1Line( strBody ); };
	struct Case_t
	{
		const char *m_pchName;
		std::string m_strRecord;
		int m_nStrict;
		int m_nLenient;
	};
	// The two counts tell apart what spoils a record from what is merely passed over. A wrong
	// digest or a stray line brings the strict count to 0; text after the seal and paths that
	// leave the install directory are skipped, and both readings still give 2.
	const Case_t cases[] = {
		{ "as written", Sealed( strEntries + strGoodTrailer ), 2, 2 },
		{ "version 2", Sealed( strEntries + TrailerLines( ( int )GetOSType(), 2 ) ), 0, 2 },
		{ "another OS type", Sealed( strEntries + TrailerLines( ( int )GetOSType() + 1, 3 ) ), 0, 2 },
		{ "wrong digest", strEntries + strGoodTrailer + "SHA1=0000000000000000000000000000000000000000\n", 0, 2 },
		{ "no digest line", strEntries + strGoodTrailer, 0, 2 },
		{ "lower-case digest line", strEntries + strGoodTrailer + SHA1Line( strEntries + strGoodTrailer, true ), 2, 2 },
		// Sealed, so only the bad line can fail it; lenient keeps it with its missing fields as 0.
		{ "malformed entry", Sealed( "bin/,-1;100;0\nodd,twelve\nbin/tool,12;200;3000000000\n" + strGoodTrailer ), 0, 3 },
		{ "entry after the seal", Sealed( strEntries + strGoodTrailer ) + "late,1;2;3\n", 2, 2 },
		{ "stray line before the trailer", Sealed( strEntries + "hello\n" + strGoodTrailer ), 0, 2 },
		// A path that could name something outside the install directory is no entry at all.
		{ "paths that climb out", Sealed( "../outside.txt,5;0;0\nbin/../../x,1;2;3\n/abs,1;2;3\n" + strEntries + strGoodTrailer ), 2, 2 },
	};
	CScratchDir scratch;
	ASSERT_TRUE( scratch.IsValid() );
	const std::string strPath = scratch.Path( "record" );
	for ( const Case_t &c : cases )
	{
		SCOPED_TRACE( c.m_pchName );
		WriteFile( strPath, c.m_strRecord );
		// Both tables start empty for each case, so the returned number and the table's count can
		// be held to the same value.
		InstalledFilesTable_t strict, lenient;
		EXPECT_EQ( ReadInstalledFilesRecord( strPath.c_str(), strict, false ), c.m_nStrict );
		EXPECT_EQ( strict.Count(), c.m_nStrict );
		EXPECT_EQ( ReadInstalledFilesRecord( strPath.c_str(), lenient, true ), c.m_nLenient );
		// Looked up in another case than it was written in, as the table's keys compare without
		// regard to case. The entry must survive the lenient reading of every record above, with
		// its fields intact.
		const int iTool = lenient.Find( "BIN/TOOL" );
		ASSERT_NE( iTool, lenient.InvalidIndex() );
		EXPECT_EQ( lenient.Element( iTool ).m_nSize, 12 );
		EXPECT_EQ( lenient.Element( iTool ).m_nModTime, 200 );
		EXPECT_EQ( lenient.Element( iTool ).m_uChecksum, 3000000000u );
	}

	// A missing file reads nothing and leaves the table as it was.
	InstalledFilesTable_t table;
	table.InsertOrReplace( CUtlString( "kept" ), InstalledFileInfo{ 1, 2, 3 } );
	EXPECT_EQ( ReadInstalledFilesRecord( scratch.Path( "missing" ).c_str(), table, false ), 0 );
	EXPECT_EQ( table.Count(), 1 );
}

// One bad path refuses the whole table, though a good entry stands beside it, and the record
// already on disk keeps its bytes.
TEST( InstalledFiles, WriterRefusesPathsThatBreakTheRecordAndKeepsTheOldOne )
{
	CScratchDir scratch;
	ASSERT_TRUE( scratch.IsValid() );
	const std::string strPath = scratch.Path( "record" );
	InstalledFilesTable_t good;
	good.InsertOrReplace( CUtlString( "bin/" ), InstalledFileInfo{ -1, 1, 0 } );
	good.InsertOrReplace( CUtlString( "bin/tool" ), InstalledFileInfo{ 3, 1, 2 } );
	ASSERT_TRUE( WriteInstalledFilesRecord( strPath.c_str(), good ) );
	const std::string strWritten = ReadText( strPath );
	// A comma would end the path field early and a line break would split the entry in two, so
	// neither could be read back as written. The others include paths that climb out of the
	// install directory or start at the root, which the reader takes as no entry either.
	for ( const char *pchBad : { "a,b", "a\nb", "a\rb", "../outside.txt", "bin/../../x", "/abs", "dir//" } )
	{
		SCOPED_TRACE( pchBad );
		InstalledFilesTable_t table;
		table.InsertOrReplace( CUtlString( "bin/tool" ), InstalledFileInfo{ 3, 1, 2 } );
		table.InsertOrReplace( CUtlString( pchBad ), InstalledFileInfo{ 1, 1, 1 } );
		EXPECT_FALSE( WriteInstalledFilesRecord( strPath.c_str(), table ) );
		// Compared byte for byte: a writer that emptied or began the file before it had checked
		// the paths would fail here.
		EXPECT_EQ( strWritten, ReadText( strPath ) );
	}
}

TEST( InstalledFiles, ExecutableTest )
{
	struct Case_t
	{
		const char *m_pchPath;
		bool m_bExecutable;
	};
	// A path counts by lying under "bin/" or by its last extension, in any case. So "run.sh.old"
	// is no executable, and neither is "lib.so/data.bin", where the extension belongs to the
	// folder and not to the file.
	const Case_t cases[] = {
		{ "bin/tool", true },	   { "lib/x.SO", true },		 { "lib/y.dylib", true },	  { "run.sh", true },
		{ "./DUDUZOZIRO.SH", true }, { "public/readme.txt", false }, { "run.sh.old", false }, { "lib.so/data.bin", false },
	};
	for ( const Case_t &c : cases )
	{
		SCOPED_TRACE( c.m_pchPath );
		EXPECT_EQ( BIsInstalledFileExecutable( c.m_pchPath ), c.m_bExecutable );
	}
}

// A small install: one executable under "bin/", one at the top level, a text file, libraries inside and
// outside the runtime directory, the bootstrap files, a link and an empty directory; its record is
// written from the tree as built.
const char k_szTool[] = "tool-v1\n";
const char k_szRun[] = "#!/bin/sh\n";
const char k_szReadme[] = "read me\n";
const char k_szLib[] = "lib-x";
const char k_szRuntimeLib[] = "rt-x";
const char k_szBootstrapper[] = "boot";

// Builds the tree first and records it last, so the record describes the finished install. Each
// step adds its outcome to m_bReady, and a test must assert BReady() before it relies on the tree.
class CFixtureInstall
{
public:
	// At "inst" in a scratch folder, or at strInstName there (a '/' in it makes the folders on the way).
	explicit CFixtureInstall( const std::string &strInstName = "inst" ) : m_strInstName( strInstName )
	{
		// mkdir makes one level only. For a plain name the parent is the scratch folder itself,
		// which is there already, so EEXIST counts as success.
		m_bReady = mkdir( std::filesystem::path( Inst() ).parent_path().c_str(), 0755 ) == 0 || errno == EEXIST;
		// The empty name is the install folder itself and has to come first, since the others are
		// made inside it.
		for ( const char *pchDir : { "", "/bin", "/public", "/lib", "/kestrelrtarm64", "/linux32", "/gone", "/package" } )
			m_bReady = mkdir( ( Inst() + pchDir ).c_str(), 0755 ) == 0 && m_bReady;
		WriteFile( Inst() + "/bin/tool", k_szTool );
		WriteFile( Inst() + "/run", k_szRun );
		WriteFile( Inst() + "/public/readme.txt", k_szReadme );
		WriteFile( Inst() + "/lib/x.so", k_szLib );
		WriteFile( Inst() + "/kestrelrtarm64/x.so", k_szRuntimeLib );
		WriteFile( Inst() + "/linux32/duduzoziro", k_szBootstrapper );
		WriteFile( Inst() + "/duduzoziro.sh", "#!sh" );
		// The call stands to the left of m_bReady here and in the steps below, so it runs even
		// after an earlier failure, and that failure still stays in the result.
		m_bReady = symlink( "bin/tool", ( Inst() + "/Link" ).c_str() ) == 0 && m_bReady;
		InstalledFilesTable_t table;
		// The count of 14 is relied on further down, where the walk asks its stop predicate once
		// for each recorded entry. Adding to the tree means changing both numbers.
		m_bReady = RecordInstallTree( Inst(), table ) && table.Count() == 14 && m_bReady;
		m_bReady = WriteInstalledFilesRecord( Record().c_str(), table ) && m_bReady;
	}

	bool BReady() const { return m_bReady && m_scratch.IsValid(); }
	std::string Root() const { return m_scratch.Dir(); }
	std::string Inst() const { return m_scratch.Path( m_strInstName.c_str() ); }
	std::string Path( const std::string &strRelative ) const { return Inst() + "/" + strRelative; }
	std::string Record() const { return Path( "package/kestrel_cmd_linuxarm64.installed" ); }

private:
	CScratchDir m_scratch;
	std::string m_strInstName;
	bool m_bReady = true;
};

// What one verification answered. The log keeps its order, because some tests check which failure
// came first; the failed paths are a set, because their order in the table is of no interest.
struct VerifyRun_t
{
	bool m_bResult = false;
	std::vector< std::string > m_vecLog;
	std::set< std::string > m_setFailed;
};

// Runs one verification with the record required. bCollect decides whether a table for the
// failures is passed: with one the walk goes on past a failure, with null it ends at the first,
// and m_setFailed is then empty whatever the answer. An empty fnShouldStop means the walk is not
// stopped.
VerifyRun_t RunVerification( const CFixtureInstall &fixture, int nMode, bool bCollect, bool bNoBootstrapperUpdate = false,
	std::function< bool() > fnShouldStop = nullptr )
{
	VerifyRun_t run;
	CInstalledFilesVerifier ctx;
	ctx.m_strInstallDir = fixture.Inst().c_str();
	ctx.m_strRecordPath = fixture.Record().c_str();
	ctx.m_bNoBootstrapperUpdate = bNoBootstrapperUpdate;
	ctx.m_fnShouldStop = std::move( fnShouldStop );
	ctx.m_fnLog = [ &run ]( const char *pchText ) { run.m_vecLog.push_back( pchText ); };
	InstalledFilesTable_t failed;
	run.m_bResult = BVerifyInstalledFilesInDir( ctx, true, bCollect ? &failed : nullptr, nMode );
	for ( int idx : failed )
		run.m_setFailed.insert( failed.Key( idx ).Get() );
	return run;
}

// The verifier's text for a wrong size, which ends without a newline, unlike the one for a bad
// CRC. A missing file is reported with an actual size of -1.
std::string SizeText( const char *pchPath, long long nActual, long long nExpected )
{
	return std::string( "BVerifyInstalledFiles: " ) + pchPath + " is " + std::to_string( nActual ) + " bytes, expected " +
		std::to_string( nExpected );
}

std::string CRCFailureText( const char *pchPath, const std::string &strRecorded, const std::string &strNow )
{
	return std::string( "BVerifyInstalledFiles: bad CRC on " ) + pchPath + " (" + CRCHex( strRecorded ) + " expected, " +
		CRCHex( strNow ) + " actual)\n";
}

// Damages a fresh install in one way per case and verifies it in all four modes, with and without
// collecting. The expected lists show the depth of each mode: 0 checks sizes in a few places, 1
// checks all sizes, 2 adds the checksums of executables and 3 those of the remaining files.
TEST( InstalledFiles, VerificationInEveryMode )
{
	struct Failure_t
	{
		std::string m_strPath;
		std::string m_strText;
	};
	typedef std::vector< Failure_t > Failures_t;
	struct Case_t
	{
		const char *m_pchName;
		std::function< bool( const CFixtureInstall & ) > m_fnDamage;
		bool m_bNoBootstrapperUpdate;
		Failures_t m_rgExpected[ 4 ]; // by mode 0, 1, 2, 3
	};
	const Failures_t none;
	// "tool-v1\n" and "tool-v2\n" both have 8 bytes, so the size check passes and only a checksum
	// can show the change.
	const Failures_t toolCRC = { { "bin/tool", CRCFailureText( "bin/tool", k_szTool, "tool-v2\n" ) } };
	// sizeof counts the terminating zero, which is not in the file, hence the minus one: the text
	// reads "run is -1 bytes, expected 10".
	const Failures_t missingRun = { { "run", SizeText( "run", -1, sizeof( k_szRun ) - 1 ) } };
	const Failures_t goneDir = { { "gone/", "BVerifyInstalledFiles: bad directory gone/" } };
	const Failures_t retargeted = { { "Link", "BVerifyInstalledFiles: bad symlink ( Link -> bin/other, should link to bin/other )" } };
	const Failures_t linkNowFile = { { "Link", "BVerifyInstalledFiles: bad symlink Link" } };
	const Failures_t fileNowLink = { { "run", "BVerifyInstalledFiles: bad symlink ( run -> bin/tool, expected non-symlink )" } };
	// Append adds two bytes to each file, so 8 becomes 10, 10 becomes 12 and 4 becomes 6. The
	// grown lib/x.so, from 5 to 7, is missing here because mode 0 does not look into lib/.
	const Failures_t quickOnly = {
		{ "bin/tool", SizeText( "bin/tool", 10, 8 ) },
		{ "run", SizeText( "run", 12, 10 ) },
		{ "kestrelrtarm64/x.so", SizeText( "kestrelrtarm64/x.so", 6, 4 ) },
	};
	Failures_t allGrown = quickOnly;
	allGrown.push_back( { "lib/x.so", SizeText( "lib/x.so", 7, 5 ) } );
	const Failures_t bootstrapper = { { "linux32/duduzoziro", SizeText( "linux32/duduzoziro", 6, 4 ) } };

	// Answers true so that it can stand in a chain of && with calls that may fail, as Append does
	// below.
	const auto Write = []( const std::string &strPath, const char *pchData ) {
		WriteFile( strPath, pchData );
		return true;
	};
	const auto Append = []( const std::string &strPath ) {
		// The stream is a temporary, closed at the end of this statement, so the two bytes are in
		// the file before the verification looks at its size.
		std::ofstream( strPath, std::ios::binary | std::ios::app ) << "++";
		return true;
	};
	const Case_t cases[] = {
		{ "intact", []( const CFixtureInstall & ) { return true; }, false, { none, none, none, none } },
		{ "same-size change to an executable", [ & ]( const CFixtureInstall &f ) { return Write( f.Path( "bin/tool" ), "tool-v2\n" ); },
			false, { none, none, toolCRC, toolCRC } },
		{ "same-size change to a text file",
			[ & ]( const CFixtureInstall &f ) { return Write( f.Path( "public/readme.txt" ), "READ ME\n" ); }, false,
			{ none, none, none, { { "public/readme.txt", CRCFailureText( "public/readme.txt", k_szReadme, "READ ME\n" ) } } } },
		{ "missing file", []( const CFixtureInstall &f ) { return unlink( f.Path( "run" ).c_str() ) == 0; }, false,
			{ missingRun, missingRun, missingRun, missingRun } },
		{ "missing directory", []( const CFixtureInstall &f ) { return rmdir( f.Path( "gone" ).c_str() ) == 0; }, false,
			{ goneDir, goneDir, goneDir, goneDir } },
		{ "retargeted link",
			[]( const CFixtureInstall &f ) {
				// The old link has to go first, because symlink fails on a name that exists.
				return unlink( f.Path( "Link" ).c_str() ) == 0 && symlink( "bin/other", f.Path( "Link" ).c_str() ) == 0;
			},
			false, { retargeted, retargeted, retargeted, retargeted } },
		{ "file where a link was recorded",
			[ & ]( const CFixtureInstall &f ) { return unlink( f.Path( "Link" ).c_str() ) == 0 && Write( f.Path( "Link" ), k_szTool ); },
			false, { linkNowFile, linkNowFile, linkNowFile, linkNowFile } },
		{ "link where a file was recorded",
			[]( const CFixtureInstall &f ) {
				return unlink( f.Path( "run" ).c_str() ) == 0 && symlink( "bin/tool", f.Path( "run" ).c_str() ) == 0;
			},
			false, { fileNowLink, fileNowLink, fileNowLink, fileNowLink } },
		{ "quick mode looks at the top level, bin/ and the runtime directory only",
			[ & ]( const CFixtureInstall &f ) {
				return Append( f.Path( "bin/tool" ) ) && Append( f.Path( "run" ) ) && Append( f.Path( "kestrelrtarm64/x.so" ) ) &&
					Append( f.Path( "lib/x.so" ) );
			},
			false, { quickOnly, allGrown, allGrown, allGrown } },
		{ "damaged bootstrapper", [ & ]( const CFixtureInstall &f ) { return Append( f.Path( "linux32/duduzoziro" ) ); }, false,
			{ none, bootstrapper, bootstrapper, bootstrapper } },
		{ "damaged bootstrapper with -nobootstrapperupdate",
			[ & ]( const CFixtureInstall &f ) { return Append( f.Path( "linux32/duduzoziro" ) ); }, true, { none, none, none, none } },
	};

	for ( const Case_t &c : cases )
	{
		SCOPED_TRACE( c.m_pchName );
		// A new tree for each case keeps one damage from showing up in the next. The modes of a
		// case share theirs, as they only read it.
		CFixtureInstall fixture;
		ASSERT_TRUE( fixture.BReady() );
		ASSERT_TRUE( c.m_fnDamage( fixture ) );
		for ( int nMode = 0; nMode <= 3; ++nMode )
		{
			SCOPED_TRACE( "mode " + std::to_string( nMode ) );
			const Failures_t &expected = c.m_rgExpected[ nMode ];
			std::set< std::string > setPaths, setTexts;
			for ( const Failure_t &failure : expected )
			{
				setPaths.insert( failure.m_strPath );
				setTexts.insert( failure.m_strText );
			}

			// Collecting: every failure is logged and listed, in whatever order the walk meets them.
			const VerifyRun_t collected = RunVerification( fixture, nMode, true, c.m_bNoBootstrapperUpdate );
			EXPECT_EQ( collected.m_bResult, expected.empty() );
			EXPECT_EQ( collected.m_setFailed, setPaths );
			// Without this, begin() + 1 below would step past the end of an empty log. The first
			// line announces the depth and is no failure, so it is left out of the comparison.
			ASSERT_FALSE( collected.m_vecLog.empty() );
			EXPECT_EQ( std::set< std::string >( collected.m_vecLog.begin() + 1, collected.m_vecLog.end() ), setTexts );
			// The set above would hide a failure logged twice; the number of lines does not.
			EXPECT_EQ( collected.m_vecLog.size(), expected.size() + 1 );

			// Not collecting: the first failure ends the walk.
			const VerifyRun_t first = RunVerification( fixture, nMode, false, c.m_bNoBootstrapperUpdate );
			EXPECT_EQ( first.m_bResult, expected.empty() );
			ASSERT_EQ( first.m_vecLog.size(), expected.empty() ? 1u : 2u );
			if ( !expected.empty() )
			{
				// Which failure comes first depends on the order of the walk, so any one of the
				// expected texts will do.
				EXPECT_EQ( setTexts.count( first.m_vecLog[ 1 ] ), 1u ) << first.m_vecLog[ 1 ];
			}
		}
	}
}

// On Linux a backslash is an ordinary character in a file name, so "G\K" is one folder and "G/K"
// is another. The walk has to leave the install folder's own name alone, yet read a backslash
// inside a recorded path as a separator.
TEST( InstalledFiles, AnInstallWhosePathHoldsABackslashIsVerifiedInItsOwnFolder )
{
	// Beside it, at the path with '/' in place of the backslash, a copy whose tool changed and whose
	// "run" is gone: the walk must not look there.
	CFixtureInstall fixture( "G\\K" );
	ASSERT_TRUE( fixture.BReady() );
	const std::string strOther = fixture.Root() + "/G/K";
	std::filesystem::create_directories( fixture.Root() + "/G" );
	// Links are copied as links, so the copy differs from the install only by the two changes made
	// next. A walk that strayed into it would miss "run" in every mode, even where no checksum is
	// taken.
	std::filesystem::copy( fixture.Inst(), strOther, std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks );
	WriteFile( strOther + "/bin/tool", "tool-v2\n" );
	ASSERT_EQ( unlink( ( strOther + "/run" ).c_str() ), 0 );
	for ( int nMode = 0; nMode <= 3; ++nMode )
	{
		SCOPED_TRACE( "mode " + std::to_string( nMode ) );
		const VerifyRun_t run = RunVerification( fixture, nMode, true );
		EXPECT_TRUE( run.m_bResult );
		EXPECT_EQ( run.m_setFailed, std::set< std::string >{} );
	}

	// A record may name its files with backslashes, as a manifest may: they are the install's files
	// at the paths with '/'.
	InstalledFilesTable_t table;
	ASSERT_EQ( ReadInstalledFilesRecord( fixture.Record().c_str(), table, false ), 14 );
	InstalledFilesTable_t backslashed;
	for ( int idx : table )
	{
		std::string strKey = table.Key( idx ).Get();
		std::replace( strKey.begin(), strKey.end(), '/', '\\' );
		// The slash at the end is what marks a folder's entry, so it is put back: "bin/tool"
		// becomes "bin\tool", but "bin/" stays as it is.
		if ( !strKey.empty() && strKey.back() == '\\' )
			strKey.back() = '/';
		backslashed.InsertOrReplace( CUtlString( strKey.c_str() ), table.Element( idx ) );
	}
	ASSERT_TRUE( WriteInstalledFilesRecord( fixture.Record().c_str(), backslashed ) );
	// Makes sure the writer kept the backslashes. Had it turned them into slashes, the run below
	// would only repeat the ordinary case.
	ASSERT_NE( ReadText( fixture.Record() ).find( "bin\\tool," ), std::string::npos );
	const VerifyRun_t run = RunVerification( fixture, k_nVerifyAllChecksums, true );
	EXPECT_TRUE( run.m_bResult );
	EXPECT_EQ( run.m_setFailed, std::set< std::string >{} );
}

TEST( InstalledFiles, VerificationAnnouncesItsDepth )
{
	CFixtureInstall fixture;
	ASSERT_TRUE( fixture.BReady() );
	// Modes beyond either end act as the nearest one: 4 as 3, and -1 as 0.
	const std::pair< int, const char * > cases[] = {
		{ 4, "Verifying all file checksums" },
		{ 3, "Verifying all file checksums" },
		{ 2, "Verifying all executable checksums" },
		{ 1, "Verifying file sizes only" },
		{ 0, "Verifying executable file sizes only (quick mode)" },
		{ -1, "Verifying executable file sizes only (quick mode)" },
	};
	for ( const auto &c : cases )
	{
		SCOPED_TRACE( c.first );
		const VerifyRun_t run = RunVerification( fixture, c.first, true );
		EXPECT_TRUE( run.m_bResult );
		// The whole log is compared, so an intact install must log its depth and nothing else.
		EXPECT_EQ( run.m_vecLog, std::vector< std::string >{ c.second } );
	}
}

// A file whose size matches but that cannot be opened (another process holds it locked) has no
// checksum to compare, so it fails only where checksums are taken.
// 200 more libraries (a few of them larger than one read) checked ahead by the pool, two of them
// damaged: the log lines, the failed items, the first-failure answer and a stop come out as the
// entries' order in the record gives them, run after run.
TEST( InstalledFiles, PoolOfChecksKeepsTheWalksOrder )
{
	CFixtureInstall fixture;
	ASSERT_TRUE( fixture.BReady() );
	// Sizes grow by 37 bytes from 100, except where i % 50 is 7: files 7, 57, 107 and 157 have
	// 600000 + i bytes. The uneven sizes let checks that run at the same time finish in another
	// order than they began.
	for ( int i = 0; i < 200; ++i )
		WriteFile( fixture.Path( "lib/p" + std::to_string( i ) + ".so" ), std::string( i % 50 == 7 ? 600000 + i : 100 + i * 37, char( 'a' + i % 26 ) ) );
	InstalledFilesTable_t table;
	// Recorded again once the libraries are there, in place of the fixture's own record, and
	// before the two are damaged.
	ASSERT_TRUE( RecordInstallTree( fixture.Inst(), table ) );
	ASSERT_TRUE( WriteInstalledFilesRecord( fixture.Record().c_str(), table ) );

	// The two damages are found in different ways: p57 only by reading its 600057 bytes, p120 by
	// its size alone, 5 instead of 4540. The quick finding must not overtake the slow one in the
	// log when p57 comes first.
	const std::string strSameSize( 600000 + 57, 'X' ); // lib/p57.so keeps its size, not its bytes
	WriteFile( fixture.Path( "lib/p57.so" ), strSameSize );
	WriteFile( fixture.Path( "lib/p120.so" ), "short" );
	const std::map< std::string, std::string > mapExpected = {
		{ "lib/p57.so", CRCFailureText( "lib/p57.so", std::string( 600000 + 57, char( 'a' + 57 % 26 ) ), strSameSize ) },
		{ "lib/p120.so", SizeText( "lib/p120.so", 5, 100 + 120 * 37 ) },
	};

	// The walk's order is the record's order as the reader's table iterates it.
	InstalledFilesTable_t read;
	ASSERT_GT( ReadInstalledFilesRecord( fixture.Record().c_str(), read, false ), 200 );
	std::vector< std::string > vecFailures;
	// Ends as the place, counted from 1, of the second damaged entry: that entry is still counted,
	// because its failure is added after the count. With damage at places 10 and 30 it ends at 30.
	int cEntriesToSecond = 0;
	for ( int idx : read )
	{
		const auto it = mapExpected.find( read.Key( idx ).Get() );
		if ( vecFailures.size() < 2 )
			++cEntriesToSecond;
		if ( it != mapExpected.end() )
			vecFailures.push_back( it->second );
	}
	ASSERT_EQ( vecFailures.size(), 2u );

	// An order that depends on how the threads happen to run may come out right once, so the same
	// answers are asked for ten times.
	for ( int iRun = 0; iRun < 10; ++iRun )
	{
		SCOPED_TRACE( iRun );
		const VerifyRun_t all = RunVerification( fixture, 2, true );
		EXPECT_FALSE( all.m_bResult );
		EXPECT_EQ( all.m_vecLog, ( std::vector< std::string >{ "Verifying all executable checksums", vecFailures[ 0 ], vecFailures[ 1 ] } ) );
		EXPECT_EQ( all.m_setFailed, ( std::set< std::string >{ "lib/p57.so", "lib/p120.so" } ) );

		const VerifyRun_t first = RunVerification( fixture, 3, false );
		EXPECT_FALSE( first.m_bResult );
		EXPECT_EQ( first.m_vecLog, ( std::vector< std::string >{ "Verifying all file checksums", vecFailures[ 0 ] } ) );

		// Stopped just before the second damaged entry: only the first one is reported.
		int cAsked = 0;
		// Answers true on the very question that comes before the second damaged entry. In the
		// example of places 10 and 30 that is the 30th, with 29 entries walked. The pool may have
		// checked the damaged file already, but its result must not be reported.
		const VerifyRun_t stopped = RunVerification( fixture, 2, true, false, [ & ] { return ++cAsked >= cEntriesToSecond; } );
		EXPECT_FALSE( stopped.m_bResult );
		EXPECT_EQ( cAsked, cEntriesToSecond );
		EXPECT_EQ( stopped.m_vecLog, ( std::vector< std::string >{ "Verifying all executable checksums", vecFailures[ 0 ] } ) );
		EXPECT_EQ( stopped.m_setFailed, ( std::set< std::string >{ vecFailures[ 0 ] == mapExpected.at( "lib/p57.so" ) ? "lib/p57.so" : "lib/p120.so" } ) );
	}
}

TEST( InstalledFiles, FileThatCannotBeReadFailsItsChecksum )
{
	CFixtureInstall fixture;
	ASSERT_TRUE( fixture.BReady() );
	// A flock belongs to this one opening of the file, so it also stands against another opening
	// in the same process, which is what lets the test act as the other holder. Read access is
	// enough for an exclusive flock.
	const int fdHolder = open( fixture.Path( "bin/tool" ).c_str(), O_RDONLY | O_CLOEXEC );
	ASSERT_GE( fdHolder, 0 );
	ASSERT_EQ( flock( fdHolder, LOCK_EX | LOCK_NB ), 0 );
	for ( int nMode = 0; nMode <= 3; ++nMode )
	{
		SCOPED_TRACE( nMode );
		const VerifyRun_t run = RunVerification( fixture, nMode, true );
		// The file's size is unchanged, so modes 0 and 1, which take no checksum, still pass.
		EXPECT_EQ( run.m_bResult, nMode < 2 );
		if ( nMode >= 2 )
		{
			EXPECT_EQ( run.m_setFailed, std::set< std::string >{ "bin/tool" } );
			EXPECT_EQ( run.m_vecLog.back(), "BVerifyInstalledFiles: can't read bin/tool\n" );
		}
	}
	close( fdHolder );
}

TEST( InstalledFiles, UnreadableRecordFailsTheWholeInstall )
{
	CFixtureInstall fixture;
	ASSERT_TRUE( fixture.BReady() );
	const std::string strUnable = "Unable to read and verify install manifest " + fixture.Record();
	const std::string strRecord = ReadText( fixture.Record() );

	// A record copied from another system: same entries, another OS type, sealed again.
	const size_t iTrailer = strRecord.find( "OSVER=" );
	ASSERT_NE( iTrailer, std::string::npos );
	// Sealed anew over the changed trailer, so the digest is right and the OS type alone makes the
	// strict reader refuse the record.
	const std::string strForeignBody = strRecord.substr( 0, iTrailer ) + TrailerLines( ( int )GetOSType() + 1, 3 );
	WriteFile( fixture.Record(), strForeignBody + SHA1Line( strForeignBody ) );
	// Not requiring a record excuses one that is missing, not one that is there and cannot be
	// accepted, so both values must fail.
	for ( const bool bRequireRecord : { true, false } )
	{
		SCOPED_TRACE( bRequireRecord );
		VerifyRun_t run;
		CInstalledFilesVerifier ctx;
		ctx.m_strInstallDir = fixture.Inst().c_str();
		ctx.m_strRecordPath = fixture.Record().c_str();
		ctx.m_fnLog = [ &run ]( const char *pchText ) { run.m_vecLog.push_back( pchText ); };
		InstalledFilesTable_t failed;
		EXPECT_FALSE( BVerifyInstalledFilesInDir( ctx, bRequireRecord, &failed, 3 ) );
		ASSERT_EQ( failed.Count(), 1 );
		// With no usable record there is no file to name, so a single entry with this key stands
		// for the whole install, its size and checksum 0.
		const int iInstall = failed.Find( "<install>" );
		ASSERT_NE( iInstall, failed.InvalidIndex() );
		EXPECT_EQ( failed.Element( iInstall ).m_nSize, 0 );
		EXPECT_EQ( failed.Element( iInstall ).m_uChecksum, 0u );
		ASSERT_EQ( run.m_vecLog.size(), 2u );
		EXPECT_EQ( run.m_vecLog[ 1 ], strUnable );
	}

	// A missing record: required, it fails (quietly without a failed table); otherwise it passes.
	ASSERT_EQ( unlink( fixture.Record().c_str() ), 0 );
	// Neither a log nor a stop function is set here, so these calls also check that the verifier
	// does without them.
	CInstalledFilesVerifier ctx;
	ctx.m_strInstallDir = fixture.Inst().c_str();
	ctx.m_strRecordPath = fixture.Record().c_str();
	InstalledFilesTable_t failed;
	EXPECT_FALSE( BVerifyInstalledFilesInDir( ctx, true, &failed, 1 ) );
	EXPECT_NE( failed.Find( "<install>" ), failed.InvalidIndex() );
	EXPECT_FALSE( BVerifyInstalledFilesInDir( ctx, true, nullptr, 1 ) );
	EXPECT_TRUE( BVerifyInstalledFilesInDir( ctx, false, nullptr, 1 ) );
}

// A stop in the middle of the walk has not verified the install, so it must not pass it.
TEST( InstalledFiles, StopInTheMiddleOfTheWalkAnswersFalse )
{
	CFixtureInstall fixture;
	ASSERT_TRUE( fixture.BReady() );
	for ( const bool bCollect : { true, false } )
	{
		SCOPED_TRACE( bCollect );
		int cAsked = 0;
		const VerifyRun_t run = RunVerification( fixture, 3, bCollect, false, [ &cAsked ] { return ++cAsked > 3; } );
		EXPECT_FALSE( run.m_bResult );
		// The answer is false although no entry failed, so an empty table alone does not mean that
		// the install was verified.
		EXPECT_TRUE( run.m_setFailed.empty() );
		// Asked before each of the first three entries and once more, then nothing further was walked.
		EXPECT_EQ( cAsked, 4 );
		EXPECT_EQ( run.m_vecLog.size(), 1u );
	}

	// A predicate that never fires lets the intact install pass, having been asked once per entry.
	int cAsked = 0;
	// The count only rises from 0, so this is false each time. It comes to 14, one question for
	// each entry the fixture recorded.
	EXPECT_TRUE( RunVerification( fixture, 3, true, false, [ &cAsked ] { return ++cAsked < 0; } ).m_bResult );
	EXPECT_EQ( cAsked, 14 );
}

} // namespace
