// The TCP listening host: one listening socket whose accepted sockets become incoming TCP connections
// of the network core. Accepts are posted ahead on the completion-port manager, sixteen at a time; a
// worker queues each completed one and the main thread asks the host's connection callback whether to
// take the peer, then posts the accept again. A host that keeps failing retires its accepts: after
// 1000 consecutive errors, or when its listening socket is gone. Main thread only, except
// OnAcceptCompletedIO.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/net/nethost.h"

class CFrameTimeLimit;
class CValidator;
class IStreamParser;
struct CompletionData_t;

// What the network core calls for a completed accept of a host's socket owner.
class ITCPHostCallback
{
public:
	virtual void OnAcceptComplete( CompletionData_t *pCompletionData ) = 0;

protected:
	~ITCPHostCallback() = default;
};

class CTCPHost : public CNetHost, public ITCPHostCallback
{
public:
	// Accepts kept posted, and consecutive errors after which failing accepts are retired.
	static constexpr int32_t k_cAcceptsPosted = 16;
	static constexpr int32_t k_cMaxConsecutiveAcceptErrors = 1000;
	// The accept record's address buffer: remote address first, local behind it.
	static constexpr uint32_t k_cubAcceptAddress = 48;

	CTCPHost() = default;
	// Destroys the connections on the bound address, then closes the socket.
	~CTCPHost() override;

	// Listens on the bound socket and posts the accepts; true when at least one is posted. Accepted
	// connections use the network core's shared stream parser.
	bool BInit( IConnectionCallback *pConnectionCallback, const CIPAndPort &netadrToBind, uint32_t uNetFlags, INetKeyCallback *pKeyCallback,
		INetSSLConnectionCallback *pSSLCallback ) override;
	// The same with the caller's stream parser.
	bool BInitWithStreamParser( IConnectionCallback *pConnectionCallback, const CIPAndPort &netadrToBind, uint32_t uNetFlags,
		INetKeyCallback *pKeyCallback, INetSSLConnectionCallback *pSSLCallback, IStreamParser *pStreamParser );
	EConnectionType GetConnectionType() override { return k_EConnectionTypeTCP; }
	// Destroys the connections on the bound address, then CNetHost::Shutdown.
	void Shutdown();

	// Posts one accept with the record (null: a new one); false (the record freed) when it failed.
	bool BPostSocketAccept( CompletionData_t *pCompletionData );
	void OnAcceptComplete( CompletionData_t *pCompletionData ) override;

	int32_t GetPostedAcceptCount() const { return m_cPostedAccepts; }
	int32_t GetConsecutiveAcceptErrors() const { return m_cConsecutiveAcceptErrors; }

	// A new accept record for the owner with its address buffer.
	static CompletionData_t *AllocAcceptRecord( HSocketOwner hSocketOwner );
	static void FreeAcceptRecord( CompletionData_t *pCompletionData );
	// Drains the completed accepts on the main thread; true while more wait.
	static bool BProcessCompletedAccepts( CFrameTimeLimit *pLimit );
	// The completion callback, on a worker thread: queues the record for the main thread.
	static void OnAcceptCompletedIO( CompletionData_t *pCompletionData );
	static int32_t GetCompletedAcceptCount();
	// Claims the completed-accept queue's nodes.
	static void ValidateStatics( CValidator &validator );

private:
	bool BInitInternal( IConnectionCallback *pConnectionCallback, const CIPAndPort &netadrToBind, uint32_t uNetFlags, INetKeyCallback *pKeyCallback,
		INetSSLConnectionCallback *pSSLCallback, IStreamParser *pStreamParser );
	// Takes one posted accept out of service; the last one draws the assertion.
	void RetireAccept( CompletionData_t *pCompletionData, const char *pchLastAssert, int nError );
	void AcceptPeer( CompletionData_t *pCompletionData );

	int32_t m_cConsecutiveAcceptErrors = 0;
	IStreamParser *m_pStreamParser = nullptr;
	int32_t m_cubRecvBufferAccepted = 0; // 0: accepted connections keep the transport's default
	int32_t m_cPostedAccepts = 0;
};
