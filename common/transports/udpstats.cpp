// The process-wide counters of the reliable datagram transport.
#include "common/transports/udpstats.h"

UDPStats_t g_UDPStats;
