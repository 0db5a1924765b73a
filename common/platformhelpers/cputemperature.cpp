// Sensor search over the hwmon drivers in order of preference, and the reading.
#include "common/platformhelpers/cputemperature.h"

#include <atomic>
#include <climits>
#include <cstring>

#include "common/linuxhelpers/oncevalue.h"
#include "common/linuxhelpers/sensors.h"
#include "raro1/diriterator.h"
#include "raro1/fileio_path.h"
#include "raro1/filereader.h"
#include "raro1/utlbuffer.h"
#include "strata/strtools.h"
#include "zuza0/dbg.h"

namespace
{
// One row of the preference table. FindCPUSensor takes the driver's directory first, then tries
// the labels from left to right.
struct CPUSensor_t
{
	const char *m_pchDriver;
	const char *m_rgpchLabels[ 2 ]; // null-padded; no labels: the driver's "temp1_input"
};

// Row order is the preference: the first row that yields a path wins. A driver that is present but
// lacks a wanted sensor doesn't end the search; the next row is tried.
const CPUSensor_t k_rgCPUSensors[] = {
	{ "coretemp", { "Package id 0", nullptr } },
	{ "zenpower", { "Tdie", "Tctl" } },
	{ "k10temp", { "Tdie", "Tctl" } },
	{ "asusec", { "CPU", nullptr } },
	{ "acpitz", { nullptr, nullptr } },
};

// The exchange hands back the old value, so of several threads passing null at once just one sees
// false and asserts.
std::atomic< bool > s_bAssertedNullTemperature{ false };

COnceValue< CUtlString > &SensorPath()
{
	static COnceValue< CUtlString > s_strSensorPath;
	return s_strSensorPath;
}

CUtlString FindCPUSensor()
{
	for ( const CPUSensor_t &sensor : k_rgCPUSensors )
	{
		const CUtlString strDirectory = FindHwmonDeviceDir( sensor.m_pchDriver );
		if ( strDirectory.IsEmpty() )
			continue;
		// A null first label means there is no label file to match, so the fixed input name is
		// used, and its existence has to be tested here.
		if ( !sensor.m_rgpchLabels[ 0 ] )
		{
			const CUtlString strInput = CUtlString::FromFormat( "%s/temp1_input", strDirectory.Get() );
			if ( BFileExists( strInput.Get() ) )
				return strInput;
			continue;
		}
		// The label order outranks the file order: with temp1 labelled "Tctl" and temp2 labelled
		// "Tdie", k10temp yields temp2_input.
		for ( const char *pchLabel : sensor.m_rgpchLabels )
		{
			// Stops at the padding, because a null label would reach strcmp.
			if ( !pchLabel )
				break;
			CUtlString strInput = FindSensorInputByLabel( strDirectory.Get(), "temp*", pchLabel );
			if ( !strInput.IsEmpty() )
				return strInput;
		}
	}
	return CUtlString();
}
} // namespace

CUtlString FindSensorInputByLabel( const char *pchDirectory, const char *pchPattern, const char *pchLabel )
{
	CDirIterator it( pchDirectory, pchPattern );
	while ( it.BNextFile() )
	{
		const char *pchEntry = it.CurrentFileName();
		if ( !Q_SuffixStartCaseless( pchEntry, "_label" ) )
			continue;
		const CUtlString strLabelPath = CUtlString::FromFormat( "%s/%s", pchDirectory, pchEntry );
		CUtlBuffer buf( 0, 0, CUtlBuffer::TEXT_BUFFER );
		if ( !BLoadFileIntoBuffer( strLabelPath.Get(), buf, true, 0 ) )
			continue;
		CUtlString strText( buf.AsText() );
		// Label files usually end in a newline; without the trim "Package id 0\n" would never
		// equal "Package id 0".
		strText.Trim();
		if ( strcmp( strText.Get(), pchLabel ) != 0 )
			continue;
		// Only the entry's own name changes (its suffix in any case): the directory above stays as it is.
		CUtlString strInputName( pchEntry );
		// temp2_LABEL becomes temp2_input, keeping the sensor number that ties the label to its
		// reading.
		strInputName.ReplaceCaseless( "_label", "_input" );
		return CUtlString::FromFormat( "%s/%s", pchDirectory, strInputName.Get() );
	}
	return CUtlString();
}

bool BGetCPUTemperature( float *pflTemperature )
{
	if ( !pflTemperature && !s_bAssertedNullTemperature.exchange( true ) )
		AssertMsg( false, "pTemperature is a required paramater" );
	const CUtlString &strSensor = SensorPath().Get( FindCPUSensor );
	if ( strSensor.IsEmpty() )
		return false;
	const int64_t k_nUnreadable = INT32_MIN;
	// INT32_MIN doubles as the failure mark, so a file holding exactly that number also counts as
	// unreadable. On failure the caller's float is left untouched.
	const int64_t nMilliDegrees = ReadFileInt64( strSensor.Get(), k_nUnreadable );
	if ( nMilliDegrees == k_nUnreadable )
		return false;
	// The file counts in thousandths of a degree: 45500 becomes 45.5.
	if ( pflTemperature )
		*pflTemperature = float( nMilliDegrees ) / 1000.0f;
	return true;
}

void ResetCPUTemperatureSensorForTesting()
{
	SensorPath().ResetForTesting();
}
