// The sample installation: copies, the link, the record and the home directory.
#include "kestrelexe/testtools/samplefixture.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <system_error>

#include "kestrelexe/installedfiles.h"
#include "kestrelexe/testinstall/installtreerecord.h"
#include "kestrelexe/updaterfilelocations.h"

namespace fs = std::filesystem;

namespace
{
// Relative to the installation's root. It serves both as the place of the copy and as the text of
// the link, which stands in that root.
constexpr char k_szClientModule[] = "kestrelrtarm64/kestrelconsole.so";
constexpr char k_szClientModuleLink[] = "kestrelconsole.so";
constexpr char k_szToolText[] = "#!/bin/sh\necho \"sample tool: $*\"\n";
constexpr char k_szReadmeText[] = "A sample installation laid out for the bootstrapper's tests and its demo.\n";

// Gives false in every case, so callers can return it directly; a null pstrError just loses the
// reason.
bool BFail( std::string *pstrError, const std::string &strWhy )
{
	if ( pstrError )
		*pstrError = strWhy;
	return false;
}

// Copies with the source's permission bits, replacing an existing file.
bool BCopy( const fs::path &from, const fs::path &to, std::string *pstrError )
{
	std::error_code ec;
	// A failure here is not reported by itself: the copy into the missing folder then fails and
	// sets ec anew.
	fs::create_directories( to.parent_path(), ec );
	if ( !fs::copy_file( from, to, fs::copy_options::overwrite_existing, ec ) )
		return BFail( pstrError, "cannot copy " + from.string() + " to " + to.string() + ": " + ec.message() );
	return true;
}

// Replaces an existing file's text and then its mode.
bool BWriteFile( const fs::path &path, const char *pchText, fs::perms perms, std::string *pstrError )
{
	std::error_code ec;
	fs::create_directories( path.parent_path(), ec );
	{
		// The inner block closes the stream before the mode is set.
		std::ofstream out( path, std::ios::binary | std::ios::trunc );
		out << pchText;
		if ( !out.good() )
			return BFail( pstrError, "cannot write " + path.string() );
	}
	// Sets exactly these bits, whatever the umask left on the new file.
	fs::permissions( path, perms, ec );
	return ec ? BFail( pstrError, "cannot set the mode of " + path.string() ) : true;
}
} // namespace

SampleFixtureSources_t DefaultSampleFixtureSources()
{
	return SampleFixtureSources_t{ KESTREL_FIXTURE_INSTALL_TREE, KESTREL_FIXTURE_CLIENT_MODULE };
}

// Records the files as they are at the time of the call, so it must run again after a change that
// should count as installed. It gives no reason on failure; the caller has to supply one.
bool BWriteSampleInstalledRecord( const std::string &strInstDir, const char *pchClientBeta )
{
	InstalledFilesTable_t table;
	if ( !RecordInstallTree( strInstDir, table ) )
		return false;
	char szRecord[ 4096 ];
	GetInstalledRecordPath( szRecord, sizeof( szRecord ), strInstDir.c_str(), pchClientBeta );
	std::error_code ec;
	fs::create_directories( fs::path( szRecord ).parent_path(), ec );
	return WriteInstalledFilesRecord( szRecord, table );
}

// The order matters: the record is taken from the tree, so the copies, the link and the written
// files must all be in place before it. The first failure ends the call and leaves what was laid
// out so far.
bool BLayOutSampleFixture( const std::string &strDir, const SampleFixtureSources_t &sources, std::string *pstrError )
{
	const fs::path inst = fs::path( strDir ) / "inst";
	const fs::path tree = sources.m_strInstallTree;
	// Mode 0755; the one below is 0644.
	const fs::perms executable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read
		| fs::perms::others_exec;
	const fs::perms readable = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;

	if ( !BCopy( tree / "linux32/duduzoziro", inst / "linux32/duduzoziro", pstrError )
		|| !BCopy( tree / "duduzoziro.sh", inst / "duduzoziro.sh", pstrError )
		|| !BCopy( tree / "public/kestrelbootstrapper_english.txt", inst / "public/kestrelbootstrapper_english.txt", pstrError )
		|| !BCopy( sources.m_strClientModule, inst / k_szClientModule, pstrError ) )
		return false;

	std::error_code ec;
	// Creating a link fails when the name is taken, so one from an earlier layout goes first. A
	// missing one is no error, and the next call overwrites ec anyway.
	fs::remove( inst / k_szClientModuleLink, ec );
	fs::create_symlink( k_szClientModule, inst / k_szClientModuleLink, ec );
	if ( ec )
		return BFail( pstrError, "cannot link " + ( inst / k_szClientModuleLink ).string() + ": " + ec.message() );

	if ( !BWriteFile( inst / "bin/tool", k_szToolText, executable, pstrError )
		|| !BWriteFile( inst / "public/readme.txt", k_szReadmeText, readable, pstrError ) )
		return false;

	if ( !BWriteSampleInstalledRecord( inst.string() ) )
		return BFail( pstrError, "cannot write the installed-files record in " + ( inst / "package" ).string() );

	// The check uses ec and not the return value, which is also false when the directories already
	// exist.
	fs::create_directories( fs::path( strDir ) / "home/.kestrel/kestrel", ec );
	if ( ec )
		return BFail( pstrError, "cannot create the home directory: " + ec.message() );
	return true;
}
