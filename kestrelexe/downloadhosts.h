// How many hosts of the hosts cache the updater takes, and the download host that a
// "-overridepackageurl" URL names: "scheme://host[:port]/path..." gives the host with its port, the
// base URL "/path.../" and HTTPS for the scheme "https" exactly.
#pragma once

#include "common/clientupdatehostscache/clientdownloadhost.h"

// The most hosts of the signed hosts cache that the updater takes (the first of its weighted order).
constexpr int k_cMaxHostsFromHostsList = 32;

// False (nothing set) when the URL has no "://" or no host.
bool BParseOverridePackageURL( const char *pchURL, ClientDownloadHost_t *pHost );
