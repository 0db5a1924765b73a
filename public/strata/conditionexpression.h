// Evaluator of the bracketed conditions of KeyValues text: "$" symbols, decimal numbers, "!",
// "&&", "||" (equal precedence, grouped from the left) and parentheses. Reading stops at the first
// character that cannot continue the expression. Each evaluation keeps its own state, so any number
// may run at once on different threads.
#pragma once

// Answers one symbol, given with its '$'.
typedef bool ( *ConditionSymbolFunc_t )( const char *pszSymbol );

// Stores the expression's truth in *pResult and returns true, also when the expression had errors
// (the first of which is printed through SpewMsg). A null expression returns false and leaves
// *pResult alone.
bool EvaluateConditionExpression( bool *pResult, const char *pszExpression, ConditionSymbolFunc_t pfnSymbol );
