// Small text utilities shared by the upper layers: per-thread rotating scratch buffers for short
// formatted results, a seconds-to-duration formatter, the build-timestamp formatter and token
// replacement in a CUtlString. A scratch buffer belongs to the thread that got it and stays valid
// through that thread's next four calls only; writers bound their text by GetTempTextBufferSize().
#pragma once

#include <cstddef>

class CUtlString;
class CValidator;

// "Jan" .. "Dec"; the calendar-time text forms use the same table.
extern const char *const g_rgchMonthNames[ 12 ];

// The calling thread's next of five 1,024-byte buffers (the sixth call returns the first again).
// Null only when a thread-local slot could not be created.
char *GetTempTextBuffer();
int GetTempTextBufferSize();
void ValidateTempTextBuffers( CValidator &validator );

// "[%dd ]%02d:%02d:%02d"; the day prefix appears from 86,400 seconds on. Always terminated within
// cchBuffer. A negative count is reported and formatted without a day prefix.
void FormatDuration( int cSecs, char *pchBuffer, int cchBuffer );

// The compiler's date ("Mmm dd yyyy", caseless month) and time ("hh:mm:ss") as fourteen digits
// yyyymmddhhmmss. Nothing is validated: an unknown month reads as 13, unreadable numbers as 0.
void FormatBuildTimestamp( const char *pchDate, const char *pchTime, char *pchOut, size_t cchOut );

// Replace every occurrence of pchTarget in str and return str. A null CUtlString replacement counts
// as empty; the numbers are formatted only when the target is present.
CUtlString &ReplaceInString( CUtlString &str, const char *pchTarget, const char *pchReplacement );
CUtlString &ReplaceInString( CUtlString &str, const char *pchTarget, const CUtlString &strReplacement );
CUtlString &ReplaceInString( CUtlString &str, const char *pchTarget, int nReplacement );
CUtlString &ReplaceInString( CUtlString &str, const char *pchTarget, unsigned int unReplacement );
