// One download host of the updater's ordered host list: where packages and manifests are fetched from
// and, for the log, where the entry came from. A plain record; the list logic lives with the hosts.
#pragma once

#include <cstdint>

#include "common/enum_names/enum_names.h"
#include "raro1/utlstring.h"

struct ClientDownloadHost_t
{
	CUtlString m_strHost;    // a ":port" suffix stays part of the name
	CUtlString m_strBaseURL; // path prefix ending in '/', put before every requested file name
	bool m_bHTTPS = false;
	EKestrelRealm m_eRealm = EKestrelRealm( 1 ); // kestrelglobal
	int32_t m_nWeight = 0;  // as read from the source; reported in the log only
	CUtlString m_strSource; // for the log
};
