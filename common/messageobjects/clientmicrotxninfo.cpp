/*
 * Stores an order's line items as numbered children of the "lineitems" key and reads them back by
 * number. Adding goes through a builder bound to that key, which is dropped when the tree is
 * replaced and bound again on the next add. Reading does not use the builder: it looks the child
 * up by its decimal name and falls back to a default when the item or key is missing. Amounts are
 * stored as bare integers and get their currency from the record when read, so the record's
 * currency has to be set before items are added.
 */
#include "common/messageobjects/clientmicrotxninfo.h"

#include <cstdio>

#include "zuza0/dbg.h"

namespace
{
const char k_szLineItems[] = "lineitems";
const int32_t k_rtLineItemEndDateDefault = 0x7fffffff;
const int32_t k_eItemTypeGame = 2;
} // namespace

// The base class is constructed before the members, so m_pKeyValues can already be used in this
// initializer.
CClientMicroTxnInfo::CClientMicroTxnInfo() : m_lineItemBuilder( std::in_place, m_pKeyValues->FindKey( k_szLineItems, true ) )
{
}

CClientMicroTxnInfo::CClientMicroTxnInfo( const CClientMicroTxnInfo &other ) : CMessageObject( other )
{
	// The copy's builder starts unbound: the source's addresses the source's tree.
}

// The builder is not assigned along with the base, because the other object's builder addresses
// the other object's tree.
CClientMicroTxnInfo &CClientMicroTxnInfo::operator=( const CClientMicroTxnInfo &other )
{
	CMessageObject::operator=( other );
	return *this;
}

// The builder points into the tree that was just replaced, so keeping it would add items to the
// wrong or a freed tree.
void CClientMicroTxnInfo::OnKeyValuesReplaced()
{
	m_lineItemBuilder.reset();
}

// Every add must go through here, since the builder may be unbound after a copy or a tree
// replacement.
KeyValues *CClientMicroTxnInfo::AddLineItemNode()
{
	if ( !m_lineItemBuilder )
		m_lineItemBuilder.emplace( m_pKeyValues->FindKey( k_szLineItems, true ) );
	return m_lineItemBuilder->AddElement();
}

KeyValues *CClientMicroTxnInfo::FindLineItem( int iItem )
{
	// Large enough for any 32-bit int: "-2147483648" takes 11 characters plus the terminator.
	char szName[ 16 ];
	snprintf( szName, sizeof( szName ), "%d", iItem );
	// Only the list key is created on demand. An unknown item number gives null and adds no empty
	// item.
	return m_pKeyValues->FindKey( k_szLineItems, true )->FindKey( szName, false );
}

void CClientMicroTxnInfo::AddLineItem( const char *pszDescription, uint32_t unGameItemID, const CCurrencyAmount &amt, int32_t nQuantity,
	bool bIsBundle, bool bIsInBundle )
{
	// Only the number is stored, so an amount in another currency would later be read as the same
	// number in the record's currency.
	Assert( amt.GetCurrencyCode() == GetCurrency() );
	KeyValues *pItem = AddLineItemNode();
	pItem->FindKey( "description", true )->SetString( pszDescription );
	// Written as 64 bits because an id above 0x7fffffff would turn negative as a 32-bit int.
	pItem->FindKey( "gameitemid", true )->SetUint64( unGameItemID );
	pItem->FindKey( "amount", true )->SetInt64( amt.GetAmount() );
	pItem->FindKey( "quantity", true )->SetInt( nQuantity );
	if ( bIsBundle )
		pItem->FindKey( "isbundle", true )->SetInt( 1 );
	if ( bIsInBundle )
		pItem->FindKey( "isinbundle", true )->SetInt( 1 );
}

// Writes the keys a plain item lacks: period, frequency, dates, recurring amount and the game
// flag. Reading those from a plain item gives the defaults of the getters.
void CClientMicroTxnInfo::AddRecurringLineItem( const char *pszDescription, const CCurrencyAmount &amtInitial, int32_t nPeriod,
	uint8_t unFrequency, int32_t rtStartDate, int32_t rtEndDate, const CCurrencyAmount &amtRecurring, int32_t eItemType )
{
	Assert( amtInitial.GetCurrencyCode() == GetCurrency() );
	Assert( amtRecurring.GetCurrencyCode() == GetCurrency() );
	KeyValues *pItem = AddLineItemNode();
	pItem->FindKey( "description", true )->SetString( pszDescription );
	pItem->FindKey( "amount", true )->SetInt64( amtInitial.GetAmount() );
	pItem->FindKey( "quantity", true )->SetInt( 1 );
	pItem->FindKey( "period", true )->SetInt( nPeriod );
	pItem->FindKey( "frequency", true )->SetInt( unFrequency );
	pItem->FindKey( "startdate", true )->SetInt( rtStartDate );
	pItem->FindKey( "enddate", true )->SetInt( rtEndDate );
	pItem->FindKey( "amtrecurring", true )->SetInt64( amtRecurring.GetAmount() );
	// The item type itself is not kept, only whether it is 2. Type 3, for example, is stored as 0
	// and can't be recovered.
	pItem->FindKey( "istypegame", true )->SetInt( eItemType == k_eItemTypeGame ? 1 : 0 );
}

// Walks the whole list on each call, so the cost grows with the number of items.
int CClientMicroTxnInfo::GetLineItemCount()
{
	int cItems = 0;
	for ( KeyValues *pItem = m_pKeyValues->FindKey( k_szLineItems, true )->GetFirstSubKey(); pItem; pItem = pItem->GetNextKey() )
		++cItems;
	return cItems;
}

// Null means that the item or its description is missing, which callers must handle before using
// the text.
const char *CClientMicroTxnInfo::GetLineItemDescription( int iItem )
{
	KeyValues *pItem = FindLineItem( iItem );
	KeyValues *pKey = pItem ? pItem->FindKey( "description", false ) : nullptr;
	return pKey ? pKey->GetString( nullptr ) : nullptr;
}

namespace
{
// The key's int, or nDefault when the item or the key is missing.
int32_t LineItemInt( KeyValues *pItem, const char *pszKey, int32_t nDefault )
{
	KeyValues *pKey = pItem ? pItem->FindKey( pszKey, false ) : nullptr;
	return pKey ? pKey->GetInt( nDefault ) : nDefault;
}

// Unlike LineItemInt this does not accept a null item, so callers check the item first.
int64_t LineItemInt64( KeyValues *pItem, const char *pszKey )
{
	KeyValues *pKey = pItem->FindKey( pszKey, false );
	return pKey ? pKey->GetInt64( 0 ) : 0;
}
} // namespace

CCurrencyAmount CClientMicroTxnInfo::GetLineItemAmount( int iItem )
{
	KeyValues *pItem = FindLineItem( iItem );
	if ( !pItem )
		return CCurrencyAmount();
	// An item without an "amount" key reads as 0 in the record's currency.
	return CCurrencyAmount( LineItemInt64( pItem, "amount" ), GetCurrency() );
}

CCurrencyAmount CClientMicroTxnInfo::GetLineItemRecurringAmount( int iItem )
{
	KeyValues *pItem = FindLineItem( iItem );
	if ( !pItem )
		return CCurrencyAmount();
	return CCurrencyAmount( LineItemInt64( pItem, "amtrecurring" ), GetCurrency() );
}

int32_t CClientMicroTxnInfo::GetLineItemQuantity( int iItem )
{
	return LineItemInt( FindLineItem( iItem ), "quantity", 0 );
}

int32_t CClientMicroTxnInfo::GetLineItemPeriod( int iItem )
{
	return LineItemInt( FindLineItem( iItem ), "period", 0 );
}

uint8_t CClientMicroTxnInfo::GetLineItemFrequency( int iItem )
{
	// The value is narrowed to 8 bits, so a stored 256 would read as 0. Values written by
	// AddRecurringLineItem are already in 0..255.
	return uint8_t( LineItemInt( FindLineItem( iItem ), "frequency", 1 ) );
}

int32_t CClientMicroTxnInfo::GetLineItemStartDate( int iItem )
{
	return LineItemInt( FindLineItem( iItem ), "startdate", 0 );
}

int32_t CClientMicroTxnInfo::GetLineItemEndDate( int iItem )
{
	KeyValues *pItem = FindLineItem( iItem );
	// Two different defaults apply: a missing item gives 0x7fffffff, while an existing item
	// without the key, such as a plain one, gives 0.
	return pItem ? LineItemInt( pItem, "enddate", 0 ) : k_rtLineItemEndDateDefault;
}

bool CClientMicroTxnInfo::GetLineItemIsTypeGame( int iItem )
{
	KeyValues *pItem = FindLineItem( iItem );
	KeyValues *pKey = pItem ? pItem->FindKey( "istypegame", false ) : nullptr;
	return pKey ? pKey->GetBool( false ) : false;
}
