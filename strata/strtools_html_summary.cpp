// Reduction of HTML to a short plain-text summary that keeps a chosen set of tags.

#include "strata/strtools.h"

#include <cctype>
#include <cstring>
#include <cwctype>
#include <iterator>

#include "raro1/utlbuffer.h"
#include "raro1/utlvector.h"
#include "strata/strtools_unicode.h"

namespace
{

const char *const k_rgpszBasicSelfClosingTags[] = { "br", "img" };

// Whether the tag name at pch is pszName, caselessly and as a whole word.
bool BIsTagName( const char *pch, const char *pszName )
{
	const size_t cch = strlen( pszName );
	return cch > 0 && Q_strnicmp( pch, pszName, cch ) == 0 && !isalnum( ( unsigned char )pch[ cch ] );
}

// Just past the '>' that ends the tag opened at pchTag (a '>' inside quotes does not), or null when the
// text ends first.
const char *TagEnd( const char *pchTag )
{
	char chQuote = 0;
	for ( const char *p = pchTag + 1; *p; ++p )
	{
		if ( chQuote )
		{
			if ( *p == chQuote )
				chQuote = 0;
		}
		else if ( *p == '"' || *p == '\'' )
		{
			chQuote = *p;
		}
		else if ( *p == '>' )
		{
			return p + 1;
		}
	}
	return nullptr;
}

// The bytes of the UTF-8 sequence that a lead byte announces (1 for a byte that leads nothing).
int SequenceLength( unsigned char ch )
{
	return ch >= 0xF0 && ch <= 0xF7 ? 4 : ch >= 0xE0 ? 3 : ch >= 0xC0 ? 2 : 1;
}

class CSummaryWriter
{
public:
	CSummaryWriter( CUtlBuffer &out, const char **ppAllowedTags, int nAllowedTags, const char **ppSelfClosingTags, int nSelfClosingTags )
		: m_out( out ), m_ppAllowedTags( ppAllowedTags ), m_nAllowedTags( ppAllowedTags ? nAllowedTags : 0 ),
		  m_ppSelfClosingTags( ppSelfClosingTags ), m_nSelfClosingTags( ppSelfClosingTags ? nSelfClosingTags : 0 )
	{
		for ( int i = 0; i < m_nAllowedTags; ++i )
			m_bKeepLineFeeds |= m_ppAllowedTags[ i ] && strcmp( m_ppAllowedTags[ i ], "\n" ) == 0;
	}

	int VisibleCount() const { return m_cVisible; }

	// Handles what starts at pch; returns where to go on, or null when the text ends here.
	const char *Step( const char *pch )
	{
		if ( strncmp( pch, "<!--", 4 ) == 0 )
		{
			const char *pchEnd = strstr( pch + 4, "-->" );
			return pchEnd ? pchEnd + 3 : nullptr;
		}
		if ( *pch == '<' )
			return Tag( pch );
		const unsigned char ch = ( unsigned char )*pch;
		if ( ch < 0x80 )
		{
			if ( ch == '\n' && m_bKeepLineFeeds )
				PutVisible( pch, 1, false );
			else if ( isspace( ch ) )
				Space();
			else
				PutVisible( pch, 1, true );
			return pch + 1;
		}
		const int cch = SequenceLength( ch );
		for ( int i = 1; i < cch; ++i )
		{
			if ( pch[ i ] == 0 )
				return nullptr; // cut by the end of the text
		}
		uint32_t c;
		bool bError;
		Q_DecodeUTF8( pch, &c, &bError );
		if ( !bError && iswspace( wint_t( c ) ) )
			Space();
		else
			PutVisible( pch, cch, true );
		return pch + cch;
	}

	void PutEllipsis() { m_out.Put( "...", 3 ); }

	// Closes the tags still open, innermost first, and terminates the text.
	void Finish()
	{
		for ( int i = m_vecOpenTags.Count() - 1; i >= 0; --i )
		{
			const char *pszName = m_ppAllowedTags[ m_vecOpenTags[ i ] ];
			m_out.Put( "</", 2 );
			m_out.Put( pszName, int( strlen( pszName ) ) );
			m_out.Put( ">", 1 );
		}
		m_out.Put( "", 1 );
	}

private:
	const char *Tag( const char *pch )
	{
		const bool bClosing = pch[ 1 ] == '/';
		const char *pchName = pch + ( bClosing ? 2 : 1 );
		if ( m_nAllowedTags > 0 )
		{
			if ( BIsTagName( pchName, "script" ) )
			{
				const char *pchEnd = Q_stristr( pch, "</script>" );
				return pchEnd ? pchEnd + strlen( "</script>" ) : nullptr;
			}
			const int iAllowed = AllowedTag( pchName );
			if ( iAllowed >= 0 )
				return bClosing ? CloseAllowed( pch, iAllowed ) : OpenAllowed( pch, iAllowed );
		}

		const char *pchEnd = TagEnd( pch );
		if ( !bClosing && BIsTagName( pchName, "li" ) )
			Bullet();
		else
			WordBreak();
		return pchEnd;
	}

	int AllowedTag( const char *pchName ) const
	{
		for ( int i = 0; i < m_nAllowedTags; ++i )
		{
			const char *pszTag = m_ppAllowedTags[ i ];
			if ( pszTag && strcmp( pszTag, "\n" ) != 0 && BIsTagName( pchName, pszTag ) )
				return i;
		}
		return -1;
	}

	bool BIsSelfClosing( const char *pszTag ) const
	{
		for ( int i = 0; i < m_nSelfClosingTags; ++i )
		{
			if ( m_ppSelfClosingTags[ i ] && Q_stricmp( m_ppSelfClosingTags[ i ], pszTag ) == 0 )
				return true;
		}
		return false;
	}

	bool BTopIs( const char *pszTag ) const
	{
		return m_vecOpenTags.Count() > 0 && Q_stricmp( m_ppAllowedTags[ m_vecOpenTags[ m_vecOpenTags.Count() - 1 ] ], pszTag ) == 0;
	}

	// An allowed tag without its '>' is dropped with the rest of the text.
	const char *OpenAllowed( const char *pch, int iAllowed )
	{
		const char *pchEnd = TagEnd( pch );
		if ( !pchEnd )
			return nullptr;
		m_out.Put( pch, int( pchEnd - pch ) );
		if ( !BIsSelfClosing( m_ppAllowedTags[ iAllowed ] ) )
			m_vecOpenTags.Append( iAllowed );
		return pchEnd;
	}

	// Paragraphs close implicitly before any other closing tag; a closing tag that does not match the
	// innermost open one is dropped, so the kept tags always nest.
	const char *CloseAllowed( const char *pch, int iAllowed )
	{
		const char *pchEnd = TagEnd( pch );
		if ( !pchEnd )
			return nullptr;
		const char *pszTag = m_ppAllowedTags[ iAllowed ];
		if ( Q_stricmp( pszTag, "p" ) != 0 )
		{
			while ( BTopIs( "p" ) )
				m_vecOpenTags.Remove( m_vecOpenTags.Count() - 1 );
		}
		if ( BTopIs( pszTag ) )
		{
			m_out.Put( pch, int( pchEnd - pch ) );
			m_vecOpenTags.Remove( m_vecOpenTags.Count() - 1 );
		}
		return pchEnd;
	}

	bool BLastIsSpace() const { return !m_bAnyVisible || isspace( ( unsigned char )m_chLast ); }

	void PutVisible( const char *pch, int cch, bool bText )
	{
		m_out.Put( pch, cch );
		m_chLast = pch[ cch - 1 ];
		m_bAnyVisible = true;
		m_bTextSinceBreak |= bText;
		++m_cVisible;
	}

	void PutVisible( char ch ) { PutVisible( &ch, 1, false ); }

	void Space()
	{
		if ( !BLastIsSpace() )
			PutVisible( ' ' );
	}

	// A list item opens with "* "; a separator ends the item before it when no tag did.
	void Bullet()
	{
		if ( m_bBulletOpen )
			PutVisible( ';' );
		if ( !BLastIsSpace() )
			PutVisible( ' ' );
		PutVisible( '*' );
		PutVisible( ' ' );
		m_bBulletOpen = true;
		m_bTextSinceBreak = false;
	}

	// A dropped tag separates words; after the text of a list item it also ends the item.
	void WordBreak()
	{
		if ( !m_bTextSinceBreak )
			return;
		if ( m_bBulletOpen && m_chLast != '.' && m_chLast != '?' && m_chLast != '!' )
			PutVisible( ';' );
		m_bBulletOpen = false;
		Space();
		m_bTextSinceBreak = false;
	}

	CUtlBuffer &m_out;
	const char **m_ppAllowedTags;
	int m_nAllowedTags;
	const char **m_ppSelfClosingTags;
	int m_nSelfClosingTags;
	bool m_bKeepLineFeeds = false;
	CUtlVector< int, CUtlMemory< int > > m_vecOpenTags; // indices into the allowed tags
	int m_cVisible = 0;
	char m_chLast = 0;
	bool m_bAnyVisible = false;
	bool m_bTextSinceBreak = false;
	bool m_bBulletOpen = false;
};

} // namespace

void Q_HTMLToSummaryText( CUtlBuffer &out, const char *pHTML, const char **ppAllowedTags, int nAllowedTags, const char **ppSelfClosingTags,
	int nSelfClosingTags, int nMaxChars )
{
	CSummaryWriter writer( out, ppAllowedTags, nAllowedTags, ppSelfClosingTags, nSelfClosingTags );
	const char *pch = pHTML ? pHTML : "";
	// The count is tested after each step, so tags before the first visible character are kept even when
	// nothing visible fits, and a text that ends exactly at the limit still gets its "...".
	bool bCut = false;
	while ( pch && *pch && !bCut )
	{
		pch = writer.Step( pch );
		bCut = writer.VisibleCount() >= nMaxChars;
	}
	if ( bCut || writer.VisibleCount() >= nMaxChars )
		writer.PutEllipsis();
	writer.Finish();
}

void Q_HTMLToSummaryTextBasic( CUtlBuffer &out, const char *pHTML, const char **ppAllowedTags, int nAllowedTags, int nMaxChars )
{
	Q_HTMLToSummaryText( out, pHTML, ppAllowedTags, nAllowedTags, const_cast< const char ** >( k_rgpszBasicSelfClosingTags ),
		int( std::size( k_rgpszBasicSelfClosingTags ) ), nMaxChars );
}
