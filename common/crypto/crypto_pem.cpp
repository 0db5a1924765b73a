// Locating the body of PEM-style armoured text.
#include "common/crypto/crypto.h"

#include <cctype>
#include <cstring>

#include "strata/strtools.h"

namespace
{
// A cursor over at most cch bytes that reads NUL at and beyond the end, so no scan can pass it.
class CBoundedText
{
public:
	CBoundedText( const char *pch, uint32_t cch ) : m_pch( pch ), m_cch( cch ) {}

	char At( uint32_t i ) const { return i < m_cch ? m_pch[ i ] : '\0'; }
	char Cur() const { return At( m_i ); }
	uint32_t Pos() const { return m_i; }
	const char *Ptr() const { return m_pch + m_i; }

	void SkipRun( char ch )
	{
		while ( Cur() == ch )
			++m_i;
	}
	void SkipBlanks()
	{
		while ( Cur() == ' ' || Cur() == '\t' )
			++m_i;
	}
	void SkipWhitespace()
	{
		while ( Cur() != '\0' && isspace( ( unsigned char )Cur() ) )
			++m_i;
	}
	// The caseless keyword followed by at least one more character.
	bool BConsumeKeyword( const char *pszKeyword )
	{
		const uint32_t cch = uint32_t( strlen( pszKeyword ) );
		for ( uint32_t i = 0; i < cch; ++i )
		{
			if ( Q_tolower( ( unsigned char )At( m_i + i ) ) != Q_tolower( ( unsigned char )pszKeyword[ i ] ) )
				return false;
		}
		if ( At( m_i + cch ) == '\0' )
			return false;
		m_i += cch;
		return true;
	}
	// The label up to the next '-' (no line end before it), matched against the expected label.
	bool BConsumeLabel( const char *pszExpected )
	{
		const uint32_t iStart = m_i;
		while ( Cur() != '-' )
		{
			if ( Cur() == '\0' || Cur() == '\r' || Cur() == '\n' )
				return false;
			++m_i;
		}
		if ( pszExpected == nullptr )
			return true;
		const uint32_t cchExpected = uint32_t( strlen( pszExpected ) );
		return m_i - iStart >= cchExpected && Q_strnicmp( m_pch + iStart, pszExpected, cchExpected ) == 0;
	}
	// Moves to the next '-'; false when the text ends first.
	bool BFindDash()
	{
		while ( Cur() != '-' )
		{
			if ( Cur() == '\0' )
				return false;
			++m_i;
		}
		return true;
	}

private:
	const char *m_pch;
	uint32_t m_cch;
	uint32_t m_i = 0;
};
} // namespace

const char *CCrypto::LocatePEMData( const char *pchText, uint32_t *pcchText, const char *pszExpectedLabel )
{
	if ( pchText == nullptr || pcchText == nullptr || *pcchText == 0 )
		return nullptr;
	CBoundedText text( pchText, *pcchText );

	text.SkipWhitespace();
	if ( text.Cur() != '-' )
		return nullptr;
	text.SkipRun( '-' );
	text.SkipBlanks();
	if ( !text.BConsumeKeyword( "BEGIN" ) )
		return nullptr;
	text.SkipBlanks();
	if ( !text.BConsumeLabel( pszExpectedLabel ) )
		return nullptr;
	text.SkipRun( '-' );
	text.SkipWhitespace();

	const char *pchBody = text.Ptr();
	const uint32_t iBody = text.Pos();
	if ( !text.BFindDash() )
		return nullptr;
	const uint32_t cchBody = text.Pos() - iBody;

	text.SkipRun( '-' );
	text.SkipBlanks();
	if ( !text.BConsumeKeyword( "END" ) )
		return nullptr;
	text.SkipBlanks();
	if ( !text.BConsumeLabel( pszExpectedLabel ) )
		return nullptr;
	text.SkipRun( '-' );

	*pcchText = cchBody;
	return pchBody;
}
