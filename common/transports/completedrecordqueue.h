// The queue that carries completed I/O records from the completion-port workers to the main thread,
// with a walk that lets the memory validator claim its nodes (the head, the queued and the spare
// ones). Pushes and pops from any thread; the walk only while nothing pushes or pops.
#pragma once

#include "zuza0/tslist.h"
#include "zuza0/validator.h"

template < typename T >
class CCompletedRecordQueue : public CTSQueue< T >
{
public:
	void ValidateNodes( CValidator &validator )
	{
		validator.ClaimAlignedMemory( this->GetHeadNode() );
		for ( TSLNodeBase_t *pNode = this->GetFirstNode(); pNode && pNode != this->EndMarker(); pNode = pNode->Next )
			validator.ClaimAlignedMemory( pNode );
		for ( TSLNodeBase_t *pNode = this->FreeList().GetHead(); pNode; pNode = pNode->Next )
			validator.ClaimAlignedMemory( pNode );
	}
};
