// State shared by the crash-handler files: the loaded library, its interface level, the shared block
// and the texts handed to it. Loading fills the library fields once; readers go through the atomics.
#pragma once

#include "zuza0/crashhandler.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

struct CrashHandlerState_t
{
	std::atomic< bool > m_bLoaded;
	void *m_hModule;
	std::atomic< CrashHandlerCreateInterfaceFn_t > m_pfnCreateInterface;
	// Published last (release), after the level flags, so a reader that sees it sees them.
	std::atomic< ICrashHandler * > m_pInterface;
	bool m_bLevel3; // "crashhandler003" or "crashhandler004"
	bool m_bLevel4; // "crashhandler004"
	std::atomic< CrashHandlerInfo_t * > m_pInfo;
	char m_szLibraryPath[ 4096 ];
	char m_szAppName[ 128 ];
	char m_szVersion[ 128 ];
	char m_szBuildStamp[ 15 ];
	char m_szComment[ 128 ];
};

// Zero-initialised before any code runs.
extern CrashHandlerState_t g_CrashHandlerState;

// Loads the library on the first call from any thread; later calls return at once.
void CrashHandlerLoadIfNeeded();

// The texts describe hands to the library: computed once when still empty.
void CrashHandlerComputeAppTexts();
// The file name of a context's argv[0] becomes the application name (it wins over the computation).
void CrashHandlerSetAppNameFromArgv0( const char *pchArgv0 );
bool CrashHandlerGetContextFlag();

// Describes a new context to the library: begin, then describe with the application texts.
HCrashContext CrashHandlerBeginDescribed( ICrashHandler *pInterface, bool bFlag );

// The application name for an executable path: the block's id as "%u" when not 0, else the path's
// file name cut at its first '.' and lowercased ("Kestrel" without a path); the web helper's names
// become "pagerunner".
void CrashHandlerAppName( const char *pchExePath, uint32_t unAppID, char *pchOut, size_t cchOut );
// "%04d%02d%02d%02d%02d%02d" from compiler-style date ("Mmm dd yyyy") and time ("hh:mm:ss") texts.
// False (and "") when the texts do not parse.
bool CrashHandlerBuildStamp( const char *pchDate, const char *pchTime, char *pchOut, size_t cchOut );
