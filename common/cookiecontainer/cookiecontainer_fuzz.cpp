// "Set-Cookie" values come from any server: arbitrary text (the part before the first newline is the
// host) must be taken or refused without harm (the sanitizer watches the parsing and the jar), and
// the same value set twice is one cookie, so the header built back cannot outgrow the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/cookiecontainer/cookiecontainer.h"
#include "raro1/testsupport/quietfuzz.h"

extern "C" int LLVMFuzzerInitialize( int *, char ***ppArgv )
{
	QuietFuzzRun( ( *ppArgv )[ 0 ] );
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput( const uint8_t *pData, size_t cubData )
{
	const std::string strInput( ( const char * )pData, cubData );
	const size_t iNewline = strInput.find( '\n' );
	const std::string strHost = iNewline == std::string::npos ? "h.example" : strInput.substr( 0, iNewline );
	const std::string strValue = iNewline == std::string::npos ? strInput : strInput.substr( iNewline + 1 );

	CCookieContainer *pJar = new CCookieContainer();
	pJar->SetCookieFromHeader( strHost.c_str(), "/", strValue.c_str(), true );
	pJar->SetCookieFromHeader( strHost.c_str(), "/", strValue.c_str(), false );
	const CUtlString strHeader = pJar->BuildCookieHeader( strHost.c_str(), "/", true, true );
	if ( strHeader.Length() > 2 * cubData + 2 )
		abort();
	pJar->Release();
	return 0;
}
