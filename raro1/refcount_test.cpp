/*
 * Checks intrusive reference counting: an object starts with one reference for its creator,
 * holders add or take over references, and the release that reaches 0 either destroys the object
 * or keeps it. The counted test class writes its id to a vector from its destructor, so a test can
 * read whether and in what order objects died. Tests that provoke a bad count open an assert
 * capture first and count reports by their expression text. The last test shares one object
 * between eight threads.
 */
#include "raro1/refcount.h"

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "raro1/testsupport/assertcapture.h"
#include "raro1/utlvector.h"

namespace
{

// The service parameter runs the same probe over either counting policy. The vector must outlive
// the object, since the destructor writes through the pointer; with null nothing is recorded.
template < class SERVICE >
class CCounted : public CRefCounted< SERVICE >
{
public:
	explicit CCounted( int nId = 0, bool bAllowDelete = true, std::vector< int > *pvecDestroyed = nullptr )
		: m_nId( nId ), m_bAllowDelete( bAllowDelete ), m_pvecDestroyed( pvecDestroyed )
	{
	}
	~CCounted() override
	{
		if ( m_pvecDestroyed )
			m_pvecDestroyed->push_back( m_nId );
	}
	// Runs when a release brings the count to 0, and returning false keeps the object alive at 0.
	// The call counter lets a test prove that a refused release does not get this far.
	bool BAllowDeleteOnRelease() override
	{
		++m_nFinalReleaseCalls;
		return m_bAllowDelete;
	}
	using CRefCounted< SERVICE >::GetRefCount;

	int m_nId;
	bool m_bAllowDelete;
	std::vector< int > *m_pvecDestroyed;
	int m_nFinalReleaseCalls = 0;
};

typedef CCounted< CRefCountServiceMT > CCountedMT;
typedef CCounted< CRefCountServiceST > CCountedST;

} // namespace

TEST( RefCount, LastReleaseDestroys )
{
	std::vector< int > vecDestroyed;
	CCountedMT *pObj = new CCountedMT( 1, true, &vecDestroyed );
	EXPECT_EQ( 1, pObj->GetRefCount() ); // the creator's reference
	EXPECT_EQ( 2, pObj->AddRef() );
	EXPECT_EQ( 1, pObj->Release() );
	EXPECT_TRUE( vecDestroyed.empty() );
	// Once this returns 0 the pointer dangles, so the check after it reads the vector and not the
	// object.
	EXPECT_EQ( 0, pObj->Release() );
	EXPECT_EQ( ( std::vector< int >{ 1 } ), vecDestroyed );

	CCountedST *pST = new CCountedST( 2, true, &vecDestroyed );
	EXPECT_EQ( 0, pST->Release() );
	EXPECT_EQ( ( std::vector< int >{ 1, 2 } ), vecDestroyed );
}

TEST( RefCount, CopyStartsWithItsOwnReference )
{
	CCountedST original( 7 ); // on the stack, never released to zero
	original.AddRef();
	original.AddRef();
	// The id and flags are copied but the count restarts at 1, although the original stands at 3.
	// A copied count would make the Release below return 2 and leak the copy.
	CCountedST *pCopy = new CCountedST( original );
	EXPECT_EQ( 1, pCopy->GetRefCount() );
	EXPECT_EQ( 0, pCopy->Release() );
	EXPECT_EQ( 3, original.GetRefCount() );
}

TEST( RefCount, FinalReleaseMayKeepTheObject )
{
	CAssertCapture asserts;
	std::vector< int > vecDestroyed;
	CCountedMT *pObj = new CCountedMT( 1, false, &vecDestroyed );
	EXPECT_EQ( 0, pObj->Release() );
	EXPECT_TRUE( vecDestroyed.empty() );
	EXPECT_EQ( 0, pObj->GetRefCount() );
	EXPECT_EQ( 1, pObj->m_nFinalReleaseCalls );

	// Released again at 0: reported, refused, and no virtual call.
	EXPECT_EQ( 0, pObj->Release() );
	EXPECT_EQ( 1, asserts.CountOf( "m_iRefs > 0 && m_iRefs < 0x1000000" ) ) << asserts.All();
	EXPECT_EQ( 0, pObj->GetRefCount() );
	EXPECT_EQ( 1, pObj->m_nFinalReleaseCalls );
	EXPECT_TRUE( vecDestroyed.empty() );

	// A class that starts its objects unowned takes its first reference from 0.
	EXPECT_EQ( 1, pObj->AddRef() );
	// Still the single report from the refused release: AddRef from 0 is within its bounds and
	// adds none.
	EXPECT_EQ( 1, asserts.Count() ) << asserts.All();
	pObj->m_bAllowDelete = true;
	EXPECT_EQ( 0, pObj->Release() );
	EXPECT_EQ( ( std::vector< int >{ 1 } ), vecDestroyed );
}

TEST( RefCount, CountBounds )
{
	CAssertCapture asserts;
	CCountedST *pObj = new CCountedST( 1, false );
	// The creator's 1 plus 0xFFFFFE calls gives 0xFFFFFF. The last call starts from 0xFFFFFE,
	// still under the bound, so nothing is reported yet.
	for ( int i = 1; i < 0xFFFFFF; ++i )
		pObj->AddRef();
	EXPECT_EQ( 0xFFFFFF, pObj->GetRefCount() );
	EXPECT_EQ( 0, asserts.Count() ) << asserts.All();

	// AddRef reports a count out of range but counts all the same.
	EXPECT_EQ( 0x1000000, pObj->AddRef() );
	// The bound is tested on the count before the increment: 0xFFFFFF is not below 0x0ffffff, so
	// the call reports and still returns 0x1000000.
	EXPECT_EQ( 1, asserts.CountOf( "m_iRefs >= 0 && m_iRefs < 0x0ffffff" ) ) << asserts.All();

	// Release refuses a count out of range.
	EXPECT_EQ( 0, pObj->Release() );
	EXPECT_EQ( 1, asserts.CountOf( "m_iRefs > 0 && m_iRefs < 0x1000000" ) ) << asserts.All();
	// A refused release returns 0 as well, so the return value alone does not tell that the object
	// is gone.
	EXPECT_EQ( 0x1000000, pObj->GetRefCount() );
	EXPECT_EQ( 0, pObj->m_nFinalReleaseCalls );
	// Release refuses this count, so only a direct delete can free the object.
	delete pObj;
}

namespace
{
// The destructor looks back at the smart pointer and records whether it has stopped pointing here.
// Both the holder and the flag must therefore still be readable when the object dies.
class CWatchesHolder : public CRefCounted<>
{
public:
	explicit CWatchesHolder( CSmartPtr< CWatchesHolder > *pHolder, bool *pbHolderWasClear )
		: m_pHolder( pHolder ), m_pbHolderWasClear( pbHolderWasClear )
	{
	}
	~CWatchesHolder() override { *m_pbHolderWasClear = m_pHolder->Get() != this; }

	CSmartPtr< CWatchesHolder > *m_pHolder;
	bool *m_pbHolderWasClear;
};
} // namespace

TEST( RefCount, SmartPtr )
{
	std::vector< int > vecDestroyed;
	{
		CCountedMT *pObj = new CCountedMT( 1, true, &vecDestroyed );
		CSmartPtr< CCountedMT > sp( pObj );
		pObj->Release(); // the holder keeps the only reference
		EXPECT_EQ( 1, pObj->GetRefCount() );

		// Releasing first would take the count from 1 to 0 and destroy the object before it could
		// be referenced again.
		sp = pObj; // its own object: the new reference comes first
		EXPECT_TRUE( vecDestroyed.empty() );
		EXPECT_EQ( 1, pObj->GetRefCount() );

		CSmartPtr< CCountedMT > sp2( sp );
		EXPECT_EQ( 2, pObj->GetRefCount() );
		CSmartPtr< CCountedMT > &sp2Alias = sp2;
		sp2 = sp2Alias;
		EXPECT_EQ( 2, pObj->GetRefCount() );

		CCountedMT *pOther = new CCountedMT( 2, true, &vecDestroyed );
		// Object 1 drops from 2 to 1 and object 2 rises to 2, which the creator's Release brings
		// back to 1.
		sp2 = pOther;
		pOther->Release();
		EXPECT_EQ( 1, pObj->GetRefCount() );
		EXPECT_EQ( 1, pOther->GetRefCount() );

		sp = nullptr;
		EXPECT_EQ( ( std::vector< int >{ 1 } ), vecDestroyed );
	}
	EXPECT_EQ( ( std::vector< int >{ 1, 2 } ), vecDestroyed );

	// The holder is cleared before the release that destroys its object.
	bool bHolderWasClear = false;
	{
		CSmartPtr< CWatchesHolder > holder;
		// The assignment makes the count 2 and the release below makes it 1, so the object dies in
		// the holder's destructor at the closing brace. The flag starts false, so a destructor
		// that did not run would fail the test too.
		holder = new CWatchesHolder( &holder, &bHolderWasClear );
		holder->Release();
	}
	EXPECT_TRUE( bHolderWasClear );
}

TEST( RefCount, AutoReleaseOwnsTheReferenceItWasGiven )
{
	std::vector< int > vecDestroyed;
	{
		CAutoRelease< CCountedMT > held( new CCountedMT( 1, true, &vecDestroyed ) );
		EXPECT_EQ( 1, held->GetRefCount() ) << "the creator's reference is taken over, none added";

		CAutoRelease< CCountedMT > moved( std::move( held ) );
		EXPECT_EQ( nullptr, held.Get() );
		EXPECT_EQ( 1, moved->GetRefCount() );

		// Moving into a holder that has an object releases that object.
		CAutoRelease< CCountedMT > other( new CCountedMT( 2, true, &vecDestroyed ) );
		// Object 2 loses its only reference and dies at once, while object 1 changes holder with
		// its count still 1.
		other = std::move( moved );
		EXPECT_EQ( ( std::vector< int >{ 2 } ), vecDestroyed );

		// Detach gives the reference back to the caller without releasing it, and Set takes it
		// over without adding one. That is why the second Set below can destroy object 1.
		CCountedMT *pDetached = other.Detach();
		EXPECT_FALSE( other.IsValid() );
		EXPECT_TRUE( vecDestroyed.size() == 1 );
		other.Set( pDetached );

		CAssertCapture asserts;
		other.Set( new CCountedMT( 3, true, &vecDestroyed ) );
		EXPECT_EQ( 1, asserts.Count() ) << "setting a holder that is not empty is a caller error";
		EXPECT_EQ( ( std::vector< int >{ 2, 1 } ), vecDestroyed ) << "and the old reference is still given up";
	}
	EXPECT_EQ( ( std::vector< int >{ 2, 1, 3 } ), vecDestroyed );
}

TEST( RefCount, VectorOfSmartPtrsReleasesFromTheLast )
{
	std::vector< int > vecDestroyed;
	{
		CUtlVector< CSmartPtr< CCountedST > > vec;
		for ( int i = 1; i <= 3; ++i )
		{
			CCountedST *pObj = new CCountedST( i, true, &vecDestroyed );
			// The temporary holder is gone after this statement, leaving the vector's reference
			// and the creator's; the Release below drops the latter.
			vec.Append( CSmartPtr< CCountedST >( pObj ) );
			pObj->Release();
		}
		for ( int i = 0; i < 3; ++i )
			EXPECT_EQ( 1, vec[ i ]->GetRefCount() ); // relocated holders keep their one reference
		EXPECT_TRUE( vecDestroyed.empty() );
	}
	EXPECT_EQ( ( std::vector< int >{ 3, 2, 1 } ), vecDestroyed );
}

TEST( RefCount, SharedBetweenThreadsHasOneFinalRelease )
{
	constexpr int k_nThreads = 8;
	constexpr int k_nIterations = 20000;

	std::vector< int > vecDestroyed;
	CCountedMT *pObj = new CCountedMT( 1, true, &vecDestroyed );
	// Taking the references before any thread starts means the count cannot touch 0 early; after
	// the creator's release exactly 8 remain.
	for ( int i = 0; i < k_nThreads; ++i )
		pObj->AddRef(); // one reference handed to each thread
	pObj->Release();

	std::latch start( k_nThreads );
	std::atomic< int > nZeroReturns{ 0 };
	std::vector< std::thread > threads;
	for ( int i = 0; i < k_nThreads; ++i )
	{
		threads.emplace_back( [ & ] {
			// Holds each thread until all 8 have arrived, so that their loops overlap.
			start.arrive_and_wait();
			for ( int n = 0; n < k_nIterations; ++n )
			{
				// Valid because the thread still owns the reference handed to it, which keeps the
				// count above 0 throughout the loop.
				pObj->AddRef();
				pObj->Release();
			}
			if ( pObj->Release() == 0 )
				++nZeroReturns;
		} );
	}
	// The destructor's write to the vector happens on whichever thread releases last; joining
	// orders that write before the reads below.
	for ( std::thread &t : threads )
		t.join();

	EXPECT_EQ( 1, nZeroReturns.load() );
	EXPECT_EQ( ( std::vector< int >{ 1 } ), vecDestroyed );
}
