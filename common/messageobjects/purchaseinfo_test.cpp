/*
 * Checks how purchase records share one KeyValues tree. Line items are numbered by the receipt's
 * counter, and sub-records built over a receipt or card node write into that tree. Assignment is
 * covered in both its forms: a card record detaches from its node, while an address record refills
 * its node in place.
 */
#include "common/messageobjects/purchaseinfo.h"

#include <gtest/gtest.h>

#include "common/messageobjects/testsupport/keypath.h"
#include "raro1/keyvalues.h"

namespace
{
TEST( PurchaseReceipt, LineItemsAreNumberedByTheCounter )
{
	CPurchaseReceiptInfo receipt;
	KeyValues *rgItems[ 3 ];
	for ( KeyValues *&pItem : rgItems )
		pItem = receipt.AddLineItem();
	EXPECT_EQ( 3, receipt.GetLineItemCount() );
	const char *rgNames[] = { "0", "1", "2" };
	KeyValues *pNode = receipt.GetLineItems()->GetFirstSubKey();
	for ( int i = 0; i < 3; ++i )
	{
		ASSERT_NE( nullptr, pNode );
		EXPECT_STREQ( rgNames[ i ], pNode->GetName() );
		EXPECT_EQ( rgItems[ i ], pNode );
		EXPECT_EQ( nullptr, pNode->GetFirstSubKey() );
		pNode = pNode->GetNextKey();
	}
	EXPECT_EQ( nullptr, pNode );
	EXPECT_EQ( rgItems[ 1 ], receipt.GetLineItem( 1 ) );

	// Looking up an index past the counter creates the node "5" but leaves the counter at 3, so a
	// lookup does not move the numbering.
	KeyValues *pFive = receipt.GetLineItem( 5 );
	ASSERT_NE( nullptr, pFive );
	EXPECT_STREQ( "5", pFive->GetName() );
	EXPECT_EQ( pFive, receipt.GetKeyValues()->FindKey( "lineitems/5", false ) );
	EXPECT_EQ( 3, receipt.GetLineItemCount() );

	// A line-item record over an entry writes into the receipt.
	CPurchaseLineItemInfo item( receipt.GetLineItem( 0 ) );
	item.SetItemAppId( 440 );
	EXPECT_EQ( 440, PathInt( receipt.GetKeyValues(), "lineitems/0/ItemAppId" ) );
}

TEST( PurchaseReceipt, CardAndAddressWriteThroughIntoTheReceipt )
{
	CPurchaseReceiptInfo receipt;
	CCardInfo card( receipt.GetCardInfo() );
	EXPECT_FALSE( card.BOwnsKeyValues() );
	card.SetCardLast4Digits( "1234" );
	CAddressInfo address( card.GetAddressInfo() );
	address.SetCity( "Dunedin" );
	EXPECT_STREQ( "1234", PathString( receipt.GetKeyValues(), "cardinfo/CardLast4Digits" ) );
	EXPECT_STREQ( "Dunedin", PathString( receipt.GetKeyValues(), "cardinfo/addressinfo/City" ) );

	// A null wrapping argument gives an owned root.
	CCardInfo standalone( nullptr );
	EXPECT_TRUE( standalone.BOwnsKeyValues() );
	EXPECT_STREQ( "MessageObject", standalone.GetKeyValues()->GetName() );
}

TEST( PurchaseReceipt, AssigningAReferringCardDetachesIt )
{
	CPurchaseReceiptInfo receipt;
	CCardInfo card( receipt.GetCardInfo() );
	card.SetCardNumber( "old" );
	CCardInfo other;
	other.SetCardNumber( "new" );
	// The assignment moves the card to a root of its own. The receipt's node stays behind with
	// "old", and the last name set afterwards does not reach it.
	card = other;
	EXPECT_TRUE( card.BOwnsKeyValues() );
	EXPECT_NE( receipt.GetCardInfo(), card.GetKeyValues() );
	EXPECT_STREQ( "new", card.GetCardNumber() );
	card.SetCardHolderLastName( "after" );
	EXPECT_STREQ( "old", PathString( receipt.GetKeyValues(), "cardinfo/CardNumber" ) );
	EXPECT_EQ( nullptr, receipt.GetKeyValues()->FindKey( "cardinfo/CardHolderLastName", false ) );
}

TEST( PurchaseReceipt, AssigningAnAddressKeepsTheCardsLaterKeys )
{
	CCardInfo card;
	// Creating the address node first puts it ahead of the number and year, so the checks below
	// notice if the assignment drops the peers that follow it.
	KeyValues *pAddressNode = card.GetAddressInfo();
	card.SetCardNumber( "4111" ); // after "addressinfo" in the card's list
	card.SetCardExpYear( "2031" );

	CAddressInfo address( card.GetAddressInfo() );
	CAddressInfo source;
	source.SetCity( "Napier" );
	address = source;

	EXPECT_FALSE( address.BOwnsKeyValues() );
	// The same pointer shows that the node was refilled, not swapped for a new one.
	EXPECT_EQ( pAddressNode, address.GetKeyValues() );
	EXPECT_STREQ( "addressinfo", pAddressNode->GetName() );
	EXPECT_STREQ( "4111", card.GetCardNumber() );
	EXPECT_STREQ( "2031", card.GetCardExpYear() );
	EXPECT_EQ( card.GetKeyValues()->GetFirstSubKey(), pAddressNode );
	EXPECT_STREQ( "Napier", CAddressInfo( card.GetAddressInfo() ).GetCity() );

	// The source stays independent of the card.
	source.SetCity( "Taupo" );
	EXPECT_STREQ( "Napier", CAddressInfo( card.GetAddressInfo() ).GetCity() );
}
} // namespace
