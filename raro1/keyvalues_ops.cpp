// KeyValues whole-tree operations: deep copies, equality, merging, differences, duplicate names,
// sorting, the CRC of a tree and the validation walk.
#include <algorithm>
#include <cstring>
#include <cwchar>

#include "raro1/checksum_crc.h"
#include "raro1/keyvalues.h"
#include "raro1/keyvalues_subtree.h"
#include "raro1/utlrbtree.h"
#include "strata/strtools.h"
#include "zuza0/dbg.h"
#include "zuza0/memalloc.h"
#include "zuza0/validator.h"

#include "keyvalues_internal.h"

namespace
{
constexpr char k_szKeyValuesOpsFile[] = "raro1/KeyValues";

// Appends pNode (and whatever follows it) after *ppLast, or as the head when the list is empty.
void AppendToList( KeyValues **ppHead, KeyValues **ppLast, KeyValues *pNode )
{
	// Keeping the last node makes an append independent of the list's length. *ppLast must be null
	// only for an empty list, or the head would be overwritten. Callers pass single new nodes, so
	// the node itself becomes the last one.
	if ( *ppLast )
		( *ppLast )->SetNextKey( pNode );
	else
		*ppHead = pNode;
	*ppLast = pNode;
}
} // namespace

bool KeyValuesSubtreeHolds( const KeyValues *pRoot, const KeyValues *pNode )
{
	// Compares addresses, not contents, and the root counts as held. pRoot must not be null.
	if ( pRoot == pNode )
		return true;
	for ( const KeyValues *pSub = pRoot->GetFirstSubKey(); pSub; pSub = pSub->GetNextKey() )
	{
		if ( KeyValuesSubtreeHolds( pSub, pNode ) )
			return true;
	}
	return false;
}

// ---------------------------------------------------------------------------------------------
// Copies

void KeyValues::CopyKeyValue( const KeyValues *pSrc, KeyValues *pDst )
{
	// Copies name, type and value with everything below, but not the peers. Copying a node onto
	// itself has to stop here, as releasing the target's value would destroy the source.
	if ( !pSrc || !pDst || pSrc == pDst )
		return;
	const types_t eType = pSrc->GetDataType();
	// A section keeps the sub-keys it has; any other value of dst is given up.
	if ( !( eType == TYPE_NONE && pDst->GetDataType() == TYPE_NONE ) )
	{
		pDst->ReleaseValue();
		pDst->m_Value = Value_t{};
	}
	// Name and type travel together in this word. The heap bit is left out because the target gets
	// storage of its own, and is set again below only if a block is allocated. The spare bit stays
	// the target's.
	pDst->m_unNameWord = ( pSrc->m_unNameWord & ~( k_unHeapBit | k_unSpareBit ) ) | ( pDst->m_unNameWord & k_unSpareBit );

	switch ( eType )
	{
	case TYPE_STRING:
	{
		const char *pszText = pSrc->StringValue();
		if ( !pszText )
			pszText = "";
		const size_t cubText = strlen( pszText ) + 1;
		// The size includes the terminator, so a text that just fits still ends inside the node.
		if ( cubText <= ( size_t )k_cubInlineString )
			memcpy( pDst->m_Value.sz, pszText, cubText );
		else
		{
			pDst->m_Value.heap.pData = g_pMemAllocKestrel()->Alloc( cubText, k_szKeyValuesOpsFile, __LINE__ );
			memcpy( pDst->m_Value.heap.pData, pszText, cubText );
			pDst->m_unNameWord |= k_unHeapBit;
		}
		break;
	}
	case TYPE_WSTRING:
	{
		const wchar_t *pwszText = pSrc->WStringValue();
		if ( !pwszText )
			pwszText = L"";
		const size_t cchText = wcslen( pwszText ) + 1;
		if ( cchText <= ( size_t )k_cchInlineWString )
			memcpy( pDst->m_Value.wsz, pwszText, cchText * sizeof( wchar_t ) );
		else
		{
			pDst->m_Value.heap.pData = g_pMemAllocKestrel()->Alloc( cchText * sizeof( wchar_t ), k_szKeyValuesOpsFile, __LINE__ );
			memcpy( pDst->m_Value.heap.pData, pwszText, cchText * sizeof( wchar_t ) );
			pDst->m_unNameWord |= k_unHeapBit;
		}
		break;
	}
	case TYPE_INT:
	case TYPE_FLOAT:
	case TYPE_COLOR:
		// These types share the same storage, so copying n carries the bits of a float or a colour
		// over unchanged.
		pDst->m_Value.n = pSrc->m_Value.n;
		break;
	case TYPE_PTR:
	case TYPE_UINT64:
	case TYPE_INT64:
		// For a pointer only the address is copied; both nodes then refer to the same object.
		pDst->m_Value.u64 = pSrc->m_Value.u64;
		break;
	case TYPE_BINARY_STRING:
	{
		const uint32_t cubData = pSrc->m_Value.binary.unLength;
		// One byte more than the data, for a closing zero that unLength does not count. An empty
		// block therefore still has an allocation.
		pDst->m_Value.binary.pBlock = new unsigned char[ ( size_t )cubData + 1 ];
		if ( cubData )
			memcpy( pDst->m_Value.binary.pBlock, pSrc->m_Value.binary.pBlock, cubData );
		pDst->m_Value.binary.pBlock[ cubData ] = 0;
		pDst->m_Value.binary.unLength = cubData;
		break;
	}
	case TYPE_NONE:
	{
		// Starting from the last existing sub-key puts the copies behind those the target already
		// has.
		KeyValues *pLast = pDst->LastSubKey();
		for ( const KeyValues *pSub = pSrc->GetFirstSubKey(); pSub; pSub = pSub->m_pPeer )
		{
			// Symbol 0 is a placeholder; CopyKeyValue fills in the real name.
			KeyValues *pCopy = new KeyValues( HKeySymbol( 0 ) );
			CopyKeyValue( pSub, pCopy );
			AppendToList( &pDst->m_Value.section.pSub, &pLast, pCopy );
		}
		break;
	}
	default:
		break;
	}
}

// The caller owns the copy. It has no peers, even if this node has some.
KeyValues *KeyValues::MakeCopy() const
{
	if ( KeyValuesIsNull( this ) )
		return nullptr;
	KeyValues *pCopy = new KeyValues( HKeySymbol( 0 ) );
	CopyKeyValue( this, pCopy );
	return pCopy;
}

KeyValues &KeyValues::operator=( const KeyValues &src )
{
	if ( KeyValuesIsNull( this ) )
		return *this;
	// src may be this node, one of its sub-keys or peers: it is copied before anything is freed.
	KeyValues *pCopy = src.MakeCopy();
	if ( m_pPeer )
		m_pPeer->Delete();
	// The node ends up without a peer: src's peers are not taken over either.
	m_pPeer = nullptr;
	ReleaseValue();
	// Value and name word are cleared so that the ReleaseValue inside TakeContents does not free
	// the old value a second time.
	m_Value = Value_t{};
	m_unNameWord = 0;
	TakeContents( pCopy );
	return *this;
}

// Moves name, type and value out of pFrom and deletes it. This node's own peer link is untouched,
// so it keeps its place in its parent's list.
void KeyValues::TakeContents( KeyValues *pFrom )
{
	ReleaseValue();
	m_Value = pFrom->m_Value;
	// Unlike in CopyKeyValue the heap bit comes along, because the block itself changes owner.
	m_unNameWord = ( pFrom->m_unNameWord & ~k_unSpareBit ) | ( m_unNameWord & k_unSpareBit );
	// Emptied before the delete, or the destructor could free what this node now holds.
	pFrom->m_Value = Value_t{};
	pFrom->m_unNameWord = 0;
	delete pFrom;
}

void KeyValues::CopySubkeys( KeyValues *pDst ) const
{
	if ( KeyValuesIsNull( this ) || !pDst || GetDataType() != TYPE_NONE )
		return;
	// The copies are made before any is linked, so copying a section into itself ends.
	KeyValues *pHead = nullptr;
	KeyValues *pLast = nullptr;
	for ( const KeyValues *pSub = GetFirstSubKey(); pSub; pSub = pSub->m_pPeer )
		AppendToList( &pHead, &pLast, pSub->MakeCopy() );
	// A target holding a plain value becomes a section even when there is nothing to copy.
	if ( pDst->GetDataType() != TYPE_NONE )
		pDst->MakeEmptySection();
	if ( pHead )
		pDst->AppendSubKey( pHead );
}

// Swaps name, type, value and sub-keys without allocating. The peer links stay, so each node
// remains where it was in its list.
void KeyValues::SwapContents( KeyValues *pOther )
{
	if ( KeyValuesIsNull( this ) || !pOther )
		return;
	std::swap( m_Value, pOther->m_Value );
	std::swap( m_unNameWord, pOther->m_unNameWord );
}

// ---------------------------------------------------------------------------------------------
// Comparison and merging

bool KeyValues::IsEqual( const KeyValues *pA, const KeyValues *pB )
{
	// Names are not compared at any level, and sub-keys must match in order. Two null nodes are
	// not equal.
	if ( !pA || !pB || pA->GetDataType() != pB->GetDataType() )
		return false;
	switch ( pA->GetDataType() )
	{
	case TYPE_INT:
		return pA->m_Value.n == pB->m_Value.n;
	case TYPE_FLOAT:
		// NaN differs from itself, so a tree containing one is not equal even to its own copy.
		return pA->m_Value.fl == pB->m_Value.fl;
	case TYPE_PTR:
		return pA->m_Value.p == pB->m_Value.p;
	case TYPE_UINT64:
	case TYPE_INT64:
		return pA->m_Value.u64 == pB->m_Value.u64;
	case TYPE_STRING:
	{
		const char *pszA = pA->StringValue();
		const char *pszB = pB->StringValue();
		// A missing text counts as an empty one.
		return strcmp( pszA ? pszA : "", pszB ? pszB : "" ) == 0;
	}
	case TYPE_WSTRING:
	{
		const wchar_t *pwszA = pA->WStringValue();
		const wchar_t *pwszB = pB->WStringValue();
		return wcscmp( pwszA ? pwszA : L"", pwszB ? pwszB : L"" ) == 0;
	}
	case TYPE_COLOR:
		return memcmp( pA->m_Value.rgba, pB->m_Value.rgba, sizeof( pA->m_Value.rgba ) ) == 0;
	case TYPE_BINARY_STRING:
		return pA->m_Value.binary.unLength == pB->m_Value.binary.unLength &&
			   ( pA->m_Value.binary.unLength == 0 || memcmp( pA->m_Value.binary.pBlock, pB->m_Value.binary.pBlock, pA->m_Value.binary.unLength ) == 0 );
	case TYPE_NONE:
	{
		const KeyValues *pSubA = pA->GetFirstSubKey();
		const KeyValues *pSubB = pB->GetFirstSubKey();
		for ( ; pSubA && pSubB; pSubA = pSubA->m_pPeer, pSubB = pSubB->m_pPeer )
		{
			if ( !IsEqual( pSubA, pSubB ) )
				return false;
		}
		// Both lists must end together; a longer one is a difference.
		return !pSubA && !pSubB;
	}
	default:
		AssertMsg( false, "false" );
		return true;
	}
}

bool KeyValues::MergeFrom( const KeyValues *pSrc, bool bKeepExisting )
{
	// Returns true when this tree was changed. Values are merged in a first pass and sections in a
	// second, so new values are appended ahead of new sections.
	if ( KeyValuesIsNull( this ) || !pSrc || pSrc->GetDataType() != TYPE_NONE )
		return false;
	// A source inside this tree could lose its own sub-keys to a replacement while they are walked:
	// merge from a copy of it instead.
	if ( KeyValuesSubtreeHolds( this, pSrc ) )
	{
		KeyValuesPtr pCopy( pSrc->MakeCopy() );
		// The copy lies outside this tree, so this branch is not taken again for it.
		return MergeFrom( pCopy.get(), bKeepExisting );
	}
	bool bChanged = false;

	for ( const KeyValues *pSub = pSrc->GetFirstSubKey(); pSub; pSub = pSub->m_pPeer )
	{
		if ( pSub->GetDataType() == TYPE_NONE )
			continue;
		// bKeepExisting protects a sub-key that is already here from a value of the same name.
		// Without it the sub-key is replaced if it differs, and a section then loses its sub-keys,
		// since a different type is a difference.
		KeyValues *pExisting = FindSubKeyWithSymbol( pSub->GetKeySymbol() );
		if ( !pExisting )
		{
			AppendSubKey( pSub->MakeCopy() );
			bChanged = true;
		}
		else if ( !bKeepExisting && !IsEqual( pExisting, pSub ) )
		{
			// Replaced in place, keeping its position; copied first, as src may lie below it.
			pExisting->TakeContents( pSub->MakeCopy() );
			bChanged = true;
		}
	}

	for ( const KeyValues *pSub = pSrc->GetFirstSubKey(); pSub; pSub = pSub->m_pPeer )
	{
		if ( pSub->GetDataType() != TYPE_NONE )
			continue;
		KeyValues *pExisting = FindSubKeyWithSymbol( pSub->GetKeySymbol() );
		if ( pExisting && pExisting->GetDataType() == TYPE_NONE )
		{
			// The call stands first in the expression on purpose: with bChanged in front, the ||
			// would skip the merge once anything had changed.
			bChanged = pExisting->MergeFrom( pSub, bKeepExisting ) || bChanged;
			continue;
		}
		// Copied before a value of the same name is freed: src may lie inside this tree.
		KeyValues *pCopy = pSub->MakeCopy();
		if ( pExisting )
			RemoveSubKey( pExisting )->Delete();
		// The section goes to the end of the list, not to the position of a value it replaces.
		AppendSubKey( pCopy );
		bChanged = true;
	}
	return bChanged;
}

// The caller owns the result, which is null only if an input is. Sub-keys found in just one of the
// trees are copied into it, whichever side they come from, and nothing marks the side.
KeyValues *KeyValues::CreateDiff( const KeyValues *pNewer, const KeyValues *pOlder )
{
	if ( !pOlder || !pNewer )
		return nullptr;
	// With different types there is nothing to compare piece by piece, so all of newer is the
	// difference.
	if ( pNewer->GetDataType() != pOlder->GetDataType() )
		return pNewer->MakeCopy();

	KeyValues *pResult = new KeyValues( pNewer->GetKeySymbol() );
	if ( pNewer->GetDataType() != TYPE_NONE )
	{
		// A changed value of any type is recorded with newer's value and type.
		if ( !IsEqual( pNewer, pOlder ) )
			CopyKeyValue( pNewer, pResult );
		// For equal values this is a node with newer's name and no value, so a non-null result
		// does not mean that something changed.
		return pResult;
	}

	KeyValues *pLast = nullptr;
	auto append = [ & ]( KeyValues *pNode ) { AppendToList( &pResult->m_Value.section.pSub, &pLast, pNode ); };
	const KeyValues *pNew = pNewer->GetFirstSubKey();
	const KeyValues *pOld = pOlder->GetFirstSubKey();
	// Walks both lists in step. With newer { a 1, b 2 } and older { a 1, c 3 }, a is equal and
	// skipped; c is not in newer, so it is copied and only the older list moves on; b is then
	// added by the loop after this one. The result is { c 3, b 2 }.
	while ( pNew && pOld )
	{
		if ( IsEqual( pNew, pOld ) )
		{
			pNew = pNew->m_pPeer;
			pOld = pOld->m_pPeer;
		}
		else if ( pNewer->FindSubKeyWithSymbol( pOld->GetKeySymbol() ) )
		{
			// Both names exist on the other side too, so the pair is taken as changed and compared
			// in depth. Otherwise the new name is an addition, and the older list waits.
			if ( pOlder->FindSubKeyWithSymbol( pNew->GetKeySymbol() ) )
			{
				append( CreateDiff( pNew, pOld ) );
				pNew = pNew->m_pPeer;
				pOld = pOld->m_pPeer;
			}
			else
			{
				append( pNew->MakeCopy() );
				pNew = pNew->m_pPeer;
			}
		}
		else
		{
			append( pOld->MakeCopy() );
			pOld = pOld->m_pPeer;
		}
	}
	for ( ; pNew; pNew = pNew->m_pPeer )
		append( pNew->MakeCopy() );
	for ( ; pOld; pOld = pOld->m_pPeer )
		append( pOld->MakeCopy() );
	return pResult;
}

// ---------------------------------------------------------------------------------------------
// Names and order

const char *KeyValues::FindDuplicateKeyName() const
{
	if ( KeyValuesIsNull( this ) )
		return nullptr;
	for ( const KeyValues *pSub = GetFirstSubKey(); pSub; pSub = pSub->m_pPeer )
	{
		// The lookup returns the first holder of the name, so getting another node back means that
		// this one is a repeat.
		if ( FindSubKeyWithSymbol( pSub->GetKeySymbol() ) != pSub )
			return pSub->GetName();
		if ( pSub->GetDataType() == TYPE_NONE )
		{
			if ( const char *pszDuplicate = pSub->FindDuplicateKeyName() )
				return pszDuplicate;
		}
	}
	return nullptr;
}

// Takes the head of a list of peers. The first holder of each name stays and the later ones are
// deleted with their contents, so pFirst itself remains valid.
void KeyValues::DeleteDuplicateKeys( KeyValues *pFirst )
{
	if ( !pFirst )
		return;
	CUtlRBTree< HKeySymbol > seen;
	seen.Insert( pFirst->GetKeySymbol() );
	// pPrev advances only past a node that is kept; after a removal the next candidate is already
	// its peer.
	for ( KeyValues *pPrev = pFirst; pPrev->m_pPeer; )
	{
		KeyValues *pNode = pPrev->m_pPeer;
		if ( seen.IsValidIndex( seen.Find( pNode->GetKeySymbol() ) ) )
		{
			pPrev->m_pPeer = pNode->m_pPeer;
			// Cut off from the list before the delete, so that the nodes behind it are left alone.
			pNode->m_pPeer = nullptr;
			pNode->Delete();
			continue;
		}
		seen.Insert( pNode->GetKeySymbol() );
		pPrev = pNode;
	}
	// Done last, so that no work goes into sub-trees that have just been removed.
	for ( KeyValues *pNode = pFirst; pNode; pNode = pNode->m_pPeer )
		DeleteDuplicateKeys( pNode->GetFirstSubKey() );
}

// Sorts one level by name, ignoring case. It takes the address of the head pointer because another
// node may come first afterwards.
void KeyValues::SortSubKeys( KeyValues **ppHead )
{
	if ( !ppHead || !*ppHead )
		return;
	CUtlVector< KeyValues * > vecNodes;
	for ( KeyValues *pNode = *ppHead; pNode; pNode = pNode->m_pPeer )
		vecNodes.Append( pNode );
	if ( vecNodes.Count() < 2 )
		return;
	// std::sort is not stable: names that differ only in case, or not at all, may change their
	// relative order.
	std::sort( vecNodes.begin(), vecNodes.end(), []( const KeyValues *pA, const KeyValues *pB ) { return Q_stricmp( pA->GetName(), pB->GetName() ) < 0; } );
	for ( int i = 0; i + 1 < vecNodes.Count(); ++i )
		vecNodes[ i ]->m_pPeer = vecNodes[ i + 1 ];
	// The new last node may still point to its old successor, which would turn the list into a
	// loop.
	vecNodes[ vecNodes.Count() - 1 ]->m_pPeer = nullptr;
	*ppHead = vecNodes[ 0 ];
}

namespace
{
// Feeds the lower-cased name, then the value as text, then the sub-keys in list order. Names that
// differ only in case give the same CRC, while reordered sub-keys generally do not.
void AddToCRC( KeyValues *pNode, CRC32_t *pCRC )
{
	char szLower[ 256 ];
	const char *pszName = pNode->GetName();
	for ( size_t cchLeft = strlen( pszName ); cchLeft > 0; )
	{
		// Works in pieces of the buffer's size, so the name's length has no limit here: 300
		// characters go in as 256 and 44.
		const size_t cch = std::min( cchLeft, sizeof( szLower ) );
		for ( size_t i = 0; i < cch; ++i )
			szLower[ i ] = ( char )Q_tolower( ( unsigned char )pszName[ i ] );
		CRC32_ProcessBuffer( pCRC, szLower, ( int )cch );
		pszName += cch;
		cchLeft -= cch;
	}
	const char *pszValue = pNode->GetString( "" );
	CRC32_ProcessBuffer( pCRC, pszValue, ( int )strlen( pszValue ) );
	for ( KeyValues *pSub = pNode->GetFirstSubKey(); pSub; pSub = pSub->GetNextKey() )
		AddToCRC( pSub, pCRC );
}
} // namespace

uint32_t KeyValues::GetCRC()
{
	CRC32_t crc;
	CRC32_Init( &crc );
	// A null node gives the CRC of no data at all.
	if ( !KeyValuesIsNull( this ) )
		AddToCRC( this, &crc );
	CRC32_Final( &crc );
	return crc;
}

// ---------------------------------------------------------------------------------------------
// Validation

void KeyValues::Validate( CValidator &validator, const char *pchName, bool bOpenScope, bool bIncludePeers ) const
{
	// Claims the memory below this node but not the node itself, which is left to the caller.
	if ( KeyValuesIsNull( this ) )
		return;
	if ( bOpenScope )
		validator.Push( "KeyValues", this, pchName );
	// Binary blocks come from new[] and are claimed as array memory. Long texts come from the
	// allocator, and a text stored inside the node needs no claim.
	if ( GetDataType() == TYPE_BINARY_STRING && m_Value.binary.pBlock )
		validator.ClaimArrayMemory( m_Value.binary.pBlock, true );
	else if ( ( GetDataType() == TYPE_STRING || GetDataType() == TYPE_WSTRING ) && IsHeapText() )
		validator.ClaimMemory( m_Value.heap.pData );
	if ( bIncludePeers )
	{
		// Peers are visited in a loop with bIncludePeers off; passing it on would claim the later
		// ones again and again.
		for ( const KeyValues *pPeer = m_pPeer; pPeer; pPeer = pPeer->m_pPeer )
		{
			validator.ClaimMemory( pPeer );
			pPeer->Validate( validator, pchName, false, false );
		}
	}
	if ( const KeyValues *pSub = GetFirstSubKey() )
	{
		// The first sub-key is claimed here, and its call covers its siblings because
		// bIncludePeers is set.
		validator.ClaimMemory( pSub );
		pSub->Validate( validator, pchName, false, true );
	}
	if ( bOpenScope )
		validator.Pop();
}

// ---------------------------------------------------------------------------------------------
// Numbered elements

KeyValues *CKeyValuesArrayBuilder::AddElement()
{
	if ( !m_pParent )
		return nullptr;
	// A pending section is created only now, so a builder that never adds an element leaves no
	// empty section behind.
	if ( m_hPendingSection )
	{
		KeyValues *pSection = m_pParent->CreateKey( m_hPendingSection );
		m_pParent = pSection;
		m_hPendingSection = 0;
	}

	uint32_t unIndex;
	// An empty parent starts at 0. One that already had sub-keys before this builder counted
	// anything continues from the numbers in their names, and after that the builder's own count
	// is used.
	if ( m_pParent->GetDataType() != KeyValues::TYPE_NONE || !m_pParent->GetFirstSubKey() )
		unIndex = 0;
	else if ( m_unNextIndex == 0 )
		unIndex = m_pParent->NextNumberFromNames();
	else
		unIndex = m_unNextIndex;
	m_unNextIndex = unIndex + 1;

	char szName[ 16 ];
	Q_snprintf( szName, sizeof( szName ), "%u", unIndex );
	// Linking behind the last added element keeps the order. Without one, at the start or after a
	// removal, the parent places the new key.
	KeyValues *pElement = m_pkvLastKeyAdded ? m_pkvLastKeyAdded->CreatePeerKey( szName ) : m_pParent->CreateKey( szName );
	m_pkvLastKeyAdded = pElement;
	return pElement;
}

void CKeyValuesArrayBuilder::RemoveLastElement()
{
	if ( !m_pkvLastKeyAdded )
	{
		AssertMsg( false, "m_pkvLastKeyAdded != NULL" );
		return;
	}
	// The removed node belongs to nobody once it is unlinked, so it is deleted here.
	m_pParent->RemoveSubKey( m_pkvLastKeyAdded )->Delete();
	// Only one step can be taken back: another removal before the next AddElement ends in the
	// assertion above.
	m_pkvLastKeyAdded = nullptr;
}
