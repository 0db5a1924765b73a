/*
 * Runs the sensor search and the reading against hwmon entries written under a private root
 * instead of the machine's own. The fixture's AddDevice writes the name, label and input files of
 * one device, and BGetCPUTemperature then has to find its way from driver to label to value. Since
 * the found sensor is remembered for the whole process, the fixture forgets it before and after
 * each test, and the table test also between its cases. FindSensorInputByLabel is tested directly
 * on a plain directory as well.
 */
#include "common/platformhelpers/cputemperature.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "common/linuxhelpers/sensors.h"
#include "common/linuxhelpers/testsupport/platformroot.h"
#include "zuza0/testsupport/spewcapture.h"

namespace
{
const std::string k_strHwmon = "/sys/class/hwmon/";

class CPUTemperature : public testing::Test
{
public:
	void SetUp() override
	{
		ASSERT_TRUE( m_root.IsValid() );
		// An earlier test in the same process may have left a sensor path that points into another
		// root.
		Forget();
	}
	void TearDown() override { Forget(); }

	static void Forget()
	{
		ResetSensorsForTesting();
		ResetCPUTemperatureSensorForTesting();
	}

	// A hwmon device with sensors given as {label or null, input text or null}.
	void AddDevice( const std::string &strEntry, const char *pchName, std::initializer_list< std::pair< const char *, const char * > > sensors )
	{
		// The name file identifies the driver; the entry name, such as hwmon0, carries no meaning
		// for the search.
		m_root.Write( k_strHwmon + strEntry + "/name", std::string( pchName ) + "\n" );
		int nSensor = 1;
		for ( const auto &sensor : sensors )
		{
			// The number advances even when a label or input is left out, so the position in the
			// list gives the file: the second pair becomes temp2.
			const std::string strPrefix = k_strHwmon + strEntry + "/temp" + std::to_string( nSensor++ );
			if ( sensor.first )
				m_root.Write( strPrefix + "_label", sensor.first );
			if ( sensor.second )
				m_root.Write( strPrefix + "_input", sensor.second );
		}
	}

	CPlatformRoot m_root;
};
} // namespace

TEST_F( CPUTemperature, DriversInOrderOfPreference )
{
	struct Case
	{
		const char *pszName;
		std::function< void( CPUTemperature & ) > fnSetUp;
		bool bExpected;
		float flExpected;
	};
	const Case cases[] = {
		{ "coretemp package", [] ( CPUTemperature &t ) {
			  // zenpower sits in the lower-numbered entry, yet coretemp must win: the table's
			  // order decides, not the directory's. "Core 0" must be passed over for the package
			  // label.
			  t.AddDevice( "hwmon0", "zenpower", { { "Tctl", "50000" } } );
			  t.AddDevice( "hwmon1", "coretemp", { { "Core 0", "40000" }, { "Package id 0\n", "45500\n" } } );
		  }, true, 45.5f },
		{ "coretemp without a package sensor falls to zenpower Tctl", [] ( CPUTemperature &t ) {
			  // "package id 0" differs only in case and must not match, so coretemp yields nothing
			  // and the search moves on. The blanks around "Tctl" must be trimmed away.
			  t.AddDevice( "hwmon0", "coretemp", { { "Core 0", "40000" }, { "package id 0", "41000" } } );
			  t.AddDevice( "hwmon1", "zenpower", { { "Tccd1", "60000" }, { " Tctl ", "45500" } } );
		  }, true, 45.5f },
		{ "Tdie before Tctl", [] ( CPUTemperature &t ) {
			  // Tctl is temp1 and Tdie temp2, so taking the first labelled file would give 70
			  // instead of 62.
			  t.AddDevice( "hwmon0", "k10temp", { { "Tctl", "70000" }, { "Tdie", "62000" } } );
		  }, true, 62.0f },
		{ "asusec CPU", [] ( CPUTemperature &t ) { t.AddDevice( "hwmon3", "asusec", { { "CPU", "-1500" } } ); }, true, -1.5f },
		{ "acpitz input without a label", [] ( CPUTemperature &t ) {
			  // acpitz is looked up by its fixed temp1_input, so a missing label file does no
			  // harm.
			  t.AddDevice( "hwmon0", "acpitz", { { nullptr, "27800" } } );
			  t.AddDevice( "hwmon1", "nvme", { { "Composite", "30000" } } );
		  }, true, 27.8f },
		{ "acpitz without an input", [] ( CPUTemperature &t ) { t.AddDevice( "hwmon0", "acpitz", { { "x", nullptr } } ); }, false, 0.0f },
		{ "unreadable value", [] ( CPUTemperature &t ) { t.AddDevice( "hwmon0", "coretemp", { { "Package id 0", "hot" } } ); }, false, 0.0f },
		{ "no known driver", [] ( CPUTemperature &t ) { t.AddDevice( "hwmon0", "nvme", { { "Composite", "30000" } } ); }, false, 0.0f },
		{ "no hwmon at all", [] ( CPUTemperature & ) {}, false, 0.0f },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszName );
		// Devices of the previous case would otherwise remain and could win the search; the
		// remembered path has to go too.
		m_root.Remove( "/sys" );
		Forget();
		c.fnSetUp( *this );
		float flDegrees = 0.0f;
		EXPECT_EQ( BGetCPUTemperature( &flDegrees ), c.bExpected );
		// For the failing cases this also checks that the output keeps its initial 0.
		EXPECT_FLOAT_EQ( flDegrees, c.flExpected );
	}
}

TEST_F( CPUTemperature, SensorFoundOnceThenRead )
{
	AddDevice( "hwmon0", "coretemp", { { "Package id 0", "45500" } } );
	float flDegrees = 0.0f;
	EXPECT_TRUE( BGetCPUTemperature( &flDegrees ) );
	EXPECT_FLOAT_EQ( flDegrees, 45.5f );
	// A repeated search could now meet a second coretemp at 99 degrees; the expected 47 shows that
	// the first path is kept while its value is read afresh.
	AddDevice( "hwmon1", "coretemp", { { "Package id 0", "99000" } } );
	m_root.Write( k_strHwmon + "hwmon0/temp1_input", "47000" );
	EXPECT_TRUE( BGetCPUTemperature( &flDegrees ) );
	EXPECT_FLOAT_EQ( flDegrees, 47.0f );
}

TEST_F( CPUTemperature, NullPointerAssertsOnceAndStillAnswers )
{
	AddDevice( "hwmon0", "coretemp", { { "Package id 0", "45500" } } );
	CSpewCapture spew;
	EXPECT_TRUE( BGetCPUTemperature( nullptr ) );
	EXPECT_TRUE( BGetCPUTemperature( nullptr ) );
	EXPECT_EQ( spew.Count( "pTemperature is a required paramater" ), 1 );
	// The path is still remembered but the file holds no number, so even a call without an output
	// pointer must answer false.
	m_root.Write( k_strHwmon + "hwmon0/temp1_input", "" );
	EXPECT_FALSE( BGetCPUTemperature( nullptr ) );
}

TEST_F( CPUTemperature, FindSensorInputByLabel )
{
	const std::string strDir = m_root.Path( "/sensors" );
	m_root.Write( "/sensors/temp2_LABEL", "Tctl\n" );
	m_root.Write( "/sensors/temp1_label", "Tccd1" );
	m_root.Write( "/sensors/fan1_label", "Tdie" );
	// Lower case only, so the "Tdie" lookup below must not accept it.
	m_root.Write( "/sensors/temp3_label", "tdie" );
	struct Case
	{
		const char *pszLabel;
		std::string strExpected;
	};
	const Case cases[] = {
		{ "Tctl", strDir + "/temp2_input" }, // the suffix in any case
		{ "Tccd1", strDir + "/temp1_input" },
		{ "Tdie", "" }, // case-sensitive, and fan1 does not match the pattern
		{ "Tcc", "" },
	};
	for ( const Case &c : cases )
		EXPECT_EQ( std::string( FindSensorInputByLabel( strDir.c_str(), "temp*", c.pszLabel ).Get() ), c.strExpected ) << c.pszLabel;
}
