// The fixture tool's content command: the files it writes verify with the test tree's keys, carry what
// the options ask for, and a bad command line writes nothing.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/clientupdatehostscache/clientupdatehostscache.h"
#include "kestrelexe/testupdater/updatertestscope.h"
#include "kestrelexe/updaterkeys.h"
#include "kestrelexe/updatermanifest.h"
#include "raro1/keyvalues.h"

namespace
{
int RunFixture( const std::string &strArgs )
{
	const int nStatus = std::system( ( std::string( KESTREL_FIXTURE_PROGRAM ) + " " + strArgs + " 2>/dev/null" ).c_str() );
	return WIFEXITED( nStatus ) ? WEXITSTATUS( nStatus ) : -1;
}

TEST( KestrelFixtureContent, ManifestIsSignedAndDatedByItsVersion )
{
	CScratchDir dir;
	ASSERT_EQ( 0, RunFixture( "content " + dir.Dir() + " --manifest b_linuxarm64 --version 5000 --ostype Linux310" ) );
	const std::string strPath = dir.Path( "kestrel_cmd_b_linuxarm64" );
	struct stat st;
	ASSERT_EQ( 0, stat( strPath.c_str(), &st ) );
	EXPECT_EQ( 5000, st.st_mtime );
	KeyValuesPtr pManifest( KeyValues::FromString( ReadWholeFile( strPath ).c_str() ) );
	ASSERT_NE( nullptr, pManifest );
	EXPECT_TRUE( BVerifyManifestSignature( pManifest.get() ) );
	EXPECT_EQ( 5000, GetManifestInt( pManifest.get(), "version", 0 ) );
	EXPECT_STREQ( "Linux310", pManifest->FindKey( "ostype", false )->GetString( "" ) );

	for ( const char *pchSwitch : { "--unsigned", "--tamper-manifest" } )
	{
		SCOPED_TRACE( pchSwitch );
		ASSERT_EQ( 0, RunFixture( "content " + dir.Dir() + " --manifest linuxarm64 " + pchSwitch ) );
		KeyValuesPtr pOther( KeyValues::FromString( ReadWholeFile( dir.Path( "kestrel_cmd_linuxarm64" ) ).c_str() ) );
		ASSERT_NE( nullptr, pOther );
		EXPECT_FALSE( BVerifyManifestSignature( pOther.get() ) );
		EXPECT_EQ( 1000, GetManifestInt( pOther.get(), "version", 0 ) );
	}
}

TEST( KestrelFixtureContent, HostsCacheCarriesItsOptionsAndVerifiesForItsSigner )
{
	CScratchDir dir;
	const std::string strHosts = " --host a.test --realm kestrelchina --base-url /x/ --https --weight 3 --codes de,fr"
								 " --host b.test --country fr --valid-until 4000000000";
	struct Case
	{
		const char *pchName;
		std::string strArgs;
		bool bVerifies;
	};
	const Case cases[] = {
		{ "signed by its universe", "--hosts Beta", true },
		{ "signed with the Public key", "--hosts Beta --signer Public", false },
		{ "tampered", "--hosts Beta --tamper-hosts", false },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pchName );
		ASSERT_EQ( 0, RunFixture( "content " + dir.Dir() + " " + c.strArgs + strHosts ) );
		CWorkingDirScope cwd( dir.Dir() );
		CClientUpdateHostsCache cache( EUniverse( 2 ), GetHostsListPublicKey( EUniverse( 2 ) ) );
		CUtlString strError;
		EXPECT_EQ( c.bVerifies, cache.BLoadFromFile( &strError ) ) << strError.Get();
		if ( !c.bVerifies )
			continue;
		EXPECT_FALSE( cache.BIsExpired() );
		CUtlVector< ClientDownloadHost_t > hosts;
		ASSERT_TRUE( cache.BGetHostsForRealm( EKestrelRealm( 2 ), &hosts ) );
		ASSERT_EQ( 2, hosts.Count() );
		EXPECT_STREQ( "a.test", hosts[ 0 ].m_strHost.Get() );
		EXPECT_STREQ( "/x/", hosts[ 0 ].m_strBaseURL.Get() );
		EXPECT_TRUE( hosts[ 0 ].m_bHTTPS );
		EXPECT_EQ( 3, hosts[ 0 ].m_nWeight );
		EXPECT_EQ( EKestrelRealm( 2 ), hosts[ 0 ].m_eRealm );
		EXPECT_STREQ( "b.test", hosts[ 1 ].m_strHost.Get() );
		EXPECT_EQ( EKestrelRealm( 1 ), hosts[ 1 ].m_eRealm );
	}
}

TEST( KestrelFixtureContent, BadCommandLinesWriteNothing )
{
	CScratchDir dir;
	for ( const char *pchArgs : { "", " --manifest", " --hosts Nowhere", " --weight 3", " --frobnicate" } )
	{
		SCOPED_TRACE( pchArgs );
		EXPECT_EQ( 2, RunFixture( "content " + dir.Dir() + pchArgs ) );
	}
	struct stat st;
	EXPECT_NE( 0, stat( dir.Path( "kestrel_cmd_linuxarm64" ).c_str(), &st ) );
	EXPECT_NE( 0, stat( dir.Path( "update_hosts_cached.qdf" ).c_str(), &st ) );
}
} // namespace
