// A whole fresh install against the same work done by common tools, both from one nginx over loopback
// HTTP and on the same file system: about 300 MB of shared libraries (the machine's multiarch folder
// /usr/lib/<triplet>, taken by name) in 6 deflate zip packages, the first also holding the stand-in
// client.
//   ours        the bootstrapper with "-nobootstrapperupdate" from its manifest to the client's launch
//   serial      per package: curl -s -o, sha256sum -c against the manifest's digest, unzip -q
//   parallel4   the same per package, 4 at a time (xargs -P4)
// Both peers unzip into one tree whose folders their shell makes first (see RunPeer).
// Each iteration runs all three into fresh directories; the trees are compared byte for byte before
// the first timing. Counters: the wall times, ours over each peer, and peak RSS in MB: GNU time's wait4
// of the run (for the peer its shell, whose figure covers the largest child it reaped). time is a small
// process, so no child inherits the benchmark's own size through fork.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "common/crypto/crypto.h"
#include "common/zip/zipwriter.h"
#include "kestrelexe/testtools/contentfixture.h"
#include "kestrelexe/testtools/contenthost.h"
#include "kestrelexe/testtools/samplefixture.h"
#include "raro1/keyvalues.h"
#include "strata/strtools_number.h"

namespace fs = std::filesystem;

namespace
{
constexpr uint64_t k_cubPayload = 300ull << 20;
constexpr int k_cPackages = 6;
constexpr char k_szLibraryDir[] = "/usr/lib/" KESTREL_LIBRARY_ARCHITECTURE;

std::string ReadFile( const fs::path &path )
{
	std::ifstream in( path, std::ios::binary );
	return std::string( std::istreambuf_iterator< char >( in ), std::istreambuf_iterator< char >() );
}

std::string Hex( const uint8_t *pub, size_t cub )
{
	char sz[ 2 * 32 + 1 ];
	Q_binarytohex( pub, int( cub ), sz, int( sizeof( sz ) ) );
	return sz;
}

struct RunResult_t
{
	int m_nStatus = -1;
	double m_flSeconds = 0;
	double m_flPeakMB = 0;
};

// Runs the program to its end under GNU time; the wall time and the peak RSS of it and its reaped
// children.
RunResult_t RunAndMeasure( const fs::path &rssFile, const std::vector< std::string > &vecArgv, const std::vector< std::string > &vecEnv )
{
	std::vector< char * > vecArgvPtrs, vecEnvPtrs;
	std::vector< std::string > vecArgvCopy = { "/usr/bin/time", "-f", "%M", "-o", rssFile.string() }, vecEnvCopy = vecEnv;
	vecArgvCopy.insert( vecArgvCopy.end(), vecArgv.begin(), vecArgv.end() );
	for ( std::string &str : vecArgvCopy )
		vecArgvPtrs.push_back( str.data() );
	vecArgvPtrs.push_back( nullptr );
	for ( std::string &str : vecEnvCopy )
		vecEnvPtrs.push_back( str.data() );
	vecEnvPtrs.push_back( nullptr );
	RunResult_t result;
	const auto start = std::chrono::steady_clock::now();
	const pid_t pid = fork();
	if ( pid == 0 )
	{
		const int fdNull = open( "/dev/null", O_RDWR );
		dup2( fdNull, 0 );
		dup2( fdNull, 1 );
		execve( vecArgvPtrs[ 0 ], vecArgvPtrs.data(), vecEnvPtrs.data() );
		_exit( 127 );
	}
	int nWait = 0;
	if ( pid > 0 && waitpid( pid, &nWait, 0 ) == pid && WIFEXITED( nWait ) )
		result.m_nStatus = WEXITSTATUS( nWait );
	result.m_flSeconds = std::chrono::duration< double >( std::chrono::steady_clock::now() - start ).count();
	result.m_flPeakMB = atof( ReadFile( rssFile ).c_str() ) / 1024.0;
	return result;
}

struct BenchPackage_t
{
	std::string m_strSection;
	std::string m_strFile;
	std::string m_strSha2;
	uint64_t m_cubSize = 0;
};

// The content, its host and the scratch directory, made once per process.
class CUpdateApplyBench
{
public:
	CUpdateApplyBench()
	{
		char szTemplate[] = "/tmp/kestrel_updateapply_XXXXXX";
		if ( !mkdtemp( szTemplate ) )
			return;
		m_root = szTemplate;
		if ( !BPickLibraries() || !m_Host.BStart() || !BWriteContent() )
			return;
		m_bReady = true;
	}
	~CUpdateApplyBench()
	{
		std::error_code ec;
		fs::remove_all( m_root, ec );
	}

	bool BReady() const { return m_bReady; }
	const std::string &Error() const { return m_strError; }

	// A fresh install run from the manifest to the stand-in's exit.
	RunResult_t RunOurs( const fs::path &dir )
	{
		const fs::path inst = dir / "inst";
		fs::create_directories( inst / "linux32" );
		fs::create_directories( dir / "home" );
		const fs::path tree = DefaultSampleFixtureSources().m_strInstallTree;
		fs::copy_file( tree / "linux32/duduzoziro", inst / "linux32/duduzoziro" );
		fs::copy_file( tree / "duduzoziro.sh", inst / "duduzoziro.sh" );
		std::ofstream( inst / "kestrel.cfg" ) << "ClientDownloadHost=" << m_Host.HostAndPort() << "\n";
		return RunAndMeasure( dir / "rss.txt", { ( inst / "linux32/duduzoziro" ).string(), "-nobootstrapperupdate" },
			{ "HOME=" + ( dir / "home" ).string(), "PATH=/usr/bin:/bin", "KSTUB_EXIT=0" } );
	}

	// The common tools' pipeline, cParallel packages at a time. The packages share their folders, and an
	// unzip gives up on its archive when a folder it found missing is made by another unzip before its
	// own mkdir ("checkdir error: cannot create ... File exists"). So the script first makes the folders
	// the entries land in, inside the timed run as ours makes them inside its own. Their names come from
	// how the packages were written, where a real pipeline would list an archive; that and the mkdirs
	// are small beside unpacking 300 MB. The peer still leaves one tree like ours; one tree per package
	// would leave six to merge, work ours does not do. Serial makes them too, so that the two peers
	// differ only in how many packages run at once.
	RunResult_t RunPeer( const fs::path &dir, int cParallel )
	{
		fs::create_directories( dir / "tree" );
		fs::create_directories( dir / "dl" );
		std::ofstream list( dir / "packages.txt" );
		for ( const BenchPackage_t &package : m_vecPackages )
			list << package.m_strFile << " " << package.m_strSha2 << "\n";
		list.close();
		std::string strFolders = "mkdir -p";
		for ( const std::string &strFolder : m_setFolders )
			strFolders += " \"" + ( dir / "tree" / strFolder ).string() + "\"";
		const std::string strOne = "set -e; f=$1; d=$2; curl -s -o \"" + ( dir / "dl" ).string() + "/$f\" \"" + m_Host.BaseURL()
			+ "$f\"; cd \"" + ( dir / "dl" ).string() + "\"; echo \"$d  $f\" | sha256sum -c --quiet; unzip -q -o \"$f\" -d \"" + ( dir / "tree" ).string()
			+ "\"";
		const std::string strScript = strFolders + " && xargs -P" + std::to_string( cParallel ) + " -n2 sh -c '" + strOne + "' one < \""
			+ ( dir / "packages.txt" ).string() + "\"";
		return RunAndMeasure( dir / "rss.txt", { "/bin/sh", "-c", strScript }, { "PATH=/usr/bin:/bin" } );
	}

	// Every payload file in both trees, byte for byte.
	bool BTreesEqual( const fs::path &ours, const fs::path &peer, std::string *pstrWhy ) const
	{
		for ( const std::string &strName : m_vecNames )
		{
			if ( ReadFile( ours / "kestrelrtarm64/lib" / strName ) != ReadFile( peer / "kestrelrtarm64/lib" / strName ) )
			{
				*pstrWhy = "differs: " + strName;
				return false;
			}
		}
		return !m_vecNames.empty();
	}

	fs::path Root() const { return m_root; }

private:
	bool BFail( const std::string &strWhy )
	{
		m_strError = strWhy;
		return false;
	}

	// Regular files by name until the payload is reached.
	bool BPickLibraries()
	{
		std::vector< std::string > vecAll;
		std::error_code ec;
		for ( const auto &entry : fs::directory_iterator( k_szLibraryDir, ec ) )
		{
			if ( entry.is_regular_file() && !entry.is_symlink() )
				vecAll.push_back( entry.path().filename().string() );
		}
		std::sort( vecAll.begin(), vecAll.end() );
		uint64_t cubTotal = 0;
		for ( const std::string &strName : vecAll )
		{
			if ( cubTotal >= k_cubPayload )
				break;
			cubTotal += fs::file_size( fs::path( k_szLibraryDir ) / strName, ec );
			m_vecNames.push_back( strName );
		}
		return cubTotal >= k_cubPayload || BFail( "fewer than 300 MB of files in " + std::string( k_szLibraryDir ) );
	}

	// Keeps the folder an entry lands in, for the peer to make first.
	const char *NoteEntry( const char *pszEntry )
	{
		const std::string strFolder = fs::path( pszEntry ).parent_path().string();
		if ( !strFolder.empty() )
			m_setFolders.insert( strFolder );
		return pszEntry;
	}

	bool BWriteContent()
	{
		const fs::path contentDir = m_Host.ContentDir();
		for ( int iPackage = 0; iPackage < k_cPackages; ++iPackage )
		{
			const fs::path temp = contentDir / ( "package" + std::to_string( iPackage ) + ".zip" );
			{
				CZipWriterFile zip;
				if ( !zip.BOpen( temp.c_str() ) )
					return BFail( "cannot write " + temp.string() );
				if ( iPackage == 0
					 && ( !zip.BAddFileFromDisk( NoteEntry( "kestrelrtarm64/kestrelconsole.so" ),
							  DefaultSampleFixtureSources().m_strClientModule.c_str(), 6 )
						  || !zip.BAddSymlink( NoteEntry( "kestrelconsole.so" ), "kestrelrtarm64/kestrelconsole.so" ) ) )
					return BFail( "cannot add the stand-in client" );
				for ( size_t i = size_t( iPackage ); i < m_vecNames.size(); i += k_cPackages )
				{
					const std::string strSource = std::string( k_szLibraryDir ) + "/" + m_vecNames[ i ];
					const std::string strEntry = "kestrelrtarm64/lib/" + m_vecNames[ i ];
					if ( !zip.BAddFileFromDisk( NoteEntry( strEntry.c_str() ), strSource.c_str(), 6 ) )
						return BFail( "cannot add " + strSource );
				}
				if ( !zip.BFinalize() )
					return BFail( "cannot finish " + temp.string() );
			}
			const std::string strBytes = ReadFile( temp );
			SHA1Digest_t sha1;
			CCrypto::GenerateSHA1Digest( strBytes.data(), strBytes.size(), &sha1 );
			SHA256Digest_t sha2;
			CCrypto::GenerateSHA256Digest( strBytes.data(), strBytes.size(), &sha2 );
			BenchPackage_t package;
			package.m_strSection = "pkg" + std::to_string( iPackage ) + "_linuxarm64";
			package.m_strFile = package.m_strSection + ".zip." + Hex( sha1, sizeof( sha1 ) );
			package.m_strSha2 = Hex( sha2, sizeof( sha2 ) );
			package.m_cubSize = strBytes.size();
			fs::rename( temp, contentDir / package.m_strFile );
			m_vecPackages.push_back( package );
		}
		KeyValuesPtr pManifest( new KeyValues( "kestrel_cmd_linuxarm64" ) );
		pManifest->FindKey( "version", true )->SetString( "1765000000" );
		pManifest->FindKey( "ostype", true )->SetString( "linux" );
		for ( const BenchPackage_t &package : m_vecPackages )
		{
			KeyValues *pSection = pManifest->FindKey( package.m_strSection.c_str(), true );
			pSection->FindKey( "file", true )->SetString( package.m_strFile.c_str() );
			pSection->FindKey( "size", true )->SetString( std::to_string( package.m_cubSize ).c_str() );
			pSection->FindKey( "sha2", true )->SetString( package.m_strSha2.c_str() );
		}
		std::ofstream( contentDir / "kestrel_cmd_linuxarm64", std::ios::binary ) << ManifestSignedText( pManifest.get(), true );
		return true;
	}

	fs::path m_root;
	CTestContentHost m_Host;
	std::vector< std::string > m_vecNames;
	std::vector< BenchPackage_t > m_vecPackages;
	std::set< std::string > m_setFolders;
	std::string m_strError;
	bool m_bReady = false;
};

void BM_FreshInstallAgainstCurlShaUnzip( benchmark::State &state )
{
	static CUpdateApplyBench s_Bench;
	if ( !s_Bench.BReady() )
	{
		state.SkipWithError( s_Bench.Error().c_str() );
		return;
	}
	int nIteration = 0;
	double flOurs = 0, flSerial = 0, flParallel = 0, flOursMB = 0, flPeerMB = 0;
	for ( auto _ : state )
	{
		const fs::path dir = s_Bench.Root() / ( "run" + std::to_string( nIteration++ ) );
		const RunResult_t ours = s_Bench.RunOurs( dir / "ours" );
		const RunResult_t serial = s_Bench.RunPeer( dir / "serial", 1 );
		const RunResult_t parallel = s_Bench.RunPeer( dir / "parallel4", 4 );
		if ( ours.m_nStatus != 0 || serial.m_nStatus != 0 || parallel.m_nStatus != 0 )
		{
			state.SkipWithError( "a run failed" );
			return;
		}
		std::string strWhy;
		if ( nIteration == 1
			 && ( !s_Bench.BTreesEqual( dir / "ours/inst", dir / "serial/tree", &strWhy )
				  || !s_Bench.BTreesEqual( dir / "ours/inst", dir / "parallel4/tree", &strWhy ) ) )
		{
			state.SkipWithError( ( "trees differ: " + strWhy ).c_str() );
			return;
		}
		state.SetIterationTime( ours.m_flSeconds );
		flOurs += ours.m_flSeconds;
		flSerial += serial.m_flSeconds;
		flParallel += parallel.m_flSeconds;
		flOursMB = std::max( flOursMB, ours.m_flPeakMB );
		flPeerMB = std::max( { flPeerMB, serial.m_flPeakMB, parallel.m_flPeakMB } );
		std::error_code ec;
		fs::remove_all( dir, ec );
	}
	state.counters[ "ours_s" ] = flOurs / nIteration;
	state.counters[ "serial_s" ] = flSerial / nIteration;
	state.counters[ "parallel4_s" ] = flParallel / nIteration;
	state.counters[ "ours_over_serial" ] = flOurs / flSerial;
	state.counters[ "ours_over_parallel4" ] = flOurs / flParallel;
	state.counters[ "ours_peak_MB" ] = flOursMB;
	state.counters[ "peer_peak_MB" ] = flPeerMB;
}
BENCHMARK( BM_FreshInstallAgainstCurlShaUnzip )->UseManualTime()->Unit( benchmark::kMillisecond )->Iterations( 3 );
} // namespace
