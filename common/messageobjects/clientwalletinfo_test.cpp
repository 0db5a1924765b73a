/*
 * Checks that the wallet's balances are stored at once but stay hidden until "HasWallet" is true,
 * and that both keep their own currency.
 */
#include "common/messageobjects/clientwalletinfo.h"

#include <gtest/gtest.h>

#include "common/messageobjects/testsupport/keypath.h"
#include "raro1/keyvalues.h"

namespace
{
TEST( ClientWallet, BalancesNeedHasWallet )
{
	CClientWalletInfo wallet;
	wallet.SetBalance( CCurrencyAmount( 1500, 3 ) );
	wallet.SetBalanceDelayed( CCurrencyAmount( -20, 4 ) );
	// The setters write both keys and leave "HasWallet" alone.
	EXPECT_EQ( nullptr, wallet.GetKeyValues()->FindKey( "HasWallet", false ) );
	EXPECT_EQ( 1500, wallet.GetKeyValues()->FindKey( "nAmount", false )->GetInt64() );
	EXPECT_EQ( KeyValues::TYPE_INT64, wallet.GetKeyValues()->GetDataType( "nAmountDelayed" ) );
	EXPECT_EQ( 4, PathInt( wallet.GetKeyValues(), "eCurrencyCodeDelayed" ) );
	// The keys are there, yet the getters answer (0, 0) because a missing "HasWallet" reads false.
	EXPECT_EQ( CCurrencyAmount(), wallet.GetBalance() );
	EXPECT_EQ( CCurrencyAmount(), wallet.GetBalanceDelayed() );

	wallet.SetHasWallet( true );
	EXPECT_EQ( CCurrencyAmount( 1500, 3 ), wallet.GetBalance() );
	EXPECT_EQ( CCurrencyAmount( -20, 4 ), wallet.GetBalanceDelayed() );
	// 2^40 does not fit in 32 bits, so a narrowed amount would show.
	wallet.SetBalance( CCurrencyAmount( int64_t( 1 ) << 40, 5 ) );
	EXPECT_TRUE( wallet.GetHasWallet() );
	EXPECT_EQ( CCurrencyAmount( int64_t( 1 ) << 40, 5 ), wallet.GetBalance() );

	wallet.SetHasWallet( false );
	// Clearing the flag hides the balance again without any call that removes its keys.
	EXPECT_EQ( CCurrencyAmount(), wallet.GetBalance() );
}
} // namespace
