// Command arguments: the tokenizer, the setters and the typed accessors.
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "raro1/convar.h"
#include "strata/strtools.h"
#include "zuza0/dbg.h"

// Replaces the command and arguments with those in the line. Only spaces separate words, and null
// is treated as an empty line.
void CCommandArgs::Tokenize( const char *pszCommandLine )
{
	const char *pch = pszCommandLine ? pszCommandLine : "";
	while ( *pch == ' ' )
		++pch;
	const char *pszCommandEnd = strchr( pch, ' ' );
	if ( !pszCommandEnd )
		pszCommandEnd = pch + strlen( pch );
	m_strCommand.SetDirect( pch, ( size_t )( pszCommandEnd - pch ) );
	pch = pszCommandEnd;

	m_vecArgs.RemoveAll();
	// Text beyond the last permitted argument is dropped without a message.
	while ( m_vecArgs.Count() < k_nMaxTokenizedArgs )
	{
		while ( *pch == ' ' )
			++pch;
		if ( !*pch )
			break;
		const char *pszStart = pch;
		const char *pszEnd;
		if ( *pch == '"' )
		{
			// The quotes are not kept, and an empty pair still adds an empty argument. Without a
			// closing quote the argument runs to the end of the line.
			pszStart = pch + 1;
			pszEnd = strchr( pszStart, '"' );
			if ( !pszEnd )
				pszEnd = pszStart + strlen( pszStart );
			// Steps over the closing quote but never over the terminator. Text right after the
			// quote starts a new argument: "ab"cd gives ab and cd.
			pch = *pszEnd ? pszEnd + 1 : pszEnd;
		}
		else
		{
			pszEnd = strchr( pszStart, ' ' );
			if ( !pszEnd )
				pszEnd = pszStart + strlen( pszStart );
			pch = pszEnd;
		}
		CUtlString strArg;
		strArg.SetDirect( pszStart, ( size_t )( pszEnd - pszStart ) );
		m_vecArgs.Append( strArg );
	}
}

void CCommandArgs::Set( const char *pszCommand, const char *pszArg1, const char *pszArg2, const char *pszArg3, const char *pszArg4 )
{
	m_strCommand.SetValue( pszCommand );
	m_vecArgs.RemoveAll();
	for ( const char *pszArg : { pszArg1, pszArg2, pszArg3, pszArg4 } )
	{
		// Null and empty arguments are skipped and later ones move up, so "a", null, "", "b"
		// become arguments 1 and 2.
		if ( pszArg && *pszArg )
			AddArgument( pszArg );
	}
}

// Unlike Set, this keeps the arguments already present and appends the non-empty ones from the
// list.
void CCommandArgs::SetFromList( const char *pszCommand, const CUtlVector< CUtlString > &vecArgs )
{
	m_strCommand.SetValue( pszCommand );
	for ( const CUtlString &strArg : vecArgs )
	{
		if ( !strArg.IsEmpty() )
			AddArgument( strArg.Get() );
	}
}

void CCommandArgs::AddArgument( const char *pszArg )
{
	m_vecArgs.Append( CUtlString( pszArg ) );
}

void CCommandArgs::AddArgumentAtFront( const char *pszArg )
{
	m_vecArgs.Prepend( CUtlString( pszArg ) );
}

// Numbering starts at 1. Any other index outside the range gives "", which the numeric accessors
// turn into 0.
const char *CCommandArgs::Arg( int i ) const
{
	return i >= 1 && i <= m_vecArgs.Count() ? m_vecArgs[ i - 1 ].Get() : "";
}

int CCommandArgs::ArgInt( int i ) const
{
	return ( int )strtol( Arg( i ), nullptr, 10 );
}

float CCommandArgs::ArgFloat( int i ) const
{
	return ( float )strtod( Arg( i ), nullptr );
}

uint32_t CCommandArgs::ArgUint( int i ) const
{
	return ( uint32_t )strtoul( Arg( i ), nullptr, 10 );
}

uint64_t CCommandArgs::ArgUint64( int i ) const
{
	return strtoull( Arg( i ), nullptr, 10 );
}

// True if at least one digit was read, so "12x" succeeds with 12. The value is written on failure
// as well, as 0.
bool CCommandArgs::BArgUint64( int i, uint64_t *pValue ) const
{
	const char *pszArg = Arg( i );
	char *pszEnd = nullptr;
	const uint64_t ulValue = strtoull( pszArg, &pszEnd, 10 );
	if ( pValue )
		*pValue = ulValue;
	return pszEnd != pszArg;
}

bool CCommandArgs::ArgBool( int i ) const
{
	const char *pszArg = Arg( i );
	const size_t cchArg = strlen( pszArg );
	// Compares only as many characters as the argument has, so "t" and "tr" count as true, and so
	// does an empty argument. "truex" fails both comparisons and has no leading number, so it is
	// false.
	if ( Q_strnicmp( pszArg, "true", cchArg ) == 0 )
		return true;
	if ( Q_strnicmp( pszArg, "false", cchArg ) == 0 )
		return false;
	return strtol( pszArg, nullptr, 10 ) != 0;
}

bool CCommandArgs::BRequireArgs( int nCount ) const
{
	if ( Count() == nCount )
		return true;
	SpewGroupMsg( "console", 1, "Incorrect number of arguments.  %d arguments required, %d were given.\n", nCount, Count() );
	return false;
}

bool CCommandArgs::BRequireMaxArgs( int nCount ) const
{
	if ( Count() <= nCount )
		return true;
	SpewGroupMsg( "console", 1, "Too many arguments. %d arguments at most.", nCount );
	return false;
}
