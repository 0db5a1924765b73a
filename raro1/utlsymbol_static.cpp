// The locked symbol table and the process-wide table behind CUtlSymbol.
#include "raro1/utlsymbol.h"

#include <cstdlib>
#include <mutex>
#include <new>

#include "zuza0/dbg.h"

namespace
{
bool s_bAllowStaticSymbolTable = true;
CUtlSymbolTableMT *s_pSymbolTable = nullptr;
// Guards building and destroying the process-wide table, so two threads that use it first build
// one table between them. Constant-initialised, so usable from any static initialiser.
std::mutex s_CreateMutex;

void DestroyStaticTable()
{
	std::lock_guard< std::mutex > lock( s_CreateMutex );
	if ( s_pSymbolTable )
	{
		s_pSymbolTable->~CUtlSymbolTableMT();
		free( s_pSymbolTable );
		s_pSymbolTable = nullptr;
	}
}

[[maybe_unused]] const int s_nAtExitRegistered = atexit( DestroyStaticTable );
} // namespace

CUtlSymbolTable::Symbol_t CUtlSymbolTableMT::Find( const char *pString )
{
	m_Mutex.Lock();
	const CUtlSymbolTable::Symbol_t id = m_Table.Find( pString );
	m_Mutex.Unlock();
	return id;
}

CUtlSymbolTable::Symbol_t CUtlSymbolTableMT::AddString( const char *pString )
{
	m_Mutex.Lock();
	const CUtlSymbolTable::Symbol_t id = m_Table.AddString( pString );
	m_Mutex.Unlock();
	return id;
}

const char *CUtlSymbolTableMT::String( CUtlSymbolTable::Symbol_t id )
{
	m_Mutex.Lock();
	const char *pch = m_Table.String( id );
	m_Mutex.Unlock();
	return pch;
}

CUtlSymbolTableMT *UtlSymbol_GetStaticTable()
{
	std::lock_guard< std::mutex > lock( s_CreateMutex );
	if ( !s_pSymbolTable )
	{
		Assert( s_bAllowStaticSymbolTable );
		// From the standard heap: the table lives until the exit handler, past the allocator's users.
		void *pMemory = malloc( sizeof( CUtlSymbolTableMT ) );
		AssertFatalMsg( pMemory, "***** OUT OF MEMORY! attempted allocation size: %zu ****", sizeof( CUtlSymbolTableMT ) );
		s_pSymbolTable = new ( pMemory ) CUtlSymbolTableMT( 0, 32, false, 256 );
	}
	return s_pSymbolTable;
}

CUtlSymbol::CUtlSymbol( const char *pString ) : CBaseUtlSymbol( UtlSymbol_GetStaticTable()->AddString( pString ) )
{
}

const char *CUtlSymbol::String() const
{
	return UtlSymbol_GetStaticTable()->String( *this );
}
