// The purchase records: receipts with their numbered line items and payment card, the card's postal
// address, gifts and payment accounts. Sub-records built over a node of a receipt or card write into it.
#pragma once

#include "common/messageobjects/messageobject.h"

#define CPURCHASERECEIPTINFO_KEYS( X ) \
	X( Uint64, TransactionID, "TransactionID" ) \
	X( Int32, PackageID, "PackageID" ) \
	X( Int32, PurchaseStatus, "PurchaseStatus" ) \
	X( Int32, ResultDetail, "ResultDetail" ) \
	X( Int32, TransactionTime, "TransactionTime" ) \
	X( Int32, PaymentMethod, "PaymentMethod" ) \
	X( Int64, BasePrice, "BasePrice" ) \
	X( Int64, TotalDiscount, "TotalDiscount" ) \
	X( Int64, Tax, "Tax" ) \
	X( Int64, Shipping, "Shipping" ) \
	X( Int32, CurrencyCode, "CurrencyCode" ) \
	X( String, CountryCode, "CountryCode" ) \
	X( Int32, LineItemCount, "LineItemCount" ) \
	X( String, ErrorHeadline, "ErrorHeadline" ) \
	X( String, ErrorString, "ErrorString" ) \
	X( String, ErrorLinkText, "ErrorLinkText" ) \
	X( String, ErrorLinkURL, "ErrorLinkURL" ) \
	X( Int32, ErrorAppID, "ErrorAppID" )

class CPurchaseReceiptInfo : public CMessageObject
{
public:
	CPURCHASERECEIPTINFO_KEYS( MESSAGEOBJECT_ACCESSORS )

	// The sub-nodes below are created when missing.
	KeyValues *GetCardInfo();
	KeyValues *GetLineItems();
	// The node named by the decimal index under "lineitems".
	KeyValues *GetLineItem( int iItem );
	// A new empty node under "lineitems" named by "LineItemCount", which grows by one.
	KeyValues *AddLineItem();
};

#define CPURCHASELINEITEMINFO_KEYS( X ) \
	X( Uint64, TransactionID, "TransactionID" ) \
	X( Int32, PackageID, "PackageID" ) \
	X( Int32, ItemAppId, "ItemAppId" ) \
	X( String, ItemDescription, "ItemDescription" )

class CPurchaseLineItemInfo : public CMessageObject
{
public:
	CPurchaseLineItemInfo() = default;
	// Refers to the node (null: a new owned root).
	explicit CPurchaseLineItemInfo( KeyValues *pKeyValues ) : CMessageObject( pKeyValues, true ) {}

	CPURCHASELINEITEMINFO_KEYS( MESSAGEOBJECT_ACCESSORS )
};

#define CADDRESSINFO_KEYS( X ) \
	X( String, Name, "Name" ) \
	X( String, FirstName, "FirstName" ) \
	X( String, LastName, "LastName" ) \
	X( String, Address1, "Address1" ) \
	X( String, Address2, "Address2" ) \
	X( String, City, "City" ) \
	X( String, State, "State" ) \
	X( String, CountryCode, "CountryCode" ) \
	X( String, PostCode, "PostCode" ) \
	X( String, Phone, "Phone" )

class CAddressInfo : public CMessageObject
{
public:
	CAddressInfo() = default;
	// Refers to the node (null: a new owned root).
	explicit CAddressInfo( KeyValues *pKeyValues ) : CMessageObject( pKeyValues, true ) {}
	CAddressInfo( const CAddressInfo & ) = default;
	// Always writes in place, owned or not, so an address over a card's "addressinfo" node writes into
	// the card; the node keeps its name and its place among its peers.
	CAddressInfo &operator=( const CAddressInfo &other );

	CADDRESSINFO_KEYS( MESSAGEOBJECT_ACCESSORS )
};

#define CCARDINFO_KEYS( X ) \
	X( Int32, CreditCardType, "CreditCardType" ) \
	X( String, CardNumber, "CardNumber" ) \
	X( String, CardLast4Digits, "CardLast4Digits" ) \
	X( String, CardHolderFirstName, "CardHolderFirstName" ) \
	X( String, CardHolderLastName, "CardHolderLastName" ) \
	X( String, CardExpYear, "CardExpYear" ) \
	X( String, CardExpMonth, "CardExpMonth" ) \
	X( Int32, TimeLastUpdated, "TimeLastUpdated" ) \
	X( Uint64, CardID, "CardID" ) \
	X( Int32, CardBinID, "CardBinID" )

class CCardInfo : public CMessageObject
{
public:
	CCardInfo() = default;
	// Refers to the node (null: a new owned root).
	explicit CCardInfo( KeyValues *pKeyValues ) : CMessageObject( pKeyValues, true ) {}

	CCARDINFO_KEYS( MESSAGEOBJECT_ACCESSORS )

	// The "addressinfo" node, created when missing.
	KeyValues *GetAddressInfo();
};

#define CPURCHASEGIFTINFO_KEYS( X ) \
	X( Bool, IsGift, "IsGift" ) \
	X( Uint64, GifteeAccountID, "GifteeAccountID" ) \
	X( String, GifteeEmail, "GifteeEmail" ) \
	X( String, GiftMessage, "GiftMessage" ) \
	X( String, GifteeName, "GifteeName" ) \
	X( String, Sentiment, "Sentiment" ) \
	X( String, Signature, "Signature" ) \
	X( Int32, ScheduledSendOnDate, "ScheduledSendOnDate" ) \
	X( Int32, GiftTemplate, "GiftTemplate" )

class CPurchaseGiftInfo : public CMessageObject
{
public:
	CPURCHASEGIFTINFO_KEYS( MESSAGEOBJECT_ACCESSORS )
};

#define CCBACCOUNTINFO_KEYS( X ) \
	X( Uint64, PaymentID, "PaymentID" ) \
	X( Uint64, AccountNum, "AccountNum" ) \
	X( String, State, "State" ) \
	X( String, CountryCode, "CountryCode" )

class CCBAccountInfo : public CMessageObject
{
public:
	CCBACCOUNTINFO_KEYS( MESSAGEOBJECT_ACCESSORS )
};
