// The fixture tool's content command: the files it writes verify with the test tree's keys, carry what
// the options ask for (packages pass the updater's checks), and a bad command line writes nothing.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/clientupdatehostscache/clientupdatehostscache.h"
#include "common/enum_names/enum_names.h"
#include "common/zip/containerbuffer.h"
#include "kestrelexe/testupdater/updatertestscope.h"
#include "kestrelexe/updaterdownload.h"
#include "kestrelexe/updaterkeys.h"
#include "kestrelexe/updatermanifest.h"
#include "raro1/keyvalues.h"
#include "raro1/utlbuffer.h"

namespace
{
// Gives the exit code of the program, or -1 when it did not exit by itself, for example when a
// signal ended it. That value matches neither the 0 nor the 2 the tests expect.
int RunFixture( const std::string &strArgs )
{
	// The line goes through the shell without quoting, so each space splits an argument and a path
	// containing one would arrive in pieces.
	const int nStatus = std::system( ( std::string( KESTREL_FIXTURE_PROGRAM ) + " " + strArgs + " 2>/dev/null" ).c_str() );
	return WIFEXITED( nStatus ) ? WEXITSTATUS( nStatus ) : -1;
}

TEST( KestrelFixtureContent, ManifestIsSignedAndDatedByItsVersion )
{
	CScratchDir dir;
	ASSERT_EQ( 0, RunFixture( "content " + dir.Dir() + " --manifest b_linuxarm64 --version 5000 --ostype Linux310" ) );
	const std::string strPath = dir.Path( "kestrel_cmd_b_linuxarm64" );
	struct stat st;
	ASSERT_EQ( 0, stat( strPath.c_str(), &st ) );
	// The one number 5000 has to show up twice: as the file's modification time in seconds and as
	// the version inside the manifest.
	EXPECT_EQ( 5000, st.st_mtime );
	KeyValuesPtr pManifest( KeyValues::FromString( ReadText( strPath ).c_str() ) );
	ASSERT_NE( nullptr, pManifest );
	EXPECT_TRUE( BVerifyManifestSignature( pManifest.get() ) );
	EXPECT_EQ( 5000, GetManifestInt( pManifest.get(), "version", 0 ) );
	EXPECT_STREQ( "Linux310", pManifest->FindKey( "ostype", false )->GetString( "" ) );

	// Both switches must still leave a manifest that parses; only its signature may fail. Each
	// pass overwrites the same linuxarm64 file.
	for ( const char *pchSwitch : { "--unsigned", "--tamper-manifest" } )
	{
		SCOPED_TRACE( pchSwitch );
		ASSERT_EQ( 0, RunFixture( "content " + dir.Dir() + " --manifest linuxarm64 " + pchSwitch ) );
		KeyValuesPtr pOther( KeyValues::FromString( ReadText( dir.Path( "kestrel_cmd_linuxarm64" ) ).c_str() ) );
		ASSERT_NE( nullptr, pOther );
		EXPECT_FALSE( BVerifyManifestSignature( pOther.get() ) );
		// No --version was passed, so 1000 is the tool's default. The fallback of 0 makes a
		// missing key fail here.
		EXPECT_EQ( 1000, GetManifestInt( pOther.get(), "version", 0 ) );
	}
}

// What `unzip -Z` lists for the entry of an archive (its line), or empty.
std::string ZipInfoLine( const std::string &strArchive, const std::string &strEntry )
{
	std::string strOut;
	if ( FILE *pPipe = popen( ( "unzip -Z '" + strArchive + "' 2>/dev/null" ).c_str(), "r" ) )
	{
		char szLine[ 512 ];
		while ( fgets( szLine, sizeof( szLine ), pPipe ) )
		{
			const std::string strLine = szLine;
			// The line still ends in its newline, so for "Link" the four characters starting five
			// from the end are compared. The size check comes first because the unsigned
			// subtraction would otherwise wrap on a short line.
			if ( strLine.size() > strEntry.size() + 1 && strLine.compare( strLine.size() - strEntry.size() - 1, strEntry.size(), strEntry ) == 0 )
				strOut = strLine;
		}
		pclose( pPipe );
	}
	return strOut;
}

TEST( KestrelFixtureContent, PackagesAreZippedWithTheirLinksAndListedWithTheirDigests )
{
	CScratchDir dir;
	const std::string strSource = dir.Path( "src" );
	ASSERT_EQ( 0, mkdir( strSource.c_str(), 0755 ) );
	WriteWholeFile( strSource + "/tool", std::string( 5000, 'x' ) );
	// The target is relative to the link's own directory, so it names the tool file beside it.
	ASSERT_EQ( 0, symlink( "tool", ( strSource + "/Link" ).c_str() ) );
	// One source tree is packed under two names, with --qz affecting only the second, so the two
	// results can be compared below.
	ASSERT_EQ( 0, RunFixture( "content " + dir.Path( "out" ) + " --manifest linuxarm64 --package client_linuxarm64 " + strSource
						  + " --package runtime/linux6x-64 " + strSource + " --qz" ) );
	KeyValuesPtr pManifest( KeyValues::FromString( ReadText( dir.Path( "out/kestrel_cmd_linuxarm64" ) ).c_str() ) );
	ASSERT_NE( nullptr, pManifest );
	EXPECT_TRUE( BVerifyManifestSignature( pManifest.get() ) );

	// Every package the updater would fetch carries its SHA-1 in its name, its listed size and SHA-256.
	PackageSelection_t selection;
	selection.m_eOSType = EOSType_FromName( "linux6x" );
	selection.m_b64Bit = true;
	CUtlVector< CUtlString > vecPaths, vecDigests;
	CUtlVector< uint64_t > vecSizes;
	// The three vectors run in parallel by index. The count is asserted because the loop and the
	// later checks index entries 0 and 1.
	ASSERT_EQ( 2, GetPackageFilesInManifest( pManifest.get(), selection, dir.Path( "out" ).c_str(), vecPaths, &vecDigests, vecSizes ) );
	const std::string rgNames[] = { "client_linuxarm64.zip.", "runtime_linux6x-64.zip.qz." };
	for ( int i = 0; i < 2; ++i )
	{
		const std::string strPath = vecPaths[ i ].Get();
		SCOPED_TRACE( strPath );
		const std::string strName = PackageFileNameOfPath( strPath.c_str() );
		// With a start position of 0, rfind can only match at the very beginning, which makes this
		// a prefix test. The slash in "runtime/linux6x-64" has become an underscore in the file
		// name.
		EXPECT_EQ( 0u, strName.rfind( rgNames[ i ], 0 ) );
		const std::string strBody = ReadText( strPath );
		EXPECT_EQ( vecSizes[ i ], strBody.size() );
		// Without a listed digest only the one in the file name is left to check; the next call
		// passes the manifest's digest as well.
		EXPECT_TRUE( BCheckPackageDigest( strName.c_str(), nullptr, strBody.data(), uint32_t( strBody.size() ) ) ) << "the name's SHA-1";
		EXPECT_TRUE( BCheckPackageDigest( strName.c_str(), vecDigests[ i ].Get(), strBody.data(), uint32_t( strBody.size() ) ) ) << "SHA-256";
		EXPECT_TRUE( BCheckPackageFileSize( pManifest.get(), PackageBaseNameOfURL( strName.c_str() ).Get(), strBody.size() ) );
	}

	// The QZ copy unpacks to the same archive; the link is stored as a link.
	const std::string strQZ = ReadText( vecPaths[ 1 ].Get() );
	CUtlBuffer bufZip;
	ASSERT_EQ( EResult( 1 ), DecompressLZMABuffer( strQZ.data(), uint32_t( strQZ.size() ), bufZip, 1 << 20 ) );
	const std::string strZip( reinterpret_cast< const char * >( bufZip.Base() ), size_t( bufZip.TellPut() ) );
	// Equal bytes also require that the archive does not depend on the package name it was built
	// for.
	EXPECT_EQ( ReadText( vecPaths[ 0 ].Get() ), strZip );
	// The listing starts with the file mode, where 'l' marks a link and '-' a regular file. For an
	// entry that was not found, c_str()[ 0 ] is the terminator, so the check fails cleanly.
	EXPECT_EQ( 'l', ZipInfoLine( vecPaths[ 0 ].Get(), "Link" ).c_str()[ 0 ] ) << ZipInfoLine( vecPaths[ 0 ].Get(), "Link" );
	EXPECT_EQ( '-', ZipInfoLine( vecPaths[ 0 ].Get(), "tool" ).c_str()[ 0 ] );
}

TEST( KestrelFixtureContent, HostsCacheCarriesItsOptionsAndVerifiesForItsSigner )
{
	CScratchDir dir;
	// Options such as --realm and --weight belong to the --host before them. The expiry, read as
	// Unix seconds, falls in the year 2096.
	const std::string strHosts = " --host a.test --realm kestrelchina --base-url /x/ --https --weight 3 --codes de,fr"
								 " --host b.test --country fr --valid-until 4000000000";
	struct Case
	{
		const char *pchName;
		std::string strArgs;
		bool bVerifies;
	};
	// All three files are read back with the key of universe 2, so a signature by another key must
	// fail just as altered content does.
	const Case cases[] = {
		{ "signed by its universe", "--hosts Beta", true },
		{ "signed with the Public key", "--hosts Beta --signer Public", false },
		{ "tampered", "--hosts Beta --tamper-hosts", false },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pchName );
		ASSERT_EQ( 0, RunFixture( "content " + dir.Dir() + " " + c.strArgs + strHosts ) );
		// The cache is given no path to load from, so the working directory has to be the one the
		// tool wrote into.
		CWorkingDirScope cwd( dir.Dir() );
		CClientUpdateHostsCache cache( EUniverse( 2 ), GetHostsListPublicKey( EUniverse( 2 ) ) );
		CUtlString strError;
		EXPECT_EQ( c.bVerifies, cache.BLoadFromFile( &strError ) ) << strError.Get();
		// After a refused load there are no hosts to inspect.
		if ( !c.bVerifies )
			continue;
		EXPECT_FALSE( cache.BIsExpired() );
		CUtlVector< ClientDownloadHost_t > hosts;
		// Asking for realm 2 also returns the host of realm 1, placed after the one whose realm
		// matches.
		ASSERT_TRUE( cache.BGetHostsForRealm( EKestrelRealm( 2 ), &hosts ) );
		ASSERT_EQ( 2, hosts.Count() );
		EXPECT_STREQ( "a.test", hosts[ 0 ].m_strHost.Get() );
		EXPECT_STREQ( "/x/", hosts[ 0 ].m_strBaseURL.Get() );
		EXPECT_TRUE( hosts[ 0 ].m_bHTTPS );
		EXPECT_EQ( 3, hosts[ 0 ].m_nWeight );
		EXPECT_EQ( EKestrelRealm( 2 ), hosts[ 0 ].m_eRealm );
		EXPECT_STREQ( "b.test", hosts[ 1 ].m_strHost.Get() );
		// b.test was given no --realm, so 1 is the default and the realm of a.test did not carry
		// over.
		EXPECT_EQ( EKestrelRealm( 1 ), hosts[ 1 ].m_eRealm );
	}
}

TEST( KestrelFixtureContent, BadCommandLinesWriteNothing )
{
	CScratchDir dir;
	// In order: nothing to write, an option lacking its value, an unknown universe, a host option
	// before any --host, and an unknown option.
	for ( const char *pchArgs : { "", " --manifest", " --hosts Nowhere", " --weight 3", " --frobnicate" } )
	{
		SCOPED_TRACE( pchArgs );
		EXPECT_EQ( 2, RunFixture( "content " + dir.Dir() + pchArgs ) );
	}
	struct stat st;
	// All the bad command lines shared one directory, so a single look afterwards catches either
	// file whichever run had left it.
	EXPECT_NE( 0, stat( dir.Path( "kestrel_cmd_linuxarm64" ).c_str(), &st ) );
	EXPECT_NE( 0, stat( dir.Path( "update_hosts_cached.qdf" ).c_str(), &st ) );
}
} // namespace
