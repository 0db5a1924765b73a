/*
 * Turns a static table of message types into a registry that can be searched, and keeps traffic
 * counters per type. The constructor walks the rows once, makes one heap record per row and enters
 * it in an id map and a caseless name map, so a counter changed through one lookup shows through
 * the other. Flag, name and send-mask queries go from id to record and on to the table row, which
 * must outlive the registry. Counting ends in one shared routine for lifetime and interval totals.
 * The id map carries ownership: the destructor and Validate reach the records through it alone.
 */
#include "common/msg/messagelist.h"

#include "raro1/convar.h"
#include "raro1/utlvector.h"
#include "strata/strtools.h"
#include "zuza0/dbg.h"
#include "zuza0/memalloc.h"
#include "zuza0/qprof.h"
#include "zuza0/validator.h"

// Registered for configurations that set it; nothing reads it.
ConVar bMsgErrorDump( "@bMsgErrorDump", "0", 4 );

namespace
{

// Handed out through *ppchMsgName; static storage keeps the pointer valid for callers that hold on
// to it.
const char k_szUnknownMsgName[] = "Unknown";
// Scopes match by the name's address, so each has one static name.
const char k_szGetMessageFlagsScope[] = "GetMessageFlags";
const char k_szGetSendToClientSessionsScope[] = "GetSendToClientSessions";

// Turns the map's -1 for "no entry" into null. pchName goes to the map unchecked, so null has to
// be ruled out before the call.
MessageInfo_t *FindIn( const CUtlHashMap< const char *, MessageInfo_t *, CDefCaselessStringEquals, CDefCaselessStringHash > &map,
	const char *pchName )
{
	const int idx = map.Find( pchName );
	return idx == -1 ? nullptr : map[ idx ];
}

} // namespace

// Pairs with operator delete below: both use g_pMemAllocKestrel, so a record made with new must be
// released with delete.
void *MessageInfo_t::operator new( size_t cub )
{
	return g_pMemAllocKestrel()->Alloc( cub, __FILE__, __LINE__ );
}

void MessageInfo_t::operator delete( void *pv )
{
	g_pMemAllocKestrel()->Free( pv, __FILE__, __LINE__ );
}

CMessageList::CMessageList()
{
	const MsgInfo_t *pRows = nullptr;
	int cRows = 0;
	GetEMsgInfoTable( &pRows, &cRows );
	RegisterTable( pRows, cRows );
}

CMessageList::CMessageList( const MsgInfoTableForTesting_t &table )
{
	RegisterTable( table.pRows, table.cRows );
}

void CMessageList::RegisterTable( const MsgInfo_t *pRows, int cRows )
{
	// Sized for the whole table, so registration never rehashes.
	m_mapMessageIDToMsgInfo.EnsureCapacity( cRows );

	for ( int iRow = 0; iRow < cRows; ++iRow )
	{
		const MsgInfo_t *pOldMsgInfo = &pRows[ iRow ];
		// Has to run before AddMessageInfo, whose own duplicate check only reports and then
		// replaces the entry.
		if ( m_mapMessageIDToMsgInfo.Find( pOldMsgInfo->eMsg ) != -1 )
			AssertFatalMsg( false, "EMsg %d registered multiple times.", ( int )pOldMsgInfo->eMsg );
		AssertFatal( EMsg_IsValid( pOldMsgInfo->eMsg ) );
		// Tests the first character, so the name pointer itself must not be null.
		AssertFatal( *pOldMsgInfo->pchMsgName );

		MessageInfo_t *pMsgInfo = new MessageInfo_t;
		pMsgInfo->eMsg = pOldMsgInfo->eMsg;
		// Name and row are borrowed from the table. bOwnsName stays false, so the destructor
		// leaves the name alone.
		pMsgInfo->pchMsgName = pOldMsgInfo->pchMsgName;
		pMsgInfo->pMsgInfoRow = pOldMsgInfo;
		pMsgInfo->pBodyPrototype = pOldMsgInfo->pBodyPrototype;
		AddMessageInfo( pMsgInfo );
	}
}

CMessageList::~CMessageList()
{
	// Only the id map is walked: the name maps hold second pointers to the same records, and
	// freeing through them too would free twice. An owned name goes before its record, because the
	// pointer to it is read from the record.
	for ( int idx : m_mapMessageIDToMsgInfo )
	{
		MessageInfo_t *pMsgInfo = m_mapMessageIDToMsgInfo[ idx ];
		if ( pMsgInfo->bOwnsName )
			g_pMemAllocKestrel()->Free( const_cast< char * >( pMsgInfo->pchMsgName ), __FILE__, __LINE__ );
		delete pMsgInfo;
	}
}

void CMessageList::AddMessageInfo( MessageInfo_t *pMsgInfo )
{
	if ( m_mapMessageIDToMsgInfo.Find( pMsgInfo->eMsg ) != -1 )
		AssertMsg( false, "More than one message with ID 0x%x", pMsgInfo->eMsg );
	m_mapMessageIDToMsgInfo.InsertOrReplace( pMsgInfo->eMsg, pMsgInfo );

	if ( m_mapMessageNameToMsgInfo.Find( pMsgInfo->pchMsgName ) != -1 )
		AssertMsg( false, "More than one message named '%s'", pMsgInfo->pchMsgName );
	// After a caseless clash the earlier record loses only its name entry. It stays in the id map,
	// so it is still found by id, counted and freed.
	m_mapMessageNameToMsgInfo.InsertOrReplace( pMsgInfo->pchMsgName, pMsgInfo );
}

MessageInfo_t *CMessageList::GetMessageInfo( uint32_t id ) const
{
	// Keeps the top four bits: 0x1000264D gives 0x10000000 and is reported, while 0x264D (9805)
	// gives 0 and passes.
	Assert( ( id & k_nMessageTypeID_Mask ) == k_nMessageTypeID_EMsg );
	return FindMessageInfoByID( id );
}

MessageInfo_t *CMessageList::FindMessageInfoByID( uint32_t id ) const
{
	const int idx = m_mapMessageIDToMsgInfo.Find( id );
	return idx == -1 ? nullptr : m_mapMessageIDToMsgInfo[ idx ];
}

const MsgInfo_t *CMessageList::GetMessageInfoTableRow( EMsg eMsg ) const
{
	const MessageInfo_t *pMsgInfo = GetMessageInfo( ( uint32_t )eMsg );
	return pMsgInfo ? pMsgInfo->pMsgInfoRow : nullptr;
}

MessageInfo_t *CMessageList::FindMessageInfoByName( const char *pchName ) const
{
	return FindIn( m_mapMessageNameToMsgInfo, pchName );
}

MessageInfo_t *CMessageList::FindMessageInfoByRequestJobName( const char *pchJobName ) const
{
	// Checked here because FindIn hands the pointer straight to the map.
	if ( !pchJobName || !*pchJobName )
		return nullptr;
	return FindIn( m_mapServiceMethodRequestJobNameToMsgInfo, pchJobName );
}

MessageInfo_t *CMessageList::FindMessageInfoByResponseJobName( const char *pchJobName ) const
{
	if ( !pchJobName || !*pchJobName )
		return nullptr;
	return FindIn( m_mapServiceMethodResponseJobNameToMsgInfo, pchJobName );
}

bool CMessageList::BIsDeprecatedServiceMethodRequest( const char *pchJobName ) const
{
	const int idx = m_mapServiceMethodRequestJobNameDeprecated.Find( pchJobName );
	return idx != -1 && m_mapServiceMethodRequestJobNameDeprecated[ idx ];
}

void CMessageList::SetDeprecatedServiceMethodRequests( const char *pchJobNames )
{
	// Purged before the new names go in, so after "a,b" and then "c" only "c" is found.
	m_mapServiceMethodRequestJobNameDeprecated.Purge();

	const char *rgpchSeparators[] = { "," };
	const char *rgpchScratch[ 1 ];
	CUtlVector< CUtlString > vecNames;
	Q_SplitString( pchJobNames, rgpchSeparators, rgpchScratch, 1, vecNames, false );
	for ( int i = 0; i < vecNames.Count(); ++i )
		m_mapServiceMethodRequestJobNameDeprecated.InsertOrReplace( std::move( vecNames[ i ] ), true );
}

const MessageInfo_t *CMessageList::FindRegistered( EMsg eMsg, const char *pchScope ) const
{
	// The scope object lives until the return, so it covers the lookup but not the callers' reads
	// of the row.
	CQProfScope scope( pchScope, 0 );
	return GetMessageInfo( ( uint32_t )eMsg );
}

// A result of 0 does not prove the EMsg unknown, since a registered row may have no flags. A
// caller that must tell the two apart can preset *pnServiceType to an impossible value and see
// whether it was overwritten.
uint32_t CMessageList::GetMessageFlags( EMsg eMsg, const char **ppchMsgName, int32_t *pnServiceType ) const
{
	if ( ppchMsgName )
		*ppchMsgName = k_szUnknownMsgName;
	const MessageInfo_t *pMsgInfo = FindRegistered( eMsg, k_szGetMessageFlagsScope );
	if ( !pMsgInfo )
		return 0;
	if ( ppchMsgName )
		*ppchMsgName = pMsgInfo->pchMsgName;
	if ( pnServiceType )
		*pnServiceType = pMsgInfo->pMsgInfoRow->nServiceType;
	return pMsgInfo->pMsgInfoRow->nFlags;
}

bool CMessageList::BMessageHasFlags( EMsg eMsg, const char **ppchMsgName, uint32_t nFlagMask, int32_t *pnServiceType ) const
{
	// One shared bit is enough: flags 0x6 against mask 0x2B leave 0x2, which is true.
	return ( GetMessageFlags( eMsg, ppchMsgName, pnServiceType ) & nFlagMask ) != 0;
}

int32_t CMessageList::GetSendToClientSessions( EMsg eMsg ) const
{
	const MessageInfo_t *pMsgInfo = FindRegistered( eMsg, k_szGetSendToClientSessionsScope );
	return pMsgInfo ? pMsgInfo->pMsgInfoRow->nSendToClientSessions : 0;
}

void CMessageList::AccumulateSendStats( EMsg eMsg, uint32_t cubMsg )
{
	if ( eMsg == k_EMsgInvalid )
		return;
	CountSent( GetMessageInfo( ( uint32_t )eMsg ), cubMsg );
}

void CMessageList::AccumulateSendStats( MessageInfo_t *pMsgInfo, uint32_t cubMsg )
{
	CountSent( pMsgInfo, cubMsg );
}

void CMessageList::CountSent( MessageInfo_t *pMsgInfo, uint32_t cubMsg )
{
	if ( pMsgInfo )
		CountMessage( pMsgInfo->cSent, pMsgInfo->cubSent, pMsgInfo->cSentInterval, pMsgInfo->cubSentInterval, cubMsg );
}

void CMessageList::AccumulateRecvStats( MessageInfo_t *pMsgInfo, uint32_t cubMsg )
{
	if ( pMsgInfo )
		CountMessage( pMsgInfo->cRecv, pMsgInfo->cubRecv, pMsgInfo->cRecvInterval, pMsgInfo->cubRecvInterval, cubMsg );
}

// Can be const because it changes the caller's counters through references and only reads the
// registry's interval switch.
void CMessageList::CountMessage( uint64_t &c, uint64_t &cub, uint32_t &cInterval, uint64_t &cubInterval, uint32_t cubMsg ) const
{
	c += 1;
	cub += cubMsg;
	if ( m_bIntervalStats )
	{
		cubInterval += cubMsg;
		cInterval += 1;
	}
}

// Calling this with true while already on zeroes the counters again, which starts a new interval.
// Lifetime totals are not touched.
void CMessageList::SetIntervalStatsEnabled( bool bEnabled )
{
	m_bIntervalStats = bEnabled;
	if ( !bEnabled )
		return;
	for ( int idx : m_mapMessageIDToMsgInfo )
	{
		MessageInfo_t *pMsgInfo = m_mapMessageIDToMsgInfo[ idx ];
		pMsgInfo->cubSentInterval = 0;
		pMsgInfo->cubRecvInterval = 0;
		pMsgInfo->cSentInterval = 0;
		pMsgInfo->cRecvInterval = 0;
	}
}

void CMessageList::Validate( CValidator &validator, const char *pchName ) const
{
	validator.Push( "CMessageList", this, pchName );
	m_mapMessageIDToMsgInfo.Validate( validator, "m_mapMessageIDToMsgInfo" );
	for ( int idx : m_mapMessageIDToMsgInfo )
	{
		const MessageInfo_t *pMsgInfo = m_mapMessageIDToMsgInfo[ idx ];
		// Records and owned names are claimed in this loop only, so a record that several maps
		// point to is claimed once.
		validator.ClaimMemory( pMsgInfo );
		if ( pMsgInfo->bOwnsName )
			validator.ClaimMemory( pMsgInfo->pchMsgName );
	}
	m_mapServiceMethodRequestJobNameToMsgInfo.Validate( validator, "m_mapServiceMethodRequestJobNameToMsgInfo" );
	m_mapServiceMethodRequestJobNameDeprecated.Validate( validator, "m_mapServiceMethodRequestJobNameDeprecated" );
	for ( int idx : m_mapServiceMethodRequestJobNameDeprecated )
		validator.ClaimMemory( m_mapServiceMethodRequestJobNameDeprecated.Key( idx ).Get() );
	m_mapServiceMethodResponseJobNameToMsgInfo.Validate( validator, "m_mapServiceMethodResponseJobNameToMsgInfo" );
	m_mapMessageNameToMsgInfo.Validate( validator, "m_mapMessageNameToMsgInfo" );
	validator.Pop();
}

CMessageList &GMessageList()
{
	// Concurrent first callers wait here until the constructor has entered the whole table, so
	// none sees a half-filled map.
	static CMessageList s_messageList;
	return s_messageList;
}

const char *PchMsgNameFromEMsg( EMsg eMsg )
{
	// GetMessageFlags writes "Unknown" before its lookup, so this null does not reach the caller.
	const char *pchMsgName = nullptr;
	GMessageList().GetMessageFlags( eMsg, &pchMsgName );
	return pchMsgName;
}

bool BIsStandardMsg( EMsg eMsg, const char **ppchMsgName )
{
	return GMessageList().BMessageHasFlags( eMsg, ppchMsgName, k_nMsgFlagStandard );
}

bool BMessageHasAnyOfFlags2B( EMsg eMsg )
{
	return GMessageList().BMessageHasFlags( eMsg, nullptr, k_nMsgFlagsAnyOf2B );
}
