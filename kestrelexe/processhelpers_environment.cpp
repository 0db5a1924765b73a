/*
 * Builds the list of NAME=VALUE strings for a child from this process's environ and the variables
 * set on the object. SetVar keeps names and values in two vectors that share an index,
 * GetEnvironmentStrings merges them with the inherited entries, and CNullTerminatedStringArray
 * turns such a list into the pointer array that an exec takes. The strings must be complete before
 * that array is built, since it borrows their memory.
 */
#include "kestrelexe/processhelpers_environment.h"

#include <cstring>

#include "strata/strtools.h"
#include "zuza0/dbg.h"

extern char **environ;

namespace
{
// A helper of the environment layer marks children it set up; passing it on would make a grandchild
// believe it was set up the same way.
constexpr const char k_szSetenvManagerVar[] = "_KESTREL_SETENV_MANAGER";

bool BNameEquals( const CUtlString &strName, const char *pchName, size_t cchName )
{
	// Equal lengths are required, or PATH would match the start of PATHEXT. The name need not be
	// terminated at cchName: for the entry PATH=/bin the count is 4.
	return strName.Length() == cchName && Q_strnicmp( strName.Get(), pchName, cchName ) == 0;
}
} // namespace

void CEnvironmentManager::SetVar( const char *pchVar, const char *pchValue )
{
	AssertMsg( pchVar && pchValue, "pchVar && pchValue" );
	if ( !pchVar || !pchValue )
		return;
	const size_t cchName = strlen( pchVar );
	for ( int i = 0; i < m_vecNames.Count(); ++i )
	{
		if ( BNameEquals( m_vecNames[ i ], pchVar, cchName ) )
		{
			m_vecValues[ i ] = pchValue;
			return;
		}
	}
	m_vecNames.Append( CUtlString( pchVar ) );
	m_vecValues.Append( CUtlString( pchValue ) );
}

CUtlString CEnvironmentManager::GetVar( const char *pchVar ) const
{
	AssertMsg( pchVar, "pchVar" );
	if ( !pchVar )
		return CUtlString();
	const size_t cchName = strlen( pchVar );
	for ( int i = 0; i < m_vecNames.Count(); ++i )
	{
		if ( BNameEquals( m_vecNames[ i ], pchVar, cchName ) )
			return m_vecValues[ i ];
	}
	// A variable set to an empty value gives the same answer as one never set here.
	return CUtlString();
}

bool CEnvironmentManager::BIsSet( const char *pchName, size_t cchName ) const
{
	for ( int i = 0; i < m_vecNames.Count(); ++i )
	{
		if ( BNameEquals( m_vecNames[ i ], pchName, cchName ) )
			return true;
	}
	return false;
}

bool CEnvironmentManager::GetEnvironmentStrings( CUtlVector< CUtlString > &vecOut ) const
{
	vecOut.Purge();
	for ( char **ppEntry = environ; ppEntry && *ppEntry; ++ppEntry )
	{
		const char *pchEntry = *ppEntry;
		const char *pchEquals = strchr( pchEntry, '=' );
		const size_t cchName = pchEquals ? size_t( pchEquals - pchEntry ) : strlen( pchEntry );
		if ( cchName == sizeof( k_szSetenvManagerVar ) - 1 && strncmp( pchEntry, k_szSetenvManagerVar, cchName ) == 0 )
			continue;
		// A second entry of the same name would leave it to the child which value it finds.
		if ( BIsSet( pchEntry, cchName ) )
			continue;
		vecOut.Append( CUtlString( pchEntry ) );
	}
	for ( int i = 0; i < m_vecNames.Count(); ++i )
	{
		CUtlString strEntry;
		strEntry.Format( "%s=%s", m_vecNames[ i ].Get(), m_vecValues[ i ].Get() );
		vecOut.Append( strEntry );
	}
	return true;
}

char **CNullTerminatedStringArray::BuildNullTerminatedStringArray()
{
	m_vecPointers.Purge();
	for ( int i = 0; i < m_pvecStrings->Count(); ++i )
		m_vecPointers.Append( const_cast< char * >( ( *m_pvecStrings )[ i ].Get() ) );
	// The exec finds the end of the list by this null; an empty vector gives an array of just the
	// null.
	m_vecPointers.Append( nullptr );
	return m_vecPointers.Base();
}
