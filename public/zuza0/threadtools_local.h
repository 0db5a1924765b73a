// Thread-local slot: one pthread key holding a pointer-sized value per thread (null until the thread
// sets one). A slot whose key could not be created stays invalid; Get then yields null and Get/Set
// assert once per process. Slots are usually process-wide objects; the key is deleted with the slot.
#pragma once

#include <cstdint>
#include <pthread.h>

class CThreadLocalBase
{
public:
	CThreadLocalBase();
	~CThreadLocalBase();
	CThreadLocalBase( const CThreadLocalBase & ) = delete;
	CThreadLocalBase &operator=( const CThreadLocalBase & ) = delete;

	void *Get() const
	{
		if ( IsValid() )
			return pthread_getspecific( static_cast< pthread_key_t >( m_nKey ) );
		return GetInvalid();
	}
	void Set( void *pValue );

	// Keys 0 and 1024 mark a slot without a usable key.
	bool IsValid() const { return m_nKey != 0 && m_nKey != k_nInvalidKey; }

private:
	static constexpr int32_t k_nInvalidKey = 1024;
	static void *GetInvalid();

	int32_t m_nKey = k_nInvalidKey;
};
