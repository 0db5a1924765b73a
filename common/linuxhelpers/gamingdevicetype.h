// What kind of device the process runs on: the maker's own devices and two others are recognised from
// the kernel's device tree, everything else gets a coarse type from the OS type. The answer is
// computed once per process (concurrent first callers wait for it) and is safe to ask from any
// thread. Also the device-class and platform mappings and the machine-id text, which nothing calls.
#pragma once

#include <cstdint>

#include "common/enum_names/enum_names.h"
#include "raro1/platformenums.h"
#include "raro1/utlstring.h"

enum EGamingDeviceType : int32_t
{
	k_EGamingDeviceTypeUnknown = 0,
	k_EGamingDeviceTypeStandardPC = 1,
	k_EGamingDeviceTypeCLegacy = 256,
	k_EGamingDeviceTypePS3 = 272,
	k_EGamingDeviceTypeKestrelCrate = 288,
	k_EGamingDeviceTypeIbis = 320,
	k_EGamingDeviceTypeHandheld = 512,
	k_EGamingDeviceTypePhone = 528,
	k_EGamingDeviceTypeConsole = 540,
	k_EGamingDeviceTypeKestrelOSGeneric = 541,
	k_EGamingDeviceTypeKestrelSlate = 544,
	k_EGamingDeviceTypeLegionGoS = 545,
	k_EGamingDeviceTypeKestrelTower = 546,
	k_EGamingDeviceTypeDunlin = 5001,
};

EGamingDeviceType GetGamingDeviceType();
// The device tree names the maker's handheld in its plover model; computed once.
bool BIsPloverModel();
// 3 tower, 5 the chip vendor's reference device, 2 plover handheld, 1 other handheld, 4 the other
// maker's handheld, 0 anything else.
int32_t GetGamingDeviceClass();
// The slate, the maker's OS and the Ibis switch win in that order over the platform type's table.
EGamingDeviceType GetGamingDeviceTypeForPlatform( EPlatformType ePlatformType, bool bSlate, bool bKestrelOS, bool bIbis );
// The 40 lower-case hex digits a machine-id record takes: the value's eight bytes in memory order
// (least significant first), then twelve zero bytes.
CUtlString GetMachineIDTextFromValue( uint64_t ulValue );

// Tests: the next calls detect again (the device type and the plover answer).
void ResetGamingDeviceTypeForTesting();
