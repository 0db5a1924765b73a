// The updater's own plain-text log, "<logging dir>/bootstrap_log.txt": one time-stamped "\r\n" line
// per call, written synchronously. It keeps one earlier generation ("bootstrap_log.previous.txt"),
// rotated only when it is opened. Log may be called from any thread; lines never interleave.
#pragma once

#include <cstdint>

#include "raro1/filewriter.h"
#include "zuza0/threadtools_mutex.h"

class CBootstrapLogFile : public CFileWriter
{
public:
	static constexpr uint32_t k_cubRotationSize = 2097152;

	CBootstrapLogFile();
	~CBootstrapLogFile() override = default;

	// Opens the current log in the logging directory, rotating it first when it has reached the
	// rotation size; true when it is open afterwards. A missing directory fails the open.
	bool BOpen();
	// Writes "[yyyy-mm-dd hh:mm:ss] text" with the text's trailing line ends replaced by one "\r\n".
	// Does nothing while the log is not open.
	void Log( const char *pchText );

	// Opens in the given directory instead of the logging directory.
	bool BOpenInDirectoryForTesting( const char *pchDir ) { return BOpenIn( pchDir ); }

private:
	bool BOpenIn( const char *pchDir );

	char m_szName[ 32 ];
	uint32_t m_unRotationSize = k_cubRotationSize;
	bool m_bEnabled = true;
	// Holds a line's whole formatting and write, so the file offset stays consistent across threads.
	CThreadMutex m_Mutex;
};
