/*
 * Pins the bit layout, the text forms and the clan and chat conversions with tables of cases, and
 * adds a random round trip through render and parse. Expected ids are mostly built by the ID
 * helper and so rest on the packing code, which the Fields test checks against literal numbers.
 * Code that should report a problem runs under a CAssertCapture, and the tests count reports by
 * their text. Rewording an assert, or renaming a variable inside one, can therefore fail a test
 * here although the behaviour is the same.
 */
#include "common/kestrelid/kestrelid.h"

#include <random>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "raro1/testsupport/assertcapture.h"

namespace
{

// The numbers are those the text shows: universe 1 is the 1 in "[U:1:22202]".
constexpr EUniverse k_ePublic = EUniverse( 1 );
constexpr EUniverse k_eBeta = EUniverse( 2 );
constexpr EUniverse k_eDev = EUniverse( 4 );

// Takes the universe as a plain number to keep the tables short. The order is account, instance,
// universe, type, while the text puts the universe before the account.
CKestrelID ID( uint32_t unAccount, uint32_t unInstance, int nUniverse, EAccountType eType )
{
	return CKestrelID( unAccount, unInstance, EUniverse( nUniverse ), eType );
}

} // namespace

TEST( KestrelID, Fields )
{
	// Each field at its maximum sets all of its bits: 32 + 20 + 4 + 8 fill the 64 without gap or
	// overlap.
	const CKestrelID id( 0xFFFFFFFFu, 0xFFFFF, EUniverse( 0xFF ), EAccountType( 15 ) );
	EXPECT_EQ( id.ConvertToUint64(), UINT64_MAX );
	const CKestrelID id2( 22202, 0x12345, k_eBeta, k_EAccountTypeChat );
	// From the top: 02 is the universe, 8 the chat type, 12345 the instance and 000056BA the
	// account 22202.
	EXPECT_EQ( id2.ConvertToUint64(), 0x02812345000056BAull );
	EXPECT_EQ( id2.GetAccountID(), 22202u );
	EXPECT_EQ( id2.GetUnAccountInstance(), 0x12345u );
	EXPECT_EQ( id2.GetEAccountType(), k_EAccountTypeChat );
	EXPECT_EQ( id2.GetEUniverse(), k_eBeta );
	// An instance wider than its 20 bits keeps only its own bits.
	EXPECT_EQ( CKestrelID( 1, 0x100001, k_ePublic, k_EAccountTypeIndividual ).GetUnAccountInstance(), 1u );
}

TEST( KestrelID, Render )
{
	struct Case
	{
		CKestrelID id;
		const char *pszText;
	};
	// Chat ids appear with each flag, with both and with none, to fix the order in which the flags
	// are tested. Types 11 and 15 are the two ends of the range without names. The longest text
	// has 26 characters, well within the buffer of 37.
	const Case cases[] = {
		{ ID( 22202, 1, 1, k_EAccountTypeIndividual ), "[U:1:22202]" },
		{ ID( 22202, 7, 1, k_EAccountTypeAnonymousGameServer ), "[A:1:22202:7]" },
		{ ID( 9, 3, 2, k_EAccountTypeMultiseat ), "[M:2:9:3]" },
		{ ID( 5, 1, 3, k_EAccountTypeGameServer ), "[G:3:5]" },
		{ ID( 5, 0, 4, k_EAccountTypePending ), "[P:4:5]" },
		{ ID( 5, 1, 1, k_EAccountTypeContentServer ), "[C:1:5]" },
		{ ID( 5, 0, 1, k_EAccountTypeClan ), "[g:1:5]" },
		{ ID( 5, k_EChatInstanceFlagClan, 1, k_EAccountTypeChat ), "[c:1:5]" },
		{ ID( 5, k_EChatInstanceFlagLobby, 1, k_EAccountTypeChat ), "[L:1:5]" },
		{ ID( 5, k_EChatInstanceFlagClan | k_EChatInstanceFlagLobby, 1, k_EAccountTypeChat ), "[c:1:5]" },
		{ ID( 5, 0, 1, k_EAccountTypeChat ), "[T:1:5]" },
		{ ID( 5, 1, 1, k_EAccountTypeConsoleUser ), "[i:1:5]" },
		{ ID( 5, 0, 1, k_EAccountTypeAnonymousUser ), "[a:1:5]" },
		{ ID( 5, 1, 1, EAccountType( 11 ) ), "[i:1:5]" },
		{ ID( 5, 1, 1, EAccountType( 15 ) ), "[i:1:5]" },
		{ CKestrelID(), "[I:0:0]" },
		{ CKestrelID( UINT64_MAX ), "[i:255:4294967295]" },
		{ ID( 0xFFFFFFFFu, 0xFFFFF, 255, k_EAccountTypeMultiseat ), "[M:255:4294967295:1048575]" }, // the longest text
	};
	for ( const Case &c : cases )
	{
		// The text is compared at once, so the rotation of the buffers cannot disturb the loop.
		EXPECT_STREQ( c.id.Render(), c.pszText );
		EXPECT_STREQ( CKestrelID::Render( c.id.ConvertToUint64() ), c.pszText );
	}
}

TEST( KestrelID, RenderBuffersRotateByFour )
{
	const char *rgpch[ 5 ];
	for ( int i = 0; i < 5; ++i )
		rgpch[ i ] = ID( uint32_t( 100 + i ), 1, 1, k_EAccountTypeIndividual ).Render();
	// Compares addresses, not texts. Earlier renders may have left the rotation at any slot, so
	// the checks only relate these five results to each other.
	EXPECT_EQ( std::set< const char * >( rgpch, rgpch + 4 ).size(), 4u );
	// The fifth render reuses the first buffer, so rgpch[ 0 ] now reads "[U:1:104]" as well.
	EXPECT_EQ( rgpch[ 4 ], rgpch[ 0 ] );
	// A text survives three further renders.
	EXPECT_STREQ( rgpch[ 1 ], "[U:1:101]" );
	EXPECT_STREQ( rgpch[ 4 ], "[U:1:104]" );

	// Five game renders would overwrite all four buffers if the kinds shared them; the last check
	// of this test relies on that.
	const char *rgpchGame[ 5 ];
	for ( int i = 0; i < 5; ++i )
		rgpchGame[ i ] = CGameID( uint64_t( i ) ).Render();
	EXPECT_EQ( std::set< const char * >( rgpchGame, rgpchGame + 4 ).size(), 4u );
	EXPECT_EQ( rgpchGame[ 4 ], rgpchGame[ 0 ] );
	EXPECT_STREQ( rgpchGame[ 1 ], "1" );
	// The two kinds rotate separately.
	EXPECT_STREQ( rgpch[ 3 ], "[U:1:103]" );
}

TEST( KestrelID, StrictParse )
{
	struct Case
	{
		const char *pszText;
		EUniverse eDefault;
		bool bOK;
		// 0 for refused text, because a failed parse clears the id.
		uint64_t ulExpected;
	};
	// Several spellings below must give this same id.
	const uint64_t ulU = ID( 22202, 1, 1, k_EAccountTypeIndividual ).ConvertToUint64();
	// Limits are tried from both sides: account 4294967295 passes and 4294967296 fails after a
	// universe, and instance 1048576 is one more than 20 bits hold. "[A:2(3)]" uses another
	// default universe to show that a text without one takes it. Letters that Render prints but
	// the parser does not know, such as M and P, must fail.
	const Case cases[] = {
		{ "[U:1:22202]", k_ePublic, true, ulU },
		{ "U:1:22202", k_ePublic, true, ulU },
		{ "22202", k_ePublic, true, ulU },
		{ "[22202]", k_ePublic, true, ulU },
		{ "U-22202", k_ePublic, true, ulU },
		{ "U:0:22202", k_ePublic, true, ulU }, // universe 0: the default
		{ "[U:2:22202]", k_ePublic, true, ID( 22202, 1, 2, k_EAccountTypeIndividual ).ConvertToUint64() },
		{ "[U:1:22202", k_ePublic, false, 0 },
		{ "[U:1:22202]x", k_ePublic, false, 0 },
		{ "[U:1:22202] ", k_ePublic, false, 0 },
		{ "U:1:22202]", k_ePublic, false, 0 },
		{ "[U:5:1]", k_ePublic, false, 0 },
		{ "[A:1:2(3)]", k_ePublic, true, ID( 2, 3, 1, k_EAccountTypeAnonymousGameServer ).ConvertToUint64() },
		{ "[A:2(3)]", k_eDev, true, ID( 2, 3, 4, k_EAccountTypeAnonymousGameServer ).ConvertToUint64() },
		{ "[A:1:2:3]", k_ePublic, true, ID( 2, 3, 1, k_EAccountTypeAnonymousGameServer ).ConvertToUint64() },
		{ "[A:1:2]", k_ePublic, true, ID( 2, 1, 1, k_EAccountTypeAnonymousGameServer ).ConvertToUint64() },
		{ "[A:1:2:3(4)]", k_ePublic, false, 0 },
		{ "[A:1:2()]", k_ePublic, false, 0 },
		{ "[A:1:2(1048576)]", k_ePublic, false, 0 },
		{ "[A:1:2(3):4]", k_ePublic, false, 0 },
		{ "[A:1:2:1048576]", k_ePublic, false, 0 },
		{ "[A:1:0]", k_ePublic, true, ID( 0, 0, 1, k_EAccountTypeAnonymousGameServer ).ConvertToUint64() },
		{ "[A:1:0:5]", k_ePublic, true, ID( 0, 0, 1, k_EAccountTypeAnonymousGameServer ).ConvertToUint64() },
		{ "[a:1:2:3]", k_ePublic, true, ID( 2, 3, 1, k_EAccountTypeAnonymousUser ).ConvertToUint64() },
		{ "[a:1:2(3)]", k_ePublic, false, 0 },
		{ "[U:1:2:3]", k_ePublic, false, 0 },
		{ "[U:1:2(3)]", k_ePublic, false, 0 },
		{ "[M:1:2:3]", k_ePublic, false, 0 },
		{ "[P:1:2]", k_ePublic, false, 0 },
		{ "[I:1:2]", k_ePublic, false, 0 },
		{ "[i:1:5]", k_ePublic, true, ID( 5, 1, 1, k_EAccountTypeInvalid ).ConvertToUint64() },
		{ "[g:1:5]", k_ePublic, true, ID( 5, 0, 1, k_EAccountTypeClan ).ConvertToUint64() },
		{ "[c:1:5]", k_ePublic, true, ID( 5, k_EChatInstanceFlagClan, 1, k_EAccountTypeChat ).ConvertToUint64() },
		{ "[L:1:5]", k_ePublic, true, ID( 5, k_EChatInstanceFlagLobby, 1, k_EAccountTypeChat ).ConvertToUint64() },
		{ "[T:1:5]", k_ePublic, true, ID( 5, 0, 1, k_EAccountTypeChat ).ConvertToUint64() },
		{ "[G:3:5]", k_ePublic, true, ID( 5, 1, 3, k_EAccountTypeGameServer ).ConvertToUint64() },
		{ "[C:1:5]", k_ePublic, true, ID( 5, 1, 1, k_EAccountTypeContentServer ).ConvertToUint64() },
		{ "4294967295", k_ePublic, true, ID( 0xFFFFFFFFu, 1, 1, k_EAccountTypeIndividual ).ConvertToUint64() },
		{ "1234567890123456789", k_ePublic, true, 1234567890123456789ull }, // above 32 bits: the whole id
		{ "U:1234567890123456789", k_ePublic, false, 0 },
		{ "[U:1:4294967296]", k_ePublic, false, 0 },
		{ "18446744073709551616", k_ePublic, false, 0 }, // overflows 64 bits
		{ "[U:1:]", k_ePublic, false, 0 },
		{ "[U::5]", k_ePublic, false, 0 },
		{ "[U]", k_ePublic, false, 0 },
		{ "", k_ePublic, false, 0 },
		{ "[]", k_ePublic, false, 0 },
		{ "x5", k_ePublic, false, 0 },
		{ "[U:+1:5]", k_ePublic, false, 0 },
		{ "[U:1:5:]", k_ePublic, false, 0 },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszText );
		// Starts from a nonzero id, so a failure that left the old value in place would show.
		CKestrelID id( 12345 );
		EXPECT_EQ( id.BSetFromTextStrict( c.pszText, c.eDefault ), c.bOK );
		EXPECT_EQ( id.ConvertToUint64(), c.ulExpected );
	}
	CKestrelID id( 12345 );
	// Null clears the old id too, like any other refused text.
	EXPECT_FALSE( id.BSetFromTextStrict( nullptr, k_ePublic ) );
	EXPECT_EQ( id.ConvertToUint64(), 0u );
}

// The lenient parse reads what it can; where that differs from the strict result it says so and keeps
// its own.
TEST( KestrelID, LenientParse )
{
	struct Case
	{
		const char *pszText;
		EUniverse eDefault;
		uint64_t ulExpected;
		// Whether the strict mismatch is reported; reports about the universe are not counted
		// here.
		bool bReported;
	};
	// "[a:0]" is valid strictly but still reported, since the lenient parse turns it into an
	// anonymous game server. "[U:1:2:3]" keeps its first two numbers, universe 1 and account 2.
	// "xyz" yields no number, so account 0 is joined with the individual type, instance 1 and the
	// default universe.
	const Case cases[] = {
		{ "[U:1:22202]", k_ePublic, ID( 22202, 1, 1, k_EAccountTypeIndividual ).ConvertToUint64(), false },
		{ "22202", k_eBeta, ID( 22202, 1, 2, k_EAccountTypeIndividual ).ConvertToUint64(), false },
		{ "[A:1:2(3)]", k_ePublic, ID( 2, 3, 1, k_EAccountTypeAnonymousGameServer ).ConvertToUint64(), false },
		{ "[A:1:2:3]", k_ePublic, ID( 2, 3, 1, k_EAccountTypeAnonymousGameServer ).ConvertToUint64(), false },
		{ "[A:1:0]", k_ePublic, ID( 0, 0, 1, k_EAccountTypeAnonymousGameServer ).ConvertToUint64(), false },
		{ "[a:1:7]", k_ePublic, ID( 7, 0, 1, k_EAccountTypeAnonymousUser ).ConvertToUint64(), false },
		{ "[a:0]", k_ePublic, ID( 0, 0, 1, k_EAccountTypeAnonymousGameServer ).ConvertToUint64(), true },
		{ "[L:1:5]", k_ePublic, ID( 5, k_EChatInstanceFlagLobby, 1, k_EAccountTypeChat ).ConvertToUint64(), false },
		{ "1234567890123456789", k_ePublic, 1234567890123456789ull, false },
		// Departures from the strict grammar, kept but reported.
		{ "[U:1:22202", k_ePublic, ID( 22202, 1, 1, k_EAccountTypeIndividual ).ConvertToUint64(), true },
		{ "[U:1:2:3]", k_ePublic, ID( 2, 1, 1, k_EAccountTypeIndividual ).ConvertToUint64(), true },
		{ "[M:1:9]", k_ePublic, ID( 0, 1, 1, k_EAccountTypeIndividual ).ConvertToUint64(), true }, // M is read as no letter
		{ "U:1234567890123456789", k_ePublic, 1234567890123456789ull, true },
		{ "[A:1:2:3(4)]", k_ePublic, ID( 2, 3, 1, k_EAccountTypeAnonymousGameServer ).ConvertToUint64(), true }, // three fields win
		{ "xyz", k_ePublic, ID( 0, 1, 1, k_EAccountTypeIndividual ).ConvertToUint64(), true },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszText );
		// One capture per case, so that each count belongs to a single text.
		CAssertCapture asserts;
		CKestrelID id;
		id.SetFromText( c.pszText, c.eDefault );
		EXPECT_EQ( id.ConvertToUint64(), c.ulExpected ) << id.Render();
		// Must match the message in SetFromText word for word, quotes included.
		const std::string report = std::string( "Kestrel ID does not pass strict parsing: '" ) + c.pszText + "'";
		// Counted before the constructor below parses the same text, which would report a mismatch
		// a second time.
		EXPECT_EQ( asserts.CountOf( report ), c.bReported ? 1 : 0 ) << asserts.All();
		// The constructor from text is the same parse.
		EXPECT_EQ( CKestrelID( c.pszText, c.eDefault ).ConvertToUint64(), c.ulExpected );
	}

	// A universe outside 1..4 is reported and stored all the same.
	CAssertCapture asserts;
	CKestrelID id;
	// The strict parse refuses universe 7, so this text also causes a mismatch report; the count
	// below looks only for the range check.
	id.SetFromText( "[U:7:5]", k_ePublic );
	EXPECT_EQ( id.GetEUniverse(), EUniverse( 7 ) );
	EXPECT_EQ( asserts.CountOf( "(eUniverse > k_EUniverseInvalid) && (eUniverse < k_EUniverseMax)" ), 1 ) << asserts.All();
}

TEST( KestrelID, LegacyText )
{
	struct Case
	{
		const char *pszText;
		bool bOK;
		uint32_t unAccount;
	};
	// Account 9 is 1 + 2 * 4. "0:5" fails because the form with two numbers needs a leading 1, and
	// "KESTREL" fails because without its underscore it is not the prefix and no number can be
	// read.
	const Case cases[] = {
		{ "KESTREL_0:1:4", true, 9 },
		{ "kestrel_0:1:4", true, 9 },
		{ "0:1:4", true, 9 },
		{ "1:5", true, 5 },
		{ "KESTREL_1:5", true, 5 },
		{ "0:5", false, 0 },
		{ "0:1:4x", false, 0 },
		{ "0:1:4 ", false, 0 },
		{ "5", false, 0 },
		{ "", false, 0 },
		{ "KESTREL", false, 0 },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszText );
		// 777 shows whether a failed parse wrote to the output, which must stay untouched. This
		// differs from BSetFromTextStrict, which clears the id.
		CKestrelID id( 777 );
		EXPECT_EQ( CKestrelID::BSetFromLegacyText( c.pszText, k_eBeta, &id ), c.bOK );
		EXPECT_EQ( id.ConvertToUint64(), c.bOK ? ID( c.unAccount, 1, 2, k_EAccountTypeIndividual ).ConvertToUint64() : 777u );
	}
	CAssertCapture asserts;
	CKestrelID id( 777 );
	EXPECT_FALSE( CKestrelID::BSetFromLegacyText( nullptr, k_eBeta, &id ) );
	EXPECT_EQ( id.ConvertToUint64(), 777u );
	// The captured text is the asserted expression, here just the parameter name.
	EXPECT_EQ( asserts.CountOf( "pchKestrel2ID" ), 1 );
}

// Random ids of every letter the strict grammar reads, with that letter's default instance, render to a
// text that parses back to the same id, strictly and leniently.
TEST( KestrelID, RandomIdsRoundTrip )
{
	struct Kind
	{
		EAccountType eType;
		uint32_t unInstance;
	};
	// Render leaves the instance out for most types, so only the default instance of a letter can
	// come back from the text. Multiseat, pending and console user ids are missing because no
	// letter reads them back.
	const Kind kinds[] = {
		{ k_EAccountTypeIndividual, 1 }, { k_EAccountTypeGameServer, 1 }, { k_EAccountTypeAnonymousGameServer, 1 },
		{ k_EAccountTypeContentServer, 1 }, { k_EAccountTypeClan, 0 }, { k_EAccountTypeChat, k_EChatInstanceFlagClan },
		{ k_EAccountTypeChat, k_EChatInstanceFlagLobby }, { k_EAccountTypeChat, 0 }, { k_EAccountTypeAnonymousUser, 0 },
	};
	// The fixed seed gives the same ids on each run, so a failure can be repeated.
	std::mt19937 rng( 117 );
	CAssertCapture asserts;
	for ( int i = 0; i < 2000; ++i )
	{
		const Kind &kind = kinds[ rng() % std::size( kinds ) ];
		// Gives 1 to 0xFFFFFFFE. Account 0 is left out because the parsers treat it specially: an
		// anonymous game server would lose its instance 1, and the lenient parse would change the
		// type of an anonymous user.
		const uint32_t unAccount = 1 + rng() % 0xFFFFFFFEu;
		const CKestrelID id( unAccount, kind.unInstance, EUniverse( 1 + rng() % 4 ), kind.eType );
		// Copied into a string, so the text does not depend on the render buffer staying
		// unchanged.
		const std::string text = id.Render();
		SCOPED_TRACE( text );
		CKestrelID parsed;
		// The text names its own universe, so the default passed here must have no effect.
		ASSERT_TRUE( parsed.BSetFromTextStrict( text.c_str(), k_eDev ) );
		ASSERT_EQ( parsed, id );
		parsed.SetFromText( text.c_str(), k_eDev );
		ASSERT_EQ( parsed, id );
	}
	// Without a report, the lenient parse agreed with the strict one for each id and found each
	// universe in range.
	EXPECT_EQ( asserts.Count(), 0 ) << asserts.All();
}

TEST( KestrelID, NonEmptyAndClanChatConversions )
{
	struct Case
	{
		CKestrelID id;
		bool bNonEmpty;
	};
	// Pending is empty even with account 5, while an individual with account 0 counts as soon as
	// its instance is 1.
	const Case cases[] = {
		{ ID( 5, 1, 1, k_EAccountTypePending ), false },
		{ ID( 0, 0, 1, k_EAccountTypeAnonymousGameServer ), true },
		{ ID( 0, 0, 1, k_EAccountTypeContentServer ), true },
		{ ID( 0, 0, 1, k_EAccountTypeAnonymousUser ), true },
		{ ID( 0, 0, 1, k_EAccountTypeIndividual ), false },
		{ ID( 0, 1, 1, k_EAccountTypeIndividual ), true },
		{ ID( 5, 0, 1, k_EAccountTypeClan ), true },
		{ CKestrelID(), false },
	};
	for ( const Case &c : cases )
		EXPECT_EQ( c.id.BIsNonEmpty(), c.bNonEmpty ) << c.id.Render();

	// The pair shares account and universe; only type and instance differ, so each conversion must
	// give exactly the other id.
	const CKestrelID clan = ID( 42, 0, 2, k_EAccountTypeClan );
	const CKestrelID chat = ID( 42, k_EChatInstanceFlagClan, 2, k_EAccountTypeChat );
	CAssertCapture asserts;
	EXPECT_EQ( clan.GetClanChatID(), chat );
	EXPECT_EQ( chat.GetChatClanID(), clan );
	EXPECT_EQ( clan.GetClanChatIDLenient(), chat );
	EXPECT_EQ( chat.GetClanChatIDLenient(), chat );
	EXPECT_EQ( chat.GetChatClanIDLenient(), clan );
	EXPECT_EQ( clan.GetChatClanIDLenient(), clan );
	// Checked before the wrong kinds are tried, since those calls do report.
	EXPECT_EQ( asserts.Count(), 0 ) << asserts.All();

	// The wrong kind is reported and converted all the same.
	EXPECT_EQ( chat.GetClanChatID(), chat );
	EXPECT_EQ( asserts.CountOf( "kestrelIDClan.GetEAccountType() == k_EAccountTypeClan" ), 1 );
	// A lobby has the chat type but not the clan flag, so only the second assert of GetChatClanID
	// fires.
	const CKestrelID lobby = ID( 42, k_EChatInstanceFlagLobby, 2, k_EAccountTypeChat );
	EXPECT_EQ( lobby.GetChatClanID(), clan );
	// Must be counted before the next conversion: a clan id with instance 0 lacks the flag too and
	// would raise this count to 2.
	EXPECT_EQ( asserts.CountOf( "k_EChatInstanceFlagClan & kestrelIDChat.GetUnAccountInstance()" ), 1 );
	EXPECT_EQ( clan.GetChatClanID(), clan );
	// The lobby passed the type check, so this one report comes from the clan id alone.
	EXPECT_EQ( asserts.CountOf( "kestrelIDChat.GetEAccountType() == k_EAccountTypeChat" ), 1 );
}

TEST( GameID, ParseAndRender )
{
	struct Case
	{
		const char *pszText;
		uint64_t ulExpected;
		bool bReported;
	};
	// The type is the byte at bits 24-31, so 16777216, 33554432 and 50331648 are types 1, 2 and 3
	// with all other bits clear. Text without a number gives 0, which has type 0 and is not
	// reported.
	const Case cases[] = {
		{ "1234", 1234, false },
		{ "18446744073709551615", 0, true }, // type byte 0xFF
		{ "33554432", 33554432, false },      // type 2
		{ "50331648", 0, true },              // type 3
		{ "16777216", 16777216, false },      // type 1
		{ "abc", 0, false },
		{ "", 0, false },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszText );
		CAssertCapture asserts;
		// Starts from 99, so the cases that expect 0 also prove that the old value is cleared.
		CGameID gameID( 99 );
		gameID.SetFromText( c.pszText );
		EXPECT_EQ( gameID.ToUint64(), c.ulExpected );
		EXPECT_EQ( asserts.CountOf( "Unknown GameID type" ), c.bReported ? 1 : 0 );
	}
	EXPECT_STREQ( CGameID( 1234 ).Render(), "1234" );
	// Rendering does not check the type: this value prints in full, although SetFromText turns the
	// same text into 0.
	EXPECT_STREQ( CGameID::Render( UINT64_MAX ), "18446744073709551615" );
}
