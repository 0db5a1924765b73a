// The home every reader of HOME takes (an empty HOME is none), and the identity root takes on for
// another user: an account's groups, or for a uid without an account the group the caller names and
// no other; never root's group.
#include "raro1/useraccount.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "raro1/testsupport/scopedenv.h"

namespace
{
constexpr uid_t k_uidWithoutAccount = 54321;

TEST( UserAccount, AnEmptyHomeIsNoHomeAndTheAccountsHomeStandsIn )
{
	const struct passwd *pPasswd = getpwuid( getuid() );
	if ( !pPasswd || !pPasswd->pw_dir )
		GTEST_SKIP() << "no password entry for this user";
	const std::string strAccountHome = pPasswd->pw_dir;
	struct Case_t
	{
		const char *m_pchHome;
		const char *m_pchVariable; // GetHomeVariable's answer
		std::string m_strHome;     // BGetHomeDirectory's
	};
	const Case_t rgCases[] = {
		{ "/home/someone", "/home/someone", "/home/someone" },
		{ "/", "/", "/" },
		{ "", nullptr, strAccountHome },
		{ nullptr, nullptr, strAccountHome },
	};
	for ( const Case_t &c : rgCases )
	{
		SCOPED_TRACE( c.m_pchHome ? std::string( "HOME=" ) + c.m_pchHome : "no HOME" );
		const CScopedEnv home( "HOME", c.m_pchHome );
		const char *pchVariable = GetHomeVariable();
		EXPECT_EQ( pchVariable ? std::string( pchVariable ) : "(null)", c.m_pchVariable ? c.m_pchVariable : "(null)" );
		std::string strHome = "stale";
		EXPECT_TRUE( BGetHomeDirectory( &strHome ) );
		EXPECT_EQ( strHome, c.m_strHome );
	}
}

TEST( UserAccount, AnIdentityForAnotherUserNeverHoldsRootsGroup )
{
	const struct passwd *pNobody = getpwnam( "nobody" );
	ASSERT_NE( pNobody, nullptr );
	ASSERT_EQ( getpwuid( k_uidWithoutAccount ), nullptr ) << "the test takes this uid to have no account";
	const uid_t uidNobody = pNobody->pw_uid;
	const gid_t gidNobody = pNobody->pw_gid;
	// The groups nobody's login has, as the group database lists them.
	int cGroups = 64;
	std::vector< gid_t > vecNobodysGroups( size_t( cGroups ), 0 );
	ASSERT_GE( getgrouplist( pNobody->pw_name, gidNobody, vecNobodysGroups.data(), &cGroups ), 0 );
	vecNobodysGroups.resize( size_t( cGroups ) );

	struct Case_t
	{
		const char *m_pchName;
		uid_t m_uid;
		gid_t m_gidWithoutAccount;
		bool m_bFits;
		gid_t m_gid;
		std::vector< gid_t > m_vecGroups;
		std::string m_strName;
	};
	const Case_t rgCases[] = {
		{ "an account: its own group and its login's groups", uidNobody, 0, true, gidNobody, vecNobodysGroups, pNobody->pw_name },
		{ "root's account", 0, 1234, false, 0, { 0 }, "root" },
		{ "no account: the group named, no other", k_uidWithoutAccount, k_uidWithoutAccount, true, k_uidWithoutAccount, {}, "" },
		{ "no account, root's group named", k_uidWithoutAccount, 0, false, 0, {}, "" },
	};
	for ( const Case_t &c : rgCases )
	{
		SCOPED_TRACE( c.m_pchName );
		UserIdentity_t identity;
		identity.m_vecGroups = { 99 };
		identity.m_strName = "stale";
		EXPECT_EQ( BUserIdentityFor( c.m_uid, c.m_gidWithoutAccount, &identity ), c.m_bFits );
		EXPECT_EQ( identity.m_gid, c.m_gid );
		if ( c.m_uid == 0 )
		{
			// Root's login may have more groups here; root's own is among them.
			EXPECT_NE( std::find( identity.m_vecGroups.begin(), identity.m_vecGroups.end(), gid_t( 0 ) ), identity.m_vecGroups.end() );
		}
		else
		{
			EXPECT_EQ( identity.m_vecGroups, c.m_vecGroups );
		}
		EXPECT_EQ( identity.m_strName, c.m_strName );
	}
}
} // namespace
