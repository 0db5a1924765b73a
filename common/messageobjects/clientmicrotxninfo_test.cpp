/*
 * Checks how the micro-transaction record stores line items and reads them back. Items are added
 * through the two add calls and land as numbered children of "lineitems", so the tests can reach
 * them by index through the getters or by a path such as "lineitems/0" through the tree. The later
 * tests cover amounts in another currency, items that are not there, and a tree that is copied,
 * assigned, read from bytes or handed in from outside, after which adding must go on in the
 * record's current tree.
 */
#include "common/messageobjects/clientmicrotxninfo.h"

#include <gtest/gtest.h>

#include <string>

#include "common/messageobjects/testsupport/keypath.h"
#include "raro1/testsupport/assertcapture.h"

namespace
{
// Must match the text of the condition asserted for a plain item's amount, since the capture
// counts asserts by that text. Rewording the condition makes the count below read 0.
const char k_szPlainAssert[] = "amt.GetCurrencyCode() == GetCurrency()";

TEST( MicroTxnLineItems, PlainItem )
{
	CClientMicroTxnInfo txn;
	txn.SetCurrency( 3 );
	// An id with all 32 bits set would turn negative if it went through a signed int; stored as a
	// uint64 it stays 4294967295.
	txn.AddLineItem( "sword", 0xFFFFFFFFu, CCurrencyAmount( 250, 3 ), 2, false, false );
	txn.AddLineItem( "bundle", 7, CCurrencyAmount( 10, 3 ), 1, true, true );

	KeyValues *pItem = txn.GetKeyValues()->FindKey( "lineitems/0", false );
	ASSERT_NE( nullptr, pItem );
	EXPECT_STREQ( "sword", PathString( pItem, "description" ) );
	EXPECT_EQ( KeyValues::TYPE_UINT64, pItem->GetDataType( "gameitemid" ) );
	EXPECT_EQ( 0xFFFFFFFFull, pItem->FindKey( "gameitemid", false )->GetUint64() );
	EXPECT_EQ( KeyValues::TYPE_INT64, pItem->GetDataType( "amount" ) );
	EXPECT_EQ( 2, PathInt( pItem, "quantity" ) );
	// A false flag leaves no key behind, unlike "istypegame" of a recurring item, which is stored
	// as 0.
	EXPECT_EQ( nullptr, pItem->FindKey( "isbundle", false ) );
	EXPECT_EQ( nullptr, pItem->FindKey( "isinbundle", false ) );
	KeyValues *pBundle = txn.GetKeyValues()->FindKey( "lineitems/1", false );
	ASSERT_NE( nullptr, pBundle );
	EXPECT_EQ( 1, PathInt( pBundle, "isbundle" ) );
	EXPECT_EQ( 1, PathInt( pBundle, "isinbundle" ) );

	EXPECT_EQ( 2, txn.GetLineItemCount() );
	EXPECT_STREQ( "sword", txn.GetLineItemDescription( 0 ) );
	EXPECT_EQ( CCurrencyAmount( 250, 3 ), txn.GetLineItemAmount( 0 ) );
	EXPECT_EQ( 2, txn.GetLineItemQuantity( 0 ) );
	// A plain item has none of the recurring keys.
	EXPECT_EQ( 1, txn.GetLineItemFrequency( 0 ) );
	EXPECT_EQ( 0, txn.GetLineItemEndDate( 0 ) );
	// The amount is missing and reads 0, but the currency still comes from the transaction, so the
	// result is (0, 3) and not (0, 0).
	EXPECT_EQ( CCurrencyAmount( 0, 3 ), txn.GetLineItemRecurringAmount( 0 ) );
	EXPECT_FALSE( txn.GetLineItemIsTypeGame( 0 ) );
}

TEST( MicroTxnLineItems, RecurringItems )
{
	CClientMicroTxnInfo txn;
	// No currency was set, so the transaction's reads 0 and amounts with code 0 match it.
	txn.AddRecurringLineItem( "pass", CCurrencyAmount( 500, 0 ), 30, 12, 1000, 2000, CCurrencyAmount( 450, 0 ), 2 );
	txn.AddRecurringLineItem( "other", CCurrencyAmount( 1, 0 ), 7, 255, 0, 0, CCurrencyAmount( 1, 0 ), 1 );
	EXPECT_STREQ( "pass", txn.GetLineItemDescription( 0 ) );
	EXPECT_EQ( CCurrencyAmount( 500, 0 ), txn.GetLineItemAmount( 0 ) );
	// The recurring call takes no quantity; such an item reads as one piece.
	EXPECT_EQ( 1, txn.GetLineItemQuantity( 0 ) );
	EXPECT_EQ( 30, txn.GetLineItemPeriod( 0 ) );
	EXPECT_EQ( 12, txn.GetLineItemFrequency( 0 ) );
	EXPECT_EQ( 1000, txn.GetLineItemStartDate( 0 ) );
	EXPECT_EQ( 2000, txn.GetLineItemEndDate( 0 ) );
	EXPECT_EQ( CCurrencyAmount( 450, 0 ), txn.GetLineItemRecurringAmount( 0 ) );
	// The last argument decides this: 2 reads as true here, the 1 given for the second item as
	// false.
	EXPECT_TRUE( txn.GetLineItemIsTypeGame( 0 ) );
	EXPECT_EQ( 1, PathInt( txn.GetKeyValues(), "lineitems/0/istypegame" ) );
	EXPECT_EQ( 255, txn.GetLineItemFrequency( 1 ) );
	EXPECT_FALSE( txn.GetLineItemIsTypeGame( 1 ) );
	// The fallback of -1 tells a stored 0 from a key that is missing.
	EXPECT_EQ( 0, PathInt( txn.GetKeyValues(), "lineitems/1/istypegame", -1 ) );

	// Frequency reads as its low eight bits.
	txn.GetKeyValues()->FindKey( "lineitems/1/frequency", true )->SetInt( 0x1234 );
	EXPECT_EQ( 0x34, txn.GetLineItemFrequency( 1 ) );
}

TEST( MicroTxnLineItems, OtherCurrencyIsReportedAndStoredAsGiven )
{
	CClientMicroTxnInfo txn;
	txn.SetCurrency( 1 );
	CAssertCapture asserts;
	// The mismatch of 2 against the transaction's 1 is only reported; the item is added all the
	// same.
	txn.AddLineItem( "x", 1, CCurrencyAmount( 99, 2 ), 1, false, false );
	EXPECT_EQ( 1, asserts.CountOf( k_szPlainAssert ) );
	// Both amounts are checked on their own: 2 and 3 each differ from 1, which gives two more
	// reports.
	txn.AddRecurringLineItem( "y", CCurrencyAmount( 5, 2 ), 1, 1, 0, 0, CCurrencyAmount( 6, 3 ), 0 );
	EXPECT_EQ( 1, asserts.CountOf( "amtInitial.GetCurrencyCode() == GetCurrency()" ) );
	EXPECT_EQ( 1, asserts.CountOf( "amtRecurring.GetCurrencyCode() == GetCurrency()" ) );
	// A matching currency adds no report, so the total stays at three.
	txn.AddLineItem( "z", 1, CCurrencyAmount( 1, 1 ), 1, false, false );
	EXPECT_EQ( 3, asserts.Count() );

	// Amounts read back in the transaction's currency: 99 given in currency 2 comes out as 99 in
	// currency 1.
	EXPECT_EQ( CCurrencyAmount( 99, 1 ), txn.GetLineItemAmount( 0 ) );
	EXPECT_EQ( CCurrencyAmount( 6, 1 ), txn.GetLineItemRecurringAmount( 1 ) );
	EXPECT_EQ( 3, txn.GetLineItemCount() );
}

TEST( MicroTxnLineItems, MissingItemsAndKeysReadTheirDefaults )
{
	CClientMicroTxnInfo txn;
	txn.SetCurrency( 4 );
	EXPECT_EQ( 0, txn.GetLineItemCount() );
	EXPECT_EQ( nullptr, txn.GetLineItemDescription( 3 ) );
	// Without the item even the currency is left out: (0, 0), although the transaction's currency
	// is 4.
	EXPECT_EQ( CCurrencyAmount(), txn.GetLineItemAmount( 3 ) );
	EXPECT_EQ( CCurrencyAmount(), txn.GetLineItemRecurringAmount( 3 ) );
	EXPECT_EQ( 0, txn.GetLineItemQuantity( 3 ) );
	EXPECT_EQ( 0, txn.GetLineItemPeriod( 3 ) );
	EXPECT_EQ( 1, txn.GetLineItemFrequency( 3 ) );
	EXPECT_EQ( 0, txn.GetLineItemStartDate( 3 ) );
	// A missing item reads the largest signed 32-bit value as its end date, while an item that
	// merely lacks the key reads 0.
	EXPECT_EQ( 0x7fffffff, txn.GetLineItemEndDate( 3 ) );
	EXPECT_FALSE( txn.GetLineItemIsTypeGame( 3 ) );

	// An item without keys.
	txn.GetKeyValues()->FindKey( "lineitems/3", true );
	// The index is the node's name and not its position: this is the only item, yet index 3 finds
	// it.
	EXPECT_EQ( nullptr, txn.GetLineItemDescription( 3 ) );
	EXPECT_EQ( CCurrencyAmount( 0, 4 ), txn.GetLineItemAmount( 3 ) );
	EXPECT_EQ( 1, txn.GetLineItemFrequency( 3 ) );
	EXPECT_EQ( 0, txn.GetLineItemEndDate( 3 ) );

	// The readers find "lineitems" again after it was removed.
	txn.GetKeyValues()->DeleteSubKey( "lineitems" );
	EXPECT_EQ( 0, txn.GetLineItemCount() );
	// Asked without creating, so the node must have been made again by the count just read; the
	// order of these two checks matters.
	EXPECT_NE( nullptr, txn.GetKeyValues()->FindKey( "lineitems", false ) );
}

TEST( MicroTxnLineItems, BuilderFollowsTheRecordsTree )
{
	// A copy whose source is gone.
	auto *pSource = new CClientMicroTxnInfo;
	// Adding before the copy puts the source's builder to use, so a builder pointer carried over
	// into the copy would now point into a freed tree.
	pSource->AddLineItem( "a", 1, CCurrencyAmount(), 1, false, false );
	CClientMicroTxnInfo copy( *pSource );
	delete pSource;
	copy.AddLineItem( "b", 2, CCurrencyAmount(), 1, false, false );
	EXPECT_EQ( 2, copy.GetLineItemCount() );
	EXPECT_STREQ( "b", copy.GetLineItemDescription( 1 ) );

	// An assignment replaces the tree the builder had used.
	CClientMicroTxnInfo assigned;
	assigned.AddLineItem( "old", 1, CCurrencyAmount(), 1, false, false );
	assigned = copy;
	// The assigned tree already holds items 0 and 1, so "c" becomes item 2; numbering carried on
	// from the old tree would have given 1.
	assigned.AddLineItem( "c", 3, CCurrencyAmount(), 1, false, false );
	EXPECT_EQ( 3, assigned.GetLineItemCount() );
	EXPECT_STREQ( "c", assigned.GetLineItemDescription( 2 ) );
	EXPECT_EQ( 2, copy.GetLineItemCount() );

	// A read that holds item "7": the next one is "8".
	CClientMicroTxnInfo withSeven;
	withSeven.GetKeyValues()->FindKey( "lineitems/7/description", true )->SetString( "seven" );
	std::string strBytes;
	ASSERT_TRUE( withSeven.BWriteToString( &strBytes ) );
	CClientMicroTxnInfo read;
	// Makes the builder work on the tree that the read is about to replace.
	read.AddLineItem( "before", 1, CCurrencyAmount(), 1, false, false );
	ASSERT_TRUE( read.BReadFromBuffer( strBytes.data(), int( strBytes.size() ) ) );
	read.AddLineItem( "eight", 8, CCurrencyAmount(), 1, false, false );
	EXPECT_STREQ( "eight", read.GetLineItemDescription( 8 ) );
	// The read replaced the tree, so "before" is gone. The count is 2, items "7" and "8", although
	// the highest index is 8.
	EXPECT_EQ( nullptr, read.GetLineItemDescription( 0 ) );
	EXPECT_EQ( 2, read.GetLineItemCount() );

	// A tree given with SetKeyValues.
	KeyValuesPtr pOutside( new KeyValues( "MessageObject" ) );
	pOutside->FindKey( "lineitems/2", true );
	read.SetKeyValues( pOutside.get() );
	read.AddLineItem( "three", 3, CCurrencyAmount(), 1, false, false );
	// Found through the outside tree itself, which shows that the record writes into it and not
	// into a copy; item "2" there makes the next one "3".
	EXPECT_STREQ( "three", PathString( pOutside.get(), "lineitems/3/description" ) );
}
} // namespace
