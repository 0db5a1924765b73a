// Ordered set: a CUtlRBTree of T with its operations (equal elements are kept unless inserted with the
// replace flag). Not thread-safe.
#pragma once

#include "raro1/utlrbtree.h"

template < class T, class I = int, class L = CDefLess< T > >
class CUtlSet : public CUtlRBTree< T, I, L >
{
public:
	explicit CUtlSet( int nGrowSize = 0, int nInitSize = 0 ) : CUtlRBTree< T, I, L >( nGrowSize, nInitSize ) {}
};
