// Local date and time as the locale writes them (strftime "%x", "%A %b %d", "%X"), optionally without
// the seconds, and a whole hour as the locale's clock shows it. Uses the calling thread's locale and
// the process's time zone; any thread.
#pragma once

#include <cstdint>

// "%d:00" for the hour, or with a 12-hour locale clock (unless b24Hour) "12AM", "1PM", ...
bool FormatHourText( int nHour, char *pBuf, int cchBuf, bool b24Hour );
// t <= 0 means now. pDate and pTime are optional. Without bKeepSeconds the third run of digits of the
// time and the separator before it are removed ("10:15:30 PM" becomes "10:15 PM").
bool FormatLocalDateTime( int64_t t, char *pDate, int cchDate, char *pTime, int cchTime, bool bKeepSeconds, bool bShortDate );
bool FormatLocalDate( int64_t t, char *pDate, int cchDate, bool bShortDate );
bool FormatLocalTime( int64_t t, char *pTime, int cchTime, bool bKeepSeconds );
