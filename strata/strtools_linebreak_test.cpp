#include "strata/strtools.h"

#include <gtest/gtest.h>

namespace
{

constexpr wchar_t k_wchIdeograph = 0x4E2D;

} // namespace

TEST( CJKLineBreak, BreakTable )
{
	struct Case
	{
		wchar_t wchPrev;
		wchar_t wchNext;
		bool bAllowed;
	};
	const Case cases[] = {
		{ L'a', L'b', false },                    // word breaks are the caller's business
		{ L'a', k_wchIdeograph, true },
		{ k_wchIdeograph, L'a', true },
		{ k_wchIdeograph, k_wchIdeograph, true },
		{ k_wchIdeograph, 0x3001, false },        // an ideographic comma must not start a line
		{ 0x300C, k_wchIdeograph, false },        // an opening corner bracket must not end one
		{ k_wchIdeograph, 0x30FC, false },        // the prolonged sound mark, listed after U+30FE
		{ k_wchIdeograph, 0x31F0, false },
		{ k_wchIdeograph, 0x31FF, false },
		{ k_wchIdeograph, 0x3200, true },
		{ 0x3002, 0x3002, false },                // a repeated full stop stays together
		{ 0x3041 - 1, 0x3042, true },
		{ k_wchIdeograph, 0, true },
		{ L'a', 0, true },
		{ 0x2E7F, 0x2E80, true },                 // the CJK range starts at U+2E80
		{ 0x9FFF, 0xA000, true },                 // and ends at U+9FFF
		{ 0xA000, 0xA001, false },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( testing::Message() << std::hex << int( c.wchPrev ) << " " << int( c.wchNext ) );
		EXPECT_EQ( Q_IsLineBreakAllowed( c.wchPrev, c.wchNext ), c.bAllowed );
	}
}

TEST( CJKLineBreak, CharacterClasses )
{
	EXPECT_TRUE( Q_IsCJKChar( 0x2E80 ) );
	EXPECT_TRUE( Q_IsCJKChar( 0x9FFF ) );
	EXPECT_FALSE( Q_IsCJKChar( 0x2E7F ) );
	EXPECT_FALSE( Q_IsCJKChar( 0xA000 ) );

	for ( wchar_t wch : { L'$', L'(', wchar_t( 0x00A3 ), wchar_t( 0x2018 ), wchar_t( 0x3008 ), wchar_t( 0xFF04 ), wchar_t( 0xFFE6 ) } )
		EXPECT_FALSE( Q_CanEndLineWith( wch ) ) << std::hex << int( wch );
	for ( wchar_t wch : { L')', L'a', wchar_t( 0x3009 ), wchar_t( 0x4E00 ) } )
		EXPECT_TRUE( Q_CanEndLineWith( wch ) ) << std::hex << int( wch );

	for ( wchar_t wch : { L' ', L'!', L'}', wchar_t( 0x3001 ), wchar_t( 0x30FC ), wchar_t( 0x30FE ), wchar_t( 0x31F5 ), wchar_t( 0xFF64 ) } )
		EXPECT_FALSE( Q_CanStartLineWith( wch ) ) << std::hex << int( wch );
	for ( wchar_t wch : { L'(', L'a', wchar_t( 0x3008 ), wchar_t( 0x30FA ), wchar_t( 0xFF65 ) } )
		EXPECT_TRUE( Q_CanStartLineWith( wch ) ) << std::hex << int( wch );

	EXPECT_FALSE( Q_IsRepeatBreakable( L'-' ) );
	EXPECT_FALSE( Q_IsRepeatBreakable( L'.' ) );
	EXPECT_FALSE( Q_IsRepeatBreakable( 0x3002 ) );
	EXPECT_TRUE( Q_IsRepeatBreakable( 0x3001 ) );
}
