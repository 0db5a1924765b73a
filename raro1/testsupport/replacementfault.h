// Test helper: fails one step of every file replacement (SetFileReplacementFaultForTesting) with an
// errno for the life of a scope, as a file system that runs out of room, loses a write-back late,
// keeps no modes or refuses a rename would.
#pragma once

#include <cerrno>

#include "raro1/filereplace.h"

// The late failures a replacement must survive: a sync or a close that reports a full disk, a full
// quota or a lost write-back.
struct ReplacementFaultCase_t
{
	const char *m_pszName;
	EFileReplacementStep m_eStep;
	int m_nErrno;
};
inline constexpr ReplacementFaultCase_t k_rgReplacementFaults[] = {
	{ "sync: EIO", EFileReplacementStep::Sync, EIO },
	{ "sync: ENOSPC", EFileReplacementStep::Sync, ENOSPC },
	{ "close: EDQUOT", EFileReplacementStep::Close, EDQUOT },
	{ "close: EIO", EFileReplacementStep::Close, EIO },
};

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
