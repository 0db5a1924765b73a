// Test-only: reports what a child-environment builder makes of the environment this program was
// started with, so a test can start it with an environment no process could set up for itself.
//
//   envprobe strings|map [set NAME VALUE | unset NAME]...
//
// Writes every entry (the map as NAME=VALUE) followed by a NUL to standard output, then the record
// "asserts=N" with the number of assertions raised. Exit status 2 on a malformed command line.
#include <cstdio>
#include <cstring>

#include "common/environmenthelpers/environmenthelpers.h"
#include "zuza0/dbg.h"

namespace
{
int s_nAsserts = 0;

SpewRetval_t CountAsserts( SpewType_t type, const char * )
{
	if ( type == SPEW_ASSERT )
		++s_nAsserts;
	return SPEW_CONTINUE;
}

void PutRecord( const char *pchText )
{
	fwrite( pchText, 1, strlen( pchText ) + 1, stdout );
}
} // namespace

int main( int argc, char **argv )
{
	if ( argc < 2 )
		return 2;
	SetSpewOutputFunc( CountAsserts );
	CChildEnvironmentBuilder builder;
	for ( int i = 2; i < argc; )
	{
		if ( strcmp( argv[ i ], "set" ) == 0 && i + 2 < argc )
		{
			builder.SetVar( argv[ i + 1 ], argv[ i + 2 ] );
			i += 3;
		}
		else if ( strcmp( argv[ i ], "unset" ) == 0 && i + 1 < argc )
		{
			builder.UnsetVar( argv[ i + 1 ] );
			i += 2;
		}
		else
		{
			return 2;
		}
	}

	if ( strcmp( argv[ 1 ], "strings" ) == 0 )
	{
		CUtlVector< CUtlString > vecEntries;
		if ( !builder.GetEnvironmentStrings( vecEntries ) )
			return 1;
		for ( const CUtlString &strEntry : vecEntries )
			PutRecord( strEntry.Get() );
	}
	else if ( strcmp( argv[ 1 ], "map" ) == 0 )
	{
		CUtlMap< CUtlString, CUtlString > mapEntries;
		if ( !builder.GetEnvironmentMap( mapEntries ) )
			return 1;
		for ( int i = mapEntries.FirstInOrder(); i != mapEntries.InvalidIndex(); i = mapEntries.NextInOrder( i ) )
			PutRecord( CUtlString::FromFormat( "%s=%s", mapEntries.Key( i ).Get(), mapEntries[ i ].Get() ).Get() );
	}
	else
	{
		return 2;
	}
	PutRecord( CUtlString::FromFormat( "asserts=%d", s_nAsserts ).Get() );
	return fflush( stdout ) == 0 ? 0 : 1;
}
