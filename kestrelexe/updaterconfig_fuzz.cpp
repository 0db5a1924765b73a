// The configuration file is whatever the administrator (or anyone who can write the install
// directory) left there: any bytes are read line by line without a read past them, and every host
// taken from it could name a host: not empty, no blank, no line end or other control character.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "kestrelexe/updaterconfig.h"
#include "raro1/testsupport/filetext.h"
#include "raro1/testsupport/quietfuzz.h"
#include "raro1/testsupport/scratchdir.h"

namespace
{
std::string *s_pstrFile = nullptr;
} // namespace

extern "C" int LLVMFuzzerInitialize( int *, char *** )
{
	QuietFuzzRun( "updaterconfig_fuzz" );
	if ( !ProcessScratchDir().IsValid() )
		abort();
	s_pstrFile = new std::string( ProcessScratchDir().Path( "kestrel.cfg" ) );
	setenv( "KESTREL_CLIENT_CONFIG_FILE", s_pstrFile->c_str(), 1 );
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput( const uint8_t *pData, size_t cubData )
{
	if ( cubData > ( 1 << 16 ) )
		return 0;
	WriteText( *s_pstrFile, std::string( reinterpret_cast< const char * >( pData ), cubData ) );

	UpdaterConfigFile_t config;
	if ( !LoadUpdaterConfigFile( ProcessScratchDir().Dir().c_str(), config ) )
		abort();
	if ( config.m_eUniverse < k_EUniverseInvalid || config.m_eUniverse > EUniverse( 4 ) )
		abort();
	for ( const ClientDownloadHost_t &host : config.m_vecHosts )
	{
		const char *pchHost = host.m_strHost.Get();
		if ( !*pchHost )
			abort();
		for ( const char *pch = pchHost; *pch; ++pch )
		{
			if ( static_cast< unsigned char >( *pch ) <= ' ' || *pch == 0x7f )
				abort();
		}
	}
	return 0;
}
