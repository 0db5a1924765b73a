// The environment a child process is to receive: variables to set, variables to remove, everything
// else inherited from this process. Never changes this process's environment; each query reads it
// afresh. Names are compared without regard to ASCII case (Path and PATH are one variable). One
// thread builds and queries an object (no locking).
#pragma once

#include <cstdint>

#include "raro1/utlhashmap.h"
#include "raro1/utlmap.h"
#include "raro1/utlstring.h"
#include "raro1/utlvector.h"

class CChildEnvironmentBuilder
{
public:
	CChildEnvironmentBuilder() = default;
	CChildEnvironmentBuilder( const CChildEnvironmentBuilder & ) = delete;
	CChildEnvironmentBuilder &operator=( const CChildEnvironmentBuilder & ) = delete;

	// The last call for a name wins. A null argument is reported and ignored. A name given again keeps
	// its place and the spelling under which it was first given.
	void SetVar( const char *pchVar, const char *pchValue );
	void UnsetVar( const char *pchVar );
	// The value set here (not the inherited one), or an empty string.
	CUtlString GetVar( const char *pchVar ) const;

	// Appends this process's environment without the variables set or removed here and without
	// "_KESTREL_SETENV_MANAGER". Entries without a name are reported and kept.
	bool GetFilteredEnvironment( CUtlVector< CUtlString > &vecOut ) const;
	// Empties vecOut, then "NAME=VALUE": the inherited ones in this process's order, then the set ones
	// in slot order (a new name takes the slot a removed name freed last, else the next one).
	bool GetEnvironmentStrings( CUtlVector< CUtlString > &vecOut ) const;
	// The same as a map ordered by byte comparison, so names differing in case are separate keys.
	bool GetEnvironmentMap( CUtlMap< CUtlString, CUtlString > &mapOut ) const;
	// Appends NAME='value' words for the set variables, for use in front of a shell command. When
	// variables were removed, the words start with "env -u NAME ..." so the command runs without them
	// (an assignment prefix can only set a variable, never remove it). A name that is not a shell name
	// is reported and left out: it would not read as an assignment.
	bool FormatShellAssignments( CUtlStringBuilder &sbOut ) const;
	// The set variables as name, NUL, value, NUL records, zero-filled to the end; false when the buffer
	// is null, empty or has no room for the next record and at least one closing NUL.
	bool WriteToBuffer( char *pchBuffer, uint32_t cubBuffer ) const;

	// The descriptor WriteToEnvFD writes to; -1 (the default) means none. Not owned.
	void SetEnvFD( int fd ) { m_nEnvFD = fd; }
	// Writes "NAME=VALUE" and a NUL for every set variable except "LD_LIBRARY_PATH", then syncs.
	// 0 on success; -1 without a descriptor or on a failed write or sync.
	int WriteToEnvFD() const;

	// Appends a copy of every entry of this process's environment, in order.
	static bool GetProcessEnvironment( CUtlVector< CUtlString > &vecOut );

private:
	using VarMap_t = CUtlHashMap< CUtlString, CUtlString, CDefCaselessStringEquals, CDefCaselessStringHash, const char * >;

	bool BKeepInherited( const CUtlString &strEntry ) const;

	VarMap_t m_mapSet;
	VarMap_t m_mapUnset;
	int m_nEnvFD = -1;
};

// A null-terminated char* array over a vector of strings, for execvpe. The pointers point into the
// strings, so the array is valid only while the vector is alive and unchanged.
class CNullTerminatedStringArray
{
public:
	explicit CNullTerminatedStringArray( const CUtlVector< CUtlString > &vecStrings ) : m_pvecStrings( &vecStrings ) {}
	char **BuildNullTerminatedStringArray();

private:
	const CUtlVector< CUtlString > *m_pvecStrings;
	CUtlVector< char * > m_vecPointers;
};

// True when the variable is set and its value read as a base-10 number is not zero in its low 32 bits.
bool BGetEnvironmentBool( const char *pchVar );
