// A package body on its way to disk: the replacement's temporary, the running SHA-1 and the rename at
// the end.
#include "kestrelexe/packagedownloadsink.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "common/httpclient/httpclientresponse.h"
#include "common/httpclient/httprequesthandle.h"
#include "kestrelexe/updaterfileops.h"
#include "raro1/utlbuffer.h"

CPackageDownloadSink::CPackageDownloadSink( const char *pchTargetPath ) : m_strTarget( pchTargetPath ) {}

CPackageDownloadSink::~CPackageDownloadSink()
{
	Discard();
}

int CPackageDownloadSink::Release()
{
	const int cRefs = --m_cRefs;
	if ( cRefs == 0 )
		delete this;
	return cRefs;
}

void CPackageDownloadSink::Discard()
{
	m_replacement.Discard();
	m_nWriteError = 0;
	m_bHashed = false;
	m_SHA1.Reset();
	m_cubReceived.store( 0, std::memory_order_relaxed );
}

void CPackageDownloadSink::OnHeadersReceived( CHTTPRequestHandle *pHandle, KeyValues * )
{
	Discard();
	if ( !pHandle->m_pResponse || pHandle->m_pResponse->GetStatusCode() != 200 )
		return;
	m_nWriteError = m_replacement.Create( AT_FDCWD, m_strTarget.Get(), ReplacementOwner_t::ExactMode( 0644 ) );
}

void CPackageDownloadSink::Fail( int nErr )
{
	m_replacement.Discard();
	m_nWriteError = nErr ? nErr : EIO;
}

void CPackageDownloadSink::OnStreamingDataReceived( CHTTPRequestHandle *, CUtlBuffer &bufData )
{
	const uint8_t *pubData = static_cast< const uint8_t * >( bufData.Base() );
	const uint32_t cubData = uint32_t( bufData.TellPut() );
	m_cubReceived.fetch_add( cubData, std::memory_order_relaxed );
	if ( m_replacement.Fd() < 0 )
		return;
	if ( !BUpdaterFileOpAllowed( "write", m_replacement.TemporaryName() ) )
	{
		Fail( errno );
		return;
	}
	m_SHA1.Update( pubData, cubData );
	for ( size_t cubLeft = cubData; cubLeft > 0; )
	{
		const ssize_t cubWritten = write( m_replacement.Fd(), pubData, cubLeft );
		if ( cubWritten < 0 && errno == EINTR )
			continue;
		if ( cubWritten <= 0 )
		{
			// write answers 0 only where it cannot go on: a full disk all the same.
			Fail( cubWritten < 0 ? errno : ENOSPC );
			return;
		}
		pubData += cubWritten;
		cubLeft -= size_t( cubWritten );
	}
}

void CPackageDownloadSink::GetSHA1( uint8_t *pDigest )
{
	if ( !m_bHashed )
	{
		m_SHA1.Final();
		m_bHashed = true;
	}
	m_SHA1.GetHash( pDigest );
}

bool CPackageDownloadSink::BCommit()
{
	if ( !BWritten() )
	{
		m_replacement.Discard();
		return false;
	}
	// The folder is synced too: the pending manifest, written after its packages, must not outlive a
	// crash that one of them does not. A sync that fails fails the commit, the name already taken.
	if ( const int nErr = m_replacement.CommitDurably() )
	{
		m_nWriteError = nErr;
		return false;
	}
	return true;
}
