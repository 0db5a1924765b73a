// The red-black bookkeeping shared by every tree: one copy for int indices and one for 16-bit ones.
// Each mirrored pair of cases (left and right) is one body that takes the side as a value.
#include "raro1/utlrbtree.h"

// A new tree owns no slots: the root and the free list are both InvalidIndex, and m_LastAlloc, the
// number of slots ever handed out, is 0.
template < class I >
CUtlRBTreeBase< I >::CUtlRBTreeBase()
	: m_pElements( nullptr ), m_Root( InvalidIndex() ), m_NumElements( 0 ), m_FirstFree( InvalidIndex() ), m_LastAlloc( 0 )
{
	// The sentinel stands in for every absent child, so the rebalancing code can read the links
	// and colour of a missing node without a special case.
	m_Sentinel.m_Left = InvalidIndex();
	m_Sentinel.m_Right = InvalidIndex();
	m_Sentinel.m_Parent = InvalidIndex();
	// Absent children must read as black. The uncle, sibling and nephew tests below depend on it,
	// and CheckInvariantsForTesting fails if the tag changes.
	m_Sentinel.m_Tag = BLACK;
}

// Points whatever led to oldChild at newChild. The root is recognised first because it has no
// parent to look up. The back link is left alone, so callers set newChild's m_Parent themselves.
template < class I >
void CUtlRBTreeBase< I >::ReplaceInParent( I oldChild, I parent, I newChild, size_t unNodeSize, void *pMemBase )
{
	if ( oldChild == m_Root )
	{
		m_Root = newChild;
		return;
	}
	Links_t &links = Links( parent, unNodeSize, pMemBase );
	if ( links.m_Left == oldChild )
		links.m_Left = newChild;
	else
		links.m_Right = newChild;
}

// Lifts elem's child on the bLiftRight side into elem's place and lowers elem to the other side.
// The lifted node's inner subtree changes parent, which keeps the in-order sequence. With 1 ->
// right 2 -> right 3, lifting right at 1 puts 2 on top, with 1 on its left and 3 on its right.
template < class I >
void CUtlRBTreeBase< I >::Rotate( I elem, bool bLiftRight, size_t unNodeSize, void *pMemBase )
{
	const bool bDownRight = !bLiftRight;
	Links_t &node = Links( elem, unNodeSize, pMemBase );
	const I lifted = Child( node, bLiftRight );
	Links_t &up = Links( lifted, unNodeSize, pMemBase );

	Child( node, bLiftRight ) = Child( up, bDownRight );
	// An absent inner subtree is skipped so that the sentinel's parent link is not overwritten
	// here; Unlink uses that link as scratch.
	if ( Child( up, bDownRight ) != InvalidIndex() )
		Links( Child( up, bDownRight ), unNodeSize, pMemBase ).m_Parent = elem;

	if ( lifted != InvalidIndex() )
		up.m_Parent = node.m_Parent;

	ReplaceInParent( elem, node.m_Parent, lifted, unNodeSize, pMemBase );

	Child( up, bDownRight ) = elem;
	if ( elem != InvalidIndex() )
		node.m_Parent = lifted;
}

// Hangs elem below a parent the caller has already found, then restores the colour rules. Only the
// parent link is set here, so elem must arrive red and without children. An InvalidIndex parent
// means the tree was empty, and bLeftChild is then ignored.
template < class I >
void CUtlRBTreeBase< I >::LinkAndRebalance( I elem, I parent, bool bLeftChild, size_t unNodeSize, void *pMemBase )
{
	Links( elem, unNodeSize, pMemBase ).m_Parent = parent;
	if ( parent == InvalidIndex() )
	{
		m_Root = elem;
		Links( elem, unNodeSize, pMemBase ).m_Tag = BLACK;
		return;
	}
	Child( Links( parent, unNodeSize, pMemBase ), !bLeftChild ) = elem;

	// Each pass deals with a red elem under a red parent. Inserting 1, 2, 3 gives red 3 below red
	// 2 with an absent, hence black, uncle: 2 turns black, 1 turns red, and a rotation at 1 makes
	// 2 the root.
	while ( elem != m_Root )
	{
		I p = Links( elem, unNodeSize, pMemBase ).m_Parent;
		if ( Links( p, unNodeSize, pMemBase ).m_Tag != RED )
			break;

		// A red parent is never the root, so the grandparent exists. The uncle is its other child.
		I grandParent = Links( p, unNodeSize, pMemBase ).m_Parent;
		Links_t &gp = Links( grandParent, unNodeSize, pMemBase );
		const bool bUncleRight = p == gp.m_Left;
		const I uncle = Child( gp, bUncleRight );
		// With a red uncle, recolouring is enough: both paths through the grandparent keep their
		// black count. The grandparent is now red and may clash with its own parent, so the loop
		// goes on from there.
		if ( Links( uncle, unNodeSize, pMemBase ).m_Tag == RED )
		{
			Links( p, unNodeSize, pMemBase ).m_Tag = BLACK;
			Links( uncle, unNodeSize, pMemBase ).m_Tag = BLACK;
			gp.m_Tag = RED;
			elem = grandParent;
			continue;
		}
		// An inner grandchild is first turned outward, so one rotation at the grandparent finishes.
		if ( elem == Child( Links( p, unNodeSize, pMemBase ), bUncleRight ) )
		{
			elem = p;
			Rotate( elem, bUncleRight, unNodeSize, pMemBase );
			p = Links( elem, unNodeSize, pMemBase ).m_Parent;
		}
		Links( p, unNodeSize, pMemBase ).m_Tag = BLACK;
		Links( grandParent, unNodeSize, pMemBase ).m_Tag = RED;
		Rotate( grandParent, !bUncleRight, unNodeSize, pMemBase );
	}
	// The recolouring above may have reached the root and turned it red. Making it black adds one
	// to every path alike, so the black heights stay equal.
	Links( m_Root, unNodeSize, pMemBase ).m_Tag = BLACK;
}

// Takes elem out of the tree and repairs the colours, without putting the slot on the free list.
// Nodes are relinked rather than their data moved, so the surviving elements keep their indices. A
// false return comes before any link is changed.
template < class I >
bool CUtlRBTreeBase< I >::Unlink( I elem, size_t unNodeSize, void *pMemBase )
{
	if ( !_IsValidIndex( elem, unNodeSize, pMemBase ) )
	{
		Assert( _IsValidIndex( elem, unNodeSize, pMemBase ) );
		return false;
	}

	// y is the node that leaves its position: elem itself, or elem's successor when elem has two children.
	Links_t &e = LinksAt( elem, unNodeSize, pMemBase );
	I y = elem;
	// The successor is the leftmost node of the right subtree. It has no left child, so at most
	// one child has to be moved up into its place.
	if ( e.m_Left != InvalidIndex() && e.m_Right != InvalidIndex() )
	{
		y = e.m_Right;
		for ( ;; )
		{
			if ( !_IsValidIndex( y, unNodeSize, pMemBase ) )
			{
				Assert( _IsValidIndex( y, unNodeSize, pMemBase ) );
				return false;
			}
			const I left = LinksAt( y, unNodeSize, pMemBase ).m_Left;
			if ( left == InvalidIndex() )
				break;
			y = left;
		}
	}

	Links_t &yl = LinksAt( y, unNodeSize, pMemBase );
	// x is y's only child, or the sentinel, whose parent link is scratch for the repair below.
	const I x = yl.m_Left != InvalidIndex() ? yl.m_Left : yl.m_Right;
	Links_t &xl = Links( x, unNodeSize, pMemBase );
	xl.m_Parent = yl.m_Parent;

	// This must come before elem's links are copied into y. If y is elem's right child, the call
	// sets elem's right link to x; copying earlier would make y its own child.
	ReplaceInParent( y, yl.m_Parent, x, unNodeSize, pMemBase );

	// Saved now because y may take over elem's colour below. What matters for the repair is the
	// colour that left y's old position.
	const I removedColor = yl.m_Tag;
	if ( y != elem )
	{
		// The successor takes elem's place, links and colour.
		yl.m_Parent = e.m_Parent;
		yl.m_Left = e.m_Left;
		yl.m_Right = e.m_Right;
		yl.m_Tag = e.m_Tag;

		ReplaceInParent( elem, e.m_Parent, y, unNodeSize, pMemBase );
		if ( yl.m_Left != InvalidIndex() )
			LinksAt( yl.m_Left, unNodeSize, pMemBase ).m_Parent = y;
		if ( yl.m_Right != InvalidIndex() )
			LinksAt( yl.m_Right, unNodeSize, pMemBase ).m_Parent = y;
		// When y was elem's own child, x now hangs below y where elem was.
		if ( xl.m_Parent == elem )
			xl.m_Parent = y;
	}

	// Losing a red node changes no black height. Losing a black one leaves the paths through x one
	// short.
	if ( removedColor == BLACK )
		RemoveRebalance( x, unNodeSize, pMemBase );
	m_Sentinel.m_Parent = InvalidIndex();
	return true;
}

// Restores the black heights when every path through elem is one black node short. A red elem ends
// the loop at once, since painting it black supplies the missing node.
template < class I >
void CUtlRBTreeBase< I >::RemoveRebalance( I elem, size_t unNodeSize, void *pMemBase )
{
	while ( elem != m_Root && Links( elem, unNodeSize, pMemBase ).m_Tag == BLACK )
	{
		// The sibling is the parent's other child; a sentinel elem counts as the left one.
		const I parent = Links( elem, unNodeSize, pMemBase ).m_Parent;
		const bool bSiblingRight = elem == LinksAt( parent, unNodeSize, pMemBase ).m_Left;
		I sibling = Child( LinksAt( parent, unNodeSize, pMemBase ), bSiblingRight );
		// A red sibling has black children, so rotating it above the parent gives elem a black
		// sibling. The parent is now red, and one of the cases below can finish the work.
		if ( Links( sibling, unNodeSize, pMemBase ).m_Tag == RED )
		{
			Links( sibling, unNodeSize, pMemBase ).m_Tag = BLACK;
			LinksAt( parent, unNodeSize, pMemBase ).m_Tag = RED;
			Rotate( parent, bSiblingRight, unNodeSize, pMemBase );
			sibling = Child( LinksAt( parent, unNodeSize, pMemBase ), bSiblingRight );
		}
		Links_t &s = Links( sibling, unNodeSize, pMemBase );
		// With no red nephew to borrow, the sibling turns red and its side becomes one short as
		// well. The shortage now belongs to the whole subtree and moves up to the parent.
		if ( Links( Child( s, !bSiblingRight ), unNodeSize, pMemBase ).m_Tag == BLACK &&
			 Links( Child( s, bSiblingRight ), unNodeSize, pMemBase ).m_Tag == BLACK )
		{
			if ( sibling != InvalidIndex() )
				s.m_Tag = RED;
			elem = parent;
		}
		else
		{
			// Only the nephew nearer to elem is red. Rotating at the sibling moves the red node to
			// the far side, where the final rotation needs it.
			if ( Links( Child( s, bSiblingRight ), unNodeSize, pMemBase ).m_Tag == BLACK )
			{
				Links( Child( s, !bSiblingRight ), unNodeSize, pMemBase ).m_Tag = BLACK;
				s.m_Tag = RED;
				Rotate( sibling, !bSiblingRight, unNodeSize, pMemBase );
				sibling = Child( LinksAt( parent, unNodeSize, pMemBase ), bSiblingRight );
			}
			Links_t &s2 = Links( sibling, unNodeSize, pMemBase );
			// The sibling replaces the parent and takes its colour, so nodes above see no change.
			// The parent, now black, supplies the missing node on elem's side, and setting elem to
			// the root ends the loop.
			s2.m_Tag = LinksAt( parent, unNodeSize, pMemBase ).m_Tag;
			LinksAt( parent, unNodeSize, pMemBase ).m_Tag = BLACK;
			Links( Child( s2, bSiblingRight ), unNodeSize, pMemBase ).m_Tag = BLACK;
			Rotate( parent, bSiblingRight, unNodeSize, pMemBase );
			elem = m_Root;
		}
	}
	Links( elem, unNodeSize, pMemBase ).m_Tag = BLACK;
}

// Call this only after Unlink, because it overwrites the tree links. A left link to itself marks
// the slot as free, and the right link chains the list. The newest freed slot goes first and is
// the first reused.
template < class I >
void CUtlRBTreeBase< I >::FreeNode( I elem, size_t unNodeSize, void *pMemBase )
{
	Links_t &node = LinksAt( elem, unNodeSize, pMemBase );
	node.m_Left = elem;
	node.m_Right = m_FirstFree;
	m_FirstFree = elem;
	m_NumElements = ( I )( m_NumElements - 1 );
}

// Puts every used slot on the free list in ascending order; element data is not touched. With
// three slots, 0 links to 1, 1 to 2, and 2 to InvalidIndex, so slot 0 is handed out next.
template < class I >
void CUtlRBTreeBase< I >::ResetSlots( size_t unNodeSize, void *pMemBase )
{
	I nextFree = InvalidIndex();
	// The counter is a signed 64-bit value because it has to reach -1 to stop, which an unsigned
	// 16-bit index cannot hold.
	for ( long long i = ( long long )m_LastAlloc - 1; i >= 0; --i )
	{
		Links_t &node = LinksAt( ( I )i, unNodeSize, pMemBase );
		node.m_Left = ( I )i;
		node.m_Right = nextFree;
		nextFree = ( I )i;
	}
	m_FirstFree = nextFree;
	m_Root = InvalidIndex();
	m_NumElements = 0;
}

// Follows one side down to its last node, giving the smallest element of the subtree on the left
// or the largest on the right. An empty subtree gives InvalidIndex.
template < class I >
I CUtlRBTreeBase< I >::Outermost( I i, bool bRight, size_t unNodeSize, const void *pMemBase ) const
{
	if ( i == InvalidIndex() )
		return i;
	for ( I next; ( next = Child( LinksAt( i, unNodeSize, pMemBase ), bRight ) ) != InvalidIndex(); )
		i = next;
	return i;
}

template < class I >
I CUtlRBTreeBase< I >::StepInOrder( I elem, bool bForward, size_t unNodeSize, const void *pMemBase ) const
{
	// Walking on from a freed slot would follow free-list links.
	if ( !_IsValidIndex( elem, unNodeSize, pMemBase ) )
	{
		AssertMsg( false, "IsValidIndex( elem )" );
		return InvalidIndex();
	}

	// The nearest node ahead is below on that side, else the first ancestor reached from the other side.
	const Links_t &node = LinksAt( elem, unNodeSize, pMemBase );
	if ( Child( node, bForward ) != InvalidIndex() )
		return Outermost( Child( node, bForward ), !bForward, unNodeSize, pMemBase );

	I i = elem;
	I parent = node.m_Parent;
	// Climbs while i is the child on the side of travel, since such a parent was already passed.
	// Beyond the last element the climb leaves the root and the result is InvalidIndex.
	while ( parent != InvalidIndex() && Child( LinksAt( parent, unNodeSize, pMemBase ), bForward ) == i )
	{
		i = parent;
		parent = LinksAt( i, unNodeSize, pMemBase ).m_Parent;
	}
	return parent;
}

// The black height of the subtree under i (1 for the sentinel), or -1 when a rule is broken.
template < class I >
int CUtlRBTreeBase< I >::CheckSubtree( I i, I parent, size_t unNodeSize, const void *pMemBase, int *pnNodes ) const
{
	if ( i == InvalidIndex() )
		return 1;
	// The index is checked before its links are read, and the node count bounds the walk if
	// damaged links lead in circles.
	if ( !_IsValidIndex( i, unNodeSize, pMemBase ) || *pnNodes > ( int )m_LastAlloc )
	{
		AssertMsg( false, "tree links a node %d that is not live", ( int )i );
		return -1;
	}
	++*pnNodes;

	const Links_t &node = LinksAt( i, unNodeSize, pMemBase );
	if ( node.m_Parent != parent )
	{
		AssertMsg( false, "node %d has parent %d, expected %d", ( int )i, ( int )node.m_Parent, ( int )parent );
		return -1;
	}
	if ( node.m_Tag != RED && node.m_Tag != BLACK )
	{
		AssertMsg( false, "node %d has colour %d", ( int )i, ( int )node.m_Tag );
		return -1;
	}
	if ( node.m_Tag == RED && parent != InvalidIndex() && LinksAt( parent, unNodeSize, pMemBase ).m_Tag == RED )
	{
		AssertMsg( false, "red node %d has a red parent", ( int )i );
		return -1;
	}

	const int nLeft = CheckSubtree( node.m_Left, i, unNodeSize, pMemBase, pnNodes );
	const int nRight = CheckSubtree( node.m_Right, i, unNodeSize, pMemBase, pnNodes );
	if ( nLeft < 0 || nRight < 0 )
		return -1;
	if ( nLeft != nRight )
	{
		AssertMsg( false, "node %d has black heights %d and %d", ( int )i, nLeft, nRight );
		return -1;
	}
	// A black leaf has height 2: 1 for its absent children and 1 for itself. A red leaf has height
	// 1.
	return nLeft + ( node.m_Tag == BLACK ? 1 : 0 );
}

template < class I >
bool CUtlRBTreeBase< I >::CheckInvariantsForTesting( size_t unNodeSize, const void *pMemBase ) const
{
	// The sentinel's parent link is not compared, as it serves as scratch space during removal.
	if ( m_Sentinel.m_Left != InvalidIndex() || m_Sentinel.m_Right != InvalidIndex() || m_Sentinel.m_Tag != BLACK )
	{
		AssertMsg( false, "sentinel links changed" );
		return false;
	}
	if ( m_Root != InvalidIndex() && LinksAt( m_Root, unNodeSize, pMemBase ).m_Tag != BLACK )
	{
		AssertMsg( false, "root is red" );
		return false;
	}

	int nNodes = 0;
	if ( CheckSubtree( m_Root, InvalidIndex(), unNodeSize, pMemBase, &nNodes ) < 0 )
		return false;
	if ( nNodes != ( int )m_NumElements )
	{
		AssertMsg( false, "tree holds %d nodes, count says %d", nNodes, ( int )m_NumElements );
		return false;
	}

	int nFree = 0;
	for ( I i = m_FirstFree; i != InvalidIndex(); i = LinksAt( i, unNodeSize, pMemBase ).m_Right )
	{
		// The range test comes first so that a bad index is never used to read a slot. Counting
		// entries ends the loop if the list runs in a circle.
		if ( ( long long )i < 0 || ( long long )i >= ( long long )m_LastAlloc || LinksAt( i, unNodeSize, pMemBase ).m_Left != i ||
			 ++nFree > ( int )m_LastAlloc )
		{
			AssertMsg( false, "free list is broken at %d", ( int )i );
			return false;
		}
	}
	// Each slot handed out so far must be either live or on the free list; a difference means a
	// slot was lost or counted twice.
	if ( nFree + nNodes != ( int )m_LastAlloc )
	{
		AssertMsg( false, "%d free and %d live nodes, %d slots used", nFree, nNodes, ( int )m_LastAlloc );
		return false;
	}
	return true;
}

// The member definitions live in this source file, so trees link only with the index types
// instantiated here.
template class CUtlRBTreeBase< int >;
template class CUtlRBTreeBase< unsigned short >;
