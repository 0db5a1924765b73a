/*
 * Exercises the sensor code against a fake sysfs tree under a scratch root. The fixture sets the
 * platform facts and clears the remembered state; each test then writes its device files and scans
 * or looks them up. Attribute writes are refused by the stubs, so an observer records them and the
 * tests judge the setters by path and value. A second hook supplies calibration factors, which
 * opens the paths for sensor types 1 and 2. Facts, hooks and caches are process-wide, so they are
 * reset around each test.
 */
#include "common/linuxhelpers/sensors.h"

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/linuxhelpers/gamingdevicetype.h"
#include "common/linuxhelpers/platformfacts.h"
#include "common/linuxhelpers/platformstubs.h"
#include "common/linuxhelpers/testsupport/platformroot.h"

namespace
{
// Ends with a slash, so an entry name can be appended directly; k_strHwmon does the same.
const std::string k_strIio = "/sys/bus/iio/devices/";
const std::string k_strHwmon = "/sys/class/hwmon/";

// The attribute writes the stubs refused, and the sensor codes the calibration was asked for.
std::mutex s_mutexRecords;
// Path and value of each write in call order, so a comparison also covers the order of the writes.
std::vector< std::pair< std::string, double > > s_vecWrites;
std::vector< int32_t > s_vecCalibrationCodes;
// What AnswerCalibration returns. SetUp does not reset it, so a test that installs the hook sets
// its own factor before scanning.
float s_flCalibrationFactor = -1.0f;

void RecordWrite( const char *pchPath, double flValue )
{
	std::lock_guard< std::mutex > lock( s_mutexRecords );
	s_vecWrites.emplace_back( pchPath, flValue );
}

// Records the code even when the factor will be rejected, so a test can see which sensors were
// asked about.
float AnswerCalibration( int32_t nSensorCode )
{
	std::lock_guard< std::mutex > lock( s_mutexRecords );
	s_vecCalibrationCodes.push_back( nSensorCode );
	return s_flCalibrationFactor;
}

class Sensors : public testing::Test
{
protected:
	void SetUp() override
	{
		// A fatal failure in SetUp keeps the test body from running, so no test works on a root
		// that could not be made.
		ASSERT_TRUE( m_root.IsValid() );
		// Done before the tree is filled, so a directory cached by an earlier test, under that
		// test's root, is not returned here.
		ResetAll();
		s_vecWrites.clear();
		s_vecCalibrationCodes.clear();
		SetDeviceAttributeWriteObserverForTesting( RecordWrite );
		// The default setting is version 3 without the visor, the combination in which a scan
		// looks at devices. Tests of other systems override these facts.
		SetPlatformFactForTesting( k_EPlatformFactKestrelOS3, 1 );
		SetPlatformFactForTesting( k_EPlatformFactKestrelVisor, 0 );
		SetPlatformFactForTesting( k_EPlatformFactKestrelOS, 0 );
		SetPlatformFactForTesting( k_EPlatformFactIbis, 0 );
	}
	void TearDown() override
	{
		// The hooks point at functions of this file and would go on recording for other tests if
		// left in place.
		SetDeviceAttributeWriteObserverForTesting( nullptr );
		SetQueryPlatformFloatForTesting( nullptr );
		ResetPlatformFactsForTesting();
		ResetAll();
	}

	// The device type is reset together with the sensors because the handheld checks depend on it.
	static void ResetAll()
	{
		ResetSensorsForTesting();
		ResetGamingDeviceTypeForTesting();
	}

	void SetDeviceTree( const char *pchCompatible, const char *pchModel )
	{
		m_root.Write( "/proc/device-tree/compatible", pchCompatible );
		m_root.Write( "/proc/device-tree/model", pchModel );
		// Needed after the files change: a device type determined earlier would otherwise hide the
		// new model.
		ResetGamingDeviceTypeForTesting();
	}

	void AddIioDevice( const std::string &strEntry, const char *pchName )
	{
		// The "dev" file makes the device directory exist even when pchName is null, which gives a
		// device without a "name" file.
		m_root.Write( k_strIio + strEntry + "/dev", "" );
		if ( pchName )
			m_root.Write( k_strIio + strEntry + "/name", pchName );
	}

	CPlatformRoot m_root;
};
} // namespace

TEST_F( Sensors, ValueReaders )
{
	struct Case
	{
		const char *pszText; // null: no file
		bool bInt;
		int nInt;
		bool bFloat;
		float flFloat;
	};
	// "45.5" is accepted by both readers and cut to 45 by the integer one. "1e5" shows that
	// exponents are refused, and the last rows cover an empty file, white space alone and a
	// missing file.
	const Case cases[] = {
		{ "+12 x", true, 12, true, 12.0f },
		{ "  -7\n", true, -7, true, -7.0f },
		{ "45.5\n", true, 45, true, 45.5f },
		{ "1e5", false, 0, false, 0.0f },
		{ "abc", false, 0, false, 0.0f },
		{ "", false, 0, false, 0.0f },
		{ " \n\t", false, 0, false, 0.0f },
		{ nullptr, false, 0, false, 0.0f },
	};
	const std::string strPath = m_root.Path( "/tmp/value" );
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszText ? c.pszText : "(no file)" );
		// Removed for each case, so the null case really has no file and no text is left from the
		// previous one.
		m_root.Remove( "/tmp/value" );
		if ( c.pszText )
			m_root.Write( "/tmp/value", c.pszText );
		// The starting value -1 appears in no case, so finding it again shows that a failed read
		// left the output alone.
		int nValue = -1;
		float flValue = -1.0f;
		EXPECT_EQ( BReadIntFromFile( strPath.c_str(), &nValue ), c.bInt );
		EXPECT_EQ( BReadFloatFromFile( strPath.c_str(), &flValue ), c.bFloat );
		EXPECT_EQ( nValue, c.bInt ? c.nInt : -1 );
		EXPECT_FLOAT_EQ( flValue, c.bFloat ? c.flFloat : -1.0f );
	}

	m_root.Write( "/tmp/value", "  ltrf216a\nnext" );
	// Five bytes leave room for four characters and the terminator, so "ltrf216a" is cut to "ltrf"
	// and the read still succeeds.
	char szWord[ 5 ];
	EXPECT_TRUE( BReadWordFromFile( strPath.c_str(), szWord, sizeof( szWord ) ) );
	EXPECT_STREQ( szWord, "ltrf" ) << "cut to size - 1";
	char szLong[ 64 ];
	EXPECT_TRUE( BReadWordFromFile( strPath.c_str(), szLong, sizeof( szLong ) ) );
	EXPECT_STREQ( szLong, "ltrf216a" );
}

TEST_F( Sensors, FindDeviceFile )
{
	m_root.Write( "/sys/dev0/led_brightness", "3" );
	const CUtlString strDir( m_root.Path( "/sys/dev0" ).c_str() );
	CUtlString strPath( "untouched" );
	EXPECT_TRUE( BFindDeviceFile( &strPath, strDir, "led_brightness" ) );
	EXPECT_EQ( std::string( strPath.Get() ), m_root.Path( "/sys/dev0/led_brightness" ) );
	EXPECT_TRUE( BFindDeviceFile( nullptr, strDir, "led_brightness" ) );
	// Set again because the successful lookup above replaced it; the failed one must leave it as
	// it is.
	strPath = "untouched";
	EXPECT_FALSE( BFindDeviceFile( &strPath, strDir, "missing" ) );
	EXPECT_STREQ( strPath.Get(), "untouched" );
	// An empty file name gives the directory with a trailing slash, which exists, so the lookup
	// succeeds.
	EXPECT_TRUE( BFindDeviceFile( &strPath, strDir, "" ) );
	EXPECT_EQ( std::string( strPath.Get() ), m_root.Path( "/sys/dev0/" ) );
}

TEST_F( Sensors, LightSensorTypeFromName )
{
	// The match is exact: a different case or a trailing blank gives 255, and only null gives 0.
	const std::pair< const char *, int > cases[] = {
		{ nullptr, 0 }, { "ltrf216a", 1 }, { "opt3001", 2 }, { "als", 3 }, { "LTRF216A", 255 }, { "als ", 255 }, { "", 255 },
	};
	for ( const auto &c : cases )
		EXPECT_EQ( GetAmbientLightSensorTypeFromName( c.first ), c.second ) << ( c.first ? c.first : "(null)" );
}

TEST_F( Sensors, ScanTakesOnlySensorsWithAScale )
{
	// Without a calibration factor only "als" sensors get a scale.
	AddIioDevice( "iio:device0", "LTRF216A\n" );
	// device0 has an unknown name, device1 no calibration and device3 no name file, so each is
	// passed over. "other" does not match the directory pattern.
	AddIioDevice( "iio:device1", "ltrf216a\n" );
	AddIioDevice( "iio:device2", "als\n" );
	AddIioDevice( "iio:device3", nullptr );
	AddIioDevice( "iio:device4", "als" );
	// One "als" sensor more than the table holds; the walk has to stop at two.
	AddIioDevice( "iio:device5", "als" );
	AddIioDevice( "other", "als" );
	// Only device2 has a numeric reading. The checks below expect it in slot 0, so they rely on
	// the entries being visited in name order.
	m_root.Write( k_strIio + "iio:device2/in_illuminance_raw", "250\n" );
	m_root.Write( k_strIio + "iio:device4/in_illuminance_raw", "x" );

	EXPECT_EQ( GetAmbientLightSensorCount(), 0 ) << "nothing before the scan";
	EXPECT_TRUE( ScanAmbientLightSensors() );
	EXPECT_EQ( GetAmbientLightSensorCount(), 2 );
	EXPECT_EQ( GetAmbientLightSensorType( 0 ), 3 );
	EXPECT_EQ( GetAmbientLightSensorType( 1 ), 3 );
	EXPECT_FLOAT_EQ( GetAmbientLightSensorScale( 0 ), 1.0f );
	EXPECT_EQ( GetAmbientLightSensorType( 2 ), 0 );
	EXPECT_EQ( GetAmbientLightSensorScale( -1 ), 0.0f );
	EXPECT_TRUE( s_vecCalibrationCodes.empty() );

	float flLux = 0.0f;
	EXPECT_TRUE( BReadAmbientLight( &flLux, 0 ) );
	EXPECT_FLOAT_EQ( flLux, 250.0f );
	// A null output still reports whether the sensor can be read.
	EXPECT_TRUE( BReadAmbientLight( nullptr, 0 ) );
	EXPECT_FALSE( BReadAmbientLight( &flLux, 1 ) ) << "device4's reading is not a number";
	EXPECT_FALSE( BReadAmbientLight( &flLux, 2 ) );
	EXPECT_FALSE( BSetAmbientLightIntegrationTime( 0, 0 ) ) << "only types 1 and 2 have an integration time";
	// Type 3 is turned away before the writer is called, so not even a refused write is recorded.
	EXPECT_TRUE( s_vecWrites.empty() );

	// Scanned once: a new device is not seen.
	AddIioDevice( "iio:device0", "als" );
	// device0 now has a usable name, but the table is already marked as scanned and keeps the two
	// sensors it found.
	EXPECT_TRUE( ScanAmbientLightSensors() );
	EXPECT_EQ( GetAmbientLightSensorCount(), 2 );
}

TEST_F( Sensors, ScanDependsOnTheOS )
{
	AddIioDevice( "iio:device0", "als" );
	struct Case
	{
		const char *pszName;
		int nOS3;
		int nVisor;
		bool bFirst;
		bool bAfterOS3; // a second scan once the OS answers version 3 and no visor
	};
	// Each case scans twice: first with its own facts, then with version 3 and no visor. The visor
	// row has version 3 set too, so it shows that the visor check comes first.
	const Case cases[] = {
		{ "version 3", 1, 0, true, true },
		{ "not version 3: not marked, tried again", 0, 0, false, true },
		{ "visor: marked with nothing found", 1, 1, false, false },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszName );
		// Clears the scan flag, without which a case would answer from the previous case's table.
		ResetSensorsForTesting();
		SetPlatformFactForTesting( k_EPlatformFactKestrelOS3, c.nOS3 );
		SetPlatformFactForTesting( k_EPlatformFactKestrelVisor, c.nVisor );
		EXPECT_EQ( ScanAmbientLightSensors(), c.bFirst );
		SetPlatformFactForTesting( k_EPlatformFactKestrelOS3, 1 );
		SetPlatformFactForTesting( k_EPlatformFactKestrelVisor, 0 );
		// Only the visor case stays false, since its first scan set the flag; the case before
		// version 3 left it unset and scans now.
		EXPECT_EQ( ScanAmbientLightSensors(), c.bAfterOS3 );
		EXPECT_EQ( GetAmbientLightSensorCount(), c.bAfterOS3 ? 1 : 0 );
	}
}

TEST_F( Sensors, CalibratedSensorScale )
{
	// The platform answers no calibration: types 1 and 2 stay without a scale.
	AddIioDevice( "iio:device0", "ltrf216a" );
	AddIioDevice( "iio:device1", "opt3001" );
	// No calibration hook is installed yet, so the stub answers -1 and neither device gets a
	// scale.
	EXPECT_FALSE( ScanAmbientLightSensors() );
	EXPECT_EQ( QueryPlatformFloat( 2 ), -1.0f );

	SetQueryPlatformFloatForTesting( AnswerCalibration );
	// The raw file meets one condition of the 1.7777778 multiplier; the handheld model in each
	// case decides the rest.
	m_root.Write( k_strIio + "iio:device0/in_illuminance_raw", "1" );
	// The lower-case ".ltrs" ending checks that the suffix is matched without regard to case,
	// which selects code 4.
	m_root.Write( k_strIio + "iio:device1/firmware_node/path", "\\_SB_.PCI0.i2c1.ltrs\n" );
	struct Case
	{
		const char *pszName;
		const char *pchModel;
		float flFactor;
		float flScale0; // ltrf216a with a raw file, firmware path missing
		float flScale1; // opt3001, firmware path ending ".ltrs"
	};
	// With a factor of 2.0 the whimbrel's type 1 sensor gets about 3.556, while the plover and the
	// type 2 sensor keep 2.0. 30.0 is the accepted upper bound, and 30.5 and 0.05 lie outside the
	// range.
	const Case cases[] = {
		{ "whimbrel handheld", "whimbrel", 2.0f, 2.0f * 1.7777778f, 2.0f },
		{ "plover handheld", "plover", 2.0f, 2.0f, 2.0f },
		{ "tower", "curlew", 30.0f, 30.0f, 30.0f },
		{ "factor too small", "curlew", 0.05f, 0.0f, 0.0f },
		{ "factor too large", "curlew", 30.5f, 0.0f, 0.0f },
		{ "no factor", "whimbrel", -1.0f, 0.0f, 0.0f },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszName );
		ResetSensorsForTesting();
		SetDeviceTree( "zorvik", c.pchModel );
		// Set before the scan, because the scale is computed there and then kept in the table.
		s_flCalibrationFactor = c.flFactor;
		s_vecCalibrationCodes.clear();
		ScanAmbientLightSensors();
		// device0 has no firmware path and asks with code 2, device1 asks with code 4. Both are
		// asked even when the factor is rejected, because a dropped device does not end the walk.
		EXPECT_EQ( s_vecCalibrationCodes, ( std::vector< int32_t >{ 2, 4 } ) );
		// Each comparison counts as 0 or 1, so the sum is the number of sensors expected to keep a
		// scale.
		const int nPresent = ( c.flScale0 > 0 ) + ( c.flScale1 > 0 );
		ASSERT_EQ( GetAmbientLightSensorCount(), nPresent );
		if ( nPresent == 2 )
		{
			EXPECT_EQ( GetAmbientLightSensorType( 0 ), 1 );
			EXPECT_FLOAT_EQ( GetAmbientLightSensorScale( 0 ), c.flScale0 );
			EXPECT_EQ( GetAmbientLightSensorType( 1 ), 2 );
			EXPECT_FLOAT_EQ( GetAmbientLightSensorScale( 1 ), c.flScale1 );
		}
	}
}

TEST_F( Sensors, IntegrationTimeIsWrittenAndRefused )
{
	SetQueryPlatformFloatForTesting( AnswerCalibration );
	// A factor within the accepted range puts both sensors in the table; on this tower model it is
	// used as it stands.
	s_flCalibrationFactor = 1.0f;
	SetDeviceTree( "zorvik", "curlew" );
	AddIioDevice( "iio:device0", "ltrf216a" );
	AddIioDevice( "iio:device1", "opt3001" );
	m_root.Write( k_strIio + "iio:device1/in_illuminance_input", "12.5" );
	ASSERT_TRUE( ScanAmbientLightSensors() );

	float flLux = 0.0f;
	// Sensor 1 has only the input file, so a successful read shows that type 2 does not look for
	// the raw one.
	EXPECT_TRUE( BReadAmbientLight( &flLux, 1 ) ) << "types other than als read the input file";
	EXPECT_FLOAT_EQ( flLux, 12.5f );

	struct Case
	{
		int nSensor;
		int nLevel;
		double flTime;
	};
	// Levels 3 and -1 lie outside the table and are still written, as 0. Level 1 tells the two
	// types apart: 0.2 for sensor 0 and 0.1 for sensor 1.
	const Case cases[] = {
		{ 0, 0, 0.1 }, { 0, 1, 0.2 }, { 0, 2, 0.4 }, { 0, 3, 0.0 },
		{ 1, 0, 0.1 }, { 1, 1, 0.1 }, { 1, 2, 0.8 }, { 1, -1, 0.0 },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( testing::Message() << "sensor " << c.nSensor << " level " << c.nLevel );
		s_vecWrites.clear();
		// The setter answers false because the stub refuses the write; the recorded entry shows
		// that it got that far.
		EXPECT_FALSE( BSetAmbientLightIntegrationTime( c.nLevel, c.nSensor ) );
		ASSERT_EQ( s_vecWrites.size(), 1u );
		EXPECT_EQ( s_vecWrites[ 0 ].first, m_root.Path( k_strIio + "iio:device" + std::to_string( c.nSensor ) + "/in_illuminance_integration_time" ) );
		// The time was a float before it was widened, and 0.1f is not exactly 0.1 as a double,
		// hence the tolerance.
		EXPECT_NEAR( s_vecWrites[ 0 ].second, c.flTime, 1e-6 );
	}
	s_vecWrites.clear();
	// Sensor 2 is outside the table, so the setter fails before reaching the writer.
	EXPECT_FALSE( BSetAmbientLightIntegrationTime( 0, 2 ) );
	EXPECT_TRUE( s_vecWrites.empty() );
}

TEST_F( Sensors, HwmonLookupCachesOnlyHits )
{
	m_root.Write( k_strHwmon + "hwmon0/name", "acpitz\n" );
	m_root.Write( k_strHwmon + "hwmon1/name", "whimbrel" );
	m_root.Write( k_strHwmon + "hwmon2/name", "whimbrel" );
	m_root.Write( k_strHwmon + "other/name", "later" );
	// hwmon1 and hwmon2 carry the same name, and the first one visited is expected.
	EXPECT_EQ( std::string( FindHwmonDeviceDir( "whimbrel" ).Get() ), m_root.Path( k_strHwmon + "hwmon1" ) );
	EXPECT_EQ( std::string( FindHwmonDeviceDir( "acpitz" ).Get() ), m_root.Path( k_strHwmon + "hwmon0" ) );
	EXPECT_STREQ( FindHwmonDeviceDir( "WHIMBREL" ).Get(), "" );
	// The only device with this name so far is in "other", which the "hwmon*" pattern leaves out.
	EXPECT_STREQ( FindHwmonDeviceDir( "later" ).Get(), "" );
	EXPECT_STREQ( FindHwmonDeviceDir( nullptr ).Get(), "" );

	// A device plugged in later is found; a found one is not looked up again.
	m_root.Write( k_strHwmon + "hwmon3/name", "later" );
	m_root.Remove( k_strHwmon + "hwmon1" );
	// The earlier miss for "later" was not remembered, so the new directory is found.
	EXPECT_EQ( std::string( FindHwmonDeviceDir( "later" ).Get() ), m_root.Path( k_strHwmon + "hwmon3" ) );
	// The directory has been removed, yet the cached path still comes back: a hit is not checked
	// against the file system.
	EXPECT_EQ( std::string( FindHwmonDeviceDir( "whimbrel" ).Get() ), m_root.Path( k_strHwmon + "hwmon1" ) );
}

TEST_F( Sensors, HandheldHwmonNamesInOrder )
{
	m_root.Write( k_strHwmon + "hwmon0/name", "kestrelslate-hwmon" );
	m_root.Write( k_strHwmon + "hwmon1/name", "whimbrel" );
	// hwmon0 is visited first but has the last name in the list, so "whimbrel" in hwmon1 wins.
	EXPECT_EQ( std::string( GetHandheldHwmonDir().Get() ), m_root.Path( k_strHwmon + "hwmon1" ) );
	m_root.Write( k_strHwmon + "hwmon2/name", "kestrelslate_hwmon" );
	// "whimbrel" is cached by now, but the preferred name is looked up first and its earlier miss
	// was not stored, so the new device takes over.
	EXPECT_EQ( std::string( GetHandheldHwmonDir().Get() ), m_root.Path( k_strHwmon + "hwmon2" ) );
}

TEST_F( Sensors, HandheldTemperatureAndControls )
{
	m_root.Write( k_strHwmon + "hwmon4/name", "kestrelslate_hwmon" );
	m_root.Write( k_strHwmon + "hwmon4/temp1_input", "4500\n" );
	m_root.Write( k_strHwmon + "hwmon4/led_brightness", "0" );
	m_root.Write( k_strHwmon + "hwmon4/content_adaptive_brightness", "0" );
	const std::string strLed = m_root.Path( k_strHwmon + "hwmon4/led_brightness" );
	const std::string strCab = m_root.Path( k_strHwmon + "hwmon4/content_adaptive_brightness" );

	struct Case
	{
		const char *pszName;
		const char *pchModel;
		int nOS3;
		bool bHandheld;
		bool bHwmon;
	};
	// The three cases separate the two conditions: the temperature needs the handheld model, the
	// hwmon answer needs version 3, and the two feature queries need both.
	const Case cases[] = {
		{ "handheld", "whimbrel", 1, true, true },
		{ "tower", "curlew", 1, false, true },
		{ "handheld before version 3", "whimbrel", 0, true, false },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszName );
		// The hwmon answer is computed once, so without this the first case's "yes" would carry
		// over to the others.
		ResetSensorsForTesting();
		SetDeviceTree( "zorvik", c.pchModel );
		SetPlatformFactForTesting( k_EPlatformFactKestrelOS3, c.nOS3 );
		float flDegrees = -1.0f;
		EXPECT_EQ( BGetHandheldTemperature( &flDegrees ), c.bHandheld ) << "the temperature only on the handheld";
		EXPECT_FLOAT_EQ( flDegrees, c.bHandheld ? 4.5f : -1.0f );
		EXPECT_EQ( BHasHandheldHwmon(), c.bHwmon );
		EXPECT_EQ( BHasLedBrightness(), c.bHandheld && c.bHwmon );
		EXPECT_EQ( BHasContentAdaptiveBrightness(), c.bHandheld && c.bHwmon );

		// Every setter is refused by the platform; the LED one has no device-type test.
		s_vecWrites.clear();
		EXPECT_FALSE( BSetLedBrightness( 7 ) );
		// Column 1, row 2 is index 9 with the value 48, and column 3, row 3 is index 15 with 160.
		// The two calls between them give 16 and -1, outside the table, and record no write.
		EXPECT_FALSE( BSetContentAdaptiveBrightness( 1, 2 ) );
		EXPECT_FALSE( BSetContentAdaptiveBrightness( 0, 4 ) );
		EXPECT_FALSE( BSetContentAdaptiveBrightness( -1, 0 ) );
		EXPECT_FALSE( BSetContentAdaptiveBrightness( 3, 3 ) );
		using Writes_t = std::vector< std::pair< std::string, double > >;
		// Whether writes are attempted depends on the hwmon answer alone, so the tower records the
		// same three as the handheld. Before version 3 there are none.
		const Writes_t vecExpected = c.bHwmon ? Writes_t{ { strLed, 7.0 }, { strCab, 48.0 }, { strCab, 160.0 } } : Writes_t{};
		EXPECT_EQ( s_vecWrites, vecExpected );
	}

	// The hwmon answer is computed once (the last case's "no" stays), the temperature read each time.
	SetPlatformFactForTesting( k_EPlatformFactKestrelOS3, 1 );
	EXPECT_FALSE( BHasHandheldHwmon() );
	m_root.Write( k_strHwmon + "hwmon4/temp1_input", "warm" );
	// The model is still the last case's handheld, so the failure comes from the text, which is
	// not a number.
	EXPECT_FALSE( BGetHandheldTemperature( nullptr ) );
}

TEST_F( Sensors, AdaptiveBrightnessTable )
{
	SetDeviceTree( "zorvik", "whimbrel" );
	m_root.Write( k_strHwmon + "hwmon0/name", "whimbrel" );
	m_root.Write( k_strHwmon + "hwmon0/content_adaptive_brightness", "0" );
	// A separate copy of the expected values, so an accidental change to the table in the code
	// shows up here.
	const int rgnTable[ 16 ] = { 0, 128, 144, 176, 64, 32, 208, 208, 80, 48, 48, 224, 96, 160, 160, 160 };
	for ( int nRow = 0; nRow < 4; ++nRow )
	{
		for ( int nColumn = 0; nColumn < 4; ++nColumn )
		{
			// Cleared for each cell, so the single recorded write belongs to this column and row.
			s_vecWrites.clear();
			EXPECT_FALSE( BSetContentAdaptiveBrightness( nColumn, nRow ) );
			ASSERT_EQ( s_vecWrites.size(), 1u );
			EXPECT_EQ( s_vecWrites[ 0 ].second, double( rgnTable[ nColumn + 4 * nRow ] ) ) << nColumn << "," << nRow;
		}
	}
}
