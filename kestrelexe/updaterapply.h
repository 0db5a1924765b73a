// Applying a pending update: the pending manifest (trusted only when its "kvsign2" signature holds
// and every package is present), the preprocess threads that check each package's digest and decode
// an LZMA-wrapped one ahead of the unpacking, and the pipeline depth they may run ahead. The apply
// itself is CKestrelUpdater::BApplyUpdate (updaterapply.cpp).
#pragma once

#include <atomic>
#include <cstdint>

#include "common/enum_names/enum_names.h"
#include "kestrelexe/updaterpackagelist.h"
#include "raro1/keyvalues.h"
#include "raro1/utlbuffer.h"
#include "raro1/utlstring.h"
#include "zuza0/threadtools_thread.h"

// Preprocess threads that may run ahead of the package being unpacked: min(processors, MiB / 512)
// less two, within 0..4.
int ComputePreprocessPipelineDepth( int nLogicalProcessors, uint64_t ulTotalMemoryMB );

// A pending manifest that may be applied: signed for the manifest key, with every package present.
struct PendingManifest_t
{
	KeyValuesPtr m_pManifest;
	CUtlBuffer m_bufText;			// the bytes that were verified
	CUtlString m_strPackageDir;		// where the manifest and its packages were found
	CUtlVector< UpdaterPackage_t > m_vecPackages; // paths resolved to where each package lies
	// The manifest is there but unreadable, unparsable or unsigned (not merely waiting for packages).
	bool m_bUnloadable = false;
};

// Loads and checks "<dir>/<manifest file name>": false when it is missing, unreadable, not signed
// for the manifest key, or a package is missing or has another size. A package may also lie in
// pchInstallPackageDir (may be null). pPending (may be null) receives the manifest.
bool BLoadPendingManifest( const char *pchManifestPath, const PackageSelection_t &selection, const char *pchPackageDir,
	const char *pchInstallPackageDir, PendingManifest_t *pPending );

// Checks one package and makes its zip archive ready for the unpacking, on its own thread. A plain
// zip is hashed in chunks from its descriptor, which the unpacking then reads; only a "QZ" package is
// read whole (and decoded).
class CKestrelUpdaterPreprocessThread : public KestrelThreadTools::CThread
{
public:
	~CKestrelUpdaterPreprocessThread() override;

	CUtlString m_strPath;
	CUtlString m_strDigest;
	CUtlBuffer m_bufInput;
	CUtlBuffer m_bufOutput; // the decoded archive of a "QZ" package
	int m_fdPackage = -1;	// a plain zip package, open for reading
	// 22 pending, 10 busy, 37 unreadable, 53 digest mismatch, 1 ready, or the decoder's answer. The
	// updater thread asks whether a running thread is still pending, so the state is atomic.
	std::atomic< EResult > m_eState{ EResult( 22 ) };

protected:
	int Run() override;
};

// Starts the thread when it is still pending (a file that cannot be read leaves it in state 37
// without a thread); true when it was pending.
bool BStartPackagePreprocess( CKestrelUpdaterPreprocessThread &thread, const char *pchPath, const char *pchDigest );
