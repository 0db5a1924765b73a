// Localization files sit in the install directory and may be cut short or damaged: any bytes are read
// as the string table reads a file (the encoding chosen by its byte-order mark, a terminator after
// the data), without a read past them, and every pair handed on fits the readers' limits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <vector>

#include "glyphs2/src/localizationfile.h"
#include "raro1/testsupport/quietfuzz.h"

namespace
{
class CCheckingSink final : public ILocalizationFileSink
{
public:
	void OnFileLanguage( const char *pchLanguage ) override
	{
		if ( !pchLanguage || strlen( pchLanguage ) >= k_cchLocalizationValue )
			abort();
	}
	void OnToken( const char *pchName, const wchar_t *pwchValue ) override
	{
		if ( !pchName || !pwchValue || strlen( pchName ) >= k_cchLocalizationKey || wcslen( pwchValue ) >= k_cchLocalizationValue )
			abort();
	}
};
} // namespace

extern "C" int LLVMFuzzerInitialize( int *, char *** )
{
	QuietFuzzRun( "localizationfile_fuzz" );
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput( const uint8_t *pData, size_t cubData )
{
	if ( cubData > ( 1 << 16 ) )
		return 0;
	// As the table loads a file: an odd length gets the byte that completes its last unit, then a
	// terminator wide enough for either encoding.
	std::vector< uint8_t > bytes( pData, pData + cubData );
	if ( cubData % 2 )
		bytes.push_back( 0 );
	bytes.push_back( 0 );
	bytes.push_back( 0 );
	const int cubFile = ( int )cubData;
	const uint8_t *pub = bytes.data();
	for ( bool bEnglishFile : { false, true } )
	{
		CCheckingSink sink;
		if ( cubFile >= 2 && pub[ 0 ] == 0xFF && pub[ 1 ] == 0xFE )
		{
			// The units are read in place, as the table reads its buffer.
			std::vector< uchar16 > units( ( bytes.size() - 2 ) / 2 );
			memcpy( units.data(), pub + 2, units.size() * sizeof( uchar16 ) );
			ReadLocalizationFileUTF16( units.data(), bEnglishFile, sink );
		}
		else if ( cubFile >= 3 && pub[ 0 ] == 0xEF && pub[ 1 ] == 0xBB && pub[ 2 ] == 0xBF )
		{
			ReadLocalizationFileUTF8( reinterpret_cast< const char * >( pub + 3 ), cubFile - 3, bEnglishFile, sink );
		}
		else
		{
			ReadLocalizationFileUTF8( reinterpret_cast< const char * >( pub ), cubFile, bEnglishFile, sink );
		}
	}
	return 0;
}
