// OS description, device tree and SoC files, the panel's EDID, and the VRS and backlight switches.
#include "common/linuxhelpers/osqueries.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/linuxhelpers/oncevalue.h"
#include "common/linuxhelpers/platformfacts.h"
#include "common/linuxhelpers/platformstubs.h"
#include "raro1/fileio_path.h"
#include "raro1/fsquery.h"
#include "raro1/pathstring.h"
#include "strata/strtools.h"

namespace
{
// Holds the answer of the first read for the life of the process, including a 0 that came from a
// missing or unreadable EDID.
COnceValue< uint8_t > s_unPanelType;

// One line of the command's output without its trailing white space; false when it printed nothing.
bool BReadCommandLine( const char *pchCommand, CUtlString &strLine )
{
	// popen hands the text to a shell, which the pipeline in the update-level query needs.
	FILE *pPipe = popen( pchCommand, "r" );
	if ( !pPipe )
		return false;
	char szLine[ 256 ];
	// At most 255 characters of the first line are taken. The exit status from pclose is ignored:
	// success means that something was printed, and strLine is left alone otherwise.
	const bool bRead = fgets( szLine, sizeof( szLine ), pPipe ) != nullptr;
	pclose( pPipe );
	if ( !bRead )
		return false;
	Q_StripTrailingWhitespace( szLine );
	strLine = szLine;
	return true;
}

// A null buffer or a size below 1 returns false without touching the buffer. Otherwise it is
// emptied first, so a failed open leaves "". An empty file still counts as read and returns true.
bool BReadSystemText( const char *pchSystemPath, char *pchBuffer, int cubBuffer )
{
	if ( !pchBuffer || cubBuffer < 1 )
		return false;
	pchBuffer[ 0 ] = '\0';
	char szPath[ CPathString::k_cchMaxPath ];
	PlatformPath( pchSystemPath, szPath, sizeof( szPath ) );
	FILE *pFile = fopen( szPath, "re" );
	if ( !pFile )
		return false;
	// One byte is kept back for the terminator. Device-tree files may hold several NUL-separated
	// strings; as the result is used as a C string, just the first remains visible.
	const size_t cubRead = fread( pchBuffer, 1, size_t( cubBuffer - 1 ), pFile );
	pchBuffer[ cubRead ] = '\0';
	Q_StrTrim( pchBuffer );
	fclose( pFile );
	return true;
}

// Gives 0 when the file is missing, shorter than 128 bytes, without the EDID header, or from a
// panel not in the table.
uint8_t ReadBuiltInPanelType()
{
	char szPath[ CPathString::k_cchMaxPath ];
	PlatformPath( "/sys/class/drm/card0/card0-eDP-1/edid", szPath, sizeof( szPath ) );
	FILE *pFile = fopen( szPath, "rbe" );
	if ( !pFile )
		return 0;
	uint8_t rgubEdid[ 128 ];
	const size_t cubRead = fread( rgubEdid, 1, sizeof( rgubEdid ), pFile );
	fclose( pFile );
	static const uint8_t k_rgubHeader[ 8 ] = { 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00 };
	// The length test comes first so that the header and the id bytes below are never taken from
	// unread parts of the array.
	if ( cubRead < sizeof( rgubEdid ) || memcmp( rgubEdid, k_rgubHeader, sizeof( k_rgubHeader ) ) != 0 )
		return 0;

	// Three 5-bit letters, 1 for 'A', in a big-endian word; the product code is little-endian.
	const unsigned unManufacturer = unsigned( rgubEdid[ 8 ] ) << 8 | rgubEdid[ 9 ];
	// For bytes 0x6A 0x4B the word is 0x6A4B, whose 5-bit groups are 26, 18 and 11. Adding 64
	// gives "ZRK".
	const char szManufacturer[ 4 ] = { char( ( ( unManufacturer >> 10 ) & 0x1F ) + 64 ), char( ( ( unManufacturer >> 5 ) & 0x1F ) + 64 ),
		char( ( unManufacturer & 0x1F ) + 64 ), '\0' };
	const unsigned unProduct = rgubEdid[ 10 ] | unsigned( rgubEdid[ 11 ] ) << 8;

	struct Panel_t
	{
		const char *m_pchManufacturer;
		unsigned m_unProduct;
		uint8_t m_unType;
	};
	static const Panel_t k_rgPanels[] = {
		{ "ANX", 0x7539, 1 },
		{ "ZRK", 0x3001, 1 },
		{ "ZRK", 0x3002, 2 },
		{ "ZRK", 0x3003, 4 },
		{ "ZRK", 0x3004, 5 },
	};
	// Manufacturer and product must match together: 0x3001 is type 1 under "ZRK" but unknown under
	// "ANX".
	for ( const Panel_t &panel : k_rgPanels )
	{
		if ( strcmp( szManufacturer, panel.m_pchManufacturer ) == 0 && unProduct == panel.m_unProduct )
			return panel.m_unType;
	}
	return 0;
}

// Unlike isdigit this ignores the locale and accepts a negative char.
bool BIsDigit( char ch )
{
	return ch >= '0' && ch <= '9';
}
} // namespace

void GetOSVersionInfo( CUtlString &strDescription, CUtlString &strUpdateLevel )
{
	if ( !BReadCommandLine( "lsb_release -d -s", strDescription ) )
		strDescription = "Unknown";
	// grep keeps the lines containing "Version" and cut takes their second blank-separated field,
	// so "Version: 12" would give "12". If the package is not installed, nothing reaches standard
	// output and the level becomes "Unknown".
	if ( !BReadCommandLine( "dpkg-query -s kestrelos-updatelevel | grep Version | cut -d' ' -f2", strUpdateLevel ) )
		strUpdateLevel = "Unknown";
}

bool BIsRebootRequired()
{
	char szPath[ CPathString::k_cchMaxPath ];
	PlatformPath( "/var/run/reboot-required", szPath, sizeof( szPath ) );
	// The file's existence is the whole answer; its contents are not read.
	return BFileExists( szPath );
}

bool BGetDeviceTreeCompatible( char *pchBuffer, int cubBuffer )
{
	return BReadSystemText( "/proc/device-tree/compatible", pchBuffer, cubBuffer );
}

bool BGetDeviceTreeModel( char *pchBuffer, int cubBuffer )
{
	return BReadSystemText( "/proc/device-tree/model", pchBuffer, cubBuffer );
}

bool BGetSoCSerialNumber( char *pchBuffer, int cubBuffer )
{
	return BReadSystemText( "/sys/devices/soc0/serial_number", pchBuffer, cubBuffer );
}

bool BGetDeviceTreeCompatibleAndSerial( char *pchCompatible, int cubCompatible, char *pchSerial, int cubSerial )
{
	// Both buffers are emptied here because the && below skips the serial reader when the
	// compatible text fails, and the caller's old serial text would otherwise stay.
	if ( pchCompatible && cubCompatible > 0 )
		pchCompatible[ 0 ] = '\0';
	if ( pchSerial && cubSerial > 0 )
		pchSerial[ 0 ] = '\0';
	return BGetDeviceTreeCompatible( pchCompatible, cubCompatible ) && BGetSoCSerialNumber( pchSerial, cubSerial );
}

uint8_t GetBuiltInPanelType()
{
	return s_unPanelType.Get( ReadBuiltInPanelType );
}

bool BParseVersionDigits( std::pair< int32_t, int32_t > *pVersion, const char *pchText, int cchText )
{
	// The length test guards the indexing up to position 6 below. On any failure *pVersion keeps
	// its old value.
	if ( !pchText || cchText < 12 || pchText[ 0 ] != 'F' )
		return false;
	if ( !BIsDigit( pchText[ 4 ] ) || !BIsDigit( pchText[ 5 ] ) || !BIsDigit( pchText[ 6 ] ) )
		return false;
	// "F7G0107xxxxx" has '1' at index 4 and "07" at 5 and 6, giving the pair 1, 7.
	if ( pVersion )
		*pVersion = { pchText[ 4 ] - '0', ( pchText[ 5 ] - '0' ) * 10 + ( pchText[ 6 ] - '0' ) };
	return true;
}

bool BIsDeviceIdInList( const CUtlVector< CUtlString > &vecList, uint16_t usVendorId, uint16_t usProductId )
{
	char szId[ 16 ];
	// Zero padding matters for the exact comparison below: ids 1 and 0 become "0001:0000".
	Q_snprintf( szId, sizeof( szId ), "%04x:%04x", unsigned( usVendorId ), unsigned( usProductId ) );
	for ( int i = 0; i < vecList.Count(); ++i )
	{
		if ( strcmp( vecList[ i ].Get(), szId ) == 0 )
			return true;
	}
	return false;
}

bool BIsDynamicVRSEnabled()
{
	return getenv( "KESTREL_USE_DYNAMIC_VRS" ) && getenv( "RADV_FORCE_VRS_CONFIG_FILE" );
}

int SetDynamicVRSRate( bool bCoarse )
{
	// This check also guarantees that the getenv passed to open is not null.
	if ( !BIsDynamicVRSEnabled() )
		return 0;
	// The file is the driver's to read: a plain open, so its name is never shell text.
	const int fd = open( getenv( "RADV_FORCE_VRS_CONFIG_FILE" ), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666 );
	if ( fd < 0 )
		return 1;
	const char *pchRate = bCoarse ? "2x2\n" : "1x1\n";
	size_t cubWritten = 0;
	const size_t cubRate = strlen( pchRate );
	// write may take only part of the text or be interrupted by a signal, so it continues from
	// where it stopped. Another error ends the loop with cubWritten short, which turns into the
	// result 1.
	while ( cubWritten < cubRate )
	{
		const ssize_t n = write( fd, pchRate + cubWritten, cubRate - cubWritten );
		if ( n < 0 && errno == EINTR )
			continue;
		if ( n <= 0 )
			break;
		cubWritten += size_t( n );
	}
	// Closed even after a failed write, and its result counts because some file systems report a
	// write error only at close.
	const bool bClosed = close( fd ) == 0;
	return cubWritten == cubRate && bClosed ? 0 : 1;
}

bool BIsDynamicBacklightEnabled()
{
	if ( !BPlatformFact( k_EPlatformFactKestrelOS3 ) )
		return false;
	const char *pchValue = getenv( "KESTREL_ENABLE_DYNAMIC_BACKLIGHT" );
	// strtol reads leading digits, so "12abc" counts as 12 and "abc" as 0. The cast keeps the low
	// 32 bits, so 4294967296 (2 to the 32nd) counts as 0.
	return pchValue && int32_t( strtol( pchValue, nullptr, 10 ) ) != 0;
}

bool BKestrelOSServiceReady()
{
	// The service is asked only when the platform fact holds.
	return BPlatformFact( k_EPlatformFactKestrelOS ) && QueryPlatformInt() == 0;
}

void ResetBuiltInPanelTypeForTesting()
{
	s_unPanelType.ResetForTesting();
}
