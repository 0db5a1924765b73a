// Opens arbitrary bytes as a zip archive and walks every entry: information, name, link target and
// extraction capped at 16 MiB.
#include <cstddef>
#include <cstdint>

#include "common/zip/zipreader.h"
#include "raro1/utlbuffer.h"

extern "C" int LLVMFuzzerTestOneInput( const uint8_t *pData, size_t cubData )
{
	constexpr int k_cubMaxOut = 16 << 20;
	for ( bool bSorted : { false, true } )
	{
		CZipReader reader;
		if ( !reader.BOpenFromMemory( pData, cubData, bSorted ) )
			return 0;
		reader.m_nTimeZoneOffset = bSorted ? -28800 : 0;
		for ( int i = 0; i < reader.GetEntryCount() && i < 256; ++i )
		{
			ZipEntryInfo_t info;
			reader.BGetEntryInfo( i, &info );
			char szName[ 4096 ];
			reader.GetEntryName( i, szName, sizeof( szName ) );
			reader.GetEntryName( i, szName, 8 );
			reader.FindEntry( szName, false, false );
			char szTarget[ 4096 ];
			reader.GetSymlinkTarget( i, szTarget, sizeof( szTarget ) );
			CUtlBuffer buf;
			reader.BExtractEntryToBuffer( i, buf, k_cubMaxOut );
			reader.BExtractEntryRawToBuffer( i, buf, k_cubMaxOut );
		}
	}
	return 0;
}
