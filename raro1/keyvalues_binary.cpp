// KeyValues binary form: the writer, the reader and the read over a caller's bytes.
#include <atomic>
#include <climits>
#include <cstring>
#include <optional>

#include "raro1/keyvalues.h"
#include "raro1/utlbuffer.h"
#include "strata/strtools.h"
#include "strata/strtools_unicode.h"
#include "zuza0/dbg.h"
#include "zuza0/memalloc.h"
#include "zuza0/qprof.h"

#include "keyvalues_internal.h"

namespace
{
constexpr char k_szKeyValuesBinaryFile[] = "raro1/KeyValues";
// Depth 100 is still read and 101 refused. The outermost list has depth 0 and an empty section
// never recurses, so 101 nested sections with the innermost empty pass, and 102 fail.
constexpr int k_nMaxStackDepth = 100;
// From this depth on a name must not be empty.
constexpr int k_nNamedDepth = 99;
constexpr size_t k_cubLowercaseName = 1024;

// The default serves byte blocks, the one type IsNodeType lets through that has no case here.
const char *ReadScopeName( KeyValues::types_t eType )
{
	switch ( eType )
	{
	case KeyValues::TYPE_NONE: return "KeyValues::ReadAsBinary - TYPE_NONE";
	case KeyValues::TYPE_STRING: return "KeyValues::ReadAsBinary - TYPE_STRING";
	case KeyValues::TYPE_WSTRING: return "KeyValues::ReadAsBinary - TYPE_WSTRING";
	case KeyValues::TYPE_INT: return "KeyValues::ReadAsBinary - TYPE_INT";
	case KeyValues::TYPE_UINT64: return "KeyValues::ReadAsBinary - TYPE_UINT64";
	case KeyValues::TYPE_INT64: return "KeyValues::ReadAsBinary - TYPE_INT64";
	case KeyValues::TYPE_FLOAT: return "KeyValues::ReadAsBinary - TYPE_FLOAT";
	case KeyValues::TYPE_COLOR: return "KeyValues::ReadAsBinary - TYPE_COLOR";
	case KeyValues::TYPE_PTR: return "KeyValues::ReadAsBinary - TYPE_PTR";
	default: return "KeyValues::ReadAsBinary - TYPE_BINARY_STRING";
	}
}

// The end marker is 8 and a byte block is 9, so the range test alone would refuse valid types
// above the marker. The marker itself is no node type.
bool IsNodeType( uint8_t unType )
{
	return unType < KeyValues::TYPE_NUMTYPES || unType == KeyValues::TYPE_BINARY_STRING || unType == KeyValues::TYPE_INT64;
}

// Clamped at 0 so that the cast to unsigned in the byte block check cannot turn a negative count
// into a huge one.
int BytesLeft( const CUtlBuffer &buf )
{
	const int n = buf.GetBytesRemaining();
	return n > 0 ? n : 0;
}
} // namespace

// ---------------------------------------------------------------------------------------------
// Writing

bool KeyValues::WriteAsBinary( CUtlBuffer &buf, bool bWriteAllPeers, bool bSymbolsAsIntegers, bool bLowercaseNames, KeyValuesSymbolMap_t *pSymbolMap,
	int nDepth ) const
{
	if ( KeyValuesIsNull( this ) )
		return false;
	// Held in an optional so that nested calls open no scope, while the outermost one lasts until
	// the function returns.
	std::optional< CQProfScope > scope;
	if ( nDepth == 0 )
		scope.emplace( "KeyValues::WriteAsBinary", k_nBudgetGroupRaro1 );
	// Only the outermost call reports: a section's nested write would otherwise repeat an overflow
	// once per level, and every later section would report the buffer it left failed.
	const bool bReport = nDepth == 0;
	if ( buf.IsText() )
	{
		AssertMsg( !bReport, "KeyValues::WriteAsBinary() called with a text buffer\n" );
		return false;
	}
	if ( !buf.IsValid() )
	{
		AssertMsg( !bReport, "KeyValues::WriteAsBinary() called with an invalid buffer\n" );
		return false;
	}

	bool bResult = true;
	// Without bWriteAllPeers just this node is written. Sections pass true for their children, so
	// a subtree is complete either way.
	for ( const KeyValues *pNode = this; pNode; pNode = bWriteAllPeers ? pNode->m_pPeer : nullptr )
	{
		// A record is a type byte, a name and a value. An int node "a" holding 5 becomes 2, 'a',
		// 0, 5, 0, 0, 0, and the closing 8 follows the last record.
		buf.PutUnsignedChar( ( uint8_t )pNode->GetDataType() );
		const HKeySymbol hKeyName = pNode->GetKeySymbol();
		if ( pSymbolMap )
		{
			// A symbol map takes precedence over the other name modes. Names are numbered from 0
			// in order of first appearance, so a reader needs a table whose entry n is the symbol
			// numbered n here.
			int nIndex = pSymbolMap->Find( hKeyName );
			if ( !pSymbolMap->IsValidIndex( nIndex ) )
				nIndex = pSymbolMap->Insert( hKeyName, pSymbolMap->Count() );
			buf.PutInt( pSymbolMap->Element( nIndex ) );
		}
		else if ( bSymbolsAsIntegers )
			buf.PutInt( ( int32_t )hKeyName );
		else if ( bLowercaseNames )
		{
			char szName[ k_cubLowercaseName ];
			// Q_strlower works in place, so it gets a copy and the node's own name keeps its case.
			Q_strncpy( szName, pNode->GetName(), sizeof( szName ) );
			buf.PutString( Q_strlower( szName ) );
		}
		else
			buf.PutString( pNode->GetName() );
		pNode->WriteBinaryValue( buf, bSymbolsAsIntegers, bLowercaseNames, pSymbolMap, nDepth, &bResult );
	}
	// Written even after a single node, because the reader fails a list that has no marker.
	buf.PutUnsignedChar( TYPE_NUMTYPES );

	if ( !buf.IsValid() )
		AssertMsg( !bReport, "KeyValues::WriteAsBinary() overflowed buffer (%d bytes)\n", buf.TellPut() );
	// Nothing is rewound on failure: what was put before it stays in the buffer.
	return bResult && buf.IsValid();
}

// Only a section reports through pbResult. The other types rely on the buffer's own state, which
// WriteAsBinary checks once its list is done.
void KeyValues::WriteBinaryValue( CUtlBuffer &buf, bool bSymbolsAsIntegers, bool bLowercaseNames, KeyValuesSymbolMap_t *pSymbolMap, int nDepth,
	bool *pbResult ) const
{
	switch ( GetDataType() )
	{
	case TYPE_NONE:
		// The nested call stands left of &&, so it runs even after an earlier failure. An empty
		// section "e" on its own gives 0, 'e', 0, 8, 8: one marker for the section, one for the
		// list around it.
		if ( m_Value.section.pSub )
			*pbResult = m_Value.section.pSub->WriteAsBinary( buf, true, bSymbolsAsIntegers, bLowercaseNames, pSymbolMap, nDepth + 1 ) && *pbResult;
		else
			buf.PutUnsignedChar( TYPE_NUMTYPES );
		break;
	case TYPE_STRING:
	{
		const char *pszText = StringValue();
		buf.PutString( pszText ? pszText : "" );
		break;
	}
	case TYPE_INT:
		buf.PutInt( m_Value.n );
		break;
	case TYPE_FLOAT:
		buf.PutFloat( m_Value.fl );
		break;
	case TYPE_PTR:
		// Widened to 64 bits, so the record has the same size whatever the pointer size.
		buf.PutUint64( ( uint64_t )( uintptr_t )m_Value.p );
		break;
	case TYPE_WSTRING:
	{
		const wchar_t *pwszText = WStringValue();
		if ( !pwszText || !*pwszText )
		{
			// The count includes the terminator, so empty text is one zero unit.
			buf.PutInt( 1 );
			buf.PutUnsignedShort( 0 );
			break;
		}
		// The call without an output block gives the size in bytes, terminator included. For "abc"
		// that is 8, written as a count of 4.
		const int cubUTF16 = Q_UTF32ToUTF16( pwszText, nullptr, 0, k_EUnicodeConvertDefault );
		uchar16 *pUTF16 = static_cast< uchar16 * >( g_pMemAllocKestrel()->Alloc( ( size_t )cubUTF16, k_szKeyValuesBinaryFile, __LINE__ ) );
		Q_UTF32ToUTF16( pwszText, pUTF16, cubUTF16, k_EUnicodeConvertDefault );
		buf.PutInt( cubUTF16 / ( int )sizeof( uchar16 ) );
		buf.Put( pUTF16, cubUTF16 );
		g_pMemAllocKestrel()->Free( pUTF16, k_szKeyValuesBinaryFile, __LINE__ );
		break;
	}
	case TYPE_COLOR:
		for ( uint8_t unComponent : m_Value.rgba )
			buf.PutUnsignedChar( unComponent );
		break;
	case TYPE_UINT64:
		buf.PutUint64( m_Value.u64 );
		break;
	case TYPE_BINARY_STRING:
		// The length goes first because a block may contain zero bytes.
		buf.PutInt( ( int32_t )m_Value.binary.unLength );
		if ( m_Value.binary.unLength )
			buf.Put( m_Value.binary.pBlock, ( int )m_Value.binary.unLength );
		break;
	case TYPE_INT64:
		buf.PutInt64( m_Value.i64 );
		break;
	default:
		break;
	}
}

// ---------------------------------------------------------------------------------------------
// Reading

bool KeyValues::ReadAsBinary( CUtlBuffer &buf, int nStackDepth, bool bSymbolsAsIntegers, const CUtlVector< HKeySymbol > *pSymbolTable )
{
	if ( KeyValuesIsNull( this ) )
		return false;
	std::optional< CQProfScope > scope;
	if ( nStackDepth == 0 )
		scope.emplace( "KeyValues::ReadAsBinary", k_nBudgetGroupRaro1 );
	// Tested before anything is released, so a text or failed buffer leaves the node as it was.
	// Past this point the old content is gone, even if the read fails.
	if ( buf.IsText() || !buf.IsValid() )
		return false;

	// The heap bit lives in m_unNameWord, so the value must be released before that word is
	// cleared.
	ReleaseValue();
	if ( m_pPeer )
		m_pPeer->Delete();
	m_pPeer = nullptr;
	m_Value = Value_t{};
	m_unNameWord = 0;

	if ( BytesLeft( buf ) == 0 )
		return false;
	if ( nStackDepth > k_nMaxStackDepth )
	{
		// exchange returns the former value, so one call in the whole process reports, even with
		// several threads reading.
		static std::atomic< bool > s_bReported{ false };
		if ( !s_bReported.exchange( true ) )
			AssertMsg( false, "KeyValues::ReadAsBinary() stack depth > 100" );
		return false;
	}

	uint8_t unType = buf.GetUnsignedChar();
	// An end marker in first place fails too. ReadBinaryValue consumes the marker of an empty
	// section itself and does not come here for it.
	if ( !IsNodeType( unType ) )
		return false;
	KeyValues *pCurrent = this;
	for ( ;; )
	{
		// Set before the value is read, since ReadBinaryValue picks its case from the node's type.
		pCurrent->SetDataType( ( types_t )unType );
		if ( !pCurrent->ReadBinaryName( buf, nStackDepth, bSymbolsAsIntegers, pSymbolTable ) )
			return false;
		if ( !pCurrent->ReadBinaryValue( buf, nStackDepth, bSymbolsAsIntegers, pSymbolTable ) )
			return false;
		// A list must end with its marker.
		if ( !buf.IsValid() || BytesLeft( buf ) == 0 )
			return false;
		unType = buf.GetUnsignedChar();
		if ( unType == TYPE_NUMTYPES )
			return buf.IsValid();
		// A type byte with nothing behind it fails before a peer is made, so no blank node is
		// added.
		if ( !IsNodeType( unType ) || BytesLeft( buf ) == 0 )
			return false;
		KeyValues *pNext = new KeyValues( HKeySymbol( 0 ) );
		// Linked before it is filled: when a later record fails, the nodes read so far stay in the
		// list and are owned by it.
		pCurrent->m_pPeer = pNext;
		pCurrent = pNext;
	}
}

bool KeyValues::ReadBinaryName( CUtlBuffer &buf, int nStackDepth, bool bSymbolsAsIntegers, const CUtlVector< HKeySymbol > *pSymbolTable )
{
	CQProfScope scope( "KeyValues::ReadAsBinary - Set name", k_nBudgetGroupRaro1 );
	if ( pSymbolTable )
	{
		const int32_t nIndex = buf.GetInt();
		// A table of 4 symbols accepts 0 to 3.
		if ( !buf.IsValid() || nIndex < 0 || nIndex >= pSymbolTable->Count() )
			return false;
		SetKeySymbol( ( *pSymbolTable )[ nIndex ] );
		return true;
	}
	if ( bSymbolsAsIntegers )
	{
		const HKeySymbol hKeyName = ( HKeySymbol )buf.GetInt();
		if ( !buf.IsValid() )
			return false;
		SetKeySymbol( hKeyName );
		return true;
	}
	const char *pszName = buf.GetStringFast();
	// The rule on empty names covers names stored as text only, as the table and symbol modes have
	// returned by now.
	if ( !pszName || ( nStackDepth >= k_nNamedDepth && !*pszName ) )
		return false;
	const HKeySymbol hKeyName = KeyValuesSymbolForName( pszName );
	// A name the pool refuses (over its length limit) would come back unnamed: the read fails instead.
	if ( *pszName && hKeyName == 0 )
		return false;
	SetKeySymbol( hKeyName );
	return true;
}

// Empty values return true without touching m_Value, so the node must arrive with a cleared one.
bool KeyValues::ReadBinaryValue( CUtlBuffer &buf, int nStackDepth, bool bSymbolsAsIntegers, const CUtlVector< HKeySymbol > *pSymbolTable )
{
	const types_t eType = GetDataType();
	CQProfScope scope( ReadScopeName( eType ), k_nBudgetGroupRaro1 );
	switch ( eType )
	{
	case TYPE_NONE:
	{
		// An empty section is its end marker alone.
		const uint8_t *pFirst = static_cast< const uint8_t * >( buf.PeekGet( 1 ) );
		if ( pFirst && *pFirst == TYPE_NUMTYPES )
		{
			buf.GetUnsignedChar();
			return true;
		}
		// A failed sub-list is dropped and fails the whole read: what follows it cannot be trusted.
		KeyValues *pSub = new KeyValues( HKeySymbol( 0 ) );
		if ( pSub->ReadAsBinary( buf, nStackDepth + 1, bSymbolsAsIntegers, pSymbolTable ) )
		{
			// Attached only after a full read, so a section that fails is left empty.
			m_Value.section.pSub = pSub;
			return true;
		}
		pSub->Delete();
		return false;
	}
	case TYPE_STRING:
	{
		// The length counts the terminator: 15 characters need 16 bytes and stay inline, 16
		// characters go to the heap.
		const int cubText = buf.PeekStringLength();
		if ( cubText <= 0 )
			return true;
		const bool bHeap = cubText > k_cubInlineString;
		char *pszText = bHeap ? static_cast< char * >( g_pMemAllocKestrel()->Alloc( ( size_t )cubText, k_szKeyValuesBinaryFile, __LINE__ ) ) : m_Value.sz;
		// Text cut off by the end of the data has no terminator: the value stays "".
		if ( !buf.Get( pszText, cubText ) )
		{
			if ( bHeap )
				g_pMemAllocKestrel()->Free( pszText, k_szKeyValuesBinaryFile, __LINE__ );
			m_Value = Value_t{};
			return false;
		}
		pszText[ cubText - 1 ] = '\0';
		if ( bHeap )
		{
			m_Value.heap.pData = pszText;
			// The bit marks the value as owning an allocated block, so it is set only once the
			// read has succeeded.
			m_unNameWord |= k_unHeapBit;
		}
		return true;
	}
	case TYPE_INT:
		m_Value.n = buf.GetInt();
		return true;
	case TYPE_FLOAT:
		m_Value.fl = buf.GetFloat();
		return true;
	case TYPE_PTR:
		// The eight bytes are consumed to reach the next record, but a stored address means
		// nothing to the reader.
		buf.GetUint64();
		m_Value.p = nullptr;
		return true;
	case TYPE_UINT64:
		m_Value.u64 = buf.GetUint64();
		return true;
	case TYPE_INT64:
		m_Value.i64 = buf.GetInt64();
		return true;
	case TYPE_COLOR:
		for ( uint8_t &unComponent : m_Value.rgba )
			unComponent = buf.GetUnsignedChar();
		return true;
	case TYPE_WSTRING:
	{
		const int32_t nUnits = buf.GetInt();
		if ( !buf.IsValid() )
			return false;
		if ( nUnits <= 0 )
			return true;
		// Checked in 64 bits before anything is allocated: the count comes from the data.
		const int64_t cubUnits = 2 * ( int64_t )nUnits;
		if ( cubUnits > BytesLeft( buf ) )
			return false;
		// One unit more than the data holds, so the text is terminated even if its last unit is
		// not zero.
		uchar16 *pUTF16 = static_cast< uchar16 * >( g_pMemAllocKestrel()->Alloc( ( size_t )cubUnits + sizeof( uchar16 ), k_szKeyValuesBinaryFile, __LINE__ ) );
		if ( !buf.Get( pUTF16, ( int )cubUnits ) )
		{
			g_pMemAllocKestrel()->Free( pUTF16, k_szKeyValuesBinaryFile, __LINE__ );
			return false;
		}
		pUTF16[ nUnits ] = 0;
		const int cubUTF32 = Q_UTF16ToUTF32( pUTF16, nullptr, 0, k_EUnicodeConvertDefault );
		wchar_t *pwszText = static_cast< wchar_t * >( g_pMemAllocKestrel()->Alloc( ( size_t )cubUTF32, k_szKeyValuesBinaryFile, __LINE__ ) );
		Q_UTF16ToUTF32( pUTF16, pwszText, cubUTF32, k_EUnicodeConvertDefault );
		g_pMemAllocKestrel()->Free( pUTF16, k_szKeyValuesBinaryFile, __LINE__ );
		// Wide text is put on the heap whatever its length, unlike narrow text.
		m_Value.heap.pData = pwszText;
		m_unNameWord |= k_unHeapBit;
		return true;
	}
	case TYPE_BINARY_STRING:
	{
		// Read as unsigned, so a stored -1 becomes 4294967295 and fails the check against the
		// bytes left.
		const uint32_t cubData = ( uint32_t )buf.GetInt();
		if ( !buf.IsValid() )
			return false;
		if ( cubData == 0 )
			return true;
		if ( cubData > ( uint32_t )BytesLeft( buf ) )
			return false;
		// The extra byte holds a zero after the data and is not counted in unLength. This block
		// comes from new[], not from the allocator used for text.
		unsigned char *pBlock = new unsigned char[ ( size_t )cubData + 1 ];
		if ( !buf.Get( pBlock, ( int )cubData ) )
		{
			delete[] pBlock;
			return false;
		}
		pBlock[ cubData ] = 0;
		m_Value.binary.unLength = cubData;
		m_Value.binary.pBlock = pBlock;
		return true;
	}
	default:
		return false;
	}
}

KeyValues *KeyValues::FromBinary( const void *pData, uint32_t cubData )
{
	KeyValues *pNode = new KeyValues( HKeySymbol( 0 ) );
	// CUtlBuffer takes its size as an int, so larger sizes are not read.
	if ( pData && cubData != 0 && cubData <= ( uint32_t )INT_MAX )
	{
		CUtlBuffer buf( pData, ( int )cubData, CUtlBuffer::READONLY_DATA );
		// The result is dropped: the caller gets a node in any case, empty or partly filled when
		// the data is bad.
		pNode->ReadAsBinary( buf );
	}
	return pNode;
}
