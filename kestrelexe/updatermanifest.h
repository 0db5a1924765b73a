// Helpers of the package manifest shared by the updater's steps: its numbers, its signature check
// against the built-in manifest key, the limits every manifest request carries, and what an answer
// means.
#pragma once

#include <cstdint>

class CHTTPClientRequest;
class KeyValues;

// The If-Modified-Since sent for an installed manifest lies this far after its version.
constexpr int32_t k_nIfModifiedSinceSlackSeconds = 180;
// A host that stops sending for this long fails the request.
constexpr uint32_t k_unManifestActivityTimeoutMS = 60 * 1000;

// A top-level key of the manifest (pManifest may be null).
int32_t GetManifestInt( KeyValues *pManifest, const char *pchKey, int32_t nDefault );
uint64_t GetManifestUint64( KeyValues *pManifest, const char *pchKey, uint64_t ulDefault );

// The manifest's "kvsign2" signature holds for the built-in manifest key.
bool BVerifyManifestSignature( KeyValues *pManifest );

// The most body a manifest request takes (16 MiB).
constexpr uint32_t k_cubMaxManifestBody = 16u * 1024 * 1024;
// The time-outs and the body limit of a manifest request.
void ApplyManifestRequestLimits( CHTTPClientRequest *pRequest );

// What one finished manifest request means: nothing new (304), the manifest (200), or the next host.
// Only a request that succeeded counts, and none does while errors are simulated.
enum EManifestAnswer
{
	k_EManifestAnswerNotModified,
	k_EManifestAnswerManifest,
	k_EManifestAnswerFailed,
};
EManifestAnswer ClassifyManifestAnswer( bool bSuccessful, int nStatus, bool bSimulateErrors );
// Once every host failed, the last answer is still read as the manifest only when it was a complete
// 200 (which simulated errors counted as failed); any other body is no manifest.
bool BUseLastManifestAnswer( bool bSuccessful, int nStatus );
