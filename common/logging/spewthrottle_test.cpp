/*
 * Checks the call-site table on local throttles and then the one the logger owns. Entries are made
 * through a helper that takes the lock, and the tests compare entry pointers, entry and name
 * counts and the address of interned names to tell reuse from a second copy. Memory claims are
 * checked by the path a recording validator saw them under, and the settings by looking them up in
 * the registry by name.
 */
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "common/logging/logger.h"
#include "common/logging/spewthrottle.h"
#include "raro1/convar.h"
#include "raro1/testsupport/claimrecorder.h"

namespace
{
// The throttle's find expects its lock held.
CMsgSpewThrottle::SpewThrottleEntry_t *FindOrCreate( CMsgSpewThrottle &throttle, const char *pchFile, int nLine )
{
	// The entry pointer is used after the lock is released, which works here because each test
	// uses its entries on the thread that made them.
	throttle.Lock().Lock();
	CMsgSpewThrottle::SpewThrottleEntry_t *pEntry = throttle.FindOrCreateEntry( pchFile, nLine );
	throttle.Lock().Unlock();
	return pEntry;
}
} // namespace

TEST( SpewThrottle, CopiesOfOnePathShareOneInternedName )
{
	CMsgSpewThrottle throttle;
	// Two copies of one path at different addresses, as two translation units would pass them.
	char szPathA[] = "zuza0/dbg.cpp";
	char szPathB[] = "zuza0/dbg.cpp";
	// Without two distinct addresses the pointer shortcut in the key comparison could match, and
	// the text comparison would go untested.
	ASSERT_NE( static_cast< void * >( szPathA ), static_cast< void * >( szPathB ) );

	CMsgSpewThrottle::SpewThrottleEntry_t *pLine10 = FindOrCreate( throttle, szPathA, 10 );
	EXPECT_EQ( FindOrCreate( throttle, szPathB, 10 ), pLine10 );
	CMsgSpewThrottle::SpewThrottleEntry_t *pLine20 = FindOrCreate( throttle, szPathB, 20 );
	EXPECT_NE( pLine20, pLine10 );
	FindOrCreate( throttle, "raro1/other.cpp", 10 );

	// The sites are dbg.cpp:10, dbg.cpp:20 and other.cpp:10, so there are three entries but only
	// two file names. The same line number in another file is a separate site.
	EXPECT_EQ( throttle.EntryCount(), 3 );
	EXPECT_EQ( throttle.FilenameCount(), 2 );
	const char *pchInterned = throttle.FindInternedFilename( szPathA );
	ASSERT_NE( pchInterned, nullptr );
	EXPECT_NE( pchInterned, szPathA );
	EXPECT_NE( pchInterned, szPathB );
	// The table keeps its own copy: changing the caller's string changes nothing stored.
	szPathA[ 0 ] = 'X';
	EXPECT_STREQ( pchInterned, "zuza0/dbg.cpp" );
	// Finds the entry by the second buffer after the first one was changed, so the stored key
	// depends on neither buffer.
	EXPECT_EQ( FindOrCreate( throttle, szPathB, 20 ), pLine20 );

	// A new entry starts cleared.
	EXPECT_EQ( pLine20->m_nCount, 0 );
	EXPECT_EQ( pLine20->m_nSuppressed, 0 );
	EXPECT_EQ( pLine20->m_nReserved, 0 );
	EXPECT_FALSE( pLine20->m_bThrottled );
	// An existing entry is handed back unchanged.
	pLine20->m_nCount = 5;
	// The literal is a third copy of the path at yet another address, and it still reaches the
	// entry whose count was set to 5.
	EXPECT_EQ( FindOrCreate( throttle, "zuza0/dbg.cpp", 20 )->m_nCount, 5 );
}

TEST( SpewThrottle, ResetDropsEntriesAndKeepsNames )
{
	CMsgSpewThrottle throttle;
	// Reset of an empty table changes nothing.
	throttle.Reset();
	EXPECT_EQ( throttle.EntryCount(), 0 );
	EXPECT_EQ( throttle.FilenameCount(), 0 );

	// Odd lines go to a.cpp and even ones to b.cpp, giving 40 sites over two names.
	for ( int nLine = 1; nLine <= 40; ++nLine )
		FindOrCreate( throttle, nLine % 2 ? "a.cpp" : "b.cpp", nLine );
	const char *pchA = throttle.FindInternedFilename( "a.cpp" );
	EXPECT_EQ( throttle.EntryCount(), 40 );

	throttle.Reset();
	EXPECT_EQ( throttle.EntryCount(), 0 );
	EXPECT_EQ( throttle.FilenameCount(), 2 );
	// The same address, not just the same text, shows that the name survived the reset and was not
	// copied again.
	EXPECT_EQ( throttle.FindInternedFilename( "a.cpp" ), pchA );

	// Known files add no second copy; entries come back fresh.
	CMsgSpewThrottle::SpewThrottleEntry_t *pEntry = FindOrCreate( throttle, "a.cpp", 1 );
	EXPECT_EQ( pEntry->m_nCount, 0 );
	FindOrCreate( throttle, "b.cpp", 2 );
	EXPECT_EQ( throttle.EntryCount(), 2 );
	EXPECT_EQ( throttle.FilenameCount(), 2 );
	EXPECT_EQ( throttle.FindInternedFilename( "a.cpp" ), pchA );
}

TEST( SpewThrottle, ValidateClaimsTheInternedNames )
{
	CMsgSpewThrottle throttle;
	FindOrCreate( throttle, "one.cpp", 1 );
	FindOrCreate( throttle, "two.cpp", 2 );
	CClaimRecorder recorder;
	throttle.Validate( recorder.Validator(), "sm_msgSpewThrottle" );
	// The name strings are claimed by the throttle itself, so their path ends at its name and has
	// no m_Filenames part.
	EXPECT_EQ( recorder.PathOf( throttle.FindInternedFilename( "one.cpp" ) ), "sm_msgSpewThrottle" );
	EXPECT_EQ( recorder.PathOf( throttle.FindInternedFilename( "two.cpp" ) ), "sm_msgSpewThrottle" );
	const std::vector< std::string > paths = recorder.Paths();
	// The map claims its node block one level deeper, under the member name passed to its own
	// Validate.
	EXPECT_NE( std::find( paths.begin(), paths.end(), "sm_msgSpewThrottle/m_SpewThrottle/m_memNodes" ), paths.end() )
		<< ::testing::PrintToString( paths );
}

// Looks each setting up by its registered name, which also proves that the static objects were
// linked in and constructed.
TEST( SpewThrottle, SettingsAreRegisteredWithTheirDefaults )
{
	struct Case
	{
		const char *pchName;
		const char *pchDefault;
	};
	const Case cases[] = {
		{ "@bEnableSpewThrottle", "1" },
		{ "@nSpewThrottlePeriodMs", "1000" },
		{ "@nSpewThrottleTriggerThreshold", "10" },
		{ "@nSpewThrottleResumeThreshold", "3" },
		{ "@nSpewThrottleUnconditionalTriggerCount", "50" },
		{ "@nSpewThrottleUnconditionalResumeMs", "5000" },
		{ "@nSpewThrottleNagFrequencyMs", "5000" },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pchName );
		ConCommandBase *pBase = ConCommandBase::FindCommandBase( c.pchName );
		ASSERT_NE( pBase, nullptr );
		// Commands and variables share one registry, so this must hold before the cast to ConVar
		// below.
		ASSERT_FALSE( pBase->IsCommand() );
		const ConVar *pVar = static_cast< const ConVar * >( pBase );
		EXPECT_STREQ( pVar->GetDefault(), c.pchDefault );
		// The current value equals the default only while nothing in the process has changed the
		// setting.
		EXPECT_STREQ( pVar->GetString(), c.pchDefault );
		EXPECT_EQ( pVar->GetFlags(), 4u );
		EXPECT_STREQ( pVar->GetHelpText(), "" );
	}
	// The logger owns one throttle for the whole process.
	EXPECT_EQ( &CLogger::GetSpewThrottle(), &CLogger::GetSpewThrottle() );
}

TEST( SpewThrottle, LoggerReportsItsThrottleUnderItsMemberName )
{
	CMsgSpewThrottle &throttle = CLogger::GetSpewThrottle();
	// Makes sure the process-wide throttle holds at least one name to claim. The entry stays there
	// after the test.
	FindOrCreate( throttle, "logged.cpp", 3 );
	CClaimRecorder recorder;
	// The logger opens its own level first, so the same claim now appears one level deeper than
	// for a local throttle.
	CLogger::ValidateStatics( recorder.Validator() );
	EXPECT_EQ( recorder.PathOf( throttle.FindInternedFilename( "logged.cpp" ) ), "CLogger class statics/sm_msgSpewThrottle" );
}
