// Growable byte buffer with separate get and put cursors: the carrier of every serialised form.
// One owner at a time (no locking). Text mode reads and writes numbers as text; binary mode is
// little-endian unless the big-endian flag is set. Overflows set an error bit instead of throwing.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <type_traits>

#include "raro1/utlmemory.h"
#include "zuza0/dbg.h"

static_assert( __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "CUtlBuffer stores host-order numbers as little-endian" );

class CUtlCharConversion;

class CUtlBuffer
{
public:
	enum SeekType_t
	{
		SEEK_FROM_START = 0,
		SEEK_FROM_CURRENT = 1,
		SEEK_FROM_END = 2,
	};

	enum BufferFlags_t
	{
		TEXT_BUFFER = 0x01,
		EXTERNAL_MAY_GROW = 0x02,
		TEXT_HAS_CRLF = 0x04,
		READONLY_DATA = 0x08,
		NO_AUTO_TABS = 0x10,
		HOST_ORDER = 0x20,
		BIG_ENDIAN_DATA = 0x40,
	};

	enum ErrorFlags_t
	{
		PUT_OVERFLOW_ERROR = 0x01,
		GET_OVERFLOW_ERROR = 0x02,
	};

	// Handlers run when a get or put needs nSize bytes the block does not hold; derived buffers may
	// install their own (for example to fetch more input).
	typedef bool ( CUtlBuffer::*UtlBufferOverflowFunc_t )( int nSize );

	// Owned memory; nInitSize bytes are allocated at once.
	CUtlBuffer( int nGrowSize = 0, int nInitSize = 0, int nFlags = 0 );
	// Over the caller's block, which is never freed. With READONLY_DATA the block is the data to read;
	// otherwise output is written into it (and into an owned copy once it must grow, with EXTERNAL_MAY_GROW).
	CUtlBuffer( const void *pBuffer, int nSize, int nFlags = 0 );
	~CUtlBuffer() = default;

	CUtlBuffer( const CUtlBuffer & ) = delete;
	CUtlBuffer &operator=( const CUtlBuffer & ) = delete;
	// Both leave the source an empty growable binary buffer.
	CUtlBuffer( CUtlBuffer &&other ) noexcept;
	CUtlBuffer &operator=( CUtlBuffer &&other ) noexcept;

	// ---------------------------------------------------------------------------------------------
	// Memory

	void SetExternalBuffer( void *pMemory, int nSize, int nInitialPut, int nFlags = 0 );
	void SetReadOnlyData( const void *pData, int nSize );
	// Room for n bytes in all (one more in text mode for the terminator).
	void EnsureCapacity( int n );
	// Frees an owned block; external memory stays with its owner.
	void Purge()
	{
		m_Get = 0;
		m_Put = 0;
		m_nMaxPut = 0;
		m_nErrorFlags = 0;
		m_Memory.Purge();
	}
	// Empties the buffer and keeps its memory.
	void Clear()
	{
		m_Get = 0;
		m_Put = 0;
		m_nErrorFlags = 0;
		m_nMaxPut = -1;
		CommitPut();
	}
	// The caller owns the returned block (an owned buffer's grow size is not kept).
	unsigned char *DetachMemory();
	void MoveToMemory( CUtlMemory< unsigned char > &mem, int *pnSize );
	void MoveFromMemory( CUtlMemory< unsigned char > &mem );
	void MoveFrom( CUtlBuffer &src );
	void Swap( CUtlBuffer &other );
	// Drops the consumed front of the data once more than half of it has been read.
	void Compact();

	void SetBufferMode( bool bText, bool bContainsCRLF );
	void SetOverflowFuncs( UtlBufferOverflowFunc_t getFunc, UtlBufferOverflowFunc_t putFunc );

	// ---------------------------------------------------------------------------------------------
	// Cursors and state

	unsigned char *Base() { return m_Memory.Base(); }
	const unsigned char *Base() const { return m_Memory.Base(); }
	int Size() const { return m_Memory.NumAllocated(); }
	int TellGet() const { return m_Get; }
	int TellPut() const { return m_Put; }
	int TellMaxPut() const { return m_nMaxPut; }
	int GetBytesRemaining() const { return m_nMaxPut - m_Get; }
	int GetFlags() const { return m_nFlags; }
	int GetErrorFlags() const { return m_nErrorFlags; }
	bool IsValid() const { return m_nErrorFlags == 0; }
	bool IsText() const { return ( m_nFlags & TEXT_BUFFER ) != 0; }
	bool ContainsCRLF() const { return IsText() && ( m_nFlags & TEXT_HAS_CRLF ) != 0; }
	bool IsReadOnly() const { return ( m_nFlags & READONLY_DATA ) != 0; }
	bool IsExternallyAllocated() const { return m_Memory.IsExternallyAllocated(); }
	bool IsGrowable() const { return ( m_nFlags & EXTERNAL_MAY_GROW ) != 0; }

	bool SeekGet( SeekType_t type, int offset );
	void SeekPut( SeekType_t type, int offset );

	void *PeekPut( int nOffset = 0 ) { return m_Memory.Base() + m_Put + nOffset; }
	// Room for nBytes at the put cursor; write there, then commit with Put( pointer, nBytes ).
	void *ReservePut( int nBytes );
	// The data at the get cursor + nOffset when nSize bytes are there, else null.
	const void *PeekGet( int nSize = 0, int nOffset = 0 );

	// Text output indentation: tabs written after each newline.
	void PushTab() { ++m_nTabDepth; }
	void PopTab()
	{
		Assert( m_nTabDepth > 0 );
		if ( m_nTabDepth > 0 )
			--m_nTabDepth;
	}
	int GetTabDepth() const { return m_nTabDepth; }

	// ---------------------------------------------------------------------------------------------
	// Putting. Every put is refused once the put-overflow bit is set or on read-only data.

	bool CheckPut( int nSize );
	void Put( const void *pMem, int nSize );
	void PutZeros( int nSize );
	void PutStringWithoutTerminator( const char *pString );
	void CommitPut();

	void PutChar( char c )
	{
		if ( IsText() )
			PutTextChar( c );
		else
			PutTypeBin( c );
	}
	void PutUnsignedChar( uint8_t uc ) { IsText() ? PutTextUnsigned( uc ) : PutTypeBin( uc ); }
	void PutShort( int16_t s ) { IsText() ? PutTextSigned( s ) : PutTypeBin( s ); }
	void PutUnsignedShort( uint16_t us ) { IsText() ? PutTextUnsigned( us ) : PutTypeBin( us ); }
	void PutInt( int32_t i ) { IsText() ? PutTextSigned( i ) : PutTypeBin( i ); }
	void PutUnsignedInt( uint32_t u ) { IsText() ? PutTextUnsigned( u ) : PutTypeBin( u ); }
	void PutInt64( int64_t i ) { IsText() ? PutTextSigned( i ) : PutTypeBin( i ); }
	void PutUint64( uint64_t u ) { IsText() ? PutTextUnsigned( u ) : PutTypeBin( u ); }
	void PutFloat( float f ) { IsText() ? PutTextDouble( f ) : PutTypeBin( f ); }
	void PutDouble( double d ) { IsText() ? PutTextDouble( d ) : PutTypeBin( d ); }
	// Binary mode: with the terminator (a null string puts one 0). Text mode: without it, indented.
	void PutString( const char *pString );

	// Text formatted into a 2048-byte work buffer, so output is cut at 2047 characters.
	void Printf( const char *pFmt, ... ) __attribute__( ( format( printf, 2, 3 ) ) );
	void VaPrintf( const char *pFmt, va_list list ) __attribute__( ( format( printf, 2, 0 ) ) );
	// Raw bytes: no indentation and no terminator in either mode.
	void PrintfNoTerminator( const char *pFmt, ... ) __attribute__( ( format( printf, 2, 3 ) ) );
	void VaPrintfNoTerminator( const char *pFmt, va_list list ) __attribute__( ( format( printf, 2, 0 ) ) );

	// ---------------------------------------------------------------------------------------------
	// Getting. A failed read sets the get-overflow bit, returns 0 or false and consumes nothing.

	bool Get( void *pMem, int nSize );
	// Up to nSize bytes, as many as there are; never sets an error bit.
	int GetAvailable( void *pMem, int nSize );
	bool CheckGet( int nSize );
	bool CanPeekGet( int nOffset, int nSize );
	// Lowers nSize to the bytes readable at the get cursor + nOffset; true when any are.
	bool ClampPeekGet( int nOffset, int &nSize );

	char GetChar() { return GetTypeBin< char >(); }
	uint8_t GetUnsignedChar() { return IsText() ? ( uint8_t )GetTextUnsigned() : GetTypeBin< uint8_t >(); }
	int16_t GetShort() { return IsText() ? ( int16_t )GetTextSigned() : GetTypeBin< int16_t >(); }
	uint16_t GetUnsignedShort() { return IsText() ? ( uint16_t )GetTextUnsigned() : GetTypeBin< uint16_t >(); }
	int32_t GetInt() { return IsText() ? GetTextSigned() : GetTypeBin< int32_t >(); }
	int32_t GetIntHex() { return IsText() ? GetTextHex() : GetTypeBin< int32_t >(); }
	uint32_t GetUnsignedInt() { return IsText() ? GetTextUnsigned() : GetTypeBin< uint32_t >(); }
	int64_t GetInt64() { return IsText() ? GetTextInt64() : GetTypeBin< int64_t >(); }
	uint64_t GetUint64() { return IsText() ? GetTextUint64() : GetTypeBin< uint64_t >(); }
	float GetFloat() { return IsText() ? GetTextFloat() : GetTypeBin< float >(); }
	double GetDouble() { return IsText() ? GetTextDouble() : GetTypeBin< double >(); }

	// The next word (text: after white space, up to white space; binary: up to the terminator), cut
	// to nMaxChars - 1 characters; true when it fit.
	bool GetString( char *pString, int nMaxChars );
	// Binary buffers: the terminated string at the get cursor, inside the block (valid until it changes).
	const char *GetStringFast();
	// Length with terminator of the word GetString reads next; 0 when nothing is left.
	int PeekStringLength();

	// ---------------------------------------------------------------------------------------------
	// Text reading

	bool GetLine( char *pLine, int nMaxChars );
	void SkipWhitespace();
	bool SkipLineComment();
	// Numbers (%d %i %x %u %f), characters (%c), words (%Ns, N the room without the terminator) and
	// literal characters; returns the number of values stored.
	int Scanf( const char *pFmt, ... ) __attribute__( ( format( scanf, 2, 3 ) ) );
	int VaScanf( const char *pFmt, va_list list ) __attribute__( ( format( scanf, 2, 0 ) ) );
	// Moves the get cursor past the next caseless occurrence of pToken.
	bool FindToken( const char *pToken );
	bool ExtractDelimitedToken( const char *pStartingDelim, const char *pEndingDelim, char *pString, int nMaxLen );
	int PeekWhitespaceEnd( int nOffset );
	bool PeekMatches( int nOffset, const char *pText, int nLen );
	const char *AsText() const
	{
		Assert( IsText() );
		return m_Memory.Base() ? reinterpret_cast< const char * >( m_Memory.Base() ) : "";
	}
	// Copies the text into outBuf converting between LF and CR LF line ends.
	bool ConvertLineEndings( CUtlBuffer &outBuf );

	// ---------------------------------------------------------------------------------------------
	// Delimited strings with escape sequences (text mode with a conversion; plain text or binary
	// operations otherwise).

	void PutDelimitedString( const CUtlCharConversion *pConv, const char *pString );
	void PutDelimitedChar( const CUtlCharConversion *pConv, char c );
	// nMaxChars is the room including the terminator and must be at least 1.
	void GetDelimitedString( const CUtlCharConversion *pConv, char *pString, int nMaxChars );
	char GetDelimitedChar( const CUtlCharConversion *pConv );
	int PeekDelimitedLength( const CUtlCharConversion *pConv, bool bActualSize = true );

protected:
	bool OnGetOverflow( int nSize ) { return ( this->*m_pfnGetOverflow )( nSize ); }
	bool OnPutOverflow( int nSize ) { return ( this->*m_pfnPutOverflow )( nSize ); }
	bool DefaultGetOverflow( int nSize );
	bool DefaultPutOverflow( int nSize );

private:
	bool ShouldSwap() const { return ( m_nFlags & ( BIG_ENDIAN_DATA | HOST_ORDER ) ) == BIG_ENDIAN_DATA; }

	template < typename T >
	static T SwapBytes( T value );

	template < typename T >
	void PutTypeBin( T value );
	template < typename T >
	T GetTypeBin();

	void ConvertExternalToOwned();
	// Data bytes from offset nPos that are in the block, at most nMax; never sets an error bit.
	int ReadableAt( int nPos, int nMax );
	void PutTabs();

	void PutTextChar( char c );
	void PutTextSigned( int64_t value );
	void PutTextUnsigned( uint64_t value );
	void PutTextDouble( double value );
	int32_t GetTextSigned();
	int32_t GetTextHex();
	uint32_t GetTextUnsigned();
	int64_t GetTextInt64();
	uint64_t GetTextUint64();
	float GetTextFloat();
	double GetTextDouble();
	void PutDelimitedCharInternal( const CUtlCharConversion *pConv, char c );
	char GetDelimitedCharInternal( const CUtlCharConversion *pConv );
	// Parses one number at the get cursor into pTarget; false when nothing could be converted.
	bool ScanNumber( int nKind, void *pTarget );
	template < typename T >
	T ScanWideNumber( int nKind );

	CUtlMemory< unsigned char > m_Memory;
	int m_Get;
	int m_Put;
	int m_nMaxPut;
	uint16_t m_nTabDepth;
	uint8_t m_nErrorFlags;
	uint8_t m_nFlags;
	UtlBufferOverflowFunc_t m_pfnGetOverflow;
	UtlBufferOverflowFunc_t m_pfnPutOverflow;
};

template < typename T >
inline T CUtlBuffer::SwapBytes( T value )
{
	static_assert( sizeof( T ) == 1 || sizeof( T ) == 2 || sizeof( T ) == 4 || sizeof( T ) == 8 );
	if constexpr ( sizeof( T ) == 1 )
	{
		return value;
	}
	else
	{
		// Floats swap as bit patterns, so every value (NaNs included) survives the round trip.
		using Bits = std::conditional_t< sizeof( T ) == 2, uint16_t, std::conditional_t< sizeof( T ) == 4, uint32_t, uint64_t > >;
		Bits bits;
		memcpy( &bits, &value, sizeof( bits ) );
		if constexpr ( sizeof( T ) == 2 )
			bits = __builtin_bswap16( bits );
		else if constexpr ( sizeof( T ) == 4 )
			bits = __builtin_bswap32( bits );
		else
			bits = __builtin_bswap64( bits );
		memcpy( &value, &bits, sizeof( bits ) );
		return value;
	}
}

template < typename T >
inline void CUtlBuffer::PutTypeBin( T value )
{
	if ( m_nErrorFlags & PUT_OVERFLOW_ERROR || m_nFlags & READONLY_DATA )
		return;
	const bool bFits = m_Put >= 0 && m_Memory.NumAllocated() - m_Put >= ( int )sizeof( T );
	if ( !bFits && !CheckPut( sizeof( T ) ) )
		return;
	if ( ShouldSwap() )
		value = SwapBytes( value );
	memcpy( m_Memory.Base() + m_Put, &value, sizeof( T ) );
	m_Put += sizeof( T );
	if ( m_nMaxPut < m_Put )
		CommitPut();
}

template < typename T >
inline T CUtlBuffer::GetTypeBin()
{
	const bool bReadable = !( m_nErrorFlags & GET_OVERFLOW_ERROR ) && m_Get >= 0 && ( long long )m_Get + ( long long )sizeof( T ) <= m_nMaxPut &&
						   ( long long )m_Get + ( long long )sizeof( T ) <= m_Memory.NumAllocated();
	if ( !bReadable && !CheckGet( sizeof( T ) ) )
		return 0;
	T value;
	memcpy( &value, m_Memory.Base() + m_Get, sizeof( T ) );
	m_Get += sizeof( T );
	return ShouldSwap() ? SwapBytes( value ) : value;
}

// ---------------------------------------------------------------------------------------------
// Escape conversions for delimited strings: an escape character, a delimiter, and a replacement
// text for each escaped character (byte values 0x00-0xFE; 0xFF is never escaped). The conversions
// hold pointers to constant texts and never change once built.
class CUtlCharConversion
{
public:
	struct ConversionArray_t
	{
		char m_nActualChar;
		const char *m_pReplacementString;
	};

	constexpr CUtlCharConversion( char nEscapeChar, const char *pDelimiter, int nCount, const ConversionArray_t *pArray );

	char GetEscapeChar() const { return m_nEscapeChar; }
	const char *GetDelimiter() const { return m_pDelimiter; }
	int GetDelimiterLength() const { return m_nDelimiterLength; }
	int GetMaxReplacementLength() const { return m_nMaxConversionLength; }
	const char *GetReplacementString( char c ) const { return ( unsigned char )c < k_nTableSize ? m_Replacements[ ( unsigned char )c ].m_pReplacementString : nullptr; }
	int GetReplacementLength( char c ) const { return ( unsigned char )c < k_nTableSize ? m_Replacements[ ( unsigned char )c ].m_nLength : 0; }

	// pString is the text after an escape character and *pLength the bytes available there. Returns
	// the character the sequence stands for and the bytes it used in *pLength; 0 and 0 when none.
	virtual char LookupEscape( const char *pString, int *pLength ) const;

protected:
	static constexpr int k_nTableSize = 255;

	struct ConversionInfo_t
	{
		int m_nLength = 0;
		const char *m_pReplacementString = nullptr;
	};

	char m_nEscapeChar;
	const char *m_pDelimiter;
	int m_nDelimiterLength;
	int m_nCount;
	int m_nMaxConversionLength;
	char m_pList[ k_nTableSize ] = {};
	ConversionInfo_t m_Replacements[ k_nTableSize ] = {};
};

constexpr CUtlCharConversion::CUtlCharConversion( char nEscapeChar, const char *pDelimiter, int nCount, const ConversionArray_t *pArray )
	: m_nEscapeChar( nEscapeChar ), m_pDelimiter( pDelimiter ), m_nDelimiterLength( pDelimiter ? ( int )std::char_traits< char >::length( pDelimiter ) : 0 ),
	  m_nCount( 0 ), m_nMaxConversionLength( 0 )
{
	for ( int i = 0; i < nCount; ++i )
	{
		const unsigned char c = ( unsigned char )pArray[ i ].m_nActualChar;
		AssertMsg( c < k_nTableSize && m_nCount < k_nTableSize, "CUtlCharConversion: 0x%02x cannot be escaped", c );
		if ( c >= k_nTableSize || m_nCount >= k_nTableSize )
			continue;
		m_pList[ m_nCount++ ] = ( char )c;

		ConversionInfo_t &info = m_Replacements[ c ];
		Assert( info.m_pReplacementString == 0 );
		info.m_pReplacementString = pArray[ i ].m_pReplacementString;
		info.m_nLength = info.m_pReplacementString ? ( int )std::char_traits< char >::length( info.m_pReplacementString ) : 0;
		if ( info.m_nLength > m_nMaxConversionLength )
			m_nMaxConversionLength = info.m_nLength;
	}
}

// The C-style escapes: backslash, double-quote delimiter, \n \t \v \b \r \f \a \\ \? \' \".
const CUtlCharConversion *GetCStringCharConversion();
// The same delimiter without escapes: nothing is escaped when writing, and 0x7F reads as 0.
const CUtlCharConversion *GetNoEscCharConversion();
