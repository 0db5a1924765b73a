// Test helper: a validator whose claim tracker records each claimed block with the path of member
// names it was claimed under ("m_vec/m_Memory"), so tests can check what a Validate walk reports.
#pragma once

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "zuza0/validator.h"

class CClaimRecorder final : public IValidatorClaimTracker
{
public:
	CClaimRecorder() : m_pValidator( std::make_unique< CValidator >( 0, false, this ) ) {}

	CValidator &Validator() { return *m_pValidator; }

	bool IsClaimed( const void *pKey, bool ) override { return m_mapClaims.count( pKey ) != 0; }
	void Claim( const void *pKey, bool ) override { m_mapClaims[ pKey ] = CurrentPath(); }
	const void *Find( const void *pKey ) override { return m_mapClaims.count( pKey ) ? pKey : nullptr; }

	// The member path a block was claimed under, or "" when it was not claimed.
	std::string PathOf( const void *pKey ) const
	{
		auto it = m_mapClaims.find( pKey );
		return it == m_mapClaims.end() ? std::string() : it->second;
	}
	// Every claim's path, sorted.
	std::vector< std::string > Paths() const
	{
		std::vector< std::string > vecPaths;
		for ( const auto &claim : m_mapClaims )
			vecPaths.push_back( claim.second );
		std::sort( vecPaths.begin(), vecPaths.end() );
		return vecPaths;
	}

private:
	std::string CurrentPath() const
	{
		std::string path;
		for ( const CValObject *pNode = m_pValidator->GetCurrentNode(); pNode; pNode = pNode->GetParent() )
			path = path.empty() ? std::string( pNode->GetMemberName() ) : std::string( pNode->GetMemberName() ) + "/" + path;
		return path;
	}

	std::map< const void *, std::string > m_mapClaims;
	std::unique_ptr< CValidator > m_pValidator;
};
