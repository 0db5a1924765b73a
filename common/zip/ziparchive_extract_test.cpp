#include "common/zip/ziparchive.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "common/zip/deflatebuffer.h"
#include "common/zip/testsupport/ziptestdata.h"
#include "common/zip/zipreader.h"
#include "raro1/testsupport/filetext.h"
#include "raro1/utlbuffer.h"

namespace
{
// Above the size that is decoded in one call for a file, so those entries stream.
constexpr size_t k_cubStreamed = ( 16 << 20 ) + 4096;

// A whole file in one read (the entries here run to megabytes); empty when it cannot be read.
std::string ReadWhole( const std::string &path )
{
	struct stat st;
	std::string s;
	FILE *pFile = fopen( path.c_str(), "rb" );
	if ( pFile && fstat( fileno( pFile ), &st ) == 0 )
	{
		s.resize( size_t( st.st_size ) );
		s.resize( fread( s.data(), 1, s.size(), pFile ) );
	}
	if ( pFile )
		fclose( pFile );
	return s;
}

struct Extraction_t
{
	bool m_bOK;
	std::string m_strBytes; // what the buffer holds, or what the file holds
};

// The archive read from memory or from its copy in dir, its entry extracted into a buffer or to a file.
Extraction_t Extract( const CScratchDir &dir, const std::string &zip, bool bArchiveFile, bool bToFile )
{
	CZipReader reader;
	const std::string strArchive = dir.Path( "archive.zip" );
	if ( !( bArchiveFile ? reader.BOpenFromFile( strArchive.c_str(), false ) : reader.BOpenFromMemory( zip.data(), zip.size(), false ) ) )
		return { false, "<not opened>" };
	if ( bToFile )
	{
		const std::string strOut = dir.Path( "out" );
		unlink( strOut.c_str() );
		const bool bOK = reader.BExtractEntryToFile( 0, strOut.c_str() );
		return { bOK, ReadWhole( strOut ) };
	}
	CUtlBuffer buf;
	const bool bOK = reader.BExtractEntryToBuffer( 0, buf, INT_MAX );
	return { bOK, BufferContents( buf ) };
}
} // namespace

// Every way an entry is decoded (one call from memory or after reading a file's bytes, the stream for
// large entries written to a file) answers the same for the same damage, and no output goes past
// the entry's stated size.
TEST( ZipArchiveExtract, DamagedDeflateEntriesFailOnEveryPath )
{
	CScratchDir dir;
	for ( const size_t cubData : { size_t( 300000 ), k_cubStreamed } )
	{
		const std::string data = MixedText( cubData, 11 );
		const std::string intact = ZipOf( data );
		for ( const ZipEntryLie_t &lie : k_rgZipEntryLies )
		{
			std::string zip = intact;
			lie.m_pfnApply( zip );
			const uint64_t cubStated = GetLE( zip, zip.size() - k_ulCentralUncompressedFromEnd, 4 );
			WriteText( dir.Path( "archive.zip" ), zip );
			for ( const bool bArchiveFile : { false, true } )
			{
				for ( const bool bToFile : { false, true } )
				{
					SCOPED_TRACE( std::string( lie.m_pszName ) + ( bArchiveFile ? ", archive file" : ", archive in memory" )
								  + ( bToFile ? ", to a file" : ", to a buffer" ) + ", " + std::to_string( cubData ) + " bytes" );
					const Extraction_t result = Extract( dir, zip, bArchiveFile, bToFile );
					EXPECT_EQ( result.m_bOK, lie.m_bExtracts );
					EXPECT_LE( result.m_strBytes.size(), cubStated );
					if ( lie.m_bExtracts )
					{
						EXPECT_TRUE( result.m_strBytes == data );
					}
				}
			}
		}
	}
}

// An empty file compresses to a two-byte deflate stream, which still goes through the decoder.
TEST( ZipArchiveExtract, EmptyDeflateEntries )
{
	const std::string zip = ZipOf( "" );
	ASSERT_EQ( GetLE( zip, zip.size() - k_ulCentralCompressedFromEnd, 4 ), 2u );
	CScratchDir dir;
	WriteText( dir.Path( "archive.zip" ), zip );
	for ( const bool bArchiveFile : { false, true } )
	{
		for ( const bool bToFile : { false, true } )
		{
			SCOPED_TRACE( std::string( bArchiveFile ? "archive file" : "archive in memory" ) + ( bToFile ? ", to a file" : ", to a buffer" ) );
			const Extraction_t result = Extract( dir, zip, bArchiveFile, bToFile );
			EXPECT_TRUE( result.m_bOK );
			EXPECT_EQ( result.m_strBytes, "" );
		}
	}
	CZipArchive archive;
	ASSERT_TRUE( archive.BOpenFromMemory( zip.data(), zip.size(), 0 ) );
	size_t cubOut = 1;
	EXPECT_TRUE( archive.BExtractToMemory( 0, nullptr, 0, 0, &cubOut ) );
	EXPECT_EQ( cubOut, 0u );
}

// A file archive's large entry written to a file gets its blocks before the data, and a failed one
// keeps nothing of what it reserved: the file it was writing goes.
TEST( ZipArchiveExtract, LargeFilesAreReservedAndFailuresGiveTheReserveBack )
{
	const std::string data = MixedText( 4 << 20, 5 );
	std::string zip = ZipOf( data );
	CScratchDir dir;
	WriteText( dir.Path( "archive.zip" ), zip );
	Extraction_t result = Extract( dir, zip, true, true );
	ASSERT_TRUE( result.m_bOK );
	EXPECT_TRUE( result.m_strBytes == data );

	// Decodes to fewer bytes than stated: the reserve for the stated size must not stay behind.
	AddToCentral( zip, k_ulCentralUncompressedFromEnd, 8 << 20 );
	WriteText( dir.Path( "archive.zip" ), zip );
	result = Extract( dir, zip, true, true );
	EXPECT_FALSE( result.m_bOK );
	EXPECT_FALSE( Exists( dir.Path( "out" ) ) );
	EXPECT_EQ( CountEntries( dir.Dir() ), 1 );
}
