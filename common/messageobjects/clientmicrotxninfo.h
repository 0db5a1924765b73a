// An in-client micro-transaction: its order keys and its numbered line items under "lineitems", plain
// or recurring, whose amounts are in the record's "Currency". The line-item builder always addresses
// the "lineitems" key of the record's current tree: copies, assignments, reads and SetKeyValues rebind it.
#pragma once

#include <optional>

#include "common/messageobjects/currencyamount.h"
#include "common/messageobjects/messageobject.h"
#include "raro1/keyvalues.h"

#define CCLIENTMICROTXNINFO_KEYS( X ) \
	X( Uint64, TransID, "TransID" ) \
	X( Uint64, OrderID, "OrderID" ) \
	X( Int32, AppID, "AppID" ) \
	X( Int32, Currency, "Currency" ) \
	X( Bool, VAT, "VAT" ) \
	X( Int64, Total, "Total" ) \
	X( Int64, Tax, "Tax" ) \
	X( Int32, Language, "Language" ) \
	X( Bool, Sandbox, "Sandbox" ) \
	X( Bool, RequiresCachedPmtMethod, "RequiresCachedPmtMethod" ) \
	X( Int64, BillingTotal, "BillingTotal" ) \
	X( Int32, BillingCurrency, "BillingCurrency" ) \
	X( Bool, Refundable, "Refundable" ) \
	X( Int32, KestrelRealm, "KestrelRealm" )

class CClientMicroTxnInfo : public CMessageObject
{
public:
	// Creates the "lineitems" key and binds the builder to it.
	CClientMicroTxnInfo();
	CClientMicroTxnInfo( const CClientMicroTxnInfo &other );
	CClientMicroTxnInfo &operator=( const CClientMicroTxnInfo &other );

	CCLIENTMICROTXNINFO_KEYS( MESSAGEOBJECT_ACCESSORS )

	// An amount in another currency than the record's is reported and stored as given. "isbundle" and
	// "isinbundle" are written only when set.
	void AddLineItem( const char *pszDescription, uint32_t unGameItemID, const CCurrencyAmount &amt, int32_t nQuantity,
		bool bIsBundle, bool bIsInBundle );
	// Quantity 1; "istypegame" is 1 only for item type 2.
	void AddRecurringLineItem( const char *pszDescription, const CCurrencyAmount &amtInitial, int32_t nPeriod, uint8_t unFrequency,
		int32_t rtStartDate, int32_t rtEndDate, const CCurrencyAmount &amtRecurring, int32_t eItemType );

	// The line-item readers create "lineitems" when missing. A missing item reads description null,
	// zero amounts, frequency 1 and end date 0x7fffffff; amounts carry the record's "Currency".
	int GetLineItemCount();
	const char *GetLineItemDescription( int iItem );
	CCurrencyAmount GetLineItemAmount( int iItem );
	int32_t GetLineItemQuantity( int iItem );
	int32_t GetLineItemPeriod( int iItem );
	uint8_t GetLineItemFrequency( int iItem );
	int32_t GetLineItemStartDate( int iItem );
	int32_t GetLineItemEndDate( int iItem );
	CCurrencyAmount GetLineItemRecurringAmount( int iItem );
	bool GetLineItemIsTypeGame( int iItem );

protected:
	void OnKeyValuesReplaced() override;

private:
	KeyValues *AddLineItemNode();
	KeyValues *FindLineItem( int iItem );

	// Unbound after the tree was replaced; bound again on the next added item.
	std::optional< CKeyValuesArrayBuilder > m_lineItemBuilder;
};
