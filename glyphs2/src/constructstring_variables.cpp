#include "glyphs2/src/constructstring.h"

#include <cwchar>

#include "raro1/keyvalues.h"
#include "strata/strtools.h"

namespace
{

// Longest variable name read between the percent signs; longer names are cut.
constexpr int k_cchMaxVariableName = 31;

} // namespace

void LocalizeConstructStringFromValue( wchar_t *pwchOut, int cubOut, const wchar_t *pwchValue, KeyValues *pVariables )
{
	const int cchOut = cubOut > 0 ? cubOut / ( int )sizeof( wchar_t ) : 0;
	// A size below one character has no room even for the terminator.
	if ( !pwchOut || cchOut < 1 )
		return;
	pwchOut[ 0 ] = 0;

	if ( !pwchValue )
	{
		Q_wcsncpy( pwchOut, L"[unknown string]", cchOut * ( int )sizeof( wchar_t ) );
		return;
	}

	wchar_t *pwchDest = pwchOut;
	int cchLeft = cchOut; // places left, the terminator's included
	const wchar_t *pwchSrc = pwchValue;
	while ( *pwchSrc && cchLeft > 1 )
	{
		if ( pwchSrc[ 0 ] != L'%' )
		{
			*pwchDest++ = *pwchSrc++;
			--cchLeft;
			continue;
		}
		if ( pwchSrc[ 1 ] == L'%' )
		{
			*pwchDest++ = L'%';
			--cchLeft;
			pwchSrc += 2;
			continue;
		}
		// "%s" and a digit is a positional placeholder for a later ConstructString: kept as text.
		const bool bPositional = pwchSrc[ 1 ] == L's' && pwchSrc[ 2 ] >= L'0' && pwchSrc[ 2 ] <= L'9';
		const wchar_t *pwchClose = ( bPositional || !pVariables ) ? nullptr : wcschr( pwchSrc + 1, L'%' );
		if ( !pwchClose )
		{
			*pwchDest++ = *pwchSrc++;
			--cchLeft;
			continue;
		}

		char szName[ k_cchMaxVariableName + 1 ];
		int cchName = 0;
		for ( const wchar_t *pwch = pwchSrc + 1; pwch < pwchClose && cchName < k_cchMaxVariableName; ++pwch )
			szName[ cchName++ ] = ( char )( *pwch & 0xFF );
		szName[ cchName ] = 0;

		KeyValues *pVariable = pVariables->FindKey( szName );
		const wchar_t *pwchVariable = pVariable ? pVariable->GetWString( L"" ) : L"";
		const int cchVariable = ( int )wcslen( pwchVariable );
		if ( cchVariable >= cchLeft )
		{
			// Fills the output to its end; nothing after the cut can follow.
			wmemcpy( pwchDest, pwchVariable, ( size_t )( cchLeft - 1 ) );
			pwchDest += cchLeft - 1;
			break;
		}
		wmemcpy( pwchDest, pwchVariable, ( size_t )cchVariable );
		pwchDest += cchVariable;
		cchLeft -= cchVariable;
		pwchSrc = pwchClose + 1;
	}
	*pwchDest = 0;
}
