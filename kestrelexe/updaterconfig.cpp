// Reading the updater's configuration file.
#include "kestrelexe/updaterconfig.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kestrelexe/bootstrapperversion.h"
#include "raro1/fileaside.h"
#include "raro1/fileopenregular.h"
#include "raro1/pathstring.h"
#include "strata/strtools.h"

const char k_szLegacyBetaDirectoryServer[] = "10.77.40.21";
const char k_szLegacyInternalDirectoryServer[] = "10.77.40.22";
const char k_szLegacyDirectoryServerPrefix[] = "10.77.";

namespace
{
bool BHas( const char *pchLine, const char *pchKey )
{
	return Q_stristr( pchLine, pchKey ) != nullptr;
}

bool BEnabled( const char *pchLine, const char *pchKey )
{
	return BHas( pchLine, pchKey ) && BHas( pchLine, "enable" );
}

// The text after the line's last '=', or null without one.
const char *ValueAfterLastEquals( const char *pchLine )
{
	const char *pchEquals = strrchr( pchLine, '=' );
	return pchEquals ? pchEquals + 1 : nullptr;
}

// A host name (with an optional ":port") holds no blank and no control character; an empty value or
// a line piece with a lone carriage return in it names no host, and a request to it would fail or
// carry the character into its head.
bool BCouldNameHost( const char *pchHost )
{
	if ( !*pchHost )
		return false;
	for ( const char *pch = pchHost; *pch; ++pch )
	{
		const unsigned char ch = static_cast< unsigned char >( *pch );
		if ( ch <= ' ' || ch == 0x7f )
			return false;
	}
	return true;
}

// Only a regular file: a pipe planted there would hold every start in the open. The install's own file
// is opened by its own name; the file the environment names is the user's choice and may be a link to
// it. Anything else at the name is not read, and said so.
FILE *OpenConfigFile( const char *pchPath, bool bFollowLink, UpdaterConfigFile_t &config )
{
	config.m_strConfigFile = pchPath;
	ERegularFileOpen eOpen;
	struct stat st;
	FILE *pFile = OpenRegularFileStream( pchPath, bFollowLink, &eOpen, &st );
	if ( eOpen == ERegularFileOpen::OtherKind )
		config.m_vecNotRead.Append( CUtlString::FromFormat( "Config file %s not used: found %s where a file belongs",
			pchPath, DescribeFileEntry( pchPath, st ).Get() ) );
	return pFile;
}
} // namespace

EUniverse UniverseOfConfigLine( const char *pchLine )
{
	if ( BHas( pchLine, "Universe" ) )
	{
		if ( BHas( pchLine, "public" ) )
			return EUniverse( 1 );
		if ( BHas( pchLine, "beta" ) )
			return EUniverse( 2 );
		if ( BHas( pchLine, "internal" ) )
			return EUniverse( 3 );
		if ( BHas( pchLine, "dev" ) )
			return EUniverse( 4 );
		return k_EUniverseInvalid;
	}
	if ( BHas( pchLine, k_szLegacyBetaDirectoryServer ) )
		return EUniverse( 2 );
	if ( BHas( pchLine, k_szLegacyInternalDirectoryServer ) )
		return EUniverse( 3 );
	if ( !BHas( pchLine, k_szLegacyDirectoryServerPrefix ) )
		return EUniverse( 1 );
	return k_EUniverseInvalid;
}

void ApplyConfigFileLine( char *pchLine, UpdaterConfigFile_t &config )
{
	Q_TrimWhitespace( pchLine );
	if ( pchLine[ 0 ] == '#' )
		return;

	if ( BEnabled( pchLine, "BootStrapperInhibitAll" ) || BEnabled( pchLine, "DisableDownloads" ) )
	{
		config.m_bNoBootstrapperUpdate = true;
		config.m_bUpdateSuppressed = true;
	}
	if ( BEnabled( pchLine, "BootStrapperInhibitClientChecksum" ) )
		config.m_bNoBootstrapperUpdate = true;
	if ( BEnabled( pchLine, "BootStrapperInhibitBootstrapperChecksum" ) )
		config.m_bNoBootstrapperUpdate = true;
	if ( BEnabled( pchLine, "BootStrapperInhibitUpdateOnLaunch" ) )
		config.m_bInhibitUpdateOnLaunch = true;
	if ( BHas( pchLine, "Universe" ) || BHas( pchLine, "GeneralDirectoryServer_FindServerIPAddrPorts" ) )
	{
		const EUniverse eUniverse = UniverseOfConfigLine( pchLine );
		if ( eUniverse != k_EUniverseInvalid )
			config.m_eUniverse = eUniverse;
	}
	const char *pchValue = ValueAfterLastEquals( pchLine );
	if ( pchValue && BHas( pchLine, "ClientDownloadHost" ) )
	{
		ClientDownloadHost_t host;
		host.m_strHost = pchValue;
		host.m_strHost.Trim();
		host.m_strBaseURL = "/client/";
		host.m_bHTTPS = false;
		host.m_eRealm = EKestrelRealm( 1 );
		host.m_nWeight = 999;
		host.m_strSource = "ClientDownloadHost in Kestrel.cfg";
		if ( BCouldNameHost( host.m_strHost.Get() ) )
			config.m_vecHosts.Append( host );
	}
	if ( pchValue && BHas( pchLine, "BootStrapperVersion" ) )
	{
		config.m_bHasBootstrapperVersion = true;
		config.m_nBootstrapperVersion = strtoll( pchValue, nullptr, 10 );
	}
}

bool LoadUpdaterConfigFile( const char *pchInstallDir, UpdaterConfigFile_t &config )
{
	FILE *pFile = nullptr;
	const char *pchEnvPath = getenv( "KESTREL_CLIENT_CONFIG_FILE" );
	if ( pchEnvPath )
		pFile = OpenConfigFile( pchEnvPath, true, config );
	if ( !pFile )
	{
		CPathString path( "kestrel.cfg", pchInstallDir );
		pFile = OpenConfigFile( path.GetAbsolutePath() ? path.GetAbsolutePath() : "", false, config );
	}
	if ( !pFile )
	{
		CPathString path( "Kestrel.cfg", pchInstallDir );
		pFile = OpenConfigFile( path.GetAbsolutePath() ? path.GetAbsolutePath() : "", false, config );
	}
	if ( !pFile )
		return false;

	// Longer lines arrive in pieces, each taken as a line of its own.
	char szLine[ 1024 ];
	while ( fgets( szLine, sizeof( szLine ), pFile ) )
		ApplyConfigFileLine( szLine, config );
	fclose( pFile );

	if ( config.m_bHasBootstrapperVersion )
		SetBootstrapperVersion( config.m_nBootstrapperVersion );
	return true;
}
