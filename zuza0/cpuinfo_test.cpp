// gtest first: the assertion macros of dbg.h would otherwise rename its internals.
#include <gtest/gtest.h>

#include "zuza0/cpuinfo.h"
#include "zuza0/dbg.h"
#include "zuza0/testsupport/fixturepath.h"
#include "zuza0/testsupport/spewlog.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{
// Sets or clears CPU_MHZ for one test and puts the old value back.
class CCpuMHzGuard
{
public:
	// The old value is copied into a string because the pointer from getenv may not survive the
	// setenv or unsetenv below.
	explicit CCpuMHzGuard( const char *pchValue )
	{
		const char *pchOld = getenv( "CPU_MHZ" );
		// Kept apart from the string because a variable set to an empty value is not the same as
		// an unset one: the frequency code stops at CPU_MHZ whenever it is set.
		m_bHadOld = pchOld != nullptr;
		if ( pchOld )
			m_strOld = pchOld;
		if ( pchValue )
			setenv( "CPU_MHZ", pchValue, 1 );
		else
			unsetenv( "CPU_MHZ" );
	}
	~CCpuMHzGuard()
	{
		if ( m_bHadOld )
			setenv( "CPU_MHZ", m_strOld.c_str(), 1 );
		else
			unsetenv( "CPU_MHZ" );
	}
	// A copy would restore the variable a second time, at the wrong moment.
	CCpuMHzGuard( const CCpuMHzGuard & ) = delete;
	CCpuMHzGuard &operator=( const CCpuMHzGuard & ) = delete;

private:
	bool m_bHadOld;
	std::string m_strOld;
};

// Sends spew to a recorder for the length of each test. The recorded list is shared between tests,
// so it is cleared before each one.
class CPUInformationTest : public testing::Test
{
protected:
	void SetUp() override
	{
		g_vecSpews.clear();
		SetSpewOutputFunc( &RecordingOutputFunc );
	}
	void TearDown() override { SetSpewOutputFunc( nullptr ); }

	// The type must be equal, but the text need only appear somewhere in the message. Returning a
	// count lets a test demand exactly one report.
	static int CountSpews( SpewType_t spewType, const char *pchText )
	{
		int nCount = 0;
		for ( const auto &spew : g_vecSpews )
			nCount += ( spew.first == spewType && spew.second.find( pchText ) != std::string::npos ) ? 1 : 0;
		return nCount;
	}
};

TEST_F( CPUInformationTest, CountsFromCpuInfo )
{
	// Pins the speed to 2000 x 1,000,000 Hz, so neither the sysfs file nor a measurement is
	// consulted.
	CCpuMHzGuard mhz( "2000" );
	struct Case { const char *pszFixture; int nLogical; int nPhysical; };
	const Case cases[] = {
		{ "cpuinfo-8proc", 8, 8 },      // no core or package ids: physical falls back to logical
		{ "cpuinfo-4cores", 8, 4 },     // core ids 0-3 in one package
		{ "cpuinfo-2packages", 8, 4 },  // 2 packages x 2 core ids
		{ "cpuinfo-coreid300", 4, 2 },  // core id 300 is out of range and ignored
	};
	const std::string strNoFreq = Fixture( "no-such-file" );
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszFixture );
		CPUInformation info;
		// The junk fill makes the zero checks below meaningful: a field the fill left alone would
		// read as 0xAB bytes.
		memset( static_cast< void * >( &info ), 0xAB, sizeof( info ) );
		Plat_FillCPUInformationForTesting( &info, Fixture( c.pszFixture ).c_str(), strNoFreq.c_str() );
		EXPECT_EQ( info.m_nSize, 56 );
		EXPECT_EQ( info.m_nLogicalProcessors, c.nLogical );
		EXPECT_EQ( info.m_nPhysicalProcessors, c.nPhysical );
		EXPECT_EQ( info.m_ullSpeed, 2000000000u );
		EXPECT_EQ( info.m_unFeatureFlags, 0u );
		EXPECT_STREQ( info.m_pchVendor, "ARM-64" );
		EXPECT_STREQ( info.m_pchModel, "Unknown" );
		EXPECT_EQ( info.m_nCacheDescriptions, 0 );
		EXPECT_EQ( info.m_pCacheDescriptions, nullptr );
	}
	// Checked after the loop, so it covers all four fixtures: a known speed and a readable file
	// produce no error and no assertion.
	EXPECT_TRUE( g_vecSpews.empty() );
}

TEST_F( CPUInformationTest, UnreadableCpuInfoCountsOneAndAsserts )
{
	CCpuMHzGuard mhz( "2000" );
	CPUInformation info;
	const std::string strMissing = Fixture( "no-such-file" );
	Plat_FillCPUInformationForTesting( &info, strMissing.c_str(), strMissing.c_str() );
	EXPECT_EQ( info.m_nLogicalProcessors, 1 );
	EXPECT_EQ( info.m_nPhysicalProcessors, 1 );
	EXPECT_STREQ( info.m_pchVendor, "ARM-64" );
	// The expected text is the asserted expression as written in the source, with its '!' and
	// inner quotes.
	EXPECT_EQ( CountSpews( SPEW_ASSERT, "!\"couldn't read cpu information from /proc/cpuinfo\"" ), 1 );
}

TEST_F( CPUInformationTest, FrequencySources )
{
	// These strings must outlive the loop, since the cases hold only pointers into them.
	const std::string strMissing = Fixture( "no-such-file" );
	const std::string strMax = Fixture( "cpufreq-max-2400000" );
	const std::string strMaxZero = Fixture( "cpufreq-max-0" );
	const std::string strWithMHz = Fixture( "cpuinfo-4cores" );
	const std::string strWithoutMHz = Fixture( "cpuinfo-8proc" );
	struct Case { const char *pszMHz; const char *pszMaxFreq; const char *pszCpuInfo; uint64_t ullHz; };
	// With "-5" the answer is 0 even though the sysfs file has a value, because a set CPU_MHZ ends
	// the search. The sysfs number is in kHz: 2400000 x 1000 = 2,400,000,000. The measurement
	// counts microseconds, so three rounds sum to about 3,000,000, well under the 30,000,000 it
	// needs, and the search moves on to "cpu MHz".
	const Case cases[] = {
		{ "2000", strMax.c_str(), strWithMHz.c_str(), 2000000000u },      // the environment wins
		{ "-5", strMax.c_str(), strWithMHz.c_str(), 0u },                 // and a negative value is no speed
		{ nullptr, strMax.c_str(), strWithMHz.c_str(), 2400000000u },     // sysfs kHz
		// A zero or missing sysfs value, a measurement that cannot reach the bound, then "cpu MHz".
		{ nullptr, strMaxZero.c_str(), strWithMHz.c_str(), 1800500000u },
		{ nullptr, strMissing.c_str(), strWithoutMHz.c_str(), 0u },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszMHz ? c.pszMHz : c.pszMaxFreq );
		// Built anew for each case, so the variable is restored before the next case sets it.
		CCpuMHzGuard mhz( c.pszMHz );
		EXPECT_EQ( Plat_GetCPUFrequencyForTesting( c.pszMaxFreq, c.pszCpuInfo ), c.ullHz );
	}
}

// All four sources fail here: no variable, no sysfs file, a measurement under its bound, and a
// fixture without a "cpu MHz" line. The processor count must still be filled in.
TEST_F( CPUInformationTest, UnknownSpeedIsReported )
{
	CCpuMHzGuard mhz( nullptr );
	CPUInformation info;
	const std::string strMissing = Fixture( "no-such-file" );
	Plat_FillCPUInformationForTesting( &info, Fixture( "cpuinfo-8proc" ).c_str(), strMissing.c_str() );
	EXPECT_EQ( info.m_ullSpeed, 0u );
	EXPECT_EQ( info.m_nLogicalProcessors, 8 );
	EXPECT_EQ( CountSpews( SPEW_ERROR, "Unable to determine CPU Frequency. Try defining CPU_MHZ.\n" ), 1 );
}

// Needs to make the process's first call to Plat_GetCPUInformation; had the record been filled
// earlier, its speed would not come from the 1500 set here. The other tests in this file fill
// records of their own.
TEST_F( CPUInformationTest, ProcessRecordAndExtendedForm )
{
	CCpuMHzGuard mhz( "1500" );
	const CPUInformation &info = Plat_GetCPUInformation();
	EXPECT_EQ( &info, &Plat_GetCPUInformation() ) << "one process-wide record";
	EXPECT_EQ( info.m_nSize, 56 );
	EXPECT_EQ( info.m_ullSpeed, 1500000000u ) << "filled by this first call";
	// The counts come from the real machine, so only a lower bound can be checked.
	EXPECT_GE( info.m_nLogicalProcessors, 1 );
	EXPECT_GE( info.m_nPhysicalProcessors, 1 );
	EXPECT_STREQ( Plat_GetCPUVendorText(), "ARM-64" );
	EXPECT_STREQ( Plat_GetCPUModelText(), "Unknown" );

	CPUInformationEx_t ex;
	// Filled with junk so that the reserved bytes read as zero only if the call cleared them.
	memset( &ex, 0xCD, sizeof( ex ) );
	Plat_GetCPUInformationEx( &ex );
	EXPECT_EQ( ex.m_unTag, 0x81716151u );
	EXPECT_EQ( ex.m_unPageSize, 4096u );
	EXPECT_EQ( ex.m_unLogicalProcessors, info.m_nLogicalProcessors );
	EXPECT_EQ( ex.m_unPhysicalProcessors, info.m_nPhysicalProcessors );
	EXPECT_EQ( ex.m_unFeatureFlags, 0u );
	EXPECT_EQ( ex.m_ullSpeed, info.m_ullSpeed );
	EXPECT_EQ( ex.m_unVersion, 0x00010004u );
	EXPECT_EQ( ex.m_unCacheInfo, 0u );
	EXPECT_STREQ( ex.m_szVendor, "ARM-64" );
	EXPECT_STREQ( ex.m_szModel, "Unknown" );
	for ( uint8_t ub : ex.m_rgubReserved )
		EXPECT_EQ( ub, 0 );
}

} // namespace
