// Test helper: fails one step of every file replacement (SetFileReplacementFaultForTesting) with an
// errno for the life of a scope, as a file system that runs out of room or loses a write-back late.
#pragma once

#include "raro1/filereplace.h"

class CReplacementFault
{
public:
	CReplacementFault( EFileReplacementStep eStep, int nErrno ) : m_eStep( eStep ) { SetFileReplacementFaultForTesting( eStep, nErrno ); }
	~CReplacementFault() { SetFileReplacementFaultForTesting( m_eStep, 0 ); }
	CReplacementFault( const CReplacementFault & ) = delete;
	CReplacementFault &operator=( const CReplacementFault & ) = delete;

private:
	EFileReplacementStep m_eStep;
};
