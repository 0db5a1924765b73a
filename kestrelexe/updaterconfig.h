// The administrator's configuration file (KESTREL_CLIENT_CONFIG_FILE, else "kestrel.cfg" or
// "Kestrel.cfg" in the install directory): a line-based text file, not KeyValues. Each line that is not
// a '#' comment is tested caselessly against every rule (a key may stand anywhere in the line), so
// "disabledownloads=ENABLE" counts. Read once, at the updater's construction.
#pragma once

#include <cstdint>

#include "common/clientupdatehostscache/clientdownloadhost.h"
#include "raro1/platformenums.h"
#include "raro1/utlvector.h"

// The two internal directory servers the legacy universe key may name, and the private-network prefix
// they share: a legacy line without that prefix means the public universe.
extern const char k_szLegacyBetaDirectoryServer[];
extern const char k_szLegacyInternalDirectoryServer[];
extern const char k_szLegacyDirectoryServerPrefix[];

// What the configuration file asks of the updater; the defaults change nothing.
struct UpdaterConfigFile_t
{
	EUniverse m_eUniverse = k_EUniverseInvalid; // 0: no line named one
	bool m_bInhibitUpdateOnLaunch = false;      // no check for an update at start-up
	bool m_bNoBootstrapperUpdate = false;
	bool m_bUpdateSuppressed = false;
	bool m_bHasBootstrapperVersion = false;
	int64_t m_nBootstrapperVersion = 0;
	CUtlVector< ClientDownloadHost_t > m_vecHosts; // "ClientDownloadHost" lines, in file order
	CUtlString m_strConfigFile;                     // the path tried last
	CUtlVector< CUtlString > m_vecNotRead;          // a log line for each name tried that held no regular file
};

// The universe a "Universe" or legacy directory-server line names; 0 for none.
EUniverse UniverseOfConfigLine( const char *pchLine );
// Trims the line in place and applies every rule it matches.
void ApplyConfigFileLine( char *pchLine, UpdaterConfigFile_t &config );
// Finds, reads and closes the file; a "BootStrapperVersion" line becomes the process-wide bootstrapper
// version. False when no file could be opened (config then keeps its defaults and the path tried). A
// name is read only when a regular file stands there, by its own name (a link is not followed); any
// other entry is passed over without waiting on it (a pipe) and noted in m_vecNotRead.
bool LoadUpdaterConfigFile( const char *pchInstallDir, UpdaterConfigFile_t &config );
