/*
 * Finds or creates the nested nodes of purchase records, so that sub-records built over the
 * returned pointers edit the same KeyValues tree.
 */
#include "common/messageobjects/purchaseinfo.h"

#include <cstdio>

#include "raro1/keyvalues.h"

KeyValues *CPurchaseReceiptInfo::GetCardInfo()
{
	return m_pKeyValues->FindKey( "cardinfo", true );
}

KeyValues *CPurchaseReceiptInfo::GetLineItems()
{
	return m_pKeyValues->FindKey( "lineitems", true );
}

KeyValues *CPurchaseReceiptInfo::GetLineItem( int iItem )
{
	char szName[ 16 ];
	snprintf( szName, sizeof( szName ), "%d", iItem );
	return GetLineItems()->FindKey( szName, true );
}

KeyValues *CPurchaseReceiptInfo::AddLineItem()
{
	// The count is read before it is raised: with a count of 2, the new node is named "2" and the
	// count becomes 3.
	const int32_t nItem = GetLineItemCount();
	SetLineItemCount( nItem + 1 );
	char szName[ 16 ];
	snprintf( szName, sizeof( szName ), "%d", nItem );
	return GetLineItems()->CreateKey( szName );
}

CAddressInfo &CAddressInfo::operator=( const CAddressInfo &other )
{
	if ( this != &other )
		ReplaceNodeContents( m_pKeyValues, other.m_pKeyValues );
	return *this;
}

KeyValues *CCardInfo::GetAddressInfo()
{
	return m_pKeyValues->FindKey( "addressinfo", true );
}
