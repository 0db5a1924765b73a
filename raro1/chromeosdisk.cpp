// The ChromeOS disk program: one command per run, a JSON object back, every figure a decimal string.

#include "raro1/chromeosdisk.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "raro1/childprogram_internal.h"
#include "raro1/chromeosdisk_internal.h"
#include "strata/strtools.h"
#include "strata/strtools_number.h"
#include "zuza0/platform.h"

namespace
{
constexpr uint64_t k_cubReserve = 0x40000000;        // 1 GiB
constexpr uint64_t k_cubTopUpThreshold = 0x20000000; // 512 MiB
// A reply is one small JSON object; anything near this size is not one.
constexpr size_t k_cubMaxReply = 64 * 1024;
constexpr int k_cMaxCommandWords = 8;

std::atomic< int > s_nIsChromeOSForTesting{ -1 };
std::atomic< const char * > s_pszProgramForTesting{ nullptr };

const char *CrosDiskProgram()
{
	const char *pszOverride = s_pszProgramForTesting.load();
	return pszOverride ? pszOverride : "/usr/bin/crosdisk";
}

uint64_t SaturatingAdd( uint64_t a, uint64_t b )
{
	return a > std::numeric_limits< uint64_t >::max() - b ? std::numeric_limits< uint64_t >::max() : a + b;
}

uint64_t SaturatingSubtract( uint64_t a, uint64_t b )
{
	return a > b ? a - b : 0;
}

// A key that is missing or not a string reads as empty.
std::string ReadString( const picojson::object &reply, const char *pszKey )
{
	auto it = reply.find( pszKey );
	if ( it == reply.end() || !it->second.is< std::string >() )
		return std::string();
	return it->second.get< std::string >();
}

// An error is only "no error" when it says so: absent, null, empty, or the number 0.
bool BErrorMeansSuccess( const picojson::object &reply )
{
	auto it = reply.find( "error" );
	if ( it == reply.end() || it->second.is< picojson::null >() )
		return true;
	if ( it->second.is< double >() )
		return it->second.get< double >() == 0.0;
	if ( !it->second.is< std::string >() )
		return false;
	const std::string &text = it->second.get< std::string >();
	if ( text.empty() )
		return true;
	errno = 0;
	char *pszEnd = nullptr;
	const long long n = strtoll( text.c_str(), &pszEnd, 10 );
	return errno == 0 && pszEnd != text.c_str() && *pszEnd == '\0' && n == 0;
}

// The program's figures as read from one "get_disk_info" reply.
bool BReadDiskInfo( uint64_t *pAvailable, std::string *pExpandable, std::string *pDiskSize )
{
	picojson::object reply;
	if ( !BRunCrosDiskCommand( "get_disk_info", reply ) )
		return false;
	const std::string available = ReadString( reply, "availableSpace" );
	*pExpandable = ReadString( reply, "expandableSpace" );
	if ( pDiskSize )
		*pDiskSize = ReadString( reply, "diskSize" );
	if ( available.empty() || pExpandable->empty() )
		return false;
	*pAvailable = Q_atoui64( available.c_str() );
	return true;
}

bool BRunSpaceCommand( const char *pszVerb, const char *pszReplyKey, uint64_t cubBytes )
{
	if ( cubBytes == 0 )
		return true;
	char szCommand[ 64 ];
	Q_snprintf( szCommand, sizeof( szCommand ), "%s %llu", pszVerb, ( unsigned long long )cubBytes );
	picojson::object reply;
	if ( !BRunCrosDiskCommand( szCommand, reply ) )
		return false;
	const std::string done = ReadString( reply, pszReplyKey );
	return !done.empty() && Q_atoui64( done.c_str() ) == cubBytes;
}
} // namespace

namespace ChromeOSDiskInternal
{
bool BIsChromeOS()
{
	const int nOverride = s_nIsChromeOSForTesting.load();
	return nOverride < 0 ? Plat_IsChromeOS() : nOverride != 0;
}
} // namespace ChromeOSDiskInternal

void SetChromeOSForTesting( int nIsChromeOS )
{
	s_nIsChromeOSForTesting.store( nIsChromeOS < 0 ? -1 : ( nIsChromeOS ? 1 : 0 ) );
}

void SetCrosDiskProgramForTesting( const char *pszProgram )
{
	s_pszProgramForTesting.store( pszProgram );
}

bool BRunCrosDiskCommand( const char *pszCommand, picojson::object &reply )
{
	if ( !ChromeOSDiskInternal::BIsChromeOS() || !pszCommand )
		return false;

	// The command's words become the program's arguments directly; no shell sees them.
	char szWords[ 256 ];
	Q_strncpy( szWords, pszCommand, sizeof( szWords ) );
	const char *rgpszArgv[ k_cMaxCommandWords + 2 ] = { CrosDiskProgram() };
	int cArgs = 1;
	char *pszSave = nullptr;
	for ( char *pszWord = strtok_r( szWords, " \t", &pszSave ); pszWord; pszWord = strtok_r( nullptr, " \t", &pszSave ) )
	{
		if ( cArgs > k_cMaxCommandWords )
			return false;
		rgpszArgv[ cArgs++ ] = pszWord;
	}
	rgpszArgv[ cArgs ] = nullptr;

	CUtlString output;
	int nExitStatus = 0;
	if ( ChildProgramInternal::RunProgram( rgpszArgv[ 0 ], rgpszArgv, false, k_cubMaxReply, &output, &nExitStatus )
		 != ChildProgramInternal::k_ERunOk )
		return false;
	if ( output.IsEmpty() )
		return false;

	// The whole reply is parsed, however it is laid out; text after the first value is ignored.
	const char *pchBegin = output.Get();
	const char *pchEnd = pchBegin + output.Length();
	picojson::value value;
	std::string error;
	picojson::parse( value, pchBegin, pchEnd, &error );
	if ( !error.empty() || !value.is< picojson::object >() )
		return false;

	if ( BChromeOSVerbose() )
		Plat_StderrPrintf( "%s: %s\n", pszCommand, value.serialize().c_str() );
	reply = value.get< picojson::object >();
	return BErrorMeansSuccess( reply );
}

bool BChromeOSGetDiskInfo( uint64_t *pFree, uint64_t *pTotal, uint64_t *pExpandable )
{
	uint64_t cubAvailable = 0;
	std::string expandableText, diskSizeText;
	if ( !BReadDiskInfo( &cubAvailable, &expandableText, &diskSizeText ) )
		return false;
	uint64_t cubExpandable = Q_atoui64( expandableText.c_str() );
	const uint64_t cubDiskSize = diskSizeText.empty() ? 0 : Q_atoui64( diskSizeText.c_str() );

	if ( cubAvailable < k_cubTopUpThreshold && BChromeOSRequestSpace( k_cubReserve - cubAvailable ) )
	{
		// The grant moves space from the expandable part to the available part; a program that
		// reports less expandable space than it just granted leaves none, not a wrapped figure.
		cubExpandable = SaturatingSubtract( SaturatingAdd( cubAvailable, cubExpandable ), k_cubReserve );
		cubAvailable = k_cubReserve;
	}

	if ( pFree )
		*pFree = SaturatingAdd( cubAvailable, cubExpandable );
	if ( pTotal )
		*pTotal = cubDiskSize ? SaturatingAdd( cubDiskSize, cubExpandable ) : 0;
	if ( pExpandable )
		*pExpandable = cubExpandable;
	return true;
}

bool BChromeOSRequestSpace( uint64_t cubBytes )
{
	return BRunSpaceCommand( "request_space", "spaceGranted", cubBytes );
}

bool BChromeOSReleaseSpace( uint64_t cubBytes )
{
	return BRunSpaceCommand( "release_space", "spaceReleased", cubBytes );
}

bool BEnsureDiskSpaceAvailable( uint64_t cubNeeded )
{
	if ( cubNeeded == 0 )
		return true;
	uint64_t cubAvailable = 0;
	std::string expandableText;
	if ( !BReadDiskInfo( &cubAvailable, &expandableText, nullptr ) )
		return false;
	// Saturates: a need so large that it wraps must not turn into a small, satisfied target.
	const uint64_t cubTarget = SaturatingAdd( cubNeeded, k_cubReserve );
	if ( BChromeOSVerbose() )
		Plat_StderrPrintf( "BEnsureDiskSpaceAvailable: available:%llu needed:%llu\n", ( unsigned long long )cubAvailable,
						   ( unsigned long long )cubTarget );
	if ( cubTarget > cubAvailable )
		return BChromeOSRequestSpace( cubTarget - cubAvailable );
	return true;
}

bool BReleaseExcessDiskSpace( uint64_t cubRetain )
{
	uint64_t cubAvailable = 0;
	std::string expandableText;
	if ( !BReadDiskInfo( &cubAvailable, &expandableText, nullptr ) )
		return false;
	const uint64_t cubKeep = cubRetain > k_cubReserve ? cubRetain : k_cubReserve;
	if ( BChromeOSVerbose() )
		Plat_StderrPrintf( "BReleaseExcessDiskSpace: available:%llu required:%llu retained:%llu\n",
						   ( unsigned long long )cubAvailable, ( unsigned long long )cubKeep, ( unsigned long long )cubRetain );
	if ( cubAvailable > cubKeep )
		return BChromeOSReleaseSpace( cubAvailable - cubKeep );
	return true;
}

bool BChromeOSDiskManagementEnabled()
{
	return Plat_HasCommandLineParm( "-chromeosdiskmanagement" );
}

bool BChromeOSNoPreallocate()
{
	return Plat_HasCommandLineParm( "-chromeosnopreallocate" );
}

bool BChromeOSVerbose()
{
	return Plat_HasCommandLineParm( "-chromeosverbose" );
}

bool BChromeOSAllowsClientBetaChange()
{
	return !Plat_HasCommandLineParm( "-clientbeta" );
}

uint64_t ChromeOSDiskReserveBytes()
{
	return k_cubReserve;
}
