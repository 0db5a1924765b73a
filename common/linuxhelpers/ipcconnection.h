// Which process holds the other end of a local TCP connection, found with lsof; used to notice a
// descriptor that leaked into a child process. lsof runs by path with an argument vector (no shell),
// so the address reaches it as one literal argument. Every line lsof prints is spewed. Any thread.
#pragma once

#include "raro1/ipaddress.h"

// addrRemote is the remote end of our connection. *pnPid (may be null) is set to 0, then to the pid
// of the process whose local port is that port, unless that process is a child of ours (then the
// assertion "Detected leaked fd"). False for an invalid address or port 0, when lsof cannot run, when
// it printed nothing, or when it lists an entry of another user (reading stops there).
bool GetIPCConnectionDetails( const CIPAndPort &addrRemote, int *pnPid );
