// Light sensors, the handheld's hwmon device and the one-value sysfs readers.
#include "common/linuxhelpers/sensors.h"

#include <cstdint>
#include <cstring>

#include "common/linuxhelpers/gamingdevicetype.h"
#include "common/linuxhelpers/oncevalue.h"
#include "common/linuxhelpers/platformfacts.h"
#include "common/linuxhelpers/platformstubs.h"
#include "raro1/diriterator.h"
#include "raro1/fileio_path.h"
#include "raro1/filereader.h"
#include "raro1/fsquery.h"
#include "raro1/pathstring.h"
#include "raro1/utlbuffer.h"
#include "raro1/utlmap.h"
#include "strata/strtools.h"

namespace
{
// GetAmbientLightSensorCount names slots 0 and 1 directly, so a larger table needs a change there
// too.
constexpr int k_cAmbientLightSensors = 2;
constexpr unsigned k_cubWord = 64; // a sysfs word of at most 63 characters

// Each line is one row of four columns, indexed by column + 4 x row: column 1, row 2 is index 9,
// which holds 48.
const int k_rgnContentAdaptiveBrightness[ 16 ] = {
	0, 128, 144, 176,
	64, 32, 208, 208,
	80, 48, 48, 224,
	96, 160, 160, 160,
};

struct AmbientLightSensor_t
{
	CUtlString m_strPath;
	// A code from GetAmbientLightSensorTypeFromName; it picks the file to read and the integration
	// times.
	int32_t m_nType = 0;
	float m_flScale = 0.0f; // present only when above 0
};

struct AmbientLightSensors_t
{
	AmbientLightSensor_t m_rgSensors[ k_cAmbientLightSensors ];
	// While this is false PresentSensor hides the records, even those already filled.
	bool m_bScanned = false;
};

AmbientLightSensors_t &LightSensors()
{
	static AmbientLightSensors_t s_sensors;
	return s_sensors;
}

// Maps the exact text of a device's "name" file to its directory. Entries stay until
// ResetSensorsForTesting, so a cached directory is not checked again.
CUtlMap< CUtlString, CUtlString > &HwmonDirs()
{
	static CUtlMap< CUtlString, CUtlString > s_mapDirs;
	return s_mapDirs;
}

COnceValue< bool > s_bHasHandheldHwmon;

// Both sysfs roots used here pass through PlatformPath; the paths below them are built from its
// result with ChildPath.
CUtlString SystemDir( const char *pchSystemPath )
{
	char szPath[ CPathString::k_cchMaxPath ];
	PlatformPath( pchSystemPath, szPath, sizeof( szPath ) );
	return CUtlString( szPath );
}

CUtlString ChildPath( const CUtlString &strDirectory, const char *pchName )
{
	return CUtlString::FromFormat( "%s/%s", strDirectory.Get(), pchName );
}

bool BIsHandheld()
{
	return GetGamingDeviceType() == k_EGamingDeviceTypeKestrelSlate;
}

// The scanned sensor, or null when the table is not scanned or the sensor is absent.
const AmbientLightSensor_t *PresentSensor( int nSensor )
{
	const AmbientLightSensors_t &sensors = LightSensors();
	// The scan flag is tested along with the index, so the getters answer "absent" until a scan
	// has completed.
	if ( !sensors.m_bScanned || nSensor < 0 || nSensor >= k_cAmbientLightSensors )
		return nullptr;
	const AmbientLightSensor_t &sensor = sensors.m_rgSensors[ nSensor ];
	return sensor.m_flScale > 0.0f ? &sensor : nullptr;
}

// Gives the factor from a raw reading to lux, or 0 to make the scan drop the device. The
// platform's calibration answer decides for types 1 and 2, while type 3 needs none.
float ComputeSensorScale( int32_t nType, const CUtlString &strDirectory )
{
	if ( BPlatformFact( k_EPlatformFactKestrelVisor ) || !BPlatformFact( k_EPlatformFactKestrelOS3 ) )
		return 0.0f;
	// Returned before the calibration is asked for, so an "als" sensor works even where the
	// platform has no factor.
	if ( nType == 3 )
		return 1.0f;

	char szFirmwarePath[ k_cubWord ];
	// A firmware path that cannot be read counts as not ending in ".LTRS", so code 2 is asked for.
	// The suffix test ignores case.
	const bool bLTRS = BReadWordFromFile( ChildPath( strDirectory, "firmware_node/path" ).Get(), szFirmwarePath, sizeof( szFirmwarePath ) )
		&& Q_SuffixStartCaseless( szFirmwarePath, ".LTRS" );
	float flFactor = QueryPlatformFloat( bLTRS ? 4 : 2 );
	// Both bounds are accepted: 30.0 is kept, while 0.05 and 30.5 drop the sensor. -1 is the
	// stub's "no value".
	if ( flFactor == -1.0f || flFactor < 0.1f || flFactor > 30.0f )
		return 0.0f;
	// Applied after the range check, so the result may exceed 30. A factor of 2.0 becomes about
	// 3.556, but only for a type 1 sensor with a raw file on a handheld that is not the plover
	// model.
	if ( BIsHandheld() && !BIsPloverModel() && nType == 1 && BFindDeviceFile( nullptr, strDirectory, "in_illuminance_raw" ) )
		flFactor *= 1.7777778f;
	return flFactor;
}

void FillSensorRecord( AmbientLightSensor_t &sensor, const CUtlString &strDirectory )
{
	// The whole record is reset first because the scan reuses a slot whose device got no scale; an
	// early return must not leave the earlier device's type behind.
	sensor.m_strPath = strDirectory;
	sensor.m_nType = 0;
	sensor.m_flScale = 0.0f;
	char szName[ k_cubWord ];
	if ( !BReadWordFromFile( ChildPath( strDirectory, "name" ).Get(), szName, sizeof( szName ) ) )
		return;
	sensor.m_nType = GetAmbientLightSensorTypeFromName( szName );
	// Type 255, an unknown name, keeps scale 0 and so is never taken into the table.
	if ( sensor.m_nType >= 1 && sensor.m_nType <= 3 )
		sensor.m_flScale = ComputeSensorScale( sensor.m_nType, strDirectory );
}

// Seconds for each level. Type 1 has 0.1, 0.2 and 0.4 for levels 0 to 2; otherwise levels 0 and 1
// share 0.1 and level 2 is 0.8. A level outside 0 to 2 gives 0, which is still passed on to the
// writer.
float IntegrationTime( int32_t nType, int nLevel )
{
	if ( nType == 1 )
		return nLevel == 0 ? 0.1f : nLevel == 1 ? 0.2f : nLevel == 2 ? 0.4f : 0.0f;
	return nLevel == 0 || nLevel == 1 ? 0.1f : nLevel == 2 ? 0.8f : 0.0f;
}
} // namespace

bool BReadWordFromFile( const char *pchPath, char *pchBuffer, unsigned cubBuffer )
{
	if ( !pchBuffer || cubBuffer == 0 )
		return false;
	// Cleared before the file is opened, so a failed load leaves an empty string in the caller's
	// buffer.
	pchBuffer[ 0 ] = '\0';
	CUtlBuffer buf( 0, 0, CUtlBuffer::TEXT_BUFFER );
	if ( !BLoadFileIntoBuffer( pchPath, buf, true, 0 ) )
		return false;
	buf.GetString( pchBuffer, int( cubBuffer ) );
	// A file with nothing but white space loads, but yields no word and counts as a failure.
	return pchBuffer[ 0 ] != '\0';
}

bool BReadIntFromFile( const char *pchPath, int *pnValue )
{
	char szWord[ k_cubWord ];
	// The numeric test comes first because Q_atoi alone could not tell "abc" from a real 0. "45.5"
	// passes it and is cut to 45, while "1e5" fails on its letter. On failure *pnValue is left
	// alone.
	if ( !BReadWordFromFile( pchPath, szWord, sizeof( szWord ) ) || !Q_IsNumericString( szWord ) )
		return false;
	if ( pnValue )
		*pnValue = Q_atoi( szWord );
	return true;
}

bool BReadFloatFromFile( const char *pchPath, float *pflValue )
{
	char szWord[ k_cubWord ];
	// The word must pass the same test as in BReadIntFromFile, so exponents are refused here as
	// well; on failure *pflValue keeps its old value.
	if ( !BReadWordFromFile( pchPath, szWord, sizeof( szWord ) ) || !Q_IsNumericString( szWord ) )
		return false;
	if ( pflValue )
		*pflValue = Q_atof( szWord );
	return true;
}

bool BFindDeviceFile( CUtlString *pstrPath, const CUtlString &strDirectory, const CUtlString &strFileName )
{
	const CUtlString strPath = ChildPath( strDirectory, strFileName.Get() );
	// Tests existence only, so an empty file name matches the directory itself. *pstrPath is
	// written only on success.
	if ( !BFileExists( strPath.Get() ) )
		return false;
	if ( pstrPath )
		*pstrPath = strPath;
	return true;
}

int GetAmbientLightSensorTypeFromName( const char *pchName )
{
	if ( !pchName )
		return 0;
	if ( strcmp( pchName, "ltrf216a" ) == 0 )
		return 1;
	if ( strcmp( pchName, "opt3001" ) == 0 )
		return 2;
	if ( strcmp( pchName, "als" ) == 0 )
		return 3;
	return 255;
}

bool ScanAmbientLightSensors()
{
	AmbientLightSensors_t &sensors = LightSensors();
	// Later calls answer from the table without asking for the platform facts again, so a device
	// added after the scan is not seen.
	if ( sensors.m_bScanned )
		return PresentSensor( 0 ) != nullptr;
	// Tested before the OS version, so a visor that also reports version 3 is still marked as
	// scanned with no sensors.
	if ( BPlatformFact( k_EPlatformFactKestrelVisor ) )
	{
		sensors.m_bScanned = true;
		return false;
	}
	// Left unmarked, so a later call scans if the answer has changed by then.
	if ( !BPlatformFact( k_EPlatformFactKestrelOS3 ) )
		return false;

	const CUtlString strDevices = SystemDir( "/sys/bus/iio/devices" );
	CDirIterator it( strDevices.Get(), "iio:device*" );
	int cPresent = 0;
	// The count is tested first: it keeps the slot index below 2 and stops the directory walk once
	// both slots are filled.
	while ( cPresent < k_cAmbientLightSensors && it.BNextFile() )
	{
		// A record without a scale is not taken: the next device overwrites it.
		AmbientLightSensor_t &sensor = sensors.m_rgSensors[ cPresent ];
		FillSensorRecord( sensor, ChildPath( strDevices, it.CurrentFileName() ) );
		if ( sensor.m_flScale > 0.0f )
			++cPresent;
	}
	// Set only after the walk and before the return, because PresentSensor answers null until the
	// flag is true.
	sensors.m_bScanned = true;
	return PresentSensor( 0 ) != nullptr;
}

int GetAmbientLightSensorType( int nSensor )
{
	const AmbientLightSensor_t *pSensor = PresentSensor( nSensor );
	return pSensor ? pSensor->m_nType : 0;
}

float GetAmbientLightSensorScale( int nSensor )
{
	const AmbientLightSensor_t *pSensor = PresentSensor( nSensor );
	return pSensor ? pSensor->m_flScale : 0.0f;
}

int GetAmbientLightSensorCount()
{
	// The scan fills slots from 0 without gaps, so an absent first sensor means there is no second
	// one.
	if ( !PresentSensor( 0 ) )
		return 0;
	return PresentSensor( 1 ) ? 2 : 1;
}

bool BReadAmbientLight( float *pflLux, int nSensor )
{
	const AmbientLightSensor_t *pSensor = PresentSensor( nSensor );
	if ( !pSensor )
		return false;
	// The "als" sensor is read from its raw file with scale 1.0, so a reading of 250 gives 250
	// lux. For the other types the calibrated scale multiplies the input file's value.
	const char *pchFile = pSensor->m_nType == 3 ? "in_illuminance_raw" : "in_illuminance_input";
	float flValue = 0.0f;
	if ( !BReadFloatFromFile( ChildPath( pSensor->m_strPath, pchFile ).Get(), &flValue ) )
		return false;
	if ( pflLux )
		*pflLux = pSensor->m_flScale * flValue;
	return true;
}

bool BSetAmbientLightIntegrationTime( int nLevel, int nSensor )
{
	const AmbientLightSensor_t *pSensor = PresentSensor( nSensor );
	// Only types 1 and 2 have integration times; an "als" sensor is turned away before any write
	// is attempted.
	if ( !pSensor || ( pSensor->m_nType != 1 && pSensor->m_nType != 2 ) )
		return false;
	const CUtlString strPath = ChildPath( pSensor->m_strPath, "in_illuminance_integration_time" );
	return BWriteDeviceAttributeFloat( strPath.Get(), IntegrationTime( pSensor->m_nType, nLevel ) );
}

CUtlString FindHwmonDeviceDir( const char *pchName )
{
	if ( !pchName )
		return CUtlString();
	CUtlMap< CUtlString, CUtlString > &mapDirs = HwmonDirs();
	const CUtlString strName( pchName );
	// A hit returns at once, without touching sysfs, even if the device has gone since.
	const int iCached = mapDirs.Find( strName );
	if ( mapDirs.IsValidIndex( iCached ) )
		return mapDirs.Element( iCached );

	const CUtlString strHwmon = SystemDir( "/sys/class/hwmon" );
	CDirIterator it( strHwmon.Get(), "hwmon*" );
	while ( it.BNextFile() )
	{
		const CUtlString strDirectory = ChildPath( strHwmon, it.CurrentFileName() );
		char szName[ k_cubWord ];
		// The first directory in iteration order whose name matches wins when two devices share a
		// name. Names longer than 63 characters are cut before the comparison.
		if ( BReadWordFromFile( ChildPath( strDirectory, "name" ).Get(), szName, sizeof( szName ) ) && strcmp( szName, pchName ) == 0 )
		{
			mapDirs.Insert( strName, strDirectory );
			return strDirectory;
		}
	}
	// A miss is not stored, so each further call walks the directory again and can find a device
	// that appeared later.
	return CUtlString();
}

CUtlString GetHandheldHwmonDir()
{
	// The order of the names decides, not that of the directories: "kestrelslate_hwmon" in hwmon2
	// is preferred to "whimbrel" in hwmon1.
	for ( const char *pchName : { "kestrelslate_hwmon", "whimbrel", "kestrelslate-hwmon" } )
	{
		CUtlString strDirectory = FindHwmonDeviceDir( pchName );
		if ( !strDirectory.IsEmpty() )
			return strDirectory;
	}
	return CUtlString();
}

bool BGetHandheldTemperature( float *pflDegrees )
{
	if ( !BIsHandheld() )
		return false;
	const CUtlString strDirectory = GetHandheldHwmonDir();
	if ( strDirectory.IsEmpty() )
		return false;
	// INT64_MAX is passed as the fallback and so marks a failed read; a real 0 or a negative
	// temperature still gets through. 4500 becomes 4.5 degrees.
	const int64_t nMilliDegrees = ReadFileInt64( ChildPath( strDirectory, "temp1_input" ).Get(), INT64_MAX );
	if ( nMilliDegrees == INT64_MAX )
		return false;
	if ( pflDegrees )
		*pflDegrees = float( nMilliDegrees ) / 1000.0f;
	return true;
}

bool BHasHandheldHwmon()
{
	// Both a yes and a no are kept. After a first "no", a device that appears later is found by
	// GetHandheldHwmonDir but does not change this answer.
	return s_bHasHandheldHwmon.Get( [] { return BPlatformFact( k_EPlatformFactKestrelOS3 ) && !GetHandheldHwmonDir().IsEmpty(); } );
}

bool BHasLedBrightness()
{
	// The attribute file is looked up on each call; only the hwmon answer and the directory are
	// remembered.
	return BIsHandheld() && BHasHandheldHwmon() && BFindDeviceFile( nullptr, GetHandheldHwmonDir(), "led_brightness" );
}

bool BHasContentAdaptiveBrightness()
{
	return BIsHandheld() && BHasHandheldHwmon() && BFindDeviceFile( nullptr, GetHandheldHwmonDir(), "content_adaptive_brightness" );
}

bool BSetLedBrightness( int nValue )
{
	CUtlString strPath;
	// Unlike BHasLedBrightness, this does not ask for the handheld type: the hwmon device and the
	// attribute file are enough for the write to be attempted.
	if ( !BHasHandheldHwmon() || !BFindDeviceFile( &strPath, GetHandheldHwmonDir(), "led_brightness" ) )
		return false;
	return BWriteDeviceAttributeInt( strPath.Get(), nValue );
}

bool BSetContentAdaptiveBrightness( int nColumn, int nRow )
{
	CUtlString strPath;
	if ( !BHasHandheldHwmon() || !BFindDeviceFile( &strPath, GetHandheldHwmonDir(), "content_adaptive_brightness" ) )
		return false;
	// Computed in 64 bits so that a large row cannot overflow. Only the combined index is checked,
	// so column 4, row 0 means the same entry as column 0, row 1.
	const int64_t nIndex = int64_t( nColumn ) + 4 * int64_t( nRow );
	if ( nIndex < 0 || nIndex >= 16 )
		return false;
	return BWriteDeviceAttributeInt( strPath.Get(), k_rgnContentAdaptiveBrightness[ nIndex ] );
}

void ResetSensorsForTesting()
{
	// The three stores are cleared together because the kept hwmon answer comes from lookups in
	// the cache; clearing only one would mix old and new results.
	AmbientLightSensors_t &sensors = LightSensors();
	for ( AmbientLightSensor_t &sensor : sensors.m_rgSensors )
		sensor = AmbientLightSensor_t();
	sensors.m_bScanned = false;
	HwmonDirs().RemoveAll();
	s_bHasHandheldHwmon.ResetForTesting();
}
