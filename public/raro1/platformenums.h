// The platform enumerations that low layers compare and higher layers print by name: the OS type,
// the platform type and the universe. Values only; their names live in common/enum_names.
#pragma once

#include <cstdint>

// Operating systems by family ranges; a family's generic value is the low end of its range.
enum EOSType : int32_t
{
	k_EOSTypeWebClient = -700,
	k_EOSTypeEmbeddedClient = -675,
	k_EOSTypeIOSUnknown = -600,
	k_EOSTypeIOSMin = -599,
	k_EOSTypeIOSMax = -501,
	k_EOSTypeAndroidUnknown = -500,
	k_EOSTypeAndroidMax = -401,
	k_EOSTypePS3 = -300,
	k_EOSTypeLinuxUnknown = -203,
	k_EOSTypeLinux22 = -202,
	k_EOSTypeLinux24 = -201,
	k_EOSTypeLinux26 = -200,
	k_EOSTypeLinux32 = -199,
	k_EOSTypeLinux35 = -198,
	k_EOSTypeLinux36 = -197,
	k_EOSTypeLinux310 = -196,
	k_EOSTypeLinux316 = -195,
	k_EOSTypeLinux318 = -194,
	k_EOSTypeLinux3x = -193,
	k_EOSTypeLinux4x = -192,
	k_EOSTypeLinux41 = -191,
	k_EOSTypeLinux44 = -190,
	k_EOSTypeLinux49 = -189,
	k_EOSTypeLinux414 = -188,
	k_EOSTypeLinux419 = -187,
	k_EOSTypeLinux5x = -186,
	k_EOSTypeLinux54 = -185,
	k_EOSTypeLinux6x = -184,
	k_EOSTypeLinux7x = -183,
	k_EOSTypeLinux510 = -182,
	k_EOSTypeLinuxMax = -103,
	k_EOSTypeMacosUnknown = -102,
	k_EOSTypeMacosMax = -2,
	k_EOSTypeUnknown = -1, // as a minimum it matches every type
	k_EOSTypeWindows = 0,
	k_EOSTypeWinMax = 20,
};

enum EPlatformType : int32_t
{
	k_EPlatformTypeUnknown = 0,
	k_EPlatformTypeWin32 = 1,
	k_EPlatformTypeWin64 = 2,
	k_EPlatformTypeLinux64 = 3,
	k_EPlatformTypeOSX = 4,
	k_EPlatformTypePS3 = 5,
	k_EPlatformTypeLinux32 = 6,
	k_EPlatformTypeAndroid32 = 7,
	k_EPlatformTypeAndroid64 = 8,
	k_EPlatformTypeIOS32 = 9,
	k_EPlatformTypeIOS64 = 10,
	k_EPlatformTypeTVOS64 = 11,
	k_EPlatformTypeEmbeddedUnknown = 12,
	k_EPlatformTypeBrowser = 13,
};

enum EUniverse : int32_t
{
	k_EUniverseInvalid = 0,
	k_EUniverseMax = 5, // one past the last; a valid universe lies strictly between the two
};
