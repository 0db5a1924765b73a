// Command lines for the privileged programs of the maker's OS (formatting, BIOS and dock updates, the
// hardware support check, storage trim, fan control), and the runners for the ones run here. Off the
// maker's OS every builder answers "" and runs nothing; fan control is the exception and runs
// anywhere. The builders run nothing themselves; the runners wait for their program. The programs'
// paths and the OS answer come from platformfacts.h, where tests replace them. Any thread.
#pragma once

#include "raro1/utlstring.h"

// The SD-card formatter, with " --force" when bForce.
CUtlString GetFormatSDCardCommand( bool bForce );
// The device formatter with --device and the device path, --label and the label (when not null), and
// --force unless bNoForce; the path and the label each go in as one quoted shell word.
CUtlString GetFormatDeviceCommand( const char *pchDevicePath, const char *pchLabel, bool bNoForce );
// Names no program, so there is nothing to run: always "".
CUtlString GetCheckCommandWithoutProgram( bool bCheck );
// The BIOS updater behind the system environment prefix, with " check" when bCheck.
CUtlString GetBiosUpdateCommand( bool bCheck );
// The dock updater (or its mock script) behind the system environment prefix, with " --check" when
// bCheck; the mock answers as told by the two mock flags, which count only with bMock.
CUtlString GetDockUpdaterCommand( bool bCheck, bool bMock, bool bMockUpdateAvailable, bool bMockUpdateError );

// True when the support-check program is present and exits with status 1.
bool BCheckHardwareSupport();
// The storage-trim program's path, when it is present; strCommand is left alone otherwise.
bool BGetTrimDevicesCommand( CUtlString &strCommand );
// Runs the fan-control program with --enable or --disable; true when it exits with status 0.
bool BSetFanControl( bool bEnable );
