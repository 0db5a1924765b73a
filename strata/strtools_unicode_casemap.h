// The mapping step that the conversion loop runs between decoding and encoding when it changes case, with
// the state a full mapping carries from one character to the next (pending code points of an expansion,
// and whether the previous character was a letter, for the Greek final sigma). Internal to strata.
#pragma once

#include <cstdint>
#include <cwctype>

#include "strata/strtools_unicode.h"

enum ECaseMapMode
{
	k_ECaseMapSimpleLower,
	k_ECaseMapSimpleUpper,
	k_ECaseMapFullLower,
	k_ECaseMapFullUpper,
};

// The mode a case request selects; reports the requests that are not served as asked.
ECaseMapMode CaseMapModeFromFlags( int nStringCaseFlags );

// The full lower mapping of a code point that the simple mapping leaves unchanged, into pOut[ 2 ];
// returns the code points written (1 or 2).
int UnicodeToLowerFull( uint32_t codePoint, uint32_t *pOut );

struct CaseMapState_t
{
	uint32_t m_rgunPending[ 3 ];
	uint8_t m_iNextPending;
	uint8_t m_cPending;
	bool m_bPrevIsLetter; // no previous character at the start of the text
};

class CCaseMapStep
{
public:
	explicit CCaseMapStep( ECaseMapMode eMode ) : m_eMode( eMode ), m_state{} {}

	bool HasPending() const { return m_state.m_iNextPending < m_state.m_cPending; }
	uint32_t TakePending() { return m_state.m_rgunPending[ m_state.m_iNextPending++ ]; }

	// Maps a decoded code point; the rest of an expansion waits in the state. cursorAfter stands just past
	// the character and is only copied, to look ahead.
	template < typename Cursor >
	uint32_t Map( uint32_t c, const Cursor &cursorAfter )
	{
		switch ( m_eMode )
		{
		case k_ECaseMapSimpleLower:
			return Q_UnicodeToLower( c );
		case k_ECaseMapSimpleUpper:
			return Q_UnicodeToUpper( c );
		case k_ECaseMapFullUpper:
		{
			uint32_t rgun[ 3 ];
			return Queue( rgun, Q_UnicodeToUpperFull( c, rgun ) );
		}
		case k_ECaseMapFullLower:
			break;
		}

		if ( c == k_unCapitalSigma )
			return BIsFinalSigma( cursorAfter ) ? k_unFinalSigma : k_unSmallSigma;
		uint32_t rgun[ 3 ];
		int n = 1;
		rgun[ 0 ] = Q_UnicodeToLower( c );
		if ( c >= 0x100 && rgun[ 0 ] == c )
			n = UnicodeToLowerFull( c, rgun );
		m_state.m_bPrevIsLetter = n > 1 || ( rgun[ 0 ] < 0xFFFF && iswalpha( wint_t( rgun[ 0 ] ) ) );
		return Queue( rgun, n );
	}

private:
	static constexpr uint32_t k_unCapitalSigma = 0x03A3;
	static constexpr uint32_t k_unSmallSigma = 0x03C3;
	static constexpr uint32_t k_unFinalSigma = 0x03C2;
	static constexpr int k_cSigmaLookahead = 5;

	uint32_t Queue( const uint32_t *pun, int n )
	{
		for ( int i = 1; i < n; ++i )
			m_state.m_rgunPending[ i - 1 ] = pun[ i ];
		m_state.m_iNextPending = 0;
		m_state.m_cPending = uint8_t( n - 1 );
		return pun[ 0 ];
	}

	// A capital sigma ends a word when a letter comes before it and no letter or digit follows before
	// white space, the end of the text, or five characters of punctuation.
	template < typename Cursor >
	bool BIsFinalSigma( const Cursor &cursorAfter ) const
	{
		if ( !m_state.m_bPrevIsLetter )
			return false;
		Cursor ahead = cursorAfter;
		for ( int i = 0; i < k_cSigmaLookahead; ++i )
		{
			if ( ahead.AtEnd() )
				return true;
			uint32_t c;
			bool bError;
			ahead.Next( &c, &bError );
			if ( bError )
				return false;
			if ( c < 0xFFFF && iswalnum( wint_t( c ) ) )
				return false;
			if ( c < 0xFFFF && iswspace( wint_t( c ) ) )
				return true;
		}
		return true;
	}

	ECaseMapMode m_eMode;
	CaseMapState_t m_state;
};
