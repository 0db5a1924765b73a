// ConVar: construction, value changes with clamping and callbacks, config values, sets and reverts.
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <type_traits>

#include "raro1/convar.h"
#include "strata/strtools.h"
#include "zuza0/dbg.h"
#include "zuza0/validator.h"

namespace
{

// Given to sets, revert checks and callbacks as the text of a flagged variable, whose stored text
// no longer follows its value.
constexpr const char k_szNeverAsString[] = "FCVAR_NEVER_AS_STRING";
constexpr const char k_szRefused[] = "Attempted to change replicated CVar when you are not the GM\n";

// Number conversions that saturate instead of being undefined for values out of the target's range
// (a clamp bound or a double can lie far outside int). NaN becomes 0. Negative values wrap into
// uint64 as the text parser does.
template < class T >
T ConvertNumber( double d )
{
	// Must come first: NaN fails all the comparisons below and would reach an undefined cast.
	if ( std::isnan( d ) )
		return 0;
	if constexpr ( std::is_floating_point_v< T > )
		return ( T )d;
	else if constexpr ( std::is_same_v< T, uint64_t > )
	{
		// Goes through int64_t because casting a negative double straight to an unsigned type is
		// undefined. For example -3.0 becomes 18446744073709551613.
		if ( d < 0 )
			return ( uint64_t )ConvertNumber< int64_t >( d );
		// The constant is 2^64, which a double holds exactly. UINT64_MAX itself would round up to
		// it, so values from there on saturate.
		return d >= 18446744073709551616.0 ? UINT64_MAX : ( uint64_t )d;
	}
	else
	{
		if ( d <= ( double )std::numeric_limits< T >::min() )
			return std::numeric_limits< T >::min();
		// The test needs >=, since INT64_MAX rounds up to 2^63 as a double and 2^63 itself must
		// not reach the cast. Where uint64_t is unsigned long, unsigned long long is a distinct
		// type and also lands in this branch, so negative values become 0.
		if ( d >= ( double )std::numeric_limits< T >::max() )
			return std::numeric_limits< T >::max();
		return ( T )d;
	}
}

// Floating sources saturate through ConvertNumber, but integer sources use a plain cast and wrap:
// the int64 value 5000000000 becomes the int 705032704.
template < class TTo, class TFrom >
TTo ConvertTyped( TFrom value )
{
	if constexpr ( std::is_floating_point_v< TFrom > )
		return ConvertNumber< TTo >( ( double )value );
	else
		return ( TTo )value;
}

// Lets plain callbacks share one list with those that take user data: the real function pointer
// travels as the user data and is cast back here.
void PlainCallbackAdapter( void *pUserData, ConVar *pVar, const char *pOldValue )
{
	reinterpret_cast< FnChangeCallback_t >( pUserData )( pVar, pOldValue );
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Construction and destruction

ConVar::ConVar( const char *pszName, const char *pszDefault, uint64_t nFlags )
{
	Create( pszName, pszDefault, nFlags, nullptr, false, 0.0f, false, 0.0f, nullptr );
}

ConVar::ConVar( const char *pszName, const char *pszDefault, uint64_t nFlags, const char *pszHelp )
{
	Create( pszName, pszDefault, nFlags, pszHelp, false, 0.0f, false, 0.0f, nullptr );
}

ConVar::ConVar( const char *pszName, const char *pszDefault, uint64_t nFlags, const char *pszHelp, FnChangeCallback_t pfnCallback )
{
	Create( pszName, pszDefault, nFlags, pszHelp, false, 0.0f, false, 0.0f, pfnCallback );
}

ConVar::ConVar( const char *pszName, const char *pszDefault, uint64_t nFlags, const char *pszHelp, bool bMin, float flMin, bool bMax,
	float flMax )
{
	Create( pszName, pszDefault, nFlags, pszHelp, bMin, flMin, bMax, flMax, nullptr );
}

ConVar::ConVar( const char *pszName, const char *pszDefault, uint64_t nFlags, const char *pszHelp, bool bMin, float flMin, bool bMax,
	float flMax, FnChangeCallback_t pfnCallback )
{
	Create( pszName, pszDefault, nFlags, pszHelp, bMin, flMin, bMax, flMax, pfnCallback );
}

ConVar::ConVar( const char *pszName, int nDefault, uint64_t nFlags, const char *pszHelp )
{
	// Create keeps the default's pointer and not a copy, so the formatted text lives in a member
	// that lasts as long as the variable.
	m_strConvertedDefaultValue.Format( "%d", nDefault );
	Create( pszName, m_strConvertedDefaultValue.Get(), nFlags, pszHelp, false, 0.0f, false, 0.0f, nullptr );
	SetValue( nDefault );
}

ConVar::ConVar( const char *pszName, int64_t nDefault, uint64_t nFlags, const char *pszHelp )
{
	m_strConvertedDefaultValue.Format( "%lld", ( long long )nDefault );
	Create( pszName, m_strConvertedDefaultValue.Get(), nFlags, pszHelp, false, 0.0f, false, 0.0f, nullptr );
	SetValue( nDefault );
}

ConVar::ConVar( const char *pszName, uint64_t unDefault, uint64_t nFlags, const char *pszHelp )
{
	m_strConvertedDefaultValue.Format( "%llu", ( unsigned long long )unDefault );
	Create( pszName, m_strConvertedDefaultValue.Get(), nFlags, pszHelp, false, 0.0f, false, 0.0f, nullptr );
	// Replaces the parsed numbers with conversions of the typed value. For UINT64_MAX the parsed
	// int64 would be INT64_MAX, while the cast gives -1.
	SetValue( unDefault );
}

ConVar::ConVar( const char *pszName, float flDefault, uint64_t nFlags, const char *pszHelp )
{
	m_strConvertedDefaultValue.Format( "%f", ( double )flDefault );
	Create( pszName, m_strConvertedDefaultValue.Get(), nFlags, pszHelp, false, 0.0f, false, 0.0f, nullptr );
	// Text with six decimals loses precision. Setting the typed value afterwards keeps the number
	// exactly 0.1f, although the text is "0.100000".
	SetValue( flDefault );
}

ConVar::ConVar( const char *pszName, double dDefault, uint64_t nFlags, const char *pszHelp )
{
	m_strConvertedDefaultValue.Format( "%lf", dDefault );
	Create( pszName, m_strConvertedDefaultValue.Get(), nFlags, pszHelp, false, 0.0f, false, 0.0f, nullptr );
	SetValue( dDefault );
}

ConVar::~ConVar()
{
	// Variables that took their value from this one keep their own from now on.
	for ( ConCommandBase *p = GetCommandList(); p; p = p->GetNext() )
	{
		// The list mixes commands and variables, so IsCommand has to be tested before the cast.
		if ( !p->IsCommand() && static_cast< ConVar * >( p )->m_pParent == this )
			static_cast< ConVar * >( p )->m_pParent = static_cast< ConVar * >( p );
	}
	// Both buffers come from malloc and need free, while the sets come from new and are deleted in
	// DiscardSets. Either pointer may be null.
	free( m_pszString );
	free( m_pszConfigValue );
	DiscardSets();
}

// Common path of the constructors. Values, bounds and marks are filled in before CreateBase
// registers the variable, and the callback comes last because installing it runs it.
void ConVar::Create( const char *pszName, const char *pszDefault, uint64_t nFlags, const char *pszHelp, bool bMin, float flMin, bool bMax,
	float flMax, FnChangeCallback_t pfnCallback )
{
	// An unlinked variable is its own parent, so code can go through m_pParent without a null
	// check.
	m_pParent = this;
	m_bHasConfigOverride = false;
	m_bUnchanged = true;
	m_bLocked = m_bPending = m_bExtraFlag = false;

	AssertMsg( pszDefault, "pDefaultValue" );
	// Only the pointer is stored, so the caller's text must outlive the variable.
	m_pszDefaultValue = pszDefault ? pszDefault : "";
	m_pszString = CopyString( m_pszDefaultValue );
	// The capacity of the buffer including the terminator, not the current text length: "abc"
	// gives 4, and a later shorter value leaves it unchanged.
	m_StringLength = ( int )strlen( m_pszString ) + 1;

	m_bHasMin = bMin;
	m_fMinVal = flMin;
	m_bHasMax = bMax;
	m_fMaxVal = flMax;
	// Each form is parsed from the text on its own, so none inherits the rounding of another:
	// "2.75" gives 2.75 as float and 2 as int.
	m_fValue = Q_atof( m_pszString );
	m_nValue = ( int )strtol( m_pszString, nullptr, 10 );
	m_nValue64 = strtoll( m_pszString, nullptr, 10 );
	m_unValue64 = Q_atoui64( m_pszString );
	m_dValue = strtod( m_pszString, nullptr );

	// An out-of-range default is reported, not corrected.
	if ( ( m_bHasMin && m_fValue < m_fMinVal ) || ( m_bHasMax && m_fValue > m_fMaxVal ) )
		AssertMsg( false, "0" );

	CreateBase( pszName, pszHelp, nFlags );
	// Needs the name and text in place, since a callback that is not null is called right away.
	InstallChangeCallback( pfnCallback );
}

// ---------------------------------------------------------------------------------------------
// Reads through the parent

const char *ConVar::GetName() const
{
	// A linked variable answers with its parent's name, which can differ from its own in case.
	return m_pParent->m_pszName;
}

const char *ConVar::GetHelpText() const
{
	return m_pParent->m_pszHelpString;
}

bool ConVar::IsRegistered() const
{
	return m_pParent->m_bRegistered;
}

const char *ConVar::GetString() const
{
	// The pointer can be null after a failed allocation in ChangeStringValue; callers still get a
	// valid empty string.
	return m_pParent->m_pszString ? m_pParent->m_pszString : "";
}

// The override and default of this variable itself, not those of its parent.
const char *ConVar::GetEffectiveDefault() const
{
	return m_bHasConfigOverride ? m_configOverride.Get() : m_pszDefaultValue;
}

// Writes the stored bound even when it is not active, so the argument means something only if the
// result is true.
bool ConVar::GetMin( float &flMin ) const
{
	flMin = m_fMinVal;
	return m_bHasMin;
}

bool ConVar::GetMax( float &flMax ) const
{
	flMax = m_fMaxVal;
	return m_bHasMax;
}

const char *ConVar::TextOrNeverAsString() const
{
	return ( m_pParent->m_nFlags & FCVAR_NEVER_AS_STRING ) ? k_szNeverAsString : GetString();
}

// ---------------------------------------------------------------------------------------------
// Value changes

bool ConVar::BIsSetValueRefused() const
{
	// The lock belongs to this variable, while the replicated flag is read from the parent that
	// holds the value.
	return m_bLocked || ( GetReplicationGuard() && ( m_pParent->m_nFlags & FCVAR_REPLICATED ) );
}

// Generates the same gate for every value type. A refused set changes nothing and returns false.
// An accepted one goes to the parent, which owns the value, and returns true even if the value was
// clamped.
#define CONVAR_SET_VALUE( type, setter )                       \
	bool ConVar::SetValue( type value )                        \
	{                                                          \
		if ( BIsSetValueRefused() )                            \
		{                                                      \
			SpewGroupMsg( "console", 1, "%s", k_szRefused );   \
			return false;                                      \
		}                                                      \
		m_pParent->setter( value );                            \
		return true;                                           \
	}

CONVAR_SET_VALUE( const char *, InternalSetValue )
CONVAR_SET_VALUE( float, InternalSetFloatValue )
CONVAR_SET_VALUE( int, InternalSetIntValue )
CONVAR_SET_VALUE( int64_t, InternalSetInt64Value )
CONVAR_SET_VALUE( double, InternalSetDoubleValue )
CONVAR_SET_VALUE( uint64_t, InternalSetUint64Value )

#undef CONVAR_SET_VALUE

bool ConVar::SetValueUnchecked( const char *pszValue )
{
	// Remembers that the value went in against a lock or the guard, so that a later config value
	// does not replace it unless forced.
	if ( BIsSetValueRefused() )
		m_bPending = true;
	m_pParent->InternalSetValue( pszValue );
	return true;
}

// Does two separate things: it may apply the value, and in any case it records the text as the
// target for RevertToConfig. Lock and guard are not consulted; only a pending value holds it back.
void ConVar::SetValueFromConfig( const char *pszValue, bool bForce, bool bCountsAsChange )
{
	if ( !m_bPending || bForce )
	{
		m_bPending = false;
		m_pParent->InternalSetValue( pszValue );
		// The set above has already marked the parent as changed. For a value that should not
		// count, the mark is taken back here, though the class-wide note of a change remains.
		if ( bCountsAsChange )
			MarkChanged();
		else
			MarkUnchanged();
	}
	// Null is recorded as empty text, whereas InternalSetValue asserts on null and leaves the live
	// value alone.
	const char *pszText = pszValue ? pszValue : "";
	const int cubNeeded = ( int )strlen( pszText ) + 1;
	if ( !m_pszConfigValue || m_nConfigValueCapacity < cubNeeded )
	{
		free( m_pszConfigValue );
		m_pszConfigValue = static_cast< char * >( malloc( ( size_t )cubNeeded ) );
		// Capacity 0 after a failed allocation makes the next call try again.
		m_nConfigValueCapacity = m_pszConfigValue ? cubNeeded : 0;
	}
	if ( m_pszConfigValue )
		memcpy( m_pszConfigValue, pszText, ( size_t )cubNeeded );
}

// Bypasses lock and guard. The value applies at once and is also what RevertToConfig falls back to
// while no config text is recorded.
void ConVar::SetConfigOverride( const char *pszValue )
{
	m_pParent->InternalSetValue( pszValue );
	m_configOverride = pszValue;
	m_bHasConfigOverride = true;
}

bool ConVar::IsUnchanged() const
{
	return m_bUnchanged;
}

void ConVar::MarkUnchanged()
{
	m_bUnchanged = true;
}

// Sets this variable's own mark and also notes the change for all variables together, which is
// what BConVarsChanged reports.
void ConVar::MarkChanged()
{
	m_bUnchanged = false;
	NoteConVarChanged();
}

bool ConVar::IsPending() const
{
	return m_bPending;
}

bool ConVar::GetExtraFlag() const
{
	return m_bExtraFlag;
}

void ConVar::SetExtraFlag()
{
	m_bExtraFlag = true;
}

void ConVar::ClearExtraFlag()
{
	m_bExtraFlag = false;
}

// Runs on the parent. The numbers are stored before the text because ChangeStringValue calls the
// callbacks, and these may read any form of the new value.
void ConVar::InternalSetValue( const char *pszValue )
{
	AssertMsg( m_pParent == this, "m_pParent == this" );
	if ( !pszValue )
	{
		AssertMsg( false, "ConVar::InternalSetValue: called with NULL" );
		return;
	}
	if ( pszValue[ 0 ] == '=' )
	{
		SpewWarning( "\nHey, you just set %s's number values to be 0.  Is that what you wanted?\n\nIf you do `%s = 123`, you will set the "
					 "convar to `= 123` which becomes `0` for numeric uses.\nDid you mean to do `%s %s` instead?\n",
			GetName(), GetName(), GetName(), pszValue + 1 );
	}

	// Bounds are checked on the float form only, so the comparison has float precision even for
	// long integers.
	float flValue = Q_atof( pszValue );
	char szClamped[ 32 ];
	const char *pszNew = pszValue;
	if ( ClampValue( flValue ) )
	{
		Q_snprintf( szClamped, sizeof( szClamped ), "%f", ( double )flValue );
		pszNew = szClamped;
		// After clamping, all forms come from the bound and none from the text: "25" with a
		// maximum of 10 gives int 10 and text "10.000000". The bound may lie outside an integer's
		// range, hence the saturating conversions.
		m_fValue = flValue;
		m_nValue = ConvertNumber< int >( flValue );
		m_nValue64 = ConvertNumber< int64_t >( flValue );
		m_unValue64 = ConvertNumber< uint64_t >( flValue );
		m_dValue = flValue;
	}
	else
	{
		// Within bounds, the integer forms are parsed from the full text, so they keep digits that
		// a float would lose.
		m_fValue = flValue;
		m_nValue = ( int )strtol( pszValue, nullptr, 10 );
		m_nValue64 = strtoll( pszValue, nullptr, 10 );
		m_unValue64 = Q_atoui64( pszValue );
		m_dValue = strtod( pszValue, nullptr );
	}
	DiscardSets();
	if ( !( m_nFlags & FCVAR_NEVER_AS_STRING ) )
		ChangeStringValue( pszNew );
	// There is no comparison with the old value, so setting the same text again still counts as a
	// change and still runs the callbacks.
	MarkChanged();
}

// Typed counterpart of InternalSetValue. The value is converted directly instead of being parsed
// back from its text, and cubFormatted must not exceed the local buffer's 360 bytes.
template < class T >
void ConVar::InternalSetTyped( T value, const char *pszFormat, size_t cubFormatted )
{
	AssertMsg( m_pParent == this, "m_pParent == this" );
	float flValue = ConvertTyped< float >( value );
	// The value is converted back from float only when it was clamped, so an int64 within bounds
	// keeps all its digits. An int 25 with a maximum of 10 becomes the int 10 and is written as
	// "10".
	if ( ClampValue( flValue ) )
		value = ConvertNumber< T >( flValue );
	m_fValue = ConvertTyped< float >( value );
	m_nValue = ConvertTyped< int >( value );
	m_nValue64 = ConvertTyped< int64_t >( value );
	m_unValue64 = ConvertTyped< uint64_t >( value );
	m_dValue = ( double )value;
	if ( !( m_nFlags & FCVAR_NEVER_AS_STRING ) )
	{
		// Sized for the largest double under "%lf": a sign, 309 digits, the point, six decimals
		// and the terminator take 318 bytes.
		char szValue[ 360 ];
		if constexpr ( std::is_same_v< T, float > )
			Q_snprintf( szValue, cubFormatted, pszFormat, ( double )value );
		else
			Q_snprintf( szValue, cubFormatted, pszFormat, value );
		ChangeStringValue( szValue );
	}
	else
	{
		// Callbacks are told the old text, which such a variable does not keep.
		AssertMsg( m_vecCallbacks.Count() == 0, "m_vecCallbacks.Count() == 0" );
	}
	// Also covers variables that skip ChangeStringValue. A set reference fetched earlier, even by
	// a callback during this change, is invalid afterwards.
	DiscardSets();
	MarkChanged();
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
void ConVar::InternalSetFloatValue( float flValue )
{
	InternalSetTyped( flValue, "%f", 64 );
}

void ConVar::InternalSetIntValue( int nValue )
{
	InternalSetTyped( nValue, "%d", 32 );
}

void ConVar::InternalSetInt64Value( int64_t nValue )
{
	// The cast makes the argument match "%lld" on platforms where int64_t is long, and likewise
	// for the unsigned case below.
	InternalSetTyped( ( long long )nValue, "%lld", 32 );
}

void ConVar::InternalSetUint64Value( uint64_t unValue )
{
	InternalSetTyped( ( unsigned long long )unValue, "%llu", 32 );
}

void ConVar::InternalSetDoubleValue( double dValue )
{
	InternalSetTyped( dValue, "%lf", 360 );
}
#pragma GCC diagnostic pop

// Returns true only if the value was moved. A value equal to a bound passes, so the text "10" with
// a maximum of 10 is kept as typed, and NaN passes because it fails both comparisons.
bool ConVar::ClampValue( float &flValue )
{
	if ( m_bHasMin && flValue < m_fMinVal )
	{
		flValue = m_fMinVal;
		return true;
	}
	if ( m_bHasMax && flValue > m_fMaxVal )
	{
		flValue = m_fMaxVal;
		return true;
	}
	return false;
}

// Works in a fixed order: save the old text, overwrite the buffer, drop the sets, then call the
// callbacks. The new text must not overlap m_pszString, because it is copied with memcpy.
void ConVar::ChangeStringValue( const char *pszValue )
{
	AssertMsg( !( m_nFlags & FCVAR_NEVER_AS_STRING ), "!( m_nFlags & FCVAR_NEVER_AS_STRING )" );
	char *pszOld = nullptr;
	// The old text is copied only if somebody will be told about it, which spares an allocation on
	// most simple sets.
	if ( m_vecCallbacks.Count() > 0 )
		pszOld = CopyString( m_pszString );

	const int cubNeeded = ( int )strlen( pszValue ) + 1;
	// The buffer grows but never shrinks, so replacing "three" with "2" reuses the same memory.
	if ( !m_pszString || m_StringLength < cubNeeded )
	{
		free( m_pszString );
		m_pszString = static_cast< char * >( malloc( ( size_t )cubNeeded ) );
		m_StringLength = m_pszString ? cubNeeded : 0;
	}
	if ( m_pszString )
		memcpy( m_pszString, pszValue, ( size_t )cubNeeded );
	// Must happen before the callbacks, or one that asks for a set would get the members of the
	// old text.
	DiscardSets();

	if ( pszOld )
	{
		CallChangeCallbacks( pszOld );
		// The old text lives only while the callbacks run; one that needs it longer has to copy
		// it.
		free( pszOld );
	}
}

void ConVar::DiscardSets()
{
	delete m_pSetIntValue;
	// Null is the sign to GetIntSet and GetStringSet that the set must be built anew.
	m_pSetIntValue = nullptr;
	delete m_pSetStringValue;
	m_pSetStringValue = nullptr;
}

// ---------------------------------------------------------------------------------------------
// Reverting to configured values

void ConVar::RevertToConfig()
{
	// A locked variable with a pending value gets past this check once. The pending mark is
	// cleared, and SetValue below then does the refusing.
	if ( m_bLocked && !m_bPending )
	{
		SpewGroupMsg( "console", 1, "%s", k_szRefused );
		return;
	}
	m_bPending = false;
	// The recorded config text comes first, then the override, then the built-in default.
	const char *pszValue = m_pszConfigValue ? m_pszConfigValue : GetEffectiveDefault();
	// SetValue may free the text it is given when the value is this variable's own buffer.
	char *pszCopy = CopyString( pszValue );
	SetValue( pszCopy );
	free( pszCopy );
}

void ConVar::RevertAll()
{
	// The next link is read after the revert, so a change callback run from here must not destroy
	// the variable being reverted.
	for ( ConCommandBase *p = GetCommandList(); p; p = p->GetNext() )
	{
		if ( !p->IsCommand() )
			static_cast< ConVar * >( p )->RevertToConfig();
	}
}

void ConVar::RevertFlagged( uint64_t nFlags )
{
	for ( ConCommandBase *p = GetCommandList(); p; p = p->GetNext() )
	{
		if ( p->IsCommand() )
			continue;
		ConVar *pVar = static_cast< ConVar * >( p );
		// One shared flag bit is enough to match. The comparison ignores case, so "ABC" is left
		// alone when the effective default is "abc".
		if ( ( pVar->m_nFlags & nFlags ) && Q_stricmp( pVar->GetEffectiveDefault(), pVar->TextOrNeverAsString() ) != 0 )
			pVar->RevertToConfig();
	}
}

// ---------------------------------------------------------------------------------------------
// Integer and string sets

const CUtlSet< uint64_t > &ConVar::GetIntSet()
{
	// The cached set sits on the parent, so linked variables share it and a change made through
	// any of them discards it.
	ConVar *pParent = m_pParent;
	if ( !pParent->m_pSetIntValue )
	{
		pParent->m_pSetIntValue = new CUtlSet< uint64_t >;
		const char *separators[] = { "," };
		const char *scratch[ 1 ];
		CUtlVector< CUtlString > pieces;
		// Empty pieces are left out: "1,2,,3" yields three numbers and no 0.
		Q_SplitString( pParent->TextOrNeverAsString(), separators, scratch, 1, pieces, false );
		for ( int i = 0; i < pieces.Count(); ++i )
		{
			// A piece that is not a number reads as 0, and repeats are stored once: "7,7,x" gives
			// 7 and 0.
			const uint64_t unValue = Q_atoui64( pieces[ i ].Get() );
			if ( pParent->m_pSetIntValue->Find( unValue ) == pParent->m_pSetIntValue->InvalidIndex() )
				pParent->m_pSetIntValue->Insert( unValue );
		}
	}
	// The reference is good only until the value next changes, since a change deletes the set.
	return *pParent->m_pSetIntValue;
}

// Built and cached like the integer set, but pieces are compared as text: "7,07" gives two strings
// where the integer set has one number.
const CUtlSet< CUtlString > &ConVar::GetStringSet()
{
	ConVar *pParent = m_pParent;
	if ( !pParent->m_pSetStringValue )
	{
		pParent->m_pSetStringValue = new CUtlSet< CUtlString >;
		const char *separators[] = { "," };
		const char *scratch[ 1 ];
		CUtlVector< CUtlString > pieces;
		Q_SplitString( pParent->TextOrNeverAsString(), separators, scratch, 1, pieces, false );
		for ( int i = 0; i < pieces.Count(); ++i )
		{
			if ( pParent->m_pSetStringValue->Find( pieces[ i ] ) == pParent->m_pSetStringValue->InvalidIndex() )
				pParent->m_pSetStringValue->Insert( pieces[ i ] );
		}
	}
	return *pParent->m_pSetStringValue;
}

// ---------------------------------------------------------------------------------------------
// Callbacks

void ConVar::InstallChangeCallback( FnChangeCallbackWithData_t pfnCallback, void *pUserData, bool bInvokeNow )
{
	// Nothing checks for repeats, so a pair installed twice runs twice per change. The user data
	// is the key that RemoveChangeCallback looks for.
	m_vecCallbacks.Append( ConVarChangeCallback_t{ pfnCallback, pUserData } );
	if ( bInvokeNow && pfnCallback )
		pfnCallback( pUserData, this, TextOrNeverAsString() );
}

void ConVar::InstallChangeCallback( FnChangeCallback_t pfnCallback )
{
	if ( !pfnCallback )
	{
		// Null removes all callbacks, including those installed with user data.
		m_vecCallbacks.RemoveAll();
		return;
	}
	AssertMsg( m_vecCallbacks.Count() == 0 || !pfnCallback, "m_vecCallbacks.Count() == 0 || !callback" );
	// The callback's own address is stored as the user data, where PlainCallbackAdapter finds it.
	m_vecCallbacks.Append( ConVarChangeCallback_t{ PlainCallbackAdapter, reinterpret_cast< void * >( pfnCallback ) } );
	// The value has not changed yet, so the callback gets the current text as the old one.
	pfnCallback( this, TextOrNeverAsString() );
}

void ConVar::RemoveChangeCallback( void *pUserData )
{
	AssertMsg( pUserData, "pData" );
	// Goes backwards so that removing an entry does not shift the ones still to be checked. All
	// entries with this user data are removed.
	for ( int i = m_vecCallbacks.Count() - 1; i >= 0; --i )
	{
		if ( m_vecCallbacks[ i ].m_pUserData == pUserData )
			m_vecCallbacks.Remove( i );
	}
}

void ConVar::CallChangeCallbacks( const char *pOldValue )
{
	// By index: a callback may add or remove callbacks while the list is walked.
	for ( int i = 0; i < m_vecCallbacks.Count(); ++i )
	{
		// A copy, because a callback that installs another may make the vector move its storage
		// while this entry is in use.
		const ConVarChangeCallback_t callback = m_vecCallbacks[ i ];
		// The overload with user data accepts a null function, so an entry may have nothing to
		// call.
		if ( callback.m_pfnCallback )
			callback.m_pfnCallback( callback.m_pUserData, this, pOldValue );
	}
}

// ---------------------------------------------------------------------------------------------
// Utilities and validation

void ConVar::ConditionalMsg( const char *pszFormat, ... ) const
{
	// Follows the int form, so a variable set to "0.5" prints nothing.
	if ( GetInt() == 0 )
		return;
	va_list args;
	va_start( args, pszFormat );
	SpewMessageTypeV( SPEW_MESSAGE, pszFormat, args );
	va_end( args );
}

// Null is copied as an empty string. The result is null only if the allocation fails, and the
// caller releases it with free.
char *ConVar::CopyString( const char *pszText )
{
	const size_t n = pszText ? strlen( pszText ) : 0;
	char *pszCopy = static_cast< char * >( malloc( n + 1 ) );
	if ( !pszCopy )
		return nullptr;
	// Skipped for length 0 because memcpy must not be given a null source, even for no bytes.
	if ( n )
		memcpy( pszCopy, pszText, n );
	pszCopy[ n ] = '\0';
	return pszCopy;
}

// Claims the memory blocks this variable owns, nested under Push and Pop pairs that must balance.
// A new member that allocates needs its own claim here.
void ConVar::Validate( CValidator &validator, const char *pchName )
{
	validator.Push( "ConVar", this, pchName ? pchName : GetName() );
	validator.ClaimMemory( m_pszString );
	validator.ClaimMemory( m_pszConfigValue );
	validator.Push( "CUtlString", &m_configOverride, "m_configOverride" );
	validator.ClaimMemory( m_configOverride.Access() );
	validator.Pop();
	if ( m_pSetIntValue )
	{
		validator.Push( "CUtlSet", m_pSetIntValue, "m_pSetIntValue" );
		// The set object was allocated on its own, so it is claimed separately from the tree
		// inside it.
		validator.ClaimMemory( m_pSetIntValue );
		m_pSetIntValue->Validate( validator, "m_tree" );
		validator.Pop();
	}
	if ( m_pSetStringValue )
	{
		validator.Push( "CUtlSet", m_pSetStringValue, "m_pSetStringValue" );
		validator.ClaimMemory( m_pSetStringValue );
		m_pSetStringValue->Validate( validator, "m_tree" );
		// MaxElement bounds the index range, which can include unused slots, so each index is
		// tested before its string is touched.
		for ( int i = 0; i < m_pSetStringValue->MaxElement(); ++i )
		{
			if ( !m_pSetStringValue->IsValidIndex( i ) )
				continue;
			CFormatBuffer256 name;
			name.Format( "Element( %d )", i );
			validator.Push( "CUtlString", &m_pSetStringValue->Element( i ), name );
			validator.ClaimMemory( const_cast< CUtlString & >( m_pSetStringValue->Element( i ) ).Access() );
			validator.Pop();
		}
		validator.Pop();
	}
	validator.Push( "CUtlString", &m_strConvertedDefaultValue, "m_strConvertedDefaultValue" );
	validator.ClaimMemory( m_strConvertedDefaultValue.Access() );
	validator.Pop();
	m_vecCallbacks.Validate( validator, "m_vecCallbacks" );
	validator.Pop();
}

// Reaches variables through the global list, so those created as unlisted are not visited.
void ConVar::ValidateAll( CValidator &validator )
{
	validator.Push( "Convars", nullptr, "Convars" );
	for ( ConCommandBase *p = GetCommandList(); p; p = p->GetNext() )
	{
		if ( !p->IsCommand() )
			static_cast< ConVar * >( p )->Validate( validator, p->GetName() );
	}
	validator.Pop();
}
