/*
 * Checks a file-backed registry of values, addressed by root, key and name, through its public
 * functions: what comes back from memory, what stands in the file, and what happens to links,
 * folders, pipes and broken files found at the names it uses. Most tests work in the fixture's
 * scratch directory, write through the Registry_Set functions and then look from two sides: the
 * Registry_Get functions for the tree, BFileValue or ReadFile on RegistryPath() for the disk.
 * Those functions take no registry object, so the steps of a test share one state; Registry_Flush
 * drops the loaded tree, and Registry_RecreateForTesting stands for a new start. Captures for
 * asserts and spew must be constructed before the call whose reports they count.
 */
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <pwd.h>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <vector>

#include "common/registry/registry.h"
#include "common/registry/registry_test_fixture.h"
#include "raro1/testsupport/assertcapture.h"
#include "raro1/testsupport/filetext.h"
#include "raro1/testsupport/forkedchild.h"
#include "raro1/testsupport/refusedsystemcall.h"
#include "raro1/testsupport/replacementfault.h"
#include "raro1/testsupport/scratchdir.h"
#include "zuza0/testsupport/spewcapture.h"

namespace
{
// Gives the same bytes for the same size on each run: 11, 48, 85 and so on, wrapping modulo 256
// (index 7 gives 270, stored as 14). As 37 is odd, 256 neighbouring bytes hold every byte value
// once, so the 4096-byte case covers them all. Size 0 gives an empty vector.
std::vector< uint8_t > Pattern( size_t cub )
{
	std::vector< uint8_t > data( cub );
	for ( size_t i = 0; i < cub; ++i )
		data[ i ] = uint8_t( i * 37 + 11 );
	return data;
}
} // namespace

// Every stored type comes back the same from memory and, after the tree is dropped, from the file.
TEST_F( CRegistryTest, ValuesRoundTripThroughTheFile )
{
	struct StringCase
	{
		const char *pszName;
		const char *pszValue;
	};
	// The values hold what the text format itself uses: quotes, backslashes, line ends, braces and
	// a comment mark. Without escaping on save and unescaping on load, the second pass below would
	// read something else or fail to load the tree. The Unicode case is plain UTF-8 bytes and must
	// pass unchanged.
	const StringCase strings[] = {
		{ "Language", "english" },
		{ "Empty", "" },
		{ "Quoted", "say \"hi\"\\ then\nnew line\tand tab" },
		{ "Braces", "{ \"x\" \"y\" } // not a comment" },
		{ "Unicode", "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC" },
	};
	// The edges of the number types: the largest 32-bit value, the first that needs a 33rd bit,
	// the largest signed and the largest unsigned 64-bit value. A store that goes through a
	// narrower or signed type would change one of them.
	const uint64_t rgul[] = { 0, 1, 0xFFFFFFFFull, 0x100000000ull, 0x7FFFFFFFFFFFFFFFull, 0xFFFFFFFFFFFFFFFFull };

	for ( const StringCase &c : strings )
		ASSERT_TRUE( Registry_SetString( k_ERegistryRootCurrentUser, k_szTestKey, c.pszName, c.pszValue ) ) << c.pszName;
	// The index serves as the value name, "0" to "5", so the read loop can find each number again
	// without a second table.
	for ( size_t i = 0; i < std::size( rgul ); ++i )
		ASSERT_TRUE( Registry_SetUint64( k_ERegistryRootLocalMachine, "Numbers", std::to_string( i ).c_str(), rgul[ i ] ) );
	ASSERT_TRUE( Registry_SetDWORD( k_ERegistryRootLocalMachine, "Numbers", "dword", 0xFFFFFFFFu ) );

	// The same reads run twice. The first pass may be answered by the tree in memory; the flush
	// before the second leaves only the file to answer from, which proves that the setters saved
	// without being asked to.
	for ( int pass = 0; pass < 2; ++pass )
	{
		SCOPED_TRACE( pass == 0 ? "in memory" : "reloaded from the file" );
		if ( pass == 1 )
			Registry_Flush();
		for ( const StringCase &c : strings )
		{
			CUtlString str;
			EXPECT_TRUE( Registry_GetString( k_ERegistryRootCurrentUser, k_szTestKey, c.pszName, &str ) ) << c.pszName;
			EXPECT_STREQ( c.pszValue, str.Get() ) << c.pszName;
		}
		for ( size_t i = 0; i < std::size( rgul ); ++i )
		{
			// 12345 is not in the table, so a read that answers true without filling the
			// out-parameter is caught.
			uint64_t ul = 12345;
			EXPECT_TRUE( Registry_GetUint64( k_ERegistryRootLocalMachine, "Numbers", std::to_string( i ).c_str(), &ul ) );
			EXPECT_EQ( rgul[ i ], ul ) << i;
			EXPECT_EQ( rgul[ i ], Registry_GetUint64Value( k_ERegistryRootLocalMachine, "Numbers", std::to_string( i ).c_str() ) );
			// A DWORD read of a larger number is expected to give its low 32 bits: 0x100000000
			// reads as 0 and 0x7FFFFFFFFFFFFFFF as 0xFFFFFFFF.
			EXPECT_EQ( uint32_t( rgul[ i ] ), Registry_GetDWORDValue( k_ERegistryRootLocalMachine, "Numbers", std::to_string( i ).c_str() ) );
		}
		uint32_t un = 0;
		EXPECT_TRUE( Registry_GetDWORD( k_ERegistryRootLocalMachine, "Numbers", "dword", &un ) );
		EXPECT_EQ( 0xFFFFFFFFu, un );
	}

	// The layout other programs read: root, key levels, value under the "Registry" root key.
	std::string strOnDisk;
	EXPECT_TRUE( BFileValue( RegistryPath(), "HKCU/Software/Zorvik/Kestrel/Language", &strOnDisk ) );
	EXPECT_EQ( "english", strOnDisk );
	// Position 0 is asked for, not mere presence: nothing may stand before the quoted root name.
	// The file's text is printed when this fails.
	EXPECT_EQ( 0u, ReadFile( RegistryPath() ).find( "\"Registry\"" ) ) << ReadFile( RegistryPath() );
}

// Shows that both separators split a key into levels, also mixed in one key, and how each root
// number maps to a top-level section.
TEST_F( CRegistryTest, RootsAndKeySeparators )
{
	struct Case
	{
		ERegistryRoot eRoot;
		const char *pszKey;
		const char *pszTreePath;
	};
	// Each value stored is its own expected tree path, so a value that lands in the wrong place
	// shows where it was meant to go. Roots given as the plain numbers 0 and 7 are expected under
	// HKLM.
	const Case cases[] = {
		{ k_ERegistryRootLocalMachine, "A\\B", "HKLM/A/B/v" },
		{ k_ERegistryRootCurrentUser, "A/B", "HKCU/A/B/v" },
		{ k_ERegistryRootClassesRoot, "A\\B/C", "HKCR/A/B/C/v" },
		{ ERegistryRoot( 0 ), "Zero", "HKLM/Zero/v" },
		{ ERegistryRoot( 7 ), "Seven", "HKLM/Seven/v" },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszTreePath );
		ASSERT_TRUE( Registry_SetString( c.eRoot, c.pszKey, "v", c.pszTreePath ) );
		// Registry_KeyExists takes one path that starts with the root's short name, not a root and
		// a key, and it answers true for the path of a value as well, here the one ending in "v".
		EXPECT_TRUE( Registry_KeyExists( c.pszTreePath ) );
		std::string strOnDisk;
		EXPECT_TRUE( BFileValue( RegistryPath(), c.pszTreePath, &strOnDisk ) );
		EXPECT_EQ( c.pszTreePath, strOnDisk );
	}
	// "Zero" was stored under HKLM; this makes sure that it did not turn up under the current user
	// too.
	EXPECT_FALSE( Registry_KeyExists( "HKCU/Zero" ) );
}

TEST_F( CRegistryTest, MissingValuesAndShortBuffers )
{
	ASSERT_TRUE( Registry_SetString( k_ERegistryRootCurrentUser, k_szTestKey, "Language", "english" ) );
	// Storing x and deleting it again leaves Inner as a section without values, so the loop below
	// can ask for "Inner" as if it were a value of Sections\Empty.
	ASSERT_TRUE( Registry_SetString( k_ERegistryRootCurrentUser, "Sections\\Empty\\Inner", "x", "1" ) );
	ASSERT_TRUE( Registry_DeleteValue( k_ERegistryRootCurrentUser, "Sections\\Empty\\Inner", "x" ) );

	CUtlString str( "untouched" );
	EXPECT_FALSE( Registry_GetString( k_ERegistryRootCurrentUser, k_szTestKey, "Missing", &str ) );
	// The value exists, but under the other root: a lookup does not fall back from one root to
	// another.
	EXPECT_FALSE( Registry_GetString( k_ERegistryRootLocalMachine, k_szTestKey, "Language", &str ) );
	EXPECT_STREQ( "", Registry_GetStringValue( k_ERegistryRootCurrentUser, k_szTestKey, "Missing" ).Get() );
	// With a null buffer of size 0 the call turns into a question of whether the value exists:
	// false here, true for the stored value on the next line. Later tests use this form for that
	// purpose.
	EXPECT_FALSE( Registry_GetStringToBuffer( k_ERegistryRootCurrentUser, k_szTestKey, "Missing", nullptr, 0 ) );
	EXPECT_TRUE( Registry_GetStringToBuffer( k_ERegistryRootCurrentUser, k_szTestKey, "Language", nullptr, 0 ) );

	// Four bytes hold three characters and the terminator, so "english" becomes "eng". The call
	// still answers true: its result does not tell a caller that the text was cut.
	char szShort[ 4 ] = "zzz";
	EXPECT_TRUE( Registry_GetStringToBuffer( k_ERegistryRootCurrentUser, k_szTestKey, "Language", szShort, sizeof( szShort ) ) );
	EXPECT_STREQ( "eng", szShort );

	// A number read of a missing value or an empty section fails and leaves the out-parameters alone.
	for ( const char *pszName : { "Missing", "Inner" } )
	{
		SCOPED_TRACE( pszName );
		// "Missing" is looked up in a key that exists, "Inner" in the key that holds the emptied
		// section, so each name meets its own kind of failure.
		const char *pszKey = strcmp( pszName, "Inner" ) == 0 ? "Sections\\Empty" : k_szTestKey;
		uint64_t ul = 99;
		uint32_t un = 77;
		EXPECT_FALSE( Registry_GetUint64( k_ERegistryRootCurrentUser, pszKey, pszName, &ul ) );
		EXPECT_FALSE( Registry_GetDWORD( k_ERegistryRootCurrentUser, pszKey, pszName, &un ) );
		EXPECT_EQ( 99u, ul );
		EXPECT_EQ( 77u, un );
		// The forms that return the number have no way to report failure and give 0, the same as a
		// stored 0. A caller who must tell the two apart needs the out-parameter form.
		EXPECT_EQ( 0u, Registry_GetUint64Value( k_ERegistryRootCurrentUser, pszKey, pszName ) );
		EXPECT_EQ( 0u, Registry_GetDWORDValue( k_ERegistryRootCurrentUser, pszKey, pszName ) );
	}
}

// 1 and 100 bytes used to overflow the 3 x size encoding buffer and were never stored.
TEST_F( CRegistryTest, BinaryValuesRoundTrip )
{
	// Sizes 0 to 3 go through the padding cases of base64, which turns three bytes into four
	// characters. 54 bytes make 54 / 3 * 4 = 72 characters, exactly one full line, so 53, 54 and
	// 55 stand just below, at and above the point where a second line is needed.
	for ( size_t cub : { size_t( 0 ), size_t( 1 ), size_t( 2 ), size_t( 3 ), size_t( 53 ), size_t( 54 ), size_t( 55 ), size_t( 100 ), size_t( 4096 ) } )
	{
		SCOPED_TRACE( cub );
		const std::vector< uint8_t > data = Pattern( cub );
		const std::string name = "bin" + std::to_string( cub );
		CAssertCapture asserts;
		ASSERT_TRUE( Registry_SetBinary( k_ERegistryRootCurrentUser, "Binary", name.c_str(), data.data(), uint32_t( cub ) ) );
		// Drops the tree, so the read below has to decode the text that was saved, line breaks
		// included.
		Registry_Flush();

		// Eight bytes more than needed, filled with 0xEE: cubOut goes in as the capacity and must
		// come back as the length of the value, which only shows if the two differ.
		std::vector< uint8_t > out( cub + 8, 0xEE );
		uint32_t cubOut = uint32_t( out.size() );
		EXPECT_TRUE( Registry_GetBinary( k_ERegistryRootCurrentUser, "Binary", name.c_str(), out.data(), &cubOut ) );
		// An ASSERT, because the comparison below relies on the length being right.
		ASSERT_EQ( cub, cubOut );
		// An empty vector may give a null pointer from data(), which memcmp must not be handed
		// even for a length of 0; the size test comes first for that reason.
		EXPECT_TRUE( cub == 0 || memcmp( data.data(), out.data(), cub ) == 0 );
		EXPECT_EQ( 0, asserts.Count() ) << asserts.All();

		// Stored as text, lines of at most 72 characters.
		std::string strText;
		ASSERT_TRUE( BFileValue( RegistryPath(), ( "HKCU/Binary/" + name ).c_str(), &strText ) );
		// Measures the distance from the start of a line to its line end. For 100 bytes, which
		// encode to 136 characters, a break at index 72 just passes, and the next line then starts
		// at 73.
		size_t ichLineStart = 0;
		for ( size_t ich = strText.find( '\n' ); ich != std::string::npos; ich = strText.find( '\n', ich + 1 ) )
		{
			EXPECT_LE( ich - ichLineStart, 72u );
			ichLineStart = ich + 1;
		}
	}

	// A buffer too small for the value fails.
	const std::vector< uint8_t > data = Pattern( 100 );
	// 100 bytes are stored and read back into 10: the read has to fail, not hand out the first
	// part as the string reader does.
	ASSERT_TRUE( Registry_SetBinary( k_ERegistryRootCurrentUser, "Binary", "big", data.data(), 100 ) );
	uint8_t rgubSmall[ 10 ];
	uint32_t cubSmall = sizeof( rgubSmall );
	CAssertCapture asserts;
	EXPECT_FALSE( Registry_GetBinary( k_ERegistryRootCurrentUser, "Binary", "big", rgubSmall, &cubSmall ) );
}

// Covers what a binary read makes of an absent value, of foreign characters in the text and of a
// null buffer.
TEST_F( CRegistryTest, BinaryReadEdges )
{
	// A missing value decodes as empty text.
	uint8_t rgub[ 4 ];
	uint32_t cub = sizeof( rgub );
	// The read succeeds with length 0, so its result cannot tell a missing value from an empty
	// one.
	EXPECT_TRUE( Registry_GetBinary( k_ERegistryRootCurrentUser, "Binary", "missing", rgub, &cub ) );
	EXPECT_EQ( 0u, cub );

	// Text with characters outside the alphabet decodes what it can.
	ASSERT_TRUE( Registry_SetString( k_ERegistryRootCurrentUser, "Binary", "noisy", "AQ*ID!BA==" ) );
	// The size is both input and output. The read above set it to 0, so the capacity has to be
	// given again before each call.
	cub = sizeof( rgub );
	EXPECT_TRUE( Registry_GetBinary( k_ERegistryRootCurrentUser, "Binary", "noisy", rgub, &cub ) );
	ASSERT_EQ( 4u, cub );
	// Without the "*" and "!" the text is AQIDBA==: AQID gives 1, 2, 3 and BA== gives 4. The four
	// bytes just fill the buffer.
	EXPECT_EQ( 0, memcmp( rgub, "\x01\x02\x03\x04", 4 ) );

	CAssertCapture asserts;
	cub = 4;
	// A null buffer with a size of 4 breaks the condition named below. The result is ignored, as
	// only the assert matters; its text is matched, so rewording that condition in the registry
	// means changing it here too.
	Registry_GetBinary( k_ERegistryRootCurrentUser, "Binary", "noisy", nullptr, &cub );
	EXPECT_EQ( 1, asserts.CountOf( "pubValue || !*pcubValue" ) ) << asserts.All();
}

// Builds three levels with a value on each, so that every deletion has a neighbour that must
// survive it, then checks deletions that find nothing.
TEST_F( CRegistryTest, DeletingValuesAndKeys )
{
	ASSERT_TRUE( Registry_SetString( k_ERegistryRootCurrentUser, "Top\\Mid\\Leaf", "a", "1" ) );
	ASSERT_TRUE( Registry_SetString( k_ERegistryRootCurrentUser, "Top\\Mid\\Leaf", "b", "2" ) );
	ASSERT_TRUE( Registry_SetString( k_ERegistryRootCurrentUser, "Top\\Mid", "c", "3" ) );
	ASSERT_TRUE( Registry_SetString( k_ERegistryRootCurrentUser, "Top", "d", "4" ) );

	EXPECT_TRUE( Registry_DeleteValue( k_ERegistryRootCurrentUser, "Top\\Mid\\Leaf", "a" ) );
	// Passing null for the output asks BFileValue only whether the path is there.
	EXPECT_FALSE( BFileValue( RegistryPath(), "HKCU/Top/Mid/Leaf/a", nullptr ) );
	EXPECT_TRUE( BFileValue( RegistryPath(), "HKCU/Top/Mid/Leaf/b", nullptr ) );

	// Leaf still holds "b" at this point: deleting a key takes its subkeys and their values along,
	// while "d" in the parent stays.
	EXPECT_TRUE( Registry_DeleteKey( k_ERegistryRootCurrentUser, "Top\\Mid" ) );
	EXPECT_FALSE( BFileValue( RegistryPath(), "HKCU/Top/Mid", nullptr ) );
	EXPECT_FALSE( Registry_KeyExists( "HKCU/Top/Mid/Leaf" ) );
	EXPECT_TRUE( BFileValue( RegistryPath(), "HKCU/Top/d", nullptr ) );

	// Nothing to delete: false, and the file is neither replaced nor touched.
	const struct stat before = Stat( RegistryPath() );
	const std::string strBefore = ReadFile( RegistryPath() );
	struct Case
	{
		const char *pszWhat;
		// Lambdas without captures convert to a plain function pointer, so the table can hold
		// different calls that run only when the loop reaches them.
		bool ( *pfnDelete )();
	};
	// "c" went away together with Mid above, and "d" exists only under the current user. The empty
	// key must answer false and not take away the whole root.
	const Case cases[] = {
		{ "value of a missing key", [] { return Registry_DeleteValue( k_ERegistryRootCurrentUser, "Top\\Mid", "c" ); } },
		{ "missing value of a key", [] { return Registry_DeleteValue( k_ERegistryRootCurrentUser, "Top", "zz" ); } },
		{ "value under another root", [] { return Registry_DeleteValue( k_ERegistryRootLocalMachine, "Top", "d" ); } },
		{ "missing key", [] { return Registry_DeleteKey( k_ERegistryRootCurrentUser, "Top\\Mid" ); } },
		{ "key with a missing parent", [] { return Registry_DeleteKey( k_ERegistryRootCurrentUser, "Nope\\Mid" ); } },
		{ "empty key", [] { return Registry_DeleteKey( k_ERegistryRootCurrentUser, "" ); } },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszWhat );
		EXPECT_FALSE( c.pfnDelete() );
		const struct stat after = Stat( RegistryPath() );
		EXPECT_EQ( before.st_ino, after.st_ino );
		EXPECT_EQ( before.st_mtim.tv_sec, after.st_mtim.tv_sec );
		EXPECT_EQ( before.st_mtim.tv_nsec, after.st_mtim.tv_nsec );
	}
	EXPECT_EQ( strBefore, ReadFile( RegistryPath() ) );
}

// Paths that name no value place nothing and say so, instead of reporting a write that did not happen.
TEST_F( CRegistryTest, WritesThatCannotBePlacedFail )
{
	// "Keep" holds one value, so a write that wrongly lands on the section itself would visibly
	// lose it.
	ASSERT_TRUE( Registry_SetString( k_ERegistryRootCurrentUser, "Keep", "x", "1" ) );
	const std::string strBefore = ReadFile( RegistryPath() );
	CAssertCapture asserts;
	EXPECT_FALSE( Registry_SetString( k_ERegistryRootCurrentUser, "Keep", "", "whole section" ) );
	EXPECT_FALSE( Registry_SetString( k_ERegistryRootCurrentUser, "Keep", nullptr, "whole section" ) );
	// The doubled separator makes a level with an empty name between Keep and Gap, which the tree
	// cannot place. Nothing may be made for the part before it either.
	EXPECT_FALSE( Registry_SetDWORD( k_ERegistryRootCurrentUser, "Keep\\\\Gap", "x", 1 ) );
	EXPECT_EQ( strBefore, ReadFile( RegistryPath() ) );
	// The file was compared above; this asks the tree in memory, which has to be unchanged as
	// well.
	EXPECT_EQ( "1", std::string( Registry_GetStringValue( k_ERegistryRootCurrentUser, "Keep", "x" ).Get() ) );
}

// A save that fails answers false and names the file and the cause; the file on disk stays as it was.
TEST_F( CRegistryTest, FailedSaveIsReported )
{
	struct Case_t
	{
		const char *m_pchName;
		// Serves twice: as the error the fault injects and as the one the report must name. With a
		// file in place of the folder nothing is injected, and ENOTDIR has to come from the system
		// itself.
		int m_nErrno;
		bool m_bFileAtTheFolder; // else the replacement fails at m_eStep
		EFileReplacementStep m_eStep;
	};
	const Case_t rgCases[] = {
		// Nothing can be saved, root or not.
		{ "a file where the folder belongs", ENOTDIR, true, EFileReplacementStep::Rename },
		{ "a rename the file system refuses", EROFS, false, EFileReplacementStep::Rename },
		{ "a full disk at the sync", ENOSPC, false, EFileReplacementStep::Sync },
	};
	for ( const Case_t &c : rgCases )
	{
		SCOPED_TRACE( c.m_pchName );
		// Takes away whatever the former case left, be it a file or a folder, and then starts
		// anew, so no loaded tree or earlier result carries over.
		std::filesystem::remove_all( m_dir.Path( ".kestrel" ) );
		Registry_RecreateForTesting();
		std::string strBefore = "not a directory";
		if ( c.m_bFileAtTheFolder )
		{
			WriteFile( m_dir.Path( ".kestrel" ), strBefore );
		}
		else
		{
			// A good save comes first, so that there is an older file which the failing save could
			// damage.
			ASSERT_TRUE( Registry_SetString( k_ERegistryRootCurrentUser, k_szTestKey, "Language", "german" ) );
			strBefore = ReadFile( RegistryPath() );
		}
		// The thing that must survive differs: the plain file that blocks the folder's name, or
		// the registry saved before the fault.
		const std::string strOnDisk = c.m_bFileAtTheFolder ? m_dir.Path( ".kestrel" ) : RegistryPath();

		CSpewCapture spew;
		{
			// The inner block keeps the fault alive for this one save only. It is gone before the
			// files are read back and before the next case makes its own good save. The pointer
			// stays null where the blocking file is enough to cause the failure.
			std::unique_ptr< CReplacementFault > pFault( c.m_bFileAtTheFolder ? nullptr : new CReplacementFault( c.m_eStep, c.m_nErrno ) );
			EXPECT_FALSE( Registry_SetString( k_ERegistryRootCurrentUser, k_szTestKey, "Language", "french" ) );
		}
		EXPECT_EQ( strBefore, ReadFile( strOnDisk ) );
		// Path, text and number must all appear, for a full disk on Linux "No space left on device
		// (errno 28)". Exactly one report is allowed for one failed save.
		const std::string strReport = "Could not save the registry '" + RegistryPath() + "': " + strerror( c.m_nErrno ) + " (errno " +
									  std::to_string( c.m_nErrno ) + ")";
		EXPECT_EQ( 1, spew.Count( strReport ) ) << strReport;
	}
	std::filesystem::remove_all( m_dir.Path( ".kestrel" ) );
}

TEST_F( CRegistryTest, FirstWriteCreatesTheDirectory )
{
	struct stat st;
	// A precondition: if the folder stood there already, the test would prove nothing about the
	// first write.
	ASSERT_NE( 0, stat( m_dir.Path( ".kestrel" ).c_str(), &st ) );
	ASSERT_TRUE( Registry_SetString( k_ERegistryRootCurrentUser, k_szTestKey, "Language", "german" ) );
	EXPECT_TRUE( BFileValue( RegistryPath(), "HKCU/Software/Zorvik/Kestrel/Language", nullptr ) );
}

// As root with the HOME of another user (as sudo may leave it), the registry is saved only where that
// user could: a link of the user's at ~/.kestrel to a folder of root's leads to nothing made or
// changed there, whether root's registry stands there or not; without the link the file is the user's.
TEST_F( CRegistryTest, AsRootWithAnotherUsersHomeTheRegistryIsSavedOnlyWhereThatUserCould )
{
	// Giving files to another user needs root, so for other users the test is skipped instead of
	// failing at the first chown.
	if ( geteuid() != 0 )
		GTEST_SKIP() << "a start as root with another user's HOME needs root";
	constexpr uid_t k_uidNobody = 65534;
	// Makes the scratch directory, which serves as HOME, belong to another user than the one
	// running the test.
	ASSERT_EQ( chown( m_dir.Dir().c_str(), k_uidNobody, k_uidNobody ), 0 );
	for ( const bool bRootsRegistry : { true, false } )
	{
		SCOPED_TRACE( bRootsRegistry ? "root's registry there" : "no registry there" );
		// Made by this process and so owned by root. Mode 0755 lets the other user list it but not
		// write to it, so a save made with that user's rights has to fail, while one made with
		// root's would succeed.
		CScratchDir roots;
		ASSERT_EQ( chmod( roots.Dir().c_str(), 0755 ), 0 );
		const std::string strRoots = "\"Registry\"\n{\n}\n";
		if ( bRootsRegistry )
			WriteFile( roots.Path( "registry.qdf" ), strRoots );
		ASSERT_EQ( symlink( roots.Dir().c_str(), m_dir.Path( ".kestrel" ).c_str() ), 0 );
		// lchown changes the owner of the link itself. Plain chown would follow it and hand root's
		// folder to the user, which would take away the very thing under test.
		ASSERT_EQ( lchown( m_dir.Path( ".kestrel" ).c_str(), k_uidNobody, k_uidNobody ), 0 );
		Registry_RecreateForTesting();
		EXPECT_FALSE( Registry_SetString( k_ERegistryRootCurrentUser, k_szTestKey, "Language", "german" ) );
		// The whole listing is compared, so a temporary file left behind by a refused save is
		// noticed as well as a new registry.
		std::vector< std::string > vecThere;
		for ( const auto &entry : std::filesystem::directory_iterator( roots.Dir() ) )
			vecThere.push_back( entry.path().filename() );
		EXPECT_EQ( vecThere, bRootsRegistry ? std::vector< std::string >{ "registry.qdf" } : std::vector< std::string >{} );
		if ( bRootsRegistry )
		{
			EXPECT_EQ( ReadFile( roots.Path( "registry.qdf" ) ), strRoots );
		}
		// Frees the name for the next round and, after the last one, for the part below that needs
		// no link there.
		ASSERT_EQ( unlink( m_dir.Path( ".kestrel" ).c_str() ), 0 );
	}

	Registry_RecreateForTesting();
	ASSERT_TRUE( Registry_SetString( k_ERegistryRootCurrentUser, k_szTestKey, "Language", "german" ) );
	// The process runs as root, yet both the folder and the file it makes must belong to the owner
	// of HOME, or that user could not change them later.
	for ( const std::string &strMade : { m_dir.Path( ".kestrel" ), RegistryPath() } )
	{
		struct stat st;
		ASSERT_EQ( lstat( strMade.c_str(), &st ), 0 ) << strMade;
		EXPECT_EQ( st.st_uid, k_uidNobody ) << strMade;
	}
	std::filesystem::remove_all( m_dir.Path( ".kestrel" ) );
}

// Covers a file that does not parse: reads find nothing, the failure is reported once for each
// state of the file, and the next write replaces it.
TEST_F( CRegistryTest, UnreadableFileGivesAnEmptyRegistryThenIsReplaced )
{
	ASSERT_EQ( 0, mkdir( m_dir.Path( ".kestrel" ).c_str(), 0700 ) );
	WriteFile( RegistryPath(), "\"Registry\" { \"HKCU\" { \"unterminated\" " );
	Registry_RecreateForTesting();

	CAssertCapture asserts;
	CUtlString str;
	for ( int i = 0; i < 3; ++i )
		EXPECT_FALSE( Registry_GetString( k_ERegistryRootCurrentUser, "HKCU", "unterminated", &str ) );
	EXPECT_EQ( 1, asserts.CountOf( "Failed loading registry KV." ) ) << "reported once per change of the file\n" << asserts.All();
	// No restart here: the new text has to be noticed by the next read itself. That brings the
	// second report, and the two reads after it add none.
	WriteFile( RegistryPath(), "\"Registry\" { \"HKCU\" { \"still unterminated\" " );
	for ( int i = 0; i < 3; ++i )
		EXPECT_FALSE( Registry_GetString( k_ERegistryRootCurrentUser, "HKCU", "unterminated", &str ) );
	EXPECT_EQ( 2, asserts.CountOf( "Failed loading registry KV." ) ) << asserts.All();

	// The tree is empty after the failed load, so this save puts a new registry over the broken
	// file, and that loss has to be reported.
	ASSERT_TRUE( Registry_SetString( k_ERegistryRootCurrentUser, k_szTestKey, "Language", "polish" ) );
	EXPECT_EQ( 1, asserts.CountOf( "Overwriting on-disk registry with newly created registry." ) ) << asserts.All();
	std::string strOnDisk;
	EXPECT_TRUE( BFileValue( RegistryPath(), "HKCU/Software/Zorvik/Kestrel/Language", &strOnDisk ) );
	EXPECT_EQ( "polish", strOnDisk );
}

// Follows one legacy file through two starts: the first moves it in and renames the original, the
// second has nothing left to move.
TEST_F( CRegistryTest, LegacyFileIsMovedInOnce )
{
	// A current file exists; the legacy copy replaces it.
	ASSERT_TRUE( Registry_SetString( k_ERegistryRootCurrentUser, k_szTestKey, "Language", "current" ) );
	ASSERT_EQ( 0, mkdir( m_dir.Path( "Kestrel" ).c_str(), 0700 ) );
	const std::string strLegacy = "\"Registry\"\n{\n\t\"HKCU\"\n\t{\n\t\t\"Old\"\t\t\"legacy\"\n\t}\n}\n";
	WriteFile( m_dir.Path( "Kestrel/registry.qdf" ), strLegacy );

	// The move is part of a start, not of a read or write, so the files can be checked right after
	// this call.
	Registry_RecreateForTesting();
	// Compared byte for byte: the text is taken over as it is. The legacy file replaces the
	// current one as a whole and is not merged with it, so "Language" is gone below.
	EXPECT_EQ( strLegacy, ReadFile( RegistryPath() ) );
	EXPECT_EQ( strLegacy, ReadFile( m_dir.Path( "Kestrel/registry.qdf.old" ) ) );
	struct stat st;
	EXPECT_NE( 0, stat( m_dir.Path( "Kestrel/registry.qdf" ).c_str(), &st ) );
	// An empty key means the root itself: "Old" stands directly under HKCU.
	EXPECT_STREQ( "legacy", Registry_GetStringValue( k_ERegistryRootCurrentUser, "", "Old" ).Get() );
	EXPECT_FALSE( Registry_GetStringToBuffer( k_ERegistryRootCurrentUser, k_szTestKey, "Language", nullptr, 0 ) );

	// Later starts keep what was written since.
	ASSERT_TRUE( Registry_SetString( k_ERegistryRootCurrentUser, k_szTestKey, "Language", "after" ) );
	// The legacy name is free since the first start. If the original had stayed there, this start
	// would bring it in again and lose "after".
	Registry_RecreateForTesting();
	EXPECT_STREQ( "after", Registry_GetStringValue( k_ERegistryRootCurrentUser, k_szTestKey, "Language" ).Get() );
	EXPECT_STREQ( "legacy", Registry_GetStringValue( k_ERegistryRootCurrentUser, "", "Old" ).Get() );
}

// Only a legacy copy that holds a registry replaces the current file. One that an interrupted write
// left empty, zeroed, random or cut short is renamed aside alone: the current file keeps every key. A
// link at the legacy name is renamed aside unread, and one at the current name is set aside before the
// copy is saved there: neither leads the move to read or write the file it names.
TEST_F( CRegistryTest, OnlyALegacyFileThatLoadsReplacesTheCurrentOne )
{
	const std::string strSound = "\"Registry\"\n{\n\t\"HKCU\"\n\t{\n\t\t\"Old\"\t\t\"legacy\"\n\t}\n}\n";
	std::string strRandom( 3000, '\0' );
	// A fixed seed gives the same 3000 bytes on every run, so a failure can be repeated.
	std::mt19937 random( 7 );
	for ( char &ch : strRandom )
		ch = char( random() );
	enum ELegacyEntry
	{
		k_eFile,
		k_eLinkToFile, // holding m_strLegacy
		k_eDanglingLink,
		k_ePipe, // nobody writes
	};
	struct Case_t
	{
		const char *m_pchName;
		// The content of the legacy file or, where the entry is a link to a file, of the file it
		// names. It is also what the set-aside copy must still hold.
		std::string m_strLegacy;
		bool m_bMigrated;
		ELegacyEntry m_eEntry = k_eFile;
		bool m_bLinkAtCurrentName = false; // to a file of someone else's
	};
	// "Cut short" lacks its closing braces, and "another tree" is well formed but has a root other
	// than "Registry", so parsing alone is not enough. The linked registry is sound too and is
	// still not taken, as only a regular file counts.
	const Case_t rgCases[] = {
		{ "empty", "", false },
		{ "zero-filled", std::string( 4096, '\0' ), false },
		{ "random bytes", strRandom, false },
		{ "cut short", strSound.substr( 0, strSound.size() / 2 ), false },
		{ "another tree", "\"Config\"\n{\n\t\"Old\"\t\t\"legacy\"\n}\n", false },
		{ "a registry", strSound, true },
		{ "a link to a registry", strSound, false, k_eLinkToFile },
		{ "a dangling link", "", false, k_eDanglingLink },
		{ "a pipe", "", false, k_ePipe },
		{ "a registry, a link at the current name", strSound, true, k_eFile, true },
	};
	const std::string strLegacyPath = m_dir.Path( "Kestrel/registry.qdf" );
	const std::string strLinked = m_dir.Path( "linked.qdf" ); // what a legacy link names
	const std::string strTheirs = m_dir.Path( "theirs.txt" ); // what a link at the current name names
	ASSERT_EQ( 0, mkdir( m_dir.Path( "Kestrel" ).c_str(), 0700 ) );
	for ( const Case_t &c : rgCases )
	{
		SCOPED_TRACE( c.m_pchName );
		// The cases share one directory, so the names they use are cleared first. Most of them are
		// absent at first, so the results of unlink are ignored.
		for ( const std::string &strPath : { RegistryPath(), RegistryPath() + ".aside", strLegacyPath, strLegacyPath + ".old", strLinked } )
			unlink( strPath.c_str() );
		Registry_RecreateForTesting();
		ASSERT_TRUE( Registry_SetString( k_ERegistryRootCurrentUser, k_szTestKey, "Language", "german" ) );
		ASSERT_TRUE( Registry_SetString( k_ERegistryRootCurrentUser, k_szTestKey, "LoginName", "someone" ) );
		ASSERT_TRUE( Registry_SetString( k_ERegistryRootCurrentUser, k_szTestKey, "InstallPath", "/home/someone/Kestrel" ) );
		// Taken before anything is planted: a case that does not migrate must leave exactly these
		// bytes.
		const std::string strCurrent = ReadFile( RegistryPath() );
		if ( c.m_eEntry == k_eFile )
			WriteFile( strLegacyPath, c.m_strLegacy );
		else if ( c.m_eEntry == k_ePipe )
			ASSERT_EQ( 0, mkfifo( strLegacyPath.c_str(), 0600 ) );
		else
			ASSERT_EQ( 0, symlink( strLinked.c_str(), strLegacyPath.c_str() ) );
		if ( c.m_eEntry == k_eLinkToFile )
			WriteFile( strLinked, c.m_strLegacy );
		if ( c.m_bLinkAtCurrentName )
		{
			WriteFile( strTheirs, "their own words" );
			// The registry just written is taken away and a link to a foreign file put in its
			// place, so the start below has to save the legacy copy at a name that is a link.
			ASSERT_EQ( 0, unlink( RegistryPath().c_str() ) );
			ASSERT_EQ( 0, symlink( strTheirs.c_str(), RegistryPath().c_str() ) );
		}

		CAssertCapture asserts; // a legacy copy that does not parse is reported by the parser
		Registry_RecreateForTesting();
		EXPECT_EQ( c.m_bMigrated ? c.m_strLegacy : strCurrent, ReadFile( RegistryPath() ) );
		struct stat st;
		// Opening a pipe for reading blocks until someone opens it for writing, so its kind is
		// checked and its content never read.
		if ( c.m_eEntry == k_ePipe )
		{
			EXPECT_TRUE( lstat( ( strLegacyPath + ".old" ).c_str(), &st ) == 0 && S_ISFIFO( st.st_mode ) ) << "set aside";
		}
		else
		{
			// For a link this reads through the moved link to its target; for a dangling one the
			// expected text is empty.
			EXPECT_EQ( c.m_strLegacy, ReadFile( strLegacyPath + ".old" ) ) << "set aside whole";
		}
		EXPECT_NE( 0, lstat( strLegacyPath.c_str(), &st ) ) << "moved aside once";
		for ( const char *pchValue : { "Language", "LoginName", "InstallPath" } )
		{
			// The three values exist only in the current file, so they are present exactly when it
			// was kept.
			EXPECT_EQ( !c.m_bMigrated, Registry_GetStringToBuffer( k_ERegistryRootCurrentUser, k_szTestKey, pchValue, nullptr, 0 ) )
				<< pchValue;
		}
		EXPECT_EQ( std::string( c.m_bMigrated ? "legacy" : "" ), Registry_GetStringValue( k_ERegistryRootCurrentUser, "", "Old" ).Get() );
		if ( c.m_eEntry == k_eLinkToFile || c.m_eEntry == k_eDanglingLink )
		{
			EXPECT_TRUE( lstat( ( strLegacyPath + ".old" ).c_str(), &st ) == 0 && S_ISLNK( st.st_mode ) ) << "the link itself moved";
			// The target must exist only where the test made it: one that appears behind the
			// dangling link was created by following it.
			EXPECT_EQ( c.m_eEntry == k_eLinkToFile, lstat( strLinked.c_str(), &st ) == 0 ) << "made through the link";
			EXPECT_EQ( c.m_strLegacy, ReadFile( strLinked ) );
		}
		if ( c.m_bLinkAtCurrentName )
		{
			EXPECT_EQ( "their own words", ReadFile( strTheirs ) );
			EXPECT_TRUE( lstat( RegistryPath().c_str(), &st ) == 0 && S_ISREG( st.st_mode ) );
			EXPECT_TRUE( lstat( ( RegistryPath() + ".aside" ).c_str(), &st ) == 0 && S_ISLNK( st.st_mode ) ) << "the link set aside";
		}
	}
}

// Anything but a file at the registry's name (a link, a folder, a pipe) is set aside by that name and
// reported, and the registry is made anew there as if none had been: what a link names is neither read
// nor written, and nothing is made where a dangling one points. One planted while a tree is loaded
// leaves that tree in memory, as a file that went away does.
TEST_F( CRegistryTest, AWrongEntryAtTheRegistryNameIsSetAside )
{
	enum EEntry
	{
		k_eLinkToFile,
		k_eDanglingLink,
		k_eLinkToFolder,
		k_eFolder,
		k_ePipe,
	};
	struct Case_t
	{
		const char *m_pchName;
		EEntry m_eEntry;
		// Only the start of the description. For links it stops at the opening quote, as the path
		// that follows differs from case to case.
		const char *m_pchFound; // as reported
		bool m_bPlantedAfterALoad = false;
	};
	const Case_t rgCases[] = {
		{ "a link to their file", k_eLinkToFile, "a symbolic link to '" },
		{ "a dangling link", k_eDanglingLink, "a symbolic link to '" },
		{ "a link to a folder", k_eLinkToFolder, "a symbolic link to '" },
		{ "a folder", k_eFolder, "a folder" },
		{ "a pipe nobody writes", k_ePipe, "a pipe" },
		{ "a link planted after a load", k_eLinkToFile, "a symbolic link to '", true },
	};
	// A registry of someone else's: its value must never reach this one.
	const std::string strTheirs = "\"Registry\"\n{\n\t\"HKCU\"\n\t{\n\t\t\"Secret\"\t\t\"theirs\"\n\t}\n}\n";
	const std::string strAside = RegistryPath() + ".aside";
	ASSERT_EQ( 0, mkdir( m_dir.Path( ".kestrel" ).c_str(), 0700 ) );
	for ( const Case_t &c : rgCases )
	{
		SCOPED_TRACE( c.m_pchName );
		// Fresh for each case, so the checks on the named file, the folder and the absent name
		// cannot be upset by an earlier one.
		CScratchDir targets;
		ASSERT_TRUE( targets.IsValid() );
		const std::string strFile = targets.Path( "theirs.qdf" );
		const std::string strFolder = targets.Path( "folder" );
		const std::string strNamed = targets.Path( "named" ); // what the dangling link names
		WriteFile( strFile, strTheirs );
		ASSERT_EQ( 0, chmod( strFile.c_str(), 0600 ) );
		ASSERT_EQ( 0, mkdir( strFolder.c_str(), 0700 ) );
		// remove_all and not unlink, because the folder case leaves a folder with a file in it. On
		// a link it removes the link and leaves the target alone.
		std::filesystem::remove_all( RegistryPath() );
		std::filesystem::remove_all( strAside );
		Registry_RecreateForTesting();
		if ( c.m_bPlantedAfterALoad )
		{
			// Loads a tree with LoginName and then frees the name without a restart, so that tree
			// is still in memory when the link appears.
			ASSERT_TRUE( Registry_SetString( k_ERegistryRootCurrentUser, k_szTestKey, "LoginName", "someone" ) );
			ASSERT_EQ( 0, unlink( RegistryPath().c_str() ) );
		}
		switch ( c.m_eEntry )
		{
		case k_eLinkToFile:
			ASSERT_EQ( 0, symlink( strFile.c_str(), RegistryPath().c_str() ) );
			break;
		case k_eDanglingLink:
			ASSERT_EQ( 0, symlink( strNamed.c_str(), RegistryPath().c_str() ) );
			break;
		case k_eLinkToFolder:
			ASSERT_EQ( 0, symlink( strFolder.c_str(), RegistryPath().c_str() ) );
			break;
		case k_eFolder:
			ASSERT_EQ( 0, mkdir( RegistryPath().c_str(), 0700 ) );
			WriteFile( RegistryPath() + "/inside", "kept" );
			break;
		case k_ePipe:
			ASSERT_EQ( 0, mkfifo( RegistryPath().c_str(), 0600 ) );
			break;
		}
		// lstat describes the entry itself, not what a link names. Its inode is compared later
		// with the entry set aside: a rename keeps it, a copy would not.
		struct stat stPlanted;
		ASSERT_EQ( 0, lstat( RegistryPath().c_str(), &stPlanted ) );

		// The entry was planted after the last restart, so finding it is up to the read and the
		// write below. The capture has to be in place before the first of them.
		CSpewCapture spew;
		EXPECT_FALSE( Registry_GetStringToBuffer( k_ERegistryRootCurrentUser, "", "Secret", nullptr, 0 ) ) << "read through the link";
		// The first save after the entry was found; it must make a regular file at the name, not
		// go through a link or fail on a folder.
		ASSERT_TRUE( Registry_SetString( k_ERegistryRootCurrentUser, k_szTestKey, "Language", "german" ) );

		struct stat st;
		ASSERT_EQ( 0, lstat( RegistryPath().c_str(), &st ) );
		EXPECT_TRUE( S_ISREG( st.st_mode ) ) << "a new registry at the name";
		std::string strValue;
		EXPECT_TRUE( BFileValue( RegistryPath(), "HKCU/Software/Zorvik/Kestrel/Language", &strValue ) );
		EXPECT_EQ( "german", strValue );
		// True only for the case that loaded first: its save writes the kept tree, so LoginName is
		// there again next to Language.
		EXPECT_EQ( c.m_bPlantedAfterALoad, BFileValue( RegistryPath(), "HKCU/Software/Zorvik/Kestrel/LoginName", nullptr ) )
			<< "the tree in memory kept";
		EXPECT_FALSE( BFileValue( RegistryPath(), "HKCU/Secret", nullptr ) );
		// The entry itself, set aside whole; what it named as it was.
		ASSERT_EQ( 0, lstat( strAside.c_str(), &st ) ) << "set aside";
		EXPECT_EQ( stPlanted.st_ino, st.st_ino );
		EXPECT_EQ( strTheirs, ReadFile( strFile ) );
		ASSERT_EQ( 0, stat( strFile.c_str(), &st ) );
		// The mode was set to 0600 above; it shows that the named file had neither its content nor
		// its permissions changed.
		EXPECT_EQ( 0600u, st.st_mode & 07777 );
		EXPECT_NE( 0, lstat( strNamed.c_str(), &st ) ) << "made through the dangling link";
		EXPECT_EQ( 0, CountEntries( strFolder ) ) << "made in the folder a link names";
		if ( c.m_eEntry == k_eFolder )
		{
			EXPECT_EQ( "kept", ReadFile( strAside + "/inside" ) );
		}
		const std::string strReport = "The registry '" + RegistryPath() + "' was " + c.m_pchFound;
		// One report for the read and the write together: once the entry is set aside, the second
		// access finds nothing wrong.
		EXPECT_EQ( 1, spew.Count( strReport ) ) << strReport;
		EXPECT_EQ( 1, spew.Count( "set it aside as '" + strAside + "'" ) );
	}
	std::filesystem::remove_all( strAside );
}

// A file system whose renames cannot refuse to replace (EINVAL for the flag) still has a wrong entry
// at the registry's name set aside, under the first name that is free: an earlier one stays.
TEST_F( CRegistryTest, AWrongEntryIsSetAsideWhereRenamesCannotRefuseToReplace )
{
	ASSERT_EQ( 0, mkdir( m_dir.Path( ".kestrel" ).c_str(), 0700 ) );
	const std::string strTheirs = m_dir.Path( "theirs.txt" );
	WriteFile( strTheirs, "someone's text" );
	ASSERT_EQ( 0, symlink( strTheirs.c_str(), RegistryPath().c_str() ) );
	// Takes the first name an entry would be set aside under, so a rename that simply replaces
	// would destroy this file.
	WriteFile( RegistryPath() + ".aside", "an earlier one" );

	// Runs in a child process, so the refused system call does not affect the tests that follow.
	// Only a text comes back; the files the child made are checked by the parent.
	const std::string strReport = ReportFromChild( [ & ]() -> std::string {
		// Proves that the refusal works before relying on it. The source does not exist, so an
		// unhindered call would fail with ENOENT; EINVAL shows that it was refused, and nothing is
		// moved either way.
		if ( !BRefuseSystemCall( SYS_renameat2, EINVAL )
			 || renameat2( AT_FDCWD, m_dir.Path( "absent" ).c_str(), AT_FDCWD, m_dir.Path( "moved" ).c_str(), RENAME_NOREPLACE ) != -1
			 || errno != EINVAL )
			return "skip: renames that never replace cannot be refused here";
		Registry_RecreateForTesting();
		return Registry_SetString( k_ERegistryRootCurrentUser, k_szTestKey, "Language", "german" ) ? "saved" : "not saved";
	} );
	// The skip has to be raised in the parent, as the child can only hand over its reason as text.
	if ( strReport.rfind( "skip: ", 0 ) == 0 )
		GTEST_SKIP() << strReport;

	EXPECT_EQ( "saved", strReport );
	struct stat st;
	ASSERT_EQ( 0, lstat( RegistryPath().c_str(), &st ) );
	EXPECT_TRUE( S_ISREG( st.st_mode ) ) << "a new registry at the name";
	EXPECT_TRUE( BFileValue( RegistryPath(), "HKCU/Software/Zorvik/Kestrel/Language", nullptr ) );
	EXPECT_EQ( "an earlier one", ReadFile( RegistryPath() + ".aside" ) );
	// ".aside" is taken, so the next name is ".aside.2". The link's own text is compared, which
	// shows that the link was moved and not the file it names.
	EXPECT_EQ( strTheirs, LinkText( RegistryPath() + ".aside.2" ) ) << "the link set aside as itself";
	EXPECT_EQ( "someone's text", ReadFile( strTheirs ) );
}

TEST( RegistryParsePath, Table )
{
	struct Case
	{
		const char *pszPath;
		// False hands over a null value buffer of size 0; the last part of the path then belongs
		// to the key instead of being split off as a name.
		bool bWantValueName;
		bool bExpected;
		ERegistryRoot eRoot;
		const char *pszKey;
		const char *pszValueName;
	};
	// Root names match in any case, in the long and the short form, and the 32 and 64 variants
	// lead to the same local machine root. A root without anything after it fails, and "HKCUX"
	// shows that the whole first part has to match, not just its beginning.
	const Case cases[] = {
		{ "HKEY_CURRENT_USER\\Software\\Zorvik\\Kestrel\\Language", true, true, k_ERegistryRootCurrentUser, "Software\\Zorvik\\Kestrel", "Language" },
		{ "HKEY_CURRENT_USER\\Software\\Zorvik\\Kestrel\\Language", false, true, k_ERegistryRootCurrentUser, "Software\\Zorvik\\Kestrel\\Language", "" },
		{ "hkcu\\Key\\Value", true, true, k_ERegistryRootCurrentUser, "Key", "Value" },
		{ "HKLM\\Key\\Value", true, true, k_ERegistryRootLocalMachine, "Key", "Value" },
		{ "HKEY_LOCAL_MACHINE\\K\\V", true, true, k_ERegistryRootLocalMachine, "K", "V" },
		{ "HKEY_LOCAL_MACHINE_WOW64_32\\K\\V", true, true, k_ERegistryRootLocalMachine, "K", "V" },
		{ "HKLM32\\K\\V", true, true, k_ERegistryRootLocalMachine, "K", "V" },
		{ "HKEY_LOCAL_MACHINE_WOW64_64\\K\\V", true, true, k_ERegistryRootLocalMachine, "K", "V" },
		{ "HkLm64\\K\\V", true, true, k_ERegistryRootLocalMachine, "K", "V" },
		{ "HKEY_CLASSES_ROOT\\K\\V", true, true, k_ERegistryRootClassesRoot, "K", "V" },
		{ "HKCR\\K\\V", true, true, k_ERegistryRootClassesRoot, "K", "V" },
		{ "HKCU\\OnlyValue", true, true, k_ERegistryRootCurrentUser, "", "OnlyValue" },
		{ "HKCU", true, false, ERegistryRoot( 0 ), nullptr, nullptr },
		{ "HKCU\\", true, false, ERegistryRoot( 0 ), nullptr, nullptr },
		{ "", true, false, ERegistryRoot( 0 ), nullptr, nullptr },
		{ "HKEY_USERS\\K\\V", true, false, ERegistryRoot( 0 ), nullptr, nullptr },
		{ "HKCUX\\K\\V", true, false, ERegistryRoot( 0 ), nullptr, nullptr },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszPath );
		ERegistryRoot eRoot = ERegistryRoot( 0 );
		// Both buffers start empty, so a row that does not ask for a value name can compare
		// against "".
		char szKey[ 256 ] = "";
		char szValue[ 256 ] = "";
		const bool bResult = Registry_ParsePath( c.pszPath, &eRoot, szKey, sizeof( szKey ), c.bWantValueName ? szValue : nullptr, c.bWantValueName ? sizeof( szValue ) : 0 );
		EXPECT_EQ( c.bExpected, bResult );
		// A failed row has no expected outputs; its null pointers are not compared.
		if ( !c.bExpected )
			continue;
		EXPECT_EQ( c.eRoot, eRoot );
		EXPECT_STREQ( c.pszKey, szKey );
		EXPECT_STREQ( c.pszValueName, szValue );
	}

	// Paths longer than 255 characters are cut there.
	const std::string strLong = "HKCU\\" + std::string( 300, 'k' );
	char szKey[ 512 ];
	ERegistryRoot eRoot;
	ASSERT_TRUE( Registry_ParsePath( strLong.c_str(), &eRoot, szKey, sizeof( szKey ), nullptr, 0 ) );
	// The path is 5 + 300 = 305 characters long. Cut at 255 and without the 5 of "HKCU\" it leaves
	// 250, far below the 512-byte buffer, so the limit is the parser's own and the cut still
	// answers true.
	EXPECT_EQ( 250u, strlen( szKey ) );

	CAssertCapture asserts;
	EXPECT_FALSE( Registry_ParsePath( nullptr, &eRoot, szKey, sizeof( szKey ), nullptr, 0 ) );
	EXPECT_EQ( 1, asserts.CountOf( "svRegPath" ) );
}

// Checks which of two files supplies the machine's ID and how a short first line is filled up.
TEST_F( CRegistryTest, MachineID )
{
	ASSERT_EQ( 0, mkdir( m_dir.Path( ".kestrel" ).c_str(), 0700 ) );
	const std::string strPrimary = m_dir.Path( "machine-id" );
	struct Case
	{
		const char *pszWhat;
		const char *pszPrimary;  // null: no such file
		const char *pszFallback; // in ~/.kestrel/machine-id; null: no such file
		const char *pszExpected;
	};
	// A short line is repeated up to 32 characters: ten digits give three copies and "01", and
	// "abc" with its line end, four characters, gives eight copies. Longer lines are not cut: the
	// fallback keeps its 38. An empty primary file still counts as found, so the fallback is not
	// consulted.
	const Case cases[] = {
		{ "32-digit id and its line end", "0123456789abcdef0123456789abcdef\n", "fallback", "0123456789abcdef0123456789abcdef\n" },
		{ "short id is repeated", "0123456789", nullptr, "01234567890123456789012345678901" },
		{ "only the first line", "abc\nsecond line", nullptr, "abc\nabc\nabc\nabc\nabc\nabc\nabc\nabc\n" },
		{ "fallback under HOME", nullptr, "fedcba9876543210fedcba9876543210fedcba", "fedcba9876543210fedcba9876543210fedcba" },
		{ "empty primary wins", "", "fallback", "" },
		{ "neither file", nullptr, nullptr, "" },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszWhat );
		unlink( strPrimary.c_str() );
		unlink( m_dir.Path( ".kestrel/machine-id" ).c_str() );
		if ( c.pszPrimary )
			WriteFile( strPrimary, c.pszPrimary );
		if ( c.pszFallback )
			WriteFile( m_dir.Path( ".kestrel/machine-id" ), c.pszFallback );
		// Has to come after the files are written and before the ID is read, and each case must
		// then see its own files, not the ID of the case before.
		SetMachineIDPathsForTesting( strPrimary.c_str(), "~/.kestrel/machine-id" );

		EXPECT_STREQ( c.pszExpected, GetMachineID() );
		char szID[ 256 ];
		// An empty ID answers false, but the buffer is still expected to hold an empty string: it
		// has no initial value, and the next line reads it.
		EXPECT_EQ( *c.pszExpected != '\0', Registry_GetMachineID( szID, sizeof( szID ) ) );
		EXPECT_STREQ( c.pszExpected, szID );
	}
	SetMachineIDPathsForTesting( nullptr, nullptr );
}

// The folders above an entry are named by their resolved paths, wherever the user keeps them; the
// entry's own name never is: a link there stays the last component, so a save replaces the link
// instead of writing the file it names.
TEST_F( CRegistryTest, DotDirPathResolvesTheFoldersButNeverTheName )
{
	char szPath[ 4096 ];
	// Neither the folder nor the file exists yet; a path has to come out all the same, as a first
	// save needs it.
	GetKestrelDotDirPath( "missing.txt", szPath, sizeof( szPath ) );
	EXPECT_EQ( m_dir.Path( ".kestrel/missing.txt" ), szPath );

	ASSERT_EQ( 0, mkdir( m_dir.Path( "elsewhere" ).c_str(), 0700 ) );
	ASSERT_EQ( 0, symlink( m_dir.Path( "elsewhere" ).c_str(), m_dir.Path( ".kestrel" ).c_str() ) );
	WriteFile( m_dir.Path( "elsewhere/file.txt" ), "x" );
	WriteFile( m_dir.Path( "target.txt" ), "x" );
	ASSERT_EQ( 0, symlink( m_dir.Path( "target.txt" ).c_str(), m_dir.Path( "elsewhere/link.txt" ).c_str() ) );
	char szFolder[ 4096 ];
	// The expected folder is resolved as well, since the scratch directory may itself lie below a
	// link.
	ASSERT_NE( nullptr, realpath( m_dir.Path( "elsewhere" ).c_str(), szFolder ) );
	for ( const char *pchName : { "file.txt", "link.txt" } )
	{
		SCOPED_TRACE( pchName );
		GetKestrelDotDirPath( pchName, szPath, sizeof( szPath ) );
		// For link.txt the result must end in link.txt and not in target.txt, while the linked
		// .kestrel folder is replaced by the real one.
		EXPECT_EQ( std::string( szFolder ) + "/" + pchName, szPath );
	}
}

// Without HOME, or with an empty one, the files are the account's, from the password database: never
// "/.kestrel".
TEST_F( CRegistryTest, WithoutHomeTheFilesAreInTheAccountsHome )
{
	// Looked up for the real user ID. Without an entry or a home directory there is nothing to
	// compare with, so the test is skipped.
	const struct passwd *pPasswd = getpwuid( getuid() );
	if ( !pPasswd || !pPasswd->pw_dir || !pPasswd->pw_dir[ 0 ] )
		GTEST_SKIP() << "no password entry with a home directory for this user";
	const std::string strExpected = std::string( pPasswd->pw_dir ) + "/.kestrel/missing.txt";
	// The cast gives both elements the same type; a bare nullptr next to "" would leave the list's
	// type undeducible.
	for ( const char *pchHome : { static_cast< const char * >( nullptr ), "" } )
	{
		SCOPED_TRACE( pchHome ? "empty HOME" : "no HOME" );
		CScopedEnv home( "HOME", pchHome );
		char szPath[ 4096 ];
		GetKestrelDotDirPath( "missing.txt", szPath, sizeof( szPath ) );
		EXPECT_EQ( strExpected, szPath );
	}
}

// Passing null for the string output is a programming error that ends the process, so it is tested
// in a child that is expected to die.
TEST( RegistryDeathTest, NullStringOutputIsFatal )
{
	// In this style GoogleTest starts the test binary again for the child instead of only forking,
	// so the child does not depend on threads or locks of the parent.
	GTEST_FLAG_SET( death_test_style, "threadsafe" );
	// The second argument is a pattern looked for in what the child writes to stderr, so the death
	// must come from the check on this parameter.
	EXPECT_DEATH( Registry_GetString( k_ERegistryRootCurrentUser, k_szTestKey, "Language", nullptr ), "pstrValue" );
}
