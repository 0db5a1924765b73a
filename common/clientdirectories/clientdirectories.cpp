#include "common/clientdirectories/clientdirectories.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "raro1/fileio_path.h"
#include "raro1/homeuserscope.h"
#include "raro1/useraccount.h"
#include "strata/strtools.h"
#include "strata/strtools_number.h"
#include "zuza0/dbg.h"

namespace
{

constexpr int k_nUniversePublic = 1;
constexpr int k_nUniverseBeta = 2;
constexpr int k_nUniverseDev = 4;
constexpr int k_nRealmChina = 2;
constexpr size_t k_cchPath = 4096;

// The argument, else the environment variable when set and non-empty, else 1; out of range is 1.
int ChooseValue( int nArgument, const char *pchVariable, int nMax )
{
	int nValue = nArgument;
	if ( nValue == 0 )
	{
		const char *pchValue = getenv( pchVariable );
		nValue = ( pchValue && *pchValue ) ? Q_atoi( pchValue ) : 1;
	}
	return ( nValue < 1 || nValue > nMax ) ? 1 : nValue;
}

// False (with the result emptied) when there is no home directory.
bool GetHomeDir( std::string &strHome )
{
	if ( !BGetHomeDirectory( &strHome ) )
	{
		AssertMsg( false, "Unable to get home directory" );
		return false;
	}
	return !strHome.empty();
}

// "<home>/.kestrel/<name>" resolved through its links when it names an existing directory. A start as
// root with another user's HOME keeps the name as it is: what it writes there is then judged as below
// the home, done as the user, and a link of the user's leads it nowhere the user could not write.
bool FindDotKestrelDir( const std::string &strHome, const char *pchName, std::string &strResult )
{
	char szCandidate[ k_cchPath ];
	Q_snprintf( szCandidate, sizeof( szCandidate ), "%s/.kestrel/%s", strHome.c_str(), pchName );
	char szResolved[ PATH_MAX ];
	uid_t uid;
	gid_t gid;
	if ( !BHomeUserFor( szCandidate, &uid, &gid ) && realpath( szCandidate, szResolved ) )
		Q_strncpy( szCandidate, szResolved, sizeof( szCandidate ) );
	if ( !BIsValidDirectory( szCandidate ) )
		return false;
	strResult = szCandidate;
	return true;
}

} // namespace

char *ComputeBaseUserDir( EUniverse eUniverse, EKestrelRealm eRealm, char *pchBuf, int cchBuf )
{
	if ( !pchBuf || cchBuf <= 0 )
		return pchBuf;
	pchBuf[ 0 ] = '\0';

	std::string strHome;
	if ( !GetHomeDir( strHome ) )
		return pchBuf;

	const int nUniverse = ChooseValue( eUniverse, "KestrelUniverse", k_nUniverseDev );
	const int nRealm = ChooseValue( eRealm, "KestrelRealm", k_nRealmChina );

	std::string strResult;
	if ( nUniverse == k_nUniversePublic )
	{
		if ( !FindDotKestrelDir( strHome, "kestrel", strResult ) )
			strResult = strHome + "/Kestrel" + ( nRealm == k_nRealmChina ? "China" : "" );
	}
	else if ( nUniverse == k_nUniverseBeta )
	{
		if ( !FindDotKestrelDir( strHome, "kestrelbeta", strResult ) )
			strResult = strHome + "/Kestrel" + EUniverse_Name( EUniverse( nUniverse ) );
	}
	else
	{
		strResult = strHome + "/Kestrel" + EUniverse_Name( EUniverse( nUniverse ) );
	}

	snprintf( pchBuf, static_cast< size_t >( cchBuf ), "%s", strResult.c_str() );
	pchBuf[ cchBuf - 1 ] = '\0';
	return pchBuf;
}
