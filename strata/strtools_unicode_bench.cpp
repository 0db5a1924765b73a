// Q_UTF8ToUTF16 against the C library's iconv (UTF-8 to UTF-16LE) on the same mixed text.

#include "strata/strtools_unicode.h"

#include <iconv.h>

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace
{

// About 64 KiB of UTF-8 mixing ASCII words, accented Latin, Cyrillic, CJK and emoji, as names and
// messages do.
const std::string &MixedText()
{
	// Built on the first call and then shared, so both benchmarks convert the same bytes. Each one
	// fetches it before its timed loop.
	static const std::string s_text = [] {
		const char *const rgpszFragments[] = {
			"Update available for the client ", "h\xC3\xA9llo w\xC3\xB6rld ", "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 ",
			"\xE4\xBD\xA0\xE5\xA5\xBD\xE4\xB8\x96\xE7\x95\x8C ", "\xF0\x9F\x98\x80\xF0\x9F\x8E\xAE ", "package_linuxarm64.zip 1024 bytes ",
		};
		std::string text;
		// 7 leaves 1 when divided by 6, so the fragments come in order 0 to 5 and repeat. The last
		// one is added whole, so the text can end slightly above 64 KiB.
		for ( size_t i = 0; text.size() < 64 * 1024; ++i )
			text += rgpszFragments[ ( i * 7 ) % 6 ];
		return text;
	}();
	return s_text;
}

void BM_Q_UTF8ToUTF16( benchmark::State &state )
{
	const std::string &text = MixedText();
	// A null destination only measures. The answer is in bytes, hence the division for the
	// vector's size.
	int cubDest = Q_UTF8ToUTF16( text.c_str(), nullptr, 0, k_EUnicodeConvertDefault );
	std::vector< uchar16 > dest( size_t( cubDest ) / sizeof( uchar16 ) );
	for ( auto _ : state )
	{
		int cub = Q_UTF8ToUTF16( text.c_str(), dest.data(), cubDest, k_EUnicodeConvertDefault );
		benchmark::DoNotOptimize( cub );
		benchmark::ClobberMemory();
	}
	// Both benchmarks count input bytes, which makes their rates comparable.
	state.SetBytesProcessed( int64_t( state.iterations() ) * int64_t( text.size() ) );
}
BENCHMARK( BM_Q_UTF8ToUTF16 );

void BM_iconv_UTF8ToUTF16LE( benchmark::State &state )
{
	const std::string &text = MixedText();
	iconv_t cd = iconv_open( "UTF-16LE", "UTF-8" );
	if ( cd == iconv_t( -1 ) )
	{
		state.SkipWithError( "iconv_open failed" );
		return;
	}
	// Two output bytes for each input byte are enough: ASCII doubles, and longer sequences grow
	// less or not at all.
	std::vector< char > dest( text.size() * 2 + 2 );
	for ( auto _ : state )
	{
		// iconv moves the pointers and lowers the counts, so all four are set afresh for each
		// pass.
		char *pIn = const_cast< char * >( text.data() );
		size_t cubIn = text.size();
		char *pOut = dest.data();
		size_t cubOut = dest.size();
		// Puts the descriptor back in its initial state, so no pass depends on the one before.
		iconv( cd, nullptr, nullptr, nullptr, nullptr );
		size_t r = iconv( cd, &pIn, &cubIn, &pOut, &cubOut );
		benchmark::DoNotOptimize( r );
		benchmark::ClobberMemory();
	}
	iconv_close( cd );
	state.SetBytesProcessed( int64_t( state.iterations() ) * int64_t( text.size() ) );
}
BENCHMARK( BM_iconv_UTF8ToUTF16LE );

} // namespace
