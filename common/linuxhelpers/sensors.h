// The device's sensors and two panel controls through sysfs: up to two ambient light sensors (IIO
// devices), the hardware-monitor (hwmon) device of the maker's handheld with its temperature, LED
// brightness and content-adaptive brightness, and readers of one value from a sysfs file. Writes and
// the light-sensor calibration go through the platform stubs, which refuse them on this platform, so
// every setter answers false and only "als" light sensors get a scale.
//
// Threads: the hwmon cache is built thread-safely, but the light-sensor table, the cache's contents
// and the handheld answer are not locked: the first scan and the first lookups must not run on two
// threads at once. Nothing here reports by message; failures are false, 0 or an empty string.
#pragma once

#include <cstdint>

#include "raro1/utlstring.h"

// The first word of the file (leading white space skipped, ended by white space or the end), cut to
// cubBuffer - 1 characters. False when the file cannot be read or holds no word.
bool BReadWordFromFile( const char *pchPath, char *pchBuffer, unsigned cubBuffer );
// The first word (at most 63 characters) must be an optional sign then only digits and dots.
bool BReadIntFromFile( const char *pchPath, int *pnValue );
bool BReadFloatFromFile( const char *pchPath, float *pflValue );
// Whether "<directory>/<file name>" exists; the path goes to *pstrPath (may be null) when it does.
bool BFindDeviceFile( CUtlString *pstrPath, const CUtlString &strDirectory, const CUtlString &strFileName );

// 0 none (null), 1 "ltrf216a", 2 "opt3001", 3 "als", 255 any other name (exact, case-sensitive).
int GetAmbientLightSensorTypeFromName( const char *pchName );
// Fills the two-sensor table once (on the maker's OS version 3 only; the visor is marked scanned with
// nothing found, elsewhere the next call tries again). Answers whether sensor 0 is present.
bool ScanAmbientLightSensors();
int GetAmbientLightSensorType( int nSensor );    // 0 when absent
float GetAmbientLightSensorScale( int nSensor ); // 0 when absent
int GetAmbientLightSensorCount();                // 0-2
// Lux (scale times the raw reading for "als", the input reading for the others) into *pflLux when
// given; false unless the sensor is present and its file reads.
bool BReadAmbientLight( float *pflLux, int nSensor );
bool BSetAmbientLightIntegrationTime( int nLevel, int nSensor );

// The hwmon device directory whose "name" is exactly pchName; found names are cached, misses are not.
CUtlString FindHwmonDeviceDir( const char *pchName );
CUtlString GetHandheldHwmonDir();
// Degrees Celsius from the handheld's "temp1_input" (millidegrees), only on the maker's handheld.
bool BGetHandheldTemperature( float *pflDegrees );
// Computed once: on the maker's OS version 3 with the handheld's hwmon device.
bool BHasHandheldHwmon();
bool BHasLedBrightness();
bool BHasContentAdaptiveBrightness();
bool BSetLedBrightness( int nValue );
// Writes the table value at column + 4 x row (0-15) to the content-adaptive brightness attribute.
bool BSetContentAdaptiveBrightness( int nColumn, int nRow );

// Tests: forget the light-sensor table, the hwmon cache and the handheld answer.
void ResetSensorsForTesting();
