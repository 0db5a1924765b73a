#include "common/messageobjects/messageobject.h"

#include "raro1/keyvalues.h"
#include "raro1/keyvalues_subtree.h"
#include "raro1/utlbuffer.h"
#include "zuza0/validator.h"

namespace
{
const char k_szRootName[] = "MessageObject";
} // namespace

CMessageObject::CMessageObject( KeyValues *pKeyValues, bool bReference )
{
	if ( !pKeyValues )
	{
		m_pKeyValues = new KeyValues( k_szRootName );
		m_bOwnsKeyValues = true;
	}
	else if ( bReference )
	{
		m_pKeyValues = pKeyValues;
		m_bOwnsKeyValues = false;
	}
	else
	{
		m_pKeyValues = pKeyValues->MakeCopy();
		m_bOwnsKeyValues = true;
	}
}

CMessageObject::CMessageObject( const CMessageObject &other )
	: m_pKeyValues( other.m_pKeyValues->MakeCopy() ), m_bOwnsKeyValues( true )
{
}

CMessageObject::CMessageObject( CMessageObject &&other ) noexcept
	: m_pKeyValues( other.m_pKeyValues ), m_bOwnsKeyValues( other.m_bOwnsKeyValues )
{
	other.m_bOwnsKeyValues = false;
}

CMessageObject &CMessageObject::operator=( const CMessageObject &other )
{
	if ( this == &other )
		return *this;
	// The source may be a node of this very tree: copy it before anything of this tree is freed.
	KeyValues *pCopy = other.m_pKeyValues->MakeCopy();
	if ( m_bOwnsKeyValues )
	{
		// In place: the root keeps its address, its name and contents become the copy's.
		m_pKeyValues->SwapContents( pCopy );
		pCopy->Delete();
	}
	else
	{
		m_pKeyValues = pCopy;
		m_bOwnsKeyValues = true;
	}
	OnKeyValuesReplaced();
	return *this;
}

CMessageObject::~CMessageObject()
{
	if ( m_bOwnsKeyValues )
		m_pKeyValues->Delete();
}

bool CMessageObject::BReadFromBuffer( CUtlBuffer &buf )
{
	const bool bResult = m_pKeyValues->ReadAsBinary( buf );
	OnKeyValuesReplaced();
	return bResult;
}

bool CMessageObject::BWriteToBuffer( CUtlBuffer &buf ) const
{
	return m_pKeyValues->WriteAsBinary( buf );
}

bool CMessageObject::BReadFromBuffer( const void *pData, int cubData )
{
	CUtlBuffer buf( pData, cubData, CUtlBuffer::READONLY_DATA );
	return BReadFromBuffer( buf );
}

bool CMessageObject::BWriteToString( std::string *pstrOut ) const
{
	CUtlBuffer buf;
	if ( !BWriteToBuffer( buf ) )
		return false;
	pstrOut->assign( reinterpret_cast< const char * >( buf.Base() ), size_t( buf.TellPut() ) );
	return true;
}

void CMessageObject::SetKeyValues( KeyValues *pKeyValues )
{
	if ( m_bOwnsKeyValues )
	{
		// Handed its own root, the record keeps it as it is; a node below that root would be freed
		// with it, so the record keeps an owned copy of that node instead.
		if ( pKeyValues == m_pKeyValues )
			return;
		if ( pKeyValues && KeyValuesSubtreeHolds( m_pKeyValues, pKeyValues ) )
		{
			KeyValues *pCopy = pKeyValues->MakeCopy();
			m_pKeyValues->Delete();
			m_pKeyValues = pCopy;
			OnKeyValuesReplaced();
			return;
		}
		m_pKeyValues->Delete();
	}
	m_pKeyValues = pKeyValues;
	m_bOwnsKeyValues = false;
	OnKeyValuesReplaced();
}

void CMessageObject::Validate( CValidator &validator, const char *pchName ) const
{
	validator.Push( "CMessageObject", this, pchName );
	// A referred node belongs to the tree that holds it and is claimed there.
	if ( m_bOwnsKeyValues )
	{
		validator.Push( "KeyValues", m_pKeyValues, "m_pKeyValues" );
		validator.ClaimMemory( m_pKeyValues );
		m_pKeyValues->Validate( validator, "m_pKeyValues", false );
		validator.Pop();
	}
	validator.Pop();
}

const char *CMessageObject::GetKeyString( const char *pszKey ) const
{
	KeyValues *pKey = m_pKeyValues->FindKey( pszKey, false );
	return pKey ? pKey->GetString( "" ) : "";
}

int32_t CMessageObject::GetKeyInt32( const char *pszKey ) const
{
	KeyValues *pKey = m_pKeyValues->FindKey( pszKey, false );
	return pKey ? pKey->GetInt( 0 ) : 0;
}

int64_t CMessageObject::GetKeyInt64( const char *pszKey ) const
{
	KeyValues *pKey = m_pKeyValues->FindKey( pszKey, false );
	return pKey ? pKey->GetInt64( 0 ) : 0;
}

uint64_t CMessageObject::GetKeyUint64( const char *pszKey ) const
{
	KeyValues *pKey = m_pKeyValues->FindKey( pszKey, false );
	return pKey ? pKey->GetUint64( 0 ) : 0;
}

bool CMessageObject::GetKeyBool( const char *pszKey ) const
{
	KeyValues *pKey = m_pKeyValues->FindKey( pszKey, false );
	return pKey ? pKey->GetBool( false ) : false;
}

void CMessageObject::SetKeyString( const char *pszKey, const char *pszValue )
{
	m_pKeyValues->FindKey( pszKey, true )->SetString( pszValue );
}

void CMessageObject::SetKeyInt32( const char *pszKey, int32_t nValue )
{
	m_pKeyValues->FindKey( pszKey, true )->SetInt( nValue );
}

void CMessageObject::SetKeyInt64( const char *pszKey, int64_t lValue )
{
	m_pKeyValues->FindKey( pszKey, true )->SetInt64( lValue );
}

void CMessageObject::SetKeyUint64( const char *pszKey, uint64_t ulValue )
{
	m_pKeyValues->FindKey( pszKey, true )->SetUint64( ulValue );
}

void CMessageObject::SetKeyBool( const char *pszKey, bool bValue )
{
	m_pKeyValues->FindKey( pszKey, true )->SetInt( bValue ? 1 : 0 );
}

void CMessageObject::ReplaceNodeContents( KeyValues *pNode, const KeyValues *pSource )
{
	KeyValues *pCopy = pSource->MakeCopy();
	pCopy->SetName( pNode->GetName() );
	// Everything but the peer links changes hands, so the node stays where it is in its list.
	pNode->SwapContents( pCopy );
	pCopy->Delete();
}
