/*
 * Checks the enumerations generated from the schema against facts written out by hand. The first
 * test walks the EMsg descriptor in declaration order and counts how many names each number has.
 * The second calls the generated _IsValid functions, then compares the one for EMsg with its
 * descriptor over the whole range. Adding or removing an EMsg enumerator means updating the
 * counts, limits and tables here.
 */
#include "schema/enums_clientserver.pb.h"

#include <map>
#include <set>
#include <string>

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

namespace
{

TEST( EnumsClientServer, EMsgHas1295NamesFor1270Values )
{
	const google::protobuf::EnumDescriptor *pEnum = EMsg_descriptor();
	// Counts names, not numbers: 1295 names less 1270 distinct numbers leaves 25, the size of the
	// shared set expected below.
	ASSERT_EQ( 1295, pEnum->value_count() );

	std::map< int, int > mapNamesPerValue;
	// Starts below the lowest value, 0, so the first enumerator passes the order check. Equal
	// neighbours pass too, because two names may share a number.
	int nPrevious = -1;
	for ( int i = 0; i < pEnum->value_count(); ++i )
	{
		const int nValue = pEnum->value( i )->number();
		EXPECT_LE( nPrevious, nValue ) << pEnum->value( i )->name() << " is out of order";
		nPrevious = nValue;
		++mapNamesPerValue[ nValue ];
	}
	EXPECT_EQ( 1270u, mapNamesPerValue.size() );

	std::set< int > setShared;
	for ( const auto &[ nValue, cNames ] : mapNamesPerValue )
	{
		EXPECT_LE( cNames, 2 ) << nValue;
		if ( cNames > 1 )
			setShared.insert( nValue );
	}
	const std::set< int > setExpectedShared = { 100, 200, 300, 600, 1000, 1100, 1200, 1300, 3000, 7800, 7900, 8300, 8600,
		8700, 9000, 9200, 9500, 9600, 9700, 9800, 9900, 10000, 12000, 12100, 12200 };
	EXPECT_EQ( setExpectedShared, setShared );

	// A value that two names share is named by the range marker, which comes first.
	EXPECT_EQ( "k_EMsgBaseGeneral", pEnum->FindValueByNumber( 100 )->name() );
	EXPECT_EQ( "k_EMsgWorkerProcess", pEnum->FindValueByNumber( 9000 )->name() );
	EXPECT_EQ( "k_EMsgInvalid", pEnum->value( 0 )->name() );
	EXPECT_EQ( k_EMsgInvalid, EMsg_MIN );
	EXPECT_EQ( k_EMsgClientPendingGameLaunchResponse, EMsg_MAX );
	EXPECT_EQ( 12302, EMsg_ARRAYSIZE );

	// The irregular spellings are the enumerators' real names.
	for ( const char *pszName : { "k_EMRouteMessage", "k_EMSgNonStdMsgSyslog", "k_eMsgRemoteClientDownloadsManagement",
			  "k_eMsgRemoteClientUpdateDownloadsController" } )
		EXPECT_NE( nullptr, pEnum->FindValueByName( pszName ) ) << pszName;
}

TEST( EnumsClientServer, ValidityTestsAcceptExactlyTheDeclaredValues )
{
	struct Case
	{
		// Every generated _IsValid function has this signature, so one table can mix enumerations.
		bool ( *pfnIsValid )( int );
		int nValue;
		bool bValid;
	};
	// The cases sit on both sides of range ends and gaps. For the flag enumerations only single
	// declared enumerators count: 3, a combination of two bits, is rejected.
	const Case cases[] = {
		{ EMsg_IsValid, 0, true },
		{ EMsg_IsValid, 1, true },
		{ EMsg_IsValid, 2, true },
		{ EMsg_IsValid, 100, true },
		{ EMsg_IsValid, 12300, true },
		{ EMsg_IsValid, 12301, true },
		{ EMsg_IsValid, -1, false },
		{ EMsg_IsValid, 3, false },
		{ EMsg_IsValid, 99, false },
		{ EMsg_IsValid, 12205, false },
		{ EMsg_IsValid, 12302, false },
		{ EMsg_IsValid, 2147483647, false },
		{ EClientPersonaStateFlag_IsValid, 0, false },
		{ EClientPersonaStateFlag_IsValid, 3, false },
		{ EClientPersonaStateFlag_IsValid, 32, false },
		{ EClientPersonaStateFlag_IsValid, 2048, false },
		{ EClientPersonaStateFlag_IsValid, 16384, true },
		{ EMsgClanAccountFlags_IsValid, 16, true },
		{ EMsgClanAccountFlags_IsValid, 3, false },
		{ EKestrelReviewScore_IsValid, 0, true },
		{ EKestrelReviewScore_IsValid, 9, true },
		{ EKestrelReviewScore_IsValid, 10, false },
		{ ECodecUsagePlatform_IsValid, 4, true },
		{ ECodecUsagePlatform_IsValid, 5, false },
		{ ECodecUsageReason_IsValid, 4, true },
		{ ECodecUsageReason_IsValid, -1, false },
	};
	for ( const Case &c : cases )
		EXPECT_EQ( c.bValid, c.pfnIsValid( c.nValue ) ) << c.nValue;

	// The compiled test and the declared list agree on every value of the range.
	const google::protobuf::EnumDescriptor *pEnum = EMsg_descriptor();
	// 12301 is EMsg_MAX, so gaps are covered as well as declared numbers. ASSERT stops at the
	// first mismatch instead of reporting thousands.
	for ( int nValue = 0; nValue <= 12301; ++nValue )
		ASSERT_EQ( pEnum->FindValueByNumber( nValue ) != nullptr, EMsg_IsValid( nValue ) ) << nValue;

	// The review score is declared from the top down, so its default is the highest score.
	EXPECT_EQ( k_EKestrelReviewScore_OverwhelminglyPositive, EKestrelReviewScore_descriptor()->value( 0 )->number() );
}

} // namespace
