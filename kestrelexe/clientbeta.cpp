// The client beta: its file, its platform rules and its changes.
#include "kestrelexe/clientbeta.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/logging/logger.h"
#include "kestrelexe/bootstraplogfile.h"
#include "kestrelexe/updaterfilelocations.h"
#include "kestrelexe/updaterstateentries.h"
#include "raro1/chromeosdisk.h"
#include "raro1/fileio_path.h"
#include "raro1/fileio_save.h"
#include "raro1/fileopenregular.h"
#include "raro1/utlbuffer.h"
#include "strata/strtools.h"
#include "zuza0/platform.h"

namespace
{
const char k_szKestrelSlateLockedBeta[] = "godwit_stable_c7e2a9f40b1d83e6a5f2c90d7b4e1a38f6d2b057";
constexpr int64_t k_cubMaxBetaFile = 4095;

bool BAgrees( const char *pchBeta, const char *pchPrefix )
{
	return Q_CompareCommonPrefixCaseless( pchBeta, pchPrefix ) == 0;
}

// Scoped hold of a CThreadMutex.
class CHold
{
public:
	explicit CHold( CThreadMutex &mutex ) : m_Mutex( mutex ) { m_Mutex.Lock(); }
	~CHold() { m_Mutex.Unlock(); }
	CHold( const CHold & ) = delete;
	CHold &operator=( const CHold & ) = delete;

private:
	CThreadMutex &m_Mutex;
};

// The beta file's text with everything but letters, digits and '_' removed; empty when the file is
// missing, not a plain file, too large or unreadable. A symbolic link planted at the name is not
// followed: a root process would otherwise copy another file's text into the log. Any other entry there
// (a link, a folder, a pipe that would hold the start) is set aside, which leaves no beta file.
CUtlString ReadBetaFile( const char *pchPath, const StateEntryLog_t &fnLog )
{
	int fd;
	struct stat st;
	const ERegularFileOpen eOpen = OpenRegularFileForReading( pchPath, false, 0, &fd, &st );
	if ( eOpen == ERegularFileOpen::OtherKind )
		BSetAsideStateEntry( pchPath, st, "a file", fnLog );
	if ( eOpen != ERegularFileOpen::Opened )
		return CUtlString();
	CUtlString strBeta;
	if ( st.st_size <= k_cubMaxBetaFile )
	{
		char szText[ k_cubMaxBetaFile + 1 ];
		const ssize_t cubRead = st.st_size > 0 ? read( fd, szText, size_t( st.st_size ) ) : 0;
		// A failed or short read gives an empty text, as one read that did not complete.
		szText[ cubRead == st.st_size ? cubRead : 0 ] = '\0';
		strBeta = SanitizeUpdaterName( szText );
	}
	close( fd );
	return strBeta;
}
} // namespace

EClientBetaPlatform GetClientBetaPlatform()
{
	if ( Plat_IsKestrelVisor() )
		return k_EClientBetaPlatformKestrelVisor;
	if ( Plat_IsKestrelSlate() )
		return k_EClientBetaPlatformKestrelSlate;
	if ( Plat_IsChromeOS() )
		return k_EClientBetaPlatformChromeOS;
	return k_EClientBetaPlatformOther;
}

const char *GetDefaultClientBeta( EClientBetaPlatform ePlatform )
{
	switch ( ePlatform )
	{
	case k_EClientBetaPlatformKestrelVisor:
		return "linux_arm64_beta_e1b7c4a9d2f06e3b8a5c7d1";
	case k_EClientBetaPlatformKestrelSlate:
		return "kestrelslate_stable";
	case k_EClientBetaPlatformChromeOS:
		return "chromeos_public_4b8f1e6d2c9a07f3e5b1d8c6a2f4e09b7d3c5a1e";
	case k_EClientBetaPlatformOther:
		break;
	}
	return "";
}

bool BShouldResetClientBetaOn( EClientBetaPlatform ePlatform, const char *pchBeta, bool bClearBeta )
{
	if ( bClearBeta )
		return true;
	if ( !pchBeta )
		pchBeta = "";
	// An empty beta agrees with every prefix, so the emptiness tests decide for it.
	switch ( ePlatform )
	{
	case k_EClientBetaPlatformKestrelVisor:
		return !( pchBeta[ 0 ] && ( BAgrees( pchBeta, "linux_arm64_" ) || BAgrees( pchBeta, "dunlin_" ) ) );
	case k_EClientBetaPlatformKestrelSlate:
		if ( !BAgrees( pchBeta, "kestrelslate_" ) && !BAgrees( pchBeta, "godwit_" ) )
			return true;
		return !pchBeta[ 0 ] || strcmp( pchBeta, k_szKestrelSlateLockedBeta ) == 0;
	case k_EClientBetaPlatformChromeOS:
		return !BAgrees( pchBeta, "chromeos_" ) || !pchBeta[ 0 ];
	case k_EClientBetaPlatformOther:
		break;
	}
	return false;
}

CClientBeta::CClientBeta( CBootstrapLogFile &log, const char *pchInstallDir ) : m_Log( log ), m_strInstallDir( pchInstallDir )
{
}

EClientBetaPlatform CClientBeta::Platform() const
{
	return m_nPlatformForTesting >= 0 ? EClientBetaPlatform( m_nPlatformForTesting ) : GetClientBetaPlatform();
}

void CClientBeta::LoadClientBetaFromFile()
{
	CHold hold( m_Mutex );
	char szPath[ k_cchUpdaterPath ];
	GetClientBetaFilePath( szPath, sizeof( szPath ) );
	const CUtlString strBeta = ReadBetaFile( szPath, [ this ]( const char *pchLine ) { m_Log.Log( pchLine ); } );
	if ( !strBeta.IsEmpty() )
	{
		m_strClientBeta = strBeta;
		m_strCurrentClientBeta = strBeta;
		CUtlString strLine;
		strLine.Format( "Opted in to client beta '%s' via beta file", strBeta.Get() );
		m_Log.Log( strLine.Get() );
		LogEvent( nullptr, 0, ESpewGroup( 0 ), SPEW_MESSAGE, 1, 1, nullptr, "You are in the '%s' client beta.\n", strBeta.Get() );
	}
	if ( BShouldResetClientBeta( m_strClientBeta ) )
		SetClientBeta( nullptr );
}

bool CClientBeta::BShouldResetClientBeta( const CUtlString &strBeta ) const
{
	return BShouldResetClientBetaOn( Platform(), strBeta.Get(), Plat_HasCommandLineParm( "-clearbeta" ) );
}

void CClientBeta::SetClientBeta( const char *pchName )
{
	CHold hold( m_Mutex );
	// Beta names end up in paths that are written and deleted: nothing but the allowed characters.
	const CUtlString strName = pchName ? SanitizeUpdaterName( pchName ) : CUtlString( GetDefaultClientBeta( Platform() ) );

	if ( strName != m_strClientBeta )
	{
		char szManifest[ k_cchUpdaterPath ];
		GetInstalledManifestPath( szManifest, sizeof( szManifest ), m_strInstallDir.Get(), m_strClientBeta.Get() );
		BDeleteFile( szManifest );
	}

	CUtlString strLine;
	strLine.Format( "Client beta changed from '%s' to '%s'\n", m_strClientBeta.Get(), strName.Get() );
	m_Log.Log( strLine.Get() );

	m_strClientBeta = strName;
	m_strCurrentClientBeta = strName;

	char szBetaFile[ k_cchUpdaterPath ];
	GetClientBetaFilePath( szBetaFile, sizeof( szBetaFile ) );
	if ( strName.IsEmpty() )
	{
		BDeleteFile( szBetaFile );
		return;
	}
	BCreateDirectoryForFile( szBetaFile );
	char szDir[ k_cchUpdaterPath ];
	Q_strncpy( szDir, szBetaFile, sizeof( szDir ) );
	if ( char *pchSlash = strrchr( szDir, '/' ) )
		*pchSlash = '\0';
	// The install's owner may write the install directory, so the folder is given on a descriptor of
	// it, never by its name.
	const int fdInstall = open( m_strInstallDir.Get(), O_PATH | O_DIRECTORY | O_CLOEXEC );
	const int fdDir = OpenDirectoryToChown( AT_FDCWD, szDir );
	BChownToInstallDirOwner( fdInstall, fdDir );
	for ( const int fd : { fdInstall, fdDir } )
	{
		if ( fd >= 0 )
			close( fd );
	}

	// Through a fresh temporary beside the file and a rename: a link planted at the name is replaced,
	// never written through, and a reader never sees half a name. No line end is written.
	CUtlBuffer buf;
	buf.Put( strName.Get(), int( strName.Length() ) );
	BSaveBufferToFileWithTemporary( buf, szBetaFile, k_EFileIOFlushImmediately );
}

void CClientBeta::BackOutOfClientBeta()
{
	CHold hold( m_Mutex );
	if ( BShouldResetClientBeta( CUtlString() ) )
		SetClientBeta( nullptr );
	else
		m_strClientBeta.Clear();
}

bool CClientBeta::BCanSetClientBeta() const
{
	const bool bChromeOS = m_nPlatformForTesting >= 0 ? m_nPlatformForTesting == k_EClientBetaPlatformChromeOS : Plat_IsChromeOS();
	if ( bChromeOS && !BChromeOSAllowsClientBetaChange() )
		return false;
	return BCanWriteDirectory( "." );
}

void CClientBeta::ApplyCommandLineBetas( const char *pchSessionBeta, const char *pchSetBeta )
{
	CHold hold( m_Mutex );
	const CUtlString strSetBeta = SanitizeUpdaterName( pchSetBeta );
	if ( !strSetBeta.IsEmpty() )
	{
		CUtlString strLine;
		strLine.Format( "Changing client beta from '%s' (beta file) to '%s' (changebeta flag)", m_strClientBeta.Get(), strSetBeta.Get() );
		m_Log.Log( strLine.Get() );
		SetClientBeta( strSetBeta.Get() );
	}
	const CUtlString strSessionBeta = SanitizeUpdaterName( pchSessionBeta );
	if ( !strSessionBeta.IsEmpty() )
	{
		CUtlString strLine;
		strLine.Format( "Overriding client beta for this session from '%s' to '%s' (clientbeta flag)", m_strClientBeta.Get(),
						strSessionBeta.Get() );
		m_Log.Log( strLine.Get() );
		m_strClientBeta = strSessionBeta;
	}
	m_strStartupClientBeta = m_strClientBeta;
}

CUtlString CClientBeta::GetClientBeta() const
{
	CHold hold( m_Mutex );
	return m_strClientBeta;
}

CUtlString CClientBeta::GetCurrentClientBeta() const
{
	CHold hold( m_Mutex );
	return m_strCurrentClientBeta;
}

CUtlString CClientBeta::GetStartupClientBeta() const
{
	CHold hold( m_Mutex );
	return m_strStartupClientBeta;
}
