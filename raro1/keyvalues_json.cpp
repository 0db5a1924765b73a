// KeyValues JSON form: the writer of objects and arrays, string literals, and the loader over the JSON
// push parser.
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "raro1/jsonpushparser.h"
#include "raro1/keyvalues.h"
#include "raro1/utlbuffer.h"
#include "strata/strtools.h"
#include "strata/strtools_unicode.h"
#include "zuza0/dbg.h"
#include "zuza0/memalloc.h"

#include "keyvalues_internal.h"

namespace
{
// Handed to the allocator with __LINE__ for both Alloc and Free.
constexpr char k_szKeyValuesJsonFile[] = "raro1/KeyValues";
// The loader's limit: the documents it is meant for nest a few levels.
constexpr int k_nJSONLoadDepth = 19;

// A section whose sub-key names all start with a number (a name "0" for zero) is an array; strictly,
// the largest number must also be the count - 1.
bool IsArraySection( const KeyValues *pNode, int nFlags )
{
	// Without either array flag a section is written as an object, even if its names are 0, 1, 2.
	if ( !( nFlags & ( KeyValues::k_nJSONNumberedArrays | KeyValues::k_nJSONStrictArrays ) ) )
		return false;
	// An empty section does not count as an array, so a loaded [] is saved again as {}.
	if ( pNode->GetDataType() != KeyValues::TYPE_NONE || !pNode->GetFirstSubKey() )
		return false;
	int nCount = 0;
	int nLargest = INT32_MIN;
	for ( const KeyValues *pSub = pNode->GetFirstSubKey(); pSub; pSub = pSub->GetNextKey() )
	{
		const char *pszName = pSub->GetName();
		// strtol reads only the leading number: "12abc" counts as 12. "x" and "" give 0 and fail
		// the comparison with "0" below, which makes the whole section an object.
		const int nNumber = ( int )strtol( pszName, nullptr, 10 );
		if ( nNumber == 0 && strcmp( pszName, "0" ) != 0 )
			return false;
		if ( nNumber > nLargest )
			nLargest = nNumber;
		++nCount;
	}
	// Names 0 and 2 give a largest number of 2 against a count - 1 of 1, so strict mode refuses
	// them. Names 1 and 0 pass, and the elements are then written in list order, not in number
	// order.
	return !( nFlags & KeyValues::k_nJSONStrictArrays ) || nLargest == nCount - 1;
}
} // namespace

// ---------------------------------------------------------------------------------------------
// Writing

void KeyValues::WriteJSONString( CUtlBuffer &buf, const char *pszText, bool bLowercase )
{
	buf.Put( "\"", 1 );
	for ( const char *pch = pszText ? pszText : ""; *pch; ++pch )
	{
		// Read as unsigned so that UTF-8 bytes from 0x80 up are not taken for control characters
		// below 0x20; they go out unchanged instead of being escaped.
		const unsigned char c = ( unsigned char )*pch;
		switch ( c )
		{
		case '\r': buf.Put( "\\r", 2 ); break;
		case '\t': buf.Put( "\\t", 2 ); break;
		case '\n': buf.Put( "\\n", 2 ); break;
		case '"': buf.Put( "\\\"", 2 ); break;
		case '\\': buf.Put( "\\\\", 2 ); break;
		default:
			if ( c < 0x20 )
			{
				char szEscape[ 8 ];
				Q_snprintf( szEscape, sizeof( szEscape ), "\\u%04X", c );
				buf.Put( szEscape, 6 );
			}
			else
			{
				// WriteJSONValue passes false here, so k_nJSONLowercaseNames folds names and
				// leaves string values as they are.
				const char chOut = ( char )( bLowercase ? Q_tolower( c ) : c );
				buf.Put( &chOut, 1 );
			}
			break;
		}
	}
	buf.Put( "\"", 1 );
}

// Writes the bare value; the name, comma and indentation around it come from
// RecursiveSaveToBufferAsJSON. The two call each other for nested sections, and nDepth is the
// depth of the container holding pChild, hence the + 1 for a section.
void KeyValues::WriteJSONValue( const KeyValues *pChild, CUtlBuffer &buf, int nDepth, int nFlags )
{
	char szNumber[ 64 ];
	switch ( pChild->GetDataType() )
	{
	case TYPE_NONE:
		RecursiveSaveToBufferAsJSON( pChild, buf, nDepth + 1, nFlags );
		return;
	case TYPE_STRING:
		WriteJSONString( buf, pChild->StringValue(), false );
		return;
	case TYPE_WSTRING:
	{
		// Converted whole: a long text is not cut.
		const wchar_t *pwszText = pChild->WStringValue();
		// This first call has no output buffer and only yields the size to allocate. A null text
		// or a size below 1 is written as null.
		const int cubUTF8 = pwszText ? Q_UTF32ToUTF8( pwszText, nullptr, 0, k_EUnicodeConvertDefault ) : 0;
		if ( cubUTF8 < 1 )
		{
			KeyValuesPutText( buf, "null" );
			return;
		}
		char *pszUTF8 = static_cast< char * >( g_pMemAllocKestrel()->Alloc( ( size_t )cubUTF8, k_szKeyValuesJsonFile, __LINE__ ) );
		Q_UTF32ToUTF8( pwszText, pszUTF8, cubUTF8, k_EUnicodeConvertDefault );
		WriteJSONString( buf, pszUTF8, false );
		g_pMemAllocKestrel()->Free( pszUTF8, k_szKeyValuesJsonFile, __LINE__ );
		return;
	}
	case TYPE_INT:
		Q_snprintf( szNumber, sizeof( szNumber ), "%d", pChild->m_Value.n );
		KeyValuesPutText( buf, szNumber );
		return;
	case TYPE_FLOAT:
		// JSON has no text for NaN and the infinities.
		if ( !std::isfinite( pChild->m_Value.fl ) )
			KeyValuesPutText( buf, "null" );
		else
		{
			// 18 digits are more than a float needs to be read back exactly. 0.5 prints as 0.5,
			// but 0.1f shows its stored value, 0.100000001490116119.
			Q_snprintf( szNumber, sizeof( szNumber ), "%.18g", ( double )pChild->m_Value.fl );
			KeyValuesPutText( buf, szNumber );
		}
		return;
	case TYPE_UINT64:
		// 64-bit values are quoted because many JSON readers keep numbers as doubles, which are
		// exact only up to 2^53. LoadFromJSON therefore reads them back as strings. With all bits
		// set the text is "-1" by default and "18446744073709551615" with the flag.
		if ( nFlags & k_nJSONUint64Unsigned )
			Q_snprintf( szNumber, sizeof( szNumber ), "\"%llu\"", ( unsigned long long )pChild->m_Value.u64 );
		else
			Q_snprintf( szNumber, sizeof( szNumber ), "\"%lld\"", ( long long )pChild->m_Value.u64 );
		KeyValuesPutText( buf, szNumber );
		return;
	case TYPE_INT64:
		Q_snprintf( szNumber, sizeof( szNumber ), "\"%lld\"", ( long long )pChild->m_Value.i64 );
		KeyValuesPutText( buf, szNumber );
		return;
	case TYPE_COLOR:
		SpewMsg( "KeyValues::RecursiveSaveToBufferAsJSON: TODO, missing code for TYPE_COLOR.\n" );
		break;
	case TYPE_BINARY_STRING:
		AssertMsg( false, "KeyValues::RecursiveSaveToBufferAsJSON: TODO, missing code for saving binary data.\n" );
		break;
	default:
		break;
	}
	// Colours, byte blocks and pointers have no JSON form; null keeps the text valid and an array's
	// positions in place.
	KeyValuesPutText( buf, "null" );
}

// Starts writing at the current position, since the caller has already put the indentation or the
// name. Unless compact, it ends with a newline after the closing bracket, so the comma after a
// nested section stands on a line of its own.
void KeyValues::RecursiveSaveToBufferAsJSON( const KeyValues *pNode, CUtlBuffer &buf, int nDepth, int nFlags )
{
	if ( !pNode )
		return;
	const bool bCompact = ( nFlags & k_nJSONCompact ) != 0;
	const bool bArray = IsArraySection( pNode, nFlags );
	const char *pszClose = bArray ? "]" : "}";
	buf.Put( bArray ? "[" : "{", 1 );

	if ( !bCompact )
		buf.Put( "\n", 1 );
	for ( const KeyValues *pSub = pNode->GetFirstSubKey(); pSub; pSub = pSub->GetNextKey() )
	{
		if ( !bCompact )
			KeyValuesPutTabs( buf, nDepth + 1 );
		if ( !bArray )
		{
			WriteJSONString( buf, pSub->GetName(), ( nFlags & k_nJSONLowercaseNames ) != 0 );
			buf.Put( ": ", 2 );
		}
		WriteJSONValue( pSub, buf, nDepth, nFlags );
		if ( pSub->GetNextKey() )
		{
			buf.Put( ",", 1 );
			if ( !bCompact )
				buf.Put( "\n", 1 );
		}
	}
	if ( !bCompact )
	{
		// The last member ends its line; an empty container is already on a new one.
		if ( pNode->GetFirstSubKey() )
			buf.Put( "\n", 1 );
		KeyValuesPutTabs( buf, nDepth );
	}
	buf.Put( pszClose, 1 );
	if ( !bCompact )
		buf.Put( "\n", 1 );
}

// A null node gives an empty string, not "{}".
CUtlString KeyValues::SaveToJSONString( int nFlags ) const
{
	CUtlString strJSON;
	if ( KeyValuesIsNull( this ) )
		return strJSON;
	CUtlBuffer buf( 0, 0, CUtlBuffer::TEXT_BUFFER );
	RecursiveSaveToBufferAsJSON( this, buf, 0, nFlags );
	// The length comes from TellPut, so the copy does not depend on a terminator in the buffer.
	strJSON.SetDirect( reinterpret_cast< const char * >( buf.Base() ), ( size_t )buf.TellPut() );
	return strJSON;
}

// ---------------------------------------------------------------------------------------------
// Loading

namespace
{
// One open container. pLastKeyAdded lets the next element be linked directly behind the previous
// one. unNextIndex counts named members too: {"":5,"k":6,"":7} yields the names 0, k and 2.
struct JSONLoadEntry_t
{
	KeyValues *pNode;
	KeyValues *pLastKeyAdded;
	uint32_t unNextIndex;
};

// Builds the tree from parser events. vecStack holds the open containers, innermost last, and
// strKey the member name waiting for its value. The nodes are not freed with the context;
// LoadFromJSON returns or deletes them.
struct JSONLoadContext_t
{
	CUtlVector< JSONLoadEntry_t > vecStack;
	CUtlString strKey;
	// Set when a key name cannot be kept: the load is then refused.
	bool bNameRefused = false;

	// The next element of the top container, named by the pending key or by its index.
	KeyValues *AddElement()
	{
		// Needs an open container on the stack.
		JSONLoadEntry_t &top = vecStack[ vecStack.Count() - 1 ];
		char szIndex[ 16 ];
		const char *pszName = strKey.Get();
		// An empty member name looks the same as no name, so it gets an index as well.
		if ( !*pszName )
		{
			Q_snprintf( szIndex, sizeof( szIndex ), "%u", top.unNextIndex );
			pszName = szIndex;
		}
		KeyValues *pElement = top.pLastKeyAdded ? top.pLastKeyAdded->CreatePeerKey( pszName ) : top.pNode->CreateKey( pszName );
		// Symbol 0 means the pool did not take the name. The element stays linked, so deleting the
		// root frees it too.
		if ( pElement->GetKeySymbol() == 0 )
			bNameRefused = true;
		++top.unNextIndex;
		top.pLastKeyAdded = pElement;
		// Otherwise the next array element would take over this name.
		strKey.Clear();
		return pElement;
	}

	static int OnEvent( void *pContext, int nType, const void *pValue )
	{
		JSONLoadContext_t *pThis = static_cast< JSONLoadContext_t * >( pContext );
		switch ( nType )
		{
		case k_EJsonValueArrayBegin:
		case k_EJsonValueObjectBegin:
		{
			KeyValues *pNode;
			if ( pThis->vecStack.Count() == 0 )
			{
				pNode = new KeyValues( pThis->strKey.Get() );
				pThis->strKey.Clear();
			}
			else
				pNode = pThis->AddElement();
			// AddElement has returned by now, so its reference into vecStack is no longer in use
			// if the vector grows here.
			pThis->vecStack.Append( JSONLoadEntry_t{ pNode, nullptr, 0 } );
			break;
		}
		case k_EJsonValueArrayEnd:
		case k_EJsonValueObjectEnd:
			// The root's entry stays after its end event: LoadFromJSON finds the finished tree
			// there and takes a count of exactly 1 as complete.
			if ( pThis->vecStack.Count() > 1 )
				pThis->vecStack.Remove( pThis->vecStack.Count() - 1 );
			break;
		case k_EJsonValueKey:
			pThis->strKey.SetValue( static_cast< const JsonParserText * >( pValue )->pchText );
			break;
		case k_EJsonValueInteger:
		{
			const int64_t nValue = *static_cast< const int64_t * >( pValue );
			// Integers beyond 32 bits are stored as unsigned, negative ones too: -2147483649
			// becomes 18446744071562067967.
			if ( nValue >= INT32_MIN && nValue <= INT32_MAX )
				pThis->AddElement()->SetInt( ( int )nValue );
			else
				pThis->AddElement()->SetUint64( ( uint64_t )nValue );
			break;
		}
		case k_EJsonValueFloat:
			pThis->AddElement()->SetFloat( ( float )*static_cast< const double * >( pValue ) );
			break;
		case k_EJsonValueTrue:
		case k_EJsonValueFalse:
			// Booleans become the integers 1 and 0, and are saved as such.
			pThis->AddElement()->SetInt( nType == k_EJsonValueTrue ? 1 : 0 );
			break;
		case k_EJsonValueNull:
			// A null pointer value stands for JSON null; WriteJSONValue turns it back into null.
			pThis->AddElement()->SetPointer( nullptr );
			break;
		case k_EJsonValueString:
			pThis->AddElement()->SetString( static_cast< const JsonParserText * >( pValue )->pchText );
			break;
		default:
			AssertMsg( false, "false" );
			break;
		}
		// Returning 0 makes the parser fail, which LoadFromJSON sees in bOk.
		return pThis->bNameRefused ? 0 : 1;
	}
};
} // namespace

// The caller owns the returned tree. Bad input of any kind yields null, with the partly built tree
// deleted.
KeyValues *KeyValues::LoadFromJSON( const char *pchText, int cchText )
{
	if ( !pchText || cchText <= 0 )
		return nullptr;
	JSONLoadContext_t context;
	JsonParserConfig config;
	JsonParserInitConfig( &config );
	config.pfnCallback = JSONLoadContext_t::OnEvent;
	config.pContext = &context;
	config.nDepth = k_nJSONLoadDepth;
	config.bAllowComments = 1;
	config.bHandleFloatsManually = 0;

	JsonPushParser *pParser = JsonParserCreate( &config );
	if ( !pParser )
		return nullptr;
	// A member list without its braces reads as one object.
	const bool bWrapped = pchText[ 0 ] == '"';
	// The text "a": 5 is fed as {"a": 5}. The chain stops at the first failure, and JsonParserDone
	// must agree that the input was complete.
	bool bOk = ( !bWrapped || JsonParserFeedChar( pParser, '{' ) ) && JsonParserFeed( pParser, pchText, ( size_t )cchText ) &&
			   ( !bWrapped || JsonParserFeedChar( pParser, '}' ) ) && JsonParserDone( pParser );
	JsonParserDestroy( pParser );

	KeyValues *pRoot = context.vecStack.Count() > 0 ? context.vecStack[ 0 ].pNode : nullptr;
	if ( !bOk || context.vecStack.Count() != 1 )
	{
		if ( pRoot )
			pRoot->Delete();
		return nullptr;
	}
	if ( !bWrapped )
		return pRoot;

	// The single member of a wrapped list is the answer, whatever its type.
	KeyValues *pMember = pRoot->GetFirstSubKey();
	// A braceless list must hold exactly one member: "a":1,"b":2 is refused.
	if ( !pMember || pMember->GetNextKey() )
	{
		pRoot->Delete();
		return nullptr;
	}
	// Detached first, so that deleting the wrapper does not take the answer with it.
	pRoot->RemoveSubKey( pMember );
	pRoot->Delete();
	return pMember;
}

KeyValues *KeyValues::LoadFromJSON( CUtlBuffer &buf )
{
	if ( !buf.IsValid() )
		return nullptr;
	int nStart = buf.TellGet();
	const int nEnd = buf.TellMaxPut();
	const unsigned char *pData = buf.Base();
	// Skipped here because the other overload looks only at the very first character to spot a
	// list without braces. The get position of buf itself is not moved.
	while ( nStart < nEnd && isspace( pData[ nStart ] ) )
		++nStart;
	if ( nStart >= nEnd )
		return nullptr;
	return LoadFromJSON( reinterpret_cast< const char * >( pData ) + nStart, nEnd - nStart );
}
