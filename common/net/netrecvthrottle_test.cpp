// Receive-throttle groups: made, retuned, shared and freed by index.
#include "common/net/net.h"

#include <gtest/gtest.h>

#include "raro1/testsupport/assertcapture.h"
#include "stat.h"

TEST( NetRecvThrottleGroups, AGroupLivesUntilItsLastReferenceGoes )
{
	// Creation copies the current frame time into the group, so a fixed clock lets its next
	// allowed read be compared exactly.
	CSTime::SetServerTimeCur( 3000000 );
	const int32_t iFirst = CNet::CreateRecvThrottleGroup( 1000 );
	// A rate of 0 is stored as given; the floor of 512 bytes per second applies only when a read
	// is charged.
	const int32_t iSecond = CNet::CreateRecvThrottleGroup( 0 );
	ASSERT_NE( iFirst, iSecond );
	NetRecvThrottleGroup_t *pFirst = CNet::GetRecvThrottleGroup( iFirst );
	ASSERT_NE( pFirst, nullptr );
	EXPECT_EQ( pFirst->m_nBytesPerSecond, 1000 );
	EXPECT_EQ( pFirst->m_cRefs, 1 );
	EXPECT_EQ( pFirst->m_usecNextAllowedRecv, 3000000 ) << "readable from the frame it was made in";

	CNet::SetRecvThrottleGroupRate( iFirst, 2500 );
	EXPECT_EQ( CNet::GetRecvThrottleGroup( iFirst )->m_nBytesPerSecond, 2500 );

	// The count goes from 1 to 2, so the first release leaves 1 and the group stays; the second
	// reaches 0 and removes it.
	++CNet::GetRecvThrottleGroup( iFirst )->m_cRefs; // a member connection's reference
	CNet::ReleaseRecvThrottleGroup( iFirst );
	ASSERT_NE( CNet::GetRecvThrottleGroup( iFirst ), nullptr );
	CNet::ReleaseRecvThrottleGroup( iFirst );
	EXPECT_EQ( CNet::GetRecvThrottleGroup( iFirst ), nullptr );
	CNet::ReleaseRecvThrottleGroup( iSecond );

	CAssertCapture asserts;
	// A freed index and a negative one assert once each, hence 2; the rate change and lookups
	// below ignore a bad index quietly.
	CNet::ReleaseRecvThrottleGroup( iFirst );
	CNet::ReleaseRecvThrottleGroup( -1 );
	EXPECT_EQ( asserts.CountOf( "sm_ListRecvThrottleGroup.IsValidIndex( iGroup )" ), 2 );
	CNet::SetRecvThrottleGroupRate( iFirst, 10 );
	EXPECT_EQ( CNet::GetRecvThrottleGroup( iFirst ), nullptr ) << "an unknown index is ignored";
	EXPECT_EQ( CNet::GetRecvThrottleGroup( 100000 ), nullptr );
}
