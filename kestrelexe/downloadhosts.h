// The download host that a "-overridepackageurl" URL names: "scheme://host[:port]/path..." gives the
// host with its port, the base URL "/path.../" and HTTPS for the scheme "https" exactly.
#pragma once

#include "common/clientupdatehostscache/clientdownloadhost.h"

// False (nothing set) when the URL has no "://" or no host.
bool BParseOverridePackageURL( const char *pchURL, ClientDownloadHost_t *pHost );
