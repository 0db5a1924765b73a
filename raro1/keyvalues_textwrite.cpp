// KeyValues text writer and the entry points that render a tree as text.
#include <cstdio>
#include <cstring>

#include "raro1/keyvalues.h"
#include "raro1/utlbuffer.h"
#include "strata/strtools.h"
#include "strata/strtools_unicode.h"
#include "zuza0/dbg.h"
#include "zuza0/memalloc.h"
#include "zuza0/platform.h"

#include "keyvalues_internal.h"

namespace
{
constexpr char k_szKeyValuesTextWriteFile[] = "raro1/KeyValues";
// Longest text escaped on the stack: 1023 characters can double to 2046, plus one spare byte.
constexpr size_t k_cchStackEscape = 1023;

} // namespace

void KeyValues::WriteEscapedString( CUtlBuffer &buf, const char *pszText, bool bLowercase ) const
{
	// Escaping follows this node's own setting. With escapes on, a\b is written as a\\b; with them
	// off, the backslash goes out as it is. A quote gains a backslash in both cases.
	const bool bEscapeBackslash = UsesEscapeSequences();
	const size_t cchText = strlen( pszText );
	// At worst every character gains a backslash.
	char szStack[ 2 * k_cchStackEscape + 1 ];
	char *pszOut = cchText <= k_cchStackEscape ? szStack : static_cast< char * >( g_pMemAllocKestrel()->Alloc( 2 * cchText + 1, k_szKeyValuesTextWriteFile, __LINE__ ) );
	size_t n = 0;
	for ( const char *pch = pszText; *pch; ++pch )
	{
		char c = *pch;
		if ( c == '"' || ( c == '\\' && bEscapeBackslash ) )
			pszOut[ n++ ] = '\\';
		// Only ASCII letters change, so the bytes of multi-byte UTF-8 characters pass through
		// intact.
		if ( bLowercase && c >= 'A' && c <= 'Z' )
			c = ( char )( c - 'A' + 'a' );
		pszOut[ n++ ] = c;
	}
	if ( n > 0 )
		buf.Put( pszOut, ( int )n );
	if ( pszOut != szStack )
		g_pMemAllocKestrel()->Free( pszOut, k_szKeyValuesTextWriteFile, __LINE__ );
}

void KeyValues::WriteValueLine( CUtlBuffer &buf, const KeyValues *pChild, int nIndentLevel, int nFlags ) const
{
	// Called on the section, with pChild as the entry, so the section's escape setting governs the
	// line. A value with no text to write leaves the whole line out, which is why the early
	// returns come before any output.
	const bool bLowercase = ( nFlags & k_nSaveLowercaseNames ) != 0;
	char szNumber[ 64 ];
	const char *pszValue = nullptr;
	bool bRawName = false;
	char *pszConverted = nullptr;

	switch ( pChild->GetDataType() )
	{
	case TYPE_STRING:
		if ( pChild->IsHeapText() && !pChild->m_Value.heap.pData )
			return;
		pszValue = pChild->StringValue();
		break;
	case TYPE_INT:
		Q_snprintf( szNumber, sizeof( szNumber ), "%d", pChild->m_Value.n );
		pszValue = szNumber;
		break;
	case TYPE_FLOAT:
		// Eighteen digits are enough to read back the same float: 0.1 is written as
		// 0.100000001490116119. A whole 2.0 is written as 2, which the reader stores as an
		// integer.
		Q_snprintf( szNumber, sizeof( szNumber ), "%.18g", ( double )pChild->m_Value.fl );
		pszValue = szNumber;
		break;
	case TYPE_UINT64:
		// Without the flag the top bit is written as a sign: 18446744073709551615 becomes -1. The
		// reader stores that as an integer, and GetUint64 extends its sign back to the same 64
		// bits.
		if ( nFlags & k_nSaveUint64Unsigned )
			Q_snprintf( szNumber, sizeof( szNumber ), "%llu", ( unsigned long long )pChild->m_Value.u64 );
		else
			Q_snprintf( szNumber, sizeof( szNumber ), "%lld", ( long long )pChild->m_Value.u64 );
		pszValue = szNumber;
		break;
	case TYPE_INT64:
		Q_snprintf( szNumber, sizeof( szNumber ), "%lld", ( long long )pChild->m_Value.i64 );
		pszValue = szNumber;
		break;
	case TYPE_BINARY_STRING:
	{
		// Two hex digits for each byte and a terminator: 3 bytes need 7.
		const int cubHex = ( int )pChild->m_Value.binary.unLength * 2 + 1;
		pszConverted = static_cast< char * >( g_pMemAllocKestrel()->Alloc( cubHex, k_szKeyValuesTextWriteFile, __LINE__ ) );
		Q_binarytohex( pChild->m_Value.binary.pBlock, ( int )pChild->m_Value.binary.unLength, pszConverted, cubHex );
		pszValue = pszConverted;
		break;
	}
	case TYPE_WSTRING:
	{
		if ( pChild->IsHeapText() && !pChild->m_Value.heap.pData )
			return;
		// The first call only measures. Its count includes the terminator, so 1 or less means
		// there is no text to write.
		const int cubNeeded = Q_UTF32ToUTF8( pChild->WStringValue(), nullptr, 0, k_EUnicodeConvertDefault );
		if ( cubNeeded <= 1 )
			return;
		pszConverted = static_cast< char * >( g_pMemAllocKestrel()->Alloc( cubNeeded, k_szKeyValuesTextWriteFile, __LINE__ ) );
		if ( Q_UTF32ToUTF8( pChild->WStringValue(), pszConverted, cubNeeded, k_EUnicodeConvertDefault ) <= 1 )
		{
			g_pMemAllocKestrel()->Free( pszConverted, k_szKeyValuesTextWriteFile, __LINE__ );
			return;
		}
		pszValue = pszConverted;
		bRawName = true;
		break;
	}
	case TYPE_COLOR:
		SpewMsg( "KeyValues::RecursiveSaveToFile: TODO, missing code for TYPE_COLOR.\n" );
		return;
	default:
		return;
	}

	// Values sit one tab deeper than the section's braces; a negative level leaves the tabs out.
	if ( nIndentLevel >= 0 )
		KeyValuesPutTabs( buf, nIndentLevel + 1 );
	buf.Put( "\"", 1 );
	if ( bRawName )
		KeyValuesPutText( buf, pChild->GetName() );
	else
		WriteEscapedString( buf, pChild->GetName(), bLowercase );
	buf.Put( "\"\t\t\"", 4 );
	WriteEscapedString( buf, pszValue, false );
	buf.Put( "\"\n", 2 );
	// Only the hex and wide cases own a buffer; the others point into the node or at szNumber.
	if ( pszConverted )
		g_pMemAllocKestrel()->Free( pszConverted, k_szKeyValuesTextWriteFile, __LINE__ );
}

void KeyValues::RecursiveSaveToFile( CUtlBuffer &buf, int nIndentLevel, int nFlags )
{
	if ( KeyValuesIsNull( this ) )
		return;
	const bool bLowercase = ( nFlags & k_nSaveLowercaseNames ) != 0;
	KeyValuesPutTabs( buf, nIndentLevel );
	buf.Put( "\"", 1 );
	WriteEscapedString( buf, GetName(), bLowercase );
	buf.Put( "\"\n", 2 );
	KeyValuesPutTabs( buf, nIndentLevel );
	buf.Put( "{\n", 2 );

	for ( KeyValues *pChild = GetFirstSubKey(); pChild; pChild = pChild->m_pPeer )
	{
		// The reader refuses an empty name inside a section, and the keys after it would come back
		// outside it: an unnamed sub-key is left out.
		if ( pChild->GetKeySymbol() == 0 )
			continue;
		// A sub-key without a value is a section, so an empty one is still written, as a pair of
		// braces.
		if ( pChild->GetDataType() == TYPE_NONE )
			pChild->RecursiveSaveToFile( buf, nIndentLevel + 1, nFlags );
		else
			WriteValueLine( buf, pChild, nIndentLevel, nFlags );
	}

	KeyValuesPutTabs( buf, nIndentLevel );
	buf.Put( "}\n", 2 );
}

bool KeyValues::SaveToBuffer( CUtlBuffer &buf, bool bWriteAllPeers, int nFlags )
{
	if ( KeyValuesIsNull( this ) )
		return false;
	for ( KeyValues *pNode = this; pNode; pNode = bWriteAllPeers ? pNode->m_pPeer : nullptr )
		pNode->RecursiveSaveToFile( buf, 0, nFlags );
	return buf.IsValid();
}

bool KeyValues::SaveToString( CUtlString *pOut, bool bWriteAllPeers, int nFlags )
{
	if ( !pOut )
		return false;
	// Cleared before the later checks, so on failure the caller is left with empty text and not
	// with old text.
	pOut->Clear();
	if ( KeyValuesIsNull( this ) )
		return false;
	CUtlBuffer buf( 0, 0, CUtlBuffer::TEXT_BUFFER );
	if ( !SaveToBuffer( buf, bWriteAllPeers, nFlags ) )
		return false;
	pOut->SetDirect( reinterpret_cast< const char * >( buf.Base() ), ( size_t )buf.TellPut() );
	return true;
}

CUtlString KeyValues::ToStringWithEscapes( int nFlags )
{
	CUtlString strText;
	if ( KeyValuesIsNull( this ) )
		return strText;
	// The setting stays on afterwards, so later saves and reads through this node use escapes too.
	SetUsesEscapeSequences( true );
	SaveToString( &strText, false, nFlags );
	return strText;
}

void KeyValues::DumpToSpew( bool bWriteAllPeers, bool bUseSpew )
{
	CUtlString strText;
	if ( !KeyValuesIsNull( this ) )
		SaveToString( &strText, bWriteAllPeers, 0 );
	const char *pszText = strText.IsEmpty() ? "<empty>\n" : strText.Get();
	// The text goes through %s because a percent sign in it would otherwise be taken for a format.
	if ( bUseSpew )
		SpewMsg( "%s", pszText );
	else
		Plat_StderrPuts( pszText );
}

void KeyValues::DumpToStderr()
{
	DumpToSpew( false, false );
}
