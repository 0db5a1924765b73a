// kestrel_fixture: lays out a sample installation (see samplefixture.h) in the directory it is given,
// or writes signed test content there (see contentfixture.h).
//
//   kestrel_fixture [--from <install tree>] [--client <module>] <dir>
//   kestrel_fixture content <dir> [manifest options] [hosts options]
//     manifest: --manifest <suffix> [--version <n> | --no-version] [--ostype <name>] [--unsigned] [--tamper-manifest]
//               {--package <section>[/<sub-section>] <dir> [--qz]}
//     hosts:    --hosts <universe> [--signer <universe>] [--country <code>] [--valid-until <time>]
//               [--no-clientinfo] [--tamper-hosts] {--host <name> [--realm <realm>] [--base-url <path>]
//               [--https] [--weight <n>] [--codes <a,b>]}
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/enum_names/enum_names.h"
#include "kestrelexe/testtools/contentfixture.h"
#include "kestrelexe/testtools/samplefixture.h"

namespace
{
// Turns a command line into test files on disk. main picks the mode from the first argument:
// "content" goes to RunContent, anything else lays out a sample installation. RunContent first
// gathers all options into a manifest and a hosts description and writes only after the whole line
// has parsed, so a bad option leaves nothing behind. The exit status is 2 for a usage error, 1 for
// a failed write or layout and 0 for success.
int Usage( const char *pchProgram )
{
	fprintf( stderr,
		"usage: %s [--from <install tree>] [--client <module>] <dir>\n"
		"       %s content <dir> [--manifest <suffix> [--version <n> | --no-version] [--ostype <name>] [--unsigned]\n"
		"           [--tamper-manifest] {--package <section>[/<sub-section>] <dir> [--qz]}] [--hosts <universe> [--signer <universe>] [--country <code>] [--valid-until <time>]\n"
		"           [--no-clientinfo] [--tamper-hosts] {--host <name> [--realm <realm>] [--base-url <path>] [--https]\n"
		"           [--weight <n>] [--codes <a,b>]}]\n",
		pchProgram, pchProgram );
	return 2;
}

// The output is written even when the name is rejected; RunContent then ends with the usage text,
// so the bad value is not used.
bool BUniverse( const char *pchName, EUniverse *peUniverse )
{
	*peUniverse = EUniverse_FromName( pchName );
	return *peUniverse > k_EUniverseInvalid && *peUniverse < k_EUniverseMax;
}

int RunContent( int argc, char **argv )
{
	// A leading dash here means the directory was left out, as in "content --manifest x".
	if ( argc < 3 || argv[ 2 ][ 0 ] == '-' )
		return Usage( argv[ 0 ] );
	const std::string strDir = argv[ 2 ];
	std::string strSuffix;
	ManifestContent_t manifest;
	EUniverse eHostsUniverse = k_EUniverseInvalid, eSigner = k_EUniverseInvalid;
	HostsCacheFile_t hosts;
	for ( int i = 3; i < argc; ++i )
	{
		const std::string strArg = argv[ i ];
		// Null for the last argument, so an option that lacks its value matches no branch and ends
		// in Usage.
		const char *pchValue = i + 1 < argc ? argv[ i + 1 ] : nullptr;
		// Host options change the host added last, so they are accepted only once a --host has
		// come before them.
		const bool bHost = !hosts.m_vecHosts.empty();
		if ( strArg == "--manifest" && pchValue )
			strSuffix = argv[ ++i ];
		else if ( strArg == "--version" && pchValue )
			manifest.m_nVersion = strtoll( argv[ ++i ], nullptr, 10 );
		else if ( strArg == "--no-version" )
			manifest.m_nVersion.reset();
		else if ( strArg == "--ostype" && pchValue )
			manifest.m_strOSType = argv[ ++i ];
		else if ( strArg == "--unsigned" )
			manifest.m_bSign = false;
		else if ( strArg == "--tamper-manifest" )
			manifest.m_bTamper = true;
		else if ( strArg == "--package" && pchValue && i + 2 < argc )
		{
			ContentPackage_t package;
			package.m_strSection = argv[ ++i ];
			// "bins/linux" has its slash at index 4: the sub-section "linux" is copied out first,
			// then the section is cut to 4 characters, "bins". Without a slash the sub-section
			// stays empty.
			const size_t iSlash = package.m_strSection.find( '/' );
			if ( iSlash != std::string::npos )
			{
				package.m_strSub = package.m_strSection.substr( iSlash + 1 );
				package.m_strSection.resize( iSlash );
			}
			package.m_strSourceDir = argv[ ++i ];
			manifest.m_vecPackages.push_back( package );
		}
		else if ( strArg == "--qz" && !manifest.m_vecPackages.empty() )
			manifest.m_vecPackages.back().m_bQZ = true;
		else if ( strArg == "--hosts" && pchValue && BUniverse( pchValue, &eHostsUniverse ) )
			++i;
		else if ( strArg == "--signer" && pchValue && BUniverse( pchValue, &eSigner ) )
			++i;
		else if ( strArg == "--country" && pchValue )
			hosts.m_strCountryCode = argv[ ++i ];
		else if ( strArg == "--valid-until" && pchValue )
			hosts.m_ulValidUntil = strtoull( argv[ ++i ], nullptr, 10 );
		else if ( strArg == "--no-clientinfo" )
			hosts.m_bClientInfo = false;
		else if ( strArg == "--tamper-hosts" )
			hosts.m_bTamper = true;
		else if ( strArg == "--host" && pchValue )
			hosts.m_vecHosts.push_back( HostsCacheHost_t( argv[ ++i ] ) );
		else if ( strArg == "--realm" && pchValue && bHost )
			hosts.m_vecHosts.back().Realm( argv[ ++i ] );
		else if ( strArg == "--base-url" && pchValue && bHost )
			hosts.m_vecHosts.back().BaseURL( argv[ ++i ] );
		else if ( strArg == "--https" && bHost )
			hosts.m_vecHosts.back().HTTPS();
		else if ( strArg == "--weight" && pchValue && bHost )
			hosts.m_vecHosts.back().Weight( atoi( argv[ ++i ] ) );
		else if ( strArg == "--codes" && pchValue && bHost )
			hosts.m_vecHosts.back().Codes( argv[ ++i ] );
		else
			return Usage( argv[ 0 ] );
	}
	// At least one of --manifest and --hosts is needed; "content out --version 5" alone would have
	// nothing to write.
	if ( strSuffix.empty() && eHostsUniverse == k_EUniverseInvalid )
		return Usage( argv[ 0 ] );

	std::string strError;
	if ( !strSuffix.empty() && !BWriteContentManifest( strDir, strSuffix, manifest, &strError ) )
	{
		fprintf( stderr, "kestrel_fixture: %s\n", strError.c_str() );
		return 1;
	}
	// The default signer, the file's own universe, is settled here and not in the loop, so
	// --signer may come before or after --hosts. A failed manifest has already returned by now.
	if ( eHostsUniverse != k_EUniverseInvalid
		 && !BWriteContentHostsCache( strDir, eHostsUniverse, eSigner != k_EUniverseInvalid ? eSigner : eHostsUniverse, hosts, &strError ) )
	{
		fprintf( stderr, "kestrel_fixture: %s\n", strError.c_str() );
		return 1;
	}
	return 0;
}
} // namespace

int main( int argc, char **argv )
{
	// Only the first argument is compared, so a sample installation in a directory called
	// "content" has to be asked for as "./content".
	if ( argc > 1 && strcmp( argv[ 1 ], "content" ) == 0 )
		return RunContent( argc, argv );

	SampleFixtureSources_t sources = DefaultSampleFixtureSources();
	std::string strDir;
	bool bUsage = false;
	// The first argument that fits no branch ends the loop: an unknown option, --from or --client
	// without a value, or a second directory.
	for ( int i = 1; i < argc && !bUsage; ++i )
	{
		if ( strcmp( argv[ i ], "--from" ) == 0 && i + 1 < argc )
			sources.m_strInstallTree = argv[ ++i ];
		else if ( strcmp( argv[ i ], "--client" ) == 0 && i + 1 < argc )
			sources.m_strClientModule = argv[ ++i ];
		else if ( argv[ i ][ 0 ] != '-' && strDir.empty() )
			strDir = argv[ i ];
		else
			bUsage = true;
	}
	if ( bUsage || strDir.empty() )
		return Usage( argv[ 0 ] );
	std::string strError;
	if ( !BLayOutSampleFixture( strDir, sources, &strError ) )
	{
		fprintf( stderr, "kestrel_fixture: %s\n", strError.c_str() );
		return 1;
	}
	// Prints the directory as it was given, so a relative argument yields relative paths.
	printf( "sample installation: %s/inst\nhome: %s/home\n", strDir.c_str(), strDir.c_str() );
	return 0;
}
