/*
 * Joins the wallet's separate amount and currency keys into one value on reading and splits them
 * again on writing.
 */
#include "common/messageobjects/clientwalletinfo.h"

CCurrencyAmount CClientWalletInfo::GetBalance() const
{
	if ( !GetHasWallet() )
		return CCurrencyAmount();
	return CCurrencyAmount( GetKeyInt64( "nAmount" ), GetKeyInt32( "eCurrencyCode" ) );
}

CCurrencyAmount CClientWalletInfo::GetBalanceDelayed() const
{
	if ( !GetHasWallet() )
		return CCurrencyAmount();
	// The delayed balance has a currency key of its own, so its currency can differ from that of
	// the balance.
	return CCurrencyAmount( GetKeyInt64( "nAmountDelayed" ), GetKeyInt32( "eCurrencyCodeDelayed" ) );
}

void CClientWalletInfo::SetBalance( const CCurrencyAmount &amount )
{
	SetKeyInt64( "nAmount", amount.GetAmount() );
	SetKeyInt32( "eCurrencyCode", amount.GetCurrencyCode() );
}

void CClientWalletInfo::SetBalanceDelayed( const CCurrencyAmount &amount )
{
	SetKeyInt64( "nAmountDelayed", amount.GetAmount() );
	SetKeyInt32( "eCurrencyCodeDelayed", amount.GetCurrencyCode() );
}
