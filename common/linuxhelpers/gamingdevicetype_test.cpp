/*
 * Checks device detection against a scratch root standing in for the system's files, then the
 * platform and machine-id conversions and the registered switches. Table-driven cases write a
 * device tree and compare the detected type, or the plover flag and device class. Detected answers
 * are cached for the process, so the fixture forgets them before and after a test and with each
 * new device tree; a case that skipped this would see its predecessor's answer. The platform facts
 * are process-wide too and are reset when a fixture test ends.
 */
#include "common/linuxhelpers/gamingdevicetype.h"

#include <string>

#include <gtest/gtest.h>

#include "common/linuxhelpers/platformfacts.h"
#include "common/linuxhelpers/testsupport/platformroot.h"
#include "strata/commandline.h"

namespace
{
// A device-tree text; null: no file.
struct DeviceTreeFile_t
{
	// The length travels with the pointer so that a text with NULs inside reaches the file whole.
	const char *m_pchText;
	size_t m_cubText;
};

// N counts the literal's terminator, so N - 1 drops that one and keeps NULs written inside:
// "whimbrel\0" yields nine bytes.
template < size_t N >
constexpr DeviceTreeFile_t Text( const char ( &rgch )[ N ] )
{
	return { rgch, N - 1 };
}
// Differs from Text( "" ), which writes an empty file.
constexpr DeviceTreeFile_t k_Missing = { nullptr, 0 };

class GamingDeviceType : public testing::Test
{
protected:
	void SetUp() override
	{
		ASSERT_TRUE( m_root.IsValid() );
		ResetGamingDeviceTypeForTesting();
		// Pinned to off so that the OS of the test machine cannot decide the fallback.
		SetPlatformFactForTesting( k_EPlatformFactKestrelOS, 0 );
		SetPlatformFactForTesting( k_EPlatformFactIbis, 0 );
	}
	void TearDown() override
	{
		ResetGamingDeviceTypeForTesting();
		ResetPlatformFactsForTesting();
	}

	// A fresh device tree, and the caches forgotten.
	void SetDeviceTree( DeviceTreeFile_t compatible, DeviceTreeFile_t model )
	{
		// Takes away what an earlier case wrote; otherwise a "no device tree" case would find the
		// old files.
		m_root.Remove( "/proc/device-tree" );
		if ( compatible.m_pchText )
			m_root.Write( "/proc/device-tree/compatible", std::string( compatible.m_pchText, compatible.m_cubText ) );
		if ( model.m_pchText )
			m_root.Write( "/proc/device-tree/model", std::string( model.m_pchText, model.m_cubText ) );
		ResetGamingDeviceTypeForTesting();
	}

	CPlatformRoot m_root;
};
} // namespace

TEST_F( GamingDeviceType, DetectedFromTheDeviceTreeOrTheOS )
{
	// The machines the tests run on are 64-bit Linux, whose fallback is StandardPC.
	struct Case
	{
		const char *pszName;
		DeviceTreeFile_t compatible;
		DeviceTreeFile_t model;
		int nKestrelOS;
		int nIbis;
		int32_t nExpected;
	};
	// In the "second entry" row the reader stops at the first NUL, leaving "qcom,x" and
	// "whimbrel". The prefix test on SM8650 fails, so the OS fallback gives 1.
	const Case cases[] = {
		{ "no device tree", k_Missing, k_Missing, 0, 0, 1 },
		{ "maker in capitals, mixed-case model", Text( "ZORVIK" ), Text( "WhImBrEl" ), 0, 0, 544 },
		{ "plover", Text( "zorvik" ), Text( "plover" ), 0, 0, 544 },
		{ "tower", Text( "zorvik" ), Text( "curlew" ), 0, 0, 546 },
		{ "maker with another model", Text( "zorvik" ), Text( "heron" ), 0, 0, 1 },
		{ "other handheld", Text( "lenovo" ), Text( "83Q2" ), 0, 0, 545 },
		{ "other handheld, first model, other case", Text( "LENOVO" ), Text( "83l3" ), 0, 0, 545 },
		{ "other handheld, unknown model", Text( "lenovo" ), Text( "83Q4" ), 0, 0, 1 },
		{ "OEM tower", Text( "OEM" ), Text( "H2W" ), 0, 0, 546 },
		{ "OEM other", Text( "OEM" ), Text( "H2X" ), 0, 0, 1 },
		{ "chip vendor board", Text( "qcom,x" ), Text( "SM8650-QRD" ), 0, 0, 5001 },
		{ "chip vendor, other chip", Text( "qcom,x" ), Text( "SM8550" ), 0, 0, 1 },
		{ "maker only as the second entry", Text( "qcom,x\0zorvik\0" ), Text( "whimbrel\0" ), 0, 0, 1 },
		{ "white space trimmed", Text( " zorvik\n" ), Text( "\twhimbrel \n" ), 0, 0, 544 },
		{ "empty model", Text( "zorvik" ), Text( "" ), 0, 0, 1 },
		{ "model without compatible", k_Missing, Text( "whimbrel" ), 0, 0, 1 },
		{ "maker OS wins over the Ibis switch", k_Missing, k_Missing, 1, 1, 541 },
		{ "maker OS with an unknown model", Text( "zorvik" ), Text( "heron" ), 1, 0, 541 },
		{ "Ibis switch alone", k_Missing, k_Missing, 0, 1, 320 },
		{ "a known device beats the maker OS", Text( "zorvik" ), Text( "curlew" ), 1, 1, 546 },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszName );
		// Facts are read during detection, so they must be set before the call that fills the
		// cache.
		SetPlatformFactForTesting( k_EPlatformFactKestrelOS, c.nKestrelOS );
		SetPlatformFactForTesting( k_EPlatformFactIbis, c.nIbis );
		SetDeviceTree( c.compatible, c.model );
		EXPECT_EQ( int32_t( GetGamingDeviceType() ), c.nExpected );
	}
}

TEST_F( GamingDeviceType, ComputedOnce )
{
	SetDeviceTree( Text( "zorvik" ), Text( "curlew" ) );
	EXPECT_EQ( GetGamingDeviceType(), k_EGamingDeviceTypeKestrelTower );
	EXPECT_STREQ( EGamingDeviceType_Name( GetGamingDeviceType() ), "KestrelTower" );
	// The tree now says whimbrel, so a second detection would answer KestrelSlate.
	m_root.Write( "/proc/device-tree/model", "whimbrel" );
	SetPlatformFactForTesting( k_EPlatformFactKestrelOS, 1 );
	EXPECT_EQ( GetGamingDeviceType(), k_EGamingDeviceTypeKestrelTower );
	// First plover question of this test: it reads the tree as it is now, whimbrel, and keeps
	// false.
	EXPECT_FALSE( BIsPloverModel() );
	m_root.Write( "/proc/device-tree/model", "plover" );
	EXPECT_FALSE( BIsPloverModel() ) << "the plover answer is kept as well";
}

TEST_F( GamingDeviceType, PloverAndDeviceClass )
{
	struct Case
	{
		const char *pszName;
		DeviceTreeFile_t compatible;
		DeviceTreeFile_t model;
		bool bPlover;
		int32_t nClass;
	};
	// "plover" under "lenovo" shows that the maker counts: the type falls back to StandardPC,
	// whose class is 0.
	const Case cases[] = {
		{ "plover", Text( "zorvik" ), Text( "plover" ), true, 2 },
		{ "plover in capitals", Text( "ZORVIK" ), Text( "PLOVER" ), true, 2 },
		{ "whimbrel", Text( "zorvik" ), Text( "whimbrel" ), false, 1 },
		{ "tower", Text( "zorvik" ), Text( "curlew" ), false, 3 },
		{ "OEM tower", Text( "OEM" ), Text( "H2W" ), false, 3 },
		{ "chip vendor board", Text( "qcom,sm8650" ), Text( "SM8650 HDK" ), false, 5 },
		{ "other handheld", Text( "lenovo" ), Text( "83N6" ), false, 4 },
		{ "plover model of another maker", Text( "lenovo" ), Text( "plover" ), false, 0 },
		{ "no device tree", k_Missing, k_Missing, false, 0 },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszName );
		SetDeviceTree( c.compatible, c.model );
		EXPECT_EQ( BIsPloverModel(), c.bPlover );
		EXPECT_EQ( GetGamingDeviceClass(), c.nClass );
	}
}

TEST( GamingDeviceTypeForPlatform, TableAndFlags )
{
	// The fifteenth value, index 14, lies one past the function's table and has to give Unknown.
	const int32_t rgnExpected[] = { 0, 1, 1, 1, 1, 272, 1, 528, 528, 528, 528, 0, 528, 0, 0 };
	for ( int nPlatform = 0; nPlatform < int( sizeof( rgnExpected ) / sizeof( rgnExpected[ 0 ] ) ); ++nPlatform )
	{
		SCOPED_TRACE( nPlatform );
		const EPlatformType ePlatform = EPlatformType( nPlatform );
		EXPECT_EQ( int32_t( GetGamingDeviceTypeForPlatform( ePlatform, false, false, false ) ), rgnExpected[ nPlatform ] );
		// With several flags set the order shows: slate first, then the maker's OS, then Ibis,
		// whatever the platform.
		EXPECT_EQ( GetGamingDeviceTypeForPlatform( ePlatform, true, true, true ), k_EGamingDeviceTypeKestrelSlate );
		EXPECT_EQ( GetGamingDeviceTypeForPlatform( ePlatform, false, true, true ), k_EGamingDeviceTypeKestrelOSGeneric );
		EXPECT_EQ( GetGamingDeviceTypeForPlatform( ePlatform, false, false, true ), k_EGamingDeviceTypeIbis );
	}
	EXPECT_EQ( GetGamingDeviceTypeForPlatform( EPlatformType( -1 ), false, false, false ), k_EGamingDeviceTypeUnknown );
}

TEST( GamingDeviceMachineID, FortyHexDigitsLeastSignificantFirst )
{
	struct Case
	{
		uint64_t ulValue;
		const char *pszExpected;
	};
	// The first value has eight distinct bytes, so a wrong byte order would show; the last reaches
	// the digits a to f and shows their case.
	const Case cases[] = {
		{ 0x0102030405060708ull, "0807060504030201000000000000000000000000" },
		{ 0, "0000000000000000000000000000000000000000" },
		{ 0xFFEEDDCCBBAA9988ull, "8899aabbccddeeff000000000000000000000000" },
	};
	for ( const Case &c : cases )
		EXPECT_STREQ( GetMachineIDTextFromValue( c.ulValue ).Get(), c.pszExpected );
}

TEST( GamingDeviceSwitches, RegisteredWithoutHelp )
{
	KestrelStdLib::ICommandLine *pCommandLine = CommandLine();
	ASSERT_TRUE( pCommandLine );
	int nFound = 0;
	for ( HParam h = pCommandLine->FirstOption(); h != KestrelStdLib::ICommandLine::InvalidHParam(); h = pCommandLine->NextOption( h ) )
	{
		// Other registered options are passed over; the two names come from global objects built
		// before the test runs.
		const std::string strName = pCommandLine->GetOptionName( h );
		if ( strName == "-kestrelslatedisplay" || strName == "-kestreltowerdisplay" )
		{
			++nFound;
			EXPECT_STREQ( pCommandLine->GetOptionHelp( h ), "" );
		}
	}
	EXPECT_EQ( nFound, 2 );
}
