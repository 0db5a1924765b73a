// The hosts cache: what makes a file usable, which hosts of it are listed and in what order.
#include "common/clientupdatehostscache/clientupdatehostscache.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "common/clientupdatehostscache/testsupport/hostscachefile.h"
#include "common/crypto/crypto.h"
#include "raro1/testsupport/assertcapture.h"
#include "raro1/testsupport/scratchdir.h"
#include "raro1/testsupport/workingdirscope.h"
#include "rtime.h"
#include "strata/random.h"

namespace
{
// Checks the cache against files written to a scratch directory, signed with a key pair that the
// fixture generates afresh for each test. WriteCache and WriteText put text under the universe's
// file name; Load then runs a new cache object on it and returns the host names, or the error text
// through its pointer. Tests of the expiry flag and of the writing side drive the cache object
// themselves, since Load does not expose it. Where several hosts share a realm their order is
// random, so such a test looks at frequencies instead of one fixed list.
constexpr EUniverse k_eUniversePublic = EUniverse( 1 );
constexpr EUniverse k_eUniverseBeta = EUniverse( 2 );
constexpr EKestrelRealm k_eRealmGlobal = EKestrelRealm( 1 );
constexpr EKestrelRealm k_eRealmChina = EKestrelRealm( 2 );

struct KeyPair_t
{
	// Writes the public key as the hexadecimal text the cache takes: a byte 0xa3 becomes "a" then
	// "3", so 32 bytes give 64 characters.
	KeyPair_t()
	{
		CCrypto::GenerateEC25519KeyPair( &m_Public, &m_Private );
		uint8_t rgub[ 32 ];
		m_Public.GetRawData( rgub );
		static const char k_rgchHex[] = "0123456789abcdef";
		for ( uint8_t ub : rgub )
		{
			m_strPublicHex += k_rgchHex[ ub >> 4 ];
			m_strPublicHex += k_rgchHex[ ub & 15 ];
		}
	}
	CECSigningPublicKey m_Public;
	CECSigningPrivateKey m_Private;
	std::string m_strPublicHex;
};

class HostsCacheTest : public ::testing::Test
{
protected:
	void WriteCache( const HostsCacheFile_t &file, EUniverse eUniverse = k_eUniversePublic, KeyPair_t *pSigner = nullptr )
	{
		WriteText( BuildHostsCacheText( file, &( pSigner ? *pSigner : m_Key ).m_Private ), eUniverse );
	}
	void WriteText( const std::string &strText, EUniverse eUniverse = k_eUniversePublic )
	{
		// Binary mode keeps the byte count exact, which the size limit test relies on, and
		// truncation lets one test write the same file repeatedly.
		std::ofstream out( m_Dir.Path( CClientUpdateHostsCache::GetHostsCacheFileName( eUniverse ).Get() ), std::ios::binary | std::ios::trunc );
		out << strText;
	}
	// Loads the universe's file with this test's key; the hosts of the realm, or the error text.
	std::vector< std::string > Load( std::string *pstrError = nullptr, EKestrelRealm eRealm = k_eRealmGlobal,
		EUniverse eUniverse = k_eUniversePublic, CUtlVector< ClientDownloadHost_t > *pHosts = nullptr )
	{
		// The cache opens a bare file name, so the scratch directory has to be the current one
		// before BLoadFromFile runs.
		CWorkingDirScope cwd( m_Dir.Dir() );
		EXPECT_TRUE( cwd.BChanged() );
		CClientUpdateHostsCache cache( eUniverse, m_Key.m_strPublicHex.c_str() );
		// BGetHostsForRealm reports no reason, and a successful load leaves the text alone. This
		// preset therefore survives when the file is good but lists no host for the realm.
		CUtlString strError( "no hosts found" );
		CUtlVector< ClientDownloadHost_t > vecHosts;
		// A caller that passes its own vector can check the other fields of the hosts, not just
		// the returned names.
		CUtlVector< ClientDownloadHost_t > &hosts = pHosts ? *pHosts : vecHosts;
		const bool bOk = cache.BLoadFromFile( &strError ) && cache.BGetHostsForRealm( eRealm, &hosts );
		if ( pstrError )
			*pstrError = bOk ? "" : strError.Get();
		std::vector< std::string > vecNames;
		for ( const ClientDownloadHost_t &host : hosts )
			vecNames.push_back( host.m_strHost.Get() );
		return vecNames;
	}

	CScratchDir m_Dir;
	KeyPair_t m_Key;
};

TEST_F( HostsCacheTest, FileName )
{
	EXPECT_STREQ( "update_hosts_cached.qdf", CClientUpdateHostsCache::GetHostsCacheFileName( k_eUniversePublic ).Get() );
	EXPECT_STREQ( "update_hosts_cached_Beta.qdf", CClientUpdateHostsCache::GetHostsCacheFileName( k_eUniverseBeta ).Get() );
	EXPECT_STREQ( "update_hosts_cached_Dev.qdf", CClientUpdateHostsCache::GetHostsCacheFileName( EUniverse( 4 ) ).Get() );
}

TEST_F( HostsCacheTest, GoodCacheGivesItsHostsWithTheirFields )
{
	HostsCacheFile_t file;
	// The port is part of the section's name and comes back with it unchanged. Each field differs
	// from what an absent key would give, so a value that was not read would show.
	file.m_vecHosts = { HostsCacheHost_t( "cdn.test:8080" ).BaseURL( "/depot/" ).HTTPS().Weight( 5 ) };
	WriteCache( file );
	CUtlVector< ClientDownloadHost_t > hosts;
	std::string strError;
	EXPECT_EQ( std::vector< std::string >{ "cdn.test:8080" }, Load( &strError, k_eRealmGlobal, k_eUniversePublic, &hosts ) ) << strError;
	ASSERT_EQ( 1, hosts.Count() );
	EXPECT_STREQ( "/depot/", hosts[ 0 ].m_strBaseURL.Get() );
	EXPECT_TRUE( hosts[ 0 ].m_bHTTPS );
	EXPECT_EQ( k_eRealmGlobal, hosts[ 0 ].m_eRealm );
	EXPECT_EQ( 5, hosts[ 0 ].m_nWeight );
	EXPECT_STREQ( "update_hosts_cached.qdf", hosts[ 0 ].m_strSource.Get() );
}

TEST_F( HostsCacheTest, FilesThatAreNotUsed )
{
	// A valid key pair that the cache is not given: the signature made with it is well formed but
	// does not match.
	KeyPair_t otherKey;
	HostsCacheFile_t good;
	good.m_vecHosts = { HostsCacheHost_t( "a.test" ) };
	HostsCacheFile_t tampered = good;
	// The name is changed after signing, from "a.test" to "a.tesu", so the text still parses and
	// the signature check is what refuses it.
	tampered.m_bTamper = true;
	HostsCacheFile_t noHosts;
	// This list passes the load checks, so its failure comes from BGetHostsForRealm and shows as
	// the preset text in Load.
	noHosts.m_vecEmptyRealms = { "kestrelglobal" };
	const char *pchFile = "update_hosts_cached.qdf";

	struct Case
	{
		const char *pchName;
		std::string strText;
		std::string strError;
	};
	// The exact error text shows which step refused the file. The handmade texts also call their
	// root "root", where the helper writes "update_hosts": the root's name plays no part in the
	// lookups.
	const std::vector< Case > cases = {
		{ "changed byte under Hosts", BuildHostsCacheText( tampered, &m_Key.m_Private ),
			"BParseDownloadHostsFile - 'Hosts' signature check failed in 'update_hosts_cached.qdf'" },
		{ "signed with another universe's key", BuildHostsCacheText( good, &otherKey.m_Private ),
			"BParseDownloadHostsFile - 'Hosts' signature check failed in 'update_hosts_cached.qdf'" },
		{ "unsigned", BuildHostsCacheText( good, nullptr ),
			"BParseDownloadHostsFile - 'Hosts' signature check failed in 'update_hosts_cached.qdf'" },
		{ "empty", "", std::string( "failed to read '" ) + pchFile + "'" },
		{ "not KeyValues", "\"root\"\n{\n\t\"ServerList\"\n\t{\n", std::string( "failed to parse KV from '" ) + pchFile + "'" },
		{ "no ServerList", "\"root\"\n{\n\t\"ClientInfo\"\n\t{\n\t}\n}\n", "missing 'ServerList' section from 'update_hosts_cached.qdf'" },
		{ "no Hosts", "\"root\"\n{\n\t\"ServerList\"\n\t{\n\t}\n}\n",
			"BParseDownloadHostsFile - missing 'Hosts' section from 'update_hosts_cached.qdf'" },
		{ "signed list without hosts", BuildHostsCacheText( noHosts, &m_Key.m_Private ), "no hosts found" },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pchName );
		WriteText( c.strText );
		std::string strError;
		const std::vector< std::string > vecHosts = Load( &strError );
		EXPECT_TRUE( vecHosts.empty() );
		EXPECT_EQ( c.strError, strError );
	}
}

TEST_F( HostsCacheTest, SignedFileWithoutRealmsIsRefused )
{
	// Hand-made: a signed "Hosts" without "realms".
	KeyValuesPtr pRoot( new KeyValues( "root" ) );
	// Built by hand because BuildHostsCacheText creates "realms" in every file it makes.
	KeyValues *pHosts = pRoot->FindKey( "ServerList", true )->FindKey( "Hosts", true );
	pHosts->FindKey( "note", true )->SetString( "none" );
	// The signature has to be good, or the load would stop at that check and never get to the one
	// for "realms".
	ASSERT_TRUE( BSignKeyValues( pHosts, nullptr, &m_Key.m_Private ) );
	CUtlBuffer buf( 0, 0, CUtlBuffer::TEXT_BUFFER );
	pRoot->SaveToBuffer( buf, false );
	WriteText( std::string( reinterpret_cast< const char * >( buf.Base() ), size_t( buf.TellPut() ) ) );
	std::string strError;
	EXPECT_TRUE( Load( &strError ).empty() );
	EXPECT_EQ( "BParseDownloadHostsFile - missing 'Hosts/Realms' section from 'update_hosts_cached.qdf'", strError );
}

TEST_F( HostsCacheTest, MissingFileNamesItself )
{
	// Nothing is written first, so the existence check fails before any read, and the message
	// carries the Beta universe's name.
	std::string strError;
	EXPECT_TRUE( Load( &strError, k_eRealmGlobal, k_eUniverseBeta ).empty() );
	EXPECT_EQ( "File 'update_hosts_cached_Beta.qdf' not found", strError );
}

TEST_F( HostsCacheTest, OversizedFileIsNotRead )
{
	HostsCacheFile_t file;
	file.m_vecHosts = { HostsCacheHost_t( "a.test" ) };
	// A good list padded past the limit with a comment line: still refused, without being parsed.
	std::string strText = BuildHostsCacheText( file, &m_Key.m_Private );
	strText += "// " + std::string( CClientUpdateHostsCache::k_cubMaxHostsFile, 'x' ) + "\n";
	WriteText( strText );
	std::string strError;
	EXPECT_TRUE( Load( &strError ).empty() );
	EXPECT_EQ( "failed to read 'update_hosts_cached.qdf'", strError );

	// At the limit exactly it is read.
	strText = BuildHostsCacheText( file, &m_Key.m_Private );
	// The 4 covers the three characters of "// " and the final newline, so the text comes to
	// exactly 16777216 bytes.
	const size_t cubPad = CClientUpdateHostsCache::k_cubMaxHostsFile - strText.size() - 4;
	strText += "// " + std::string( cubPad, 'x' ) + "\n";
	ASSERT_EQ( CClientUpdateHostsCache::k_cubMaxHostsFile, strText.size() );
	WriteText( strText );
	// The padding is a comment to the parser, so the signed list in front of it loads as usual.
	EXPECT_EQ( std::vector< std::string >{ "a.test" }, Load( &strError ) ) << strError;
}

TEST_F( HostsCacheTest, UniversesReadTheirOwnFileWithTheirOwnKey )
{
	HostsCacheFile_t pub;
	pub.m_vecHosts = { HostsCacheHost_t( "public.test" ) };
	HostsCacheFile_t beta;
	beta.m_vecHosts = { HostsCacheHost_t( "beta.test" ) };
	// Both files lie in the same directory and are signed with the fixture's key, so the file name
	// decides which list is read.
	WriteCache( pub, k_eUniversePublic );
	WriteCache( beta, k_eUniverseBeta );
	EXPECT_EQ( std::vector< std::string >{ "beta.test" }, Load( nullptr, k_eRealmGlobal, k_eUniverseBeta ) );
	EXPECT_EQ( std::vector< std::string >{ "public.test" }, Load( nullptr, k_eRealmGlobal, k_eUniversePublic ) );
}

TEST_F( HostsCacheTest, WeightsAndCountries )
{
	struct Case
	{
		const char *pchName;
		std::vector< HostsCacheHost_t > vecHosts;
		std::optional< std::string > strCountry;
		std::vector< std::string > vecExpected;
	};
	// Each case expects one host at most, so the random order cannot affect the result. A country
	// of nullopt leaves "ip_country_code" out of the file, and the cache then compares "-".
	const std::vector< Case > cases = {
		{ "weight 0 never listed", { HostsCacheHost_t( "zero" ).Weight( 0 ), HostsCacheHost_t( "one" ).Weight( 1 ) }, std::nullopt, { "one" } },
		{ "no weight counts as 1", { HostsCacheHost_t( "plain" ) }, std::nullopt, { "plain" } },
		{ "listed for fr", { HostsCacheHost_t( "eu" ).Codes( "de,fr" ) }, "fr", { "eu" } },
		{ "not for us", { HostsCacheHost_t( "eu" ).Codes( "de,fr" ) }, "us", {} },
		{ "not without a code", { HostsCacheHost_t( "eu" ).Codes( "de,fr" ) }, std::nullopt, {} },
		{ "codes compare case-sensitively", { HostsCacheHost_t( "eu" ).Codes( "de,fr" ) }, "FR", {} },
		{ "a list of commas serves everyone", { HostsCacheHost_t( "any" ).Codes( ",," ) }, "us", { "any" } },
		{ "empty pieces are dropped", { HostsCacheHost_t( "eu" ).Codes( ",fr," ) }, "fr", { "eu" } },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pchName );
		HostsCacheFile_t file;
		file.m_vecHosts = c.vecHosts;
		file.m_strCountryCode = c.strCountry;
		WriteCache( file );
		std::string strError;
		EXPECT_EQ( c.vecExpected, Load( &strError ) ) << strError;
		// A case that expects no host still loads its file, so the text must be the preset and not
		// a load error.
		EXPECT_EQ( c.vecExpected.empty() ? "no hosts found" : "", strError );
	}
}

TEST_F( HostsCacheTest, NegativeWeightAssertsAndIsSkipped )
{
	HostsCacheFile_t file;
	file.m_vecHosts = { HostsCacheHost_t( "neg" ).Weight( -2 ), HostsCacheHost_t( "pos" ) };
	WriteCache( file );
	// Has to exist before Load so that it sees the assertion. The weight -2 gets past the test for
	// zero, asserts once and is skipped; "pos" has no weight and counts as 1.
	CAssertCapture asserts;
	EXPECT_EQ( std::vector< std::string >{ "pos" }, Load() );
	EXPECT_EQ( 1, asserts.CountOf( "nWeight > 0" ) ) << asserts.All();
}

TEST_F( HostsCacheTest, ExpiredListIsStillUsed )
{
	struct Case
	{
		const char *pchName;
		bool bClientInfo;
		RTime32 rtNow;
		bool bExpired;
	};
	// The list is valid until 1000: 2000 is past it, while 999 and 1000 are not. Without
	// "ClientInfo" the limit reads as 0, so even 999 is past it.
	const Case cases[] = {
		{ "valid until a past time", true, 2000, true },
		{ "valid until a later time", true, 999, false },
		{ "valid until now", true, 1000, false },
		{ "no ClientInfo at all", false, 999, true },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pchName );
		HostsCacheFile_t file;
		file.m_vecHosts = { HostsCacheHost_t( "old.test" ) };
		file.m_ulValidUntil = 1000;
		file.m_bClientInfo = c.bClientInfo;
		WriteCache( file );
		// Set before the load, because expiry is worked out while the file is checked and
		// BIsExpired just returns the stored flag.
		CRTime::SetRTime32TimeCurForTesting( c.rtNow );
		CWorkingDirScope cwd( m_Dir.Dir() );
		CClientUpdateHostsCache cache( k_eUniversePublic, m_Key.m_strPublicHex.c_str() );
		CUtlString strError;
		ASSERT_TRUE( cache.BLoadFromFile( &strError ) ) << strError.Get();
		EXPECT_EQ( c.bExpired, cache.BIsExpired() );
		CUtlVector< ClientDownloadHost_t > hosts;
		// Expiry is a note for the caller: the hosts come out the same whether the flag is set or
		// not.
		EXPECT_TRUE( cache.BGetHostsForRealm( k_eRealmGlobal, &hosts ) );
		EXPECT_EQ( 1, hosts.Count() );
		// An Ed25519 signature has 64 bytes, which makes 128 hexadecimal characters.
		EXPECT_EQ( 128u, strlen( cache.GetHostsSignature() ) );
	}
	// The clock is shared by the whole process, so the last case's 999 must not stay set for the
	// tests that follow.
	CRTime::SetRTime32TimeCurForTesting( 0 );
}

TEST_F( HostsCacheTest, OtherRealmFallsBackOnGlobalHosts )
{
	HostsCacheFile_t file;
	file.m_vecHosts = { HostsCacheHost_t( "cn.test" ).Realm( "kestrelchina" ), HostsCacheHost_t( "global.test" ) };
	WriteCache( file );
	CUtlVector< ClientDownloadHost_t > hosts;
	// This order is fixed despite the random draw: each realm has one host, and the requested
	// realm's hosts are appended before the global ones.
	EXPECT_EQ( ( std::vector< std::string >{ "cn.test", "global.test" } ), Load( nullptr, k_eRealmChina, k_eUniversePublic, &hosts ) );
	ASSERT_EQ( 2, hosts.Count() );
	// The field tells which realm section a host came from, not which realm was asked for.
	EXPECT_EQ( k_eRealmChina, hosts[ 0 ].m_eRealm );
	EXPECT_EQ( k_eRealmGlobal, hosts[ 1 ].m_eRealm );
	// The global realm never sees another realm's hosts.
	EXPECT_EQ( std::vector< std::string >{ "global.test" }, Load() );

	HostsCacheFile_t globalOnly;
	globalOnly.m_vecHosts = { HostsCacheHost_t( "global.test" ) };
	WriteCache( globalOnly );
	// With no section for the requested realm the first step adds nothing, and the global host
	// alone makes the call succeed.
	EXPECT_EQ( std::vector< std::string >{ "global.test" }, Load( nullptr, k_eRealmChina ) );
	HostsCacheFile_t chinaOnly;
	chinaOnly.m_vecHosts = { HostsCacheHost_t( "cn.test" ).Realm( "kestrelchina" ) };
	WriteCache( chinaOnly );
	std::string strError;
	// The fallback runs one way: asking for the global realm does not turn to another realm's
	// hosts, even when it has none itself.
	EXPECT_TRUE( Load( &strError ).empty() );
	EXPECT_EQ( "no hosts found", strError );
}

TEST_F( HostsCacheTest, HeavierHostLeadsInProportionToItsWeight )
{
	HostsCacheFile_t file;
	file.m_vecHosts = { HostsCacheHost_t( "light" ).Weight( 1 ), HostsCacheHost_t( "heavy" ).Weight( 3 ) };
	WriteCache( file );
	// A fixed seed repeats the same draws in each run, so the result does not vary from run to
	// run.
	RandomSeed( 4049 );
	// For a share of 0.60 over 10000 loads the standard deviation is about 0.005, so the tolerance
	// of 0.015 below is about three of them.
	constexpr int k_cParses = 10000;
	int cHeavyFirst = 0;
	for ( int i = 0; i < k_cParses; ++i )
	{
		const std::vector< std::string > vecHosts = Load();
		// The lighter host is still listed each time; weight decides who comes first, not who is
		// left out.
		ASSERT_EQ( 2u, vecHosts.size() );
		cHeavyFirst += vecHosts[ 0 ] == "heavy";
	}
	// A draw in 0..4 picks "light" for 0 and 1 only: 3 of 5.
	EXPECT_NEAR( 0.60, double( cHeavyFirst ) / k_cParses, 0.015 );
}

TEST_F( HostsCacheTest, WrittenListReadsBack )
{
	// The server's answer: "Hosts" and its signature at the top level.
	KeyValuesPtr pHosts( new KeyValues( "Hosts" ) );
	// The slashes are path steps: this creates the realm and host sections on the way down to
	// "base_url".
	pHosts->FindKey( "realms/kestrelglobal/w.test/base_url", true )->SetString( "/w/" );
	pHosts->FindKey( "realms/kestrelglobal/w.test/https", true )->SetInt( 1 );
	// Signed once both keys are in place, since a later change under "Hosts" would no longer match
	// the signature.
	ASSERT_TRUE( BSignKeyValues( pHosts.get(), nullptr, &m_Key.m_Private ) );
	CUtlBuffer buf( 0, 0, CUtlBuffer::TEXT_BUFFER );
	pHosts->SaveToBuffer( buf, true );
	const std::string strAnswer( reinterpret_cast< const char * >( buf.Base() ), size_t( buf.TellPut() ) );

	{
		CWorkingDirScope cwd( m_Dir.Dir() );
		CClientUpdateHostsCache cache( k_eUniverseBeta, m_Key.m_strPublicHex.c_str() );
		CUtlString strError;
		ASSERT_TRUE( cache.BLoadFromString( strAnswer.c_str(), &strError ) ) << strError.Get();
		// The setters come after BLoadFromString, which clears the tree and would drop a
		// "ClientInfo" set earlier.
		cache.SetValidUntil( 4102444800ull );
		cache.SetIPCountryCode( "fr" );
		ASSERT_TRUE( cache.BSaveToFile() );
		// BLoadFromString sets no file name; BSaveToFile does, from the universe.
		EXPECT_STREQ( "update_hosts_cached_Beta.qdf", cache.GetFileName() );

		CClientUpdateHostsCache broken( k_eUniverseBeta, m_Key.m_strPublicHex.c_str() );
		// The section is never closed, so the text fails to parse before any signature is looked
		// at.
		EXPECT_FALSE( broken.BLoadFromString( "\"Hosts\"\n{\n", &strError ) );
		EXPECT_STREQ( "failed to parse KV from string", strError.Get() );
	}
	CUtlVector< ClientDownloadHost_t > hosts;
	std::string strError;
	// Reading back verifies the signature again on the saved text. The stored country "fr" filters
	// nothing here, as the host names no country codes.
	EXPECT_EQ( std::vector< std::string >{ "w.test" }, Load( &strError, k_eRealmGlobal, k_eUniverseBeta, &hosts ) ) << strError;
	ASSERT_EQ( 1, hosts.Count() );
	EXPECT_STREQ( "/w/", hosts[ 0 ].m_strBaseURL.Get() );
	EXPECT_TRUE( hosts[ 0 ].m_bHTTPS );
	EXPECT_STREQ( "update_hosts_cached_Beta.qdf", hosts[ 0 ].m_strSource.Get() );
}
} // namespace
