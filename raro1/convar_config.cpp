// Values for configuration variables from configuration files and from "convar_" keys of a tree.
#include <cstring>
#include <memory>

#include "raro1/convar.h"
#include "raro1/filereader.h"
#include "raro1/keyvalues.h"
#include "raro1/utlbuffer.h"
#include "strata/texttoken.h"
#include "zuza0/dbg.h"

namespace
{
// One byte more than a token may have: a token that fills it was cut.
constexpr size_t k_cubTokenBuffer = ConVar::k_cchMaxConfigToken + 2;
constexpr char k_szConVarPrefix[] = "convar_";

// The next token, or null at the end; *pbCut tells whether it was longer than the limit.
const char *NextToken( const char *pszText, char *pszToken, bool *pbCut )
{
	const char *pszNext = ParseTextToken( pszText, pszToken, k_cubTokenBuffer, nullptr, ConfigBreakCharSet() );
	*pbCut = strlen( pszToken ) > ( size_t )ConVar::k_cchMaxConfigToken;
	return pszNext;
}
} // namespace

void ConVar::ApplyConfigFile( const char *pszFileName )
{
	CUtlBuffer buf;
	if ( !pszFileName || !BLoadFileIntoBuffer( pszFileName, buf, true, 0 ) )
		return;
	buf.Put( "", 1 );
	const std::unique_ptr< char[] > pszToken( new char[ k_cubTokenBuffer ] );

	const char *pszText = reinterpret_cast< const char * >( buf.Base() );
	for ( ;; )
	{
		bool bCut = false;
		pszText = NextToken( pszText, pszToken.get(), &bCut );
		if ( !pszText || !*pszText )
			break;
		ConCommandBase *pBase = bCut ? nullptr : FindCommandBase( pszToken.get() );
		if ( !pBase )
			continue;
		if ( pBase->IsCommand() )
		{
			SpewWarning( "ConCommand '%s' not currently supported in config file\n", pszToken.get() );
			continue;
		}

		ConVar *pVar = static_cast< ConVar * >( pBase );
		pszText = NextToken( pszText, pszToken.get(), &bCut );
		if ( !pszText )
			break;
		if ( bCut )
		{
			SpewWarning( "Config file value for '%s' is longer than %d bytes; the variable was not changed\n", pVar->GetName(), k_cchMaxConfigToken );
			continue;
		}
		// Set, or refused by the replication guard (which says so): locked either way.
		pVar->SetLocked( false );
		pVar->SetValue( pszToken.get() );
		pVar->SetLocked( true );
	}
}

void ConVar::ApplyKeyValuesOverrides( KeyValues *pKeyValues )
{
	for ( KeyValues *pKey = pKeyValues ? pKeyValues->GetFirstSubKey() : nullptr; pKey; pKey = pKey->GetNextKey() )
	{
		const char *pszName = pKey->GetName();
		if ( strncmp( pszName, k_szConVarPrefix, sizeof( k_szConVarPrefix ) - 1 ) != 0 )
			continue;
		ConCommandBase *pBase = FindCommandBase( pszName + sizeof( k_szConVarPrefix ) - 1 );
		if ( !pBase )
			continue;
		if ( pBase->IsCommand() )
		{
			AssertMsg( false, "false" );
			continue;
		}
		ConVar *pVar = static_cast< ConVar * >( pBase );
		if ( pVar->BIsSetValueRefused() )
			continue;
		pVar->SetValue( pKey->GetString( "" ) );
	}
}
