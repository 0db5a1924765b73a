// JSON push parser: a state machine over a character-class table and a transition table, a stack of
// open containers and a value buffer that collects the text of the value being read.
#include "raro1/jsonpushparser.h"

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <new>

namespace
{
// Holds the default depth of 127 plus the bottom marker, so a default parser needs no separate
// stack allocation.
constexpr int k_nInlineStack = 128;
// A longer value moves to an allocated buffer in Reserve.
constexpr size_t k_cubInlineBuffer = 3500;

// What a stack entry says about its container. An object's entry flips between the two object
// modes: a colon makes it k_EModeObject, a comma makes it k_EModeKey again. No mode is 0, because
// TopMode returns 0 for an empty stack.
enum EMode : int8_t
{
	k_EModeArray = 1,
	k_EModeDone = 2,
	k_EModeKey = 3,    // an object expecting a key
	k_EModeObject = 4, // an object expecting a value
};

// Character classes.
enum
{
	// The order is the column order of k_rgTransition, so a new class needs a column at the same
	// place. Letters that occur in keywords or escapes have classes of their own; the uppercase
	// hex digits other than E share one.
	C_SPACE, C_WHITE, C_LCURB, C_RCURB, C_LSQRB, C_RSQRB, C_COLON, C_COMMA, C_QUOTE, C_BACKS, C_SLASH, C_PLUS,
	C_MINUS, C_POINT, C_ZERO, C_DIGIT, C_LOW_A, C_LOW_B, C_LOW_C, C_LOW_D, C_LOW_E, C_LOW_F, C_LOW_L, C_LOW_N,
	C_LOW_R, C_LOW_S, C_LOW_T, C_LOW_U, C_ABCDF, C_E, C_ETC, C_STAR,
	k_nClasses,
	C_NONE = -1,
};

// States.
enum
{
	// The order is the row order of k_rgTransition, and ranges of it are tested elsewhere: ST to
	// E3, U1 to U4, MI to E3 and T1 to N3. A state put inside one of these ranges joins its group.
	GO, OK, OB, KE, CO, VA, AR, ST, ES, U1, U2, U3, U4, MI, ZE, IN, FR, E1, E2, E3, T1, T2, T3, F1, F2, F3, F4,
	N1, N2, N3, C1, C2, C3, FX, D1, D2,
	k_nStates,
};

// Transition entries below 0 are actions (or the error, -1).
enum
{
	// Shares the negative range with the actions, so it has to be tested before a negative entry
	// is run as an action.
	__ = -1,
	A2 = -2,   // colon
	A3 = -3,   // comma
	A4 = -4,   // end of string
	A5 = -5,   // [
	A6 = -6,   // {
	A7 = -7,   // ]
	A8 = -8,   // }
	A9 = -9,   // } of an empty object
	A10 = -10, // comment begins
	A11 = -11, // comment ends
	A12 = -12, // f
	A13 = -13, // t
	A14 = -14, // n
	A15 = -15, // exponent after integer digits
	A16 = -16, // .
	A17 = -17, // string begins
	A18 = -18, // -
	A19 = -19, // 0
	A20 = -20, // 1-9
	A21 = -21, // backslash in a string
	A22 = -22, // fourth hex digit
};

// 0x7F is allowed in JSON strings, so it is an ordinary printable character here.
constexpr signed char k_rgClass[ 128 ] = {
	C_NONE, C_NONE, C_NONE, C_NONE, C_NONE, C_NONE, C_NONE, C_NONE,
	C_NONE, C_WHITE, C_WHITE, C_NONE, C_NONE, C_WHITE, C_NONE, C_NONE,
	C_NONE, C_NONE, C_NONE, C_NONE, C_NONE, C_NONE, C_NONE, C_NONE,
	C_NONE, C_NONE, C_NONE, C_NONE, C_NONE, C_NONE, C_NONE, C_NONE,

	C_SPACE, C_ETC, C_QUOTE, C_ETC, C_ETC, C_ETC, C_ETC, C_ETC,
	C_ETC, C_ETC, C_STAR, C_PLUS, C_COMMA, C_MINUS, C_POINT, C_SLASH,
	C_ZERO, C_DIGIT, C_DIGIT, C_DIGIT, C_DIGIT, C_DIGIT, C_DIGIT, C_DIGIT,
	C_DIGIT, C_DIGIT, C_COLON, C_ETC, C_ETC, C_ETC, C_ETC, C_ETC,

	C_ETC, C_ABCDF, C_ABCDF, C_ABCDF, C_ABCDF, C_E, C_ABCDF, C_ETC,
	C_ETC, C_ETC, C_ETC, C_ETC, C_ETC, C_ETC, C_ETC, C_ETC,
	C_ETC, C_ETC, C_ETC, C_ETC, C_ETC, C_ETC, C_ETC, C_ETC,
	C_ETC, C_ETC, C_ETC, C_LSQRB, C_BACKS, C_RSQRB, C_ETC, C_ETC,

	C_ETC, C_LOW_A, C_LOW_B, C_LOW_C, C_LOW_D, C_LOW_E, C_LOW_F, C_ETC,
	C_ETC, C_ETC, C_ETC, C_ETC, C_LOW_L, C_ETC, C_LOW_N, C_ETC,
	C_ETC, C_ETC, C_LOW_R, C_LOW_S, C_LOW_T, C_LOW_U, C_ETC, C_ETC,
	C_ETC, C_ETC, C_ETC, C_LCURB, C_ETC, C_RCURB, C_ETC, C_ETC,
};

// A keyword must be complete before a comment can follow it (state OK takes the comment then).
// Escapes (ES) and hex digits (U1-U4) are decoded in code; their rows only tell valid from invalid.
constexpr signed char k_rgTransition[ k_nStates ][ k_nClasses ] = {
	/*               sp  wh   {   }   [   ]   :   ,   "   \   /   +   -   .   0  19   a   b   c   d   e   f   l   n   r   s   t   u ABCDF E etc  * */
	/* GO start */ { GO, GO, A6, __, A5, __, __, __, __, __, A10, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __ },
	/* OK value */ { OK, OK, __, A8, __, A7, __, A3, __, __, A10, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __ },
	/* OB {     */ { OB, OB, __, A9, __, __, __, __, A17, __, A10, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __ },
	/* KE key   */ { KE, KE, __, __, __, __, __, __, A17, __, A10, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __ },
	/* CO colon */ { CO, CO, __, __, __, __, A2, __, __, __, A10, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __ },
	/* VA value */ { VA, VA, A6, __, A5, __, __, __, A17, __, A10, __, A18, __, A19, A20, __, __, __, __, __, A12, __, A14, __, __, A13, __, __, __, __, __ },
	/* AR [     */ { AR, AR, A6, __, A5, A7, __, __, A17, __, A10, __, A18, __, A19, A20, __, __, __, __, __, A12, __, A14, __, __, A13, __, __, __, __, __ },
	/* ST str   */ { ST, __, ST, ST, ST, ST, ST, ST, A4, A21, ST, ST, ST, ST, ST, ST, ST, ST, ST, ST, ST, ST, ST, ST, ST, ST, ST, ST, ST, ST, ST, ST },
	/* ES \     */ { __, __, __, __, __, __, __, __, ST, ST, ST, __, __, __, __, __, __, ST, __, __, __, ST, __, ST, ST, __, ST, U1, __, __, __, __ },
	/* U1 hex   */ { __, __, __, __, __, __, __, __, __, __, __, __, __, __, U2, U2, U2, U2, U2, U2, U2, U2, __, __, __, __, __, __, U2, U2, __, __ },
	/* U2 hex   */ { __, __, __, __, __, __, __, __, __, __, __, __, __, __, U3, U3, U3, U3, U3, U3, U3, U3, __, __, __, __, __, __, U3, U3, __, __ },
	/* U3 hex   */ { __, __, __, __, __, __, __, __, __, __, __, __, __, __, U4, U4, U4, U4, U4, U4, U4, U4, __, __, __, __, __, __, U4, U4, __, __ },
	/* U4 hex   */ { __, __, __, __, __, __, __, __, __, __, __, __, __, __, A22, A22, A22, A22, A22, A22, A22, A22, __, __, __, __, __, __, A22, A22, __, __ },
	/* MI -     */ { __, __, __, __, __, __, __, __, __, __, __, __, __, __, ZE, IN, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __ },
	/* ZE 0     */ { OK, OK, __, A8, __, A7, __, A3, __, __, A10, __, __, A16, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __ },
	/* IN int   */ { OK, OK, __, A8, __, A7, __, A3, __, __, A10, __, __, A16, IN, IN, __, __, __, __, A15, __, __, __, __, __, __, __, __, A15, __, __ },
	/* FR frac  */ { OK, OK, __, A8, __, A7, __, A3, __, __, A10, __, __, __, FR, FR, __, __, __, __, E1, __, __, __, __, __, __, __, __, E1, __, __ },
	/* E1 e     */ { __, __, __, __, __, __, __, __, __, __, __, E2, E2, __, E3, E3, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __ },
	/* E2 sign  */ { __, __, __, __, __, __, __, __, __, __, __, __, __, __, E3, E3, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __ },
	/* E3 exp   */ { OK, OK, __, A8, __, A7, __, A3, __, __, __, __, __, __, E3, E3, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __ },
	/* T1 t     */ { __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, T2, __, __, __, __, __, __, __ },
	/* T2 tr    */ { __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, T3, __, __, __, __ },
	/* T3 tru   */ { __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, OK, __, __, __, __, __, __, __, __, __, __, __ },
	/* F1 f     */ { __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, F2, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __ },
	/* F2 fa    */ { __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, F3, __, __, __, __, __, __, __, __, __ },
	/* F3 fal   */ { __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, F4, __, __, __, __, __, __ },
	/* F4 fals  */ { __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, OK, __, __, __, __, __, __, __, __, __, __, __ },
	/* N1 n     */ { __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, N2, __, __, __, __ },
	/* N2 nu    */ { __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, N3, __, __, __, __, __, __, __, __, __ },
	/* N3 nul   */ { __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, OK, __, __, __, __, __, __, __, __, __ },
	/* C1 /     */ { __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, C2 },
	/* C2 in    */ { C2, C2, C2, C2, C2, C2, C2, C2, C2, C2, C2, C2, C2, C2, C2, C2, C2, C2, C2, C2, C2, C2, C2, C2, C2, C2, C2, C2, C2, C2, C2, C3 },
	/* C3 *     */ { C2, C2, C2, C2, C2, C2, C2, C2, C2, C2, A11, C2, C2, C2, C2, C2, C2, C2, C2, C2, C2, C2, C2, C2, C2, C2, C2, C2, C2, C2, C2, C3 },
	/* FX .     */ { OK, OK, __, A8, __, A7, __, A3, __, __, __, __, __, __, FR, FR, __, __, __, __, E1, __, __, __, __, __, __, __, __, E1, __, __ },
	/* D1 hi    */ { __, __, __, __, __, __, __, __, __, D2, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __ },
	/* D2 \     */ { __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, __, U1, __, __, __, __ },
};

// True for states inside a string or a number, whose characters are collected. Keyword states are
// left out: their type alone says everything, so "true" puts nothing into the buffer.
bool IsValueTextState( int nState )
{
	return ( nState >= ST && nState <= E3 ) || nState == FX || nState == D1 || nState == D2;
}

// Bytes a string run copies in one step: everything but the quote, the backslash and controls.
bool IsPlainStringByte( unsigned char c )
{
	// The parameter must be unsigned: bytes from 0x80 up, the parts of multi-byte UTF-8, would
	// compare below 0x20 as negative chars.
	return c >= 0x20 && c != '"' && c != '\\';
}

// The caller must have checked that ch is a hex digit, which the U1 to U4 rows do; whatever fails
// the first two tests is taken as A to F.
int JSONHexValue( int ch )
{
	if ( ch >= '0' && ch <= '9' )
		return ch - '0';
	if ( ch >= 'a' && ch <= 'f' )
		return ch - 'a' + 10;
	return ch - 'A' + 10;
}

void *DefaultAllocate( size_t cub )
{
	return malloc( cub );
}

void DefaultFree( void *pMemory )
{
	free( pMemory );
}
} // namespace

// The stack and buffer pointers may point at the inline arrays of the same object, so a parser
// must not be moved or copied byte by byte. Only storage that differs from those arrays is freed
// separately.
struct JsonPushParser
{
	JsonParserCallback m_pfnCallback;
	void *m_pContext;
	int m_nState;
	// The state the end of a comment returns to, chosen in BeginComment.
	int m_nBeforeCommentState;
	int m_nType; // the value being collected, 0 for none
	bool m_bAllowComments;
	bool m_bHandleFloatsManually;
	// Set when the callback returns 0. It ends the parse like an error does, but m_eError stays at
	// None.
	bool m_bStopped;
	// Taken from the locale at creation and put in place of '.', because strtod expects the
	// locale's character. The locale must therefore stay the same until the parse ends.
	char m_chDecimalPoint;
	// The first half of a surrogate pair waiting for its second, 0 for none.
	uint16_t m_unHighSurrogate;
	uint32_t m_unEscapeCode; // the hex digits of a \u escape so far
	EJsonParserError m_eError;
	int m_nDepth; // negative: no limit
	// Index of the top entry, -1 once the stack is empty. Slot 0 holds the k_EModeDone marker, so
	// during a parse this equals the number of open containers.
	int m_nTop;
	int m_nStackCapacity;
	int8_t *m_pStack;
	char *m_pchBuffer;
	size_t m_cubBuffer;
	// Counts the text without its terminator.
	size_t m_cchBuffer;
	void *( *m_pfnAllocate )( size_t );
	void ( *m_pfnFree )( void * );
	int8_t m_rgStackInline[ k_nInlineStack ];
	char m_rgchBufferInline[ k_cubInlineBuffer ];
};

namespace
{
// Keeps the first error and returns false, so callers can return its result directly. Once an
// error is set, feeding returns 0.
bool Fail( JsonPushParser *p, EJsonParserError eError )
{
	if ( p->m_eError == k_EJsonParserErrorNone )
		p->m_eError = eError;
	return false;
}

// The code of an error met in a state: what the reader was expecting there.
EJsonParserError ErrorForState( int nState, int ch )
{
	switch ( nState )
	{
	case GO:
		return ( ch == '}' || ch == ']' ) ? k_EJsonParserErrorUnbalancedCollection : k_EJsonParserErrorInvalidChar;
	case OB:
	case KE:
		return k_EJsonParserErrorExpectedKey;
	case CO:
		return k_EJsonParserErrorExpectedColon;
	case AR:
		return k_EJsonParserErrorUnbalancedCollection;
	case U1:
	case U2:
	case U3:
	case U4:
	case D1:
	case D2:
		return k_EJsonParserErrorInvalidUnicodeSequence;
	default:
		if ( nState >= MI && nState <= E3 )
			return k_EJsonParserErrorInvalidNumber;
		if ( nState >= T1 && nState <= N3 )
			return k_EJsonParserErrorInvalidKeyword;
		return k_EJsonParserErrorInvalidChar;
	}
}

// Makes room for cubMore further bytes by doubling: with 3490 held, asking for 20 needs 3510 and
// moves the text to 7000 bytes. The terminator is not copied, as it is written again before the
// text is used. If the allocation fails, the old buffer stays in place for JsonParserDestroy.
bool Reserve( JsonPushParser *p, size_t cubMore )
{
	if ( p->m_cchBuffer + cubMore <= p->m_cubBuffer )
		return true;
	size_t cubNew = p->m_cubBuffer * 2;
	while ( cubNew < p->m_cchBuffer + cubMore )
		cubNew *= 2;
	char *pchNew = static_cast< char * >( p->m_pfnAllocate( cubNew ) );
	if ( !pchNew )
		return Fail( p, k_EJsonParserErrorOutOfMemory );
	memcpy( pchNew, p->m_pchBuffer, p->m_cchBuffer );
	if ( p->m_pchBuffer != p->m_rgchBufferInline )
		p->m_pfnFree( p->m_pchBuffer );
	p->m_pchBuffer = pchNew;
	p->m_cubBuffer = cubNew;
	return true;
}

// Does no bounds check; it relies on the room JsonParserFeedChar reserves before each character.
void Append( JsonPushParser *p, char c )
{
	p->m_pchBuffer[ p->m_cchBuffer++ ] = c;
}

void ClearBuffer( JsonPushParser *p )
{
	p->m_cchBuffer = 0;
	p->m_pchBuffer[ 0 ] = '\0';
}

// A nonzero return from the callback, or having no callback, lets the parse go on; 0 stops it for
// good.
bool Report( JsonPushParser *p, int nType, const void *pValue )
{
	if ( !p->m_pfnCallback || p->m_pfnCallback( p->m_pContext, nType, pValue ) != 0 )
		return true;
	p->m_bStopped = true;
	return false;
}

bool ReportText( JsonPushParser *p, int nType )
{
	p->m_pchBuffer[ p->m_cchBuffer ] = '\0';
	const JsonParserText text{ p->m_pchBuffer, p->m_cchBuffer };
	return Report( p, nType, &text );
}

// Hands the collected value to the callback, then empties the buffer.
bool EmitPending( JsonPushParser *p )
{
	bool bContinue = true;
	const int nType = p->m_nType;
	p->m_nType = 0;
	if ( p->m_pfnCallback && nType != 0 )
	{
		p->m_pchBuffer[ p->m_cchBuffer ] = '\0';
		switch ( nType )
		{
		case k_EJsonValueInteger:
		{
			// strtoll clamps what does not fit: 99999999999999999999 is reported as
			// 9223372036854775807.
			const int64_t nValue = strtoll( p->m_pchBuffer, nullptr, 10 );
			bContinue = Report( p, nType, &nValue );
			break;
		}
		case k_EJsonValueFloat:
			// In this mode the callback gets the number as text, with '.' whatever the locale.
			if ( p->m_bHandleFloatsManually )
				bContinue = ReportText( p, nType );
			else
			{
				const double dValue = strtod( p->m_pchBuffer, nullptr );
				bContinue = Report( p, nType, &dValue );
			}
			break;
		case k_EJsonValueString:
			bContinue = ReportText( p, nType );
			break;
		// True, false and null carry no data beyond their type.
		default:
			bContinue = Report( p, nType, nullptr );
			break;
		}
	}
	ClearBuffer( p );
	return bContinue;
}

// Opens a container. The depth is compared before the entry is written: with a limit of 1, the
// first '[' sees 0 + 1 and passes, the second sees 1 + 1 and fails.
bool Push( JsonPushParser *p, EMode eMode )
{
	if ( p->m_nDepth >= 0 && p->m_nTop + 1 > p->m_nDepth )
		return Fail( p, k_EJsonParserErrorNestingDepthReached );
	if ( p->m_nTop + 1 >= p->m_nStackCapacity )
	{
		// Only an unlimited stack gets here: a limited one was made big enough.
		const int nNewCapacity = p->m_nStackCapacity * 2;
		int8_t *pNew = static_cast< int8_t * >( p->m_pfnAllocate( ( size_t )nNewCapacity ) );
		if ( !pNew )
			return Fail( p, k_EJsonParserErrorOutOfMemory );
		memcpy( pNew, p->m_pStack, ( size_t )p->m_nStackCapacity );
		if ( p->m_pStack != p->m_rgStackInline )
			p->m_pfnFree( p->m_pStack );
		p->m_pStack = pNew;
		p->m_nStackCapacity = nNewCapacity;
	}
	p->m_pStack[ ++p->m_nTop ] = eMode;
	return true;
}

// The transition table uses the same OK state after a value in an array and in an object, so this
// comparison is what rejects {"a":1] or a bracket with nothing open.
bool Pop( JsonPushParser *p, EMode eMode )
{
	if ( p->m_nTop < 0 || p->m_pStack[ p->m_nTop ] != eMode )
		return Fail( p, k_EJsonParserErrorUnbalancedCollection );
	--p->m_nTop;
	return true;
}

int TopMode( const JsonPushParser *p )
{
	return p->m_nTop >= 0 ? p->m_pStack[ p->m_nTop ] : 0;
}

// Writes one to four bytes, which the reserve made for each character covers. Code 0x20AC becomes
// E2 82 AC. DecodeEscape filters out surrogate halves before calling this.
void AppendUTF8( JsonPushParser *p, uint32_t unCode )
{
	if ( unCode < 0x80 )
		Append( p, ( char )unCode );
	else if ( unCode < 0x800 )
	{
		Append( p, ( char )( 0xC0 | ( unCode >> 6 ) ) );
		Append( p, ( char )( 0x80 | ( unCode & 0x3F ) ) );
	}
	else if ( unCode < 0x10000 )
	{
		Append( p, ( char )( 0xE0 | ( unCode >> 12 ) ) );
		Append( p, ( char )( 0x80 | ( ( unCode >> 6 ) & 0x3F ) ) );
		Append( p, ( char )( 0x80 | ( unCode & 0x3F ) ) );
	}
	else
	{
		Append( p, ( char )( 0xF0 | ( unCode >> 18 ) ) );
		Append( p, ( char )( 0x80 | ( ( unCode >> 12 ) & 0x3F ) ) );
		Append( p, ( char )( 0x80 | ( ( unCode >> 6 ) & 0x3F ) ) );
		Append( p, ( char )( 0x80 | ( unCode & 0x3F ) ) );
	}
}

// The fourth hex digit of a \u escape was read: the code point goes into the buffer as UTF-8, a high
// surrogate waits for its low half.
bool DecodeEscape( JsonPushParser *p )
{
	const uint32_t unCode = p->m_unEscapeCode;
	// The next escape must start from zero, as digits are shifted into this field.
	p->m_unEscapeCode = 0;
	if ( unCode >= 0xD800 && unCode <= 0xDBFF )
	{
		if ( p->m_unHighSurrogate )
			return Fail( p, k_EJsonParserErrorInvalidUnicodeSequence );
		p->m_unHighSurrogate = ( uint16_t )unCode;
		p->m_nState = D1;
		return true;
	}
	if ( unCode >= 0xDC00 && unCode <= 0xDFFF )
	{
		if ( !p->m_unHighSurrogate )
			return Fail( p, k_EJsonParserErrorInvalidUnicodeSequence );
		AppendUTF8( p, 0x10000 + ( ( ( uint32_t )p->m_unHighSurrogate - 0xD800 ) << 10 ) + ( unCode - 0xDC00 ) );
		p->m_unHighSurrogate = 0;
		p->m_nState = ST;
		return true;
	}
	if ( p->m_unHighSurrogate )
		return Fail( p, k_EJsonParserErrorInvalidUnicodeSequence );
	AppendUTF8( p, unCode );
	p->m_nState = ST;
	return true;
}

bool BeginComment( JsonPushParser *p )
{
	if ( !p->m_bAllowComments )
		return Fail( p, k_EJsonParserErrorInvalidChar );
	// A comment ends the value before it, so a number or keyword is reported now.
	if ( !EmitPending( p ) )
		return false;
	// Inside an array or an object's value a comment stands where a value or what follows one may
	// stand; elsewhere (before a key, before the colon, around the document) the state is kept.
	const int nMode = TopMode( p );
	if ( nMode == k_EModeArray || nMode == k_EModeObject )
		p->m_nBeforeCommentState = ( p->m_nState == VA || p->m_nState == AR ) ? p->m_nState : OK;
	else
		p->m_nBeforeCommentState = p->m_nState;
	p->m_nState = C1;
	return true;
}

// Runs one action entry of the table. JsonParserFeedChar returns its result directly, so each
// successful branch sets the next state itself. True means the character was taken.
bool RunAction( JsonPushParser *p, int nAction, int ch )
{
	switch ( nAction )
	{
	case A2:
		if ( TopMode( p ) != k_EModeKey )
			return Fail( p, ErrorForState( p->m_nState, ch ) );
		// From here a string is a value instead of a key, and '}' must find this mode when it
		// pops.
		p->m_pStack[ p->m_nTop ] = k_EModeObject;
		p->m_nState = VA;
		return true;
	case A3:
		if ( TopMode( p ) != k_EModeArray && TopMode( p ) != k_EModeObject )
			return Fail( p, ErrorForState( p->m_nState, ch ) );
		if ( !EmitPending( p ) )
			return false;
		// VA and KE, unlike AR and OB, do not take a closing bracket, so "[1,]" and {"a":1,} are
		// rejected.
		if ( TopMode( p ) == k_EModeArray )
			p->m_nState = VA;
		else
		{
			p->m_pStack[ p->m_nTop ] = k_EModeKey;
			p->m_nState = KE;
		}
		return true;
	case A4:
		// A string is reported right here at its closing quote. Clearing the type keeps a
		// following comma or bracket from reporting it again.
		p->m_nType = 0;
		// Keys and string values are read in the same states; the mode on the stack tells them
		// apart.
		if ( TopMode( p ) == k_EModeKey )
		{
			if ( !ReportText( p, k_EJsonValueKey ) )
				return false;
			ClearBuffer( p );
			p->m_nState = CO;
			return true;
		}
		if ( !ReportText( p, k_EJsonValueString ) )
			return false;
		ClearBuffer( p );
		p->m_nState = OK;
		return true;
	case A5:
		// The push comes first, so a container beyond the depth limit fails without a begin event.
		if ( !Push( p, k_EModeArray ) || !Report( p, k_EJsonValueArrayBegin, nullptr ) )
			return false;
		p->m_nState = AR;
		return true;
	case A6:
		if ( !Push( p, k_EModeKey ) || !Report( p, k_EJsonValueObjectBegin, nullptr ) )
			return false;
		p->m_nState = OB;
		return true;
	case A7:
		// The last element is still pending when it is a number or keyword. Reporting it first
		// gives "[1]" the order begin, 1, end.
		if ( !EmitPending( p ) || !Pop( p, k_EModeArray ) || !Report( p, k_EJsonValueArrayEnd, nullptr ) )
			return false;
		p->m_nState = OK;
		return true;
	case A8:
		if ( !EmitPending( p ) || !Pop( p, k_EModeObject ) || !Report( p, k_EJsonValueObjectEnd, nullptr ) )
			return false;
		p->m_nState = OK;
		return true;
	case A9:
		ClearBuffer( p );
		// An object without members has seen no colon, so its entry is still k_EModeKey.
		if ( !Pop( p, k_EModeKey ) || !Report( p, k_EJsonValueObjectEnd, nullptr ) )
			return false;
		p->m_nState = OK;
		return true;
	case A10:
		return BeginComment( p );
	case A11:
		p->m_nState = p->m_nBeforeCommentState;
		return true;
	case A12:
		p->m_nState = F1;
		// The type is set at the first letter, but the value goes out when a comma, a closing
		// bracket or a comment follows. A misspelt or cut-off word fails in the table before that.
		p->m_nType = k_EJsonValueFalse;
		return true;
	case A13:
		p->m_nState = T1;
		p->m_nType = k_EJsonValueTrue;
		return true;
	case A14:
		p->m_nState = N1;
		p->m_nType = k_EJsonValueNull;
		return true;
	case A15:
		// The integer digits are already in the buffer, so "1e5" only changes its type to float
		// and goes on collecting.
		Append( p, ( char )ch );
		p->m_nState = E1;
		p->m_nType = k_EJsonValueFloat;
		return true;
	case A16:
		Append( p, p->m_bHandleFloatsManually ? '.' : p->m_chDecimalPoint );
		p->m_nState = FX;
		p->m_nType = k_EJsonValueFloat;
		return true;
	case A17:
		ClearBuffer( p );
		p->m_nState = ST;
		p->m_nType = k_EJsonValueString;
		return true;
	case A18:
	case A19:
	case A20:
		// Starts a number as an integer; a point or an exponent turns it into a float. Later
		// digits are appended by JsonParserFeedChar.
		Append( p, ( char )ch );
		p->m_nState = nAction == A18 ? MI : nAction == A19 ? ZE : IN;
		p->m_nType = k_EJsonValueInteger;
		return true;
	case A21:
		p->m_nState = ES;
		return true;
	case A22:
		// The first three digits were shifted in by JsonParserFeedChar; this one completes the
		// code.
		p->m_unEscapeCode = ( p->m_unEscapeCode << 4 ) | ( uint32_t )JSONHexValue( ch );
		return DecodeEscape( p );
	default:
		return Fail( p, k_EJsonParserErrorInvalidChar );
	}
}

// The character after a backslash in a string.
bool ReadEscape( JsonPushParser *p, int ch )
{
	char c;
	switch ( ch )
	{
	case '"':
	case '/':
	case '\\':
		c = ( char )ch;
		break;
	case 'b':
		c = '\b';
		break;
	case 'f':
		c = '\f';
		break;
	case 'n':
		c = '\n';
		break;
	case 'r':
		c = '\r';
		break;
	case 't':
		c = '\t';
		break;
	case 'u':
		// Nothing is appended yet; the text grows once the fourth digit is decoded.
		p->m_unEscapeCode = 0;
		p->m_nState = U1;
		return true;
	default:
		return Fail( p, k_EJsonParserErrorInvalidEscapeSequence );
	}
	Append( p, c );
	p->m_nState = ST;
	return true;
}
} // namespace

// Overwrites the settings below, so call it before changing any of them. A null pointer is handed
// back as it is.
JsonParserConfig *JsonParserInitConfig( JsonParserConfig *pConfig )
{
	if ( !pConfig )
		return pConfig;
	pConfig->pfnCallback = nullptr;
	pConfig->pContext = nullptr;
	pConfig->nDepth = 127;
	pConfig->bAllowComments = 0;
	pConfig->bHandleFloatsManually = 0;
	pConfig->pfnAllocate = DefaultAllocate;
	pConfig->pfnFree = DefaultFree;
	return pConfig;
}

// A null config means the defaults. Returns null if the parser or its larger stack cannot be
// allocated; otherwise the caller releases the result with JsonParserDestroy.
JsonPushParser *JsonParserCreate( const JsonParserConfig *pConfig )
{
	JsonParserConfig defaults;
	if ( !pConfig )
		pConfig = JsonParserInitConfig( &defaults );
	// The hooks count only as a pair, since memory from one allocator must not go to the free
	// function of another.
	const bool bHooks = pConfig->pfnAllocate && pConfig->pfnFree;
	void *( *pfnAllocate )( size_t ) = bHooks ? pConfig->pfnAllocate : DefaultAllocate;
	void ( *pfnFree )( void * ) = bHooks ? pConfig->pfnFree : DefaultFree;

	void *pMemory = pfnAllocate( sizeof( JsonPushParser ) );
	if ( !pMemory )
		return nullptr;
	memset( pMemory, 0, sizeof( JsonPushParser ) );
	JsonPushParser *p = new ( pMemory ) JsonPushParser;
	p->m_pfnAllocate = pfnAllocate;
	p->m_pfnFree = pfnFree;
	p->m_pfnCallback = pConfig->pfnCallback;
	p->m_pContext = pConfig->pContext;
	p->m_bAllowComments = pConfig->bAllowComments != 0;
	p->m_bHandleFloatsManually = pConfig->bHandleFloatsManually != 0;
	const lconv *pLocale = localeconv();
	p->m_chDecimalPoint = pLocale && pLocale->decimal_point && pLocale->decimal_point[ 0 ] ? pLocale->decimal_point[ 0 ] : '.';

	p->m_nState = GO;
	p->m_nTop = -1;
	p->m_pStack = p->m_rgStackInline;
	p->m_nStackCapacity = k_nInlineStack;
	if ( pConfig->nDepth < 0 )
		p->m_nDepth = -1;
	else
	{
		// A limit of 0 is raised to 1, so the outermost container can open.
		p->m_nDepth = pConfig->nDepth > 0 ? pConfig->nDepth : 1;
		// One more entry is needed for the bottom marker: a limit of 200 takes 201 bytes.
		if ( p->m_nDepth + 1 > k_nInlineStack )
		{
			p->m_pStack = static_cast< int8_t * >( pfnAllocate( ( size_t )p->m_nDepth + 1 ) );
			if ( !p->m_pStack )
			{
				pfnFree( p );
				return nullptr;
			}
			p->m_nStackCapacity = p->m_nDepth + 1;
		}
	}
	p->m_pchBuffer = p->m_rgchBufferInline;
	p->m_cubBuffer = k_cubInlineBuffer;
	ClearBuffer( p );
	// Lies under all containers. Finding it on top means that everything opened has been closed.
	p->m_pStack[ ++p->m_nTop ] = k_EModeDone;
	return p;
}

// Takes one byte value and returns 1 if it was accepted. After an error or a stop by the callback
// it keeps returning 0.
int JsonParserFeedChar( JsonPushParser *p, int ch )
{
	if ( !p || p->m_eError != k_EJsonParserErrorNone || p->m_bStopped )
		return 0;
	// JsonParserDone has already removed the bottom marker, so text after it is an error.
	if ( p->m_nTop < 0 )
		return Fail( p, k_EJsonParserErrorUnbalancedCollection );
	if ( ch < 0 )
		return Fail( p, k_EJsonParserErrorInvalidChar );
	// The class table has 128 entries, so larger values must be sorted out before the lookup.
	// Bytes 128 to 255 count as ordinary characters, which strings and comments accept without
	// checking their UTF-8.
	const int nClass = ch > 255 ? ( int )C_NONE : ch >= 128 ? ( int )C_ETC : ( int )k_rgClass[ ch ];
	if ( nClass == C_NONE )
		return Fail( p, ErrorForState( p->m_nState, ch ) );
	// A value never grows by more than four bytes a character, and one more keeps the terminator.
	if ( !Reserve( p, 5 ) )
		return 0;

	// Has to come before the table: its row leads 'n' back to ST, which would append the letter
	// instead of a newline.
	if ( p->m_nState == ES )
		return ReadEscape( p, ch );

	const int nNext = k_rgTransition[ p->m_nState ][ nClass ];
	if ( nNext == __ )
		return Fail( p, ErrorForState( p->m_nState, ch ) );
	if ( nNext < 0 )
		return RunAction( p, nNext, ch );

	// Coming from D2 the character is the 'u' of a second escape, not a digit. Otherwise a
	// character is collected when both the old and the new state belong to a value's text, so the
	// space that ends a number stays out of it.
	if ( nNext >= U1 && nNext <= U4 && p->m_nState != D2 )
		p->m_unEscapeCode = ( p->m_unEscapeCode << 4 ) | ( uint32_t )JSONHexValue( ch );
	else if ( IsValueTextState( nNext ) && IsValueTextState( p->m_nState ) && p->m_nState != D1 && p->m_nState != D2 )
		Append( p, ( char )ch );
	p->m_nState = nNext;
	return 1;
}

// Feeds a piece of text, which may end anywhere, even inside an escape or a number, since all
// progress is kept in the parser.
int JsonParserFeed( JsonPushParser *p, const char *pchText, size_t cchText )
{
	if ( !p || p->m_eError != k_EJsonParserErrorNone || p->m_bStopped )
		return 0;
	for ( size_t i = 0; i < cchText; ++i )
	{
		const unsigned char c = ( unsigned char )pchText[ i ];
		// A zero byte is accepted as the last byte of a piece, so a length that counts the
		// terminator works. Anywhere earlier it is passed on and rejected.
		if ( c == 0 )
			return i + 1 == cchText ? 1 : JsonParserFeedChar( p, 0 );
		// Copies a run of plain string bytes at once. The table would keep each of them in ST and
		// append it, so the result does not depend on how the text is split.
		if ( p->m_nState == ST && IsPlainStringByte( c ) )
		{
			size_t iEnd = i + 1;
			while ( iEnd < cchText && IsPlainStringByte( ( unsigned char )pchText[ iEnd ] ) )
				++iEnd;
			if ( !Reserve( p, iEnd - i + 1 ) )
				return 0;
			memcpy( p->m_pchBuffer + p->m_cchBuffer, pchText + i, iEnd - i );
			p->m_cchBuffer += iEnd - i;
			// The loop's increment then lands on iEnd, the first byte not copied.
			i = iEnd - 1;
			continue;
		}
		if ( !JsonParserFeedChar( p, c ) )
			return 0;
	}
	return 1;
}

// Tells whether the text was complete. An open container or comment fails, while text with no
// value at all passes.
bool JsonParserDone( JsonPushParser *p )
{
	if ( !p )
		return false;
	if ( p->m_eError != k_EJsonParserErrorNone || p->m_bStopped )
		return false;
	if ( ( p->m_nState == GO || p->m_nState == OK ) && TopMode( p ) == k_EModeDone )
	{
		// Ends the parse: a second call finds no marker and fails, and so does further feeding.
		--p->m_nTop;
		return true;
	}
	return Fail( p, k_EJsonParserErrorUnbalancedCollection );
}

void JsonParserDestroy( JsonPushParser *p )
{
	if ( !p )
		return;
	// Copied out because the parser's own block is the last thing freed.
	void ( *pfnFree )( void * ) = p->m_pfnFree;
	if ( p->m_pStack != p->m_rgStackInline )
		pfnFree( p->m_pStack );
	if ( p->m_pchBuffer != p->m_rgchBufferInline )
		pfnFree( p->m_pchBuffer );
	p->~JsonPushParser();
	pfnFree( p );
}

EJsonParserError JsonParserGetError( const JsonPushParser *p )
{
	// A stop by the callback also reads as None here, so the result of feeding has to be checked
	// as well.
	return p ? p->m_eError : k_EJsonParserErrorNone;
}
