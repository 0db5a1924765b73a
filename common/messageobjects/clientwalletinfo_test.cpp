#include "common/messageobjects/clientwalletinfo.h"

#include <gtest/gtest.h>

#include "raro1/keyvalues.h"

namespace
{
// The value at a path of the tree, or the default when the key is missing.
[[maybe_unused]] const char *PathString( KeyValues *pRoot, const char *pszPath, const char *pszDefault = "" )
{
	KeyValues *pKey = pRoot->FindKey( pszPath, false );
	return pKey ? pKey->GetString( pszDefault ) : pszDefault;
}

[[maybe_unused]] int PathInt( KeyValues *pRoot, const char *pszPath, int nDefault = 0 )
{
	KeyValues *pKey = pRoot->FindKey( pszPath, false );
	return pKey ? pKey->GetInt( nDefault ) : nDefault;
}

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
	EXPECT_EQ( CCurrencyAmount(), wallet.GetBalance() );
	EXPECT_EQ( CCurrencyAmount(), wallet.GetBalanceDelayed() );

	wallet.SetHasWallet( true );
	EXPECT_EQ( CCurrencyAmount( 1500, 3 ), wallet.GetBalance() );
	EXPECT_EQ( CCurrencyAmount( -20, 4 ), wallet.GetBalanceDelayed() );
	wallet.SetBalance( CCurrencyAmount( int64_t( 1 ) << 40, 5 ) );
	EXPECT_TRUE( wallet.GetHasWallet() );
	EXPECT_EQ( CCurrencyAmount( int64_t( 1 ) << 40, 5 ), wallet.GetBalance() );

	wallet.SetHasWallet( false );
	EXPECT_EQ( CCurrencyAmount(), wallet.GetBalance() );
}
} // namespace
