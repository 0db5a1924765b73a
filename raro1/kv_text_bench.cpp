// KeyValues text reading: LoadFromBuffer over a ~1 MB manifest-like text, beside a baseline over the
// same bytes (a memcpy plus a plain tokenising pass over white space, quotes and braces). Both report
// MB/s; the reader's "x_baseline" counter is its time per pass over the baseline's, in the same run.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "raro1/keyvalues.h"
#include "raro1/utlbuffer.h"

namespace
{

// Packages with files, sizes, digests, OS sub-sections and conditioned keys until about 1 MB.
const std::string &ManifestText()
{
	static const std::string s_text = [] {
		std::string text = "\"manifest\"\n{\n\t\"version\"\t\t\"1712345678\"\n\t\"ostype\"\t\t\"-203\"\n";
		char szLine[ 512 ];
		for ( int nPackage = 0; text.size() < ( 1u << 20 ); ++nPackage )
		{
			snprintf( szLine, sizeof( szLine ),
					  "\t\"package_%d\"\n\t{\n"
					  "\t\t\"file\"\t\t\"package_%d.zip.%08x\"\n"
					  "\t\t\"size\"\t\t\"%d\"\n"
					  "\t\t\"sha2\"\t\t\"%08x1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f9\"\n"
					  "\t\t\"zipqz\"\t\t\"package_%d.zip.qz\"\n"
					  "\t\t\"sha2qz\"\t\t\"f9e8d7c6b5a4039281706f5e4d3c2b1af9e8d7c6b5a4039281706f5e4d3c2b1a\"\n"
					  "\t\t\"linux6x-64\"\n\t\t{\n\t\t\t\"minimum_ostype\"\t\t\"-184\"\n\t\t}\n"
					  "\t\t\"win64\"\t\t[$WIN32]\n\t\t{\n\t\t\t\"minimum_ostype\"\t\t\"10\"\n\t\t}\n"
					  "\t\t\"platform\"\t\t\"linux\"\t\t[$LINUX]\n"
					  "\t}\n",
					  nPackage, nPackage, nPackage * 2654435761u, 1000 + nPackage * 37, nPackage, nPackage );
			text += szLine;
		}
		text += "}\n";
		return text;
	}();
	return s_text;
}

// The plain tokeniser of the baseline: white space, quoted strings and braces.
size_t CountTokens( const char *p, const char *pEnd )
{
	size_t nTokens = 0;
	while ( p < pEnd )
	{
		const char c = *p;
		if ( c == ' ' || c == '\t' || c == '\n' || c == '\r' )
		{
			++p;
			continue;
		}
		++nTokens;
		if ( c == '"' )
		{
			++p;
			while ( p < pEnd && *p != '"' )
				++p;
			++p;
		}
		else if ( c == '{' || c == '}' )
			++p;
		else
			while ( p < pEnd && *p != ' ' && *p != '\t' && *p != '\n' && *p != '\r' && *p != '"' && *p != '{' && *p != '}' )
				++p;
	}
	return nTokens;
}

double BaselinePass( const std::string &text, std::vector< char > &copy )
{
	const auto start = std::chrono::steady_clock::now();
	memcpy( copy.data(), text.data(), text.size() );
	benchmark::DoNotOptimize( copy.data() );
	benchmark::DoNotOptimize( CountTokens( copy.data(), copy.data() + copy.size() ) );
	return std::chrono::duration< double >( std::chrono::steady_clock::now() - start ).count();
}

void BM_KeyValuesLoadFromBuffer( benchmark::State &state )
{
	const std::string &text = ManifestText();
	// The baseline's best of a few passes, taken in this run so the ratio compares like with like.
	std::vector< char > copy( text.size() );
	double flBaseline = 1e9;
	for ( int i = 0; i < 20; ++i )
		flBaseline = std::min( flBaseline, BaselinePass( text, copy ) );

	double flTotal = 0;
	for ( auto _ : state )
	{
		const auto start = std::chrono::steady_clock::now();
		KeyValues *pRoot = new KeyValues( HKeySymbol( 0 ) );
		CUtlBuffer buf( text.data(), ( int )text.size(), CUtlBuffer::READONLY_DATA | CUtlBuffer::TEXT_BUFFER );
		if ( !pRoot->LoadFromBuffer( "manifest", buf ) )
			state.SkipWithError( "the manifest did not parse" );
		flTotal += std::chrono::duration< double >( std::chrono::steady_clock::now() - start ).count();
		state.PauseTiming();
		pRoot->Delete();
		state.ResumeTiming();
	}
	state.SetBytesProcessed( ( int64_t )state.iterations() * ( int64_t )text.size() );
	state.counters[ "x_baseline" ] = flTotal / ( double )state.iterations() / flBaseline;
}
BENCHMARK( BM_KeyValuesLoadFromBuffer )->Unit( benchmark::kMillisecond );

void BM_BaselineMemcpyAndTokenize( benchmark::State &state )
{
	const std::string &text = ManifestText();
	std::vector< char > copy( text.size() );
	for ( auto _ : state )
		BaselinePass( text, copy );
	state.SetBytesProcessed( ( int64_t )state.iterations() * ( int64_t )text.size() );
}
BENCHMARK( BM_BaselineMemcpyAndTokenize )->Unit( benchmark::kMillisecond );

} // namespace
