// The client beta changed by one thread while another reads it: readers always see a whole name that
// was set, and the beta file ends with the last one.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "kestrelexe/bootstraplogfile.h"
#include "kestrelexe/clientbeta.h"
#include "kestrelexe/testupdater/updatertestscope.h"
#include "raro1/testsupport/scratchdir.h"

namespace
{

// One thread switches the beta between two names of different length while the main thread keeps
// reading the session's and the current beta. A torn or mixed read would match neither name. After
// the join, memory and file must agree on the last name set.
TEST( ClientBetaThreads, ReadersSeeWholeNamesWhileAnotherThreadChangesThem )
{
	CScratchDir dir;
	ASSERT_TRUE( dir.IsValid() );
	ASSERT_EQ( mkdir( dir.Path( "package" ).c_str(), 0755 ), 0 );
	CWorkingDirScope cwd( dir.Dir() );
	ASSERT_TRUE( cwd.BChanged() );
	CUpdaterCommandLineScope args( {} );
	CBootstrapLogFile log;
	ASSERT_TRUE( log.BOpenInDirectoryForTesting( dir.Dir().c_str() ) );
	CClientBeta beta( log, dir.Dir().c_str() );
	beta.SetPlatformForTesting( k_EClientBetaPlatformOther );
	// Set before the writer starts, so even the earliest read finds one of the two names.
	beta.SetClientBeta( "first_beta_name" );

	constexpr int k_nChanges = 20;
	const char *const rgpchNames[] = { "first_beta_name", "second_beta_name_longer" };
	std::atomic< bool > bDone{ false };
	std::thread writer( [ & ] {
		for ( int i = 0; i < k_nChanges; ++i )
			beta.SetClientBeta( rgpchNames[ i % 2 ] );
		bDone = true;
	} );
	int cReads = 0;
	bool bAllWhole = true;
	// The second condition forces at least one read when the writer finishes first.
	while ( !bDone || cReads == 0 )
	{
		const std::string strSession = beta.GetClientBeta().Get();
		const std::string strCurrent = beta.GetCurrentClientBeta().Get();
		// Only collected here: leaving the test before the join would destroy a running thread and
		// end the process.
		bAllWhole &= strSession == rgpchNames[ 0 ] || strSession == rgpchNames[ 1 ];
		bAllWhole &= strCurrent == rgpchNames[ 0 ] || strCurrent == rgpchNames[ 1 ];
		++cReads;
	}
	writer.join();
	EXPECT_TRUE( bAllWhole );
	// The last pass has i = 19, and 19 % 2 picks the second name.
	EXPECT_STREQ( beta.GetClientBeta().Get(), rgpchNames[ ( k_nChanges - 1 ) % 2 ] );
	EXPECT_EQ( ReadText( dir.Path( "package/beta" ) ), rgpchNames[ ( k_nChanges - 1 ) % 2 ] );
}

} // namespace
