// OS type detection from the kernel line, family comparisons and names.
#include "raro1/ostype.h"

#include <atomic>
#include <initializer_list>
#include <utility>
#include <cstdio>
#include <cstring>
#include <sys/utsname.h>

#include "strata/strtools.h"
#include "zuza0/platform.h"

namespace
{
constexpr char k_szProcVersion[] = "/proc/version";

// One row of the name table. The type is kept as a plain number so that rows can be searched by
// value.
struct OSTypeName_t
{
	int32_t eType;
	const char *pszName;
};

// GetNameFromOSType searches these rows from the front, so their order carries no meaning, but a
// number must not appear twice. Numbers inside a family range may lack a row: -600 counts as iOS
// in the range checks, yet its name is "Unknown".
constexpr OSTypeName_t k_rgOSTypeNames[] = {
	{ 0, "Windows" }, { 1, "Windows 3.11" }, { 2, "Windows 95" }, { 3, "Windows 98" }, { 4, "Windows ME" }, { 5, "Windows NT" },
	{ 6, "Windows 2000" }, { 7, "Windows XP" }, { 8, "Windows 2003" }, { 9, "Windows Vista" }, { 10, "Windows 7" },
	{ 11, "Windows 2008" }, { 12, "Windows 2012" }, { 13, "Windows 8" }, { 14, "Windows 8.1" }, { 15, "Windows 2012 R2" },
	{ 16, "Windows 10" }, { 17, "Windows 2016" }, { 18, "Windows 2019" }, { 19, "Windows 2022" }, { 20, "Windows 11" },
	{ -102, "Mac OS" }, { -101, "MacOS 10.4" }, { -100, "MacOS 10.5" }, { -99, "MacOS 10.5.8" }, { -95, "MacOS 10.6" },
	{ -94, "MacOS 10.6.3" }, { -93, "MacOS 10.6.4 with Apple's Snow Leopard Graphics Update" }, { -92, "MacOS 10.6.7" },
	{ -90, "MacOS 10.7" }, { -89, "MacOS 10.8" }, { -88, "MacOS 10.9" }, { -87, "MacOS 10.10" }, { -86, "MacOS 10.11" },
	{ -85, "MacOS 10.12" }, { -84, "MacOS 10.13" }, { -83, "MacOS 10.14" }, { -82, "MacOS 10.15" }, { -81, "MacOS 11 (as 10.16)" },
	{ -80, "MacOS 11" }, { -79, "MacOS 11.1" }, { -78, "MacOS 12 (as 10.17)" }, { -77, "MacOS 12" }, { -76, "MacOS 13 (as 10.18)" },
	{ -75, "MacOS 13" }, { -74, "MacOS 14 (as 10.19)" }, { -73, "MacOS 14" }, { -72, "MacOS 15 (as 10.20)" }, { -71, "MacOS 15" },
	{ -203, "Linux" }, { -202, "Linux 2.2" }, { -201, "Linux 2.4" }, { -200, "Linux 2.6" }, { -199, "Linux 3.2" },
	{ -198, "Linux 3.5" }, { -197, "Linux 3.6" }, { -196, "Linux 3.10" }, { -195, "Linux 3.16" }, { -194, "Linux 3.18" },
	{ -193, "Linux 3.x" }, { -192, "Linux 4.x" }, { -191, "Linux 4.1" }, { -190, "Linux 4.4" }, { -189, "Linux 4.9" },
	{ -188, "Linux 4.14" }, { -187, "Linux 4.19" }, { -186, "Linux 5.x" }, { -185, "Linux 5.4" }, { -184, "Linux 6.x" },
	{ -183, "Linux 7.x" }, { -182, "Linux 5.10" },
	{ -300, "PS3" },
	{ -500, "Android" }, { -499, "Android 6.x" }, { -498, "Android 7.x" }, { -497, "Android 8.x" }, { -496, "Android 9.x" },
	{ -599, "iOS 1" }, { -598, "iOS 2" }, { -597, "iOS 3" }, { -596, "iOS 4" }, { -595, "iOS 5" }, { -594, "iOS 6" },
	{ -593, "iOS 6.1" }, { -592, "iOS 7" }, { -591, "iOS 7.1" }, { -590, "iOS 8" }, { -589, "iOS 8.1" }, { -588, "iOS 8.2" },
	{ -587, "iOS 8.3" }, { -586, "iOS 8.4" }, { -585, "iOS 9" }, { -584, "iOS 9.1" }, { -583, "iOS 9.2" }, { -582, "iOS 9_.3" },
	{ -581, "iOS 10" }, { -580, "iOS 10.1" }, { -579, "iOS 10.2" }, { -578, "iOS 10.3" }, { -577, "iOS 11" }, { -576, "iOS 11.1" },
	{ -575, "iOS 11.2" }, { -574, "iOS 11.3" }, { -573, "iOS 11.4" }, { -572, "iOS 12" }, { -571, "iOS 12.1" },
	{ -700, "Web Client" },
};

// Links a Linux type to the kernel version it stands for. A minor of -1 marks a type that covers a
// whole major version, such as { -186, 5, -1 } for 5.x kernels without a type of their own.
struct VersionOfType_t
{
	int32_t eType;
	int32_t nMajor;
	int32_t nMinor;
};

// GetOSVersionRecord looks up the detected type here. The general Linux type -203 has no row, so
// its record keeps version 0.0. A new Linux type needs a row here as well as in the name table and
// in OSTypeFromKernelLine.
constexpr VersionOfType_t k_rgVersions[] = {
	{ -202, 2, 2 }, { -201, 2, 4 }, { -200, 2, 6 }, { -199, 3, 2 }, { -198, 3, 5 }, { -197, 3, 6 }, { -196, 3, 10 },
	{ -195, 3, 16 }, { -194, 3, 18 }, { -193, 3, -1 }, { -192, 4, -1 }, { -191, 4, 1 }, { -190, 4, 4 }, { -189, 4, 9 },
	{ -188, 4, 14 }, { -187, 4, 19 }, { -186, 5, -1 }, { -185, 5, 4 }, { -184, 6, -1 }, { -183, 7, -1 }, { -182, 5, 10 },
};

// Both ends are included. The family ranges used below are -102 to -2 for macOS, -203 to -103 for
// Linux, -500 to -401 for Android and -600 to -501 for iOS. They do not overlap, so the order in
// which they are tested does not matter.
bool InRange( int32_t n, int32_t nLow, int32_t nHigh )
{
	return n >= nLow && n <= nHigh;
}

// The first line of a file, cut to cubLine - 1 characters; false when it cannot be opened.
bool ReadFirstLine( const char *pszPath, char *pszLine, int cubLine )
{
	FILE *pFile = fopen( pszPath, "r" );
	if ( !pFile )
		return false;
	// At end of file fgets leaves the buffer untouched, so an empty file needs this terminator to
	// become a valid empty line. That still counts as opened and returns true.
	if ( !fgets( pszLine, cubLine, pFile ) )
		pszLine[ 0 ] = '\0';
	fclose( pFile );
	// Without a newline, as in a line that was cut, strcspn returns the full length and this
	// rewrites the existing terminator.
	pszLine[ strcspn( pszLine, "\n" ) ] = '\0';
	return true;
}

// "Linux version M.m...": the major digit at index 14, a '.' at 15, the minor number from 16.
EOSType OSTypeFromKernelLine( const char *pszLine )
{
	// The length test has to come first, since it guarantees that indexes 14 and 15 exist. A
	// two-digit major fails on the dot: "10.1.0" puts '1' at 14 and '0' at 15.
	if ( strlen( pszLine ) < 16 || pszLine[ 15 ] != '.' || pszLine[ 14 ] < '0' || pszLine[ 14 ] > '9' )
		return k_EOSTypeLinuxUnknown;
	const int nMajor = pszLine[ 14 ] - '0';
	// Stays -1 if no number can be read, which matches no listed minor and so selects the family
	// type.
	int nMinor = -1;
	char chAfterMinor = '\0';
	// For "5.10.0" this reads 10 and then '.', giving nRead 2. A line of exactly 16 characters
	// leaves an empty string here, and nothing is read.
	const int nRead = sscanf( pszLine + 16, "%d%c", &nMinor, &chAfterMinor );
	const bool bMinorDotted = nRead == 2 && chAfterMinor == '.';
	// Picks the type listed for this exact minor, or the family type if there is none: 5.10 gives
	// k_EOSTypeLinux510 while 5.15 falls back to k_EOSTypeLinux5x.
	auto refine = [ nMinor ]( EOSType eFamily, std::initializer_list< std::pair< int, EOSType > > minors ) {
		for ( const auto &minor : minors )
			if ( minor.first == nMinor )
				return minor.second;
		return eFamily;
	};
	switch ( nMajor )
	{
	// Major 2 is stricter than the others: the minor must be followed by a dot, and an unlisted
	// minor such as 2.5 has no family type to fall back on, so it becomes the unknown Linux type.
	case 2:
		if ( !bMinorDotted )
			return k_EOSTypeLinuxUnknown;
		return refine( k_EOSTypeLinuxUnknown, { { 2, k_EOSTypeLinux22 }, { 4, k_EOSTypeLinux24 }, { 6, k_EOSTypeLinux26 } } );
	case 3:
		return refine( k_EOSTypeLinux3x, { { 2, k_EOSTypeLinux32 }, { 5, k_EOSTypeLinux35 }, { 6, k_EOSTypeLinux36 }, { 10, k_EOSTypeLinux310 }, { 16, k_EOSTypeLinux316 }, { 18, k_EOSTypeLinux318 } } );
	case 4:
		return refine( k_EOSTypeLinux4x, { { 1, k_EOSTypeLinux41 }, { 4, k_EOSTypeLinux44 }, { 9, k_EOSTypeLinux49 }, { 14, k_EOSTypeLinux414 }, { 19, k_EOSTypeLinux419 } } );
	case 5:
		return refine( k_EOSTypeLinux5x, { { 4, k_EOSTypeLinux54 }, { 10, k_EOSTypeLinux510 } } );
	// From here on the minor plays no part, so 6.1 and 6.12 give the same type.
	case 6:
		return k_EOSTypeLinux6x;
	case 7:
		return k_EOSTypeLinux7x;
	default:
		return k_EOSTypeLinuxUnknown;
	}
}

// Reports the opening separately from the type, because an unknown Linux type can also come from a
// readable line that was not recognised. GetOSType needs the difference to decide whether to
// cache.
EOSType OSTypeFromFile( const char *pszPath, bool *pbOpened )
{
	char szLine[ 1024 ];
	*pbOpened = ReadFirstLine( pszPath, szLine, sizeof( szLine ) );
	return *pbOpened ? OSTypeFromKernelLine( szLine ) : k_EOSTypeLinuxUnknown;
}
} // namespace

// Goes around the cache in GetOSType, so one process can try many different lines.
EOSType GetOSTypeFromFileForTesting( const char *pszVersionPath )
{
	bool bOpened;
	return OSTypeFromFile( pszVersionPath, &bOpened );
}

// Threads that arrive before the first store may each read the kernel line. They derive the type
// from the same source, so a repeated store changes nothing and no lock is needed.
EOSType GetOSType()
{
	// -1 until the kernel line has been read once; an unreadable file is asked again next time.
	static std::atomic< int32_t > s_eCached{ k_EOSTypeUnknown };
	const int32_t eCached = s_eCached.load( std::memory_order_acquire );
	if ( eCached != k_EOSTypeUnknown )
		return EOSType( eCached );
	bool bOpened;
	const EOSType eType = OSTypeFromFile( k_szProcVersion, &bOpened );
	// An unrecognised line is cached too, as the unknown Linux type differs from the -1 that marks
	// an empty cache.
	if ( bOpened )
		s_eCached.store( eType, std::memory_order_release );
	return eType;
}

// The minimum selects the family, and the type must lie in that family and be numerically no
// smaller. The order is that of the type numbers, so a new type's number decides how it compares.
bool IsOSTypeAtLeast( EOSType eType, EOSType eMinimum )
{
	// The other families have negative numbers, so they fail a Windows minimum without a separate
	// check.
	if ( eMinimum >= 0 )
		return eType >= eMinimum;
	// These types stand alone, without older or newer members, so nothing but equality satisfies
	// them.
	if ( eMinimum == k_EOSTypeWebClient || eMinimum == k_EOSTypeEmbeddedClient || eMinimum == k_EOSTypePS3 )
		return eType == eMinimum;
	// The upper bound keeps out higher-numbered families: -450 is greater than -599 but is not
	// below -500, so an Android type fails an iOS minimum.
	if ( InRange( eMinimum, -600, -501 ) )
		return eType < -500 && eType >= eMinimum;
	if ( InRange( eMinimum, -500, -401 ) )
		return eType < -400 && eType >= eMinimum;
	if ( InRange( eMinimum, -203, -103 ) )
		return eType < -102 && eType >= eMinimum;
	// The bound of -1 keeps the unknown type from passing as a recent macOS.
	if ( InRange( eMinimum, -102, -2 ) )
		return eType < -1 && eType >= eMinimum;
	// A minimum of k_EOSTypeUnknown asks for nothing, so any type passes. A number outside all
	// families, such as -650, is met by no type, not even itself.
	return eMinimum == k_EOSTypeUnknown;
}

bool IsRunningOSTypeAtLeast( EOSType eMinimum )
{
	return IsOSTypeAtLeast( GetOSType(), eMinimum );
}

const char *GetNameFromOSType( EOSType eType )
{
	for ( const OSTypeName_t &row : k_rgOSTypeNames )
		if ( row.eType == eType )
			return row.pszName;
	return "Unknown";
}

// The 64-bit answer comes from the platform layer and not from the OS type. Pass null when it is
// not wanted.
const char *GetPlatformName( bool *pbIs64Bit )
{
	if ( pbIs64Bit )
		*pbIs64Bit = Plat_Is64BitOS();
	const int32_t eType = GetOSType();
	if ( eType == k_EOSTypePS3 )
		return "ps3";
	if ( eType == k_EOSTypeWebClient )
		return "web";
	if ( eType >= 0 )
		return "windows";
	if ( InRange( eType, -102, -2 ) )
		return "macos";
	if ( InRange( eType, -203, -103 ) )
		return "linux";
	if ( InRange( eType, -500, -401 ) )
		return "android";
	if ( InRange( eType, -600, -501 ) )
		return "ios";
	return "unknown";
}

// Types without a case, the browser and TVOS64 among them, get "unknown". GetPlatformName, which
// works from the OS type, answers "web" for the web client.
const char *GetPlatformNameForPlatformType( EPlatformType ePlatformType )
{
	switch ( ePlatformType )
	{
	case k_EPlatformTypeWin32:
	case k_EPlatformTypeWin64:
		return "windows";
	case k_EPlatformTypeLinux64:
	case k_EPlatformTypeLinux32:
		return "linux";
	case k_EPlatformTypeOSX:
		return "macos";
	case k_EPlatformTypePS3:
		return "ps3";
	case k_EPlatformTypeAndroid32:
	case k_EPlatformTypeAndroid64:
		return "android";
	case k_EPlatformTypeIOS32:
	case k_EPlatformTypeIOS64:
		return "ios";
	default:
		return "unknown";
	}
}

// Uses the same family ranges as GetPlatformName, so a change to a range must be made in both, and
// in IsOSTypeAtLeast. The bit width matters for Windows, Linux, Android and iOS; macOS has a
// single platform type. Numbers between families, such as -650, give k_EPlatformTypeUnknown.
EPlatformType GetPlatformTypeForOSType( EOSType eType, bool bIs64Bit )
{
	if ( eType == k_EOSTypePS3 )
		return k_EPlatformTypePS3;
	if ( eType == k_EOSTypeWebClient )
		return k_EPlatformTypeBrowser;
	if ( eType >= 0 )
		return bIs64Bit ? k_EPlatformTypeWin64 : k_EPlatformTypeWin32;
	if ( InRange( eType, -102, -2 ) )
		return k_EPlatformTypeOSX;
	if ( InRange( eType, -203, -103 ) )
		return bIs64Bit ? k_EPlatformTypeLinux64 : k_EPlatformTypeLinux32;
	if ( InRange( eType, -500, -401 ) )
		return bIs64Bit ? k_EPlatformTypeAndroid64 : k_EPlatformTypeAndroid32;
	if ( InRange( eType, -600, -501 ) )
		return bIs64Bit ? k_EPlatformTypeIOS64 : k_EPlatformTypeIOS32;
	if ( eType == k_EOSTypeEmbeddedClient )
		return k_EPlatformTypeEmbeddedUnknown;
	return k_EPlatformTypeUnknown;
}

// Fills the buffer with the path of a release file, a newline and the file's text, taken from the
// first listed file that yields more than 3 bytes. If none does, the text comes from uname. The
// return value is the caller's own pointer, also when it is null.
const char *GetOSReleaseText( char *pchBuffer, int cubBuffer )
{
	if ( !pchBuffer || cubBuffer <= 0 )
		return pchBuffer;
	static const char *const k_rgpszReleaseFiles[] = {
		"/etc/centos-release", "/etc/redhat-release", "/etc/fedora-release", "/etc/slackware-release",
		"/etc/debian_release", "/etc/mandrake-release", "/etc/yellowdog-release", "/etc/gentoo-release",
		"/etc/arch-release", "/etc/SUSE-release", "/etc/os-release", "/etc/lsb-release",
	};
	// The order sets the priority: the distribution's own files are tried before the general
	// os-release and lsb-release.
	for ( const char *pszPath : k_rgpszReleaseFiles )
	{
		FILE *pFile = fopen( pszPath, "r" );
		if ( !pFile )
			continue;
		const int nHeader = Q_snprintf( pchBuffer, cubBuffer, "%s\n", pszPath );
		// One byte is held back for the terminator. With a 512-byte buffer, "/etc/os-release" and
		// its newline take 16, leaving 512 - 1 - 16 = 495 for the text.
		const int cubRoom = cubBuffer - 1 - nHeader;
		const size_t nRead = cubRoom > 0 ? fread( pchBuffer + nHeader, 1, ( size_t )cubRoom, pFile ) : 0;
		fclose( pFile );
		pchBuffer[ nHeader + nRead ] = '\0';
		// Three bytes or fewer count as no content. The header is then wiped so that it cannot
		// remain in front of a later result.
		if ( nRead > 3 )
			return pchBuffer;
		pchBuffer[ 0 ] = '\0';
	}
	struct utsname name;
	if ( uname( &name ) == 0 )
		Q_snprintf( pchBuffer, cubBuffer, "%s %s %s %s", name.sysname, name.release, name.version, name.machine );
	else
		pchBuffer[ 0 ] = '\0';
	return pchBuffer;
}

void GetOSVersionRecord( OSVersionRecord_t *pRecord )
{
	if ( !pRecord )
		return;
	// Clears the reserved field, the version numbers and the kernel text, so whatever is not
	// filled in below reads as zero or empty.
	memset( pRecord, 0, sizeof( *pRecord ) );
	pRecord->m_unTag = OSVersionRecord_t::k_unTag;
	pRecord->m_eOSType = GetOSType();
	for ( const VersionOfType_t &row : k_rgVersions )
	{
		if ( row.eType == pRecord->m_eOSType )
		{
			pRecord->m_nMajor = row.nMajor;
			pRecord->m_nMinor = row.nMinor;
		}
	}
	// The result can be ignored: if the file cannot be opened, the kernel text stays empty from
	// the memset. This reads the line afresh even when the type came from the cache.
	ReadFirstLine( k_szProcVersion, pRecord->m_szKernel, sizeof( pRecord->m_szKernel ) );
}
