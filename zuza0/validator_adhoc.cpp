// The process-wide list of ad-hoc validation callbacks.
#include "zuza0/validator.h"

namespace
{
// Constant-initialised, so registrations from any static initialiser find it ready.
CAdHocValidation *s_pAdHocValidationHead = nullptr;
} // namespace

CAdHocValidation::CAdHocValidation()
	: m_pNext( s_pAdHocValidationHead )
{
	s_pAdHocValidationHead = this;
}

CAdHocValidation::~CAdHocValidation()
{
	for ( CAdHocValidation **ppLink = &s_pAdHocValidationHead; *ppLink; ppLink = &( *ppLink )->m_pNext )
	{
		if ( *ppLink == this )
		{
			*ppLink = m_pNext;
			break;
		}
	}
}

void CAdHocValidation::RunAll( void *pvArg )
{
	for ( CAdHocValidation *pValidation = s_pAdHocValidationHead; pValidation; pValidation = pValidation->m_pNext )
		pValidation->Run( pvArg );
}

void CAdHocValidation_SimpleCallback::Run( void *pvArg )
{
	if ( m_pfnCallback )
		m_pfnCallback( pvArg );
}
