// A TLS or DTLS connection as its owner sees it (ISSLConnection) and the owner's side of it
// (ISSLConnectionCallback). The owner feeds ciphertext in and takes plaintext out; every call and
// every callback happens on the owner's thread except BVerifyCertificate, which runs on the pool
// thread that performs the handshake.
#pragma once

#include <cstdint>

#include "common/enum_names/enum_names.h"

class CJobMgr;
class CNetPacket;
class COpenSSLContext;
class CUtlBuffer;
class CValidator;
class ISSLCertificate;
class ISSLConnectionCallback;
class IUnbufferedSendCallback;

// Stored as an int. A server type has (type & ~2) == 1; the DTLS types are 2 and 3.
enum ESSLConnectionType : int32_t
{
	k_ESSLConnectionType_Client = 0,
	k_ESSLConnectionType_Server = 1,
	k_EDTLSConnectionType_Client = 2,
	k_EDTLSConnectionType_Server = 3,
};

inline bool BIsServerSSLConnectionType( ESSLConnectionType eType ) { return ( eType & ~2 ) == 1; }
inline bool BIsDTLSConnectionType( ESSLConnectionType eType ) { return eType == k_EDTLSConnectionType_Client || eType == k_EDTLSConnectionType_Server; }

class ISSLConnection
{
public:
	virtual int AddRef() = 0;
	virtual int Release() = 0;

	// Asserts that pCallback is the current callback (or none is set), then clears it.
	virtual void ClearConnectionCallback( ISSLConnectionCallback *pCallback ) = 0;
	// Only when none is set.
	virtual void SetConnectionCallback( ISSLConnectionCallback *pCallback ) = 0;
	virtual void BeginHandshake() = 0;
	// Ciphertext from the transport; the connection takes its own reference.
	virtual void RecvPkt( CNetPacket *pNetPacket ) = 0;
	// Plaintext to send: copied; accepted before the handshake completes and written once it has.
	virtual bool BAsyncSend( const void *pData, uint32_t cubData ) = 0;
	// Not copied: the caller keeps the bytes until pCompletion reports (1 written, 37 refused, 52 dropped).
	virtual bool BAsyncUnbufferedSend( const void *pData, uint32_t cubData, IUnbufferedSendCallback *pCompletion, uint32_t unCookie ) = 0;
	// Takes the buffer's contents, leaving it empty (a read-only buffer is copied).
	virtual bool BAsyncSend( CUtlBuffer &buf ) = 0;
	// From inside a running job of pJobMgr: suspends the job until every accepted send has reached the
	// transport (true), or the time-out passes, the connection fails or is destroyed first (false).
	// True at once when nothing is pending.
	virtual bool BYieldingWaitForSendsCompleted( CJobMgr *pJobMgr, int64_t cMicroSecTimeout ) = 0;
	// Starts an orderly shutdown (close_notify); before any run it completes at once.
	virtual void Shutdown() = 0;
	// A new object holding its own reference, which the caller deletes; null when the peer sent none.
	virtual ISSLCertificate *GetPeerCertificate() = 0;

	// State the owner reads between calls.
	virtual bool BPeerCertificateVerified() const = 0;
	virtual bool BShutdownRequested() const = 0;
	virtual bool BSSLClosed() const = 0;
	// k_EResultOK until the first fatal TLS error, k_EResultFail from then on.
	virtual EResult GetRunSSLResult() const = 0;
	// Once GetRunSSLResult says k_EResultFail: what failed as the TLS library words it (its error, a
	// received alert, the certificate check's result); "" when unknown.
	virtual const char *GetFailureReason() const { return ""; }
	// Accepted sends whose ciphertext has not reached the transport yet.
	virtual int32_t GetSendsPending() const = 0;
	// A run of TLS work is queued on the pool and not yet completed.
	virtual bool BRunSSLOutstanding() const = 0;
	// The context the connection was made from (the connection holds a reference).
	virtual COpenSSLContext *GetSSLContext() const = 0;

	virtual void Validate( CValidator &validator, const char *pchName ) = 0;

protected:
	virtual ~ISSLConnection() = default;
};

class ISSLConnectionCallback
{
public:
	virtual void RecvPlaintext( const void *pData, uint32_t cubData ) = 0;
	// Ciphertext to put on the transport, in order.
	virtual void SendEncryptedData( const void *pData, uint32_t cubData ) = 0;
	// Once, after the first fatal TLS error (always k_EResultFail).
	virtual void HandleSSLFailure( EResult eResult ) = 0;
	virtual void OnHandshakeCompleted() = 0;
	virtual void OnSSLShutdownCompleted() = 0;
	// The peer's leaf certificate (valid during the call only); false rejects it. Runs on a pool thread.
	virtual bool BVerifyCertificate( ISSLConnection *pConnection, ISSLCertificate *pCertificate ) = 0;

protected:
	~ISSLConnectionCallback() = default;
};
