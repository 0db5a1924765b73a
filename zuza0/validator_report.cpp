// The validator's reports: the node tree, the comparison with a previous walk, leaked handles and
// memory, and the allocation sources that leak reports leave out.
#include "zuza0/validator.h"

#include "zuza0/dbg.h"
#include "zuza0/memalloc.h"
#include "zuza0/memblockhdr.h"
#include "zuza0/platform.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>

namespace
{
constexpr uint64_t k_cubCompareThreshold = 1024;

struct KnownSource_t
{
	const char *m_pchName;
	int m_nLine; // 0: the whole module
};

// Sources whose allocations are known and not reported: the runtime's own, this system's modules and
// libraries, and four library headers that allocate on behalf of their callers.
const KnownSource_t k_rgKnownSources[] = {
	{ "unknown", 0 },
	{ "C-runtime internal", 0 },
	{ "PS3 Unattributed", 0 },
	{ "kestrel", 0 },
	{ "kestrelconsole.so", 0 },
	{ "kestrelclient.so", 0 },
	{ "crashhandler.so", 0 },
	{ "kestrelexe", 0 },
	{ "zuza0", 0 },
	{ "raro1", 0 },
	{ "strata", 0 },
	{ "common", 0 },
	{ "filesystem", 0 },
	{ "filesystem_stdio", 0 },
	{ "glyphs2", 0 },
	{ "logging", 0 },
	{ "metrics", 0 },
	{ "runtime", 0 },
	{ "jobs", 0 },
	{ "crypto", 0 },
	{ "zip", 0 },
	{ "messages", 0 },
	{ "net", 0 },
	{ "transports", 0 },
	{ "http", 0 },
	{ "xmemory", 146 },
	{ "xlocale", 1760 },
	{ "misc.h", 67 },
	{ "secblock.h", 87 },
};
// The count has to change together with the table, or the build stops here.
static_assert( sizeof( k_rgKnownSources ) / sizeof( k_rgKnownSources[ 0 ] ) == 29 );

// The node's share of the name column: its prefix ("| " per level) and its member name.
int NameColumnWidth( const CValObject &node )
{
	// "m_vecParms[i]" at depth 2 takes 13 + 4 = 17 columns; a null member name still takes the
	// room of its prefix.
	const char *pchMember = node.GetMemberName();
	return static_cast< int >( pchMember ? strlen( pchMember ) : 0 ) + 2 * node.GetDepth();
}

// One entry of the sorted index over the previous walk. m_iOrder is the node's list position and
// breaks ties, because std::sort does not keep equal elements in order. The entry points into the
// previous validator's nodes, which must outlive it.
struct ObjectNode_t
{
	const void *m_pvObject;
	int m_iOrder;
	const CValObject *m_pNode;
};

bool ObjectNodeLess( const ObjectNode_t &left, const ObjectNode_t &right )
{
	// Compared as integers, because < on pointers to unrelated objects has no specified result.
	if ( left.m_pvObject != right.m_pvObject )
		return reinterpret_cast< uintptr_t >( left.m_pvObject ) < reinterpret_cast< uintptr_t >( right.m_pvObject );
	return left.m_iOrder < right.m_iOrder;
}
} // namespace

// Walks the list twice: the first pass measures the name column and the depth, the second prints
// with them. Both use the same cubMinimum test, so each printed node fits the measured width and
// the prefix buffer.
void CValidator::ReportTree( uint64_t cubMinimum )
{
	IMemAlloc *pMemAlloc = g_pMemAllocKestrel();
	if ( !pMemAlloc )
	{
		KESTREL_ASSERT_BREAK_IF( AssertFailed( __FILE__, __LINE__, "g_pMemAllocKestrel" ) );
		return;
	}
	// The allocator keeps no heap of its own to walk or measure: both of those figures are 0.
	const uint64_t cubHeapReported = 0;
	const uint64_t cubHeapCounted = 0;
	SpewMsg( "Total bytes allocated (os heap reported): %s\n", FormatMemorySize( 2, true, static_cast< float >( cubHeapReported ) ) );
	SpewMsg( "Logical bytes allocated (no heap overhead/fragmentation, but includes sbh block size overhead): %s\n",
		FormatMemorySize( 2, true, static_cast< float >( pMemAlloc->GetLogicalBytesAllocated() ) ) );
	SpewMsg( "Total bytes allocated counted: %s\n", FormatMemorySize( 2, true, static_cast< float >( cubHeapCounted ) ) );

	int nWidth = 0;
	int nMaxDepth = 0;
	for ( const CValObject *pNode = m_pValObjectFirst; pNode; pNode = pNode->GetNext() )
	{
		if ( pNode->GetBytes() >= cubMinimum )
		{
			nWidth = std::max( nWidth, NameColumnWidth( *pNode ) );
			nMaxDepth = std::max( nMaxDepth, static_cast< int >( pNode->GetDepth() ) );
		}
	}
	SpewMsg( "%*s | %9s | %12s\n", nWidth, "Object", "Blocks", "Size" );

	int nWalked = 0;
	int nPrinted = 0;
	char *szPrefix = static_cast< char * >( malloc( 2 * static_cast< size_t >( nMaxDepth ) + 1 ) );
	if ( !szPrefix )
		return;
	for ( const CValObject *pNode = m_pValObjectFirst; pNode; pNode = pNode->GetNext() )
	{
		++nWalked;
		if ( pNode->GetBytes() < cubMinimum )
			continue;
		++nPrinted;
		const int nDepth = pNode->GetDepth();
		int cchPrefix = 0;
		// Outer levels give "| " and the last gives "|-", so depth 2 becomes "| |-" and depth 0
		// has no prefix.
		for ( int i = 1; i < nDepth; ++i )
		{
			szPrefix[ cchPrefix++ ] = '|';
			szPrefix[ cchPrefix++ ] = ' ';
		}
		if ( nDepth != 0 )
		{
			szPrefix[ cchPrefix++ ] = '|';
			szPrefix[ cchPrefix++ ] = '-';
		}
		szPrefix[ cchPrefix ] = '\0';
		const char *pchMember = pNode->GetMemberName();
		// The prefix has used 2 * nDepth columns already, so the name is padded to the rest: of 17
		// columns, 15 remain at depth 1.
		SpewMsg( "%s%-*s | %9d | %12s\n", szPrefix, nWidth - 2 * nDepth, pchMember ? pchMember : "", pNode->GetBlocks(),
			FormatMemorySize( 2, true, static_cast< float >( pNode->GetBytes() ) ) );
	}
	free( szPrefix );
	SpewMsg( "%d validator nodes, %d nodes larger than %s\n", nWalked, nPrinted, FormatMemorySize( 2, true, static_cast< float >( cubMinimum ) ) );
}

// Sorts the previous walk's nodes by object address, then looks up each large node of this walk by
// binary search. The result goes to the log and into m_bNew; nodes that are skipped keep the flag
// they had.
void CValidator::CompareWithPrevious( CValidator &previous )
{
	// The previous walk's nodes by object, first in list order for each object.
	const int nPrevious = previous.GetNodeCount();
	// An empty previous walk leaves a null pointer and a count of 0; the search then finds nothing
	// and free accepts the null.
	ObjectNode_t *pByObject = nPrevious > 0 ? static_cast< ObjectNode_t * >( malloc( sizeof( ObjectNode_t ) * nPrevious ) ) : nullptr;
	int nByObject = 0;
	if ( pByObject )
	{
		for ( const CValObject *pNode = previous.GetFirstNode(); pNode && nByObject < nPrevious; pNode = pNode->GetNext() )
		{
			pByObject[ nByObject ] = { pNode->GetObject(), nByObject, pNode };
			++nByObject;
		}
		std::sort( pByObject, pByObject + nByObject, ObjectNodeLess );
	}

	for ( CValObject *pNode = m_pValObjectFirst; pNode; pNode = pNode->GetNext() )
	{
		if ( pNode->m_cubBytes < k_cubCompareThreshold || pNode->m_pvObject == this || pNode->m_pvObject == &previous )
			continue;
		// Order -1 sorts before every stored position, so lower_bound lands on the object's first
		// node in list order even when it has several.
		const ObjectNode_t key = { pNode->m_pvObject, -1, nullptr };
		const ObjectNode_t *pFound = std::lower_bound( pByObject, pByObject + nByObject, key, ObjectNodeLess );
		const char *pchType = pNode->m_pchTypeName ? pNode->m_pchTypeName : "";
		const char *pchMember = pNode->m_pchMemberName ? pNode->m_pchMemberName : "";
		if ( pFound != pByObject + nByObject && pFound->m_pvObject == pNode->m_pvObject )
		{
			pNode->m_bNew = 0;
			const uint64_t cubOld = pFound->m_pNode->GetBytes();
			// Adding on the right avoids an unsigned wrap when the node shrank. From 2000 bytes,
			// 4000 is reported because it exceeds 3024, and 3000 is not.
			if ( pNode->m_cubBytes > cubOld + k_cubCompareThreshold )
			{
				SpewGroupMsg( "console", 2, "%*s%s %s --> %d blocks = %s (%s larger)\n", pNode->m_nDepth, "", pchType, pchMember, pNode->m_nBlocks,
					FormatMemorySize( 2, true, static_cast< float >( pNode->m_cubBytes ) ),
					FormatMemorySize( 2, true, static_cast< float >( pNode->m_cubBytes - cubOld ) ) );
			}
		}
		else
		{
			pNode->m_bNew = 1;
			SpewGroupMsg( "console", 2, "%*s%s %s --> %d blocks = %s (new)\n", pNode->m_nDepth, "", pchType, pchMember, pNode->m_nBlocks,
				FormatMemorySize( 2, true, static_cast< float >( pNode->m_cubBytes ) ) );
		}
	}
	free( pByObject );
}

const char *CValidator::FormatLeakAddress( const void *pvAddress, uint32_t cubAddress, char *pchBuf, size_t cchBuf )
{
	if ( !pvAddress || cubAddress < 2 )
	{
		snprintf( pchBuf, cchBuf, "<no address info>" );
		return pchBuf;
	}
	sa_family_t family;
	memcpy( &family, pvAddress, sizeof( family ) );
	// Eight bytes cover family, port and IPv4 address; the padding after them in sockaddr_in is
	// not needed.
	if ( family == AF_INET && cubAddress >= 8 )
	{
		// The port sits at offset 2 in network order, so it needs ntohs; the address at offset 4
		// is read byte by byte and is already in printing order.
		const uint8_t *pubAddress = static_cast< const uint8_t * >( pvAddress );
		uint16_t usPortNetwork;
		memcpy( &usPortNetwork, pubAddress + 2, sizeof( usPortNetwork ) );
		snprintf( pchBuf, cchBuf, "%d.%d.%d.%d:%d", pubAddress[ 4 ], pubAddress[ 5 ], pubAddress[ 6 ], pubAddress[ 7 ], ntohs( usPortNetwork ) );
		return pchBuf;
	}
	snprintf( pchBuf, cchBuf, "<family %u, %u bytes>", static_cast< unsigned >( family ), cubAddress );
	return pchBuf;
}

// Counts the whole list of one kind but prints details for at most nMaxReports records. The return
// value is the full count.
uint64_t CValidator::ReportLeaks( EValidatorLeakKind eKind, int nMaxReports )
{
	ValidatorLeakList_t *pList = nullptr;
	const char *pchKind = "";
	switch ( eKind )
	{
	case k_eValidatorLeakSocket:
		pList = m_pSocketLeaks;
		pchKind = "socket";
		break;
	case k_eValidatorLeakFile:
		pList = m_pFileLeaks;
		pchKind = "file";
		break;
	case k_eValidatorLeakConnection:
		pList = m_pConnectionLeaks;
		pchKind = "connection";
		break;
	}
	if ( !pList )
		return 0;

	// Held across the printing too, because the records are read in place. A list may come without
	// a mutex.
	if ( pList->m_pMutex )
		pthread_mutex_lock( pList->m_pMutex );
	uint64_t nLeaks = 0;
	char szAddress[ 64 ];
	for ( const ValidatorLeakRecord_t *pRecord = pList->m_pHead; pRecord; pRecord = pRecord->m_pNext )
	{
		++nLeaks;
		// The loop goes on past the limit so that the remaining records are still counted: limit 1
		// with two sockets prints one and sums up "2 sockets". A negative limit acts as 0.
		if ( nLeaks > static_cast< uint64_t >( nMaxReports > 0 ? nMaxReports : 0 ) )
			continue;
		switch ( eKind )
		{
		case k_eValidatorLeakSocket:
			SpewMsg( "Validate Failed: Leaked socket %p\n", pRecord->m_pvObject );
			SpewMsg( "\tValidate Failed: leaked socket remote address %s\n", FormatLeakAddress( pRecord->m_pvAddress, pRecord->m_cubAddress, szAddress, sizeof( szAddress ) ) );
			break;
		case k_eValidatorLeakFile:
			SpewMsg( "Validate Failed: Leaked file %p\n", pRecord->m_pvObject );
			SpewMsg( "\tValidate Failed: leaked file '%s'\n", pRecord->m_pchPath ? pRecord->m_pchPath : "<unknown>" );
			break;
		case k_eValidatorLeakConnection:
			SpewMsg( "Validate Failed: Leaked connection %u\n", pRecord->m_unConnection );
			SpewMsg( "\tValidate Failed: leaked connection to %s\n", FormatLeakAddress( pRecord->m_pvAddress, pRecord->m_cubAddress, szAddress, sizeof( szAddress ) ) );
			break;
		}
		if ( pRecord->m_pCallStack )
			pRecord->m_pCallStack->Print( true, false );
	}
	if ( pList->m_pMutex )
		pthread_mutex_unlock( pList->m_pMutex );

	if ( nLeaks > 0 )
		SpewMsg( "Validate Failed: !!!Leaked:\t%llu %s%s\n", static_cast< unsigned long long >( nLeaks ), pchKind, nLeaks == 1 ? "" : "s" );
	return nLeaks;
}

void CValidator::ReportLeakedMemory( const void *pvMem, size_t cubMem )
{
	static const char k_rgchHex[] = "0123456789ABCDEF";
	constexpr size_t k_cubShown = 64;
	// Two hex digits per byte and the terminator: 129 characters for the 64 bytes shown at most.
	char szHex[ 2 * k_cubShown + 1 ];
	char szText[ k_cubShown + 1 ];
	const size_t cubShown = pvMem ? std::min( cubMem, k_cubShown ) : 0;
	const uint8_t *pubMem = static_cast< const uint8_t * >( pvMem );
	for ( size_t i = 0; i < cubShown; ++i )
	{
		szHex[ 2 * i ] = k_rgchHex[ pubMem[ i ] >> 4 ];
		szHex[ 2 * i + 1 ] = k_rgchHex[ pubMem[ i ] & 0xF ];
		// The range starts at 33, so a space also becomes a dot and the text column has no gaps.
		szText[ i ] = ( pubMem[ i ] >= 33 && pubMem[ i ] <= 126 ) ? static_cast< char >( pubMem[ i ] ) : '.';
	}
	szHex[ 2 * cubShown ] = '\0';
	szText[ cubShown ] = '\0';
	SpewMsg( "Leaked mem: %s %s\n", szHex, szText );
}

// Matches the last path component against the table, without regard to case, and the line as well
// where the entry has one.
bool CValidator::IsKnownAllocationSource( const char *pchFile, int nLine ) const
{
	// In count-only mode each source counts as known, even a null file name.
	if ( m_bJustCount )
		return true;
	if ( !pchFile )
		return false;
	// Both separators are accepted, so a Windows path ending in \XMEMORY is looked up as
	// "XMEMORY". The directory plays no part: /src/zuza0/validator.cpp is not matched by the
	// "zuza0" entry.
	const char *pchName = pchFile;
	for ( const char *pch = pchFile; *pch; ++pch )
	{
		if ( *pch == '/' || *pch == '\\' )
			pchName = pch + 1;
	}
	for ( const KnownSource_t &source : k_rgKnownSources )
	{
		if ( Plat_stricmp( pchName, source.m_pchName ) == 0 && ( source.m_nLine == 0 || source.m_nLine == nLine ) )
			return true;
	}
	return false;
}
