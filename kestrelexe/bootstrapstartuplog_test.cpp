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

} // namespace
