/*
 * Tests the message records against the KeyValues tree underneath them. A table of accessor pairs
 * runs one generic check per key, which compares what the typed calls return with what the tree
 * holds. The remaining tests write records to bytes and read them back, follow who owns a tree
 * through copies, moves, assignments and SetKeyValues, and check what validation claims. Several
 * of them hand a record a node of its own tree, where freeing before copying would leave a
 * dangling pointer.
 */
#include "common/messageobjects/messageobject.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <type_traits>

#include "common/messageobjects/clientmicrotxninfo.h"
#include "common/messageobjects/clientwalletinfo.h"
#include "common/messageobjects/communityinfo.h"
#include "common/messageobjects/machineidinfo.h"
#include "common/messageobjects/purchaseinfo.h"
#include "common/messageobjects/testsupport/keypath.h"
#include "raro1/keyvalues.h"
#include "raro1/testsupport/assertcapture.h"
#include "raro1/testsupport/claimrecorder.h"
#include "raro1/utlbuffer.h"

namespace
{
// Hides the record class and value type behind a function object, so that checks for different
// classes fit in one array.
struct KeyCase_t
{
	const char *pszClass;
	const char *pszKey;
	std::function< void( const char *pszKey ) > fnCheck;
};

// Missing reads as the type's default and creates nothing; a set value reads back with its type and
// is stored under the key with the matching KeyValues type.
template < class C, class T >
KeyCase_t MakeKeyCase( const char *pszClass, const char *pszKey, T ( C::*pfnGet )() const, void ( C::*pfnSet )( T ) )
{
	// The member pointers are captured by value because the check runs long after MakeKeyCase has
	// returned.
	return { pszClass, pszKey, [ pfnGet, pfnSet ]( const char *pszKeyText ) {
		// A fresh record for every check; the test at the end that the tree holds a single key
		// depends on it.
		C rec;
		KeyValues *pRoot = rec.GetKeyValues();
		// The branches must be chosen at compile time: passing text to a setter that takes a
		// number would not compile.
		if constexpr ( std::is_same_v< T, const char * > )
		{
			EXPECT_STREQ( "", ( rec.*pfnGet )() );
			EXPECT_EQ( nullptr, pRoot->FindKey( pszKeyText, false ) );
			( rec.*pfnSet )( "some text" );
			EXPECT_STREQ( "some text", ( rec.*pfnGet )() );
			EXPECT_EQ( KeyValues::TYPE_STRING, pRoot->FindKey( pszKeyText, false )->GetDataType() );
		}
		else if constexpr ( std::is_same_v< T, bool > )
		{
			EXPECT_FALSE( ( rec.*pfnGet )() );
			EXPECT_EQ( nullptr, pRoot->FindKey( pszKeyText, false ) );
			( rec.*pfnSet )( true );
			EXPECT_TRUE( ( rec.*pfnGet )() );
			KeyValues *pKey = pRoot->FindKey( pszKeyText, false );
			ASSERT_NE( nullptr, pKey );
			// The tree stores a bool as an int, so a reader of the raw tree finds 1 or 0 and no
			// separate type.
			EXPECT_EQ( KeyValues::TYPE_INT, pKey->GetDataType() );
			EXPECT_EQ( 1, pKey->GetInt() );
			( rec.*pfnSet )( false );
			EXPECT_FALSE( ( rec.*pfnGet )() );
			// The same node is looked at again: the setter overwrites the value in place and does
			// not add a second key.
			EXPECT_EQ( 0, pKey->GetInt() );
			// A tree filled elsewhere may hold the flag as text, and the getter must understand
			// the words as well.
			pKey->SetString( "true" );
			EXPECT_TRUE( ( rec.*pfnGet )() );
			pKey->SetString( "false" );
			EXPECT_FALSE( ( rec.*pfnGet )() );
		}
		else
		{
			EXPECT_EQ( T( 0 ), ( rec.*pfnGet )() );
			EXPECT_EQ( nullptr, pRoot->FindKey( pszKeyText, false ) );
			// The values are picked so that a wrong width or sign shows: a negative int,
			// -1099511627781, which needs more than 32 bits, and an unsigned value with its top
			// bit set.
			T value;
			KeyValues::types_t eType;
			if constexpr ( std::is_same_v< T, int32_t > )
				value = -123456789, eType = KeyValues::TYPE_INT;
			else if constexpr ( std::is_same_v< T, int64_t > )
				value = -( int64_t( 1 ) << 40 ) - 5, eType = KeyValues::TYPE_INT64;
			else
				value = 0xFEDCBA9876543210ull, eType = KeyValues::TYPE_UINT64;
			( rec.*pfnSet )( value );
			EXPECT_EQ( value, ( rec.*pfnGet )() );
			KeyValues *pKey = pRoot->FindKey( pszKeyText, false );
			ASSERT_NE( nullptr, pKey );
			EXPECT_EQ( eType, pKey->GetDataType() );
		}
		// Nothing but the key was created.
		EXPECT_EQ( pRoot->FindKey( pszKeyText, false ), pRoot->GetFirstSubKey() );
		// The first child is the key and it has no next peer, so it is the only one.
		EXPECT_EQ( nullptr, pRoot->GetFirstSubKey()->GetNextKey() );
	} };
}

// Both member pointers deduce the same T, so a getter and setter of different types fail to
// compile. The key text is given separately because it can differ from the accessor name, as
// "kestrelRealm" does. Pasting also allows names that start with a digit: Get and 3B3 give Get3B3.
#define KEY( C, Name, pszKey ) MakeKeyCase( #C, pszKey, &C::Get##Name, &C::Set##Name )

TEST( MessageObjectKeys, EveryKeyOfEveryClass )
{
	// This table is kept by hand: a key added to a record's list is not checked until it gets a
	// row here.
	const KeyCase_t cases[] = {
		KEY( CPurchaseReceiptInfo, TransactionID, "TransactionID" ),
		KEY( CPurchaseReceiptInfo, PackageID, "PackageID" ),
		KEY( CPurchaseReceiptInfo, PurchaseStatus, "PurchaseStatus" ),
		KEY( CPurchaseReceiptInfo, ResultDetail, "ResultDetail" ),
		KEY( CPurchaseReceiptInfo, TransactionTime, "TransactionTime" ),
		KEY( CPurchaseReceiptInfo, PaymentMethod, "PaymentMethod" ),
		KEY( CPurchaseReceiptInfo, BasePrice, "BasePrice" ),
		KEY( CPurchaseReceiptInfo, TotalDiscount, "TotalDiscount" ),
		KEY( CPurchaseReceiptInfo, Tax, "Tax" ),
		KEY( CPurchaseReceiptInfo, Shipping, "Shipping" ),
		KEY( CPurchaseReceiptInfo, CurrencyCode, "CurrencyCode" ),
		KEY( CPurchaseReceiptInfo, CountryCode, "CountryCode" ),
		KEY( CPurchaseReceiptInfo, LineItemCount, "LineItemCount" ),
		KEY( CPurchaseReceiptInfo, ErrorHeadline, "ErrorHeadline" ),
		KEY( CPurchaseReceiptInfo, ErrorString, "ErrorString" ),
		KEY( CPurchaseReceiptInfo, ErrorLinkText, "ErrorLinkText" ),
		KEY( CPurchaseReceiptInfo, ErrorLinkURL, "ErrorLinkURL" ),
		KEY( CPurchaseReceiptInfo, ErrorAppID, "ErrorAppID" ),
		KEY( CPurchaseLineItemInfo, TransactionID, "TransactionID" ),
		KEY( CPurchaseLineItemInfo, PackageID, "PackageID" ),
		KEY( CPurchaseLineItemInfo, ItemAppId, "ItemAppId" ),
		KEY( CPurchaseLineItemInfo, ItemDescription, "ItemDescription" ),
		KEY( CAddressInfo, Name, "Name" ),
		KEY( CAddressInfo, FirstName, "FirstName" ),
		KEY( CAddressInfo, LastName, "LastName" ),
		KEY( CAddressInfo, Address1, "Address1" ),
		KEY( CAddressInfo, Address2, "Address2" ),
		KEY( CAddressInfo, City, "City" ),
		KEY( CAddressInfo, State, "State" ),
		KEY( CAddressInfo, CountryCode, "CountryCode" ),
		KEY( CAddressInfo, PostCode, "PostCode" ),
		KEY( CAddressInfo, Phone, "Phone" ),
		KEY( CCardInfo, CreditCardType, "CreditCardType" ),
		KEY( CCardInfo, CardNumber, "CardNumber" ),
		KEY( CCardInfo, CardLast4Digits, "CardLast4Digits" ),
		KEY( CCardInfo, CardHolderFirstName, "CardHolderFirstName" ),
		KEY( CCardInfo, CardHolderLastName, "CardHolderLastName" ),
		KEY( CCardInfo, CardExpYear, "CardExpYear" ),
		KEY( CCardInfo, CardExpMonth, "CardExpMonth" ),
		KEY( CCardInfo, TimeLastUpdated, "TimeLastUpdated" ),
		KEY( CCardInfo, CardID, "CardID" ),
		KEY( CCardInfo, CardBinID, "CardBinID" ),
		KEY( CClanEventInfo, GID, "GID" ),
		KEY( CClanEventInfo, ClanID, "ClanID" ),
		KEY( CClanEventInfo, EventName, "EventName" ),
		KEY( CClanEventInfo, EventType, "EventType" ),
		KEY( CClanEventInfo, AppID, "AppID" ),
		KEY( CClanEventInfo, ServerAddress, "ServerAddress" ),
		KEY( CClanEventInfo, ServerPassword, "ServerPassword" ),
		KEY( CClanEventInfo, EventTime, "EventTime" ),
		KEY( CClanEventInfo, EventNotes, "EventNotes" ),
		KEY( CClanEventInfo, CommentCount, "CommentCount" ),
		KEY( CClanEventInfo, AccountIDCreator, "AccountIDCreator" ),
		KEY( CClanEventInfo, AccountIDLastUpdated, "AccountIDLastUpdated" ),
		KEY( CClanAnnouncementInfo, GID, "GID" ),
		KEY( CClanAnnouncementInfo, ClanID, "ClanID" ),
		KEY( CClanAnnouncementInfo, PosterID, "PosterID" ),
		KEY( CClanAnnouncementInfo, Headline, "Headline" ),
		KEY( CClanAnnouncementInfo, PostTime, "PostTime" ),
		KEY( CClanAnnouncementInfo, UpdateTime, "UpdateTime" ),
		KEY( CClanAnnouncementInfo, Body, "Body" ),
		KEY( CClanAnnouncementInfo, CommentCount, "CommentCount" ),
		KEY( CMachineIDInfo, BB3, "BB3" ),
		KEY( CMachineIDInfo, BBB, "BBB" ),
		KEY( CMachineIDInfo, 3B3, "3B3" ),
		KEY( CMachineIDInfo, FF2, "FF2" ),
		KEY( CMachineIDInfo, 333, "333" ),
		KEY( CCBAccountInfo, PaymentID, "PaymentID" ),
		KEY( CCBAccountInfo, AccountNum, "AccountNum" ),
		KEY( CCBAccountInfo, State, "State" ),
		KEY( CCBAccountInfo, CountryCode, "CountryCode" ),
		KEY( CPurchaseGiftInfo, IsGift, "IsGift" ),
		KEY( CPurchaseGiftInfo, GifteeAccountID, "GifteeAccountID" ),
		KEY( CPurchaseGiftInfo, GifteeEmail, "GifteeEmail" ),
		KEY( CPurchaseGiftInfo, GiftMessage, "GiftMessage" ),
		KEY( CPurchaseGiftInfo, GifteeName, "GifteeName" ),
		KEY( CPurchaseGiftInfo, Sentiment, "Sentiment" ),
		KEY( CPurchaseGiftInfo, Signature, "Signature" ),
		KEY( CPurchaseGiftInfo, ScheduledSendOnDate, "ScheduledSendOnDate" ),
		KEY( CPurchaseGiftInfo, GiftTemplate, "GiftTemplate" ),
		KEY( CChatMemberInfo, KestrelID, "KestrelID" ),
		KEY( CChatMemberInfo, Permissions, "Permissions" ),
		KEY( CChatMemberInfo, Details, "Details" ),
		KEY( CClientWalletInfo, HasWallet, "HasWallet" ),
		KEY( CClientWalletInfo, KestrelRealm, "kestrelRealm" ),
	};
	for ( const KeyCase_t &c : cases )
	{
		// All rows fail at the same source lines, so the trace is what tells which class and key
		// were at fault.
		SCOPED_TRACE( std::string( c.pszClass ) + " " + c.pszKey );
		// An ASSERT inside the check leaves only that function, and the loop goes on with the next
		// key.
		c.fnCheck( c.pszKey );
	}
}

#undef KEY

// The micro-transaction's constructor makes "lineitems", so its keys are checked beside that key.
TEST( MessageObjectKeys, MicroTransactionKeys )
{
	CClientMicroTxnInfo rec;
	KeyValues *pRoot = rec.GetKeyValues();
	// Read before anything is set, so these show the defaults of missing keys.
	EXPECT_EQ( 0u, rec.GetTransID() );
	EXPECT_EQ( 0, rec.GetTotal() );
	EXPECT_FALSE( rec.GetVAT() );
	// Uses the highest and the lowest bit: a signed conversion would change the sign, and a
	// double, with 53 bits of precision, would lose the final 1.
	rec.SetTransID( 0x8000000000000001ull );
	rec.SetOrderID( 77 );
	rec.SetAppID( -3 );
	rec.SetCurrency( 7 );
	rec.SetVAT( true );
	// -34359738368 lies outside the 32-bit range, so a total stored as an int would not come back.
	rec.SetTotal( -( int64_t( 1 ) << 35 ) );
	rec.SetTax( 12 );
	rec.SetLanguage( 4 );
	rec.SetSandbox( true );
	rec.SetRequiresCachedPmtMethod( true );
	rec.SetBillingTotal( int64_t( 1 ) << 33 );
	rec.SetBillingCurrency( 9 );
	rec.SetRefundable( true );
	rec.SetKestrelRealm( 2 );
	EXPECT_EQ( 0x8000000000000001ull, rec.GetTransID() );
	EXPECT_EQ( 77u, rec.GetOrderID() );
	EXPECT_EQ( -3, rec.GetAppID() );
	EXPECT_EQ( 7, rec.GetCurrency() );
	EXPECT_TRUE( rec.GetVAT() );
	EXPECT_EQ( -( int64_t( 1 ) << 35 ), rec.GetTotal() );
	EXPECT_EQ( 12, rec.GetTax() );
	EXPECT_EQ( 4, rec.GetLanguage() );
	EXPECT_TRUE( rec.GetSandbox() );
	EXPECT_TRUE( rec.GetRequiresCachedPmtMethod() );
	EXPECT_EQ( int64_t( 1 ) << 33, rec.GetBillingTotal() );
	EXPECT_EQ( 9, rec.GetBillingCurrency() );
	EXPECT_TRUE( rec.GetRefundable() );
	EXPECT_EQ( 2, rec.GetKestrelRealm() );

	struct Stored_t
	{
		const char *pszKey;
		KeyValues::types_t eType;
	};
	// Money is stored as int64, ids as uint64, and the flags as int like the plain numbers.
	const Stored_t stored[] = {
		{ "TransID", KeyValues::TYPE_UINT64 }, { "OrderID", KeyValues::TYPE_UINT64 }, { "AppID", KeyValues::TYPE_INT },
		{ "Currency", KeyValues::TYPE_INT }, { "VAT", KeyValues::TYPE_INT }, { "Total", KeyValues::TYPE_INT64 },
		{ "Tax", KeyValues::TYPE_INT64 }, { "Language", KeyValues::TYPE_INT }, { "Sandbox", KeyValues::TYPE_INT },
		{ "RequiresCachedPmtMethod", KeyValues::TYPE_INT }, { "BillingTotal", KeyValues::TYPE_INT64 },
		{ "BillingCurrency", KeyValues::TYPE_INT }, { "Refundable", KeyValues::TYPE_INT }, { "KestrelRealm", KeyValues::TYPE_INT },
	};
	int cKeys = 0;
	// Counting catches a setter that writes under an unexpected name: 14 listed keys and
	// "lineitems" make 15.
	for ( KeyValues *pKey = pRoot->GetFirstSubKey(); pKey; pKey = pKey->GetNextKey() )
		++cKeys;
	EXPECT_EQ( int( std::size( stored ) ) + 1, cKeys ); // and "lineitems"
	for ( const Stored_t &s : stored )
	{
		SCOPED_TRACE( s.pszKey );
		ASSERT_NE( nullptr, pRoot->FindKey( s.pszKey, false ) );
		EXPECT_EQ( s.eType, pRoot->FindKey( s.pszKey, false )->GetDataType() );
	}
}

TEST( MessageObjectSerialization, DefaultRecordRoundTrips )
{
	CPurchaseGiftInfo gift;
	CUtlBuffer buf;
	ASSERT_TRUE( gift.BWriteToBuffer( buf ) );
	// Old text in the string must be replaced by the bytes and not stay in front of them.
	std::string strBytes = "untouched";
	ASSERT_TRUE( gift.BWriteToString( &strBytes ) );
	// Compares only up to the put position, since the buffer's memory may be larger than what was
	// written.
	EXPECT_EQ( std::string( reinterpret_cast< const char * >( buf.Base() ), size_t( buf.TellPut() ) ), strBytes );

	// The record only refers to this node and will not free it, so the holder on the next line
	// takes it over.
	CMessageObject read( new KeyValues( "something else" ), true );
	KeyValuesPtr pHolder( read.GetKeyValues() );
	// Must be gone after the read, which replaces the tree and does not merge into it.
	read.GetKeyValues()->FindKey( "stale", true )->SetInt( 1 );
	ASSERT_TRUE( read.BReadFromBuffer( buf ) );
	// The root's name travels with the bytes, so "something else" is replaced too.
	EXPECT_STREQ( "MessageObject", read.GetKeyValues()->GetName() );
	EXPECT_EQ( nullptr, read.GetKeyValues()->GetFirstSubKey() );
}

TEST( MessageObjectSerialization, FilledRecordRoundTripsAndBadInputFails )
{
	CPurchaseReceiptInfo receipt;
	receipt.SetTransactionID( 0x1122334455667788ull );
	receipt.SetCountryCode( "NZ" );
	// The call returns the new item's node, which is filled directly in the receipt's tree.
	receipt.AddLineItem()->FindKey( "ItemDescription", true )->SetString( "tea" );
	std::string strBytes;
	ASSERT_TRUE( receipt.BWriteToString( &strBytes ) );

	CPurchaseReceiptInfo copy;
	ASSERT_TRUE( copy.BReadFromBuffer( strBytes.data(), int( strBytes.size() ) ) );
	EXPECT_EQ( 0x1122334455667788ull, copy.GetTransactionID() );
	EXPECT_STREQ( "NZ", copy.GetCountryCode() );
	// The count comes from the tree just read, so the record must be working on the new nodes and
	// not on those it had before.
	EXPECT_EQ( 1, copy.GetLineItemCount() );
	EXPECT_TRUE( KeyValues::IsEqual( receipt.GetKeyValues(), copy.GetKeyValues() ) );

	// Not a binary tree: an unknown type byte, and the data cut before its end marker.
	const unsigned char rgGarbage[] = { 0x55, 'x', 0, 1, 2 };
	CPurchaseReceiptInfo bad;
	EXPECT_FALSE( bad.BReadFromBuffer( rgGarbage, int( sizeof( rgGarbage ) ) ) );
	// The same record is read into again after a failure; BReadFromBuffer runs the replaced hook
	// whether or not the read succeeded.
	EXPECT_FALSE( bad.BReadFromBuffer( strBytes.data(), int( strBytes.size() ) - 1 ) );

	CUtlBuffer text( 0, 0, CUtlBuffer::TEXT_BUFFER );
	// Has to exist before the write, or the assert raised there would not be captured.
	CAssertCapture asserts;
	EXPECT_FALSE( receipt.BWriteToBuffer( text ) );
	// Asks for at least one report and does not fix how many the write makes.
	EXPECT_LE( 1, asserts.CountOf( "text buffer" ) );
}

TEST( MessageObjectOwnership, BaseConstructorsAndTransfer )
{
	CMessageObject fresh;
	EXPECT_TRUE( fresh.BOwnsKeyValues() );
	EXPECT_STREQ( "MessageObject", fresh.GetKeyValues()->GetName() );

	KeyValuesPtr pTree( new KeyValues( "Outside" ) );
	pTree->FindKey( "a", true )->SetString( "1" );
	{
		// The inner scope ends the record's life early, so its destructor has run before the tree
		// is looked at again.
		CMessageObject ref( pTree.get(), true );
		EXPECT_FALSE( ref.BOwnsKeyValues() );
		EXPECT_EQ( pTree.get(), ref.GetKeyValues() );
	}
	// The referring record left the tree alone.
	EXPECT_STREQ( "1", PathString( pTree.get(), "a" ) );

	// Without the reference flag the record makes a deep copy, so its later change of "a" to "2"
	// does not reach the outside tree.
	CMessageObject owned( pTree.get(), false );
	EXPECT_TRUE( owned.BOwnsKeyValues() );
	EXPECT_NE( pTree.get(), owned.GetKeyValues() );
	owned.GetKeyValues()->FindKey( "a", true )->SetString( "2" );
	EXPECT_STREQ( "1", PathString( pTree.get(), "a" ) );

	CMessageObject moved( std::move( owned ) );
	EXPECT_TRUE( moved.BOwnsKeyValues() );
	// Both destructors run at the end of the test; if the source kept its flag, the tree would be
	// deleted twice.
	EXPECT_FALSE( owned.BOwnsKeyValues() );
	EXPECT_EQ( moved.GetKeyValues(), owned.GetKeyValues() );
	EXPECT_STREQ( "2", PathString( moved.GetKeyValues(), "a" ) );
}

TEST( MessageObjectOwnership, CopiesAreDeepAndSetKeyValuesFreesTheOwnedTree )
{
	CPurchaseGiftInfo gift;
	gift.SetGiftMessage( "hello" );
	CPurchaseGiftInfo copy( gift );
	EXPECT_NE( gift.GetKeyValues(), copy.GetKeyValues() );
	// Written to the copy only; a shared tree would change the original as well.
	copy.SetGiftMessage( "changed" );
	EXPECT_STREQ( "hello", gift.GetGiftMessage() );

	CPurchaseGiftInfo assigned;
	assigned = gift;
	gift.SetGiftMessage( "later" );
	EXPECT_STREQ( "hello", assigned.GetGiftMessage() );

	// The owned tree is freed (the leak checker would see it otherwise); the record then refers.
	KeyValuesPtr pOther( new KeyValues( "MessageObject" ) );
	copy.SetKeyValues( pOther.get() );
	EXPECT_FALSE( copy.BOwnsKeyValues() );
	copy.SetGiftMessage( "into other" );
	// Read through the other tree, which shows that the setter wrote straight into it.
	EXPECT_STREQ( "into other", PathString( pOther.get(), "GiftMessage" ) );
}

TEST( MessageObjectOwnership, SelfAssignmentAndSourceInsideOwnTree )
{
	CCardInfo card;
	card.SetCardNumber( "4111" );
	// The temporary address record refers to the card's node, so the city stays in the card after
	// the temporary is gone.
	CAddressInfo( card.GetAddressInfo() ).SetCity( "Oslo" );
	// The alias makes both sides of the assignment one object; the card's own key and the nested
	// address must both survive it.
	CCardInfo &alias = card;
	card = alias;
	EXPECT_STREQ( "4111", card.GetCardNumber() );
	EXPECT_STREQ( "Oslo", CAddressInfo( card.GetAddressInfo() ).GetCity() );

	// The source is a node of the destination's own tree.
	{
		CCardInfo inner( card.GetKeyValues()->FindKey( "addressinfo", false ) );
		// The address becomes the card's whole tree: "City" moves from below "addressinfo" to
		// directly under the root, and "CardNumber" disappears. The copy has to be made before the
		// old tree is freed, because the source lies inside it.
		card = inner;
	}
	EXPECT_STREQ( "Oslo", PathString( card.GetKeyValues(), "City" ) );
	EXPECT_EQ( nullptr, card.GetKeyValues()->FindKey( "CardNumber", false ) );

	CCardInfo other;
	CAddressInfo address( other.GetAddressInfo() );
	address.SetCity( "Bergen" );
	// Puts a second "City" one level deeper, so the later check can tell which of the two nodes
	// was taken.
	address.GetKeyValues()->FindKey( "nested", true )->FindKey( "City", true )->SetString( "Inner" );
	CAddressInfo &addressAlias = address;
	address = addressAlias;
	EXPECT_STREQ( "Bergen", address.GetCity() );
	{
		CAddressInfo nested( address.GetKeyValues()->FindKey( "nested", false ) );
		// Here the assignment writes through into the parent's node. The base assignment would
		// instead give a referring record its own copy, and the card would still read "Bergen".
		address = nested;
	}
	EXPECT_STREQ( "Inner", CAddressInfo( other.GetAddressInfo() ).GetCity() );
	// Only the contents were taken over. Had the name become "nested" as well, the card could no
	// longer find its address by name.
	EXPECT_STREQ( "addressinfo", address.GetKeyValues()->GetName() );
}

// Handed a node of its own tree, a record neither frees what it is then given nor leaves it dangling.
TEST( MessageObjectOwnership, SetKeyValuesWithANodeOfTheOwnTree )
{
	CCardInfo card;
	card.SetCardNumber( "4111" );
	// Without the early return for its own root, the record would free the tree and then keep
	// pointing at it.
	card.SetKeyValues( card.GetKeyValues() );
	EXPECT_TRUE( card.BOwnsKeyValues() );
	EXPECT_STREQ( "4111", card.GetCardNumber() );
	// Writing once more shows that the tree is still alive and still the one the getters read.
	card.SetCardNumber( "4222" );
	EXPECT_STREQ( "4222", PathString( card.GetKeyValues(), "CardNumber" ) );

	CAddressInfo( card.GetAddressInfo() ).SetCity( "Oslo" );
	// A node below the root would be freed along with it, so the record copies the node first and
	// then deletes the old tree.
	card.SetKeyValues( card.GetKeyValues()->FindKey( "addressinfo", false ) );
	// Ownership stays, unlike with a node from another tree, because the record now holds a copy
	// that nobody else would free.
	EXPECT_TRUE( card.BOwnsKeyValues() );
	EXPECT_STREQ( "Oslo", PathString( card.GetKeyValues(), "City" ) );
	EXPECT_EQ( nullptr, card.GetKeyValues()->FindKey( "CardNumber", false ) );
}

TEST( MessageObjectValidate, ClaimsAnOwnedTreeOnly )
{
	CClaimRecorder recorder;
	CPurchaseReceiptInfo receipt;
	receipt.SetCountryCode( "a country name that is long enough for the heap" );
	// This record refers to a node inside the receipt's tree and owns nothing itself.
	CCardInfo card( receipt.GetCardInfo() );
	receipt.Validate( recorder.Validator(), "receipt" );
	card.Validate( recorder.Validator(), "card" );
	EXPECT_EQ( "receipt/m_pKeyValues", recorder.PathOf( receipt.GetKeyValues() ) );
	// The node is claimed once, under the receipt that holds it; a claim by the card as well would
	// count the same memory twice.
	EXPECT_EQ( "receipt/m_pKeyValues", recorder.PathOf( card.GetKeyValues() ) );
}

TEST( MachineIDInfo, FillFromValue )
{
	CMachineIDInfo info;
	EXPECT_TRUE( FillMachineIDFromValue( 0x0102030405060708ull, info ) );
	// The lowest byte, 08, comes first in memory on a little-endian machine, so the eight bytes
	// give 16 digits in reverse order; twelve zero bytes add 24 more, 40 in all.
	const std::string strExpected = "0807060504030201" + std::string( 24, '0' );
	EXPECT_EQ( strExpected, info.GetBB3() );
	EXPECT_EQ( strExpected, info.GetFF2() );
	EXPECT_EQ( strExpected, info.Get3B3() );
	KeyValues *pKey = info.GetKeyValues()->GetFirstSubKey();
	// Children are walked in the order they were created, which is also their order in the
	// serialized bytes, so swapping the setter calls would fail here.
	for ( const char *pszKey : { "BB3", "FF2", "3B3" } )
	{
		ASSERT_NE( nullptr, pKey );
		EXPECT_STREQ( pszKey, pKey->GetName() );
		pKey = pKey->GetNextKey();
	}
	EXPECT_EQ( nullptr, pKey );
	EXPECT_EQ( nullptr, info.GetKeyValues()->FindKey( "BBB", false ) );
	EXPECT_EQ( nullptr, info.GetKeyValues()->FindKey( "333", false ) );
}
} // namespace
