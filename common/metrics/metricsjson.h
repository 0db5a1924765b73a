// The pieces of the JSON text of a metrics payload (CMetrics::AsJson): string escaping and one
// "key": value member. Texts are NUL-terminated bytes; UTF-8 passes through unchanged.
#pragma once

#include <cstdint>

class CUtlStringBuilder;

// Appends the text with '"', '\\' and '/' escaped by a backslash, 8, 9, 10, 12 and 13 as "\b", "\t",
// "\n", "\f" and "\r", and every other byte below 32 and 127 as "\u00xx"; other bytes unchanged.
void AppendJsonEscaped( CUtlStringBuilder &sb, const char *pchText );

// Mode bits of AppendJsonMember.
constexpr int k_nJsonMemberEscapeKey = 1;
constexpr int k_nJsonMemberEscapeValue = 2;
// Where AppendJsonMember puts a comma.
enum EJsonComma
{
	k_EJsonCommaNone = 0,
	k_EJsonCommaBefore = 1,
	k_EJsonCommaAfter = 2,
};

// [comma]"key": value[comma]. An integer prints in decimal; a double without a fractional part below
// 2^53 in magnitude prints without a decimal point, any other finite double with 17 significant
// digits, and NaN and the infinities (which JSON cannot hold) as null.
void AppendJsonMember( CUtlStringBuilder &sb, int nMode, const char *pchKey, int64_t nValue, EJsonComma eComma );
void AppendJsonMember( CUtlStringBuilder &sb, int nMode, const char *pchKey, double flValue, EJsonComma eComma );
