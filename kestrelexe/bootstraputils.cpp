/*
 * Works out the install, base user and logging directories on first use and hands out pointers to
 * static buffers that keep the result. The logging directory is built on the base user directory,
 * whose universe and realm are fixed by the first call that asks for it; a call naming both
 * therefore has to come before GetLoggingDir or the overload without arguments. Localized texts
 * share one further buffer, rewritten by each lookup. The remaining functions mostly pass text or
 * questions to the updater singleton and have a fallback for when there is none.
 */
#include "kestrelexe/bootstraputils.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "common/clientdirectories/clientdirectories.h"
#include "common/clientdirectories/homeowner.h"
#include "filesystem/filesystem.h"
#include "glyphs2/ilocalize.h"
#include "kestrelexe/kestrelupdater.h"
#include "kestrelexe/main.h"
#include "raro1/fileio_path.h"
#include "raro1/keyvalues.h"
#include "strata/strtools.h"
#include "strata/strtools_path.h"
#include "strata/strtools_unicode.h"
#include "zuza0/dbg.h"
#include "zuza0/platform.h"
#include "zuza0/threadtools_interlocked.h"
#include "zuza0/threadtools_thread.h"

namespace
{

constexpr int k_cchDirBuffer = 4096;
constexpr int k_cchLocalized = 2048;
constexpr char k_szAppName[] = "Duduzoziro";

char s_szInstallDir[ k_cchDirBuffer ];
int32_t volatile s_nInstallDirOnce = 0;

// 0 not computed, 1 being computed, 2 done.
char s_szBaseUserDir[ k_cchDirBuffer ];
std::atomic< int32_t > s_nBaseUserDirState{ 0 };
std::atomic< bool > s_bLatchedUniverse{ false };

char s_szLoggingDir[ k_cchDirBuffer ];
int32_t volatile s_nLoggingDirOnce = 0;

// A returned text lasts only until the next lookup, and no lock guards the buffer, so lookups must
// not overlap.
char s_szLocalized[ k_cchLocalized ];
bool s_bLocalizationFileAdded = false;

// The default text with every "%appname%" replaced, cut to the output buffer.
const char *SubstituteAppName( const char *pchDefaultText )
{
	static const char k_szPlaceholder[] = "%appname%";
	const size_t cchPlaceholder = sizeof( k_szPlaceholder ) - 1;
	size_t iOut = 0;
	// One byte is kept for the terminator, so at most 2047 are copied. The inner loop needs the
	// same bound because the name, 10 letters, is longer than the 9-character placeholder.
	for ( const char *pch = pchDefaultText; *pch && iOut + 1 < sizeof( s_szLocalized ); )
	{
		if ( strncmp( pch, k_szPlaceholder, cchPlaceholder ) == 0 )
		{
			for ( const char *pchName = k_szAppName; *pchName && iOut + 1 < sizeof( s_szLocalized ); ++pchName )
				s_szLocalized[ iOut++ ] = *pchName;
			pch += cchPlaceholder;
		}
		else
		{
			s_szLocalized[ iOut++ ] = *pch++;
		}
	}
	s_szLocalized[ iOut ] = '\0';
	return s_szLocalized;
}

} // namespace

const char *GetInstallDir()
{
	if ( ThreadOnceBegin( &s_nInstallDirOnce ) )
	{
		if ( Plat_GetExecutablePath( s_szInstallDir, sizeof( s_szInstallDir ) ) )
		{
			// The first call drops the program's name, the second the folder it is in: "/a/b/prog"
			// gives "/a/b", then "/a".
			Q_StripFilename( s_szInstallDir );
			Q_StripFilename( s_szInstallDir );
		}
		else
		{
			s_szInstallDir[ 0 ] = '\0';
		}
		// Stored only once the buffer has its final text, which is the empty string when the
		// executable's path cannot be had.
		ThreadInterlockedExchange( &s_nInstallDirOnce, 1 );
	}
	return s_szInstallDir;
}

const char *GetBaseUserDir( EUniverse eUniverse, EKestrelRealm eRealm )
{
	if ( eUniverse == k_EUniverseInvalid || eRealm == k_EKestrelRealmUnknown )
	{
		// Read before the store below; otherwise the first call would see its own mark and the
		// assert could never fire.
		const bool bLatchedUniverse = s_bLatchedUniverse.load();
		Assert( ( eUniverse != k_EUniverseInvalid && eRealm != k_EKestrelRealmUnknown ) || bLatchedUniverse );
	}
	s_bLatchedUniverse.store( true );

	int32_t nExpected = 0;
	// Exactly one caller moves the state from 0 to 1 and computes; the others wait for 2, and
	// their arguments have no effect. ComputeBaseUserDir must not call back into this function, as
	// its thread would then wait for itself forever.
	if ( s_nBaseUserDirState.compare_exchange_strong( nExpected, 1 ) )
	{
		ComputeBaseUserDir( eUniverse, eRealm, s_szBaseUserDir, sizeof( s_szBaseUserDir ) );
		s_nBaseUserDirState.store( 2 );
	}
	else
	{
		while ( s_nBaseUserDirState.load() != 2 )
			ThreadSleep( 0 );
	}
	return s_szBaseUserDir;
}

const char *GetBaseUserDir()
{
	return GetBaseUserDir( k_EUniverseInvalid, k_EKestrelRealmUnknown );
}

const char *GetLoggingDir()
{
	if ( ThreadOnceBegin( &s_nLoggingDirOnce ) )
	{
		Q_strncpy( s_szLoggingDir, GetBaseUserDir(), sizeof( s_szLoggingDir ) );
		Q_strncat( s_szLoggingDir, "/logs", sizeof( s_szLoggingDir ), -1 ); // all characters
		// Every level: a fresh home has no base user directory yet, and standard error and the
		// bootstrap log are written here before anything else creates it. A start as root with the
		// user's HOME makes them as the user, whose own starts write here next.
		BCreateHomeDirRecursive( s_szLoggingDir );
		ThreadInterlockedExchange( &s_nLoggingDirOnce, 1 );
	}
	return s_szLoggingDir;
}

const char *GetLocalizedBootstrapperString( const char *pchToken, KeyValues *pVars, const char *pchDefaultText )
{
	if ( !s_bLocalizationFileAdded )
	{
		s_bLocalizationFileAdded = true;
		g_pFileSystem->AddSearchPath( ".", "MAIN", PATH_ADD_TO_TAIL );
		g_pLocalize->AddFile( g_pFileSystem, "public/kestrelbootstrapper_%language%.txt" );
	}

	// A lookup that writes nothing then leaves an empty text, not the previous answer, and the
	// check below falls to the default.
	memset( s_szLocalized, 0, sizeof( s_szLocalized ) );

	KeyValues *pTempVars = nullptr;
	if ( !pVars )
		pVars = pTempVars = new KeyValues( "locvars" );
	// Also changes a caller's own pVars: its "appname" is created or overwritten.
	pVars->FindKey( "appname", true )->SetWString( L"Duduzoziro" );

	wchar_t wszText[ k_cchLocalized ];
	wszText[ 0 ] = L'\0';
	g_pLocalize->ConstructStringFromToken( wszText, sizeof( wszText ), pchToken, pVars );
	Q_UTF32ToUTF8( wszText, s_szLocalized, sizeof( s_szLocalized ), k_EUnicodeConvertDefault );

	if ( pTempVars )
		pTempVars->Delete();

	// A result equal to the token counts as no translation. The default is used then, and a null
	// default comes back as null.
	if ( s_szLocalized[ 0 ] && strcmp( s_szLocalized, pchToken ) != 0 )
		return s_szLocalized;
	// Default texts name the program through the same placeholder as the translations.
	return pchDefaultText ? SubstituteAppName( pchDefaultText ) : pchDefaultText;
}

bool WriteToStandardError( void *, const char *pchText )
{
	fputs( pchText, stderr );
	return true;
}

// Without an updater the text goes to standard output, so it is not lost.
void ForwardToBootstrapLog( const char *pchText )
{
	CKestrelUpdater *pUpdater = GetUpdaterSingleton();
	if ( pUpdater )
		pUpdater->LogToBootstrapLog( pchText );
	else
		printf( "Error: failed to forward message to bootstrap log: %s\n", pchText );
}

// Realm 1 stands in until there is an updater; the configuration path below is then an empty
// string, not null.
EKestrelRealm GetBootstrapperRealm()
{
	const CKestrelUpdater *pUpdater = GetUpdaterSingleton();
	return pUpdater ? pUpdater->GetRealm() : EKestrelRealm( 1 );
}

const char *GetBootstrapperConfigFilePath()
{
	const CKestrelUpdater *pUpdater = GetUpdaterSingleton();
	return pUpdater ? pUpdater->GetConfigFilePath() : "";
}

bool BGetBootstrapperZero( int *pnOut )
{
	*pnOut = 0;
	return true;
}
