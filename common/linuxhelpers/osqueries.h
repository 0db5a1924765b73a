// Small questions about the operating system and the device: the distribution's description and the
// maker OS's update level, a pending reboot, the device-tree identity and SoC serial number, the type
// of the built-in panel from its EDID, a version text, a device-id list test, and the switches for
// variable-rate shading (VRS) and dynamic backlight. Failures are answers (empty buffers, "Unknown",
// type 0, false). Only the panel type is kept (once per process); any thread.
#pragma once

#include <cstdint>
#include <utility>

#include "raro1/utlstring.h"
#include "raro1/utlvector.h"

// One line each of "lsb_release -d -s" and of the update-level query, trailing white space removed;
// "Unknown" when a command printed nothing (a line of blanks gives "").
void GetOSVersionInfo( CUtlString &strDescription, CUtlString &strUpdateLevel );
bool BIsRebootRequired();

// Read at most cubBuffer - 1 bytes, keep the text before the first NUL, trim white space. False (and
// an empty buffer) when the file cannot be opened; cubBuffer must be at least 1.
bool BGetDeviceTreeCompatible( char *pchBuffer, int cubBuffer );
bool BGetDeviceTreeModel( char *pchBuffer, int cubBuffer );
bool BGetSoCSerialNumber( char *pchBuffer, int cubBuffer );
// Both buffers emptied; the serial is read only after the compatible text was. True when both read.
bool BGetDeviceTreeCompatibleAndSerial( char *pchCompatible, int cubCompatible, char *pchSerial, int cubSerial );

// From the built-in panel's EDID manufacturer id and product code: 1, 2, 4 or 5 for the known
// panels, 0 for any other or no EDID.
uint8_t GetBuiltInPanelType();

// A text of at least 12 characters that begins with 'F' and has digits at positions 5 to 7 (from 1):
// major is the digit at 5, minor the number at 6-7. *pVersion may be null.
bool BParseVersionDigits( std::pair< int32_t, int32_t > *pVersion, const char *pchText, int cchText );
// Whether the list holds exactly "vvvv:pppp" (lower-case hex).
bool BIsDeviceIdInList( const CUtlVector< CUtlString > &vecList, uint16_t usVendorId, uint16_t usProductId );

// Both KESTREL_USE_DYNAMIC_VRS and RADV_FORCE_VRS_CONFIG_FILE are set (to anything).
bool BIsDynamicVRSEnabled();
// Writes "2x2" (coarse) or "1x1" and a line feed over the file RADV_FORCE_VRS_CONFIG_FILE names,
// creating it as the shell's ">" would. 0 when done or when VRS is not enabled, 1 when it cannot.
int SetDynamicVRSRate( bool bCoarse );
// On the maker's OS version 3 with KESTREL_ENABLE_DYNAMIC_BACKLIGHT a non-zero decimal number.
bool BIsDynamicBacklightEnabled();
// The maker's OS service answers ready; the platform stub never does here.
bool BKestrelOSServiceReady();

// Tests: the next GetBuiltInPanelType reads the EDID again.
void ResetBuiltInPanelTypeForTesting();
