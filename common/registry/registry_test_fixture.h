// Test fixture of the registry tests: HOME points at a fresh scratch directory and the process's
// registry state is rebuilt from it; helpers read the file behind the library's back.
#pragma once

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/sem.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/registry/registry.h"
#include "raro1/keyvalues.h"
#include "raro1/testsupport/scopedenv.h"
#include "raro1/testsupport/scratchdir.h"
#include "zuza0/threadtools_semset.h"

// The name of the registry's named mutex, which other processes of the same user share.
constexpr const char k_szRegistryMutexName[] = "/Kestrel3PosixRegistryManager";

class CRegistryTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		ASSERT_TRUE( m_dir.IsValid() );
		Registry_RecreateForTesting();
	}
	void TearDown() override
	{
		// A set that a forked child made for this test's user outlives the child (a child never runs
		// destructors), and nobody else will ever open it.
		const int nSemId = semget( static_cast< key_t >( ThreadSemaphoreKey( k_szRegistryMutexName, false ) ), 1, 0 );
		if ( nSemId != -1 )
			semctl( nSemId, 0, IPC_RMID );
	}

	// The registry's named mutex is keyed by its name and USER: a user of this test process alone keeps
	// other test programs (and other checkouts' runs) from holding it while a test measures it.
	CScratchDir m_dir;
	CScopedEnv m_home{ "HOME", m_dir.Dir().c_str() };
	CScopedEnv m_user{ "USER", ( "kestrel-registry-test-" + std::to_string( getpid() ) ).c_str() };

	std::string RegistryPath() const { return m_dir.Path( ".kestrel/registry.qdf" ); }

	static std::string ReadFile( const std::string &path )
	{
		std::ifstream in( path, std::ios::binary );
		std::stringstream text;
		text << in.rdbuf();
		return text.str();
	}
	static void WriteFile( const std::string &path, const std::string &text )
	{
		std::ofstream out( path, std::ios::binary | std::ios::trunc );
		out << text;
	}

	// The value at a tree path ("HKCU/a/b/value") as the file on disk holds it; null when absent or
	// when the file does not parse.
	static bool BFileValue( const std::string &path, const char *pszTreePath, std::string *pstrValue )
	{
		const std::string text = ReadFile( path );
		if ( text.empty() )
			return false;
		KeyValuesPtr pTree( new KeyValues( "Registry" ) );
		pTree->SetUsesEscapeSequences( true );
		if ( !pTree->LoadFromBuffer( "registry", text.c_str() ) )
			return false;
		KeyValues *pNode = pTree->FindKey( pszTreePath, false );
		if ( !pNode )
			return false;
		if ( pstrValue )
			*pstrValue = pNode->GetString( "" );
		return true;
	}

	static struct stat Stat( const std::string &path )
	{
		struct stat st = {};
		EXPECT_EQ( 0, stat( path.c_str(), &st ) ) << path;
		return st;
	}

	// Gives the file a fixed modification time, as if every change happened in the same second.
	static void SetModificationTime( const std::string &path, time_t sec, long nsec )
	{
		const timespec times[ 2 ] = { { sec, nsec }, { sec, nsec } };
		ASSERT_EQ( 0, utimensat( AT_FDCWD, path.c_str(), times, 0 ) ) << path;
	}

};

constexpr const char k_szTestKey[] = "Software\\Zorvik\\Kestrel";
