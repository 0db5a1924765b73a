// Conversions shared by the calendar-time files: breaking an RTime32 down and building one back from
// the C library's time_t, which may lie outside the 32-bit range.
#pragma once

#include <cstdint>
#include <ctime>

#include "rtime.h"

// False when the C library cannot break the time down.
bool BreakDownLocal( RTime32 rtime, struct tm *pTm );
bool BreakDownUTC( RTime32 rtime, struct tm *pTm );

// 0 for a time before 1970 or past 2106 (and for mktime's error value), so an unrepresentable
// date never wraps into an unrelated one.
RTime32 RTime32FromTimeT( int64_t nTime );

// mktime with daylight saving decided by mktime, and timegm.
RTime32 RTime32FromLocalTm( struct tm *pTm );
RTime32 RTime32FromUTCTm( struct tm *pTm );
