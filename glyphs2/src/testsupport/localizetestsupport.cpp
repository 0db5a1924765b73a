/*
 * Answers the table's registry reads and launcher type query from process-wide values that tests
 * set and must reset. The strings sit behind a mutex and the type is atomic, since a load may run
 * on another thread.
 */
#include "glyphs2/src/testsupport/localizetestsupport.h"

#include <atomic>
#include <mutex>

#include "glyphs2/src/clientlanguage.h"

namespace
{

std::mutex g_mutex;
bool g_bHasLanguage = false;
std::string g_strLanguage;
std::string g_strLastRead;
std::atomic< int > g_nLauncherType{ 3 };

} // namespace

void SetRegistryLanguageForTesting( const char *pchLanguage )
{
	std::lock_guard< std::mutex > lock( g_mutex );
	// Kept apart from the text, so an empty value still counts as present.
	g_bHasLanguage = pchLanguage != nullptr;
	g_strLanguage = pchLanguage ? pchLanguage : "";
}

void SetClientLauncherTypeForTesting( int nType )
{
	g_nLauncherType = nType;
}

std::string LastRegistryReadForTesting()
{
	std::lock_guard< std::mutex > lock( g_mutex );
	return g_strLastRead;
}

bool Registry_GetString( ERegistryRoot eRoot, const char *pchKey, const char *pchValueName, CUtlString *pstrValue )
{
	std::lock_guard< std::mutex > lock( g_mutex );
	// Recorded before the presence check, so failed reads show too.
	g_strLastRead = std::to_string( ( int )eRoot ) + "|" + ( pchKey ? pchKey : "" ) + "|" + ( pchValueName ? pchValueName : "" );
	if ( !g_bHasLanguage )
		return false;
	*pstrValue = g_strLanguage.c_str();
	return true;
}

extern "C" __attribute__( ( visibility( "default" ) ) ) int GetClientLauncherType()
{
	return g_nLauncherType;
}
