/*
 * Tests OS type detection, comparison and naming. Parser cases are written to a scratch file and
 * read back through the uncached entry point, while the running system goes through GetOSType and
 * its cache. The comparison and table tests use plain numbers cast to EOSType, which pins the
 * numeric values as well as the names. The running-system test needs a 64-bit Linux host with a
 * readable /proc/version.
 */
#include "raro1/ostype.h"

#include <cstdio>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "raro1/testsupport/scratchdir.h"

// Covers listed minors, fallbacks to a family type and lines that give no version. "4.20.0" falls
// back to 4.x because 20 is not listed, while "8.0.0" has a major without a case.
TEST( OSType, KernelLineVersions )
{
	CScratchDir dir;
	ASSERT_TRUE( dir.IsValid() );
	struct Case { const char *pszVersion; EOSType eExpected; };
	const Case cases[] = {
		{ "5.10.0-28-arm64", k_EOSTypeLinux510 },
		{ "5.15.0", k_EOSTypeLinux5x },
		{ "5.4.0", k_EOSTypeLinux54 },
		{ "6.1.0", k_EOSTypeLinux6x },
		{ "7.0.1", k_EOSTypeLinux7x },
		{ "4.19.2", k_EOSTypeLinux419 },
		{ "4.20.0", k_EOSTypeLinux4x },
		{ "3.16.1", k_EOSTypeLinux316 },
		{ "2.6.32", k_EOSTypeLinux26 },
		{ "2.6", k_EOSTypeLinuxUnknown }, // a 2.x minor must be followed by '.'
		{ "2.5.1", k_EOSTypeLinuxUnknown },
		{ "10.1.0", k_EOSTypeLinuxUnknown },
		{ "8.0.0", k_EOSTypeLinuxUnknown },
		{ "6", k_EOSTypeLinuxUnknown },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszVersion );
		const std::string path = dir.Path( "version" );
		FILE *pFile = fopen( path.c_str(), "w" );
		ASSERT_NE( nullptr, pFile );
		// The space after the version matters to the short cases: "2.6" is followed by ' ' instead
		// of '.', and "6" puts ' ' at index 15, where the parser wants a dot.
		fprintf( pFile, "Linux version %s (builder@host) (gcc 12) #1 SMP\nsecond line\n", c.pszVersion );
		fclose( pFile );
		EXPECT_EQ( c.eExpected, GetOSTypeFromFileForTesting( path.c_str() ) );
	}
	// A file that cannot be opened gives the same type as a line that cannot be parsed.
	EXPECT_EQ( k_EOSTypeLinuxUnknown, GetOSTypeFromFileForTesting( dir.Path( "missing" ).c_str() ) );
}

TEST( OSType, RunningSystemIsALinuxTypeAndCached )
{
	const EOSType eType = GetOSType();
	EXPECT_GE( eType, -203 );
	EXPECT_LE( eType, -103 );
	EXPECT_EQ( eType, GetOSType() );
	// The unknown Linux type has the lowest number of its family, so whichever Linux type was
	// detected must pass.
	EXPECT_TRUE( IsRunningOSTypeAtLeast( k_EOSTypeLinuxUnknown ) );
	bool bIs64Bit = false;
	EXPECT_STREQ( "linux", GetPlatformName( &bIs64Bit ) );
	EXPECT_TRUE( bIs64Bit );

	OSVersionRecord_t record;
	// Filling the record with 0xAB first exposes a field that GetOSVersionRecord fails to write;
	// the reserved field must come back as 0.
	memset( &record, 0xAB, sizeof( record ) );
	GetOSVersionRecord( &record );
	EXPECT_EQ( OSVersionRecord_t::k_unTag, record.m_unTag );
	EXPECT_EQ( eType, record.m_eOSType );
	EXPECT_EQ( 0u, record.m_ulReserved );
	// 14 is the length of "Linux version ", the same prefix the parser skips by index.
	EXPECT_EQ( 0, strncmp( record.m_szKernel, "Linux version ", 14 ) );
	EXPECT_EQ( nullptr, strchr( record.m_szKernel, '\n' ) );
}

// Pairs types and minimums within a family, across families and at the edges. -299 against -300
// fails since PS3 matches by equality alone, and -1 against -102 fails since the unknown type is
// not a macOS.
TEST( OSType, AtLeast )
{
	struct Case { int nType; int nMinimum; bool bExpected; };
	const Case cases[] = {
		{ -182, -185, true },  // both Linux and -182 >= -185, though 5.10 is older than 5.4 by number only
		{ -184, -182, false },
		{ -90, -186, false },  // macOS against a Linux minimum
		{ 5, -1, true },
		{ -700, -1, true },
		{ 16, 10, true },
		{ 9, 10, false },
		{ -203, -203, true },
		{ -90, -102, true },
		{ -1, -102, false },
		{ -590, -599, true },
		{ -450, -599, false },
		{ -497, -500, true },
		{ -300, -300, true },
		{ -299, -300, false },
		{ -700, -700, true },
		{ -675, -675, true },
		{ -650, -650, false }, // no family
	};
	for ( const Case &c : cases )
		EXPECT_EQ( c.bExpected, IsOSTypeAtLeast( EOSType( c.nType ), EOSType( c.nMinimum ) ) ) << c.nType << " vs " << c.nMinimum;
}

// Names and platform types come from separate lookups and can differ in coverage: -675 has no name
// row but does map to the embedded platform. 21 lies just past the last Windows row.
TEST( OSType, NamesAndPlatforms )
{
	struct NameCase { int nType; const char *pszName; };
	const NameCase names[] = {
		{ -675, "Unknown" }, { -600, "Unknown" }, { -1, "Unknown" }, { 21, "Unknown" }, { -182, "Linux 5.10" }, { -203, "Linux" },
		{ 20, "Windows 11" }, { -582, "iOS 9_.3" }, { -700, "Web Client" }, { -300, "PS3" },
	};
	for ( const NameCase &c : names )
		EXPECT_STREQ( c.pszName, GetNameFromOSType( EOSType( c.nType ) ) ) << c.nType;

	// The flag is varied for Windows and Linux, where it changes the result.
	struct PlatformCase { int nType; bool bIs64Bit; EPlatformType eExpected; };
	const PlatformCase platforms[] = {
		{ -186, true, k_EPlatformTypeLinux64 }, { -186, false, k_EPlatformTypeLinux32 }, { 10, true, k_EPlatformTypeWin64 },
		{ 10, false, k_EPlatformTypeWin32 }, { -90, true, k_EPlatformTypeOSX }, { -498, true, k_EPlatformTypeAndroid64 },
		{ -590, false, k_EPlatformTypeIOS32 }, { -300, true, k_EPlatformTypePS3 }, { -700, true, k_EPlatformTypeBrowser },
		{ -675, true, k_EPlatformTypeEmbeddedUnknown }, { -1, true, k_EPlatformTypeUnknown }, { -650, true, k_EPlatformTypeUnknown },
	};
	for ( const PlatformCase &c : platforms )
		EXPECT_EQ( c.eExpected, GetPlatformTypeForOSType( EOSType( c.nType ), c.bIs64Bit ) ) << c.nType;

	struct WordCase { EPlatformType ePlatform; const char *pszWord; };
	const WordCase words[] = {
		{ k_EPlatformTypeWin32, "windows" }, { k_EPlatformTypeLinux32, "linux" }, { k_EPlatformTypeLinux64, "linux" },
		{ k_EPlatformTypeOSX, "macos" }, { k_EPlatformTypeIOS64, "ios" }, { k_EPlatformTypeTVOS64, "unknown" }, { k_EPlatformTypeBrowser, "unknown" },
	};
	for ( const WordCase &c : words )
		EXPECT_STREQ( c.pszWord, GetPlatformNameForPlatformType( c.ePlatform ) ) << c.ePlatform;
}

// Which release file is found depends on the host, so the checks are limited to the returned
// pointer, a minimum length and termination.
TEST( OSType, ReleaseText )
{
	char szText[ 512 ];
	EXPECT_EQ( szText, GetOSReleaseText( szText, sizeof( szText ) ) );
	EXPECT_GT( strlen( szText ), 3u );
	EXPECT_EQ( nullptr, GetOSReleaseText( nullptr, 16 ) );
	// A tiny buffer is filled as far as it goes and stays terminated.
	char szSmall[ 8 ];
	GetOSReleaseText( szSmall, sizeof( szSmall ) );
	EXPECT_LT( strlen( szSmall ), sizeof( szSmall ) );
}
