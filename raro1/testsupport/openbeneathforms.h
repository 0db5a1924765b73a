// Test helper: the two ways a confined open is done, openat2 and the component walk that stands in
// where the kernel has none. A test runs its cases under each form; the scope forces the walk for its
// lifetime. On a kernel without openat2 both forms are the walk.
#pragma once

#include "raro1/openbeneath.h"

struct OpenBeneathForm_t
{
	const char *m_pszName;
	bool m_bWalk;
};

inline constexpr OpenBeneathForm_t k_rgOpenBeneathForms[] = { { "openat2", false }, { "component walk", true } };

class COpenBeneathFormScope
{
public:
	explicit COpenBeneathFormScope( const OpenBeneathForm_t &form ) { SetOpenat2UnavailableForTesting( form.m_bWalk ); }
	~COpenBeneathFormScope() { SetOpenat2UnavailableForTesting( false ); }
	COpenBeneathFormScope( const COpenBeneathFormScope & ) = delete;
	COpenBeneathFormScope &operator=( const COpenBeneathFormScope & ) = delete;
};
