// KeyValues nodes: construction, names, lookup by name and path, adding, removing and iterating keys.
#include "raro1/keyvalues.h"

#include <cstring>

#include "strata/strtools.h"
#include "zuza0/dbg.h"
#include "zuza0/qprof.h"

#include "keyvalues_internal.h"

void *g_pvKeyValuesSystemStringPool = nullptr;

namespace
{
constexpr size_t k_cchMaxPathLevel = 1023;
} // namespace

KeyValues::KeyValues( const char *pszName ) : m_Value{}, m_unNameWord( 0 ), m_pPeer( nullptr )
{
	SetKeySymbol( KeyValuesSymbolForName( pszName ) );
}

KeyValues::KeyValues( HKeySymbol hKeyName ) : m_Value{}, m_unNameWord( 0 ), m_pPeer( nullptr )
{
	SetKeySymbol( hKeyName );
}

// The node is complete once the delegated constructor returns, so FindKey can add the child. A
// null or empty pszKey makes FindKey return this node, and the value then lands on the node
// itself.
KeyValues::KeyValues( const char *pszName, const char *pszKey, const char *pszValue ) : KeyValues( pszName )
{
	FindKey( pszKey, true )->SetString( pszValue );
}

KeyValues::KeyValues( const char *pszName, const char *pszKey, const wchar_t *pwszValue ) : KeyValues( pszName )
{
	FindKey( pszKey, true )->SetWString( pwszValue );
}

KeyValues::KeyValues( const char *pszName, const char *pszKey, uint64_t ulValue ) : KeyValues( pszName )
{
	FindKey( pszKey, true )->SetUint64( ulValue );
}

KeyValues::KeyValues( const char *pszName, const char *pszKey, int nValue ) : KeyValues( pszName )
{
	FindKey( pszKey, true )->SetInt( nValue );
}

// If both keys are equal, the second FindKey finds the child made by the first, and both values go
// to that one child.
KeyValues::KeyValues( const char *pszName, const char *pszKey1, const char *pszValue1, const char *pszKey2, const char *pszValue2 ) : KeyValues( pszName )
{
	FindKey( pszKey1, true )->SetString( pszValue1 );
	FindKey( pszKey2, true )->SetString( pszValue2 );
}

KeyValues::KeyValues( const char *pszName, const char *pszKey1, int nValue1, const char *pszKey2, int nValue2 ) : KeyValues( pszName )
{
	FindKey( pszKey1, true )->SetInt( nValue1 );
	FindKey( pszKey2, true )->SetInt( nValue2 );
}

KeyValues::KeyValues( const char *pszName, const char *pszKey1, int nValue1, const char *pszKey2, const char *pszValue2 ) : KeyValues( pszName )
{
	FindKey( pszKey1, true )->SetInt( nValue1 );
	FindKey( pszKey2, true )->SetString( pszValue2 );
}

// Frees the value or the children but not the peers; Delete is what walks along the peers.
KeyValues::~KeyValues()
{
	ReleaseValue();
}

const char *KeyValues::GetName() const
{
	if ( KeyValuesIsNull( this ) )
		return "";
	return KeyValuesSystem()->GetStringForSymbol( GetKeySymbol() );
}

void KeyValues::SetName( const char *pszName )
{
	if ( KeyValuesIsNull( this ) )
		return;
	SetKeySymbol( KeyValuesSymbolForName( pszName ) );
}

void KeyValuesSymbolInit( HKeySymbol *pSymbol, const char *pszName )
{
	if ( pSymbol )
		*pSymbol = KeyValuesSymbolForName( pszName );
}

// ---------------------------------------------------------------------------------------------
// Values and sections

void KeyValues::ReleaseValue()
{
	// The type says which member of m_Value is in use, so it has to be still the old one when this
	// runs.
	switch ( GetDataType() )
	{
	case TYPE_NONE:
		// Delete on the first child also frees all its peers, so one call clears the whole list.
		if ( m_Value.section.pSub )
			m_Value.section.pSub->Delete();
		m_Value.section.pSub = nullptr;
		m_Value.section.unNextNumber = 0;
		break;
	case TYPE_BINARY_STRING:
		delete[] m_Value.binary.pBlock;
		m_Value.binary.pBlock = nullptr;
		m_Value.binary.unLength = 0;
		break;
	case TYPE_STRING:
	case TYPE_WSTRING:
		// Text without the heap bit owns no block. The bit is cleared after the free, so a second
		// call does not free the block again.
		if ( IsHeapText() )
		{
			g_pMemAllocKestrel()->Free( m_Value.heap.pData, "raro1/KeyValues", __LINE__ );
			m_Value.heap.pData = nullptr;
			m_unNameWord &= ~k_unHeapBit;
		}
		break;
	default:
		break;
	}
}

// Turns any node into a section without children. The old value is released first, while the type
// still describes it; then the storage is zeroed and the type changed.
void KeyValues::MakeEmptySection()
{
	ReleaseValue();
	m_Value = Value_t{};
	SetDataType( TYPE_NONE );
}

// Walks the whole list, so each append costs time in proportion to the number of children.
// LinkSubKeyAfter avoids the walk for a caller that remembers the last child.
KeyValues *KeyValues::LastSubKey() const
{
	KeyValues *pLast = GetFirstSubKey();
	while ( pLast && pLast->m_pPeer )
		pLast = pLast->m_pPeer;
	return pLast;
}

// A node that holds a value loses it here and becomes a section. The peer link of pSubKey is left
// as it is, so a chain of nodes is appended as a whole.
void KeyValues::AppendSubKey( KeyValues *pSubKey )
{
	if ( GetDataType() != TYPE_NONE )
		MakeEmptySection();
	KeyValues *pLast = LastSubKey();
	if ( pLast )
		pLast->m_pPeer = pSubKey;
	else
		m_Value.section.pSub = pSubKey;
}

// The child takes over the escape setting as it is now; a later change on the parent reaches it
// only through a recursive SetUsesEscapeSequences.
KeyValues *KeyValues::NewChild( HKeySymbol hKeyName )
{
	KeyValues *pChild = new KeyValues( hKeyName );
	pChild->SetUsesEscapeSequences( UsesEscapeSequences() );
	AppendSubKey( pChild );
	return pChild;
}

// ---------------------------------------------------------------------------------------------
// Lookup

KeyValues *KeyValues::FindKey( HKeySymbol hKeyName )
{
	if ( KeyValuesIsNull( this ) )
		return nullptr;
	CQProfScope scope( "KeyValues::FindKey( hks )", k_nBudgetGroupRaro1 );
	// Symbol 0 stands for no name and gives the node itself, as an empty path does.
	if ( hKeyName == 0 )
		return this;
	for ( KeyValues *pSub = GetFirstSubKey(); pSub; pSub = pSub->m_pPeer )
		if ( pSub->GetKeySymbol() == hKeyName )
			return pSub;
	return nullptr;
}

KeyValues *KeyValues::FindKey( HKeySymbol hKeyName, bool bCreate )
{
	if ( KeyValuesIsNull( this ) )
		return nullptr;
	CQProfScope scope( "KeyValues::FindKey( hks, bCreate )", k_nBudgetGroupRaro1 );
	if ( hKeyName == 0 )
		return this;
	for ( KeyValues *pSub = GetFirstSubKey(); pSub; pSub = pSub->m_pPeer )
		if ( pSub->GetKeySymbol() == hKeyName )
			return pSub;
	// With several children of the same name the first one is returned; a new one is made only if
	// there is none.
	return bCreate ? NewChild( hKeyName ) : nullptr;
}

KeyValues *KeyValues::FindKey( const char *pszPath, bool bCreate )
{
	if ( KeyValuesIsNull( this ) )
		return nullptr;
	return FindKeyAndParent( pszPath, bCreate, nullptr );
}

KeyValues *KeyValues::FindKey( const char *pszPath )
{
	if ( KeyValuesIsNull( this ) )
		return nullptr;
	return FindKeyAndParent( pszPath, false, nullptr );
}

// Goes down one level per '/' and returns the last key. For "a/b" it looks up "a" here and then
// "b" in that child, with *ppParent ending as "a". When "b" is missing and bCreate is false, the
// result is null but *ppParent already points to this node, so callers have to test the result as
// well. Levels created on the way down stay.
KeyValues *KeyValues::FindKeyAndParent( const char *pszPath, bool bCreate, KeyValues **ppParent )
{
	if ( ppParent )
		*ppParent = nullptr;
	if ( KeyValuesIsNull( this ) )
		return nullptr;
	CQProfScope scope( "KeyValues::FindKey( StringView ... )", k_nBudgetGroupRaro1 );
	if ( !pszPath || !*pszPath )
		return this;

	KeyValues *pSection = this;
	const char *pszLevel = pszPath;
	for ( ;; )
	{
		const char *pszSlash = strchr( pszLevel, '/' );
		const size_t cchLevel = pszSlash ? ( size_t )( pszSlash - pszLevel ) : strlen( pszLevel );
		char szLevel[ k_cchMaxPathLevel + 1 ];
		// A level longer than 1023 bytes is cut to that length, which leaves room for the
		// terminator.
		const size_t cchCopy = cchLevel < k_cchMaxPathLevel ? cchLevel : k_cchMaxPathLevel;
		memcpy( szLevel, pszLevel, cchCopy );
		szLevel[ cchCopy ] = '\0';

		// bCreate is passed on so that a plain lookup does not ask for a new symbol. A result of 0
		// ends the search.
		const HKeySymbol hKeyName = KeyValuesSystem()->GetSymbolForString( szLevel, bCreate );
		if ( hKeyName == 0 )
			return nullptr;
		KeyValues *pMatch = nullptr;
		for ( KeyValues *pSub = pSection->GetFirstSubKey(); pSub && !pMatch; pSub = pSub->m_pPeer )
			if ( pSub->GetKeySymbol() == hKeyName )
				pMatch = pSub;
		if ( !pMatch )
		{
			if ( !bCreate )
				return nullptr;
			pMatch = pSection->NewChild( hKeyName );
		}
		if ( ppParent )
			*ppParent = pSection;
		// A trailing '/' names the key before it.
		if ( !pszSlash || !pszSlash[ 1 ] )
			return pMatch;
		pSection = pMatch;
		pszLevel = pszSlash + 1;
	}
}

// ---------------------------------------------------------------------------------------------
// Adding keys

KeyValues *KeyValues::CreateKey( const char *pszName )
{
	if ( KeyValuesIsNull( this ) )
		return nullptr;
	// Adds a child even if one with this name exists, unlike FindKey with bCreate, which would
	// return the existing one.
	return NewChild( KeyValuesSymbolForName( pszName ) );
}

KeyValues *KeyValues::CreateKey( HKeySymbol hKeyName )
{
	if ( KeyValuesIsNull( this ) )
		return nullptr;
	return NewChild( hKeyName );
}

// Names the new child with the next free number: an empty section starts at "0", followed by "1".
// Children added in other ways are taken into account while unNextNumber is still 0.
KeyValues *KeyValues::CreateNumberedKey()
{
	if ( KeyValuesIsNull( this ) )
		return nullptr;
	if ( GetDataType() != TYPE_NONE )
		MakeEmptySection();
	uint32_t n = 0;
	if ( m_Value.section.pSub )
	{
		n = m_Value.section.unNextNumber;
		// 0 means that no number has been remembered yet, so it is worked out from the names of
		// the children.
		if ( n == 0 )
			n = NextNumberFromNames();
	}
	char szName[ 16 ];
	Q_snprintf( szName, sizeof( szName ), "%u", n );
	KeyValues *pNew = NewChild( KeyValuesSymbolForName( szName ) );
	// Set after NewChild, from the number just used, so the next call need not read the names
	// again.
	m_Value.section.unNextNumber = n + 1;
	return pNew;
}

// Returns one more than the highest number found. The names "3", "7" and "x" take n from 0 to 4
// and then 8, and "x" reads as 0 and changes nothing.
uint32_t KeyValues::NextNumberFromNames() const
{
	uint32_t n = 0;
	for ( KeyValues *pSub = GetFirstSubKey(); pSub; pSub = pSub->m_pPeer )
	{
		const uint32_t v = ( uint32_t )Q_atoi( pSub->GetName() );
		if ( v >= n )
			n = v + 1;
	}
	return n;
}

// Unlike FindKey, it does not treat symbol 0 as this node and does not accept a null this.
KeyValues *KeyValues::FindSubKeyWithSymbol( HKeySymbol hKeyName ) const
{
	KeyValues *pSub = GetFirstSubKey();
	while ( pSub && pSub->GetKeySymbol() != hKeyName )
		pSub = pSub->m_pPeer;
	return pSub;
}

KeyValues *KeyValues::CreatePeerKey( const char *pszName )
{
	if ( KeyValuesIsNull( this ) )
		return nullptr;
	KeyValues *pPeer = new KeyValues( pszName );
	pPeer->SetUsesEscapeSequences( UsesEscapeSequences() );
	// The new node takes over the rest of the list before this node points to it, which places it
	// directly after this one.
	pPeer->m_pPeer = m_pPeer;
	m_pPeer = pPeer;
	return pPeer;
}

KeyValues *KeyValues::CreateKeyAfter( const char *pszName, KeyValues *pLastChild )
{
	if ( KeyValuesIsNull( this ) )
		return nullptr;
	KeyValues *pNew = new KeyValues( pszName );
	pNew->SetUsesEscapeSequences( UsesEscapeSequences() );
	LinkSubKeyAfter( pNew, pLastChild );
	return pNew;
}

// Links without searching for the end. pLastChild has to be the current last child, or null when
// the section has no children, because the link written here replaces the old one.
void KeyValues::LinkSubKeyAfter( KeyValues *pSubKey, KeyValues *pLastChild )
{
	if ( KeyValuesIsNull( this ) || !pSubKey )
		return;
	if ( GetDataType() != TYPE_NONE )
		MakeEmptySection();
	if ( pLastChild )
		pLastChild->m_pPeer = pSubKey;
	else
		m_Value.section.pSub = pSubKey;
}

void KeyValues::AddSubKey( KeyValues *pSubKey )
{
	if ( KeyValuesIsNull( this ) || !pSubKey )
		return;
	AppendSubKey( pSubKey );
}

// ppHead is the caller's own head pointer. With an empty list the node keeps whatever peers it
// already has.
void KeyValues::InsertSubKeyAtHead( KeyValues **ppHead, KeyValues *pNode )
{
	if ( !ppHead || !pNode )
		return;
	if ( *ppHead )
		pNode->m_pPeer = *ppHead;
	*ppHead = pNode;
}

// ---------------------------------------------------------------------------------------------
// Removing keys

KeyValues *KeyValues::RemoveSubKey( KeyValues *pSubKey )
{
	if ( KeyValuesIsNull( this ) || !pSubKey )
		return nullptr;
	CQProfScope scope( "KeyValues::RemoveSubKey", k_nBudgetGroupServerMain );
	if ( GetDataType() == TYPE_NONE )
	{
		KeyValues **ppLink = &m_Value.section.pSub;
		// Walking over the links instead of the nodes lets the first child be removed in the same
		// way as any other.
		while ( *ppLink && *ppLink != pSubKey )
			ppLink = &( *ppLink )->m_pPeer;
		if ( *ppLink )
			*ppLink = pSubKey->m_pPeer;
	}
	// Without this, Delete on the returned node would go on to free the peers that are still in
	// the section.
	pSubKey->m_pPeer = nullptr;
	return pSubKey;
}

// Puts pReplacement in the place of pExisting and returns false, changing nothing, if pExisting is
// not in the list. The old node is detached but not freed.
bool KeyValues::ReplaceSubKey( KeyValues **ppHead, KeyValues *pExisting, KeyValues *pReplacement )
{
	if ( !ppHead || !pExisting || !pReplacement )
		return false;
	KeyValues **ppLink = ppHead;
	while ( *ppLink && *ppLink != pExisting )
		ppLink = &( *ppLink )->m_pPeer;
	if ( !*ppLink )
		return false;
	pReplacement->m_pPeer = pExisting->m_pPeer;
	*ppLink = pReplacement;
	pExisting->m_pPeer = nullptr;
	return true;
}

void KeyValues::DeleteSubKey( HKeySymbol hKeyName )
{
	// Symbol 0 has to be refused here because FindKey would answer it with this node, which would
	// then be deleted.
	if ( KeyValuesIsNull( this ) || hKeyName == 0 )
		return;
	KeyValues *pSub = FindKey( hKeyName );
	if ( pSub )
		RemoveSubKey( pSub )->Delete();
}

void KeyValues::DeleteSubKey( const char *pszPath )
{
	if ( KeyValuesIsNull( this ) )
		return;
	KeyValues *pParent = nullptr;
	KeyValues *pKey = FindKeyAndParent( pszPath, false, &pParent );
	// The path "" names this node itself, which has no parent here.
	if ( pKey && pParent )
		pParent->RemoveSubKey( pKey )->Delete();
}

void KeyValues::RecursiveRemoveKeysNamed( HKeySymbol hKeyName )
{
	if ( KeyValuesIsNull( this ) || GetDataType() != TYPE_NONE )
		return;
	KeyValues **ppLink = &m_Value.section.pSub;
	while ( *ppLink )
	{
		// A removed child goes with everything below it. The link is not moved after a removal,
		// since it already points to the next child to look at.
		KeyValues *pSub = *ppLink;
		if ( pSub->GetKeySymbol() == hKeyName )
		{
			*ppLink = pSub->m_pPeer;
			// Cut off first, because Delete frees the peers too and would take the rest of the
			// list along.
			pSub->m_pPeer = nullptr;
			pSub->Delete();
			continue;
		}
		pSub->RecursiveRemoveKeysNamed( hKeyName );
		ppLink = &pSub->m_pPeer;
	}
}

void KeyValues::Clear()
{
	if ( KeyValuesIsNull( this ) )
		return;
	MakeEmptySection();
}

// Frees this node, its children and all peers after it. To free a single node in a list, unlink it
// first, as RemoveSubKey does.
void KeyValues::Delete()
{
	if ( KeyValuesIsNull( this ) )
		return;
	KeyValues *pNode = this;
	while ( pNode )
	{
		// Read before the delete, since the node's memory is gone afterwards.
		KeyValues *pNext = pNode->m_pPeer;
		delete pNode;
		pNode = pNext;
	}
}

// ---------------------------------------------------------------------------------------------
// Iteration and flags

KeyValues *KeyValues::GetFirstSectionSubKey() const
{
	// The null test stands in the initializer, so a null node simply has no subkeys. A section
	// without children still counts as a section here.
	KeyValues *pSub = KeyValuesIsNull( this ) ? nullptr : GetFirstSubKey();
	while ( pSub && pSub->GetDataType() != TYPE_NONE )
		pSub = pSub->m_pPeer;
	return pSub;
}

KeyValues *KeyValues::GetNextSectionKey() const
{
	KeyValues *pPeer = KeyValuesIsNull( this ) ? nullptr : m_pPeer;
	while ( pPeer && pPeer->GetDataType() != TYPE_NONE )
		pPeer = pPeer->m_pPeer;
	return pPeer;
}

KeyValues *KeyValues::GetFirstValueKey() const
{
	KeyValues *pSub = KeyValuesIsNull( this ) ? nullptr : GetFirstSubKey();
	while ( pSub && pSub->GetDataType() == TYPE_NONE )
		pSub = pSub->m_pPeer;
	return pSub;
}

KeyValues *KeyValues::GetNextValueKey() const
{
	// Skips sections, so starting from GetFirstValueKey this visits just the children that hold a
	// value.
	KeyValues *pPeer = KeyValuesIsNull( this ) ? nullptr : m_pPeer;
	while ( pPeer && pPeer->GetDataType() == TYPE_NONE )
		pPeer = pPeer->m_pPeer;
	return pPeer;
}

bool KeyValues::IsEmpty() const
{
	if ( KeyValuesIsNull( this ) )
		return true;
	// A node with a value is not empty, even if its text has no characters.
	return GetDataType() == TYPE_NONE && m_Value.section.pSub == nullptr;
}

void KeyValues::SetUsesEscapeSequences( bool bState, bool bRecursive )
{
	if ( KeyValuesIsNull( this ) )
		return;
	if ( bState )
		m_unNameWord |= k_unEscapeBit;
	else
		m_unNameWord &= ~k_unEscapeBit;
	// Without bRecursive, existing children keep their setting. With it, the whole tree below this
	// node changes, but not its peers.
	if ( bRecursive )
		for ( KeyValues *pSub = GetFirstSubKey(); pSub; pSub = pSub->m_pPeer )
			pSub->SetUsesEscapeSequences( bState, true );
}
