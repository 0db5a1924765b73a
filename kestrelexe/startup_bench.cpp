// Whole runs of the sample installation through its wrapper script, from the wrapper's start to its
// exit (the stand-in client ends at once), against `cat` of the files the default verification reads.
//   BM_SmallInstall           the demo's sample: the start-up latency of a current, small install
//   BM_LargeInstall           the sample plus 40 shared libraries of 8 MB and 2,000 small data files
//   BM_CatCheckedFiles        `cat` of the 40 libraries and the sample's own executables to /dev/null
//   BM_LargeInstallOverCat    both in turn each iteration (timed: the run); the counter over_cat is the
//                             run's time over cat's, measured side by side on a machine whose load varies
// Page cache warm, real time. Run it under `taskset -c N` for the one-core figure (the children
// inherit the affinity), with --benchmark_repetitions and --benchmark_enable_random_interleaving.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "kestrelexe/installedfiles.h"
#include "kestrelexe/updaterfilelocations.h"
#include "kestrelexe/testtools/samplerun.h"

namespace fs = std::filesystem;

namespace
{
constexpr int k_cLargeLibraries = 40;
constexpr size_t k_cubLargeLibrary = 8 * 1024 * 1024;
constexpr int k_cSmallDataFiles = 2000;

void WriteRandomFile( const fs::path &path, size_t cub, uint32_t seed )
{
	fs::create_directories( path.parent_path() );
	std::mt19937 rng( seed );
	std::vector< uint32_t > vecWords( cub / sizeof( uint32_t ) + 1 );
	for ( uint32_t &w : vecWords )
		w = rng();
	std::ofstream( path, std::ios::binary | std::ios::trunc ).write( reinterpret_cast< const char * >( vecWords.data() ), std::streamsize( cub ) );
}

// One sample per process, laid out at first use and removed at exit.
class CBenchSample
{
public:
	explicit CBenchSample( bool bLarge )
	{
		if ( !m_Sample.BReady() )
			return;
		const fs::path inst = m_Sample.Inst();
		if ( bLarge )
		{
			for ( int i = 0; i < k_cLargeLibraries; ++i )
				WriteRandomFile( inst / "kestrelrtarm64" / ( "libbench" + std::to_string( i ) + ".so" ), k_cubLargeLibrary, uint32_t( i ) );
			for ( int i = 0; i < k_cSmallDataFiles; ++i )
				WriteRandomFile( inst / "public/data" / ( std::to_string( i / 100 ) ) / ( "item" + std::to_string( i ) + ".dat" ), 256 + i % 1024, uint32_t( 1000 + i ) );
			if ( !BWriteSampleInstalledRecord( inst.string() ) )
				return;
			// Written back before anything is timed: a run that reads pages still being written to disk
			// would measure the disk.
			const int fd = open( inst.c_str(), O_RDONLY | O_DIRECTORY );
			if ( fd >= 0 )
			{
				syncfs( fd );
				close( fd );
			}
		}
		// The files the default level checksums: the record's executables.
		InstalledFilesTable_t table;
		char szRecord[ 4096 ];
		GetInstalledRecordPath( szRecord, sizeof( szRecord ), inst.c_str(), nullptr );
		ReadInstalledFilesRecord( szRecord, table, false );
		for ( int idx : table )
		{
			const char *pchPath = table.Key( idx ).Get();
			if ( table.Element( idx ).m_nSize >= 0 && BIsInstalledFileExecutable( pchPath ) )
				m_vecChecked.push_back( ( inst / pchPath ).string() );
		}
		m_bReady = !m_vecChecked.empty();
	}

	bool BReady() const { return m_bReady; }
	const CSampleInstall &Sample() const { return m_Sample; }
	const std::vector< std::string > &Checked() const { return m_vecChecked; }

private:
	CSampleInstall m_Sample;
	std::vector< std::string > m_vecChecked;
	bool m_bReady = false;
};

CBenchSample &SmallSample()
{
	static CBenchSample s_Sample( false );
	return s_Sample;
}

CBenchSample &LargeSample()
{
	static CBenchSample s_Sample( true );
	return s_Sample;
}

void RunWrapper( benchmark::State &state, CBenchSample &sample )
{
	if ( !sample.BReady() )
	{
		state.SkipWithError( "the sample could not be laid out" );
		return;
	}
	// The first run warms the page cache and leaves the per-user files a run finds from then on.
	if ( sample.Sample().RunWrapper( {} ).m_nStatus != 0 )
	{
		state.SkipWithError( "the sample's run failed" );
		return;
	}
	for ( auto _ : state )
	{
		const ProcessResult_t result = sample.Sample().RunWrapper( {} );
		if ( result.m_nStatus != 0 )
		{
			state.SkipWithError( "the sample's run failed" );
			return;
		}
	}
}

// `cat` of the files, its output thrown away, as one process.
int RunCat( const std::vector< std::string > &vecFiles )
{
	std::vector< char * > vecArgv = { const_cast< char * >( "/bin/cat" ) };
	for ( const std::string &str : vecFiles )
		vecArgv.push_back( const_cast< char * >( str.c_str() ) );
	vecArgv.push_back( nullptr );
	const pid_t pid = fork();
	if ( pid == 0 )
	{
		const int fdNull = open( "/dev/null", O_WRONLY );
		dup2( fdNull, 1 );
		execv( vecArgv[ 0 ], vecArgv.data() );
		_exit( 127 );
	}
	int nStatus = 0;
	waitpid( pid, &nStatus, 0 );
	return WIFEXITED( nStatus ) ? WEXITSTATUS( nStatus ) : -1;
}
} // namespace

static void BM_SmallInstall( benchmark::State &state )
{
	RunWrapper( state, SmallSample() );
}
BENCHMARK( BM_SmallInstall )->Unit( benchmark::kMillisecond )->UseRealTime();

static void BM_LargeInstall( benchmark::State &state )
{
	RunWrapper( state, LargeSample() );
}
BENCHMARK( BM_LargeInstall )->Unit( benchmark::kMillisecond )->UseRealTime();

static void BM_CatCheckedFiles( benchmark::State &state )
{
	CBenchSample &sample = LargeSample();
	if ( !sample.BReady() || RunCat( sample.Checked() ) != 0 )
	{
		state.SkipWithError( "the sample could not be laid out" );
		return;
	}
	for ( auto _ : state )
	{
		if ( RunCat( sample.Checked() ) != 0 )
		{
			state.SkipWithError( "cat failed" );
			return;
		}
	}
}
BENCHMARK( BM_CatCheckedFiles )->Unit( benchmark::kMillisecond )->UseRealTime();

static void BM_LargeInstallOverCat( benchmark::State &state )
{
	CBenchSample &sample = LargeSample();
	if ( !sample.BReady() || sample.Sample().RunWrapper( {} ).m_nStatus != 0 || RunCat( sample.Checked() ) != 0 )
	{
		state.SkipWithError( "the sample could not be laid out" );
		return;
	}
	double flRunSeconds = 0, flCatSeconds = 0;
	for ( auto _ : state )
	{
		const auto tStart = std::chrono::steady_clock::now();
		const int nCat = RunCat( sample.Checked() );
		const auto tCatEnd = std::chrono::steady_clock::now();
		const int nRun = sample.Sample().RunWrapper( {} ).m_nStatus;
		const auto tRunEnd = std::chrono::steady_clock::now();
		if ( nCat != 0 || nRun != 0 )
		{
			state.SkipWithError( "a run failed" );
			return;
		}
		flCatSeconds += std::chrono::duration< double >( tCatEnd - tStart ).count();
		const double flRun = std::chrono::duration< double >( tRunEnd - tCatEnd ).count();
		flRunSeconds += flRun;
		state.SetIterationTime( flRun );
	}
	state.counters[ "cat_ms" ] = benchmark::Counter( flCatSeconds * 1000 / double( state.iterations() ) );
	state.counters[ "over_cat" ] = benchmark::Counter( flCatSeconds > 0 ? flRunSeconds / flCatSeconds : 0 );
}
BENCHMARK( BM_LargeInstallOverCat )->Unit( benchmark::kMillisecond )->UseManualTime();
