// The CPU temperature from the kernel's hardware-monitor sensors: the first known driver with its
// package sensor, found once per process (thread-safely) and then only read.
#pragma once

#include "raro1/utlstring.h"

// In the directory's entries that match the pattern ("temp*"), the first "*_label" file whose
// trimmed text equals the label exactly: its path with "_label" made "_input". "" when none.
CUtlString FindSensorInputByLabel( const char *pchDirectory, const char *pchPattern, const char *pchLabel );
// Degrees Celsius into *pflTemperature; true when the sensor reads. A null pointer is a caller's
// mistake (asserted once per process) and only answers whether a reading exists.
bool BGetCPUTemperature( float *pflTemperature );

// Tests: the next call looks for the sensor again.
void ResetCPUTemperatureSensorForTesting();
