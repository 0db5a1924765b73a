// The environment a child process is to receive: this process's environment with some variables given
// new values (names compared without regard to ASCII case, so Path and PATH are one variable). An
// inherited "_KESTREL_SETENV_MANAGER" is never passed on. Never changes this process's environment.
#pragma once

#include "raro1/utlstring.h"
#include "raro1/utlvector.h"

class CEnvironmentManager
{
public:
	// A null name or value is reported and ignored. A name set again keeps its place and first spelling.
	void SetVar( const char *pchVar, const char *pchValue );
	// The set value, or an empty string.
	CUtlString GetVar( const char *pchVar ) const;
	// Empties vecOut, then fills it with "NAME=VALUE": the inherited variables in this process's order
	// (those that are set here left out), then the set ones in the order they were first set.
	bool GetEnvironmentStrings( CUtlVector< CUtlString > &vecOut ) const;

private:
	bool BIsSet( const char *pchName, size_t cchName ) const;

	CUtlVector< CUtlString > m_vecNames;
	CUtlVector< CUtlString > m_vecValues;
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
