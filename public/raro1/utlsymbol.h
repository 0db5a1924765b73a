// Symbol tables: each distinct string is stored once, in append-only pools of 2048 bytes or more,
// and named by a small integer symbol (the index of its node in a tree ordered by text), valid for
// the table's life. Comparing symbols replaces comparing strings. A plain table is not thread-safe;
// CUtlSymbolTableMT, the process-wide table behind CUtlSymbol and the file-name table lock every
// operation. The 16-bit tables hold at most 65,535 strings (more ends the process).
#pragma once

#include <cstddef>
#include <cstdint>

#include "raro1/utlrbtree.h"
#include "raro1/utlvector.h"
#include "zuza0/threadtools_mutex.h"

template < class I >
class CBaseUtlSymbol
{
public:
	static constexpr I k_InvalidId = ( I )-1;

	CBaseUtlSymbol() : m_Id( k_InvalidId ) {}
	CBaseUtlSymbol( I id ) : m_Id( id ) {}

	bool IsValid() const { return m_Id != k_InvalidId; }
	operator I() const { return m_Id; }
	bool operator==( const CBaseUtlSymbol &other ) const { return m_Id == other.m_Id; }

protected:
	I m_Id;
};

// I: unsigned short (the system's tables) or int (the metrics code's); the tree's indices and the
// pool number and offset take that width.
template < class I >
class CBaseUtlSymbolTable
{
public:
	typedef CBaseUtlSymbol< I > Symbol_t;

	// Both users in the system pass ( 0, 32, flag, 256 ).
	CBaseUtlSymbolTable( int growSize, int initSize, bool caseInsensitive, int initPoolCapacity );
	~CBaseUtlSymbolTable();
	CBaseUtlSymbolTable( const CBaseUtlSymbolTable & ) = delete;
	CBaseUtlSymbolTable &operator=( const CBaseUtlSymbolTable & ) = delete;

	// The invalid symbol when the string is absent or null.
	Symbol_t Find( const char *pString ) const;
	// Adds the string when absent; the invalid symbol for null. A caseless table keeps the spelling
	// it saw first.
	Symbol_t AddString( const char *pString );
	// "" for the invalid symbol and for any symbol that names no string.
	const char *String( Symbol_t id ) const;

	int PoolCountForTesting() const { return m_StringPools.Count(); }
	int PoolSizeForTesting( int iPool ) const { return m_StringPools[ iPool ]->m_TotalLen; }
	int PoolSpaceUsedForTesting( int iPool ) const { return m_StringPools[ iPool ]->m_SpaceUsed; }

	// Reports the table, its pool list and pools and its tree to a validation walk (any type with
	// Push, ClaimMemory, Pop).
	template < class TValidator >
	void Validate( TValidator &validator, const char *pchName ) const;

private:
	// Where a string lives. { -1, -1 } stands for the current search string during a lookup.
	struct CStringPoolIndex
	{
		I m_iPool;
		I m_iOffset;
	};

	struct StringPool_t
	{
		int m_TotalLen;
		int m_SpaceUsed;
		char m_Data[ 1 ]; // m_TotalLen bytes follow from here
	};

	class CLess
	{
	public:
		bool operator()( const CStringPoolIndex &lhs, const CStringPoolIndex &rhs ) const;
		const CBaseUtlSymbolTable *m_pTable = nullptr;
	};

	class CTree : public CUtlRBTree< CStringPoolIndex, I, CLess >
	{
	public:
		CTree( int growSize, int initSize ) : CUtlRBTree< CStringPoolIndex, I, CLess >( growSize, initSize ) {}
		// The comparator resolves indices through its table.
		void BindTable( const CBaseUtlSymbolTable *pTable ) { const_cast< CLess & >( this->LessFunc() ).m_pTable = pTable; }
		const void *NodeBlock() const { return this->m_pElements; }
	};

	static char *PoolData( StringPool_t *pPool ) { return reinterpret_cast< char * >( pPool ) + offsetof( StringPool_t, m_Data ); }
	static const char *PoolData( const StringPool_t *pPool ) { return reinterpret_cast< const char * >( pPool ) + offsetof( StringPool_t, m_Data ); }
	const char *StringForIndex( const CStringPoolIndex &index ) const;

	CTree m_Lookup;
	bool m_bInsensitive;
	mutable const char *m_pUserSearchString;
	CUtlVector< StringPool_t * > m_StringPools;
};

template < class I >
template < class TValidator >
void CBaseUtlSymbolTable< I >::Validate( TValidator &validator, const char *pchName ) const
{
	validator.Push( "CUtlSymbolTable", this, pchName );

	validator.Push( "CUtlVector", &m_StringPools, "m_StringPools" );
	validator.Push( "CUtlMemory", &m_StringPools, "m_Memory" );
	if ( m_StringPools.Base() )
		validator.ClaimMemory( m_StringPools.Base() );
	validator.Pop();
	validator.Pop();
	for ( const StringPool_t *pPool : m_StringPools )
		validator.ClaimMemory( pPool );

	validator.Push( "CUtlRBTree", &m_Lookup, "m_Lookup" );
	validator.Push( "CUtlMemory", &m_Lookup, "m_Elements" );
	if ( m_Lookup.NodeBlock() )
		validator.ClaimMemory( m_Lookup.NodeBlock() );
	validator.Pop();
	validator.Pop();

	validator.Pop();
}

extern template class CBaseUtlSymbolTable< unsigned short >;
extern template class CBaseUtlSymbolTable< int >;

typedef CBaseUtlSymbolTable< unsigned short > CUtlSymbolTable;
typedef CBaseUtlSymbolTable< int > CMetricsSymbolTable;
typedef CBaseUtlSymbol< int > CMetricsSymbol;

// A table whose every operation holds its mutex. Texts stay valid after the lock is dropped because
// pools never move or shrink.
class CUtlSymbolTableMT
{
public:
	CUtlSymbolTableMT( int growSize, int initSize, bool caseInsensitive, int initPoolCapacity )
		: m_Table( growSize, initSize, caseInsensitive, initPoolCapacity )
	{
	}

	CUtlSymbolTable::Symbol_t Find( const char *pString );
	CUtlSymbolTable::Symbol_t AddString( const char *pString );
	const char *String( CUtlSymbolTable::Symbol_t id );

	template < class TValidator >
	void Validate( TValidator &validator, const char *pchName )
	{
		m_Mutex.Lock();
		m_Table.Validate( validator, pchName );
		m_Mutex.Unlock();
	}

private:
	CUtlSymbolTable m_Table;
	CThreadMutex m_Mutex;
};

// The process-wide table of the plain symbol type: built on first use (case-sensitive) and
// destroyed at process exit.
CUtlSymbolTableMT *UtlSymbol_GetStaticTable();

// A symbol of the process-wide table.
class CUtlSymbol : public CBaseUtlSymbol< unsigned short >
{
public:
	CUtlSymbol() = default;
	CUtlSymbol( unsigned short id ) : CBaseUtlSymbol( id ) {}
	// Adds the string to the process-wide table.
	explicit CUtlSymbol( const char *pString );

	const char *String() const;
};

// A path stored as two symbols of a locked table: its lower-cased directory part (with the final
// '/') in the low 16 bits and its file part in the high 16 bits; 0 is no name.
typedef uint32_t UtlFileNameHandle_t;

class CUtlFileNameTable
{
public:
	CUtlFileNameTable();

	// Backslashes count as '/' and letters are lower-cased through the C library's locale, so
	// spellings that differ only in those share a handle. 0 for a null or empty name.
	UtlFileNameHandle_t FindOrAdd( const char *pFileName );
	// 0 when either part is unknown.
	UtlFileNameHandle_t Find( const char *pFileName );
	// The stored path, cut to fit the buffer; always true.
	bool GetText( UtlFileNameHandle_t handle, char *pchBuf, int cchBuf );

private:
	CUtlSymbolTableMT m_Strings;
};
