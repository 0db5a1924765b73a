// Arbitrary bytes as a file to DecompressFileToFile, which streams every format it recognises into a
// file of its own; both live in a private directory made once per process.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "common/zip/decompressfiletofile.h"

namespace
{
const std::string &ScratchDir()
{
	static const std::string s_strDir = [] {
		const char *pszTmp = getenv( "TMPDIR" );
		std::string templ = std::string( pszTmp && *pszTmp ? pszTmp : "/tmp" ) + "/kestrel-fuzz-XXXXXX";
		return mkdtemp( templ.data() ) ? templ : std::string();
	}();
	return s_strDir;
}

void RemoveScratchDir()
{
	unlink( ( ScratchDir() + "/source" ).c_str() );
	unlink( ( ScratchDir() + "/dest" ).c_str() );
	rmdir( ScratchDir().c_str() );
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput( const uint8_t *pData, size_t cubData )
{
	static const bool s_bCleanupRegistered = !ScratchDir().empty() && atexit( RemoveScratchDir ) == 0;
	if ( !s_bCleanupRegistered )
		abort();
	const std::string source = ScratchDir() + "/source", dest = ScratchDir() + "/dest";
	FILE *pFile = fopen( source.c_str(), "wb" );
	if ( !pFile || fwrite( pData, 1, cubData, pFile ) != cubData || fclose( pFile ) != 0 )
		abort();
	DecompressFileToFile( source.c_str(), dest.c_str() );
	unlink( dest.c_str() );
	return 0;
}
