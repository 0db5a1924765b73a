// The interface of the IPv4 default route, read from the kernel's route table: a header line naming
// the columns, then one line per route with the destination in hexadecimal ("00000000" for default).
#include "common/net/netmisc.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "strata/strtools.h"

namespace
{
constexpr const char k_szRouteFile[] = "/proc/net/route";
std::atomic< const char * > s_pszRouteFileForTesting{ nullptr };

constexpr const char k_szSeparators[] = " \t\r\n";

// The index of the column with this name in the header line, or -1.
int FindColumn( const char *pszHeader, const char *pszName )
{
	char szLine[ 512 ];
	Q_strncpy( szLine, pszHeader, sizeof( szLine ) );
	char *pSave = nullptr;
	int iColumn = 0;
	for ( char *pszToken = strtok_r( szLine, k_szSeparators, &pSave ); pszToken; pszToken = strtok_r( nullptr, k_szSeparators, &pSave ), ++iColumn )
	{
		if ( strncmp( pszToken, pszName, 31 ) == 0 )
			return iColumn;
	}
	return -1;
}

// Copies column iColumn of the line into pchOut (at most cchOut - 1 characters); false when the line
// has fewer columns.
bool GetColumn( const char *pszLine, int iColumn, char *pchOut, size_t cchOut )
{
	char szLine[ 512 ];
	Q_strncpy( szLine, pszLine, sizeof( szLine ) );
	char *pSave = nullptr;
	char *pszToken = strtok_r( szLine, k_szSeparators, &pSave );
	for ( int i = 0; pszToken && i < iColumn; ++i )
		pszToken = strtok_r( nullptr, k_szSeparators, &pSave );
	if ( !pszToken )
		return false;
	Q_strncpy( pchOut, pszToken, cchOut );
	return true;
}
} // namespace

void GetDefaultRouteInterface( char *pchOut, int cchOut )
{
	if ( !pchOut || cchOut < 1 )
		return;
	pchOut[ 0 ] = '\0';
	const char *pszPath = s_pszRouteFileForTesting.load();
	FILE *pFile = fopen( pszPath ? pszPath : k_szRouteFile, "r" );
	if ( !pFile )
		return;

	char szLine[ 512 ];
	if ( fgets( szLine, sizeof( szLine ), pFile ) )
	{
		const int iIface = FindColumn( szLine, "Iface" );
		const int iDestination = FindColumn( szLine, "Destination" );
		while ( iIface >= 0 && iDestination >= 0 && fgets( szLine, sizeof( szLine ), pFile ) )
		{
			char szDestination[ 16 ];
			if ( GetColumn( szLine, iDestination, szDestination, sizeof( szDestination ) ) && strcmp( szDestination, "00000000" ) == 0 )
			{
				GetColumn( szLine, iIface, pchOut, size_t( cchOut ) );
				break;
			}
		}
	}
	fclose( pFile );
}

void SetRouteFilePathForTesting( const char *pszPath )
{
	s_pszRouteFileForTesting.store( pszPath );
}
