// The two variable maps and the environment lists built from them and this process's environment.
#include "common/environmenthelpers/environmenthelpers.h"

#include <cstdlib>
#include <cstring>
#include <unistd.h> // environ

#include "strata/strtools.h"
#include "zuza0/dbg.h"

namespace
{
// A helper of the environment layer marks the children it set up; passed on, it would make a
// grandchild believe it was set up the same way. Matched exactly: other spellings are other variables.
constexpr const char k_szSetenvManagerVar[] = "_KESTREL_SETENV_MANAGER";

// The name of an environment entry is its first run of characters other than '='; the value is what
// follows the '=' that ends that run. False for an entry without a name ("", "==").
bool BSplitEntry( const char *pchEntry, CUtlString *pstrName, const char **ppchValue )
{
	while ( *pchEntry == '=' )
		++pchEntry;
	const char *pchEnd = strchr( pchEntry, '=' );
	const size_t cchName = pchEnd ? size_t( pchEnd - pchEntry ) : strlen( pchEntry );
	if ( cchName == 0 )
		return false;
	pstrName->SetDirect( pchEntry, cchName );
	*ppchValue = pchEnd ? pchEnd + 1 : "";
	return true;
}
} // namespace

void CChildEnvironmentBuilder::SetVar( const char *pchVar, const char *pchValue )
{
	Assert( pchVar && pchValue );
	if ( !pchVar || !pchValue )
		return;
	if ( m_mapUnset.Count() != 0 )
		m_mapUnset.Remove( pchVar );
	m_mapSet.InsertOrReplace( CUtlString( pchVar ), CUtlString( pchValue ) );
}

void CChildEnvironmentBuilder::UnsetVar( const char *pchVar )
{
	Assert( pchVar );
	if ( !pchVar )
		return;
	if ( m_mapSet.Count() != 0 )
		m_mapSet.Remove( pchVar );
	m_mapUnset.InsertOrReplace( CUtlString( pchVar ), CUtlString() );
}

CUtlString CChildEnvironmentBuilder::GetVar( const char *pchVar ) const
{
	Assert( pchVar );
	if ( !pchVar )
		return CUtlString();
	const int idx = m_mapSet.Find( pchVar );
	return idx == VarMap_t::InvalidIndex() ? CUtlString() : m_mapSet[ idx ];
}

bool CChildEnvironmentBuilder::GetProcessEnvironment( CUtlVector< CUtlString > &vecOut )
{
	for ( char **ppEntry = environ; ppEntry && *ppEntry; ++ppEntry )
		vecOut.Append( CUtlString( *ppEntry ) );
	return true;
}

bool CChildEnvironmentBuilder::BKeepInherited( const CUtlString &strEntry ) const
{
	CUtlString strName;
	const char *pchValue = nullptr;
	if ( !BSplitEntry( strEntry.Get(), &strName, &pchValue ) )
	{
		// Nothing can name such an entry to set or remove it, so it passes on as it came.
		Assert( false );
		return true;
	}
	if ( m_mapUnset.Count() != 0 && m_mapUnset.Find( strName.Get() ) != VarMap_t::InvalidIndex() )
		return false;
	if ( m_mapSet.Count() != 0 && m_mapSet.Find( strName.Get() ) != VarMap_t::InvalidIndex() )
		return false;
	return strName != k_szSetenvManagerVar;
}

bool CChildEnvironmentBuilder::GetFilteredEnvironment( CUtlVector< CUtlString > &vecOut ) const
{
	const bool bResult = GetProcessEnvironment( vecOut );
	for ( int i = vecOut.Count(); --i >= 0; )
	{
		if ( !BKeepInherited( vecOut[ i ] ) )
			vecOut.Remove( i );
	}
	return bResult;
}

bool CChildEnvironmentBuilder::GetEnvironmentStrings( CUtlVector< CUtlString > &vecOut ) const
{
	vecOut.RemoveAll();
	if ( !GetFilteredEnvironment( vecOut ) )
		return false;
	for ( int idx : m_mapSet )
		vecOut.Append( CUtlString::FromFormat( "%s=%s", m_mapSet.Key( idx ).Get(), m_mapSet[ idx ].Get() ) );
	return true;
}

bool CChildEnvironmentBuilder::GetEnvironmentMap( CUtlMap< CUtlString, CUtlString > &mapOut ) const
{
	CUtlVector< CUtlString > vecInherited;
	if ( !GetFilteredEnvironment( vecInherited ) )
		return false;
	mapOut.Purge();
	for ( const CUtlString &strEntry : vecInherited )
	{
		CUtlString strName;
		const char *pchValue = nullptr;
		if ( !BSplitEntry( strEntry.Get(), &strName, &pchValue ) )
		{
			AssertMsg( false, "!vecEntryFields.IsEmpty()" );
			continue;
		}
		mapOut.InsertOrReplace( strName, CUtlString( pchValue ) );
	}
	for ( int idx : m_mapSet )
		mapOut.InsertOrReplace( m_mapSet.Key( idx ), m_mapSet[ idx ] );
	return true;
}

char **CNullTerminatedStringArray::BuildNullTerminatedStringArray()
{
	m_vecPointers.RemoveAll();
	for ( const CUtlString &str : *m_pvecStrings )
		m_vecPointers.Append( const_cast< char * >( str.Get() ) );
	m_vecPointers.Append( nullptr );
	return m_vecPointers.Base();
}

bool BGetEnvironmentBool( const char *pchVar )
{
	const char *pchValue = pchVar ? getenv( pchVar ) : nullptr;
	if ( !pchValue )
		return false;
	// Only the low 32 bits count, as for a value read into an int.
	return int32_t( uint32_t( strtol( pchValue, nullptr, 10 ) ) ) != 0;
}
