// The machine-identifier record: five text keys that hold hex digests of the machine's identity.
#pragma once

#include "common/messageobjects/messageobject.h"

#define CMACHINEIDINFO_KEYS( X ) \
	X( String, BB3, "BB3" ) \
	X( String, BBB, "BBB" ) \
	X( String, 3B3, "3B3" ) \
	X( String, FF2, "FF2" ) \
	X( String, 333, "333" )

class CMachineIDInfo : public CMessageObject
{
public:
	CMACHINEIDINFO_KEYS( MESSAGEOBJECT_ACCESSORS )
};

// Sets "BB3", "FF2" and "3B3", in that order, to the 40 hex digits of the value's eight bytes in memory
// order followed by twelve zero bytes; always true.
bool FillMachineIDFromValue( uint64_t ulValue, CMachineIDInfo &info );
