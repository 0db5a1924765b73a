// Test helpers for the updater's file units: the process arguments of one test (both the platform
// core's saved vector and the command-line object), a working directory for one test, and whole-file
// writes (the reads are raro1/testsupport/filetext.h's ReadText). Everything is restored when the
// helper goes away.
#pragma once

#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdlib>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrelexe/bootstraputils.h"
#include "raro1/diskspace.h"
#include "raro1/sha1.h"
#include "raro1/utlstring.h"
#include "raro1/testsupport/filetext.h"
#include "raro1/testsupport/scratchdir.h"
#include "raro1/testsupport/workingdirscope.h"
#include "strata/commandline.h"
#include "zuza0/platform.h"

class CUpdaterCommandLineScope
{
public:
	explicit CUpdaterCommandLineScope( std::vector< std::string > vecArgs ) : m_vecArgs( std::move( vecArgs ) )
	{
		m_ppSavedArgv = Plat_GetCommandLineArgs( &m_nSavedArgc );
		m_vecArgs.insert( m_vecArgs.begin(), "duduzoziro" );
		for ( std::string &strArg : m_vecArgs )
			m_vecArgv.push_back( strArg.data() );
		m_vecArgv.push_back( nullptr );
		Plat_SetCommandLineForTesting( int( m_vecArgs.size() ), m_vecArgv.data() );
		CommandLine()->CreateCmdLine( int( m_vecArgs.size() ), m_vecArgv.data() );
	}
	~CUpdaterCommandLineScope()
	{
		Plat_SetCommandLineForTesting( m_nSavedArgc, m_ppSavedArgv );
		CommandLine()->CreateCmdLine( m_nSavedArgc, m_ppSavedArgv );
	}
	CUpdaterCommandLineScope( const CUpdaterCommandLineScope & ) = delete;
	CUpdaterCommandLineScope &operator=( const CUpdaterCommandLineScope & ) = delete;

private:
	std::vector< std::string > m_vecArgs;
	std::vector< char * > m_vecArgv;
	int m_nSavedArgc = 0;
	char **m_ppSavedArgv = nullptr;
};

inline void WriteWholeFile( const std::string &strPath, const std::string &strText )
{
	std::ofstream out( strPath, std::ios::binary | std::ios::trunc );
	out << strText;
}

// What the updaters of this process add to the bootstrap log from now on.
class CBootstrapLogTail
{
public:
	CBootstrapLogTail() : m_cubStart( ReadText( Path() ).size() ) {}
	std::string Text() const
	{
		const std::string strAll = ReadText( Path() );
		// A log rotated since holds only new lines.
		return strAll.size() >= m_cubStart ? strAll.substr( m_cubStart ) : strAll;
	}
	static std::string Path() { return std::string( GetLoggingDir() ) + "/bootstrap_log.txt"; }

private:
	size_t m_cubStart;
};

// The base user directory is fixed once per process, so a test program that builds an updater points
// HOME at one scratch directory for its whole run (the updater opens its log and files under it).
class CScratchHome : public ::testing::Environment
{
public:
	void SetUp() override { setenv( "HOME", m_Dir.Dir().c_str(), 1 ); }
	CScratchDir m_Dir;
};

// The test files of one program share its one scratch HOME: each asks for it here at static
// initialisation, and the first asking registers it.
inline CScratchHome &ScratchHome()
{
	static CScratchHome *const s_pHome =
		static_cast< CScratchHome * >( ::testing::AddGlobalTestEnvironment( new CScratchHome ) );
	return *s_pHome;
}

// Replaces statvfs while it lives: every path reports the given free bytes (and twice that in all).
class CFakeFreeDiskSpace
{
public:
	explicit CFakeFreeDiskSpace( uint64_t cubFree )
	{
		Free() = cubFree;
		SetStatvfsForTesting( &Statvfs );
	}
	~CFakeFreeDiskSpace() { SetStatvfsForTesting( nullptr ); }
	CFakeFreeDiskSpace( const CFakeFreeDiskSpace & ) = delete;
	CFakeFreeDiskSpace &operator=( const CFakeFreeDiskSpace & ) = delete;
	void Set( uint64_t cubFree ) { Free() = cubFree; }

private:
	static uint64_t &Free()
	{
		static uint64_t s_cubFree = 0;
		return s_cubFree;
	}
	static int Statvfs( const char *, struct statvfs *pStat )
	{
		*pStat = {};
		pStat->f_frsize = 1;
		pStat->f_bsize = 1;
		pStat->f_blocks = Free() * 2;
		pStat->f_bfree = Free();
		pStat->f_bavail = Free();
		return 0;
	}
};

// The SHA-1 of the bytes as 40 lower-case hex digits (the form package names carry).
inline std::string SHA1HexOfText( const std::string &strData )
{
	CSHA1 sha1;
	sha1.Update( strData.data(), uint32_t( strData.size() ) );
	sha1.Final();
	SHA1Digest_t digest;
	sha1.GetHash( digest );
	return SHA1DigestToHexString( digest ).Get();
}
