#include "common/zip/decompressfiletofile.h"

#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>

#include "common/zip/containerbuffer.h"
#include "common/zip/deflatebuffer.h"
#include "common/zip/zipwriter.h"
#include "common/zip/testsupport/ziptestdata.h"
#include "raro1/testsupport/filetext.h"
#include "raro1/testsupport/replacementfault.h"
#include "raro1/testsupport/replacementstops.h"
#include "raro1/testsupport/scratchdir.h"
#include "raro1/testsupport/setidowners.h"
#include "raro1/utlbuffer.h"

namespace
{
std::string ArchiveOf( void ( *pfnAdd )( CZipWriterBase & ) )
{
	CZipWriterBuffer writer;
	writer.BInit( nullptr );
	pfnAdd( writer );
	writer.BFinalize();
	return writer.GetBuffer() ? BufferContents( *writer.GetBuffer() ) : std::string();
}

std::string WithByteChanged( std::string s, size_t ulOffset, int nDelta )
{
	s[ ulOffset ] = char( uint8_t( s[ ulOffset ] ) + nDelta );
	return s;
}

// A decompression of a gzip file in a onto uid 1000's file in b, which takes the old file's owner and
// bits.
SetIdReplacement_t DecompressionOverTheFile()
{
	const std::string text = MixedText( 100000, 5 );
	CUtlBuffer gzip;
	EXPECT_EQ( CompressGzipBuffer( text.data(), uint32_t( text.size() ), gzip, 6 ), k_EResultOK );
	const std::string gz = BufferContents( gzip );
	return {
		[ gz ]( const SetIdCase_t &c, const std::string &strA, const std::string &strB ) {
			WriteText( strA + "/in.gz", gz );
			return chmod( ( strA + "/in.gz" ).c_str(), 0644 ) == 0 && BMakeSetIdFile( strB + "/f", "old", c )
					   ? SetIdPaths_t{ strA + "/in.gz", strB + "/f" }
					   : SetIdPaths_t{};
		},
		[]( const SetIdCase_t &, const std::string &strA, const std::string &strB ) {
			return DecompressFileToFile( ( strA + "/in.gz" ).c_str(), ( strB + "/f" ).c_str() ) == k_EResultOK;
		},
		text,
		ESetIdWay::ReplaceOld,
	};
}
} // namespace

TEST( DecompressFileToFile, EveryFormatAndEveryWayToFail )
{
	CScratchDir dir;
	const std::string text = MixedText( ( 1 << 20 ) + 123, 3 );
	WriteText( dir.Path( "text.txt" ), text );
	ASSERT_TRUE( RunIn( dir, "gzip -c text.txt > text.txt.gz" ) );
	const std::string gz = ReadText( dir.Path( "text.txt.gz" ) );
	ASSERT_TRUE( uint8_t( gz[ 3 ] ) & 0x08 ) << "the file name is in the header";
	CUtlBuffer zlib;
	ASSERT_EQ( CompressZlib( text.data(), uint32_t( text.size() ), zlib, 6 ), k_EResultOK );
	const std::string lzmaText = MixedText( 3 << 20, 12 );
	CUtlBuffer lzma, lzmaEmpty;
	ASSERT_EQ( CompressLZMABuffer( lzmaText.data(), uint32_t( lzmaText.size() ), lzma, 5, false ), k_EResultOK );
	ASSERT_EQ( CompressLZMABuffer( "", 0, lzmaEmpty, 5, false ), k_EResultOK );
	const std::string qza = BufferContents( lzma );
	const std::string trailer = qza.substr( qza.size() - 10 );
	std::string qzaHugeWindow = qza, qzaLargeWindow = qza;
	PutLE( qzaHugeWindow, 8, 0x80000000u, 4 );
	PutLE( qzaLargeWindow, 8, 0x20000000u, 4 ); // above what the decoders may allocate
	const std::string zipFirstFile = ArchiveOf( []( CZipWriterBase &w ) {
		const std::string data = MixedText( 200000, 6 );
		w.BAddBuffer( "data", data.data(), uint32_t( data.size() ), 6 );
		w.BAddBuffer( "second", "2", 1, 6 );
	} );
	const std::string zipFirstLink = ArchiveOf( []( CZipWriterBase &w ) {
		w.BAddSymlink( "l", "target.txt" );
		w.BAddBuffer( "target.txt", "t", 1, 6 );
	} );
	ASSERT_EQ( mkdir( dir.Path( "a-directory" ).c_str(), 0755 ), 0 );

	enum class EDest
	{
		Unchecked,
		Absent,
		Bytes,
		Link,
	};
	struct Case
	{
		const char *pszWhat;
		std::optional< std::string > source; // none: no such file
		EResult eExpected;
		EDest eDest;
		std::string strDest; // the bytes or the link text
	};
	const std::string zlibBytes = BufferContents( zlib );
	std::vector< Case > cases = {
		{ "missing", std::nullopt, k_EResultFileNotFound, EDest::Absent, "" },
		{ "5 bytes", "hello", k_EResultFail, EDest::Absent, "" },
		{ "Q without Za", "QZd" + std::string( 30, 'x' ), k_EResultFail, EDest::Absent, "" },
		{ "PK without 03 04", "PK\x05\x06" + std::string( 18, '\0' ), k_EResultFail, EDest::Absent, "" },
		{ "gzip with a name", gz, k_EResultOK, EDest::Bytes, text },
		{ "gzip size + 1", WithByteChanged( gz, gz.size() - 4, 1 ), k_EResultDataCorruption, EDest::Absent, "" },
		{ "gzip CRC changed", WithByteChanged( gz, gz.size() - 8, 1 ), k_EResultDataCorruption, EDest::Absent, "" },
		{ "gzip cut short", gz.substr( 0, gz.size() / 2 ) + gz.substr( gz.size() - 8 ), k_EResultDataCorruption, EDest::Unchecked, "" },
		{ "8 bytes of zlib", std::string( "\x78\x9c\x03\x00\x00\x00\x00\x01", 8 ), k_EResultOK, EDest::Bytes, "" },
		{ "zlib", zlibBytes, k_EResultOK, EDest::Bytes, text },
		{ "zlib and a byte", zlibBytes + "!", k_EResultDataCorruption, EDest::Unchecked, "" },
		{ "zlib Adler-32 changed", WithByteChanged( zlibBytes, zlibBytes.size() - 1, 1 ), k_EResultDataCorruption, EDest::Unchecked, "" },
		{ "zip", zipFirstFile, k_EResultOK, EDest::Bytes, MixedText( 200000, 6 ) },
		{ "zip with a link first", zipFirstLink, k_EResultOK, EDest::Link, "target.txt" },
		{ "QZa", qza, k_EResultOK, EDest::Bytes, lzmaText },
		{ "QZa empty", BufferContents( lzmaEmpty ), k_EResultOK, EDest::Bytes, "" },
		{ "QZa without zq", qza.substr( 0, qza.size() - 2 ) + "xx", k_EResultDataCorruption, EDest::Absent, "" },
		{ "QZa CRC changed", WithByteChanged( qza, qza.size() - 10, 1 ), k_EResultDataCorruption, EDest::Unchecked, "" },
		{ "QZa size changed", WithByteChanged( qza, qza.size() - 6, 1 ), k_EResultDataCorruption, EDest::Unchecked, "" },
		{ "QZa cut short", qza.substr( 0, qza.size() - 10 - 1000 ) + trailer, k_EResultDataCorruption, EDest::Unchecked, "" },
		{ "QZa window of 2 GiB", qzaHugeWindow, k_EResultFail, EDest::Unchecked, "" },
		{ "QZa window of 512 MiB", qzaLargeWindow, k_EResultFail, EDest::Unchecked, "" },
	};

	for ( size_t i = 0; i < cases.size(); ++i )
	{
		const Case &c = cases[ i ];
		SCOPED_TRACE( c.pszWhat );
		const std::string source = dir.Path( "in" + std::to_string( i ) );
		const std::string dest = dir.Path( "out/" + std::to_string( i ) );
		if ( c.source )
			WriteText( source, *c.source );
		EXPECT_EQ( DecompressFileToFile( source.c_str(), dest.c_str() ), c.eExpected );
		switch ( c.eDest )
		{
		case EDest::Unchecked: break;
		case EDest::Absent: EXPECT_FALSE( Exists( dest ) ); break;
		case EDest::Bytes:
			EXPECT_FALSE( IsLink( dest ) );
			EXPECT_TRUE( ReadText( dest ) == c.strDest ) << ReadText( dest ).size() << " bytes instead of " << c.strDest.size();
			break;
		case EDest::Link: EXPECT_EQ( LinkText( dest ), c.strDest ); break;
		}
		if ( c.source )
		{
			EXPECT_TRUE( ReadText( source ) == *c.source ) << "the source is never changed";
		}
	}

	// Running as root, an unreadable file is hard to make; a directory cannot be read either.
	EXPECT_EQ( DecompressFileToFile( dir.Path( "a-directory" ).c_str(), dir.Path( "out/dir" ).c_str() ), k_EResultIOFailure );
}

// A decoding that fails anywhere, in any format, leaves the file that was at the destination (its bytes
// and permission bits) and nothing beside it, and a source decoded onto itself stays as it was; one
// that succeeds replaces the old file and keeps its permission bits.
TEST( DecompressFileToFile, AFailedDecodingLeavesTheOldDestinationAndNothingElse )
{
	// Larger than the decoders' buffers, so output is written before a fault further on is found.
	const std::string text = MixedText( 300000, 21 );
	CUtlBuffer gzip, zlib, lzma, zstd;
	ASSERT_EQ( CompressGzipBuffer( text.data(), uint32_t( text.size() ), gzip, 6 ), k_EResultOK );
	ASSERT_EQ( CompressZlib( text.data(), uint32_t( text.size() ), zlib, 6 ), k_EResultOK );
	ASSERT_EQ( CompressLZMABuffer( text.data(), uint32_t( text.size() ), lzma, 5, false ), k_EResultOK );
	ASSERT_EQ( CompressZstdBuffer( text.data(), uint32_t( text.size() ), zstd, 3 ), k_EResultOK );
	const std::string gz = BufferContents( gzip ), zl = BufferContents( zlib ), qza = BufferContents( lzma );
	std::string qzaLargeWindow = qza;
	PutLE( qzaLargeWindow, 8, 0x20000000u, 4 ); // above what the decoders may allocate
	std::string zipBadCRC = ZipOf( text );
	AddToCentral( zipBadCRC, k_ulCentralCRCFromEnd, 1 );
	// The first half of the stream, then the format's trailer.
	const auto cut = []( const std::string &s, size_t cubTrailer ) { return s.substr( 0, s.size() / 2 ) + s.substr( s.size() - cubTrailer ); };
	const auto flipped = []( std::string s ) {
		s[ s.size() / 2 ] ^= 0x55;
		return s;
	};

	struct Case
	{
		const char *pszWhat;
		std::string source;
		EResult eExpected;
	};
	const Case cases[] = {
		{ "gzip", gz, k_EResultOK },
		{ "gzip byte flipped mid-stream", flipped( gz ), k_EResultDataCorruption },
		{ "gzip cut short", cut( gz, 8 ), k_EResultDataCorruption },
		{ "gzip size off", WithByteChanged( gz, gz.size() - 4, 1 ), k_EResultDataCorruption },
		{ "gzip CRC-32 off", WithByteChanged( gz, gz.size() - 8, 1 ), k_EResultDataCorruption },
		{ "zlib", zl, k_EResultOK },
		{ "zlib byte flipped mid-stream", flipped( zl ), k_EResultDataCorruption },
		{ "zlib cut short", zl.substr( 0, zl.size() / 2 ), k_EResultDataCorruption },
		{ "zlib Adler-32 off", WithByteChanged( zl, zl.size() - 1, 1 ), k_EResultDataCorruption },
		{ "QZa", qza, k_EResultOK },
		{ "QZa byte flipped mid-stream", flipped( qza ), k_EResultDataCorruption },
		{ "QZa cut short", cut( qza, 10 ), k_EResultDataCorruption },
		{ "QZa CRC-32 off", WithByteChanged( qza, qza.size() - 10, 1 ), k_EResultDataCorruption },
		{ "QZa window of 512 MiB", qzaLargeWindow, k_EResultFail },
		{ "zip CRC-32 off", zipBadCRC, k_EResultFail },
		{ "zip of a link that cannot be made", LinkZipOf( "l", std::string( "\0x", 2 ) ), k_EResultFail },
		{ "zstd container, not decoded here", BufferContents( zstd ), k_EResultFail },
	};
	enum class EAt
	{
		OldFile,
		Nothing,
		TheSource,
	};
	for ( const Case &c : cases )
	{
		for ( const EAt eAt : { EAt::OldFile, EAt::Nothing, EAt::TheSource } )
		{
			const bool bOK = c.eExpected == k_EResultOK;
			if ( bOK && eAt == EAt::TheSource )
				continue;
			SCOPED_TRACE( std::string( c.pszWhat ) + ( eAt == EAt::OldFile ? ", over an old file" : eAt == EAt::Nothing ? ", nothing there" : ", onto its source" ) );
			CScratchDir dir;
			const std::string source = dir.Path( "in" );
			const std::string dest = eAt == EAt::TheSource ? source : dir.Path( "out" );
			WriteText( source, c.source );
			if ( eAt == EAt::OldFile )
			{
				WriteText( dest, "old" );
				ASSERT_EQ( chmod( dest.c_str(), 0600 ), 0 );
			}

			EXPECT_EQ( DecompressFileToFile( source.c_str(), dest.c_str() ), c.eExpected );
			if ( eAt == EAt::TheSource )
				EXPECT_TRUE( ReadText( source ) == c.source ) << ReadText( source ).size() << " bytes there";
			else if ( eAt == EAt::Nothing && !bOK )
				EXPECT_FALSE( Exists( dest ) );
			else
				EXPECT_TRUE( ReadText( dest ) == ( bOK ? text : "old" ) ) << ReadText( dest ).size() << " bytes there";
			struct stat st;
			if ( eAt == EAt::OldFile )
			{
				ASSERT_EQ( lstat( dest.c_str(), &st ), 0 );
				EXPECT_EQ( st.st_mode & 07777, 0600u );
			}
			const bool bDestThere = eAt == EAt::OldFile || bOK;
			EXPECT_EQ( CountEntries( dir.Dir() ), eAt == EAt::TheSource || !bDestThere ? 1 : 2 );
		}
	}
}

// The decoded file takes the destination's place only once it reached the disk: a sync or a close that
// fails (a late ENOSPC, EDQUOT or EIO) fails the call and leaves the old file, bytes and bits, and
// nothing beside it.
TEST( DecompressFileToFile, AFailedSyncOrCloseLeavesTheOldDestinationAndNothingElse )
{
	const std::string text = MixedText( 100000, 17 );
	CUtlBuffer gzip, zlib, lzma;
	ASSERT_EQ( CompressGzipBuffer( text.data(), uint32_t( text.size() ), gzip, 6 ), k_EResultOK );
	ASSERT_EQ( CompressZlib( text.data(), uint32_t( text.size() ), zlib, 6 ), k_EResultOK );
	ASSERT_EQ( CompressLZMABuffer( text.data(), uint32_t( text.size() ), lzma, 5, false ), k_EResultOK );
	struct Case
	{
		const char *pszWhat;
		std::string source;
		EResult eExpected; // the zip extraction answers only whether it extracted
	};
	const Case cases[] = {
		{ "gzip", BufferContents( gzip ), k_EResultIOFailure },
		{ "zlib", BufferContents( zlib ), k_EResultIOFailure },
		{ "QZa", BufferContents( lzma ), k_EResultIOFailure },
		{ "zip", ZipOf( text ), k_EResultFail },
	};
	for ( const Case &c : cases )
		for ( const ReplacementFaultCase_t &fault : k_rgReplacementFaults )
		{
			SCOPED_TRACE( std::string( c.pszWhat ) + ", " + fault.m_pszName );
			CScratchDir dir;
			const std::string source = dir.Path( "in" );
			const std::string dest = dir.Path( "out" );
			WriteText( source, c.source );
			WriteText( dest, "old" );
			ASSERT_EQ( chmod( dest.c_str(), 0600 ), 0 );
			{
				CReplacementFault failing( fault.m_eStep, fault.m_nErrno );
				EXPECT_EQ( DecompressFileToFile( source.c_str(), dest.c_str() ), c.eExpected );
			}
			EXPECT_TRUE( ReadText( dest ) == "old" ) << ReadText( dest ).size() << " bytes there";
			struct stat st;
			ASSERT_EQ( lstat( dest.c_str(), &st ), 0 );
			EXPECT_EQ( st.st_mode & 07777, 0600u );
			EXPECT_EQ( CountEntries( dir.Dir() ), 2 ) << PathsBelow( dir.Dir() );
			EXPECT_EQ( DecompressFileToFile( source.c_str(), dest.c_str() ), k_EResultOK );
			EXPECT_TRUE( ReadText( dest ) == text );
		}
}

// A decompression onto another user's file gives the new file that file's owner where it may, else
// its group alone where it may, every permission bit, and each set-id bit only with the owner or group
// it belongs to, as the file really has them and where the caller may still give it (see
// setidowners.h for the users and files).
TEST( DecompressFileToFile, ASetIdBitTravelsOnlyWithItsOwnerOrGroup )
{
	CSkippedCases skipped;
	RunSetIdCases( "DecompressFileToFile over the file", DecompressionOverTheFile(), skipped );
	if ( skipped.BAny() )
		GTEST_SKIP() << skipped.Text();
}

// No step of a decompression onto another user's file grants anyone a right the finished file will
// not (see replacementstops.h for the users, folders and files).
TEST( DecompressFileToFile, NoStepGrantsARightTheFinishedFileDoesNot )
{
	CSkippedCases skipped;
	RunReplacementStopCases( "DecompressFileToFile over the file", DecompressionOverTheFile(), skipped );
	if ( skipped.BAny() )
		GTEST_SKIP() << skipped.Text();
}
