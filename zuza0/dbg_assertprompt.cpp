// The assertion prompt: whether to ask, the ignore list, and the break answer for one assertion.
// The list and the last prompted assertion are used under the minidump lock, which serialises prompts.
#include "zuza0/dbg.h"

#include "zuza0/dbg_hooks.h"
#include "zuza0/memalloc.h"
#include "zuza0/platform.h"

#include <atomic>
#include <cstdio>
#include <strings.h>

namespace
{
// Decides whether a failed assertion is prompted for and whether it should break. AssertFailed
// calls ShouldPromptOnAssert first and AssertBreakPrompt only if that says yes; the latter prints
// the assertion and remembers it. IgnoreAssertsInFile and IgnoreAssertsNearLine build list entries
// from that remembered assertion, so they do nothing while it has no file name.
const char k_szAssertPromptSourceFile[] = "/data/src/zuza0/dbg";

std::atomic< int > s_nAssertPromptMode{ 1 };

struct AssertIgnore_t
{
	char m_szFileName[ 512 ];
	int32_t m_nFirstLine; // -1 with m_nLastLine -1: every line
	int32_t m_nLastLine;
	int32_t m_nRemaining; // -1: for ever
	AssertIgnore_t *m_pNext;
};

AssertIgnore_t *s_pAssertIgnoreHead = nullptr;

struct LastPromptedAssert_t
{
	const char *m_pchFile;
	int m_nLine;
	const char *m_pchExpression;
	bool m_bBreak;
};

LastPromptedAssert_t s_lastPrompted = { nullptr, 0, nullptr, false };

void AddIgnoreEntry( const char *pchFile, int nFirstLine, int nLastLine )
{
	AssertIgnore_t *pEntry = static_cast< AssertIgnore_t * >( g_pMemAllocKestrel()->Alloc( sizeof( AssertIgnore_t ), k_szAssertPromptSourceFile, __LINE__, 0, false ) );
	Plat_strncpy( pEntry->m_szFileName, pchFile, sizeof( pEntry->m_szFileName ) );
	pEntry->m_nFirstLine = nFirstLine;
	pEntry->m_nLastLine = nLastLine;
	pEntry->m_nRemaining = -1;
	pEntry->m_pNext = s_pAssertIgnoreHead;
	s_pAssertIgnoreHead = pEntry;
}

// Compares the file name as text without regard to case, unlike the minidump record, which
// compares addresses. Both ends of the line range are included.
bool IgnoreEntryMatches( const AssertIgnore_t &entry, const char *pchFile, int nLine )
{
	if ( strcasecmp( entry.m_szFileName, pchFile ) != 0 )
		return false;
	if ( entry.m_nFirstLine == -1 && entry.m_nLastLine == -1 )
		return true;
	return entry.m_nFirstLine <= nLine && nLine <= entry.m_nLastLine;
}

// True when a live entry matches; an entry with a count left is used up one match at a time.
bool IsIgnored( const char *pchFile, int nLine )
{
	// Points at the link that leads to the entry, so the head and later entries are unlinked the
	// same way.
	AssertIgnore_t **ppLink = &s_pAssertIgnoreHead;
	while ( AssertIgnore_t *pEntry = *ppLink )
	{
		if ( !IgnoreEntryMatches( *pEntry, pchFile, nLine ) )
		{
			ppLink = &pEntry->m_pNext;
			continue;
		}
		if ( pEntry->m_nRemaining > 0 && --pEntry->m_nRemaining == 0 )
		{
			*ppLink = pEntry->m_pNext;
			g_pMemAllocKestrel()->Free( pEntry, k_szAssertPromptSourceFile, __LINE__ );
			continue;
		}
		return true;
	}
	return false;
}
} // namespace

void SetAssertPromptMode( int nMode ) { s_nAssertPromptMode.store( nMode ); }

bool ShouldPromptOnAssert()
{
	if ( Plat_HasCommandLineParm( "-nocrashdialog" ) )
		return false;
	// Mode 1, the starting value, prompts only under a debugger, 2 prompts always, and other
	// values never do.
	switch ( s_nAssertPromptMode.load() )
	{
	case 1:
		return Plat_IsDebuggerPresent();
	case 2:
		return true;
	default:
		return false;
	}
}

bool AssertBreakPrompt( const char *pchFile, int nLine, const char *pchExpression )
{
	if ( Plat_HasCommandLineParm( "-noassert" ) )
		return false;
	// Off the main thread nothing is printed or remembered; the debugger test alone gives the
	// answer.
	if ( !DbgInMainThread() )
		return Plat_IsDebuggerPresent();
	// Tested before the ignore list, so the switch breaks even at an ignored site.
	if ( Plat_HasCommandLineParm( "-debugbreak" ) )
		return true;
	if ( pchFile && IsIgnored( pchFile, nLine ) )
		return false;

	s_lastPrompted = { pchFile, nLine, pchExpression, false };
	fprintf( stderr, "%s %i %s", pchFile ? pchFile : "", nLine, pchExpression ? pchExpression : "" );

	if ( Plat_IsDebuggerPresent() )
		s_lastPrompted.m_bBreak = true;
	return s_lastPrompted.m_bBreak;
}

void IgnoreAssertsInFile()
{
	if ( s_lastPrompted.m_pchFile )
		AddIgnoreEntry( s_lastPrompted.m_pchFile, -1, -1 );
}

void IgnoreAssertsNearLine( int nLines )
{
	if ( s_lastPrompted.m_pchFile )
		AddIgnoreEntry( s_lastPrompted.m_pchFile, s_lastPrompted.m_nLine - nLines, s_lastPrompted.m_nLine + nLines );
}
