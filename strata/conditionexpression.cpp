// Condition evaluator of KeyValues text. The parse builds a small tree (left-grouped operators) that
// is evaluated once the whole expression is read, so every symbol is asked exactly once, in order.
#include "strata/conditionexpression.h"

#include <vector>

#include "zuza0/dbg.h"

namespace
{
enum ENodeKind : int32_t
{
	k_ENodeBinary = 0,
	k_ENodeNegation = 1,
	k_ENodeValue = 2,
};

struct ConditionNode
{
	// In a negation this links to the node of the preceding '!'. Evaluation ignores it, but
	// FreeTree needs it to reach the whole chain.
	ConditionNode *pLeft = nullptr;
	ConditionNode *pRight = nullptr;
	int32_t nKind = k_ENodeValue;
	// '&' or '|' in a binary node, 1 or 0 in a value node; a negation leaves it 0.
	char chOpOrValue = 0;
};

// Names and numbers keep at most this many characters after their first one.
constexpr int k_cchTokenBuffer = 128;
constexpr int k_cchMaxOperandTail = k_cchTokenBuffer - 3;
// Parentheses recurse; text from a file may nest them arbitrarily deep.
constexpr int k_nMaxParenDepth = 100;

bool IsNameChar( char c )
{
	return ( c >= 'a' && c <= 'z' ) || ( c >= 'A' && c <= 'Z' ) || ( c >= '0' && c <= '9' ) || c == '_';
}

bool IsDigit( char c )
{
	return c >= '0' && c <= '9';
}

// Frees a tree without recursion: long operator and negation chains are deep.
void FreeTree( ConditionNode *pRoot )
{
	std::vector< ConditionNode * > vecStack;
	if ( pRoot )
		vecStack.push_back( pRoot );
	while ( !vecStack.empty() )
	{
		ConditionNode *pNode = vecStack.back();
		vecStack.pop_back();
		if ( pNode->pLeft )
			vecStack.push_back( pNode->pLeft );
		if ( pNode->pRight )
			vecStack.push_back( pNode->pRight );
		delete pNode;
	}
}

// Bottom-up evaluation without recursion. A negation looks only at its right child.
bool EvaluateTree( const ConditionNode *pRoot )
{
	if ( !pRoot )
		return false;
	struct Frame_t
	{
		const ConditionNode *pNode;
		bool bExpanded;
	};
	std::vector< Frame_t > vecStack{ { pRoot, false } };
	std::vector< bool > vecValues;
	while ( !vecStack.empty() )
	{
		Frame_t &frame = vecStack.back();
		const ConditionNode *pNode = frame.pNode;
		if ( !pNode )
		{
			// A null child stands for an operand that failed to parse and counts as false, so
			// negating it gives true.
			vecStack.pop_back();
			vecValues.push_back( false );
			continue;
		}
		if ( pNode->nKind == k_ENodeValue )
		{
			vecStack.pop_back();
			vecValues.push_back( pNode->chOpOrValue != 0 );
			continue;
		}
		if ( !frame.bExpanded )
		{
			// Must be set before the pushes below: push_back may reallocate the vector and leave
			// the frame reference dangling.
			frame.bExpanded = true;
			if ( pNode->nKind == k_ENodeBinary )
				vecStack.push_back( { pNode->pLeft, false } );
			// The right child ends up on top and is evaluated first. The order has no effect,
			// because symbols were already asked during the parse.
			vecStack.push_back( { pNode->pRight, false } );
			continue;
		}
		// Second visit: each child pushed earlier has left exactly one value on vecValues.
		vecStack.pop_back();
		const bool bRight = vecValues.back();
		vecValues.pop_back();
		if ( pNode->nKind == k_ENodeNegation )
		{
			vecValues.push_back( !bRight );
			continue;
		}
		const bool bLeft = vecValues.back();
		vecValues.pop_back();
		vecValues.push_back( pNode->chOpOrValue == '&' ? ( bLeft && bRight ) : ( bLeft || bRight ) );
	}
	return vecValues.back();
}

class CConditionParser
{
public:
	CConditionParser( const char *pszExpression, ConditionSymbolFunc_t pfnSymbol ) : m_pszExpression( pszExpression ), m_pfnSymbol( pfnSymbol )
	{
		NextChar();
		SkipBlanks();
	}

	ConditionNode *ParseExpression()
	{
		ConditionNode *pNode = ParseNegationOrOperand();
		while ( m_chCurrent == '&' || m_chCurrent == '|' )
		{
			const char chOperator = m_chCurrent;
			NextChar();
			if ( m_chCurrent != chOperator )
			{
				ReportError( "Bad expression token: %c %c\n", chOperator, m_chCurrent );
				break;
			}
			NextChar();
			SkipBlanks();
			ConditionNode *pBinary = new ConditionNode;
			pBinary->nKind = k_ENodeBinary;
			pBinary->chOpOrValue = chOperator;
			pBinary->pLeft = pNode;
			pBinary->pRight = ParseNegationOrOperand();
			pNode = pBinary;
		}
		return pNode;
	}

private:
	// The reader stays on the terminator once it reaches it.
	void NextChar()
	{
		m_chCurrent = m_pszExpression[ m_nPos ];
		if ( m_chCurrent != '\0' )
			++m_nPos;
	}

	// Only spaces are skipped. A tab ends the expression where an operator could follow and is a
	// bad token where an operand is due.
	void SkipBlanks()
	{
		while ( m_chCurrent == ' ' )
			NextChar();
	}

	template < typename... Args >
	void ReportError( const char *pszFormat, Args... args )
	{
		// Only the first error of a parser is printed; later ones are usually its consequences.
		if ( m_bError )
			return;
		m_bError = true;
		SpewMsg( pszFormat, args... );
	}

	void ReportBadToken( char chBad, int nPos )
	{
		ReportError( "Bad expression token: %c at %d in %s\n", chBad, nPos, m_pszExpression );
	}

	ConditionNode *ParseNegationOrOperand()
	{
		if ( m_chCurrent != '!' )
			return ParseOperand();
		ConditionNode *pNegation = nullptr;
		while ( m_chCurrent == '!' )
		{
			NextChar();
			SkipBlanks();
			ConditionNode *pNode = new ConditionNode;
			pNode->nKind = k_ENodeNegation;
			pNode->pLeft = pNegation;
			pNegation = pNode;
		}
		// Only the newest node gets the operand, so a run of '!' negates once: for "!!$T1" the
		// second node holds $T1 and yields false, and the first hangs unused on its left.
		pNegation->pRight = ParseOperand();
		return pNegation;
	}

	ConditionNode *ParseOperand()
	{
		if ( m_chCurrent == '(' )
		{
			// At the limit one parenthesis is consumed and the operand is missing. Each enclosing
			// level then takes one more character as its closing one, so the parse unwinds without
			// going deeper.
			if ( m_nParenDepth >= k_nMaxParenDepth )
			{
				ReportBadToken( m_chCurrent, m_nPos );
				NextChar();
				return nullptr;
			}
			NextChar();
			SkipBlanks();
			++m_nParenDepth;
			ConditionNode *pInner = ParseExpression();
			--m_nParenDepth;
			NextChar(); // whatever ended the inner expression counts as its closing parenthesis
			SkipBlanks();
			return pInner;
		}

		if ( m_chCurrent == '$' || IsDigit( m_chCurrent ) )
		{
			const bool bSymbol = m_chCurrent == '$';
			const char chFirst = m_chCurrent;
			char szToken[ k_cchTokenBuffer ];
			int nLength = 0;
			szToken[ nLength++ ] = m_chCurrent;
			NextChar();
			// A number is true if it has a nonzero digit. It is never converted, so a long one
			// cannot overflow: "007" turns true at the 7.
			bool bNonZero = chFirst != '0';
			while ( bSymbol ? IsNameChar( m_chCurrent ) : IsDigit( m_chCurrent ) )
			{
				// nLength counts the first character too, so it ends at 126 at most, which leaves
				// room for the terminator in the 128 bytes.
				if ( nLength > k_cchMaxOperandTail )
				{
					ReportBadToken( chFirst, m_nPos );
					return nullptr;
				}
				bNonZero = bNonZero || m_chCurrent != '0';
				szToken[ nLength++ ] = m_chCurrent;
				NextChar();
			}
			szToken[ nLength ] = '\0';
			SkipBlanks();

			ConditionNode *pValue = new ConditionNode;
			pValue->nKind = k_ENodeValue;
			// The symbol is asked here, with its '$', even if the other operand already decides
			// the result. Without a callback every symbol is false.
			if ( bSymbol )
				pValue->chOpOrValue = m_pfnSymbol && m_pfnSymbol( szToken ) ? 1 : 0;
			else
				pValue->chOpOrValue = bNonZero ? 1 : 0;
			return pValue;
		}

		ReportBadToken( m_chCurrent, m_nPos );
		NextChar();
		return nullptr;
	}

	const char *m_pszExpression;
	ConditionSymbolFunc_t m_pfnSymbol;
	// Index of the next character to read, so a reported position counts from 1: '#' in "$T1 && #"
	// is at 8. On the terminator it stays at the terminator's own index.
	int m_nPos = 0;
	char m_chCurrent = '\0';
	bool m_bError = false;
	int m_nParenDepth = 0;
};
} // namespace

// Returns false only for a null expression, leaving *pResult untouched. Malformed text still
// returns true, with the value of what could be parsed.
bool EvaluateConditionExpression( bool *pResult, const char *pszExpression, ConditionSymbolFunc_t pfnSymbol )
{
	if ( !pszExpression )
		return false;
	CConditionParser parser( pszExpression, pfnSymbol );
	ConditionNode *pRoot = parser.ParseExpression();
	const bool bResult = EvaluateTree( pRoot );
	FreeTree( pRoot );
	if ( pResult )
		*pResult = bResult;
	return true;
}
