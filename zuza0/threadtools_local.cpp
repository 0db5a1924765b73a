// Creation and use of pthread keys for thread-local slots.
#include "zuza0/threadtools_local.h"

#include <atomic>
#include <cstring>

#include "zuza0/dbg.h"
#include "zuza0/threadtools_id.h"

namespace
{
// Each misuse is reported once per process, whichever slot hits it: the assertion handler itself
// reads a slot, so a report per call could recurse without end.
std::atomic< bool > s_bReportedBadGet{ false };
std::atomic< bool > s_bReportedBadSet{ false };
std::atomic< bool > s_bReportedSetFailed{ false };
} // namespace

CThreadLocalBase::CThreadLocalBase()
{
	pthread_key_t key;
	int nError = pthread_key_create( &key, nullptr );
	// Key 0 would read as invalid: keep it allocated and take the next one.
	if ( nError == 0 && key == 0 )
		nError = pthread_key_create( &key, nullptr );
	if ( nError != 0 )
	{
		SpewMsg( "tid(%u) pthread_key_create failed: %s\n", ThreadGetCurrentId(), strerror( nError ) );
		return;
	}
	m_nKey = static_cast< int32_t >( key );
}

CThreadLocalBase::~CThreadLocalBase()
{
	if ( IsValid() )
		pthread_key_delete( static_cast< pthread_key_t >( m_nKey ) );
}

void *CThreadLocalBase::GetInvalid()
{
	if ( !s_bReportedBadGet.exchange( true ) )
		AssertMsg( false, "Bad thread local: Get\n" );
	return nullptr;
}

void CThreadLocalBase::Set( void *pValue )
{
	if ( !IsValid() )
	{
		if ( !s_bReportedBadSet.exchange( true ) )
			AssertMsg( false, "Bad thread local: Set\n" );
		return;
	}
	if ( pthread_setspecific( static_cast< pthread_key_t >( m_nKey ), pValue ) != 0 && !s_bReportedSetFailed.exchange( true ) )
		AssertMsg( false, "Failed to set thread local value" );
}
