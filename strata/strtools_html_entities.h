// The named HTML entities that Q_HTMLUnescape decodes, in the order it searches them; exposed for the
// tests. Internal to strata.
#pragma once

#include <cstdint>

struct HTMLEntity_t
{
	const char *m_pchText; // with its '&' and ';'
	int m_cchText;
	uint32_t m_unCodePoint;
};

const HTMLEntity_t *HTMLEntityTable( int *pcEntities );
