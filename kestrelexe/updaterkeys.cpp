// The product's keys and built-in hosts, set when the build is configured.
#include "kestrelexe/updaterkeys.h"

// Slow retrieval is cut off after five minutes; a manifest is small. The manifest step as a whole gets
// ten minutes before only the built-in host is left. A package host gets a minute of silence, and half
// a minute before the line's rate counts: 16 KiB/s over the last minute, which a line at 1.25 times
// that rate still keeps through a ten-second stall. A line whose first bytes come late is measured for
// five seconds before it is judged: by then a connection in slow start (a 1,460-byte segment, doubled
// every round trip) has run at over a hundred times the minimum over a 200 ms round trip, and at over
// four times it over a 600 ms one (a satellite link).
const UpdaterBuiltIns_t g_UpdaterBuiltIns = {
	KESTREL_MANIFEST_PUBLIC_KEY,
	{ "", KESTREL_HOSTS_PUBLIC_KEY_PUBLIC, KESTREL_HOSTS_PUBLIC_KEY_BETA, KESTREL_HOSTS_PUBLIC_KEY_INTERNAL, KESTREL_HOSTS_PUBLIC_KEY_DEV },
	KESTREL_BUILTIN_HOST_PUBLIC,
	KESTREL_BUILTIN_HOST_BETA,
	300 * 1000,
	600 * 1000,
	60 * 1000,
	30 * 1000,
	60 * 1000,
	16 * 1024,
	5 * 1000,
};
