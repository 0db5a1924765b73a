// The updater's temporary names and the sweep of the ones a killed run left in its package folder.
#include "kestrelexe/updatertemporaries.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "kestrelexe/updaterfileops.h"
#include "raro1/fileio_save.h"
#include "raro1/utlstring.h"

namespace
{
// Two forms of earlier builds, still swept for what they left; nothing makes them any more.
constexpr char k_szDownloadSuffix[] = ".tmp";
constexpr size_t k_cchDownloadRandom = 8;
constexpr char k_szStagedSuffix[] = ".staged";

bool BEndsWith( const char *pchName, size_t cchName, const char *pchSuffix, size_t cchSuffix )
{
	return cchName >= cchSuffix && memcmp( pchName + cchName - cchSuffix, pchSuffix, cchSuffix ) == 0;
}

// A download's: "<name>.<8 of 0-9a-f>.tmp" with a name left before the dot.
bool BIsPackageDownloadTemporaryName( const char *pchName, size_t cchName )
{
	const size_t cchSuffix = sizeof( k_szDownloadSuffix ) - 1;
	if ( cchName < 1 + 1 + k_cchDownloadRandom + cchSuffix || !BEndsWith( pchName, cchName, k_szDownloadSuffix, cchSuffix ) )
		return false;
	const char *pchRandom = pchName + cchName - cchSuffix - k_cchDownloadRandom;
	for ( size_t i = 0; i < k_cchDownloadRandom; ++i )
	{
		if ( !( ( pchRandom[ i ] >= '0' && pchRandom[ i ] <= '9' ) || ( pchRandom[ i ] >= 'a' && pchRandom[ i ] <= 'f' ) ) )
			return false;
	}
	return pchRandom[ -1 ] == '.';
}

// A staged copy's: ".<name>.staged" with a name between the two.
bool BIsStagedCopyTemporaryName( const char *pchName, size_t cchName )
{
	const size_t cchSuffix = sizeof( k_szStagedSuffix ) - 1;
	return cchName > 1 + cchSuffix && pchName[ 0 ] == '.' && BEndsWith( pchName, cchName, k_szStagedSuffix, cchSuffix );
}
} // namespace

bool BIsUpdaterTemporaryName( const char *pchName )
{
	if ( !pchName || strchr( pchName, '/' ) )
		return false;
	const size_t cchName = strlen( pchName );
	return BIsTemporaryBesideName( pchName ) || BIsPackageDownloadTemporaryName( pchName, cchName )
		   || BIsStagedCopyTemporaryName( pchName, cchName );
}

int RemoveUpdaterTemporaries( CUpdaterRoot &root, const char *pchDir, const std::function< void( const char * ) > &fnLog )
{
	std::vector< std::string > vecNames;
	if ( !root.BListDirectory( pchDir, &vecNames ) )
	{
		if ( errno != ENOENT )
			fnLog( CUtlString::FromFormat( "Failed to look for leftover temporaries in %s: %s\n", pchDir, strerror( errno ) ).Get() );
		return 0;
	}
	int cRemoved = 0;
	for ( const std::string &strName : vecNames )
	{
		if ( !BIsUpdaterTemporaryName( strName.c_str() ) )
			continue;
		const std::string strRel = std::string( pchDir ) + "/" + strName;
		struct stat st;
		bool bRemoved = false;
		if ( root.BLstat( strRel.c_str(), &st ) )
		{
			// A directory or a link under such a name is not one the updater made.
			if ( !S_ISREG( st.st_mode ) )
				continue;
			bRemoved = root.BUnlink( strRel.c_str() );
		}
		else if ( errno == ENOENT )
		{
			continue;
		}
		if ( bRemoved )
		{
			++cRemoved;
			fnLog( CUtlString::FromFormat( "Removed leftover temporary %s\n", strRel.c_str() ).Get() );
		}
		else
		{
			fnLog( CUtlString::FromFormat( "Failed to remove leftover temporary %s: %s\n", strRel.c_str(), strerror( errno ) ).Get() );
		}
	}
	return cRemoved;
}
