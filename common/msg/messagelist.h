// The message-type registry: a record per row of the static message table with the type's name, flags
// and traffic counters, found by id, by caseless name and, for service methods, by target job name.
// One registry per process (GMessageList), built on first use under thread-safe initialisation and
// only read afterwards: lookups are safe from any thread. The counters have no lock, so counting for
// one registry happens on one thread at a time; SetDeprecatedServiceMethodRequests and
// SetIntervalStatsEnabled must not run while other threads use the registry.
// The overloads on packets and messages are defined beside those types, in the packet libraries.
#pragma once

#include <cstdint>

#include "common/msg/emsginfotable.h"
#include "raro1/utlhashmap.h"
#include "raro1/utlstring.h"
#include "schema/enums_clientserver.pb.h"

class CValidator;
class IMsgNetPacket;
class CProtoBufMsgBase;
template < class MSG_HEADER_TYPE >
class CMsgBase_t;

// Bits 28 to 31 of a message id give its kind; kind 0 is a plain EMsg, the only kind registered here.
constexpr uint32_t k_nMessageTypeID_Mask = 0xF0000000;
constexpr uint32_t k_nMessageTypeID_EMsg = 0;

// The run-time record of one message type. Its address stays the same for the life of the registry,
// so the job runtime may keep pointers to cJobsRunning and pBodyPrototype.
struct MessageInfo_t
{
	static void *operator new( size_t cub );
	static void operator delete( void *pv );

	uint32_t eMsg = 0;
	const char *pchMsgName = nullptr;
	bool bOwnsName = false; // pchMsgName is a global-allocator block of this record's
	const MsgInfo_t *pMsgInfoRow = nullptr;
	const google::protobuf::Message *pBodyPrototype = nullptr;
	int32_t cJobsRunning = 0;
	uint64_t cSent = 0;
	uint64_t cubSent = 0;
	uint64_t cRecv = 0;
	uint64_t cubRecv = 0;
	uint64_t cubSentInterval = 0;
	uint64_t cubRecvInterval = 0;
	uint32_t cSentInterval = 0;
	uint32_t cRecvInterval = 0;
};

// Another table for a registry of its own, so tests can build registries over fixtures.
struct MsgInfoTableForTesting_t
{
	const MsgInfo_t *pRows;
	int cRows;
};

class CMessageList
{
public:
	// Registers every row of the static table. A duplicate id, an id that is no EMsg and an empty name
	// are fatal; a duplicate name (caseless) is reported and the later row wins the name.
	CMessageList();
	explicit CMessageList( const MsgInfoTableForTesting_t &table );
	~CMessageList();
	CMessageList( const CMessageList & ) = delete;
	CMessageList &operator=( const CMessageList & ) = delete;

	// Takes ownership of the record and enters it in the id and name maps. A record replaced under its
	// id or name is reported and stays allocated: its pointers may still be held.
	void AddMessageInfo( MessageInfo_t *pMsgInfo );

	// The record or null. An id of another kind than EMsg is reported, then looked up all the same.
	MessageInfo_t *GetMessageInfo( uint32_t id ) const;
	// By the EMsg in the first word of the message bytes.
	template < class MSG_HEADER_TYPE >
	MessageInfo_t *GetMessageInfo( const CMsgBase_t< MSG_HEADER_TYPE > &msg ) const;
	// These two prefer the record of the target job name for service-method messages.
	MessageInfo_t *GetMessageInfo( IMsgNetPacket *pPacket ) const;
	MessageInfo_t *GetMessageInfo( const CProtoBufMsgBase &msg ) const;
	// The same lookup without the kind check.
	MessageInfo_t *FindMessageInfoByID( uint32_t id ) const;
	const MsgInfo_t *GetMessageInfoTableRow( EMsg eMsg ) const;
	// Caseless; pchName must not be null.
	MessageInfo_t *FindMessageInfoByName( const char *pchName ) const;
	// Null for a null or empty name.
	MessageInfo_t *FindMessageInfoByRequestJobName( const char *pchJobName ) const;
	MessageInfo_t *FindMessageInfoByResponseJobName( const char *pchJobName ) const;

	// Case-sensitive; pchJobName must not be null.
	bool BIsDeprecatedServiceMethodRequest( const char *pchJobName ) const;
	// Replaces the set with the names of a comma-separated list; empty pieces are dropped, nothing is
	// trimmed.
	void SetDeprecatedServiceMethodRequests( const char *pchJobNames );

	// The row's flags, 0 for an unknown EMsg. Each out-pointer may be null; the name is set to
	// "Unknown" first, the service type only for a registered EMsg.
	uint32_t GetMessageFlags( EMsg eMsg, const char **ppchMsgName = nullptr, int32_t *pnServiceType = nullptr ) const;
	// True when the row has any bit of the mask.
	bool BMessageHasFlags( EMsg eMsg, const char **ppchMsgName, uint32_t nFlagMask, int32_t *pnServiceType = nullptr ) const;
	// The row's send mask, 0 for an unknown EMsg.
	int32_t GetSendToClientSessions( EMsg eMsg ) const;

	// Count one sent message; EMsg 0 and unknown types count nothing.
	void AccumulateSendStats( EMsg eMsg, uint32_t cubMsg );
	template < class MSG_HEADER_TYPE >
	void AccumulateSendStats( const CMsgBase_t< MSG_HEADER_TYPE > &msg );
	void AccumulateSendStats( IMsgNetPacket *pPacket );
	void AccumulateSendStats( const CProtoBufMsgBase &msg, uint32_t cubMsg );
	void AccumulateSendStats( MessageInfo_t *pMsgInfo, uint32_t cubMsg );
	// Count one received message; a null record counts nothing.
	void AccumulateRecvStats( MessageInfo_t *pMsgInfo, uint32_t cubMsg );

	// Switching on zeroes every record's interval counters; switching off keeps them.
	void SetIntervalStatsEnabled( bool bEnabled );
	// Two tables through SpewMsg, sent then received, largest first by bytes (or by count).
	void PrintMessageStats( bool bShowAll, bool bSortByCount, bool bInterval ) const;

	void Validate( CValidator &validator, const char *pchName ) const;

private:
	void RegisterTable( const MsgInfo_t *pRows, int cRows );
	// The record of a registered EMsg or null, looked up inside the profiler scope pchScope.
	const MessageInfo_t *FindRegistered( EMsg eMsg, const char *pchScope ) const;
	void CountSent( MessageInfo_t *pMsgInfo, uint32_t cubMsg );
	// One message into a direction's counters; the interval ones only while they are kept.
	void CountMessage( uint64_t &c, uint64_t &cub, uint32_t &cInterval, uint64_t &cubInterval, uint32_t cubMsg ) const;

	typedef CUtlHashMap< const char *, MessageInfo_t *, CDefCaselessStringEquals, CDefCaselessStringHash > CNameMap;

	CUtlHashMap< uint32_t, MessageInfo_t * > m_mapMessageIDToMsgInfo;
	CNameMap m_mapServiceMethodRequestJobNameToMsgInfo;
	CUtlHashMap< CUtlString, bool, CDefEquals< CUtlString >, HashFunctor< CUtlString >, const char * > m_mapServiceMethodRequestJobNameDeprecated;
	CNameMap m_mapServiceMethodResponseJobNameToMsgInfo;
	CNameMap m_mapMessageNameToMsgInfo;
	bool m_bIntervalStats = false;
};

// The process's registry, built on first use and destroyed at exit.
CMessageList &GMessageList();

// The enumerator name of a registered EMsg, else "Unknown"; never null.
const char *PchMsgNameFromEMsg( EMsg eMsg );
const char *PchMsgNameFromNetPacket( IMsgNetPacket *pPacket );
const char *PchMsgNameFromProtoBufMsg( const CProtoBufMsgBase &msg );
template < class MSG_HEADER_TYPE >
const char *PchMsgNameFromStructMsg( const CMsgBase_t< MSG_HEADER_TYPE > &msg );
// True when the row has the standard flag. *ppchMsgName (optional) is the row's name or "Unknown".
bool BIsStandardMsg( EMsg eMsg, const char **ppchMsgName = nullptr );
bool BMessageHasAnyOfFlags2B( EMsg eMsg );
