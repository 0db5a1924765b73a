// The paths one apply's packages claim, and the collisions that refuse a package.
#include "kestrelexe/unpackpathclaims.h"

#include <vector>

#include "strata/strtools.h"

namespace
{
// The updater's own folder in the install directory: its staging tree, records and cached packages.
const char k_szUpdaterFolder[] = "package";

// A directory would come out as "file", so the caller passes whichever of two clashing kinds is
// not the folder.
const char *KindName( CUnpackPathClaims::EKind eKind )
{
	return eKind == CUnpackPathClaims::k_ELink ? "link" : "file";
}
} // namespace

// All checks come before the first write to m_mapKinds, so a refused entry leaves no claim behind.
bool CUnpackPathClaims::BClaim( const std::string &strRel, EKind eKind, CUtlString *pstrWhy )
{
	// Without a slash, find gives npos and substr keeps the whole path, so a bare "Package" is
	// refused too.
	const std::string strTop = strRel.substr( 0, strRel.find( '/' ) );
	if ( !Q_stricmp( strTop.c_str(), k_szUpdaterFolder ) )
	{
		pstrWhy->SetValue( "it lies in the updater's package folder" );
		return false;
	}
	std::vector< std::string > vecParents;
	// For "a/b/c" this visits "a", then "a/b", so the reason names the outermost clash.
	for ( size_t iSlash = strRel.find( '/' ); iSlash != std::string::npos; iSlash = strRel.find( '/', iSlash + 1 ) )
	{
		vecParents.push_back( strRel.substr( 0, iSlash ) );
		const auto it = m_mapKinds.find( vecParents.back() );
		if ( it != m_mapKinds.end() && it->second != k_EDirectory )
		{
			pstrWhy->Format( it->second == k_ELink ? "it lies through the link %s" : "it lies below the file %s", vecParents.back().c_str() );
			return false;
		}
	}
	const auto it = m_mapKinds.find( strRel );
	// A file and a link of one name pass; the assignment below keeps the later kind.
	if ( it != m_mapKinds.end() && ( it->second == k_EDirectory ) != ( eKind == k_EDirectory ) )
	{
		pstrWhy->Format( "it is both a folder and a %s", KindName( eKind == k_EDirectory ? it->second : eKind ) );
		return false;
	}
	// emplace keeps existing entries, which the loop above has shown to be directories.
	for ( const std::string &strParent : vecParents )
		m_mapKinds.emplace( strParent, k_EDirectory );
	m_mapKinds[ strRel ] = eKind;
	return true;
}
