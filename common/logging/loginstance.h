// One log file on disk: "<prefix>.current.txt" while written, torn off to "<prefix>.<stamp>.txt" at
// start-up, at 50 MiB or on request, with the torn-off files pruned by count (ordinary logs keep 99)
// or by age (persistent logs). Also renders queued events into the file, the console hook, the
// assertion hook and the listeners. Main thread only, except where a member says otherwise.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>

#include "common/logging/logevent.h"
#include "raro1/utlstring.h"
#include "zuza0/threadtools_local.h"

class CValidator;

class CLogInstance
{
public:
	static constexpr int k_cchPrefixMax = 4096;
	static constexpr uint64_t k_cubTearOffSize = 50ull * 1024 * 1024;
	static constexpr int k_cTornOffFilesKept = 99;
	static constexpr int k_nOpenRetries = 48;

	// A persistent log must keep its files a positive number of days.
	CLogInstance( bool bMain, bool bPersistent, int cDaysKeepPersistentLogFiles, int nLogLevel );
	virtual ~CLogInstance();
	CLogInstance( const CLogInstance & ) = delete;
	CLogInstance &operator=( const CLogInstance & ) = delete;

	// Copies at most k_cchPrefixMax characters; the prefix is a path without ".current.txt".
	void SetPrefix( const char *pchPrefix );
	const char *GetPrefix() const { return m_rgchPrefixFileName; }

	// Rotates, then opens "<prefix>.current.txt". With bRetry a failed attempt is retried with the
	// prefixes "<prefix>-1" to "<prefix>-48" after random pauses of up to 250 ms; the prefix that
	// worked (or the last one tried) stays.
	bool BOpenLogFile( bool bRetry );
	// Renames a leftover current file to "<prefix>.<stamp>.txt" and prunes old torn-off files.
	bool BRotateLogFiles();

	// Formats and writes, then tears the file off once it holds 50 MiB (unless "@bEnableLogTearOff"
	// is 0).
	void Write( const char *pchFormat, ... ) __attribute__( ( format( printf, 2, 3 ) ) );
	void WriteV( const char *pchFormat, va_list args ) __attribute__( ( format( printf, 2, 0 ) ) );
	// Any thread. Formats into 1024 bytes (a line that fills them ends in "...\n") and writes; nothing
	// without a file, and nothing for a bare "\n" at the start of a line.
	void WriteToLog( const char *pchFormat, va_list args ) __attribute__( ( format( printf, 2, 0 ) ) );
	// cch bytes of a text terminated right after them, whose last byte is not NUL.
	void WriteRaw( const char *pchText, int cch );
	// Any thread: the whole string, counted, when a file is open.
	void WriteString( const char *pchText );

	// Writes "Log stopped.\n" and closes. A failed flush leaves the file open.
	void CloseLogFile();
	// Any thread: the same, false when the flush failed.
	bool BCloseLogFile();
	// The close used before the instance is deleted.
	void Shutdown();
	// Closes and opens again without retries, which rotates the closed file away.
	bool BTearOffLogFile();
	// Closes, takes the new prefix and opens without retries; a failed close keeps the old name.
	bool BRenameLogFile( const char *pchNewPrefix );
	bool BFlush();
	bool BFlushAnyThread();

	// Renders one queued event: the virtual is the test seam of the logger's queue tests.
	virtual void EmitEventNow( const CLogEvent &event, bool bCrashFlush );
	// Flushes the open file, if any.
	virtual void FlushFile() { BFlush(); }

	bool BIsMain() const { return m_bMain; }
	bool BIsPersistent() const { return m_bPersistent; }
	bool BHasOpenFile() const { return m_pFile != nullptr; }
	bool BOpened() const { return m_bOpened; }
	int GetLogLevel() const { return m_nLogLevel; }
	const CUtlString &GetCurrentFilename() const { return m_sCurrentFilename; }
	const CUtlString &GetPreviousFilename() const { return m_sPreviousFilename; }
	uint64_t GetBytesInFile() const { return m_cubFile; }
	uint64_t GetBytesTotal() const { return m_cubTotal; }

	void Validate( CValidator &validator, const char *pchName ) const;

	// The longest random pause between two open attempts (250 ms unless changed).
	static void SetOpenRetryPauseMaxForTesting( int msMax );

private:
	bool BOpenAttempt();
	// Writes "Log stopped.\n" and flushes; false (the file still open) when the flush failed, else
	// closes. True without a file.
	bool BCloseInternal();

	bool m_bMain;
	bool m_bPersistent;
	int32_t m_cSecsKeep;
	int32_t m_nLogLevel;
	char m_rgchPrefixFileName[ k_cchPrefixMax + 1 ] = {};
	CUtlString m_sCurrentFilename;
	CUtlString m_sPreviousFilename;
	FILE *m_pFile = nullptr;
	uint64_t m_cubFile = 0;
	uint64_t m_cubTotal = 0;
	bool m_bOpened = false;
	bool m_bFileAtLineStart = true;
	bool m_bConsoleAtLineStart = true;
	CThreadLocalBase m_ThreadLocalSpewReentrancyGuardInstance;
	CLogEvent m_LogEventPrev;
	int32_t m_cRepeats = 0;
};
