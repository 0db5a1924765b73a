// Process-wide named 64-bit counters that any unit registers once and bumps cheaply, for tools to read.
// A counter changes atomically (full barrier) from any thread. The list of names takes no lock:
// registration and release happen during static initialisation and destruction, on one thread.
#pragma once

#include <atomic>
#include <cstdint>

class CValidator;

// One name and its counter. Nodes are never moved; the newest registration heads the list.
struct DebugStatNode_t
{
	char *m_pszName; // a copy of the name from the global allocator
	std::atomic< int64_t > m_nCounter;
	std::atomic< int32_t > m_nRefCount; // registrations not yet released
	DebugStatNode_t *m_pNext;
};

class IDebugStatsSystem
{
public:
	// The counter of the name (exact bytes, case-sensitive), made at 0 when new; counts a registration.
	virtual std::atomic< int64_t > *AddStat( const char *pszName ) = 0;
	// Counts a release of the node owning the counter; false when no node owns it. Nodes stay listed.
	virtual bool ReleaseStat( const std::atomic< int64_t > *pCounter ) = 0;
	virtual DebugStatNode_t *GetFirstStat() = 0;
	virtual DebugStatNode_t *FindStat( const char *pszName ) = 0;
	// Frees the nodes no registration holds; the others stay allocated for their holders.
	virtual ~IDebugStatsSystem() = default;
};

// Built on first use (thread-safe) and destroyed at process exit; never null.
IDebugStatsSystem *DebugStatsSystem();

// Validation walk of the process-wide counters: every node and its name.
void ValidateDebugStatsSystem( CValidator &validator );

// A unit's handle of one counter: registers the name when built, releases it when destroyed.
class CDebugStatCounter
{
public:
	explicit CDebugStatCounter( const char *pszName ) : m_pCounter( DebugStatsSystem()->AddStat( pszName ) ) {}
	~CDebugStatCounter() { DebugStatsSystem()->ReleaseStat( m_pCounter ); }
	CDebugStatCounter( const CDebugStatCounter & ) = delete;
	CDebugStatCounter &operator=( const CDebugStatCounter & ) = delete;

	void Add( int64_t n ) { m_pCounter->fetch_add( n ); }
	void Subtract( int64_t n ) { m_pCounter->fetch_add( -n ); }
	void Increment() { m_pCounter->fetch_add( 1 ); }
	void Decrement() { m_pCounter->fetch_add( -1 ); }
	// Returns the previous value.
	int64_t Set( int64_t nValue ) { return m_pCounter->exchange( nValue ); }

private:
	std::atomic< int64_t > *m_pCounter;
};
