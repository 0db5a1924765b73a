// Single instance: a second start hands its command line to the running instance through the named
// pipe ~/.kestrel/kestrel.pipe and ends; the instance picks such lines up through the registry when
// the client asks. Each line carries the instance's secret token (~/.kestrel/kestrel.token, 0400) and
// lines without it are dropped. The bootstrap main never creates the instance, so in this program
// GetKestrelGlobalInstance answers null. The instance belongs to the thread that asks for commands.
#pragma once

#include "raro1/utlqueue.h"
#include "raro1/utlstring.h"
#include "zuza0/threadtools_sync.h"

class CKestrelGlobalInstance
{
public:
	CKestrelGlobalInstance();
	~CKestrelGlobalInstance();
	CKestrelGlobalInstance( const CKestrelGlobalInstance & ) = delete;
	CKestrelGlobalInstance &operator=( const CKestrelGlobalInstance & ) = delete;

	// The next forwarded command line (without the token); false when none is waiting.
	bool BGetForwardedCommandLine( CUtlString *pOut );

	// Reads whatever the pipe holds and queues every complete line that carries the token.
	void ReadCommandsFromPipe();
	// Hands the first queued command to the registry ("TempAppCmdLine") and signals the event.
	void PollForwardedCommands();
	// "KestrelPID" = this process, forwarded and relaunch lines deleted, launcher type 3, event reset.
	void ResetInstanceRegistryValues();

	int GetPipeForTesting() const { return m_NamedPipe; }
	int GetQueuedCountForTesting() const { return m_queueCommands.Count(); }

private:
	bool OpenNamedPipe();
	void QueueLine( const char *pchLine, size_t cchLine );

	CThreadEvent m_Event;
	int m_NamedPipe = -1;
	CUtlStringBuilder m_strPending;
	CUtlQueue< CUtlString * > m_queueCommands;
	// Empty when no valid token file was found: every line is then dropped.
	char m_szToken[ 17 ] = {};
};

// True when another instance runs and took this process's command line; false after this process made
// itself the instance (pid, pipe and token files written).
bool BForwardToRunningInstance();
void CreateKestrelGlobalInstance();
void DestroyKestrelGlobalInstance();
// The instance of this process, or null (always null in the bootstrapper).
CKestrelGlobalInstance *GetKestrelGlobalInstance();
// The reader behind the exported interface: false without an instance.
bool KestrelGlobalInstance_BGetForwardedCommandLine( CUtlString *pOut );

// Writes 16 fresh lower-case hex digits to ~/.kestrel/kestrel.token (unlinked, then created exclusively
// without following links), mode 0400. False when the file could not be written.
bool WriteTokenFile();

// Tests: the name of the instance's named event (null restores "Zorvik_KestrelIPC_Class"), so that
// tests running side by side do not share one event.
void SetKestrelGlobalInstanceEventNameForTesting( const char *pchName );
