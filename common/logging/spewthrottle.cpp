// The spew-throttle table and its settings.
#include "common/logging/spewthrottle.h"

#include <cstring>

#include "raro1/convar.h"
#include "raro1/murmurhash3.h"
#include "zuza0/platform.h"
#include "zuza0/validator.h"

// The settings of the throttle decision. "@bEnableSpewThrottle" lives with the logger's lifecycle.
ConVar spew_throttle_period_ms( "@nSpewThrottlePeriodMs", "1000", 4 );
ConVar spew_throttle_trigger_threshold( "@nSpewThrottleTriggerThreshold", "10", 4 );
ConVar spew_throttle_resume_threshold( "@nSpewThrottleResumeThreshold", "3", 4 );
ConVar spew_throttle_unconditional_trigger_count( "@nSpewThrottleUnconditionalTriggerCount", "50", 4 );
ConVar spew_throttle_unconditional_resume_ms( "@nSpewThrottleUnconditionalResumeMs", "5000", 4 );
ConVar spew_throttle_nag_frequency_ms( "@nSpewThrottleNagFrequencyMs", "5000", 4 );

// A null file equals only another null file, never an empty string. The cheap line comparison
// comes first, and the text is compared only when the pointers differ.
bool CMsgSpewThrottle::SpewLocationEquals::operator()( const SpewLocation_t &lhs, const SpewLocation_t &rhs ) const
{
	if ( lhs.m_nLine != rhs.m_nLine )
		return false;
	return lhs.m_pchFile == rhs.m_pchFile || ( lhs.m_pchFile && rhs.m_pchFile && strcmp( lhs.m_pchFile, rhs.m_pchFile ) == 0 );
}

// Hashes the text and not the pointer, because keys that compare equal by text must land in the
// same bucket. Null hashes like the empty string, which is allowed although the two compare
// unequal.
uint32_t CMsgSpewThrottle::SpewLocationHashFunctor::operator()( const SpewLocation_t &key ) const
{
	const char *pchFile = key.m_pchFile ? key.m_pchFile : "";
	return MurmurHash3_32( pchFile, strlen( pchFile ), 1047, false ) + static_cast< uint32_t >( key.m_nLine );
}

CMsgSpewThrottle::~CMsgSpewThrottle()
{
	// Entries go first because their keys point at the names freed below. While the names are
	// being freed, the name table is only walked by index, since a lookup could read a freed key.
	m_SpewThrottle.Purge();
	for ( int i : m_Filenames )
		delete[] m_Filenames.Key( i );
	m_Filenames.Purge();
}

CMsgSpewThrottle::SpewThrottleEntry_t *CMsgSpewThrottle::FindOrCreateEntry( const char *pchFile, int32_t nLine )
{
	// Null is stored as the empty string, so calls without a file share one entry per line number.
	if ( !pchFile )
		pchFile = "";
	if ( m_SpewThrottle.Count() > 0 )
	{
		const int iEntry = m_SpewThrottle.Find( SpewLocation_t{ pchFile, nLine } );
		if ( iEntry != m_SpewThrottle.InvalidIndex() )
			return &m_SpewThrottle.Element( iEntry );
	}

	// The file may already be known from another line, or from before a Reset, and its copy is
	// then reused.
	const char *pchInterned = FindInternedFilename( pchFile );
	if ( !pchInterned )
	{
		const size_t cub = strlen( pchFile ) + 1;
		char *pchCopy = new char[ cub ];
		memcpy( pchCopy, pchFile, cub );
		// From here the name table owns the copy, and the destructor frees it.
		m_Filenames.InsertOrReplace( pchCopy, 0 );
		pchInterned = pchCopy;
	}

	const SpewThrottleEntry_t entry = { 0, Plat_MSTime(), 0, 0, false };
	// The key must hold the interned copy, as the caller's string may change or go away after the
	// call.
	const int iEntry = m_SpewThrottle.InsertOrReplace( SpewLocation_t{ pchInterned, nLine }, entry ).m_iNode;
	return &m_SpewThrottle.Element( iEntry );
}

const char *CMsgSpewThrottle::FindInternedFilename( const char *pchFile ) const
{
	// Null maps to the empty string just as in FindOrCreateEntry. The lock is not taken here.
	const int iName = m_Filenames.Find( pchFile ? pchFile : "" );
	return iName == m_Filenames.InvalidIndex() ? nullptr : m_Filenames.Key( iName );
}

void CMsgSpewThrottle::Reset()
{
	// The mutex is recursive, so a thread that already holds Lock() can call this.
	m_lock.Lock();
	if ( m_SpewThrottle.Count() > 0 )
	{
		// Removing node by node keeps the bucket table and the node block for reuse. Entries hold
		// only plain values and pointers to names the other table owns.
		for ( int i = 0; m_SpewThrottle.Count() > 0; ++i )
		{
			// Indices may have gaps, so the loop ends when the count reaches zero and not at a
			// computed last index.
			if ( m_SpewThrottle.IsValidIndex( i ) )
				m_SpewThrottle.RemoveAt( i );
		}
	}
	m_lock.Unlock();
}

void CMsgSpewThrottle::Validate( CValidator &validator, const char *pchName ) const
{
	validator.Push( "CMsgSpewThrottle", this, pchName );
	m_SpewThrottle.Validate( validator, "m_SpewThrottle" );
	m_Filenames.Validate( validator, "m_Filenames" );
	// The map's own validation does not account for the heap strings behind its keys, so they are
	// claimed here, under this object's name.
	for ( int i : m_Filenames )
		validator.ClaimArrayMemory( m_Filenames.Key( i ), true );
	validator.Pop();
}
