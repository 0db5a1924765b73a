// Where a zip writer's bytes go: a file (CZipWriterFile), a CUtlBuffer (CZipWriterBuffer), or a block
// of memory for a single-entry archive (ZipBufferToMemory, ZipBufferToFixedMemory).

#include "common/zip/zipwriter.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "common/zip/deflatebuffer_internal.h"
#include "common/zip/ziparchive.h"
#include "common/zip/zipcodecmemory.h"
#include "raro1/fileio_path.h"
#include "raro1/filewriter.h"
#include "raro1/utlbuffer.h"
#include "raro1/utlstring.h"
#include "strata/strtools_path.h"
#include "zuza0/dbg.h"

namespace
{
// Offsets and sizes are cast to int for CUtlBuffer, so a write has to end below 2^31.
constexpr uint64_t k_cubBufferArchiveLimit = uint64_t( 1 ) << 31;
// Added to the deflate bound to make room for the headers, the directory and the end record around
// the entry's data.
constexpr uint32_t k_cubSingleEntryOverhead = 400;

// Write function for CZipArchive: cub on success, 0 on failure. It seeks before each write because
// the archive names the offset itself, and refuses values that the casts for Seek and Write would
// cut.
size_t WriteToFileAt( void *pContext, uint64_t ulOffset, const void *pData, size_t cub )
{
	auto *pWriter = static_cast< CFileWriter * >( pContext );
	if ( cub > UINT32_MAX || ulOffset > uint64_t( INT64_MAX ) || !pWriter->Seek( int64_t( ulOffset ), SEEK_SET ) ||
		 !pWriter->Write( pData, uint32_t( cub ) ) )
		return 0;
	return cub;
}

size_t WriteToBufferAt( void *pContext, uint64_t ulOffset, const void *pData, size_t cub )
{
	auto *pBuf = static_cast< CUtlBuffer * >( pContext );
	// Tested before the casts to int below. The put position is left at the end of the latest
	// write, so TellPut() gives the archive's size once the end record has been written last.
	if ( ulOffset + cub >= k_cubBufferArchiveLimit )
		return 0;
	pBuf->SeekPut( CUtlBuffer::SEEK_FROM_START, int( ulOffset ) );
	if ( !pBuf->CheckPut( int( cub ) ) )
		return 0;
	pBuf->Put( pData, int( cub ) );
	return cub;
}

struct FixedBlock_t
{
	uint8_t *m_pub;
	uint64_t m_cub;
	uint64_t m_ulHighWater;
};

size_t WriteToFixedBlock( void *pContext, uint64_t ulOffset, const void *pData, size_t cub )
{
	auto *pBlock = static_cast< FixedBlock_t * >( pContext );
	// The offset is compared first, so the subtraction cannot wrap. In a block of 200 bytes, 60
	// bytes at offset 150 are refused because just 50 remain.
	if ( !pBlock->m_pub || ulOffset > pBlock->m_cub || cub > pBlock->m_cub - ulOffset )
		return 0;
	memcpy( pBlock->m_pub + ulOffset, pData, cub );
	// A later write at a lower offset must not lower the mark.
	pBlock->m_ulHighWater = std::max( pBlock->m_ulHighWater, ulOffset + cub );
	return cub;
}
} // namespace

CZipWriterFile::~CZipWriterFile()
{
	// Done here and not in the base destructor, which can merely assert: the file writer is known
	// to this class alone. BFinalize leaves m_pZip null, as the base expects.
	if ( m_pZip )
	{
		AssertMsg( false, "CZipWriterFile was not finalized before destruction" );
		BFinalize();
	}
}

bool CZipWriterFile::BOpen( const char *pszPath )
{
	if ( m_pZip )
	{
		AssertMsg( false, "CZipWriterFile was not finalized before reuse" );
		BFinalize();
	}
	if ( !pszPath || !pszPath[ 0 ] )
		return false;
	// The file writer would make missing directories; an archive goes only where its directory is.
	CUtlString dir( pszPath );
	// Strips the copy, not the caller's path. A bare file name leaves an empty directory, which
	// needs no check.
	Q_StripFilename( dir.Access() );
	if ( !dir.IsEmpty() && !BIsValidDirectory( dir.Get() ) )
		return false;

	m_pFileWriter = ZipNew< CFileWriter >( false );
	if ( !m_pFileWriter->BOpenFile( pszPath ) )
	{
		ZipDelete( m_pFileWriter );
		m_pFileWriter = nullptr;
		return false;
	}
	// Kept for BFinalize, which truncates by path after the file writer is gone.
	m_strPath = pszPath;
	m_pZip = ZipNew< CZipArchive >();
	if ( !m_pZip->BInitWriter( WriteToFileAt, m_pFileWriter, 0 ) )
	{
		// The archive holds the file writer as its context, so it goes first; the file is closed
		// before it is unlinked.
		ZipDelete( m_pZip );
		m_pZip = nullptr;
		ZipDelete( m_pFileWriter );
		m_pFileWriter = nullptr;
		UnlinkFile( pszPath );
		return false;
	}
	return true;
}

bool CZipWriterFile::BFinalize()
{
	AssertMsg( m_pZip, "m_pZip" );
	if ( !m_pZip )
		return true;
	bool bOK = m_pZip->BFinalize();
	// Read before the archive is deleted, for the truncation below. That has to follow the
	// deletion of the file writer, so that nothing is written after the cut.
	const uint64_t cubArchive = m_pZip->GetArchiveSize();
	ZipDelete( m_pZip );
	m_pZip = nullptr;
	ZipDelete( m_pFileWriter ); // closes the file
	m_pFileWriter = nullptr;
	// The bytes of an entry that failed partway lie where the directory went and may reach past the
	// end record, where readers look for it.
	if ( bOK && truncate( m_strPath.Get(), off_t( cubArchive ) ) != 0 )
		bOK = false;
	return bOK;
}

CZipWriterBuffer::~CZipWriterBuffer()
{
	End();
}

// Deletes the archive before the buffer it writes into. A buffer passed in by the caller is just
// let go.
void CZipWriterBuffer::End()
{
	ZipDelete( m_pZip );
	m_pZip = nullptr;
	if ( m_bOwnsBuffer )
		ZipDelete( m_pBuf );
	m_pBuf = nullptr;
	m_bOwnsBuffer = false;
}

bool CZipWriterBuffer::BInit( CUtlBuffer *pBuf )
{
	End();
	// Set before the archive is started, so that End() frees the owned buffer if BInitWriter
	// fails.
	m_bOwnsBuffer = pBuf == nullptr;
	m_pBuf = pBuf ? pBuf : ZipNew< CUtlBuffer >();
	m_pZip = ZipNew< CZipArchive >();
	if ( !m_pZip->BInitWriter( WriteToBufferAt, m_pBuf, 0 ) )
	{
		End();
		return false;
	}
	return true;
}

bool CZipWriterBuffer::BFinalize()
{
	// m_pZip is kept, unlike in CZipWriterFile, because GetBuffer asks it for its mode.
	return m_pZip && m_pZip->BFinalize();
}

CUtlBuffer *CZipWriterBuffer::GetBuffer() const
{
	return m_pZip && m_pZip->GetMode() == k_EZipArchiveModeFinalized ? m_pBuf : nullptr;
}

void *ZipBufferToFixedMemory( const void *pData, uint32_t cubData, void *pOut, uint32_t cubOut, uint32_t *pcubOut )
{
	// Cleared first, so every failure below reports a size of 0.
	if ( pcubOut )
		*pcubOut = 0;
	// Declared before zip, so the block is still there when the archive that points to it is
	// destroyed.
	FixedBlock_t block = { static_cast< uint8_t * >( pOut ), cubOut, 0 };
	CZipArchive zip;
	if ( !zip.BInitWriter( WriteToFixedBlock, &block, 0 ) )
	{
		AssertMsg( false, "compression failed in mz_zip_writer_init_heap" );
		return nullptr;
	}
	if ( !zip.BAddMemory( "z", pData, cubData, k_nZipDefaultLevel ) )
	{
		AssertMsg( false, "compression failed in mz_zip_writer_add_mem" );
		return nullptr;
	}
	if ( !zip.BFinalize() )
	{
		AssertMsg( false, "compression failed in mz_zip_writer_finalize_heap_archive" );
		return nullptr;
	}
	if ( block.m_ulHighWater >= 0xFFFFFFFF )
	{
		AssertMsg( false, "compression failed, wrote more than 4GB" );
		return nullptr;
	}
	if ( pcubOut )
		*pcubOut = uint32_t( zip.GetArchiveSize() );
	return pOut;
}

void *ZipBufferToMemory( const void *pData, uint32_t cubData, CUtlMemory< uint8_t > &memOut, uint32_t *pcubOut )
{
	const uint64_t cubWorstCase = ZipDeflateBound( cubData ) + k_cubSingleEntryOverhead;
	if ( uint64_t( memOut.NumAllocated() ) < cubWorstCase )
	{
		// Memory that may not grow is used as it is: the archive may still fit.
		Assert( !memOut.IsExternallyAllocated() );
		// EnsureCapacity takes an int, so a larger worst case leaves the memory as it is, and
		// WriteToFixedBlock then refuses whatever does not fit.
		if ( !memOut.IsExternallyAllocated() && cubWorstCase <= uint64_t( INT_MAX ) )
			memOut.EnsureCapacity( int( cubWorstCase ) );
	}
	// Base() is read after the growth, which may have moved the memory.
	return ZipBufferToFixedMemory( pData, cubData, memOut.Base(), uint32_t( memOut.NumAllocated() ), pcubOut );
}
