// The process-wide pool of key names behind every KeyValues tree: each distinct name (compared
// without regard to ASCII letter case; the first spelling is kept) is stored once in 32 KB pages and
// named by an HKeySymbol, page * 32768 + offset. Lookups take no lock and may run on any thread;
// adding a name takes the pool's writer lock. Names of at most 1022 characters, 32 MB in all.
// The same object keeps the conditional symbols of the KeyValues text reader and a node leak tracker.
#pragma once

#include <cstdint>

class CUtlString;
class CValidator;

typedef uint32_t HKeySymbol;
constexpr HKeySymbol INVALID_KEY_SYMBOL = 0;

class IKeyValuesSystem
{
public:
	// Keeps the largest size seen; 2^31 - 1 or more asserts "size < INT_MAX" and is still taken.
	virtual void RegisterKeyValuesSize( uint64_t size ) = 0;
	// 0 for a null or empty name, for an unknown name without bCreate, and for a name the pool refuses.
	virtual HKeySymbol GetSymbolForString( const char *name, bool bCreate = true ) = 0;
	// The pooled text, "" for 0 and for any value past the pool's end; never null.
	virtual const char *GetStringForSymbol( HKeySymbol symbol ) = 0;
	// Stores the address of the page table in *ppPoolOut, then GetSymbolForString( name, true ).
	virtual HKeySymbol GetSymbolForStringPublishPool( const char *name, void **ppPoolOut ) = 0;
	virtual void AddKeyValuesToLeakTrack( const void *pKeyValues, HKeySymbol nameSymbol ) = 0;
	virtual void RemoveKeyValuesFromLeakTrack( const void *pKeyValues ) = 0;
	// One leading '$' is skipped in both; an unset name evaluates false.
	virtual void SetConditionalSymbol( const char *name, bool value ) = 0;
	virtual bool EvaluateConditionalSymbol( const char *name ) = 0;
	// The pool statistics through SpewMsg, or appended to *pOut.
	virtual void PrintStatistics() = 0;
	virtual void PrintStatistics( CUtlString *pOut ) = 0;
	// The last min( count, 4096 ) names added, oldest first, through SpewMsg.
	virtual void DumpRecentKeys( uint32_t count ) = 0;
	virtual ~IKeyValuesSystem() = default;
};

// Built on first use (thread-safe) and destroyed at process exit; never null.
IKeyValuesSystem *KeyValuesSystem();

// Validation walk of the process-wide pool under the name "KeyValuesSystem()".
void ValidateKeyValuesSystem( CValidator &validator );
