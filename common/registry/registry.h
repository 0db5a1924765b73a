// Windows-style registry calls (roots, backslash key paths, named values) kept in one per-user text
// KeyValues file, ~/.kestrel/registry.qdf, shared by every process of the user. Writers serialise on a
// named cross-process mutex and replace the file whole by rename; any thread may call any function (an
// in-process lock guards the tree). Also: the legacy-file migration and the machine identity text.
#pragma once

#include <cstdint>

#include "raro1/utlstring.h"

// Fixed at 32 bits: other libraries declare the enum opaquely with this underlying type.
enum ERegistryRoot : int32_t
{
	k_ERegistryRootLocalMachine = 1, // also the 32-bit and 64-bit views
	k_ERegistryRootCurrentUser = 2,
	k_ERegistryRootClassesRoot = 3,
};

// Reads. The tree is reloaded first when the file changed on disk (modification time to the
// nanosecond, size or inode).
bool Registry_GetString( ERegistryRoot eRoot, const char *pchKey, const char *pchValueName, CUtlString *pstrValue );
CUtlString Registry_GetStringValue( ERegistryRoot eRoot, const char *pchKey, const char *pchValueName );
// True when the value exists; the text is copied (and cut to fit) when pchBuf is given.
bool Registry_GetStringToBuffer( ERegistryRoot eRoot, const char *pchKey, const char *pchValueName, char *pchBuf, int cchBuf );
// False when the value is missing or an empty section; *pValue is written only on success.
bool Registry_GetUint64( ERegistryRoot eRoot, const char *pchKey, const char *pchValueName, uint64_t *pValue );
uint64_t Registry_GetUint64Value( ERegistryRoot eRoot, const char *pchKey, const char *pchValueName ); // 0 when absent
bool Registry_GetDWORD( ERegistryRoot eRoot, const char *pchKey, const char *pchValueName, uint32_t *pValue ); // low 32 bits
uint32_t Registry_GetDWORDValue( ERegistryRoot eRoot, const char *pchKey, const char *pchValueName ); // 0 when absent
// *pcubValue: capacity in, bytes decoded out. A missing value decodes as empty text.
bool Registry_GetBinary( ERegistryRoot eRoot, const char *pchKey, const char *pchValueName, void *pubValue, uint32_t *pcubValue );

// Writes: under the named mutex, saved before they return. False when the value cannot be placed
// (empty value name, empty key level) or the file could not be saved (the value stays in memory).
bool Registry_SetString( ERegistryRoot eRoot, const char *pchKey, const char *pchValueName, const char *pchValue );
bool Registry_SetDWORD( ERegistryRoot eRoot, const char *pchKey, const char *pchValueName, uint32_t unValue );
bool Registry_SetUint64( ERegistryRoot eRoot, const char *pchKey, const char *pchValueName, uint64_t ulValue );
// Stored as Base64 text with a line break after every 72 characters.
bool Registry_SetBinary( ERegistryRoot eRoot, const char *pchKey, const char *pchValueName, const void *pubData, uint32_t cubData );
// False when the key or the value is missing; the file is then left untouched.
bool Registry_DeleteValue( ERegistryRoot eRoot, const char *pchKey, const char *pchValueName );
// Removes the key with everything below it; false when it or its parent is missing.
bool Registry_DeleteKey( ERegistryRoot eRoot, const char *pchKey );

// A node at a path in the file's own form: root name first ("HKCU"), '/' separators.
bool Registry_KeyExists( const char *pchPath );
// Saves pending changes, then drops the tree; the next call reloads it.
void Registry_Flush();

// Splits "ROOT\key\...\value" (at most 255 characters). The value name is split off only when
// pchValueName is given with a non-zero size. False without a backslash followed by text, or for an
// unknown root name (compared caselessly: HKEY_LOCAL_MACHINE, HKLM, their _WOW64_32 / 32 and _WOW64_64 /
// 64 forms, HKEY_CURRENT_USER, HKCU, HKEY_CLASSES_ROOT, HKCR).
bool Registry_ParsePath( const char *svRegPath, ERegistryRoot *pRoot, char *pchKey, int cchKey, char *pchValueName, int cchValueName );

// "$HOME/.kestrel/<name>", its folders resolved through realpath when an entry stands at the name and
// the result fits. The name itself is never resolved: a link there stays the path's last component.
void GetKestrelDotDirPath( const char *pchName, char *pchBuf, int cchBuf );

// The first line of /var/lib/dbus/machine-id, else of ~/.kestrel/machine-id (line end kept), repeated
// from its start up to 32 characters; empty when neither can be read. Read once per process.
const char *GetMachineID();
// True when the copied text is non-empty.
bool Registry_GetMachineID( char *pchBuf, int cchBuf );

// Tests: drop the process's registry state and build it again from the current HOME (legacy
// migration included). No other thread may be inside a registry call.
void Registry_RecreateForTesting();
// Tests: read the machine identity from these files (null restores the defaults) on the next call.
void SetMachineIDPathsForTesting( const char *pchPrimary, const char *pchFallback );
