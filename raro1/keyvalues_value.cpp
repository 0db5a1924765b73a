// KeyValues typed values: the getters with their conversions, the setters and value formatting.
#include "raro1/keyvalues.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <limits>

#include "raro1/utlbuffer.h"
#include "strata/strtools.h"
#include "strata/strtools_unicode.h"
#include "zuza0/dbg.h"
#include "zuza0/memalloc.h"

#include "keyvalues_internal.h"

namespace
{
constexpr char k_szKeyValuesValueFile[] = "raro1/KeyValues";

// Float to integer conversions truncate toward zero and saturate (NaN gives 0).
template < typename T >
T TruncateFloat( float fl )
{
	// The limits are compared before the cast because casting an out-of-range float is undefined.
	// For int32_t the upper limit rounds to 2147483648.0, so >= catches each float that would not
	// fit. -2.7 gives -2, and 3000000000.0 gives 2147483647.
	if ( std::isnan( fl ) )
		return 0;
	if ( fl <= ( float )std::numeric_limits< T >::min() )
		return std::numeric_limits< T >::min();
	if ( fl >= ( float )std::numeric_limits< T >::max() )
		return std::numeric_limits< T >::max();
	return ( T )fl;
}

// Used by the text parsers that expect a status pointer: a null one asserts and is then replaced
// by the caller's local, so the parsing code can write the status without testing it.
EConversionStatus *StatusOrLocal( EConversionStatus *peCS, EConversionStatus *pLocal, const char *pszFunction )
{
	if ( !peCS )
	{
		AssertMsg( false, "%s() did not get correct peCS parameter", pszFunction );
		peCS = pLocal;
	}
	*peCS = k_EConversionOK;
	return peCS;
}

// The shared rule of the text parsers: empty text is the default, characters after the number are
// reported but the number is kept.
template < typename T, typename Parse >
T ParseText( const char *pszText, T def, EConversionStatus *peCS, Parse parse )
{
	if ( !pszText || !*pszText )
	{
		*peCS = k_EConversionEmptyText;
		return def;
	}
	// With strtoull, "12abc" gives 12 with the trailing-text status; "abc" gives 0 with that same
	// status, not the default.
	const char *pszEnd = pszText;
	const T value = parse( pszText, &pszEnd );
	if ( *pszEnd )
		*peCS = k_EConversionTrailingText;
	return value;
}

template < typename T, typename Parse >
T ParseWideText( const wchar_t *pwszText, T def, EConversionStatus *peCS, Parse parse )
{
	if ( !pwszText || !*pwszText )
	{
		*peCS = k_EConversionEmptyText;
		return def;
	}
	wchar_t *pwszEnd = nullptr;
	const T value = parse( pwszText, &pwszEnd );
	if ( pwszEnd && *pwszEnd )
		*peCS = k_EConversionTrailingText;
	return value;
}

// Per thread: any thread may read its own tree's values without asking for the status.
thread_local EConversionStatus s_eIgnoredStatus;
// Getters accept a null status without an assert, unlike the text parsers. They hand the pointer
// returned here on to those parsers, which therefore never get a null one from them.
EConversionStatus *StatusOut( EConversionStatus *peCS )
{
	EConversionStatus *pOut = peCS ? peCS : &s_eIgnoredStatus;
	*pOut = k_EConversionOK;
	return pOut;
}

uint8_t ColorComponent( float fl )
{
	// Written as a negated test so that NaN gives 0, as zero and negative numbers do.
	if ( !( fl > 0.0f ) )
		return 0;
	// Keeps the low 8 bits and does not clamp: 255.9 gives 255, 300 gives 44. From 4294967296 up,
	// where the cast would not fit, the result is 255.
	return ( uint8_t )( fl >= 4294967295.0f ? 0xFFu : ( uint32_t )fl );
}
} // namespace

int GetIntFromString( const char *pszText, int nDefault, EConversionStatus *peCS )
{
	EConversionStatus eLocal;
	peCS = StatusOrLocal( peCS, &eLocal, "GetIntFromString" );
	return ParseText< int >( pszText, nDefault, peCS, []( const char *psz, const char **ppEnd ) { return Q_atoi( psz, ppEnd ); } );
}

uint64_t GetUint64FromString( const char *pszText, uint64_t ulDefault, EConversionStatus *peCS )
{
	EConversionStatus eLocal;
	peCS = StatusOrLocal( peCS, &eLocal, "GetUint64FromString" );
	return ParseText< uint64_t >( pszText, ulDefault, peCS, []( const char *psz, const char **ppEnd ) {
		char *pszEnd = nullptr;
		const uint64_t ul = strtoull( psz, &pszEnd, 10 );
		*ppEnd = pszEnd;
		return ul;
	} );
}

int64_t GetInt64FromString( const char *pszText, int64_t lDefault, EConversionStatus *peCS )
{
	EConversionStatus eLocal;
	peCS = StatusOrLocal( peCS, &eLocal, "GetInt64FromString" );
	return ParseText< int64_t >( pszText, lDefault, peCS, []( const char *psz, const char **ppEnd ) {
		char *pszEnd = nullptr;
		const int64_t l = strtoll( psz, &pszEnd, 10 );
		*ppEnd = pszEnd;
		return l;
	} );
}

float GetFloatFromString( const char *pszText, float flDefault, EConversionStatus *peCS )
{
	EConversionStatus eLocal;
	peCS = StatusOrLocal( peCS, &eLocal, "GetFloatFromString" );
	return ParseText< float >( pszText, flDefault, peCS, []( const char *psz, const char **ppEnd ) { return Q_atof( psz, ppEnd ); } );
}

// ---------------------------------------------------------------------------------------------
// Stored values

const char *KeyValues::StringValue() const
{
	// Binary data can be read as text because SetBinaryString puts a zero byte behind it. The
	// pointers returned here lead into the node and last only until its value changes.
	if ( GetDataType() == TYPE_BINARY_STRING )
		return m_Value.binary.pBlock ? reinterpret_cast< const char * >( m_Value.binary.pBlock ) : "";
	if ( IsHeapText() )
		return static_cast< const char * >( m_Value.heap.pData );
	return m_Value.sz;
}

const wchar_t *KeyValues::WStringValue() const
{
	if ( IsHeapText() )
		return static_cast< const wchar_t * >( m_Value.heap.pData );
	return m_Value.wsz;
}

uint32_t KeyValues::Low32() const
{
	// Copies the first four bytes of the value whatever its type. On little-endian machines that
	// is the lower half of a pointer, and red is the lowest byte of a color.
	uint32_t un;
	memcpy( &un, &m_Value, sizeof( un ) );
	return un;
}

// ---------------------------------------------------------------------------------------------
// Getters

int KeyValues::GetInt( int nDefault, EConversionStatus *peCS ) const
{
	// The default is for a missing value, empty text or a 64-bit number that does not fit; in that
	// last case the status stays OK.
	peCS = StatusOut( peCS );
	if ( KeyValuesIsNull( this ) )
	{
		*peCS = k_EConversionNoValue;
		return nDefault;
	}
	switch ( GetDataType() )
	{
	case TYPE_STRING:
	case TYPE_BINARY_STRING:
		return GetIntFromString( StringValue(), nDefault, peCS );
	case TYPE_WSTRING:
		return ParseWideText< int >( WStringValue(), nDefault, peCS, []( const wchar_t *pwsz, wchar_t **ppEnd ) { return ( int )wcstol( pwsz, ppEnd, 10 ); } );
	case TYPE_INT:
		return m_Value.n;
	case TYPE_FLOAT:
		return TruncateFloat< int32_t >( m_Value.fl );
	case TYPE_PTR:
	case TYPE_COLOR:
		return ( int32_t )Low32();
	case TYPE_UINT64:
		// Accepts the whole unsigned 32-bit range and keeps the bits, so 4294967295 returns -1,
		// while 4294967296 gives the default.
		if ( m_Value.u64 <= 0xFFFFFFFFull )
			return ( int32_t )( uint32_t )m_Value.u64;
		AssertMsg( false, "can't convert uint64 to int32 (data loss)" );
		return nDefault;
	case TYPE_INT64:
		if ( m_Value.i64 >= INT32_MIN && m_Value.i64 <= INT32_MAX )
			return ( int32_t )m_Value.i64;
		AssertMsg( false, "can't convert uint64 to int32 (data loss)" );
		return nDefault;
	default:
		*peCS = k_EConversionNoValue;
		return nDefault;
	}
}

uint64_t KeyValues::GetUint64( uint64_t ulDefault, EConversionStatus *peCS ) const
{
	peCS = StatusOut( peCS );
	if ( KeyValuesIsNull( this ) )
	{
		*peCS = k_EConversionNoValue;
		return ulDefault;
	}
	switch ( GetDataType() )
	{
	case TYPE_STRING:
	case TYPE_BINARY_STRING:
		return GetUint64FromString( StringValue(), ulDefault, peCS );
	case TYPE_WSTRING:
		return ParseWideText< uint64_t >( WStringValue(), ulDefault, peCS, []( const wchar_t *pwsz, wchar_t **ppEnd ) { return ( uint64_t )wcstoull( pwsz, ppEnd, 10 ); } );
	case TYPE_INT:
		// Widened with its sign, so -1 becomes 18446744073709551615.
		return ( uint64_t )( int64_t )m_Value.n;
	case TYPE_FLOAT:
		// Goes through 32 bits, unlike GetInt64, so 3000000000.0 gives 2147483647 here.
		return ( uint64_t )( int64_t )TruncateFloat< int32_t >( m_Value.fl );
	case TYPE_PTR:
	case TYPE_COLOR:
		return ( uint64_t )( int64_t )( int32_t )Low32();
	case TYPE_UINT64:
		return m_Value.u64;
	case TYPE_INT64:
		if ( m_Value.i64 >= 0 )
			return ( uint64_t )m_Value.i64;
		AssertMsg( false, "can't convert int64 to uint64 (negative number)" );
		return ulDefault;
	default:
		*peCS = k_EConversionNoValue;
		return ulDefault;
	}
}

int64_t KeyValues::GetInt64( int64_t lDefault, EConversionStatus *peCS ) const
{
	peCS = StatusOut( peCS );
	if ( KeyValuesIsNull( this ) )
	{
		*peCS = k_EConversionNoValue;
		return lDefault;
	}
	switch ( GetDataType() )
	{
	case TYPE_STRING:
	case TYPE_BINARY_STRING:
		return GetInt64FromString( StringValue(), lDefault, peCS );
	case TYPE_WSTRING:
		return ParseWideText< int64_t >( WStringValue(), lDefault, peCS, []( const wchar_t *pwsz, wchar_t **ppEnd ) { return ( int64_t )wcstoll( pwsz, ppEnd, 10 ); } );
	case TYPE_INT:
		return m_Value.n;
	case TYPE_FLOAT:
		return TruncateFloat< int64_t >( m_Value.fl );
	case TYPE_PTR:
	case TYPE_COLOR:
		// The cast to int32_t extends the sign: 0xFFFFFFFF gives -1, not 4294967295.
		return ( int32_t )Low32();
	case TYPE_UINT64:
		if ( m_Value.u64 <= ( uint64_t )INT64_MAX )
			return ( int64_t )m_Value.u64;
		AssertMsg( false, "can't convert uint64 to int64 (data loss)" );
		return lDefault;
	case TYPE_INT64:
		return m_Value.i64;
	default:
		*peCS = k_EConversionNoValue;
		return lDefault;
	}
}

float KeyValues::GetFloat( float flDefault, EConversionStatus *peCS ) const
{
	peCS = StatusOut( peCS );
	if ( KeyValuesIsNull( this ) )
	{
		*peCS = k_EConversionNoValue;
		return flDefault;
	}
	switch ( GetDataType() )
	{
	case TYPE_STRING:
	case TYPE_BINARY_STRING:
		return GetFloatFromString( StringValue(), flDefault, peCS );
	case TYPE_WSTRING:
	case TYPE_PTR:
	case TYPE_COLOR:
		// These types return zero with an OK status, not the caller's default.
		return 0.0f;
	case TYPE_INT:
		// A float holds 24 significant bits, so larger integers may be rounded: 16777217 gives
		// 16777216.
		return ( float )m_Value.n;
	case TYPE_FLOAT:
		return m_Value.fl;
	case TYPE_UINT64:
		return ( float )m_Value.u64;
	case TYPE_INT64:
		return ( float )m_Value.i64;
	default:
		*peCS = k_EConversionNoValue;
		return flDefault;
	}
}

bool KeyValues::GetBool( bool bDefault, EConversionStatus *peCS ) const
{
	if ( KeyValuesIsNull( this ) )
	{
		*StatusOut( peCS ) = k_EConversionNoValue;
		return bDefault;
	}
	{
		// The words true and false are matched first, in upper or lower case. Other text goes to
		// GetInt, where a non-zero number is true and empty text gives the default. A stored float
		// is truncated there, so 0.5 becomes 0 and counts as false.
		const types_t eType = GetDataType();
		if ( eType == TYPE_STRING || eType == TYPE_BINARY_STRING || eType == TYPE_WSTRING )
		{
			const bool bWide = eType == TYPE_WSTRING;
			const bool bTrue = bWide ? wcscasecmp( WStringValue(), L"true" ) == 0 : Q_stricmp( StringValue(), "true" ) == 0;
			const bool bFalse = bWide ? wcscasecmp( WStringValue(), L"false" ) == 0 : Q_stricmp( StringValue(), "false" ) == 0;
			if ( bTrue || bFalse )
			{
				// Called only to set the caller's status to OK, as GetInt is not reached.
				StatusOut( peCS );
				return bTrue;
			}
		}
	}
	return GetInt( bDefault ? 1 : 0, peCS ) != 0;
}

void *KeyValues::GetPointer( void *pDefault ) const
{
	if ( KeyValuesIsNull( this ) )
		return pDefault;
	// The default covers only a null node; a node of another type gives null.
	return GetDataType() == TYPE_PTR ? m_Value.p : nullptr;
}

const char *KeyValues::GetString( const char *pszDefault )
{
	if ( KeyValuesIsNull( this ) )
		return pszDefault;
	// Numbers and wide text are converted in place: the node itself becomes a string, so that the
	// returned pointer has storage behind it. GetDataType then reports TYPE_STRING, and a float
	// keeps just the six decimals of its text.
	switch ( GetDataType() )
	{
	case TYPE_STRING:
	case TYPE_BINARY_STRING:
		return StringValue();
	case TYPE_WSTRING:
	{
		char szText[ 512 ];
		// A count of 1 or less is an empty or failed conversion; the node then stays wide text.
		if ( Q_UTF32ToUTF8( WStringValue(), szText, sizeof( szText ), k_EUnicodeConvertDefault ) <= 1 )
			return pszDefault;
		SetString( szText );
		return StringValue();
	}
	case TYPE_INT:
	case TYPE_FLOAT:
	case TYPE_PTR:
	case TYPE_UINT64:
	case TYPE_INT64:
	{
		// 64 bytes are enough: the longest case, the largest negative float under %f, takes 47
		// characters.
		char szText[ 64 ];
		FormatValue( szText, sizeof( szText ), this );
		SetString( szText );
		return StringValue();
	}
	default:
		return pszDefault;
	}
}

const wchar_t *KeyValues::GetWString( const wchar_t *pwszDefault )
{
	if ( KeyValuesIsNull( this ) )
		return pwszDefault;
	// Works in place like GetString: the node turns into wide text and a pointer into it is
	// returned. Binary data and colors are not converted and give the default.
	wchar_t wszText[ 64 ];
	switch ( GetDataType() )
	{
	case TYPE_WSTRING:
		return WStringValue();
	case TYPE_STRING:
	{
		const char *pszText = StringValue();
		// UTF-8 never has more characters than bytes, so one wide character for each byte plus the
		// terminator is enough: "abc" gets 4.
		const int cubWide = ( int )( ( strlen( pszText ) + 1 ) * sizeof( wchar_t ) );
		wchar_t *pwszConverted = static_cast< wchar_t * >( g_pMemAllocKestrel()->Alloc( cubWide, k_szKeyValuesValueFile, __LINE__ ) );
		Q_UTF8ToUTF32( pszText, pwszConverted, cubWide, k_EUnicodeConvertDefault );
		SetWString( pwszConverted );
		g_pMemAllocKestrel()->Free( pwszConverted, k_szKeyValuesValueFile, __LINE__ );
		return WStringValue();
	}
	case TYPE_INT:
	case TYPE_PTR:
		swprintf( wszText, 64, L"%d", ( int32_t )Low32() );
		break;
	case TYPE_FLOAT:
		swprintf( wszText, 64, L"%f", ( double )m_Value.fl );
		break;
	case TYPE_UINT64:
		swprintf( wszText, 64, L"%llu", ( unsigned long long )m_Value.u64 );
		break;
	case TYPE_INT64:
		swprintf( wszText, 64, L"%lld", ( long long )m_Value.i64 );
		break;
	default:
		return pwszDefault;
	}
	SetWString( wszText );
	return WStringValue();
}

Color KeyValues::GetColor( Color defaultColor ) const
{
	if ( KeyValuesIsNull( this ) )
		return defaultColor;
	// Starts from the default, so types with no color reading keep it whole. An integer or a float
	// replaces only red.
	Color color = defaultColor;
	switch ( GetDataType() )
	{
	case TYPE_STRING:
	{
		// Components the text leaves out keep the default's.
		float rgfl[ 4 ] = { ( float )defaultColor.r, ( float )defaultColor.g, ( float )defaultColor.b, ( float )defaultColor.a };
		// sscanf stops at the first piece it cannot read: "255 128" over a default of 0 0 0 255
		// gives 255 128 0 255.
		sscanf( StringValue(), "%f %f %f %f", &rgfl[ 0 ], &rgfl[ 1 ], &rgfl[ 2 ], &rgfl[ 3 ] );
		color = Color{ ColorComponent( rgfl[ 0 ] ), ColorComponent( rgfl[ 1 ] ), ColorComponent( rgfl[ 2 ] ), ColorComponent( rgfl[ 3 ] ) };
		break;
	}
	case TYPE_INT:
		color.r = ( uint8_t )m_Value.n;
		break;
	case TYPE_FLOAT:
		color.r = ColorComponent( m_Value.fl );
		break;
	case TYPE_COLOR:
		color = Color{ m_Value.rgba[ 0 ], m_Value.rgba[ 1 ], m_Value.rgba[ 2 ], m_Value.rgba[ 3 ] };
		break;
	default:
		break;
	}
	return color;
}

Color KeyValues::GetColor( const char *pszPath, Color defaultColor )
{
	KeyValues *pKey = KeyValuesIsNull( this ) ? nullptr : FindKey( pszPath );
	return pKey ? pKey->GetColor( defaultColor ) : defaultColor;
}

Color KeyValues::GetColor( HKeySymbol hKeyName, Color defaultColor ) const
{
	// FindKey is not const, hence the cast; a missing key gives the default.
	KeyValues *pKey = KeyValuesIsNull( this ) ? nullptr : const_cast< KeyValues * >( this )->FindKey( hKeyName );
	return pKey ? pKey->GetColor( defaultColor ) : defaultColor;
}

KeyValues::types_t KeyValues::GetDataType( const char *pszPath )
{
	// A missing key and a section both come out as TYPE_NONE, so the result cannot tell them
	// apart.
	KeyValues *pKey = KeyValuesIsNull( this ) ? nullptr : FindKey( pszPath );
	return pKey ? pKey->GetDataType() : TYPE_NONE;
}

KeyValues::types_t KeyValues::GetDataType( HKeySymbol hKeyName ) const
{
	KeyValues *pKey = KeyValuesIsNull( this ) ? nullptr : const_cast< KeyValues * >( this )->FindKey( hKeyName );
	return pKey ? pKey->GetDataType() : TYPE_NONE;
}

bool KeyValues::GetBinaryString( CUtlBuffer &out ) const
{
	// On false the caller's buffer is left as it was.
	if ( KeyValuesIsNull( this ) || GetDataType() != TYPE_BINARY_STRING )
		return false;
	out.Clear();
	out.Put( m_Value.binary.pBlock, ( int )m_Value.binary.unLength );
	return true;
}

// ---------------------------------------------------------------------------------------------
// Setters

void KeyValues::StoreString( const char *pszValue )
{
	// The new text is copied before the old one is released: it may be this node's own text.
	const size_t cubText = strlen( pszValue ) + 1;
	Value_t value{};
	bool bHeap = false;
	// The size includes the terminator, so text that exactly fills the inline array still fits.
	if ( cubText <= ( size_t )k_cubInlineString )
		memcpy( value.sz, pszValue, cubText );
	else
	{
		value.heap.pData = g_pMemAllocKestrel()->Alloc( cubText, k_szKeyValuesValueFile, __LINE__ );
		memcpy( value.heap.pData, pszValue, cubText );
		bHeap = true;
	}
	// The release runs while the old value and its heap bit are still in place; the bit for the
	// new value is set only afterwards. This code never clears the bit, so it depends on
	// ReleaseValue doing so.
	ReleaseValue();
	m_Value = value;
	if ( bHeap )
		m_unNameWord |= k_unHeapBit;
	SetDataType( TYPE_STRING );
}

void KeyValues::StoreWString( const wchar_t *pwszValue )
{
	// The length counts wide characters and is multiplied by sizeof( wchar_t ) for bytes. Copy,
	// release and heap bit follow the same order as in StoreString, for the same reasons.
	const size_t cchText = wcslen( pwszValue ) + 1;
	Value_t value{};
	bool bHeap = false;
	if ( cchText <= ( size_t )k_cchInlineWString )
		memcpy( value.wsz, pwszValue, cchText * sizeof( wchar_t ) );
	else
	{
		value.heap.pData = g_pMemAllocKestrel()->Alloc( cchText * sizeof( wchar_t ), k_szKeyValuesValueFile, __LINE__ );
		memcpy( value.heap.pData, pwszValue, cchText * sizeof( wchar_t ) );
		bHeap = true;
	}
	ReleaseValue();
	m_Value = value;
	if ( bHeap )
		m_unNameWord |= k_unHeapBit;
	SetDataType( TYPE_WSTRING );
}

void KeyValues::SetString( const char *pszValue )
{
	if ( KeyValuesIsNull( this ) )
		return;
	// Null is stored as empty text, so the node becomes a string in either case.
	StoreString( pszValue ? pszValue : "" );
}

void KeyValues::SetWString( const wchar_t *pwszValue )
{
	if ( KeyValuesIsNull( this ) )
		return;
	StoreWString( pwszValue ? pwszValue : L"" );
}

// Shared body of the scalar setters. It contains a bare return, so it fits only functions
// returning void. The whole union is zeroed before the member is written, which leaves no bytes of
// the old value beside a smaller new one.
#define KEYVALUES_SET_SCALAR( eType, member, value ) \
	if ( KeyValuesIsNull( this ) ) \
		return; \
	ReleaseValue(); \
	m_Value = Value_t{}; \
	m_Value.member = value; \
	SetDataType( eType )

void KeyValues::SetInt( int nValue )
{
	KEYVALUES_SET_SCALAR( TYPE_INT, n, nValue );
}

void KeyValues::SetUint64( uint64_t ulValue )
{
	KEYVALUES_SET_SCALAR( TYPE_UINT64, u64, ulValue );
}

void KeyValues::SetInt64( int64_t lValue )
{
	KEYVALUES_SET_SCALAR( TYPE_INT64, i64, lValue );
}

void KeyValues::SetFloat( float flValue )
{
	KEYVALUES_SET_SCALAR( TYPE_FLOAT, fl, flValue );
}

void KeyValues::SetPointer( void *pValue )
{
	KEYVALUES_SET_SCALAR( TYPE_PTR, p, pValue );
}

void KeyValues::SetColor( Color color )
{
	if ( KeyValuesIsNull( this ) )
		return;
	ReleaseValue();
	m_Value = Value_t{};
	m_Value.rgba[ 0 ] = color.r;
	m_Value.rgba[ 1 ] = color.g;
	m_Value.rgba[ 2 ] = color.b;
	m_Value.rgba[ 3 ] = color.a;
	SetDataType( TYPE_COLOR );
}

void KeyValues::SetColor( HKeySymbol hKeyName, Color color )
{
	if ( KeyValuesIsNull( this ) )
		return;
	FindKey( hKeyName, true )->SetColor( color );
}

void KeyValues::SetColor( const char *pszPath, Color color )
{
	if ( KeyValuesIsNull( this ) )
		return;
	// Asks for a missing key to be created; if no key comes back even so, nothing is set.
	KeyValues *pKey = FindKey( pszPath, true );
	if ( pKey )
		pKey->SetColor( color );
}

void KeyValues::SetBinaryString( const void *pData, uint32_t unLength )
{
	if ( KeyValuesIsNull( this ) )
		return;
	// One extra zero byte, not counted in unLength, ends the data for StringValue. Widening to
	// size_t keeps the addition from wrapping at 0xFFFFFFFF. The block comes from new[], not from
	// the memory manager, so it must be freed with delete[].
	unsigned char *pBlock = new unsigned char[ ( size_t )unLength + 1 ]();
	if ( pData && unLength )
		memcpy( pBlock, pData, unLength );
	// Released only after the copy, so pData may point into this node's own block.
	ReleaseValue();
	m_Value = Value_t{};
	m_Value.binary.unLength = unLength;
	m_Value.binary.pBlock = pBlock;
	SetDataType( TYPE_BINARY_STRING );
}

bool KeyValues::FormatValue( char *pszBuf, int nSize, const KeyValues *pNode )
{
	// A null node counts as success and leaves the buffer untouched.
	if ( !pNode )
		return true;
	if ( !pszBuf || nSize <= 0 )
		return false;
	switch ( pNode->GetDataType() )
	{
	case TYPE_INT:
	case TYPE_PTR:
		Q_snprintf( pszBuf, nSize, "%d", ( int32_t )pNode->Low32() );
		return true;
	case TYPE_FLOAT:
		Q_snprintf( pszBuf, nSize, "%f", ( double )pNode->m_Value.fl );
		return true;
	case TYPE_UINT64:
		Q_snprintf( pszBuf, nSize, "%llu", ( unsigned long long )pNode->m_Value.u64 );
		return true;
	case TYPE_INT64:
		Q_snprintf( pszBuf, nSize, "%lld", ( long long )pNode->m_Value.i64 );
		return true;
	case TYPE_COLOR:
		Q_snprintf( pszBuf, nSize, "RGBA: %.2X %.2X %.2X %.2X", pNode->m_Value.rgba[ 0 ], pNode->m_Value.rgba[ 1 ], pNode->m_Value.rgba[ 2 ], pNode->m_Value.rgba[ 3 ] );
		return true;
	case TYPE_WSTRING:
		// Unlike plain text, empty wide text returns false.
		return Q_UTF32ToUTF8( pNode->WStringValue(), pszBuf, nSize, k_EUnicodeConvertDefault ) > 1;
	case TYPE_STRING:
		Q_strncpy( pszBuf, pNode->StringValue(), nSize );
		return true;
	case TYPE_BINARY_STRING:
	{
		// Cuts the data to leave room for the terminator: 10 bytes into a buffer of 4 copy 3.
		const uint32_t cub = pNode->m_Value.binary.unLength < ( uint32_t )( nSize - 1 ) ? pNode->m_Value.binary.unLength : ( uint32_t )( nSize - 1 );
		if ( cub )
			memcpy( pszBuf, pNode->m_Value.binary.pBlock, cub );
		pszBuf[ cub ] = '\0';
		return true;
	}
	default:
		return false;
	}
}

bool KeyValues::WipeStringValue()
{
	if ( KeyValuesIsNull( this ) )
		return false;
	// Overwrites the text with zeros in place. The type and a heap block stay, so the node then
	// reads as an empty string. Nodes that hold neither kind of text are refused.
	const types_t eType = GetDataType();
	if ( eType != TYPE_STRING && eType != TYPE_WSTRING )
		return false;
	if ( !IsHeapText() )
		m_Value = Value_t{};
	else if ( eType == TYPE_STRING )
		memset( m_Value.heap.pData, 0, strlen( StringValue() ) );
	else
		memset( m_Value.heap.pData, 0, wcslen( WStringValue() ) * sizeof( wchar_t ) );
	return true;
}
