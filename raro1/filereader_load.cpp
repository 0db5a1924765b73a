// Whole-file and byte-range loads into a CUtlBuffer, and the small value-file readers built on them.
#include "raro1/filereader.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <sys/stat.h>

#include "raro1/fileopenregular.h"
#include "strata/strtools.h"
#include "strata/strtools_number.h"
#include "strata/strtools_path.h"
#include "zuza0/dbg.h"
#include "zuza0/platform.h"
#include "zuza0/qprof.h"

namespace
{
// The largest range a load accepts: with its terminator it must still fit a CUtlBuffer.
constexpr uint64_t k_cubMaxLoad = 0x7ffffffe;
constexpr int k_cchExecutableDir = 16384;
// Caps what ReadFileInt loads, so a large file is not read whole for one number.
constexpr uint64_t k_cubReadFileIntMax = 256;

// Loads the whole file as text; false when that fails.
bool LoadText( const char *pszPath, CUtlBuffer &buf )
{
	return BLoadFileIntoBuffer( pszPath, buf, true, 0 );
}
} // namespace

// Opens the file, clamps the range to its size, reserves room and reads straight into the buffer.
// The mode is set even when the load fails, while a failed open, a bad offset or too large a range
// leaves the old contents in place.
bool LoadFileRangeIntoBuffer_Internal( const char *pszPath, uint64_t ulOffset, uint64_t ulMaxBytes, CUtlBuffer &buf, bool bText,
									   uint32_t unOpenFlags )
{
	CQProfScope scope( "LoadFileRangeIntoBuffer_Internal", 0 );
	buf.SetBufferMode( bText, bText );

	CFileReader reader;
	if ( !reader.BOpenFile( pszPath, unOpenFlags ) )
		return false;

	const uint64_t cubSize = reader.GetFileSize();
	// An offset equal to the size is an empty range: for a 5-byte file 5 loads nothing and 6
	// fails. The check also keeps the subtraction below from wrapping.
	if ( ulOffset > cubSize )
		return false;
	if ( ulOffset > 0 && !reader.Seek( int64_t( ulOffset ), SEEK_SET ) )
		return false;

	const uint64_t cubWanted = std::min( cubSize - ulOffset, ulMaxBytes );
	// The limit applies to the range, not to the file: 15 bytes at the end of a file of 0x7fffffff
	// bytes still load.
	if ( cubWanted > k_cubMaxLoad )
		return false;
	const int cubRange = int( cubWanted );

	// Text buffers add room for their own terminator; binary ones get it here.
	const int cubReserved = bText ? cubRange : cubRange + 1;
	buf.Clear();
	buf.EnsureCapacity( cubReserved );
	// Only an empty text range reserves nothing; an empty binary one still needs a byte for its
	// terminator.
	if ( cubReserved == 0 )
		return true;

	if ( cubRange > 0 && !buf.CheckPut( cubRange ) )
		return false;
	// Taking a count lets a file that shrank after its size was read load with fewer bytes instead
	// of failing.
	uint32_t cubActual = 0;
	if ( cubRange > 0 && !reader.Read( buf.PeekPut(), uint32_t( cubRange ), &cubActual ) )
		return false;

	if ( !bText )
	{
		AssertMsg( cubActual < uint32_t( cubReserved ), "cbActual < (uint32)nBufSizeWithTerminator" );
		if ( cubActual < uint32_t( cubReserved ) )
			buf.Base()[ cubActual ] = 0;
	}
	// In text mode moving the put cursor writes the terminator.
	buf.SeekPut( CUtlBuffer::SEEK_FROM_START, int( cubActual ) );
	return true;
}

bool LoadFileRangeIntoBuffer( const char *pszPath, uint64_t ulOffset, uint64_t ulMaxBytes, CUtlBuffer &buf, bool bText,
							  uint32_t unOpenFlags )
{
	return LoadFileRangeIntoBuffer_Internal( pszPath, ulOffset, ulMaxBytes, buf, bText, unOpenFlags );
}

bool BLoadFileIntoBuffer( const char *pszPath, CUtlBuffer &buf, bool bText, uint32_t unOpenFlags )
{
	// UINT64_MAX sets no limit of its own, so the clamp picks the whole file.
	return LoadFileRangeIntoBuffer_Internal( pszPath, 0, UINT64_MAX, buf, bText, unOpenFlags );
}

// Fills each buffer up to its Size() in order, so "abcde" into buffers of 3 and 2 gives "abc" and
// "de". Bytes left over in the file are ignored, but a file that ends early is a failure, and
// buffers filled before it keep their data.
bool BLoadFileIntoBuffers( const char *pszPath, const CUtlVector< CUtlBuffer * > &bufs )
{
	if ( !pszPath )
		return false;
	ERegularFileOpen eOpen;
	struct stat st;
	FILE *pFile = OpenRegularFileStream( pszPath, true, &eOpen, &st );
	if ( !pFile )
		return false;

	bool bOk = true;
	for ( CUtlBuffer *pBuf : bufs )
	{
		if ( !pBuf || !pBuf->IsValid() )
		{
			bOk = false;
			break;
		}
		const int cubWanted = pBuf->Size();
		if ( cubWanted > 0 && fread( pBuf->Base(), 1, size_t( cubWanted ), pFile ) != size_t( cubWanted ) )
		{
			bOk = false;
			break;
		}
		pBuf->SeekPut( CUtlBuffer::SEEK_FROM_START, cubWanted );
	}
	fclose( pFile );
	return bOk;
}

// sscanf skips leading white space and ignores what follows the number, so "  -42\n" gives -42,
// while "abc" gives the default.
int64_t ReadFileInt64( const char *pszPath, int64_t nDefault )
{
	CUtlBuffer buf;
	long long nValue;
	if ( !LoadText( pszPath, buf ) || sscanf( buf.AsText(), "%lld", &nValue ) != 1 )
		return nDefault;
	return int64_t( nValue );
}

// Parsing stops at the first character that is not a hex digit: "ff10 rest" gives 0xff10. A
// leading 0x is accepted too.
uint64_t ReadFileHex64( const char *pszPath, uint64_t ulDefault )
{
	CUtlBuffer buf;
	unsigned long long ulValue;
	if ( !LoadText( pszPath, buf ) || sscanf( buf.AsText(), "%llx", &ulValue ) != 1 )
		return ulDefault;
	return uint64_t( ulValue );
}

double ReadFileDouble( const char *pszPath, double flDefault )
{
	CUtlBuffer buf;
	double flValue;
	if ( !LoadText( pszPath, buf ) || sscanf( buf.AsText(), "%lf", &flValue ) != 1 )
		return flDefault;
	return flValue;
}

// A file that cannot be loaded and one holding only white space both give an empty string.
CUtlString ReadFileString( const char *pszPath )
{
	CUtlBuffer buf;
	CUtlString str;
	if ( !LoadText( pszPath, buf ) )
		return str;
	str.SetValue( buf.AsText() );
	str.Trim();
	return str;
}

// Tries the path as given and then, if that load fails and the path is relative, the same path
// beside the executable. A result of 0 may mean a stored 0 or a file that could not be loaded.
int ReadFileInt( const char *pszPath )
{
	CUtlBuffer buf;
	bool bLoaded = LoadFileRangeIntoBuffer_Internal( pszPath, 0, k_cubReadFileIntMax, buf, true, 0 );
	if ( !bLoaded && pszPath && !Q_IsAbsolutePath( pszPath ) )
	{
		char szPath[ k_cchExecutableDir ];
		if ( Plat_GetExecutablePath( szPath, sizeof( szPath ) ) )
		{
			Q_StripFilename( szPath );
			Q_AppendSlash( szPath, sizeof( szPath ) );
			Q_strncat( szPath, pszPath, sizeof( szPath ), -1 );
			bLoaded = LoadFileRangeIntoBuffer_Internal( szPath, 0, k_cubReadFileIntMax, buf, true, 0 );
		}
	}
	return bLoaded ? Q_atoi( buf.AsText() ) : 0;
}
