// glibc version components.
#include "common/platformhelpers/glibcversion.h"

#include "strata/strtools.h"
#include "zuza0/dbg.h"
#include "zuza0/platform.h"

bool BGetGlibcVersion( CUtlVector< int > *pvecComponents )
{
	if ( !pvecComponents )
		return false;
	// Emptied before the version is fetched, so a failure leaves no old numbers behind.
	pvecComponents->RemoveAll();
	const char *pchVersion = Plat_GetLibcVersion();
	if ( !pchVersion || !*pchVersion )
		return false;
	// "2.36" gives { 2, 36 }, a count of 2 and so true.
	return Q_SplitStringToIntVector( pchVersion, '.', *pvecComponents ) > 0;
}

// The count is checked first because both components are indexed. The minor number matters only
// for major 2: { 2, 30 } and { 1, 99 } both fail.
bool BGlibcVersionAtLeast_2_31( const CUtlVector< int > &vecComponents )
{
	if ( vecComponents.Count() < 2 )
	{
		SpewWarning( "Unexpected number of glibc version components: %d", vecComponents.Count() );
		AssertMsg( false, "Unexpected number of glibc version components" );
		return false;
	}
	// A later major version passes whatever its minor number is.
	return vecComponents[ 0 ] > 2 || ( vecComponents[ 0 ] == 2 && vecComponents[ 1 ] >= 31 );
}
