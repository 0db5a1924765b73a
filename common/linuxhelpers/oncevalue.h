// A value that the first caller computes while concurrent callers wait, and that later calls only
// read; a test can forget it so that the next call computes again. Forgetting is for tests only: it
// must not race with readers.
#pragma once

#include <atomic>
#include <mutex>

template < typename T >
class COnceValue
{
public:
	constexpr COnceValue() = default;
	COnceValue( const COnceValue & ) = delete;
	COnceValue &operator=( const COnceValue & ) = delete;

	template < typename Fn >
	const T &Get( Fn fnCompute )
	{
		if ( !m_bDone.load( std::memory_order_acquire ) )
		{
			std::lock_guard< std::mutex > lock( m_mutex );
			if ( !m_bDone.load( std::memory_order_relaxed ) )
			{
				m_value = fnCompute();
				m_bDone.store( true, std::memory_order_release );
			}
		}
		return m_value;
	}

	void ResetForTesting()
	{
		std::lock_guard< std::mutex > lock( m_mutex );
		m_bDone.store( false, std::memory_order_release );
	}

private:
	std::mutex m_mutex;
	std::atomic< bool > m_bDone{ false };
	T m_value{};
};
