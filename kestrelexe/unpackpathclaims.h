// What each path of one apply's packages is: a directory (named by an entry or the parent of one), or a
// file or link. A path the apply made one of these cannot also be the other: the commit would keep one
// and the installed-files record list both, so the install would never verify again. An entry below a
// file or through a link of the same apply, and an entry in the updater's own "package" folder, are
// refused the same way. Two entries of one name and kind are no collision (the later one wins). Names
// compare exactly, as the install's file system does; "package" caselessly. One apply, one thread.
#pragma once

#include <string>
#include <unordered_map>

#include "raro1/utlstring.h"

class CUnpackPathClaims
{
public:
	enum EKind
	{
		k_EDirectory,
		k_EFile,
		k_ELink,
	};

	// Claims the entry's path (relative, no trailing '/', already past the path rules) and every
	// directory above it. False, with the reason in *pstrWhy, when it collides with an earlier claim.
	bool BClaim( const std::string &strRel, EKind eKind, CUtlString *pstrWhy );

private:
	std::unordered_map< std::string, EKind > m_mapKinds;
};
