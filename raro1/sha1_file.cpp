// SHA-1 of a whole file, read through the C library in fixed chunks from a stack buffer.
#include "raro1/sha1.h"

#include <cstdio>
#include <cstring>

namespace
{
constexpr long k_cubChunk = 8000;
}

bool CSHA1::HashFile( const char *pchPath, bool bFinish )
{
	if ( !pchPath )
		return false;
	FILE *pFile = fopen( pchPath, "rb" );
	if ( !pFile )
		return false;

	long cubFile = -1;
	if ( fseek( pFile, 0, SEEK_END ) == 0 )
		cubFile = ftell( pFile );
	// A size that cannot be taken (a pipe, say) would make an empty file of it.
	if ( cubFile < 0 || fseek( pFile, 0, SEEK_SET ) != 0 )
	{
		fclose( pFile );
		return false;
	}

	uint8_t rgubChunk[ k_cubChunk ];
	const long nChunks = cubFile / k_cubChunk;
	const long cubRemainder = cubFile % k_cubChunk;
	for ( long i = 0; i <= nChunks; ++i )
	{
		const size_t cubRead = ( size_t )( i < nChunks ? k_cubChunk : cubRemainder );
		if ( cubRead == 0 )
			break;
		if ( fread( rgubChunk, 1, cubRead, pFile ) != cubRead )
		{
			fclose( pFile );
			return false;
		}
		Update( rgubChunk, ( uint32_t )cubRead );
	}
	fclose( pFile );

	if ( bFinish )
		Final();
	return true;
}

bool ComputeSHA1OfFile( const char *pchPath, SHA1Digest_t *pDigest )
{
	CSHA1 sha1;
	if ( !sha1.HashFile( pchPath, true ) )
		return false;
	sha1.GetHash( *pDigest );
	return true;
}
