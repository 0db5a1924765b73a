// Time utilities for the upper layers: the token that names the units of a time interval with a tree of
// its numbers, the relative day text (today, yesterday, tomorrow, else the locale's date), the current
// time as a double, and a fixed daily window. Every function may run on any thread; they read the cached
// current time of public/rtime.h without a lock and the C library's current locale.
#pragma once

#include "rtime.h"

class KeyValues;

// Writes prefix, the unit words of the interval ("YearOrMore", "Day"/"Days", "Hour"/"Hours",
// "Minute"/"Minutes", "Second"/"Seconds": at most maxUnitCount of them, 1 or 2) and suffix into out, and
// builds the "vars" tree with the keys "days", "hours", "minutes" and "seconds". The caller owns the
// tree handed out through ppVars (null: it is deleted). A negative interval is reported and gives false
// with nothing written.
bool BuildTimeIntervalToken( char *out, int outSize, int secondsInterval, int maxUnitCount, const char *prefix, const char *suffix,
	KeyValues **ppVars );

// prefix + "Today", "Yesterday" or "Tomorrow" by local calendar days between when and the cached current
// time, else the date of when in the locale's "%x" form. False when a time cannot be broken down or the
// date form is empty. The language is looked up and does not change the text.
bool FormatRelativeDay( char *out, int outSize, const char *prefix, RTime32 when, const char *language );

// Seconds since 1970-01-01 UTC with microsecond resolution.
double GetCurrentUnixTimeDouble();

// The window 12:00 to 13:00 UTC of the day that holds when + 8 hours; the day start counts as 0 when it
// cannot be computed.
void GetDayWindowUTC( RTime32 when, RTime32 *pStart, RTime32 *pEnd );
