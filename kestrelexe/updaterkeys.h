// What the updater trusts and where it goes without being told: the manifest key, the hosts-list key of
// each universe, the built-in download hosts and the time limits of the download road. One unit outside
// kestrelexe_core defines them: updaterkeys.cpp for the product (from the build's cache settings) or
// testtools/testupdaterkeys.cpp for the tests and the test tree, whose keys sign the test content and
// whose host is loopback. Nothing changes them at run time.
#pragma once

#include <cstdint>

#include "raro1/platformenums.h"

struct UpdaterBuiltIns_t
{
	// Ed25519 public keys as 64 hexadecimal characters.
	const char *m_pchManifestPublicKey;
	// Indexed by EUniverse: Invalid (empty), Public, Beta, Internal, Dev.
	const char *m_rgpchHostsListPublicKeys[ k_EUniverseMax ];
	// The built-in host of the Public universe (base URL "/") and of the Beta universe ("/client/").
	const char *m_pchPublicDownloadHost;
	const char *m_pchBetaDownloadHost;
	// The whole manifest request, connection to last byte.
	uint32_t m_unManifestAbsoluteTimeoutMS;
	// The manifest step over every host it tries (time awake); once it has passed, only the built-in
	// host is left.
	uint32_t m_unManifestStepDeadlineMS;
	// A package request that receives nothing for this long fails (time awake, not suspended).
	uint32_t m_unPackageActivityTimeoutMS;
	// The line to a host, all package requests of a pass together, must deliver at least
	// m_cubPackageMinBytesPerSecond over the last m_unPackageRateWindowMS once m_unPackageRateGraceMS have
	// passed, or the pass's packages are aborted. The rate is taken over less when less has passed since
	// the last sample before the line's first bytes (or since the pass began, while none have come); a
	// line that has delivered is judged only once m_unPackageRateRampMS have passed since that sample, as
	// a new connection's rate ramps up.
	uint32_t m_unPackageRateGraceMS;
	uint32_t m_unPackageRateWindowMS;
	uint32_t m_cubPackageMinBytesPerSecond;
	uint32_t m_unPackageRateRampMS;
};

extern const UpdaterBuiltIns_t g_UpdaterBuiltIns;

// The universe's hosts-list key; "" for a universe without one.
const char *GetHostsListPublicKey( EUniverse eUniverse );
