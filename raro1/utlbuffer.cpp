// CUtlBuffer: memory ownership, cursors, overflow handling and the binary reads and writes.
#include "raro1/utlbuffer.h"

#include <algorithm>
#include <climits>
#include <new>
#include <utility>

namespace
{
typedef CUtlMemory< unsigned char > ByteMemory;

// A memory store is a pointer, a count and a grow size, moved by byte copies like every container
// element; exchanging the bytes of two stores exchanges their blocks without freeing either.
void SwapMemory( ByteMemory &a, ByteMemory &b )
{
	unsigned char rgbTemp[ sizeof( ByteMemory ) ];
	memcpy( rgbTemp, static_cast< void * >( &a ), sizeof( ByteMemory ) );
	memcpy( static_cast< void * >( &a ), static_cast< const void * >( &b ), sizeof( ByteMemory ) );
	memcpy( static_cast< void * >( &b ), rgbTemp, sizeof( ByteMemory ) );
}
} // namespace

CUtlBuffer::CUtlBuffer( int nGrowSize, int nInitSize, int nFlags )
	: m_Memory( nGrowSize, nInitSize ), m_Get( 0 ), m_Put( 0 ), m_nMaxPut( 0 ), m_nTabDepth( 0 ), m_nErrorFlags( 0 ),
	  m_nFlags( ( uint8_t )nFlags ), m_pfnGetOverflow( &CUtlBuffer::DefaultGetOverflow ), m_pfnPutOverflow( &CUtlBuffer::DefaultPutOverflow )
{
	if ( m_Memory.NumAllocated() > 0 && !IsReadOnly() )
	{
		m_nMaxPut = -1;
		CommitPut();
	}
}

CUtlBuffer::CUtlBuffer( const void *pBuffer, int nSize, int nFlags )
	: m_Memory( static_cast< unsigned char * >( const_cast< void * >( pBuffer ) ), nSize ), m_Get( 0 ), m_Put( 0 ), m_nMaxPut( 0 ), m_nTabDepth( 0 ),
	  m_nErrorFlags( 0 ), m_nFlags( ( uint8_t )nFlags ), m_pfnGetOverflow( &CUtlBuffer::DefaultGetOverflow ), m_pfnPutOverflow( &CUtlBuffer::DefaultPutOverflow )
{
	if ( IsReadOnly() )
	{
		// A negative size reads as an empty block, not as cursors before its start.
		m_Put = m_nMaxPut = m_Memory.NumAllocated();
		return;
	}

	Assert( nSize != 0 );
	m_nMaxPut = -1;
	CommitPut();
}

CUtlBuffer::CUtlBuffer( CUtlBuffer &&other ) noexcept : CUtlBuffer()
{
	Swap( other );
}

CUtlBuffer &CUtlBuffer::operator=( CUtlBuffer &&other ) noexcept
{
	if ( this != &other )
	{
		// The old contents end in a temporary, whose destructor frees an owned block.
		CUtlBuffer old;
		Swap( other );
		other.Swap( old );
	}
	return *this;
}

// ---------------------------------------------------------------------------------------------
// Memory

void CUtlBuffer::SetExternalBuffer( void *pMemory, int nSize, int nInitialPut, int nFlags )
{
	m_Memory.SetExternalBuffer( static_cast< unsigned char * >( pMemory ), nSize );
	Assert( nInitialPut >= 0 );
	m_Get = 0;
	m_Put = std::max( nInitialPut, 0 );
	m_nErrorFlags = 0;
	m_nTabDepth = 0;
	m_nFlags = ( uint8_t )nFlags;
	m_nMaxPut = -1;
	CommitPut();
}

void CUtlBuffer::SetReadOnlyData( const void *pData, int nSize )
{
	m_Get = 0;
	m_Put = 0;
	m_nMaxPut = 0;
	m_nErrorFlags = 0;
	m_Memory.SetExternalBuffer( static_cast< unsigned char * >( const_cast< void * >( pData ) ), nSize );
	// A negative size is an empty block: cursors below 0 would let reads start before the data.
	m_Put = m_nMaxPut = m_Memory.NumAllocated();
	m_nTabDepth = 0;
	m_nFlags |= READONLY_DATA;
}

void CUtlBuffer::ConvertExternalToOwned()
{
	const int nCount = m_Memory.NumAllocated();
	ByteMemory owned( 0, nCount );
	if ( nCount > 0 )
		memcpy( owned.Base(), m_Memory.Base(), nCount );
	SwapMemory( owned, m_Memory );
	// owned now holds the caller's block and, being external, leaves it alone.
}

void CUtlBuffer::EnsureCapacity( int n )
{
	if ( IsText() && n < INT_MAX )
		++n;
	if ( m_Memory.IsExternallyAllocated() && IsGrowable() && n > m_Memory.NumAllocated() )
		ConvertExternalToOwned();
	m_Memory.EnsureCapacity( n );
}

unsigned char *CUtlBuffer::DetachMemory()
{
	unsigned char *pMemory = m_Memory.Base();
	if ( m_Memory.IsExternallyAllocated() )
	{
		m_Memory.SetExternalBuffer( nullptr, 0 );
	}
	else
	{
		// The block belongs to the caller now: its store goes into raw storage whose destructor
		// never runs, so nothing frees it.
		alignas( ByteMemory ) unsigned char rgbForgotten[ sizeof( ByteMemory ) ];
		ByteMemory *pForgotten = new ( rgbForgotten ) ByteMemory();
		SwapMemory( *pForgotten, m_Memory );
	}

	m_Get = 0;
	m_Put = 0;
	m_nErrorFlags = 0;
	m_nMaxPut = -1;
	CommitPut();
	return pMemory;
}

void CUtlBuffer::MoveToMemory( CUtlMemory< unsigned char > &mem, int *pnSize )
{
	if ( pnSize )
		*pnSize = m_Put;
	SwapMemory( m_Memory, mem );
	m_Get = 0;
	m_Put = 0;
	m_nMaxPut = 0;
	m_nErrorFlags = 0;
	m_Memory.Purge();
}

void CUtlBuffer::MoveFromMemory( CUtlMemory< unsigned char > &mem )
{
	SwapMemory( m_Memory, mem );
	m_Get = 0;
	m_Put = m_nMaxPut = m_Memory.NumAllocated();
	m_nErrorFlags = 0;
	mem.Purge();
	if ( mem.IsExternallyAllocated() )
		mem.SetExternalBuffer( nullptr, 0 );
}

void CUtlBuffer::MoveFrom( CUtlBuffer &src )
{
	if ( &src == this )
		return;

	if ( src.IsReadOnly() )
	{
		m_Get = 0;
		m_Put = 0;
		m_nErrorFlags = 0;
		m_nMaxPut = -1;
		CommitPut();
		Put( src.Base(), src.TellPut() );
	}
	else
	{
		SwapMemory( m_Memory, src.m_Memory );
		std::swap( m_Put, src.m_Put );
		std::swap( m_nMaxPut, src.m_nMaxPut );
		m_Get = 0;
		m_nErrorFlags = 0;
	}

	// Whatever the source still holds is freed with the temporary.
	CUtlBuffer empty;
	src.Swap( empty );
}

void CUtlBuffer::Swap( CUtlBuffer &other )
{
	SwapMemory( m_Memory, other.m_Memory );
	std::swap( m_Get, other.m_Get );
	std::swap( m_Put, other.m_Put );
	std::swap( m_nMaxPut, other.m_nMaxPut );
	std::swap( m_nTabDepth, other.m_nTabDepth );
	std::swap( m_nErrorFlags, other.m_nErrorFlags );
	std::swap( m_nFlags, other.m_nFlags );
	std::swap( m_pfnGetOverflow, other.m_pfnGetOverflow );
	std::swap( m_pfnPutOverflow, other.m_pfnPutOverflow );
}

void CUtlBuffer::Compact()
{
	if ( IsReadOnly() || !IsValid() || m_nMaxPut / 2 >= m_Get )
		return;
	// Data the put cursor skipped past the end of the block is not in memory to move.
	if ( m_nMaxPut > m_Memory.NumAllocated() )
		return;

	const int nRemaining = m_nMaxPut - m_Get;
	memmove( m_Memory.Base(), m_Memory.Base() + m_Get, nRemaining );
	m_Get = 0;
	m_Put = m_nMaxPut = nRemaining;
}

void CUtlBuffer::SetBufferMode( bool bText, bool bContainsCRLF )
{
	m_nFlags = ( uint8_t )( bText ? m_nFlags | TEXT_BUFFER : m_nFlags & ~TEXT_BUFFER );
	m_nFlags = ( uint8_t )( bContainsCRLF ? m_nFlags | TEXT_HAS_CRLF : m_nFlags & ~TEXT_HAS_CRLF );
}

void CUtlBuffer::SetOverflowFuncs( UtlBufferOverflowFunc_t getFunc, UtlBufferOverflowFunc_t putFunc )
{
	m_pfnGetOverflow = getFunc;
	m_pfnPutOverflow = putFunc;
}

bool CUtlBuffer::DefaultGetOverflow( int nSize )
{
	( void )nSize;
	return false;
}

bool CUtlBuffer::DefaultPutOverflow( int nSize )
{
	if ( m_Memory.IsExternallyAllocated() )
	{
		if ( !IsGrowable() )
			return false;
		ConvertExternalToOwned();
	}

	// A size the block cannot index fails like memory that cannot grow.
	const long long nNeeded = ( long long )m_Put + nSize;
	if ( nNeeded > INT_MAX )
		return false;
	if ( nNeeded > m_Memory.NumAllocated() )
		m_Memory.Grow( ( int )( nNeeded - m_Memory.NumAllocated() ) );
	return true;
}

// ---------------------------------------------------------------------------------------------
// Cursors

bool CUtlBuffer::SeekGet( SeekType_t type, int offset )
{
	long long nGet = m_Get;
	switch ( type )
	{
	case SEEK_FROM_START:
		nGet = offset;
		break;
	case SEEK_FROM_CURRENT:
		nGet += offset;
		break;
	case SEEK_FROM_END:
		nGet = ( long long )m_nMaxPut - offset;
		break;
	}

	if ( nGet < 0 || nGet > m_nMaxPut )
	{
		// Out of range the cursor still moves, as far as an int reaches.
		m_Get = ( int )std::clamp< long long >( nGet, INT_MIN, INT_MAX );
		m_nErrorFlags |= GET_OVERFLOW_ERROR;
		return false;
	}
	m_Get = ( int )nGet;
	m_nErrorFlags &= ~GET_OVERFLOW_ERROR;
	return true;
}

void CUtlBuffer::SeekPut( SeekType_t type, int offset )
{
	// An offset that fails its assertion leaves the cursor: a put cursor below 0 would write
	// before the block.
	switch ( type )
	{
	case SEEK_FROM_START:
		Assert( offset >= 0 );
		if ( offset >= 0 )
			m_Put = offset;
		break;
	case SEEK_FROM_CURRENT:
		Assert( offset >= -m_Put && offset <= INT_MAX-m_Put );
		if ( offset >= -m_Put && offset <= INT_MAX - m_Put )
			m_Put += offset;
		break;
	case SEEK_FROM_END:
		Assert( offset != INT_MIN && offset <= m_nMaxPut && -offset <= INT_MAX-m_nMaxPut );
		if ( offset != INT_MIN && offset <= m_nMaxPut && -offset <= INT_MAX - m_nMaxPut )
			m_Put = m_nMaxPut - offset;
		break;
	}
	CommitPut();
}

void *CUtlBuffer::ReservePut( int nBytes )
{
	Assert( nBytes );
	if ( !nBytes || !CheckPut( nBytes ) )
		return nullptr;
	return m_Memory.Base() + m_Put;
}

const void *CUtlBuffer::PeekGet( int nSize, int nOffset )
{
	if ( !CanPeekGet( nOffset, nSize ) )
		return nullptr;
	return m_Memory.Base() + m_Get + nOffset;
}

int CUtlBuffer::ReadableAt( int nPos, int nMax )
{
	if ( nPos < 0 || nMax <= 0 )
		return 0;
	long long nCount = std::min< long long >( ( long long )m_nMaxPut - nPos, nMax );
	if ( nCount <= 0 )
		return 0;
	if ( nPos + nCount > m_Memory.NumAllocated() )
	{
		OnGetOverflow( ( int )std::clamp< long long >( nPos + nCount - m_Get, 0, INT_MAX ) );
		nCount = std::min< long long >( nCount, ( long long )m_Memory.NumAllocated() - nPos );
	}
	return nCount > 0 ? ( int )nCount : 0;
}

// ---------------------------------------------------------------------------------------------
// Putting

void CUtlBuffer::CommitPut()
{
	Assert( m_Put >= 0 );
	if ( m_nMaxPut >= m_Put )
		return;

	if ( !IsReadOnly() && !( m_nErrorFlags & PUT_OVERFLOW_ERROR ) && IsText() )
	{
		// The terminator keeps text readable as a C string; when it does not fit that is no error.
		if ( CheckPut( 1 ) )
			m_Memory.Base()[ m_Put ] = 0;
		else
			m_nErrorFlags &= ~PUT_OVERFLOW_ERROR;
	}
	m_nMaxPut = m_Put;
}

bool CUtlBuffer::CheckPut( int nSize )
{
	if ( nSize < 0 )
	{
		Assert( nSize >= 0 );
		return false;
	}
	if ( m_nErrorFlags & PUT_OVERFLOW_ERROR || IsReadOnly() )
		return false;

	Assert( m_Put >= 0 );
	if ( m_Put < 0 )
		return false;
	if ( m_Memory.NumAllocated() - m_Put >= nSize )
		return true;

	// A handler that claims success without making room still fails the put.
	if ( !OnPutOverflow( nSize ) || m_Memory.NumAllocated() - m_Put < nSize )
	{
		m_nErrorFlags |= PUT_OVERFLOW_ERROR;
		return false;
	}
	return true;
}

void CUtlBuffer::Put( const void *pMem, int nSize )
{
	if ( nSize < 1 || m_nErrorFlags & PUT_OVERFLOW_ERROR || IsReadOnly() )
		return;

	// Bytes from this buffer's own block must survive the block moving while it grows.
	const unsigned char *pSrc = static_cast< const unsigned char * >( pMem );
	const unsigned char *pBlock = m_Memory.Base();
	const bool bFromOwnBlock = pBlock && pSrc >= pBlock && pSrc < pBlock + m_Memory.NumAllocated();
	const ptrdiff_t nSrcOffset = bFromOwnBlock ? pSrc - pBlock : 0;

	if ( !CheckPut( nSize ) )
		return;
	if ( bFromOwnBlock )
		pSrc = m_Memory.Base() + nSrcOffset;

	unsigned char *pDest = m_Memory.Base() + m_Put;
	if ( pSrc != pDest )
		memmove( pDest, pSrc, nSize );
	m_Put += nSize;
	CommitPut();
}

void CUtlBuffer::PutZeros( int nSize )
{
	if ( nSize < 1 || m_nErrorFlags & PUT_OVERFLOW_ERROR || IsReadOnly() )
		return;
	if ( !CheckPut( nSize ) )
		return;
	memset( m_Memory.Base() + m_Put, 0, nSize );
	m_Put += nSize;
	CommitPut();
}

void CUtlBuffer::PutStringWithoutTerminator( const char *pString )
{
	if ( pString )
		Put( pString, ( int )strlen( pString ) );
}

// ---------------------------------------------------------------------------------------------
// Getting

bool CUtlBuffer::CheckGet( int nSize )
{
	if ( nSize < 0 || m_nErrorFlags & GET_OVERFLOW_ERROR )
		return false;

	// Data beyond the high-water mark is never read.
	if ( ( long long )m_Get + nSize > m_nMaxPut )
	{
		m_nErrorFlags |= GET_OVERFLOW_ERROR;
		return false;
	}

	if ( m_Get < 0 || ( long long )m_Get + nSize > m_Memory.NumAllocated() )
	{
		if ( !OnGetOverflow( nSize ) || m_Get < 0 || ( long long )m_Get + nSize > m_Memory.NumAllocated() )
		{
			m_nErrorFlags |= GET_OVERFLOW_ERROR;
			return false;
		}
	}
	return true;
}

bool CUtlBuffer::Get( void *pMem, int nSize )
{
	if ( !CheckGet( nSize ) )
		return false;
	if ( nSize > 0 )
		memcpy( pMem, m_Memory.Base() + m_Get, nSize );
	m_Get += nSize;
	return true;
}

int CUtlBuffer::GetAvailable( void *pMem, int nSize )
{
	int nCount = nSize;
	if ( !ClampPeekGet( 0, nCount ) )
		return 0;
	memcpy( pMem, m_Memory.Base() + m_Get, nCount );
	m_Get += nCount;
	return nCount;
}

bool CUtlBuffer::CanPeekGet( int nOffset, int nSize )
{
	if ( m_nErrorFlags & GET_OVERFLOW_ERROR )
		return false;

	const int nGet = m_Get;
	const long long nPeek = ( long long )m_Get + nOffset;
	if ( nPeek < INT_MIN || nPeek > INT_MAX )
		return false;
	m_Get = ( int )nPeek;
	const bool bOk = CheckGet( nSize );
	m_Get = nGet;
	m_nErrorFlags &= ~GET_OVERFLOW_ERROR;
	return bOk;
}

bool CUtlBuffer::ClampPeekGet( int nOffset, int &nSize )
{
	const long long nPos = ( long long )m_Get + nOffset;
	if ( nPos < 0 || nPos > INT_MAX )
	{
		nSize = 0;
		return false;
	}
	nSize = ReadableAt( ( int )nPos, nSize );
	return nSize > 0;
}
