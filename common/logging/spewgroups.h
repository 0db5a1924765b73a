// The 46 fixed spew groups: each has a name, a default server type for log watches and a console and
// log-file level. The table is process-wide, built before main, never torn down; levels are plain
// 32-bit words read from any thread without a lock (a writer racing a reader is tolerated).
#pragma once

#include <cstdint>

enum ESpewGroup : int32_t
{
	k_ESpewConsole = 0,
	k_ESpewPublish = 1,
	k_ESpewBootstrap = 2,
	k_ESpewStartup = 3,
	k_ESpewService = 4,
	k_ESpewFileop = 5,
	k_ESpewSystem = 6,
	k_ESpewSmtp = 7,
	k_ESpewAccount = 8,
	k_ESpewJob = 9,
	k_ESpewCrypto = 10,
	k_ESpewNetwork = 11,
	k_ESpewBulwark = 12,
	k_ESpewClient = 13,
	k_ESpewContent = 14,
	k_ESpewCloud = 15,
	k_ESpewLogon = 16,
	k_ESpewClping = 17,
	k_ESpewThreads = 18,
	k_ESpewTest = 19,
	k_ESpewFiletx = 20,
	k_ESpewStats = 21,
	k_ESpewSrvping = 22,
	k_ESpewFriends = 23,
	k_ESpewChat = 24,
	k_ESpewGuestpass = 25,
	k_ESpewLicense = 26,
	k_ESpewP2P = 27,
	k_ESpewDatacoll = 28,
	k_ESpewDRM = 29,
	k_ESpewSvcm = 30,
	k_ESpewHTTPClient = 31,
	k_ESpewHTTPServer = 32,
	k_ESpewNetworkMgr = 33,
	k_ESpewMusic = 34,
	k_ESpewParental = 35,
	k_ESpewVR = 36,
	k_ESpewInventory = 37,
	k_ESpewInput = 38,
	k_ESpewStreaming = 39,
	k_ESpewController = 40,
	k_ESpewControllerUI = 41,
	k_ESpewMetrics = 42,
	k_ESpewChina = 43,
	k_ESpewHTML = 44,
	k_ESpewGeneric = 45,
	k_ESpew_ArraySize = 46,
};

inline bool BIsValidSpewGroup( ESpewGroup eGroup ) { return eGroup >= 0 && eGroup < k_ESpew_ArraySize; }

// "Invalid spew group" outside 0..45.
const char *GetSpewGroupName( ESpewGroup eGroup );
// -1 for an invalid group.
int32_t GetSpewGroupDefaultServerType( ESpewGroup eGroup );

// Spews the text as a message when the group is valid and its console level is at least nLevel.
void LogGroupConsoleMsg( ESpewGroup eGroup, int nLevel, const char *pchFormat, ... ) __attribute__( ( format( printf, 3, 4 ) ) );
