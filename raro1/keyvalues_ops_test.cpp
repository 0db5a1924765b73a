/*
 * Drives the operations of KeyValues that act on whole trees: copy, assignment, comparison, merge,
 * diff, duplicate removal, sorting, checksum, array building and memory claims. Trees are made
 * either by a setter lambda passed to Node or from short text passed to Section. One operation is
 * then run, and the tree is compared as the compact text of KeyValuesDump, so names, order, types
 * and values are checked in one string. The narrow-difference setters near the top are shared by
 * the equality, merge and diff tests. Key names live in one pool for the process, so tests that
 * depend on a spelling must allow for names used by other tests.
 */
#include "raro1/keyvalues.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "raro1/testsupport/assertcapture.h"
#include "raro1/testsupport/claimrecorder.h"
#include "raro1/testsupport/kvdump.h"

namespace
{

// Fills a fresh node with a value or with sub-keys. Being a std::function, it can hold the lambdas
// of the case tables as well as the named constants below.
typedef std::function< void( KeyValues * ) > Setter;

// Makes a node, lets the setter fill it and hands ownership to the caller. A setter that does
// nothing leaves an empty section.
KeyValuesPtr Node( const char *pszName, const Setter &set )
{
	KeyValuesPtr pNode( new KeyValues( pszName ) );
	set( pNode.get() );
	return pNode;
}

// Values that differ from each other only in one narrow place: the alpha of a colour, one byte of a
// block, the high half of a pointer.
void *PointerWithHighHalf( uint32_t unHigh )
{
	// The cast comes before the shift because a 32-bit value cannot be shifted by 32. The shift
	// binds tighter than the |, so 1 gives 0x100001000 and 2 gives 0x200001000, with the same low
	// half. This needs a 64-bit uintptr_t. The addresses are compared and stored, not read
	// through.
	return reinterpret_cast< void * >( ( uintptr_t )unHigh << 32 | 0x1000u );
}

const Setter k_setColor = []( KeyValues *p ) { p->SetColor( Color{ 10, 20, 30, 40 } ); };
const Setter k_setColorAlpha = []( KeyValues *p ) { p->SetColor( Color{ 10, 20, 30, 41 } ); };
// The length is passed because the block holds a zero byte: a, b, c, 0, d. The variant below
// differs after that zero, so a comparison that stopped there as for text would take the two for
// equal.
const Setter k_setBytes = []( KeyValues *p ) { p->SetBinaryString( "abc\0d", 5 ); };
const Setter k_setBytesOneByte = []( KeyValues *p ) { p->SetBinaryString( "abc\0e", 5 ); };
// The first four bytes of k_setBytes, so the length is all that tells the two apart.
const Setter k_setBytesShorter = []( KeyValues *p ) { p->SetBinaryString( "abc\0", 4 ); };
const Setter k_setPointer = []( KeyValues *p ) { p->SetPointer( PointerWithHighHalf( 1 ) ); };
const Setter k_setPointerHigh = []( KeyValues *p ) { p->SetPointer( PointerWithHighHalf( 2 ) ); };

// A section read from the text of its body ("a 1 s { x 2 }").
KeyValuesPtr Section( const char *pszName, const char *pszBody )
{
	// Symbol 0 gives a node without a name, and the load names it.
	KeyValuesPtr pNode( new KeyValues( HKeySymbol( 0 ) ) );
	// For "t" and "a 1" the parsed text is "t { a 1 }". The check is an EXPECT because ASSERT
	// works only in functions returning void, so after a failed load the node is still returned
	// and the message shows the body.
	EXPECT_TRUE( pNode->LoadFromBuffer( pszName, ( std::string( pszName ) + " { " + pszBody + " }" ).c_str() ) ) << pszBody;
	return pNode;
}

// Joins the names from the given node to the end of its list with single spaces. It does not go
// down into sub-keys, and a null start gives an empty string.
std::string NamesOf( KeyValues *pFirst )
{
	std::string names;
	for ( ; pFirst; pFirst = pFirst->GetNextKey() )
		names += std::string( names.empty() ? "" : " " ) + pFirst->GetName();
	return names;
}

} // namespace

TEST( KeyValuesOps, CopiesAreDeepAndIndependent )
{
	KeyValuesPtr pHead( new KeyValues( "head" ) );
	// Long enough to need a heap block, so a copy that shared the block would show up as an equal
	// address below.
	pHead->FindKey( "sub/text", true )->SetString( "a text longer than sixteen bytes" );
	pHead->FindKey( "sub/wide", true )->SetWString( L"wide text, on the heap" );
	pHead->FindKey( "bytes", true )->SetBinaryString( "\x01\x00\x02", 3 );
	pHead->FindKey( "ptr", true )->SetPointer( pHead.get() );
	// Gives the head a next node, which MakeCopy must not follow.
	pHead->CreatePeerKey( "peer" )->SetInt( 1 );

	// Only the node and its subtree; the copy owns its own texts and blocks.
	KeyValuesPtr pCopy( pHead->MakeCopy() );
	EXPECT_EQ( nullptr, pCopy->GetNextKey() );
	// The dump of the head goes on with its peers, so the expected text is cut just before "
	// peer". Nothing inside the head's own tree contains that text.
	EXPECT_EQ( KeyValuesDump( pHead.get() ).substr( 0, KeyValuesDump( pHead.get() ).find( " peer" ) ), KeyValuesDump( pCopy.get() ) );
	// Compares the two addresses, not the characters: equal pointers would mean a shared text.
	EXPECT_NE( pHead->FindKey( "sub/text" )->GetString(), pCopy->FindKey( "sub/text" )->GetString() );
	EXPECT_EQ( pHead.get(), pCopy->FindKey( "ptr" )->GetPointer() ); // a pointer, not its target
	pCopy->FindKey( "sub/text" )->SetString( "changed" );
	EXPECT_STREQ( "a text longer than sixteen bytes", pHead->FindKey( "sub/text" )->GetString() );

	// CopySubkeys makes a valued target a section, and copying a section into itself ends.
	KeyValuesPtr pTarget( new KeyValues( "target" ) );
	pTarget->SetInt( 5 );
	// The copy goes from the object to the argument, so "sub" gives and pTarget receives.
	pHead->FindKey( "sub" )->CopySubkeys( pTarget.get() );
	EXPECT_EQ( "text wide", NamesOf( pTarget->GetFirstSubKey() ) );
	// The new keys land in the very list being read. Two names must become four, not grow without
	// end, so the walk has to stop at the last key that was there at the start.
	pTarget->CopySubkeys( pTarget.get() );
	EXPECT_EQ( "text wide text wide", NamesOf( pTarget->GetFirstSubKey() ) );
	KeyValuesPtr pValued( new KeyValues( "v" ) );
	pValued->SetInt( 3 );
	pValued->CopySubkeys( pTarget.get() ); // a valued source has no sub-keys to give
	EXPECT_EQ( "text wide text wide", NamesOf( pTarget->GetFirstSubKey() ) );

	// SwapContents moves everything but the place in the list.
	KeyValuesPtr pList( new KeyValues( "list" ) );
	KeyValues *pA = pList->CreateKey( "a" );
	pA->SetInt( 1 );
	KeyValues *pB = pList->CreateKey( "b" );
	pB->CreateKey( "inner" )->SetString( "x" );
	// Before the swap the list is a:i=1, b{inner}. Names, values and sub-keys change places while
	// the links stay, so the node pA is still first but is now called b.
	pA->SwapContents( pB );
	EXPECT_EQ( "list{b{inner:s=x} a:i=1}", KeyValuesDump( pList.get() ) );
	EXPECT_EQ( pB, pA->GetNextKey() );
}

TEST( KeyValuesOps, AssignmentCutsTheListAndSurvivesAliasing )
{
	KeyValuesPtr pHead( new KeyValues( "head", "k", "v" ) );
	// A peer goes in right after the node it is called on, so the list reads head, p1, p2. The
	// assignment has to cut off both.
	pHead->CreatePeerKey( "p2" );
	pHead->CreatePeerKey( "p1" );
	KeyValuesPtr pSource( new KeyValues( "source", "n", 7 ) );
	*pHead = *pSource;
	EXPECT_EQ( nullptr, pHead->GetNextKey() );
	EXPECT_EQ( "source{n:i=7}", KeyValuesDump( pHead.get() ) );

	// Onto itself, from one of its own sub-keys and from its own peer: the source is copied first.
	*pHead = *pHead;
	EXPECT_EQ( "source{n:i=7}", KeyValuesDump( pHead.get() ) );
	KeyValuesPtr pTree( new KeyValues( "tree" ) );
	// The source "a" hangs below the node being assigned to, so releasing the old sub-keys first
	// would destroy it before it was read. Afterwards the node has taken the name "a" as well, and
	// the level "tree" is gone.
	pTree->FindKey( "a/b", true )->SetString( "deep value, on the heap" );
	*pTree = *pTree->FindKey( "a" );
	EXPECT_EQ( "a{b:s=deep value, on the heap}", KeyValuesDump( pTree.get() ) );
	// The next source is a peer, which the assignment also cuts off, so it needs the same care as
	// a sub-key.
	pTree->CreatePeerKey( "after" )->SetInt( 3 );
	*pTree = *pTree->GetNextKey();
	EXPECT_EQ( "after:i=3", KeyValuesDump( pTree.get() ) );
}

// Equality goes by type, value and position. Names do not count: the two nodes compared are called
// "a" and "b" in every row, and the first row renames the sub-keys too.
TEST( KeyValuesOps, Equality )
{
	const Setter setSection = []( KeyValues *p ) {
		p->CreateKey( "x" )->SetInt( 1 );
		p->CreateKey( "y" )->SetString( "s" );
	};
	struct Case { const char *pszLabel; Setter a; Setter b; bool bEqual; };
	// Several rows differ where a shortcut would miss it. The int64 values 1 and 4294967297 share
	// their low 32 bits, and int 1 against float 1 must differ although the numbers are the same.
	const Case cases[] = {
		{ "same values under other names", setSection, []( KeyValues *p ) { p->CreateKey( "other" )->SetInt( 1 ); p->CreateKey( "names" )->SetString( "s" ); }, true },
		{ "one sub-key more", setSection, []( KeyValues *p ) { p->CreateKey( "x" )->SetInt( 1 ); }, false },
		{ "empty sections", []( KeyValues * ) {}, []( KeyValues * ) {}, true },
		{ "texts differing in case", []( KeyValues *p ) { p->SetString( "Text" ); }, []( KeyValues *p ) { p->SetString( "text" ); }, false },
		{ "int and float", []( KeyValues *p ) { p->SetInt( 1 ); }, []( KeyValues *p ) { p->SetFloat( 1 ); }, false },
		{ "wide texts", []( KeyValues *p ) { p->SetWString( L"w\u00e9" ); }, []( KeyValues *p ) { p->SetWString( L"w\u00e9" ); }, true },
		{ "int64 high half", []( KeyValues *p ) { p->SetInt64( 1 ); }, []( KeyValues *p ) { p->SetInt64( 1 + ( 1ll << 32 ) ); }, false },
		{ "colours", k_setColor, k_setColor, true },
		{ "colours differing in alpha", k_setColor, k_setColorAlpha, false },
		{ "byte blocks", k_setBytes, k_setBytes, true },
		{ "byte blocks differing in one byte", k_setBytes, k_setBytesOneByte, false },
		{ "byte blocks differing in length", k_setBytes, k_setBytesShorter, false },
		{ "pointers", k_setPointer, k_setPointer, true },
		{ "pointers differing in the high half", k_setPointer, k_setPointerHigh, false },
	};
	for ( const Case &c : cases )
	{
		KeyValuesPtr pA = Node( "a", c.a );
		KeyValuesPtr pB = Node( "b", c.b );
		EXPECT_EQ( c.bEqual, KeyValues::IsEqual( pA.get(), pB.get() ) ) << c.pszLabel;
		// The swapped order matters for "one sub-key more": a walk that ended with the shorter
		// list would notice the extra key from one side and miss it from the other.
		EXPECT_EQ( c.bEqual, KeyValues::IsEqual( pB.get(), pA.get() ) ) << c.pszLabel;
	}
	// The temporary node lives until the end of the whole statement, so the pointer from get() is
	// valid during the call.
	EXPECT_FALSE( KeyValues::IsEqual( Node( "a", k_setColor ).get(), nullptr ) );
}

TEST( KeyValuesOps, MergeFrom )
{
	// bKeep is the second argument of MergeFrom and makes the target's existing values win.
	// bChanged is the expected return value. pszExpected leaves out the root name "t", which is
	// put in front when comparing.
	struct Case { const char *pszLabel; const char *pszTarget; const char *pszSource; bool bKeep; bool bChanged; const char *pszExpected; };
	// Place and flag are the subtle parts. A value that replaces a section stays where the section
	// was, but a section that replaces a value goes to the end: "a 1 b 2" with "a { y 1 }" gives
	// b, then a{y}, even with bKeep set. In "deep and kept" y stays 2, yet the result is true
	// because z was added.
	const Case cases[] = {
		{ "absent keys are appended", "a 1", "b 2 s { x 1 }", false, true, "{a:i=1 b:i=2 s{x:i=1}}" },
		{ "an equal value changes nothing", "a 1 b 2", "b 2", false, false, "{a:i=1 b:i=2}" },
		{ "a different value is replaced in place", "a 1 b 2", "a 3", false, true, "{a:i=3 b:i=2}" },
		{ "kept values stay", "a 1 b 2", "a 3", true, false, "{a:i=1 b:i=2}" },
		{ "a value replaces a section in place", "s { x 1 } b 2", "s 5", false, true, "{s:i=5 b:i=2}" },
		{ "a section replaces a value at the end, kept or not", "a 1 b 2", "a { y 1 }", true, true, "{b:i=2 a{y:i=1}}" },
		{ "sections merge deeply", "s { x 1 y 2 }", "s { y 3 z 4 }", false, true, "{s{x:i=1 y:i=3 z:i=4}}" },
		{ "deep and kept", "s { x 1 y 2 }", "s { y 3 z 4 }", true, true, "{s{x:i=1 y:i=2 z:i=4}}" },
		{ "an equal section changes nothing", "s { x 1 }", "s { x 1 }", false, false, "{s{x:i=1}}" },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszLabel );
		KeyValuesPtr pTarget = Section( "t", c.pszTarget );
		KeyValuesPtr pSource = Section( "s", c.pszSource );
		// The roots are called "t" and "s". The merge works on their sub-keys, and the target
		// keeps its own name.
		EXPECT_EQ( c.bChanged, pTarget->MergeFrom( pSource.get(), c.bKeep ) );
		EXPECT_EQ( std::string( "t" ) + c.pszExpected, KeyValuesDump( pTarget.get() ) );
	}

	// Colours, blocks and pointers that differ are taken over; equal ones are not.
	struct Change { const char *pszKey; Setter set; };
	// Each row alters one key of the source, so a true result can only come from that value type.
	const Change changes[] = { { "c", k_setColorAlpha }, { "b", k_setBytesOneByte }, { "p", k_setPointerHigh } };
	for ( const Change &change : changes )
	{
		KeyValuesPtr pTarget( new KeyValues( "t" ) );
		k_setColor( pTarget->CreateKey( "c" ) );
		k_setBytes( pTarget->CreateKey( "b" ) );
		k_setPointer( pTarget->CreateKey( "p" ) );
		// The source starts as an exact copy, so the first merge must find nothing to do. That
		// shows a later true is caused by the setter alone.
		KeyValuesPtr pSource( pTarget->MakeCopy() );
		EXPECT_FALSE( pTarget->MergeFrom( pSource.get(), false ) ) << change.pszKey;
		change.set( pSource->FindKey( change.pszKey ) );
		EXPECT_TRUE( pTarget->MergeFrom( pSource.get(), false ) ) << change.pszKey;
		// The roots share a name here because the source was copied from the target, so after the
		// merge the two dumps must match in full.
		EXPECT_EQ( KeyValuesDump( pSource.get() ), KeyValuesDump( pTarget.get() ) );
	}

	KeyValuesPtr pTarget( new KeyValues( "t", "a", 1 ) );
	KeyValuesPtr pValued( new KeyValues( "v" ) );
	pValued->SetInt( 1 );
	// A null source and a source holding a value have no sub-keys to offer, so neither counts as a
	// change.
	EXPECT_FALSE( pTarget->MergeFrom( nullptr, false ) );
	EXPECT_FALSE( pTarget->MergeFrom( pValued.get(), false ) );
}

// A source that lies inside the target, even inside a key the merge replaces, merges as a detached
// copy of it would.
TEST( KeyValuesOps, MergeFromSourceInsideTarget )
{
	// pszTarget and pszSource are paths within the tree made from pszBody, and an empty path is
	// the root itself.
	struct Case { const char *pszLabel; const char *pszBody; const char *pszTarget; const char *pszSource; bool bKeep; const char *pszExpected; };
	// In the first row the source is section a { a 1 b 2 } and the target is the root. Merging its
	// first key puts the value 1 in place of the section being read, yet b 2 still has to arrive
	// from there, which gives t{a:i=1 b:i=2}.
	const Case cases[] = {
		{ "a value replaces the section holding the source", "a { a 1 b 2 }", "", "a", false, "t{a:i=1 b:i=2}" },
		{ "a value replaces the source itself", "a { a { a 1 b 2 } }", "a", "a/a", false, "t{a{a:i=1 b:i=2}}" },
		{ "a deeper merge replaces the source", "a { a { a 1 } } b 3", "", "a", false, "t{a{a:i=1} b:i=3}" },
		{ "a section replaces a value beside the source", "s { v 1 s { v { x 1 } } }", "s", "s/s", true, "t{s{s{v{x:i=1}} v{x:i=1}}}" },
		{ "the target merged into itself", "a 1 s { x 2 }", "", "", false, "t{a:i=1 s{x:i=2}}" },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszLabel );
		KeyValuesPtr pTree = Section( "t", c.pszBody );
		KeyValuesPtr pDetached = Section( "t", c.pszBody );
		// The reference run uses a second tree and a source copied out of it, so nothing the merge
		// frees can touch what it reads.
		KeyValuesPtr pSourceCopy( pDetached->FindKey( c.pszSource )->MakeCopy() );
		const bool bExpectChanged = pDetached->FindKey( c.pszTarget )->MergeFrom( pSourceCopy.get(), c.bKeep );
		// The reference is held against the written text too, so the two runs cannot agree on a
		// wrong result unnoticed.
		EXPECT_EQ( c.pszExpected, KeyValuesDump( pDetached.get() ) );

		KeyValues *pTarget = pTree->FindKey( c.pszTarget );
		EXPECT_EQ( bExpectChanged, pTarget->MergeFrom( pTree->FindKey( c.pszSource ), c.bKeep ) );
		EXPECT_EQ( c.pszExpected, KeyValuesDump( pTree.get() ) );
	}
}

TEST( KeyValuesOps, CreateDiff )
{
	struct Case { const char *pszLabel; const char *pszNewer; const char *pszOlder; const char *pszDiff; };
	// In the first row b has changed and shows the newer 5, d is new and shows 4, and the removed
	// c appears with its old 3. Nothing in the result marks a key as added, changed or removed.
	// The root takes the newer tree's name, and equal trees give an empty section, not null.
	const Case cases[] = {
		{ "added, changed and removed", "a 1 b 5 d 4", "a 1 b 2 c 3", "n{b:i=5 c:i=3 d:i=4}" },
		{ "nothing changed", "a 1 s { x 1 }", "a 1 s { x 1 }", "n{}" },
		{ "a changed section holds its differences", "s { x 1 y 2 }", "s { x 1 y 3 }", "n{s{y:i=2}}" },
		{ "a removed section keeps its old keys", "a 1", "a 1 s { x 1 }", "n{s{x:i=1}}" },
		{ "an added key in front", "z 0 a 1", "a 1", "n{z:i=0}" },
		{ "a type change copies newer", "a { x 1 }", "a 1", "n{a{x:i=1}}" },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszLabel );
		KeyValuesPtr pNewer = Section( "n", c.pszNewer );
		KeyValuesPtr pOlder = Section( "o", c.pszOlder );
		// The result is a tree of its own, which the caller must free, hence the smart pointer.
		KeyValuesPtr pDiff( KeyValues::CreateDiff( pNewer.get(), pOlder.get() ) );
		ASSERT_NE( nullptr, pDiff );
		EXPECT_EQ( c.pszDiff, KeyValuesDump( pDiff.get() ) );
	}
	KeyValuesPtr pNode( new KeyValues( "n", "a", 1 ) );
	EXPECT_EQ( nullptr, KeyValues::CreateDiff( pNode.get(), nullptr ) );

	// Colours, blocks and pointers are recorded when they differ; a pointer stays a pointer.
	struct ValueCase { const char *pszLabel; Setter older; Setter newer; };
	const ValueCase values[] = {
		{ "colour alpha", k_setColor, k_setColorAlpha },
		{ "one byte", k_setBytes, k_setBytesOneByte },
		{ "pointer high half", k_setPointer, k_setPointerHigh },
	};
	for ( const ValueCase &c : values )
	{
		// Here the compared nodes hold the values themselves and have no sub-keys. A difference
		// makes the result a node equal to the newer one.
		KeyValuesPtr pOld = Node( "v", c.older );
		KeyValuesPtr pNew = Node( "v", c.newer );
		KeyValuesPtr pDiff( KeyValues::CreateDiff( pNew.get(), pOld.get() ) );
		EXPECT_EQ( KeyValuesDump( pNew.get() ), KeyValuesDump( pDiff.get() ) ) << c.pszLabel;
		KeyValuesPtr pSame( KeyValues::CreateDiff( pOld.get(), pOld.get() ) );
		EXPECT_EQ( "v{}", KeyValuesDump( pSame.get() ) ) << c.pszLabel;
	}
}

TEST( KeyValuesOps, DuplicateNames )
{
	// Depth first: a repeat inside a section that comes first is found first. The name is the pool's
	// spelling, which may be either case.
	KeyValuesPtr pNested = Section( "r", "a 1 s { x 1 y 2 X 3 } b 2 B 4" );
	EXPECT_STRCASEEQ( "x", pNested->FindDuplicateKeyName() );
	KeyValuesPtr pTop = Section( "r", "a 1 b 2 B 4 s { x 1 X 3 }" );
	EXPECT_STRCASEEQ( "b", pTop->FindDuplicateKeyName() );

	// The first of each name survives, in every list.
	KeyValues::DeleteDuplicateKeys( pNested->GetFirstSubKey() );
	EXPECT_EQ( "r{a:i=1 s{x:i=1 y:i=2} b:i=2}", KeyValuesDump( pNested.get() ) );
	EXPECT_EQ( nullptr, pNested->FindDuplicateKeyName() );

	// Peers go in right after the head, so the list is a, b, A and the repeat is not next to the
	// name it repeats. The head is the first of its name and survives, which keeps pList valid.
	KeyValuesPtr pList( new KeyValues( "a" ) );
	pList->CreatePeerKey( "A" );
	pList->CreatePeerKey( "b" );
	KeyValues::DeleteDuplicateKeys( pList.get() );
	EXPECT_EQ( "a b", NamesOf( pList.get() ) );
}

// The order is the caseless one of ASCII folded to upper case, as an independent comparison gives.
TEST( KeyValuesOps, SortSubKeys )
{
	// A fixed seed gives the same forty names on every run.
	std::mt19937 rng( 6291 );
	// The characters "[" and "_" lie between "Z" and "a" in ASCII. Folded to upper case they sort
	// after the letters, folded to lower case before them, so the wrong folding direction would
	// show in the result.
	const std::string strChars = "abcXYZ_[09";
	KeyValues *pHead = nullptr;
	KeyValues *pLast = nullptr;
	std::vector< std::string > names;
	for ( int i = 0; i < 40; ++i )
	{
		// The pool keeps the first spelling of a name for the rest of the process: a prefix of this
		// test's own leaves the short names ("y", "Z") of other tests theirs. It sorts nothing apart.
		std::string name = "SortSubKeys";
		// One to four random characters. Repeated names are possible, but equal names share one
		// spelling, so their order among themselves does not show.
		for ( size_t n = 1 + rng() % 4; n > 0; --n )
			name += strChars[ rng() % strChars.size() ];
		// The first name makes the head. The later ones go in after the last node, so the list
		// starts in the order of creation.
		pLast = pLast ? pLast->CreatePeerKey( name.c_str() ) : ( pHead = new KeyValues( name.c_str() ) );
		names.push_back( pLast->GetName() ); // the pool's first spelling
	}
	// A name that has ended counts as 0, so "AB" comes before "ABC". For equal names both sides
	// reach 0 and the result is false, as std::sort requires of a strict order. The cast to
	// unsigned char keeps the argument within the range toupper accepts.
	auto caseless = []( const std::string &a, const std::string &b ) {
		for ( size_t i = 0;; ++i )
		{
			const int ca = i < a.size() ? toupper( ( unsigned char )a[ i ] ) : 0;
			const int cb = i < b.size() ? toupper( ( unsigned char )b[ i ] ) : 0;
			if ( ca != cb || ca == 0 )
				return ca < cb;
		}
	};
	std::sort( names.begin(), names.end(), caseless );
	std::string expected;
	for ( const std::string &name : names )
		expected += std::string( expected.empty() ? "" : " " ) + name;

	// Takes the address of the head because another node may become the first. For the same reason
	// the owning pointer is made after the sort: freeing from the old head would miss the nodes
	// now in front of it.
	KeyValues::SortSubKeys( &pHead );
	KeyValuesPtr pSorted( pHead );
	EXPECT_EQ( expected, NamesOf( pHead ) );

	KeyValues *pEmpty = nullptr;
	KeyValues::SortSubKeys( &pEmpty );
	EXPECT_EQ( nullptr, pEmpty );
}

TEST( KeyValuesOps, CRCOfNamesAndValueTexts )
{
	KeyValuesPtr pRoot( new KeyValues( "CrcRoot" ) );
	pRoot->FindKey( "CrcText", true )->SetString( "Value" );
	pRoot->FindKey( "CrcNumber", true )->SetInt( -42 );
	pRoot->FindKey( "CrcNested/CrcInner", true )->SetFloat( 1.5f );
	pRoot->FindKey( "CrcNested/CrcWide", true )->SetWString( L"\u00e9" );
	pRoot->FindKey( "CrcBig", true )->SetUint64( 12345678901ull );
	// What the CRC covers, depth first: lowercased names, then the value texts numbers become.
	const std::string covered = std::string( "crcroot" ) + "crctext" + "Value" + "crcnumber" + "-42" + "crcnested" + "crcinner" + "1.500000" + "crcwide" + "\xc3\xa9" + "crcbig" +
								"12345678901";
	// The bytes travel as hex digits, so quotes, spaces or bytes above 0x7f cannot be altered by
	// the shell.
	std::string hex;
	for ( unsigned char c : covered )
	{
		// Room for two digits and the terminating zero.
		char sz[ 3 ];
		snprintf( sz, sizeof( sz ), "%02x", c );
		hex += sz;
	}
	// The expected number comes from Python's zlib, so the test does not repeat the algorithm it
	// checks. It needs python3 at this path.
	FILE *pPipe = popen( ( "/usr/bin/python3 -c 'import sys, zlib; print(zlib.crc32(bytes.fromhex(sys.argv[1])))' " + hex ).c_str(), "r" );
	ASSERT_NE( nullptr, pPipe );
	unsigned long ulExpected = 0;
	EXPECT_EQ( 1, fscanf( pPipe, "%lu", &ulExpected ) );
	// Waits for the child process, and 0 means it ended without an error.
	EXPECT_EQ( 0, pclose( pPipe ) );
	EXPECT_EQ( ( uint32_t )ulExpected, pRoot->GetCRC() );
	// The numbers are text now, so the CRC stays the same.
	EXPECT_EQ( KeyValues::TYPE_STRING, pRoot->FindKey( "CrcNumber" )->GetDataType() );
	EXPECT_EQ( ( uint32_t )ulExpected, pRoot->GetCRC() );
}

TEST( KeyValuesOps, ArrayBuilder )
{
	KeyValuesPtr pParent( new KeyValues( "array" ) );
	// The builder hangs its elements into the parent, whose owner frees them. The names are
	// running numbers.
	CKeyValuesArrayBuilder builder( pParent.get() );
	for ( int i = 0; i < 3; ++i )
		builder.AddElement()->SetInt( i );
	EXPECT_EQ( "array{0:i=0 1:i=1 2:i=2}", KeyValuesDump( pParent.get() ) );
	// Removing "2" does not give its number back, so the next element is called "3".
	builder.RemoveLastElement();
	builder.AddElement()->SetInt( 3 );
	EXPECT_EQ( "array{0:i=0 1:i=1 3:i=3}", KeyValuesDump( pParent.get() ) );
	CAssertCapture asserts;
	// The builder remembers just the element added last. The first call removes "3", and the
	// second finds nothing remembered and asserts once.
	builder.RemoveLastElement();
	builder.RemoveLastElement();
	EXPECT_EQ( 1, asserts.CountOf( "m_pkvLastKeyAdded != NULL" ) );

	// Numbering starts above the largest number in use; names without one count as 0.
	KeyValuesPtr pUsed( new KeyValues( "used" ) );
	pUsed->CreateKey( "0" );
	pUsed->CreateKey( "7" );
	pUsed->CreateKey( "abc" );
	CKeyValuesArrayBuilder after( pUsed.get() );
	EXPECT_STREQ( "8", after.AddElement()->GetName() );
	EXPECT_STREQ( "9", after.AddElement()->GetName() );

	// A pending section is made once, at the end of the parent, and takes the elements.
	KeyValuesPtr pOwner( new KeyValues( "owner", "first", 1 ) );
	// The second argument is the symbol of a section that the owner does not have yet.
	CKeyValuesArrayBuilder pending( pOwner.get(), KeyValuesSystem()->GetSymbolForString( "elements" ) );
	pending.AddElement()->SetString( "x" );
	pending.AddElement()->SetString( "y" );
	EXPECT_EQ( "owner{first:i=1 elements{0:s=x 1:s=y}}", KeyValuesDump( pOwner.get() ) );
	EXPECT_EQ( pOwner->FindKey( "elements" ), pending.GetParent() );
}

TEST( KeyValuesOps, ValidateClaimsHeapBlocksAndNodes )
{
	KeyValuesPtr pRoot( new KeyValues( "validated" ) );
	KeyValues *pHeapText = pRoot->CreateKey( "heap" );
	pHeapText->SetString( "a text longer than sixteen bytes" );
	KeyValues *pInline = pRoot->CreateKey( "inline" );
	pInline->SetString( "short" );
	KeyValues *pBytes = pRoot->CreateKey( "bytes" );
	// Three bytes would fit where short texts go, yet a block of bytes is expected to have a claim
	// of its own.
	pBytes->SetBinaryString( "xyz", 3 );
	KeyValues *pDeep = pRoot->FindKey( "s/deep", true );
	pDeep->SetString( "another text longer than sixteen" );
	KeyValues *pPeer = pRoot->CreatePeerKey( "peer" );

	CClaimRecorder recorder;
	// Opens a frame whose name begins the recorded paths. Each Push needs its Pop.
	recorder.Validator().Push( "test", nullptr, "test" );
	pRoot->Validate( recorder.Validator(), "pRoot", true, false );
	recorder.Validator().Pop();
	// An empty path means the address was not claimed. The casts give the list one element type,
	// which the braces need. The text of pInline is left out because it lies within its node.
	for ( const void *pClaimed : { ( const void * )pHeapText->GetString(), ( const void * )pBytes->GetString(), ( const void * )pDeep->GetString(),
			  ( const void * )pInline, ( const void * )pBytes, ( const void * )pDeep } )
		EXPECT_NE( "", recorder.PathOf( pClaimed ) );
	EXPECT_EQ( "", recorder.PathOf( pRoot.get() ) ); // the holder claims the root
	EXPECT_EQ( "", recorder.PathOf( pPeer ) );        // peers only when asked for
	EXPECT_EQ( "test/pRoot", recorder.PathOf( pHeapText->GetString() ) );

	// A fresh recorder, so claims from the first run cannot make this check pass.
	CClaimRecorder withPeers;
	withPeers.Validator().Push( "test", nullptr, "test" );
	pRoot->Validate( withPeers.Validator(), "pRoot", false, true );
	withPeers.Validator().Pop();
	EXPECT_NE( "", withPeers.PathOf( pPeer ) );
}
