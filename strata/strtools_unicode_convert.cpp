// The one conversion loop behind every Unicode converter, repair and case conversion: decode a character
// from the source form, pass it through the mapping step (none, or a case mapping), apply the
// invalid-input policy, encode it in the destination form if it fits with room for the terminator. Repairs
// run it with the destination over the source; that is safe because no character is ever written with more
// units than it was read from. A case mapping can lengthen the text, so it never runs in place.

#include "strata/strtools_unicode.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>

#include "strata/strtools_unicode_casemap.h"
#include "strata/strtools_unicode_codec.h"
#include "zuza0/dbg.h"

using namespace UnicodeCodec;

namespace
{

// The source walk: NUL-terminated, or exactly a given number of units (zero units included).
template < typename SrcForm >
class CSourceWalk
{
public:
	typedef typename SrcForm::Unit Unit;

	CSourceWalk( const Unit *pSrc, int64_t cUnits ) : m_p( pSrc ), m_pEnd( cUnits >= 0 ? pSrc + cUnits : nullptr ) {}

	bool AtEnd() const { return m_pEnd ? m_p >= m_pEnd : *m_p == 0; }
	// Decodes the next character and moves past it.
	void Next( uint32_t *pcp, bool *pbError ) { m_p += SrcForm::Decode( m_p, pcp, pbError ); }

private:
	const Unit *m_p;
	const Unit *m_pEnd;
};

// Plain conversion: code points pass unchanged.
struct CNoMapping
{
	bool HasPending() const { return false; }
	uint32_t TakePending() { return 0; }
	template < typename Walk >
	uint32_t Map( uint32_t c, const Walk & )
	{
		return c;
	}
};

// What the loop reads: the source's characters after the mapping step. Code points an expansion still
// owes come first, so the end of the source never cuts one short, in writing or in measuring. Invalid
// sequences bypass the mapping.
template < typename SrcForm, typename Step >
class CSourceCursor
{
public:
	CSourceCursor( const typename SrcForm::Unit *pSrc, int64_t cUnits, const Step &step ) : m_walk( pSrc, cUnits ), m_step( step ) {}

	bool AtEnd() const { return !m_step.HasPending() && m_walk.AtEnd(); }
	void Next( uint32_t *pcp, bool *pbError )
	{
		if ( m_step.HasPending() )
		{
			*pcp = m_step.TakePending();
			*pbError = false;
			return;
		}
		m_walk.Next( pcp, pbError );
		if ( !*pbError )
			*pcp = m_step.Map( *pcp, m_walk );
	}

private:
	CSourceWalk< SrcForm > m_walk;
	Step m_step;
};

// Destination units needed for the rest of the source, or -1 when the fail policy meets an invalid sequence.
template < typename Cursor, typename DstForm >
int64_t MeasureRest( Cursor &cursor, uint32_t eFlags )
{
	int64_t cUnits = 0;
	while ( !cursor.AtEnd() )
	{
		uint32_t cp;
		bool bError;
		cursor.Next( &cp, &bError );
		if ( bError )
		{
			if ( eFlags & k_EUnicodeConvertSkipInvalid )
				continue;
			if ( eFlags & k_EUnicodeConvertFailOnInvalid )
				return -1;
		}
		cUnits += DstForm::Length( cp );
	}
	return cUnits;
}

// Sizes in bytes beyond what an int can hold only arise from measuring absurd inputs; cap them.
int ToByteResult( int64_t cUnits, size_t cubUnit )
{
	int64_t cub = cUnits * int64_t( cubUnit );
	return cub > INT_MAX ? INT_MAX : int( cub );
}

template < typename SrcForm, typename DstForm, typename Step = CNoMapping >
int UnicodeConvert( const typename SrcForm::Unit *pSrc, int64_t cSrcUnits, typename DstForm::Unit *pDst, int cubDest, uint32_t eFlags,
	const Step &step = Step() )
{
	typedef typename DstForm::Unit DstUnit;
	constexpr size_t cubUnit = sizeof( DstUnit );

	if ( pSrc == nullptr )
	{
		AssertMsg( false, "invalid input pointer" );
		if ( pDst && cubDest >= int( cubUnit ) )
			pDst[ 0 ] = 0;
		return 0;
	}

	typedef CSourceCursor< SrcForm, Step > Cursor;
	Cursor cursor( pSrc, cSrcUnits, step );
	if ( pDst == nullptr )
	{
		int64_t cUnits = MeasureRest< Cursor, DstForm >( cursor, eFlags );
		return cUnits < 0 ? 0 : ToByteResult( cUnits + 1, cubUnit );
	}

	if ( cubDest < int( cubUnit ) )
		return 0;
	int64_t cCapacity = cubDest / int64_t( cubUnit );

	int64_t cWritten = 0;
	while ( !cursor.AtEnd() )
	{
		uint32_t cp;
		bool bError;
		cursor.Next( &cp, &bError );
		if ( bError )
		{
			if ( eFlags & k_EUnicodeConvertSkipInvalid )
				continue;
			if ( eFlags & k_EUnicodeConvertFailOnInvalid )
			{
				pDst[ 0 ] = 0;
				return 0;
			}
		}

		int cUnitsChar = DstForm::Length( cp );
		if ( cWritten + cUnitsChar + 1 > cCapacity )
		{
			// Full: never cut inside a character. Optionally keep measuring to report the size needed.
			pDst[ cWritten ] = 0;
			if ( !( eFlags & k_EUnicodeConvertMeasureTruncated ) )
				return ToByteResult( cWritten + 1, cubUnit );
			int64_t cRest = MeasureRest< Cursor, DstForm >( cursor, eFlags );
			if ( cRest < 0 )
				return ToByteResult( cWritten + cUnitsChar, cubUnit );
			return ToByteResult( cWritten + cUnitsChar + cRest + 1, cubUnit );
		}
		cWritten += DstForm::Encode( cp, pDst + cWritten );
	}
	pDst[ cWritten ] = 0;
	return ToByteResult( cWritten + 1, cubUnit );
}

// NUL-terminated sources walk with a negative unit count.
constexpr int64_t k_cUnitsToTerminator = -1;

// Counted sources: a count of 0 or less is the empty string (never the terminated walk).
int64_t CountedUnits( int cchSrc )
{
	return cchSrc > 0 ? cchSrc : 0;
}

// The case conversions: a case mapping step in the loop, never in place.
template < typename Form >
int UnicodeChangeCase( const typename Form::Unit *in, typename Form::Unit *out, int cubOut, int nStringCaseFlags, uint32_t eFlags )
{
	const CCaseMapStep step( CaseMapModeFromFlags( nStringCaseFlags ) );
	if ( in != nullptr && in == out )
	{
		Assert( in != out );
		if ( cubOut >= int( sizeof( *out ) ) )
			out[ 0 ] = 0;
		return 0;
	}
	return UnicodeConvert< Form, Form >( in, k_cUnitsToTerminator, out, cubOut, eFlags, step );
}

// Unit counts of the wide forms to the loop's bytes, capped where the byte count would overflow.
int UnitsToBytes( int cUnits, size_t cubUnit )
{
	return int( std::min< int64_t >( int64_t( cUnits ) * int64_t( cubUnit ), INT_MAX / int64_t( cubUnit ) * int64_t( cubUnit ) ) );
}

} // namespace

// The conversions of terminated text, one per pair of forms.
#define UNICODE_CONVERT_TERMINATED( Name, SrcForm, DstForm ) \
	int Name( const SrcForm::Unit *pSrc, DstForm::Unit *pDst, int cubDestSizeInBytes, EUnicodeConvertFlags eFlags ) \
	{ \
		return UnicodeConvert< SrcForm, DstForm >( pSrc, k_cUnitsToTerminator, pDst, cubDestSizeInBytes, eFlags ); \
	}
UNICODE_CONVERT_TERMINATED( Q_UTF8ToUTF16, UTF8Form, UTF16Form )
UNICODE_CONVERT_TERMINATED( Q_UTF8ToUTF32, UTF8Form, UTF32Form )
UNICODE_CONVERT_TERMINATED( Q_UTF16ToUTF8, UTF16Form, UTF8Form )
UNICODE_CONVERT_TERMINATED( Q_UTF16ToUTF32, UTF16Form, UTF32Form )
UNICODE_CONVERT_TERMINATED( Q_UTF32ToUTF8, UTF32Form, UTF8Form )
UNICODE_CONVERT_TERMINATED( Q_UTF32ToUTF16, UTF32Form, UTF16Form )
#undef UNICODE_CONVERT_TERMINATED

int Q_UTF32ToUTF8N( const uchar32 *pUTF32, int cchSrc, char *pUTF8, int cubDestSizeInBytes, EUnicodeConvertFlags eFlags )
{
	return UnicodeConvert< UTF32Form, UTF8Form >( pUTF32, CountedUnits( cchSrc ), pUTF8, cubDestSizeInBytes, eFlags );
}

int Q_UTF32ToUTF16N( const uchar32 *pUTF32, int cchSrc, uchar16 *pUTF16, int cubDestSizeInBytes, EUnicodeConvertFlags eFlags )
{
	return UnicodeConvert< UTF32Form, UTF16Form >( pUTF32, CountedUnits( cchSrc ), pUTF16, cubDestSizeInBytes, eFlags );
}

// The repair sizes are the largest int divided by the unit size, so a repair never truncates.
int Q_RepairUTF8( char *pUTF8, EUnicodeConvertFlags eFlags )
{
	return UnicodeConvert< UTF8Form, UTF8Form >( pUTF8, k_cUnitsToTerminator, pUTF8, INT_MAX, eFlags );
}

int Q_RepairUTF16( uchar16 *pUTF16, EUnicodeConvertFlags eFlags )
{
	return UnicodeConvert< UTF16Form, UTF16Form >( pUTF16, k_cUnitsToTerminator, pUTF16, INT_MAX / 2, eFlags );
}

int Q_RepairUTF32( uchar32 *pUTF32, EUnicodeConvertFlags eFlags )
{
	return UnicodeConvert< UTF32Form, UTF32Form >( pUTF32, k_cUnitsToTerminator, pUTF32, INT_MAX / 4, eFlags );
}

int Q_UTF8ChangeCase( const char *pUTF8, char *pOut, int cubOut, int nStringCaseFlags, EUnicodeConvertFlags eFlags )
{
	return UnicodeChangeCase< UTF8Form >( pUTF8, pOut, cubOut, nStringCaseFlags, eFlags );
}

int Q_UTF16ChangeCase( const uchar16 *pUTF16, uchar16 *pOut, int cchOut, int nStringCaseFlags, EUnicodeConvertFlags eFlags )
{
	return UnicodeChangeCase< UTF16Form >( pUTF16, pOut, UnitsToBytes( cchOut, sizeof( uchar16 ) ), nStringCaseFlags, eFlags ) /
		int( sizeof( uchar16 ) );
}

int Q_UTF32ChangeCase( const uchar32 *pUTF32, uchar32 *pOut, int cchOut, int nStringCaseFlags, EUnicodeConvertFlags eFlags )
{
	return UnicodeChangeCase< UTF32Form >( pUTF32, pOut, UnitsToBytes( cchOut, sizeof( uchar32 ) ), nStringCaseFlags, eFlags ) /
		int( sizeof( uchar32 ) );
}
