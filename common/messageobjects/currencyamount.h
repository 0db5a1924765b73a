// An amount of money with its currency code; the units and the codes' meanings belong to the peer.
// (0, 0) is the zero amount every getter of missing data answers.
#pragma once

#include <cstdint>

class CCurrencyAmount
{
public:
	CCurrencyAmount() = default;
	CCurrencyAmount( int64_t nAmount, int32_t eCurrencyCode ) : m_nAmount( nAmount ), m_eCurrencyCode( eCurrencyCode ) {}

	int64_t GetAmount() const { return m_nAmount; }
	int32_t GetCurrencyCode() const { return m_eCurrencyCode; }

	bool operator==( const CCurrencyAmount & ) const = default;

private:
	int64_t m_nAmount = 0;
	int32_t m_eCurrencyCode = 0;
};
