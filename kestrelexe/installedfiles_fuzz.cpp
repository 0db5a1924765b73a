// The installed-files record lies in the install directory, where a crash, a full disk or another
// program may have left anything. Any file is read, strictly and leniently, without a read past its
// lines, and every entry taken is a path the record may hold; the strict reading takes nothing the
// lenient one does not.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "kestrelexe/installedfiles.h"
#include "raro1/testsupport/filetext.h"
#include "raro1/testsupport/quietfuzz.h"
#include "raro1/testsupport/scratchdir.h"

namespace
{
std::string *s_pstrRecord = nullptr;

void CheckEntries( const InstalledFilesTable_t &table )
{
	for ( int i : table )
	{
		if ( !BIsRecordablePath( table.Key( i ).Get() ) )
			abort();
	}
}
} // namespace

extern "C" int LLVMFuzzerInitialize( int *, char *** )
{
	QuietFuzzRun( "installedfiles_fuzz" );
	const CScratchDir &dir = ProcessScratchDir();
	if ( !dir.IsValid() )
		abort();
	s_pstrRecord = new std::string( dir.Path( "installed.txt" ) );
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput( const uint8_t *pData, size_t cubData )
{
	if ( cubData > ( 1 << 16 ) )
		return 0;
	WriteText( *s_pstrRecord, std::string( reinterpret_cast< const char * >( pData ), cubData ) );

	InstalledFilesTable_t lenient;
	const int cLenient = ReadInstalledFilesRecord( s_pstrRecord->c_str(), lenient, true );
	InstalledFilesTable_t strict;
	const int cStrict = ReadInstalledFilesRecord( s_pstrRecord->c_str(), strict, false );
	if ( cLenient != lenient.Count() || cStrict != strict.Count() )
		abort();
	CheckEntries( lenient );
	CheckEntries( strict );
	for ( int i : strict )
	{
		const int iLenient = lenient.Find( strict.Key( i ).Get() );
		if ( iLenient == lenient.InvalidIndex() || lenient[ iLenient ].m_nSize != strict[ i ].m_nSize
			 || lenient[ iLenient ].m_uChecksum != strict[ i ].m_uChecksum )
			abort();
	}
	return 0;
}
