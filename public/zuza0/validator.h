// Receiver of the memory-validation walk: long-lived objects report their heap blocks, members and
// handles as a tree of named nodes, aggregated by (type name, member name, parent), so a debugging build
// can attribute allocated bytes and spot leaks. A walk runs on one thread; the validator has no lock of
// its own. At most 59,999 nodes: the walk is ignored from the node that would exceed that.
#pragma once

#include <cstddef>
#include <cstdint>
#include <pthread.h>

class CCallStack;
class CValidator;

// What a module hands out (through CreateInterface) so that its root objects can be validated.
constexpr char k_szValidateInterfaceVersion[] = "IVALIDATE001";

class IValidate
{
public:
	virtual void Validate( CValidator &validator ) = 0;

protected:
	~IValidate() = default;
};

// Optional outside bookkeeping of which blocks a walk has claimed.
class IValidatorClaimTracker
{
public:
	virtual bool IsClaimed( const void *pKey, bool bArray ) = 0;
	virtual void Claim( const void *pKey, bool bArray ) = 0;
	virtual const void *Find( const void *pKey ) = 0; // null for a key the tracker does not know

protected:
	~IValidatorClaimTracker() = default;
};

// A record that an open socket, file or connection keeps in its owner's list while it is open, so
// that a validation run can report what was never closed.
struct ValidatorLeakRecord_t
{
	ValidatorLeakRecord_t *m_pNext;
	const void *m_pvObject;         // the socket or file
	uint32_t m_unConnection;        // the connection handle
	const void *m_pvAddress;        // remote socket address (sockets and connections), may be null
	uint32_t m_cubAddress;
	const char *m_pchPath;          // files; null when none was stored
	const CCallStack *m_pCallStack; // where it was opened; null when none was stored
};

struct ValidatorLeakList_t
{
	pthread_mutex_t *m_pMutex; // held while the list is walked; may be null
	ValidatorLeakRecord_t *m_pHead;
};

enum EValidatorLeakKind
{
	k_eValidatorLeakSocket,
	k_eValidatorLeakFile,
	k_eValidatorLeakConnection,
};

// One node of the tree: a member of a type under a parent, with the blocks and bytes claimed in it and
// below it.
class CValObject
{
public:
	const char *GetTypeName() const { return m_pchTypeName; }
	const char *GetMemberName() const { return m_pchMemberName; }
	const void *GetObject() const { return m_pvObject; }
	CValObject *GetParent() const { return m_pParent; }
	CValObject *GetNext() const { return m_pNext; }
	int32_t GetOwnBlocks() const { return m_nOwnBlocks; }
	int32_t GetBlocks() const { return m_nBlocks; } // this node and its descendants
	uint64_t GetBytes() const { return m_cubBytes; } // this node and its descendants
	uint16_t GetDepth() const { return m_nDepth; }
	bool IsNew() const { return m_bNew != 0; } // not in the previous walk it was compared with

private:
	friend class CValidator;

	const char *m_pchTypeName;
	const char *m_pchMemberName;
	const void *m_pvObject;
	CValObject *m_pParent;
	CValObject *m_pNext;
	int32_t m_nOwnBlocks;
	int32_t m_nBlocks;
	uint64_t m_cubBytes;
	uint16_t m_nDepth;
	uint8_t m_bNew;
};

class CValidator
{
public:
	static constexpr int k_nMaxNodes = 60000;
	static constexpr int k_nMaxValidationLocks = 512;

	// Count-only mode keeps no nodes, only byte and handle totals.
	explicit CValidator( int32_t nValue = 0, bool bJustCount = false, IValidatorClaimTracker *pTracker = nullptr );
	~CValidator(); // unlocks every mutex still recorded
	CValidator( const CValidator & ) = delete;
	CValidator &operator=( const CValidator & ) = delete;

	// The walk. Type names may be the compiler's type-information strings.
	void Push( const char *pchTypeName, const void *pvObject, const char *pchMemberName );
	void Pop(); // a node that got no bytes is dropped again; its blocks stay with its ancestors
	void ClaimMemory( const void *pvMem );
	void ClaimArrayMemory( const void *pvMem, bool bArray );
	// A block that keeps its allocation's address in the 8 bytes before an 8-aligned pointer.
	void ClaimAlignedMemory( const void *pvAligned );
	void ClaimUntrackedMemory( uint64_t cubUntracked );
	bool IsClaimed( const void *pvMem, bool bArray = false );
	void ReportDoubleClaim( const char *pchName );
	// The tracker check of one key used by debugging code: a known key must not be claimed twice.
	void CheckTrackerClaim( const void *pKey );

	// Count-only totals of handles still open.
	void ClaimSocket( int hSocket );
	void ClaimFile( int hFile );
	void ClaimConnection( uint32_t hConnection );

	void Validate( CValidator &validator, const char *pchName );

	// Locks taken for the walk are recorded (at most 512) and released together.
	void LockThreadMutex( pthread_mutex_t *pMutex );
	void UnlockThreadMutexes();

	void SetClaimsSuspended( int32_t nSuspended ) { m_nClaimsSuspended = nSuspended; }
	void SetReportDoubleClaims( bool bReport ) { m_bReportDoubleClaims = bReport; }
	void SetLeakLists( ValidatorLeakList_t *pSockets, ValidatorLeakList_t *pFiles, ValidatorLeakList_t *pConnections );

	// Reports through spew.
	void ReportTree( uint64_t cubMinimum );
	// Marks this walk's nodes of 1024 bytes or more that are new or grew by more than 1024 bytes.
	void CompareWithPrevious( CValidator &previous );
	// Reports at most nMaxReports records of a leak list; returns how many records it holds.
	uint64_t ReportLeaks( EValidatorLeakKind eKind, int nMaxReports );
	static void ReportLeakedMemory( const void *pvMem, size_t cubMem );
	// "a.b.c.d:port", "<family %u, %u bytes>" or "<no address info>".
	static const char *FormatLeakAddress( const void *pvAddress, uint32_t cubAddress, char *pchBuf, size_t cchBuf );
	// Allocation sources that leak reports leave out (every source in count-only mode).
	bool IsKnownAllocationSource( const char *pchFile, int nLine ) const;

	CValObject *GetFirstNode() const { return m_pValObjectFirst; }
	CValObject *GetCurrentNode() const { return m_pValObjectCur; }
	int GetNodeCount() const { return m_nValObjects; }
	int GetClaimCount() const { return m_nClaims; }
	bool IsPoolExhausted() const { return m_bPoolExhausted; }
	int GetLockedMutexCount() const { return m_iThreadMutexValidationLock; }
	uint64_t GetJustCountBytes() const { return m_cubJustCount; }
	uint64_t GetSocketCount() const { return m_nSockets; }
	uint64_t GetFileCount() const { return m_nFiles; }
	uint64_t GetConnectionCount() const { return m_nConnections; }

private:
	struct NodeIndex_t;

	void ClaimBlock( const void *pvMem, bool bArray );
	bool IsWalkIgnored() const { return m_bJustCount || m_bPoolExhausted; }

	CValObject *m_pValObjectFirst = nullptr;
	CValObject *m_pValObjectLast = nullptr;
	CValObject *m_pValObjectCur = nullptr;
	NodeIndex_t *m_pNodeIndex = nullptr;
	CValObject *m_pValObjects = nullptr;
	int32_t m_nMaxValObjects = 0;
	int32_t m_nValObjects = 0;
	[[maybe_unused]] int32_t m_nValue = 0; // kept from the constructor; nothing reads it yet
	int32_t m_nClaimsSuspended = 0;
	int32_t m_nClaims = 0;
	[[maybe_unused]] bool m_bReport = false;
	bool m_bPoolExhausted = false;
	pthread_mutex_t *m_threadMutexValidationLock[ k_nMaxValidationLocks ] = {};
	int32_t m_iThreadMutexValidationLock = 0;
	ValidatorLeakList_t *m_pSocketLeaks = nullptr;
	ValidatorLeakList_t *m_pFileLeaks = nullptr;
	ValidatorLeakList_t *m_pConnectionLeaks = nullptr;
	uint64_t m_cubJustCount = 0;
	uint64_t m_nSockets = 0;
	uint64_t m_nFiles = 0;
	uint64_t m_nConnections = 0;
	bool m_bJustCount = false;
	bool m_bReportDoubleClaims = false;
	IValidatorClaimTracker *m_pClaimTracker = nullptr;
};

// Validation callbacks registered on one process-wide list (not locked: register during static
// initialisation). RunAll calls the most recent first.
class CAdHocValidation
{
public:
	CAdHocValidation();
	virtual ~CAdHocValidation();
	CAdHocValidation( const CAdHocValidation & ) = delete;
	CAdHocValidation &operator=( const CAdHocValidation & ) = delete;

	virtual void Run( void *pvArg ) = 0;
	static void RunAll( void *pvArg );

private:
	CAdHocValidation *m_pNext;
};

class CAdHocValidation_SimpleCallback : public CAdHocValidation
{
public:
	typedef void ( *Callback_t )( void *pvArg );
	explicit CAdHocValidation_SimpleCallback( Callback_t pfnCallback ) : m_pfnCallback( pfnCallback ) {}
	void Run( void *pvArg ) override;

private:
	Callback_t m_pfnCallback;
};

// "1.50 KiB", "1,024 KiB", "12.35 MB": binary (KiB, MiB, GiB) or decimal (KB, MB, GB) units, a whole
// value without decimals, thousands separated by ','. The text lives in one of eight rotating static
// buffers: use it at once.
const char *FormatMemorySize( int nDecimals, bool bBinaryUnits, float flBytes );
// The same text in the caller's buffer, cut to fit, for a caller that must not take a shared one.
void FormatMemorySizeInto( char *pchOut, size_t cchOut, int nDecimals, bool bBinaryUnits, float flBytes );
