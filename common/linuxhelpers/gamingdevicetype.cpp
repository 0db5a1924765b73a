// Device-type detection from the device tree with its fallback over the OS type.
#include "common/linuxhelpers/gamingdevicetype.h"

#include "common/linuxhelpers/oncevalue.h"
#include "common/linuxhelpers/platformfacts.h"
#include "raro1/filereader.h"
#include "raro1/fsquery.h"
#include "raro1/ostype.h"
#include "raro1/pathstring.h"
#include "strata/commandline.h"
#include "strata/strtools.h"
#include "zuza0/platform.h"

// Registered for the display code of the maker's devices; nothing here reads them.
CCommandLineOption g_optKestrelSlateDisplay( "-kestrelslatedisplay", "" );
CCommandLineOption g_optKestrelTowerDisplay( "-kestreltowerdisplay", "" );

namespace
{
struct DeviceTree_t
{
	CUtlString m_strCompatible;
	CUtlString m_strModel;
};

// Only the first entry of a NUL-separated list counts (the text reader stops at the first NUL).
CUtlString ReadDeviceTreeText( const char *pchSystemPath )
{
	char szPath[ CPathString::k_cchMaxPath ];
	PlatformPath( pchSystemPath, szPath, sizeof( szPath ) );
	return ReadFileString( szPath );
}

// Needs both texts: one missing or empty file makes the whole tree count as absent. The caller's
// tree then stays untouched, because the texts are read into a local first.
bool BReadDeviceTree( DeviceTree_t &tree )
{
	DeviceTree_t read;
	read.m_strCompatible = ReadDeviceTreeText( "/proc/device-tree/compatible" );
	read.m_strModel = ReadDeviceTreeText( "/proc/device-tree/model" );
	if ( read.m_strCompatible.IsEmpty() || read.m_strModel.IsEmpty() )
		return false;
	tree = read;
	return true;
}

// Ignores case but compares the whole text: "ZORVIK" equals "zorvik", "zorvik,x" does not.
bool BEquals( const CUtlString &str, const char *pchText )
{
	return Q_stricmp( str.Get(), pchText ) == 0;
}

bool BBeginsWith( const CUtlString &str, const char *pchPrefix )
{
	return Q_AfterPrefixCaseless( str.Get(), pchPrefix ) != nullptr;
}

// 0 when the device tree names no device this code knows.
EGamingDeviceType GetDeviceTypeFromDeviceTree( const DeviceTree_t &tree )
{
	// The first matching compatible text settles the maker. An unlisted model returns Unknown at
	// once, which sends DetectGamingDeviceType on to the OS fallback.
	if ( BEquals( tree.m_strCompatible, "zorvik" ) )
	{
		if ( BEquals( tree.m_strModel, "whimbrel" ) || BEquals( tree.m_strModel, "plover" ) )
			return k_EGamingDeviceTypeKestrelSlate;
		if ( BEquals( tree.m_strModel, "curlew" ) )
			return k_EGamingDeviceTypeKestrelTower;
		return k_EGamingDeviceTypeUnknown;
	}
	if ( BEquals( tree.m_strCompatible, "lenovo" ) )
	{
		for ( const char *pchModel : { "83L3", "83N6", "83Q2", "83Q3" } )
		{
			if ( BEquals( tree.m_strModel, pchModel ) )
				return k_EGamingDeviceTypeLegionGoS;
		}
		return k_EGamingDeviceTypeUnknown;
	}
	if ( BEquals( tree.m_strCompatible, "OEM" ) )
		return BEquals( tree.m_strModel, "H2W" ) ? k_EGamingDeviceTypeKestrelTower : k_EGamingDeviceTypeUnknown;
	// Both tests are by prefix, so "qcom,x" with "SM8650-QRD" gives Dunlin while "SM8550" gives
	// Unknown.
	if ( BBeginsWith( tree.m_strCompatible, "qcom" ) && BBeginsWith( tree.m_strModel, "SM8650" ) )
		return k_EGamingDeviceTypeDunlin;
	return k_EGamingDeviceTypeUnknown;
}

EGamingDeviceType DetectGamingDeviceType()
{
	{
		DeviceTree_t tree;
		if ( BReadDeviceTree( tree ) )
		{
			const EGamingDeviceType eType = GetDeviceTypeFromDeviceTree( tree );
			// Unknown must not be returned here: "zorvik" with model "heron" on the maker's OS
			// still has to come out as KestrelOSGeneric.
			if ( eType != k_EGamingDeviceTypeUnknown )
				return eType;
		}
	}
	const EPlatformType ePlatformType = GetPlatformTypeForOSType( GetOSType(), Plat_Is64BitOS() );
	return GetGamingDeviceTypeForPlatform(
		ePlatformType, false, BPlatformFact( k_EPlatformFactKestrelOS ), BPlatformFact( k_EPlatformFactIbis ) );
}

COnceValue< EGamingDeviceType > s_gamingDeviceType;
COnceValue< bool > s_bPloverModel;
} // namespace

EGamingDeviceType GetGamingDeviceType()
{
	return s_gamingDeviceType.Get( DetectGamingDeviceType );
}

bool BIsPloverModel()
{
	// The slate type covers both whimbrel and plover, so the model has to be read again here. The
	// answer has its own cache; false after a failed read is kept too.
	return s_bPloverModel.Get( [] {
		DeviceTree_t tree;
		return BReadDeviceTree( tree ) && BEquals( tree.m_strCompatible, "zorvik" ) && BEquals( tree.m_strModel, "plover" );
	} );
}

int32_t GetGamingDeviceClass()
{
	switch ( GetGamingDeviceType() )
	{
	case k_EGamingDeviceTypeKestrelTower:
		return 3;
	case k_EGamingDeviceTypeDunlin:
		return 5;
	case k_EGamingDeviceTypeKestrelSlate:
		return BIsPloverModel() ? 2 : 1;
	case k_EGamingDeviceTypeLegionGoS:
		return 4;
	// StandardPC, phones, KestrelOSGeneric and Ibis end here as well as Unknown.
	default:
		return 0;
	}
}

// The flags are tested before the range check, so a set flag answers even for platform type -1.
EGamingDeviceType GetGamingDeviceTypeForPlatform( EPlatformType ePlatformType, bool bSlate, bool bKestrelOS, bool bIbis )
{
	if ( bSlate )
		return k_EGamingDeviceTypeKestrelSlate;
	if ( bKestrelOS )
		return k_EGamingDeviceTypeKestrelOSGeneric;
	if ( bIbis )
		return k_EGamingDeviceTypeIbis;
	// Indexed by the value of EPlatformType, so the rows must keep the enum's order: value 5 gives
	// PS3, value 7 gives Phone.
	static const EGamingDeviceType k_rgePlatformTypes[] = {
		k_EGamingDeviceTypeUnknown,    // 0, no platform
		k_EGamingDeviceTypeStandardPC, // win32
		k_EGamingDeviceTypeStandardPC, // win64
		k_EGamingDeviceTypeStandardPC, // linux64
		k_EGamingDeviceTypeStandardPC, // osx
		k_EGamingDeviceTypePS3,        // the console OS
		k_EGamingDeviceTypeStandardPC, // linux32
		k_EGamingDeviceTypePhone,      // android32
		k_EGamingDeviceTypePhone,      // android64
		k_EGamingDeviceTypePhone,      // ios32
		k_EGamingDeviceTypePhone,      // ios64
		k_EGamingDeviceTypeUnknown,    // tvos64
		k_EGamingDeviceTypePhone,      // embedded_unknown
		k_EGamingDeviceTypeUnknown,    // browser
	};
	constexpr int k_cPlatformTypes = int( sizeof( k_rgePlatformTypes ) / sizeof( k_rgePlatformTypes[ 0 ] ) );
	// Fourteen rows cover 0 to 13; a negative value, or 14 and above, would index outside the
	// table.
	if ( ePlatformType < 0 || ePlatformType >= k_cPlatformTypes )
		return k_EGamingDeviceTypeUnknown;
	return k_rgePlatformTypes[ ePlatformType ];
}

CUtlString GetMachineIDTextFromValue( uint64_t ulValue )
{
	// The initialiser supplies the twelve zero bytes that follow the eight of the value.
	uint8_t rgubId[ 20 ] = {};
	// Shifting makes the order independent of the host: 0x0102030405060708 puts 08 in rgubId[ 0 ]
	// and 01 in rgubId[ 7 ].
	for ( size_t i = 0; i < sizeof( ulValue ); ++i )
		rgubId[ i ] = uint8_t( ulValue >> ( 8 * i ) );
	char szHex[ 2 * sizeof( rgubId ) + 1 ];
	Q_binarytohex( rgubId, int( sizeof( rgubId ) ), szHex, int( sizeof( szHex ) ) );
	return CUtlString( szHex );
}

void ResetGamingDeviceTypeForTesting()
{
	// Both go together, or GetGamingDeviceClass could combine a device type from one tree with a
	// plover answer from another.
	s_gamingDeviceType.ResetForTesting();
	s_bPloverModel.ResetForTesting();
}
