// The registry file is shared by every process of the user and any of them (or a crash while one
// wrote it) may leave anything in it: any file loads or is refused, and every read answers within
// the caller's buffer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>

#include "common/registry/registry.h"
#include "raro1/testsupport/filetext.h"
#include "raro1/testsupport/quietfuzz.h"
#include "raro1/testsupport/scratchdir.h"

namespace
{
std::string *s_pstrFile = nullptr;

const char *const k_rgpchKeys[] = { "Software\\Zorvik\\Kestrel", "Software/Zorvik", "Software", "A\\B/C" };
const char *const k_rgpchValues[] = { "Language", "Rate", "Big", "Blob", "AutoLoginUser", "TempAppCmdLine" };
} // namespace

extern "C" int LLVMFuzzerInitialize( int *, char *** )
{
	QuietFuzzRun( "registry_fuzz" );
	const CScratchDir &home = ProcessScratchDir();
	if ( !home.IsValid() || mkdir( home.Path( ".kestrel" ).c_str(), 0700 ) != 0 )
		abort();
	setenv( "HOME", home.Dir().c_str(), 1 );
	s_pstrFile = new std::string( home.Path( ".kestrel/registry.qdf" ) );
	Registry_RecreateForTesting();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput( const uint8_t *pData, size_t cubData )
{
	if ( cubData > ( 1 << 16 ) )
		return 0;
	WriteText( *s_pstrFile, std::string( reinterpret_cast< const char * >( pData ), cubData ) );
	// The next read loads the file as it now is.
	Registry_Flush();

	for ( ERegistryRoot eRoot : { k_ERegistryRootCurrentUser, k_ERegistryRootLocalMachine } )
	{
		for ( const char *pchKey : k_rgpchKeys )
		{
			for ( const char *pchValue : k_rgpchValues )
			{
				CUtlString str;
				Registry_GetString( eRoot, pchKey, pchValue, &str );
				char rgchSmall[ 8 ];
				memset( rgchSmall, 'x', sizeof( rgchSmall ) );
				if ( Registry_GetStringToBuffer( eRoot, pchKey, pchValue, rgchSmall, sizeof( rgchSmall ) )
					 && !memchr( rgchSmall, '\0', sizeof( rgchSmall ) ) )
					abort();
				uint64_t ul = 0;
				Registry_GetUint64( eRoot, pchKey, pchValue, &ul );
				uint32_t un = 0;
				Registry_GetDWORD( eRoot, pchKey, pchValue, &un );
				uint8_t rgub[ 16 ];
				uint32_t cub = sizeof( rgub );
				if ( Registry_GetBinary( eRoot, pchKey, pchValue, rgub, &cub ) && cub > sizeof( rgub ) )
					abort();
			}
		}
	}
	Registry_KeyExists( "HKCU/Software/Zorvik/Kestrel" );
	return 0;
}
