// Places the product in the user's desktop: the per-user product directory, the autostart entry, the
// user's application-entry directory, the XDG user directories, and secure file removal. Reads HOME
// and XDG_CONFIG_HOME on every call; only the address of the program's universe function is kept.
// Outside programs run without a shell. Any thread.
#pragma once

#include <cstdint>

#include "raro1/utlstring.h"

// "$HOME/.kestrel/<name>", resolved through realpath when that succeeds; "" without HOME.
CUtlString GetKestrelUserPath( const char *pchRelativeName );
// What the running program's KestrelBootstrapper_GetEUniverse answers (looked up once in its dynamic
// symbols), or 1 (public) when it exports none.
int32_t GetCurrentUniverse();
// "<config directory>/autostart/kestrel.desktop", or kestrelbeta.desktop in the beta universe (2). The
// config directory is XDG_CONFIG_HOME when not empty, else $HOME/.config. False (with an assertion)
// without HOME, and for universes other than 1 and 2 (strPath then holds the config directory).
bool GetAutostartEntryPath( CUtlString &strPath );
bool BIsAutostartEnabled();
// Enabling copies the installed application entry over the autostart entry (permissions and time
// kept), creating its directories; disabling removes the entry.
bool BSetAutostartEnabled( bool bEnable );
// "$HOME/.local/share/applications", cut to the buffer; false (with an assertion) without HOME.
bool GetUserApplicationsDir( char *pchBuffer, int cubBuffer );
// The desktop directory of the platform queries, cut to the buffer; always true.
bool GetDesktopDir( char *pchBuffer, int cubBuffer );
// The line "xdg-user-dir <name>" prints (without its line feed), or "$HOME/" when it prints nothing
// or cannot run.
CUtlString GetXdgUserDir( const char *pchDirectoryName );
CUtlString GetDocumentsDir();
CUtlString GetMusicDir();
CUtlString GetPicturesDir();
// Overwrites and removes the file with "shred --remove"; true when shred ends with status 0.
bool BShredFile( const char *pchPath );
