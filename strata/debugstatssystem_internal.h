// The counter list behind DebugStatsSystem(). Tests build their own instances to see a fresh list;
// everything else reaches the process-wide one through the interface.
#pragma once

#include "strata/debugstatssystem.h"

class CDebugStatsSystem final : public IDebugStatsSystem
{
public:
	CDebugStatsSystem() = default;
	~CDebugStatsSystem() override;
	CDebugStatsSystem( const CDebugStatsSystem & ) = delete;
	CDebugStatsSystem &operator=( const CDebugStatsSystem & ) = delete;

	std::atomic< int64_t > *AddStat( const char *pszName ) override;
	bool ReleaseStat( const std::atomic< int64_t > *pCounter ) override;
	DebugStatNode_t *GetFirstStat() override { return m_pHead; }
	DebugStatNode_t *FindStat( const char *pszName ) override;

	void Validate( CValidator &validator, const char *pchName ) const;

private:
	DebugStatNode_t *m_pHead = nullptr;
};
