// The client's wallet: whether there is one, its balance and delayed balance, and its realm. The
// balances are reached only as currency amounts.
#pragma once

#include "common/messageobjects/currencyamount.h"
#include "common/messageobjects/messageobject.h"

#define CCLIENTWALLETINFO_KEYS( X ) \
	X( Bool, HasWallet, "HasWallet" ) \
	X( Int32, KestrelRealm, "kestrelRealm" )

class CClientWalletInfo : public CMessageObject
{
public:
	CCLIENTWALLETINFO_KEYS( MESSAGEOBJECT_ACCESSORS )

	// The zero amount unless "HasWallet" reads true.
	CCurrencyAmount GetBalance() const;
	CCurrencyAmount GetBalanceDelayed() const;
	// Write amount and currency; "HasWallet" is left as it is.
	void SetBalance( const CCurrencyAmount &amount );
	void SetBalanceDelayed( const CCurrencyAmount &amount );
};
