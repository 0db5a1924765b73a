// CStreamReaderBase: line reading through its own buffer from a CFileReader.
#include "raro1/filereader.h"

#include "zuza0/dbg.h"
#include "zuza0/memalloc.h"
#include "zuza0/validator.h"

CStreamReaderBase::CStreamReaderBase( CFileReader *pReader, uint32_t cubBuffer )
	: m_fileReader( pReader ),
	  m_pubBuffer( static_cast< uint8_t * >( g_pMemAllocKestrel()->Alloc( cubBuffer ? cubBuffer : 1, __FILE__, __LINE__ ) ) ),
	  m_cubBuffer( cubBuffer )
{
}

CStreamReaderBase::~CStreamReaderBase()
{
	g_pMemAllocKestrel()->Free( m_pubBuffer, __FILE__, __LINE__ );
}

bool CStreamReaderBase::Refill( bool *pbError )
{
	*pbError = false;
	uint32_t cubRead = 0;
	if ( !m_fileReader || !m_fileReader->Read( m_pubBuffer, m_cubBuffer, &cubRead ) )
	{
		*pbError = true;
		return false;
	}
	m_cubValid = cubRead;
	m_unReadPos = 0;
	return cubRead > 0;
}

bool CStreamReaderBase::ReadLine( char *pchLine, int cchLine, bool *pbCut )
{
	if ( pbCut )
		*pbCut = false;
	Assert( cchLine > 0 );
	if ( cchLine <= 0 )
		return false;

	int cchStored = 0;
	bool bError = false;
	for ( ;; )
	{
		if ( m_unReadPos >= m_cubValid && !Refill( &bError ) )
		{
			if ( bError || cchStored == 0 )
				return false;
			pchLine[ cchStored ] = '\0';
			return true;
		}
		const char ch = char( m_pubBuffer[ m_unReadPos++ ] );
		if ( ch == '\r' )
			continue;
		if ( ch == '\n' )
		{
			pchLine[ cchStored ] = '\0';
			return true;
		}
		if ( cchStored < cchLine - 1 )
		{
			pchLine[ cchStored++ ] = ch;
			continue;
		}

		// The line does not fit: keep what fits and skip the rest of it. Only a cut line raises the
		// flag, not one that merely continues across a refill.
		pchLine[ cchStored ] = '\0';
		if ( pbCut )
			*pbCut = true;
		for ( ;; )
		{
			if ( m_unReadPos >= m_cubValid && !Refill( &bError ) )
				return true;
			if ( m_pubBuffer[ m_unReadPos++ ] == '\n' )
				return true;
		}
	}
}

void CStreamReaderBase::Validate( CValidator &validator, const char *pchName )
{
	validator.Push( "CStreamReaderBase", this, pchName );
	validator.ClaimMemory( m_pubBuffer );
	if ( m_fileReader && !validator.IsClaimed( m_fileReader ) )
	{
		validator.Push( "CFileReader", m_fileReader, "m_fileReader" );
		validator.Pop();
	}
	validator.Pop();
}
