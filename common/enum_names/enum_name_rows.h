// The row tables of the name-table unit and the family operations over one table, for the unit's own
// sources and tests (other code uses enum_names.h). EnumNameRows< E >::k_rows holds the rows of E in
// table order; it is empty for an enumeration whose rows are not listed.
#pragma once

#include <cstdint>
#include <span>

#include "common/enum_names/enum_names.h"

struct EnumNameRow_t
{
	int32_t m_nValue;
	const char *m_pchName; // null for a nameless row
};

using EnumNameRowSpan_t = std::span< const EnumNameRow_t >;

template < typename E >
struct EnumNameRows
{
	static constexpr EnumNameRowSpan_t k_rows{};
};

#define ENUM_NAME_ROWS_BEGIN( E ) \
	template <> \
	struct EnumNameRows< E > \
	{ \
		static constexpr EnumNameRow_t k_rgRows[] = {
#define ENUM_NAME_ROW( value, name ) { value, name },
#define ENUM_NAME_ROWS_END() \
		}; \
		static constexpr EnumNameRowSpan_t k_rows{ k_rgRows }; \
	};
#include "common/enum_names/enum_names_result.inc"
#include "common/enum_names/enum_names_road.inc"
#include "common/enum_names/enum_names_platform.inc"
#include "common/enum_names/enum_names_account.inc"
#include "common/enum_names/enum_names_unlisted.inc"
#undef ENUM_NAME_ROWS_BEGIN
#undef ENUM_NAME_ROW
#undef ENUM_NAME_ROWS_END

// The family operations, written once; the per-enumeration functions of enum_names.h call these.
// pchEnumName is the enumeration's own name, printed by the missing-name report.
const char *EnumNames_Name( const char *pchEnumName, EnumNameRowSpan_t rows, int32_t nValue, const char *pchDefault );
int32_t EnumNames_FromName( EnumNameRowSpan_t rows, const char *pchName, int32_t nFallback );
bool EnumNames_IsValid( EnumNameRowSpan_t rows, int32_t nValue );
// False, with both outputs untouched, when nIndex taken as unsigned is not below the row count.
bool EnumNames_GetEntry( EnumNameRowSpan_t rows, int nIndex, const char **ppchName, int32_t *pnValue );
