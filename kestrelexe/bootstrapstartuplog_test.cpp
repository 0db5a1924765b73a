// The start-up lines of the bootstrap log: the build line, the launch line cut before login texts, and
// URL credentials never reaching the log.
#include <gtest/gtest.h>

#include <string>

#include "kestrelexe/bootstraplogfile.h"
#include "kestrelexe/bootstrapstartuplog.h"
#include "kestrelexe/testupdater/updatertestscope.h"
#include "raro1/testsupport/scratchdir.h"

namespace
{

TEST( BootstrapStartupLog, LaunchLineIsCutAtTheFirstLoginTextAndCountsWhatWasCut )
{
	struct Case_t
	{
		const char *m_pchCmdLine;
		const char *m_pchExpected; // "" when no line is written
	};
	const Case_t cases[] = {
		{ "duduzoziro -foo -login secret", "Startup - Kestrel Client launched with: duduzoziro -foo  <+13 truncated>" },
		{ "duduzoziro -foo", "Startup - Kestrel Client launched with: duduzoziro -foo" },
		{ "duduzoziro +logon a -login b", "Startup - Kestrel Client launched with: duduzoziro  <+17 truncated>" },
		{ "duduzoziro x kestrel://vr_connection_ready/42", "Startup - Kestrel Client launched with: duduzoziro x  <+32 truncated>" },
		{ "-login secret", "" },
		{ "", "" },
		// The count is of the characters cut, not of what masking took away.
		{ "d -p http://user:longpassword@h -logon x", "Startup - Kestrel Client launched with: d -p http://***@h  <+8 truncated>" },
	};
	for ( const Case_t &c : cases )
	{
		SCOPED_TRACE( c.m_pchCmdLine );
		EXPECT_STREQ( BuildLaunchedWithLogLine( c.m_pchCmdLine ).Get(), c.m_pchExpected );
	}
}

TEST( BootstrapStartupLog, StartupLinesOpenTheLogWithoutTheProxyPassword )
{
	CScratchDir dir;
	ASSERT_TRUE( dir.IsValid() );
	CUpdaterCommandLineScope args( { "-foo", "-bootstrapperproxy", "http://u:pw@h:3128", "-login", "secret" } );
	CBootstrapLogFile log;
	ASSERT_TRUE( log.BOpenInDirectoryForTesting( dir.Dir().c_str() ) );
	WriteUpdaterStartupLines( log );
	log.Close();

	const std::string strFile = ReadText( dir.Path( "bootstrap_log.txt" ) );
	const size_t iFirstEnd = strFile.find( "\r\n", 4 );
	ASSERT_NE( iFirstEnd, std::string::npos );
	const std::string strFirst = strFile.substr( 4, iFirstEnd - 4 );
	EXPECT_EQ( strFirst.substr( 22 ), "Startup - updater built Jul 23 2026 18:14:42" );
	const std::string strSecond = strFile.substr( iFirstEnd + 2 );
	EXPECT_NE( strSecond.find( "] Startup - Kestrel Client launched with: " ), std::string::npos ) << strSecond;
	// The joined command line quotes every argument, so the cut falls inside the login switch's quotes.
	EXPECT_NE( strSecond.find( "'-foo' '-bootstrapperproxy' 'http://***@h:3128' ' <+16 truncated>\r\n" ), std::string::npos )
		<< strSecond;
	EXPECT_EQ( strFile.find( "pw" ), std::string::npos ) << strFile;
	EXPECT_EQ( strFile.find( "secret" ), std::string::npos ) << strFile;
}

// Whatever the proxy's password holds, the launch line masks everything up to the value's last '@',
// in either form of the switch; other arguments keep their text.
TEST( BootstrapStartupLog, TheLaunchLineMasksAnyProxyPassword )
{
	for ( const char *pchPassword : { "se'cret", "se/cret", "se#cret", "se?cret", "s@e:cret", "se cret", "se-logincret" } )
	{
		for ( bool bEquals : { false, true } )
		{
			const std::string strProxy = std::string( "http://u:" ) + pchPassword + "@h:3128";
			SCOPED_TRACE( strProxy + ( bEquals ? " after '='" : " as the next argument" ) );
			std::vector< std::string > vecArgs = { "-foo" };
			if ( bEquals )
				vecArgs.push_back( "-bootstrapperproxy=" + strProxy );
			else
				vecArgs.insert( vecArgs.end(), { "-bootstrapperproxy", strProxy } );
			vecArgs.push_back( "-bar" );
			CUpdaterCommandLineScope args( vecArgs );
			CScratchDir dir;
			ASSERT_TRUE( dir.IsValid() );
			CBootstrapLogFile log;
			ASSERT_TRUE( log.BOpenInDirectoryForTesting( dir.Dir().c_str() ) );
			WriteUpdaterStartupLines( log );
			log.Close();

			const std::string strFile = ReadText( dir.Path( "bootstrap_log.txt" ) );
			const std::string strMasked = bEquals ? "'-bootstrapperproxy=http://***@h:3128'" : "'-bootstrapperproxy' 'http://***@h:3128'";
			EXPECT_NE( strFile.find( "Startup - Kestrel Client launched with: 'duduzoziro' '-foo' " + strMasked + " '-bar'\r\n" ), std::string::npos )
				<< strFile;
			EXPECT_EQ( strFile.find( "cret" ), std::string::npos ) << strFile;
		}
	}
}

} // namespace
