// Test-only, never installed: the public halves of the keys in testtools/testkeys/, a built-in host
// that refuses every connection on loopback, and time limits (the manifest request and step, a package's
// silence, the grace before the line's rate counts and the window it is taken over) short enough for a
// test to wait; the grace and the window still leave the line's rate a second's slack on a loaded
// machine. The minimum rate is higher than the product's, so that the two seconds of silence a package
// may have still hold more than a server sends of one HTTP/2 stream before another's turn. A line whose
// first bytes come late is measured for two seconds before it is judged: by then a connection in slow
// start (a 1,460-byte segment, doubled every 200 ms round trip) has run at nearly three times that
// minimum, and a late trickle is still caught well within the grace and the window.
// KESTREL_TEST_CA_FILE names the only certificate bundle that TLS peers are checked against, so a test
// can serve HTTPS with its own CA; KESTREL_TEST_HTTP2=1 turns HTTP/2 on in the client the updater is
// given; KESTREL_TEST_FAULT arms the file layer's fault seam (updaterfileops.h) for a whole run, so a
// test that cannot make a small file system can still fail a run's writes as a full disk does. The
// product has none of these settings.
#include <cstdlib>
#include <cstring>

#include "common/httpclient/httpclient.h"
#include "common/tls/opensslcontext.h"
#include "kestrelexe/updaterfileops.h"
#include "kestrelexe/updaterkeys.h"

namespace
{
const bool s_bTestCAFile = []
{
	const char *pchFile = getenv( "KESTREL_TEST_CA_FILE" );
	if ( pchFile && *pchFile )
		COpenSSLContext::SetTrustedRootPathsForTesting( pchFile, nullptr, nullptr );
	return true;
}();

} // namespace

// KESTREL_TEST_FREE_BYTES reports that many bytes free under every path, so an update can be applied on
// a file system smaller than the free-space gate asks for (the crash drill's tight tmpfs).
#include <sys/statvfs.h>

#include <algorithm>

#include "raro1/diskspace.h"

namespace
{
int FixedFreeStatvfs( const char *pszPath, struct statvfs *pStat )
{
	if ( statvfs( pszPath, pStat ) != 0 )
		return -1;
	const unsigned long long ullBytes = strtoull( getenv( "KESTREL_TEST_FREE_BYTES" ), nullptr, 10 );
	const unsigned long ulFrag = pStat->f_frsize ? pStat->f_frsize : 4096;
	pStat->f_frsize = ulFrag;
	pStat->f_bavail = pStat->f_bfree = fsblkcnt_t( ullBytes / ulFrag );
	pStat->f_blocks = std::max( pStat->f_blocks, pStat->f_bfree );
	return 0;
}

const bool s_bTestFreeBytes = []
{
	const char *pchBytes = getenv( "KESTREL_TEST_FREE_BYTES" );
	if ( pchBytes && *pchBytes )
		SetStatvfsForTesting( FixedFreeStatvfs );
	return true;
}();
} // namespace

// The link of every target using this unit routes the calls of CKestrelUpdater::BInit here (ld --wrap,
// see CMakeLists.txt), so the switch lives in the test build alone. The member function is reached
// through its symbol with the object as its first argument.
extern "C" bool __real__ZN15CKestrelUpdater5BInitEP11CHTTPClientbPKcS3_( void *pUpdater, CHTTPClient *pHTTPClient, bool bFullBootstrap,
	const char *pchSessionBeta, const char *pchSetBeta );
extern "C" bool __wrap__ZN15CKestrelUpdater5BInitEP11CHTTPClientbPKcS3_( void *pUpdater, CHTTPClient *pHTTPClient, bool bFullBootstrap,
	const char *pchSessionBeta, const char *pchSetBeta )
{
	const char *pchHTTP2 = getenv( "KESTREL_TEST_HTTP2" );
	if ( pHTTPClient && pchHTTP2 && strcmp( pchHTTP2, "1" ) == 0 )
		pHTTPClient->SetHTTP2Enabled( true );
	// Armed here rather than while statics are made: the seam's own state may not exist yet then. Once
	// a process, so the count of "kill:N" or "enospc:N" runs from the first updater on.
	static const bool s_bFaultArmed = []
	{
		const char *pchFault = getenv( "KESTREL_TEST_FAULT" );
		if ( pchFault && *pchFault )
			EnableUpdaterFaultSeamForTesting();
		return true;
	}();
	(void)s_bFaultArmed;
	return __real__ZN15CKestrelUpdater5BInitEP11CHTTPClientbPKcS3_( pUpdater, pHTTPClient, bFullBootstrap, pchSessionBeta, pchSetBeta );
}

const UpdaterBuiltIns_t g_UpdaterBuiltIns = {
	"8bbd6cf969b5f5bd778a882912a8f7b6b41a95ca46a34cae243553b1136667fb",
	{
		"",
		"04fca577dcd20179fc4ff70090648e7e54ec13e287b8e535df93820c72fe4031",
		"78886429d673082d317fab46c90e54723d68d91311a850930a800b587d892834",
		"d6dfb02d106cc10c7c991d35739d8a451f599d41e3c8e72dd6afb9c4344e07d2",
		"b29c7999f0debec188c0e2d85c537dd3c262be460d0991d1f3f427aed07b11df",
	},
	"127.0.0.1:1",
	"127.0.0.1:1",
	3 * 1000,
	8 * 1000,
	2 * 1000,
	4 * 1000,
	8 * 1000,
	128 * 1024,
	2 * 1000,
};
