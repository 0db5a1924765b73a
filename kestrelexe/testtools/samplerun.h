// Test-only: a sample installation (samplefixture.h) in a scratch directory, and runs of its
// bootstrapper, directly or through the wrapper script, with HOME pointing at the sample's home.
#pragma once

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "kestrelexe/testmain/processrun.h"
#include "kestrelexe/testtools/samplefixture.h"

// The stand-in client's line prefix.
constexpr char k_szStubLinePrefix[] = "kestrelconsole-stub: ";

class CSampleInstall
{
public:
	CSampleInstall()
	{
		m_bReady = m_Install.BReady() && BLayOutSampleFixture( m_Install.Root(), DefaultSampleFixtureSources(), &m_strError );
	}

	bool BReady() const { return m_bReady; }
	const std::string &Error() const { return m_strError; }
	std::string Root() const { return m_Install.Root(); }
	// The scratch directory's runner, for starts of other programs there.
	const CInstallCopy &Install() const { return m_Install; }
	std::string Inst() const { return m_Install.Inst(); }
	// The base user directory of a run (the public universe's, which the fixture creates).
	std::string UserDir() const { return m_Install.Home() + "/.kestrel/kestrel"; }
	std::string StderrText() const { return ReadText( UserDir() + "/logs/stderr.txt" ); }
	bool BUserFileExists( const char *pchName ) const { return access( ( UserDir() + "/" + pchName ).c_str(), F_OK ) == 0; }

	ProcessResult_t Run( const std::vector< std::string > &vecArgs, const std::vector< std::string > &vecEnv = {} ) const
	{
		return m_Install.Run( Inst() + "/linux32/duduzoziro", vecArgs, vecEnv );
	}
	// Started and left running: the bootstrapper, as the caller or (given a user) as that user through
	// setpriv, without supplementary groups.
	std::unique_ptr< CInstallCopy::CStarted > Start( const std::vector< std::string > &vecArgs, const std::vector< std::string > &vecEnv = {},
		const passwd *pUser = nullptr ) const
	{
		const std::string strProgram = Inst() + "/linux32/duduzoziro";
		if ( !pUser )
			return m_Install.Start( strProgram, vecArgs, vecEnv );
		std::vector< std::string > vecAll = { "--reuid=" + std::to_string( pUser->pw_uid ), "--regid=" + std::to_string( pUser->pw_gid ),
			"--clear-groups", strProgram };
		vecAll.insert( vecAll.end(), vecArgs.begin(), vecArgs.end() );
		std::vector< std::string > vecAllEnv = vecEnv;
		if ( std::none_of( vecEnv.begin(), vecEnv.end(), []( const std::string &str ) { return str.rfind( "USER=", 0 ) == 0; } ) )
			vecAllEnv.push_back( std::string( "USER=" ) + pUser->pw_name );
		return m_Install.Start( "/usr/bin/setpriv", vecAll, vecAllEnv );
	}
	ProcessResult_t RunWrapper( const std::vector< std::string > &vecArgs, const std::vector< std::string > &vecEnv = {} ) const
	{
		return m_Install.Run( Inst() + "/duduzoziro.sh", vecArgs, vecEnv );
	}

private:
	CInstallCopy m_Install;
	std::string m_strError;
	bool m_bReady = false;
};

// The stand-in's lines (without its prefix) that start with strStart, in order.
inline std::vector< std::string > StubLines( const std::string &strOutput, const std::string &strStart = "" )
{
	std::vector< std::string > vecLines;
	const std::string strPrefix = std::string( k_szStubLinePrefix ) + strStart;
	for ( const std::string &str : SplitLines( strOutput ) )
	{
		if ( str.rfind( strPrefix, 0 ) == 0 )
			vecLines.push_back( str.substr( sizeof( k_szStubLinePrefix ) - 1 ) );
	}
	return vecLines;
}
