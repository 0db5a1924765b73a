// Test helper: sets the process's umask for the life of a scope, then restores the one before.
#pragma once

#include <sys/stat.h>

class CUmaskScope
{
public:
	explicit CUmaskScope( mode_t nMask ) : m_nOld( umask( nMask ) ) {}
	~CUmaskScope() { umask( m_nOld ); }
	CUmaskScope( const CUmaskScope & ) = delete;
	CUmaskScope &operator=( const CUmaskScope & ) = delete;

private:
	mode_t m_nOld;
};
