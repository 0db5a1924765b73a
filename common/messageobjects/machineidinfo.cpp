/*
 * Turns one 64-bit value into hex text and stores that same text under three keys.
 */
#include "common/messageobjects/machineidinfo.h"

#include "common/linuxhelpers/gamingdevicetype.h"

bool FillMachineIDFromValue( uint64_t ulValue, CMachineIDInfo &info )
{
	const CUtlString strID = GetMachineIDTextFromValue( ulValue );
	info.SetBB3( strID.Get() );
	info.SetFF2( strID.Get() );
	info.Set3B3( strID.Get() );
	return true;
}
