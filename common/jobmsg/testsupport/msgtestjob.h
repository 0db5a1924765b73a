// Test helpers of the job message tests: a message packet over bytes the test gives (the test's
// reference released at its end), and a test job that also runs its body from the message entry point.
#pragma once

#include <string>

#include "common/jobs/testsupport/testjob.h"
#include "common/msgprotobuf/msgnetpacketfactory.h"
#include "common/netpacket_legacy_struct/msgnetpacket.h"
#include "common/netpacket_legacy_struct/testsupport/testpackets.h"

class CTestMsgPacket
{
public:
	explicit CTestMsgPacket( const std::string &strBytes, HConnection hConnection = 9 )
		: m_Received( strBytes, true, hConnection ), m_pPacket( CreateIMsgNetPacket( m_Received.Get(), false ) )
	{
	}
	~CTestMsgPacket()
	{
		if ( m_pPacket )
			m_pPacket->Release();
	}
	CTestMsgPacket( const CTestMsgPacket & ) = delete;
	CTestMsgPacket &operator=( const CTestMsgPacket & ) = delete;

	IMsgNetPacket *Get() const { return m_pPacket; }

private:
	CReceivedNetPacket m_Received;
	IMsgNetPacket *m_pPacket;
};

// A protobuf message's bytes with the header fields the job tests use.
inline std::string ProtoBufBytes( uint32_t eMsg, int32_t nTimeoutMS = -1, const std::string &strBody = "" )
{
	CMsgProtoBufHeader hdr;
	if ( nTimeoutMS != -1 )
		hdr.set_timeout_ms( nTimeoutMS );
	return ProtoBufMessageBytes( eMsg, hdr, strBody );
}

class CMsgTestJob : public CTestJob
{
public:
	using CTestJob::CTestJob;

	bool BYieldingRunJobBodyFromMsg( IMsgNetPacket *pNetPacket ) override
	{
		m_pStartPacketSeen = pNetPacket;
		return m_Body ? m_Body( *this ) : true;
	}

	IMsgNetPacket *m_pStartPacketSeen = nullptr;
};
