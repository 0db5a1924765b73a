// CUtlString: the plain owned string, one exact-size block from the global allocator (null and empty
// are the same value, and every growth reallocates). CUtlStringBuilder: the string under construction,
// 23 characters inline, longer text in a heap block with slack; a capacity it cannot grant puts it into
// an error state instead of failing. Composed text moves from a builder to a string without a copy.
// Neither class is thread-safe; misuse is reported by non-fatal assertions and the call goes on.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "strata/strtools.h"
#include "zuza0/dbg.h"
#include "zuza0/memalloc.h"

class CUtlStringBuilder;

class CUtlString
{
public:
	// The largest block, terminator included. Longer texts are reported and stored all the same.
	static constexpr size_t k_cchMaxString = 0x7fff0000;

	CUtlString() : m_pchString( nullptr ) {}
	CUtlString( const char *pchString ) : m_pchString( nullptr ) { SetValue( pchString ); }
	// A block of nSize bytes holding an empty string (none for 0).
	explicit CUtlString( size_t nSize );
	CUtlString( const CUtlString &other ) : m_pchString( nullptr ) { SetValue( other.m_pchString ); }
	CUtlString( CUtlString &&other ) noexcept : m_pchString( other.m_pchString ) { other.m_pchString = nullptr; }
	// Takes over the builder's text without copying; an empty builder gives a one-byte empty block,
	// a builder in its error state a null string. The builder is left empty.
	CUtlString( CUtlStringBuilder &&builder );
	~CUtlString() { FreeBlock( m_pchString ); }

	CUtlString &operator=( const char *pchString )
	{
		SetValue( pchString );
		return *this;
	}
	CUtlString &operator=( const CUtlString &other )
	{
		SetValue( other.m_pchString );
		return *this;
	}
	CUtlString &operator=( CUtlString &&other ) noexcept
	{
		Swap( other );
		return *this;
	}
	CUtlString &operator=( CUtlStringBuilder &&builder );

	const char *Get() const { return m_pchString ? m_pchString : ""; }
	operator const char *() const { return Get(); }
	// The block itself, null for a null string.
	char *Access() { return m_pchString; }
	size_t Length() const { return m_pchString ? strlen( m_pchString ) : 0; }
	bool IsEmpty() const { return !m_pchString || !m_pchString[ 0 ]; }

	bool operator==( const char *pchOther ) const { return strcmp( Get(), pchOther ? pchOther : "" ) == 0; }
	bool operator==( const CUtlString &other ) const { return strcmp( Get(), other.Get() ) == 0; }
	bool operator!=( const char *pchOther ) const { return !( *this == pchOther ); }
	bool operator!=( const CUtlString &other ) const { return !( *this == other ); }
	bool operator<( const CUtlString &other ) const { return strcmp( Get(), other.Get() ) < 0; }

	CUtlString &operator+=( const char *pchText )
	{
		if ( pchText )
			Append( pchText, strlen( pchText ) );
		return *this;
	}
	CUtlString &operator+=( const CUtlString &other ) { return *this += other.Get(); }
	CUtlString &operator+=( char ch ) { return Append( &ch, 1 ), *this; }
	CUtlString operator+( const char *pchText ) const
	{
		CUtlString result( *this );
		result += pchText;
		return result;
	}

	void SetValue( const char *pchString );
	// Exactly the first n characters of pchText; n = 0 makes the string null.
	void SetDirect( const char *pchText, size_t n );
	void Append( const char *pchText, size_t n );
	void Clear() { SetValue( nullptr ); }
	void Swap( CUtlString &other ) noexcept
	{
		char *pch = m_pchString;
		m_pchString = other.m_pchString;
		other.m_pchString = pch;
	}
	void SwapWithBuilder( CUtlStringBuilder &builder );

	// Return the formatted length; negative when formatting failed (the string is then unchanged).
	int Format( const char *pchFormat, ... ) Q_PRINTF_FORMAT( 2, 3 );
	int VFormat( const char *pchFormat, va_list args ) Q_PRINTF_FORMAT( 2, 0 );
	int AppendFormat( const char *pchFormat, ... ) Q_PRINTF_FORMAT( 2, 3 );
	int VAppendFormat( const char *pchFormat, va_list args ) Q_PRINTF_FORMAT( 2, 0 );
	static CUtlString FromFormat( const char *pchFormat, ... ) Q_PRINTF_FORMAT( 1, 2 );

	// Every non-overlapping occurrence, left to right; a null replacement is empty. Returns the count.
	size_t Replace( const char *pchTarget, const char *pchReplacement );
	size_t ReplaceCaseless( const char *pchTarget, const char *pchReplacement );

	int Find( const char *pchSubstring ) const { return Q_StrFind( Get(), pchSubstring ); }
	bool BStartsWith( const char *pchPrefix ) const { return Q_AfterPrefix( Get(), pchPrefix ) != nullptr; }
	bool BStartsWithCaseless( const char *pchPrefix ) const { return Q_AfterPrefixCaseless( Get(), pchPrefix ) != nullptr; }
	bool BEndsWith( const char *pchSuffix ) const { return Q_SuffixStart( Get(), pchSuffix ) != nullptr; }
	bool BEndsWithCaseless( const char *pchSuffix ) const { return Q_SuffixStartCaseless( Get(), pchSuffix ) != nullptr; }
	bool BEqualsCaseless( const char *pchOther ) const { return Q_strnicmp( Get(), pchOther, 0x7fffffff ) == 0; }

	// Trims in place and returns the new length; the block is kept even when it becomes empty.
	size_t Trim();
	size_t TrimSpaces();
	size_t TrimTrailingWhitespace();
	// Deletes every isspace byte; returns how many.
	size_t RemoveWhitespace();

	void AppendHex( const uint8_t *pubData, size_t cubData, bool bLowercase = true );
	// Cuts the text after at most nMaxChars UTF-8 sequences and nMaxBytes bytes, never inside a
	// sequence; false for a null string or an invalid sequence (the text is cut before it).
	bool TruncateUTF8( size_t nMaxChars, size_t nMaxBytes );

	static void ReportLengthOverflow();

private:
	friend class CUtlStringBuilder;

	size_t ReplaceInternal( const char *pchTarget, const char *pchReplacement, const char *( *pfnSearch )( const char *, const char * ) );

	static char *AllocBlock( size_t nBytes, const char *pchFile, int nLine )
	{
		if ( nBytes > k_cchMaxString )
			ReportLengthOverflow();
		return static_cast< char * >( g_pMemAllocKestrel()->Alloc( nBytes, pchFile, nLine, 0, false ) );
	}
	static void FreeBlock( char *pch )
	{
		if ( pch )
			g_pMemAllocKestrel()->Free( pch, "public/raro1/utlstring", __LINE__ );
	}

	char *m_pchString;
};

class CUtlStringBuilder
{
public:
	// The largest capacity that may be requested.
	static constexpr size_t k_nMaxStringSize = 0x7fffffff;

	CUtlStringBuilder() { m_data.SetEmptyInline(); }
	explicit CUtlStringBuilder( const char *pchFormat, ... ) Q_PRINTF_FORMAT( 2, 3 );
	~CUtlStringBuilder() { m_data.FreeHeap(); }

	CUtlStringBuilder( const CUtlStringBuilder & ) = delete;
	CUtlStringBuilder &operator=( const CUtlStringBuilder & ) = delete;

	size_t Length() const { return m_data.Length(); }
	const char *Get() const { return m_data.Get(); }
	operator const char *() const { return Get(); }
	bool IsEmpty() const { return Length() == 0; }
	bool HasError() const { return m_data.HasError(); }
	size_t Capacity() const { return m_data.Capacity(); }
	char *GetWritable();

	// Makes the buffer hold nChars characters (terminated) and returns it, null in the error state.
	// With bCopyOld the first min(old length, nChars) characters survive. A minimum capacity above
	// nChars reserves exactly that much when the buffer has to grow.
	char *PrepareBuffer( size_t nChars, bool bCopyOld = false ) { return PrepareBuffer( nChars, bCopyOld, nChars ); }
	char *PrepareBuffer( size_t nChars, bool bCopyOld, size_t nMinCapacity )
	{
		if ( m_data.HasError() )
			return nullptr;
		char *pszString = nullptr;
		if ( nMinCapacity <= m_data.Capacity() && m_data.TrySetLength( nChars ) )
			pszString = m_data.Access();
		else
			pszString = InternalPrepareBuffer( nChars, bCopyOld, nMinCapacity );
		Assert( !pszString || pszString[ nChars ] == '\0' );
		return pszString;
	}

	void SetValue( const char *pchText );
	void Append( const char *pchText ) { Append( pchText, pchText ? strlen( pchText ) : 0 ); }
	void Append( const char *pchText, size_t n );
	void AppendChar( char ch ) { Append( &ch, 1 ); }
	CUtlStringBuilder &operator+=( const char *pchText ) { return Append( pchText ), *this; }
	CUtlStringBuilder &operator+=( char ch ) { return AppendChar( ch ), *this; }
	bool operator==( const char *pchOther ) const { return strcmp( Get(), pchOther ? pchOther : "" ) == 0; }
	bool operator!=( const char *pchOther ) const { return !( *this == pchOther ); }
	// Empties the builder and frees a heap block (not in the error state).
	void Clear() { SetLengthInPlace( 0 ); }

	// Return the resulting length; 0 without change in the error state.
	size_t Format( const char *pchFormat, ... ) Q_PRINTF_FORMAT( 2, 3 );
	size_t VFormat( const char *pchFormat, va_list args ) Q_PRINTF_FORMAT( 2, 0 );
	size_t AppendFormat( const char *pchFormat, ... ) Q_PRINTF_FORMAT( 2, 3 );
	size_t VAppendFormat( const char *pchFormat, va_list args ) Q_PRINTF_FORMAT( 2, 0 );
	void AppendHex( const uint8_t *pubData, size_t cubData, bool bLowercase = true );

	void Truncate( size_t nChars );
	bool SetLengthInPlace( size_t nChars );
	size_t ReplaceChar( char chFrom, char chTo );
	size_t RemoveChar( char ch );
	size_t RemoveWhitespace();
	size_t Trim();
	size_t TrimTrailingWhitespace();
	size_t Replace( const char *pchTarget, const char *pchReplacement );
	size_t ReplaceCaseless( const char *pchTarget, const char *pchReplacement );

	int Find( const char *pchSubstring ) const { return Q_StrFind( Get(), pchSubstring ); }
	bool BStartsWith( const char *pchPrefix ) const { return Q_AfterPrefix( Get(), pchPrefix ) != nullptr; }
	bool BStartsWithCaseless( const char *pchPrefix ) const { return Q_AfterPrefixCaseless( Get(), pchPrefix ) != nullptr; }
	bool BEndsWith( const char *pchSuffix ) const { return Q_SuffixStart( Get(), pchSuffix ) != nullptr; }
	bool BEndsWithCaseless( const char *pchSuffix ) const { return Q_SuffixStartCaseless( Get(), pchSuffix ) != nullptr; }
	bool BEqualsCaseless( const char *pchOther ) const { return Q_strnicmp( Get(), pchOther, 0x7fffffff ) == 0; }

	void Swap( CUtlStringBuilder &other ) { m_data.Swap( other.m_data ); }
	CUtlString DetachToUtlString();
	void SwapWithUtlString( CUtlString &str );
	// The raw block (free it through the global allocator); null and 0, 0 in the error state.
	char *DetachBuffer( size_t *pnLen, size_t *pnCapacity );
	// Takes a block of the global allocator holding at least nLen + 1 bytes.
	void AdoptBuffer( char *pchBuffer, size_t nLen );

	void SetError( bool bAssert );
	void ClearError();

	// 24 bytes; byte 23 tells the forms apart. Inline (bit 7 clear): bytes 0-22 hold the text and
	// byte 23 holds 23 minus the length, so a 23-character text ends in byte 23 = 0. Heap (bit 7 set):
	// bytes 0-7 the block, 8-11 the length, 12-15 the capacity; bit 6 of byte 23 is the error flag.
	struct Data
	{
		bool IsHeap() const { return m_rgb[ 23 ] & k_nHeapFlag; }
		bool HasError() const { return ( m_rgb[ 23 ] & ( k_nHeapFlag | k_nErrorFlag ) ) == ( k_nHeapFlag | k_nErrorFlag ); }
		size_t Length() const { return IsHeap() ? HeapLength() : k_nInlineChars - m_rgb[ 23 ]; }
		size_t Capacity() const { return IsHeap() ? HeapCapacity() : k_nInlineChars; }
		const char *Get() const
		{
			if ( !IsHeap() )
				return reinterpret_cast< const char * >( m_rgb );
			const char *pch = HeapPointer();
			return pch ? pch : "";
		}
		char *Access() { return IsHeap() ? HeapPointer() : reinterpret_cast< char * >( m_rgb ); }

		// Sets the length (and terminator) when the present storage holds it.
		bool TrySetLength( size_t nChars );
		// True at once for the heap form; false after an allocation failure (then the error state).
		bool MoveToHeap();

		char *HeapPointer() const
		{
			char *pch;
			memcpy( &pch, m_rgb, sizeof( pch ) );
			return pch;
		}
		uint32_t HeapLength() const
		{
			uint32_t n;
			memcpy( &n, m_rgb + 8, 4 );
			return n;
		}
		uint32_t HeapCapacity() const
		{
			uint32_t n;
			memcpy( &n, m_rgb + 12, 4 );
			return n;
		}
		void SetHeapLength( size_t nChars )
		{
			const uint32_t n = ( uint32_t )nChars;
			memcpy( m_rgb + 8, &n, 4 );
		}
		void SetHeap( char *pch, size_t nLength, size_t nCapacity, uint8_t nFlags = k_nHeapFlag )
		{
			memcpy( m_rgb, &pch, sizeof( pch ) );
			SetHeapLength( nLength );
			const uint32_t nCap = ( uint32_t )nCapacity;
			memcpy( m_rgb + 12, &nCap, 4 );
			m_rgb[ 23 ] = nFlags;
		}
		void SetInlineLength( size_t nChars )
		{
			m_rgb[ 23 ] = ( uint8_t )( k_nInlineChars - nChars );
			m_rgb[ nChars ] = '\0';
		}
		void SetEmptyInline() { SetInlineLength( 0 ); }
		// Frees a heap block (also in the error state) and leaves the builder empty and inline.
		void FreeHeap();
		void Swap( Data &other )
		{
			uint8_t rgb[ sizeof( m_rgb ) ];
			memcpy( rgb, m_rgb, sizeof( rgb ) );
			memcpy( m_rgb, other.m_rgb, sizeof( rgb ) );
			memcpy( other.m_rgb, rgb, sizeof( rgb ) );
		}

		static constexpr size_t k_nInlineChars = 23;
		static constexpr uint8_t k_nHeapFlag = 0x80;
		static constexpr uint8_t k_nErrorFlag = 0x40;

		alignas( 8 ) uint8_t m_rgb[ 24 ] = {};
	};
	static_assert( sizeof( Data ) == 24 && sizeof( char * ) == 8, "the builder's layout assumes 64-bit pointers" );

	// The raw 24 bytes, for tests of the layout.
	const Data &GetDataForTesting() const { return m_data; }

private:
	friend class CUtlString;

	char *InternalPrepareBuffer( size_t nChars, bool bCopyOld, size_t nMinCapacity );
	// Formats over the text from nOffset on (0: the whole text, the length: an append); the new length.
	size_t VFormatAt( size_t nOffset, const char *pchFormat, va_list args ) Q_PRINTF_FORMAT( 3, 0 );
	size_t ReplaceInternal( const char *pchTarget, const char *pchReplacement, const char *( *pfnSearch )( const char *, const char * ) );
	// Sets a length that is known to fit; an empty result frees a heap block.
	void SetLengthShrinking( size_t nChars );

	Data m_data;
};
