/*
 * Expands positional parameters in a single pass over the format, counting down the places left so
 * that one remains for the terminator.
 */
#include "glyphs2/src/constructstring.h"

#include <cwchar>

#include "zuza0/dbg.h"

void LocalizeConstructStringV( wchar_t *pwchOut, int cubOut, const wchar_t *pwchFormat, int nParameters, va_list args )
{
	const int cchOut = cubOut > 0 ? cubOut / ( int )sizeof( wchar_t ) : 0;
	// Without room for a terminator there is nothing that may be written.
	if ( !pwchOut || cchOut < 1 )
		return;
	pwchOut[ 0 ] = 0;
	if ( !pwchFormat )
		return;

	const wchar_t *rgpwchParameters[ k_nMaxConstructStringParameters ] = {};
	// A count of 12 takes ten parameters; a negative one takes none, as the loop never starts.
	const int nTaken = nParameters < k_nMaxConstructStringParameters ? nParameters : k_nMaxConstructStringParameters;
	for ( int i = 0; i < nTaken; ++i )
		rgpwchParameters[ i ] = va_arg( args, const wchar_t * );

	if ( cchOut <= 1 || !*pwchFormat )
		return;

	wchar_t *pwchDest = pwchOut;
	int cchLeft = cchOut; // places left, the terminator's included
	const wchar_t *pwchSrc = pwchFormat;
	while ( *pwchSrc && cchLeft > 1 )
	{
		// The third character must exist, so "%s" at the end of the format is copied as text.
		const bool bPlaceholder = pwchSrc[ 0 ] == L'%' && pwchSrc[ 1 ] == L's' && pwchSrc[ 2 ] != 0;
		if ( !bPlaceholder )
		{
			*pwchDest++ = *pwchSrc++;
			--cchLeft;
			continue;
		}

		const wchar_t wchNumber = pwchSrc[ 2 ];
		// In character order ':' follows '9', so ':' minus '0' gives 10.
		if ( wchNumber < L'1' || wchNumber > L':' )
		{
			SpewWarning( "Bad format string in CLocalizeStringTable::ConstructString\n" );
			break;
		}
		const int iParameter = ( int )( wchNumber - L'0' );
		// Copying the percent sign alone is enough: the rest, such as "s2", follows as plain text.
		if ( iParameter > nParameters )
		{
			*pwchDest++ = *pwchSrc++;
			--cchLeft;
			continue;
		}
		const wchar_t *pwchParameter = rgpwchParameters[ iParameter - 1 ];
		if ( !pwchParameter )
		{
			KESTREL_ASSERT_BREAK_IF( AssertFailed( __FILE__, __LINE__,
				"!(\"CLocalizedStringTable::ConstructString - Found a %s# escape sequence who's index was more than the number of args.\")" ) );
			break;
		}

		int cchParameter = ( int )wcslen( pwchParameter );
		// With 6 places, "[" leaves 5; "three" needs 5, not below 3, so it is cut to "th" and 3
		// places stay.
		if ( cchParameter >= cchLeft - 2 )
		{
			// Three places stay for the rest of the format and the terminator.
			cchParameter = cchLeft - 3 > 0 ? cchLeft - 3 : 0;
		}
		wmemcpy( pwchDest, pwchParameter, ( size_t )cchParameter );
		pwchDest += cchParameter;
		cchLeft -= cchParameter;
		pwchSrc += 3;
	}
	*pwchDest = 0;
}
