/*
 * Picks the language in order of precedence: the launcher type, then the registry, then English.
 * The launcher function is looked up once per process and is optional, so a program without it
 * goes on to the registry.
 */
#include "glyphs2/src/clientlanguage.h"

#include <dlfcn.h>
#include <mutex>

#include "common/language/language.h"

namespace
{

constexpr ERegistryRoot k_eRegistryCurrentUser = ERegistryRoot( 2 );
constexpr int k_nLauncherTypeChina = 7;
constexpr int k_nLauncherTypeChinaAlternate = 8;

typedef int ( *GetClientLauncherTypeFn )();

GetClientLauncherTypeFn LauncherTypeFunction()
{
	static std::once_flag s_once;
	static GetClientLauncherTypeFn s_pfn = nullptr;
	// A null result is kept too; a library loaded later that exports the symbol goes unnoticed.
	std::call_once( s_once, [] { s_pfn = reinterpret_cast< GetClientLauncherTypeFn >( dlsym( RTLD_DEFAULT, "GetClientLauncherType" ) ); } );
	return s_pfn;
}

} // namespace

CUtlString FetchClientLanguage()
{
	if ( GetClientLauncherTypeFn pfn = LauncherTypeFunction() )
	{
		const int nType = pfn();
		if ( nType == k_nLauncherTypeChina || nType == k_nLauncherTypeChinaAlternate )
			return CUtlString( "sc_schinese" );
	}

	// The value becomes part of a file path, so only the name of a known language is taken.
	CUtlString strLanguage;
	// The fallback of -1 makes an unknown name fail LanguageIsValid.
	if ( Registry_GetString( k_eRegistryCurrentUser, "Software\\Zorvik\\Kestrel", "Language", &strLanguage ) &&
		 LanguageIsValid( LanguageFromShortName( strLanguage.Get(), ELanguage( -1 ) ) ) )
		return strLanguage;
	return CUtlString( "english" );
}
