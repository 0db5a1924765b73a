// Loading and saving the shared registry file, and moving the legacy ~/Kestrel copy into place.
#include "common/registry/registrymanager.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <sys/stat.h>

#include "common/registry/registry.h"
#include "common/registry/registryentry.h"
#include "raro1/fileio.h"
#include "raro1/filereader.h"
#include "raro1/homeuserscope.h"
#include "raro1/keyvalues.h"
#include "raro1/utlbuffer.h"
#include "strata/strtools.h"
#include "strata/strtools_path.h"
#include "zuza0/dbg.h"

namespace
{
const char k_szRegistryFileName[] = "registry.qdf";
const char k_szRegistryMutexName[] = "/Kestrel3PosixRegistryManager";
const char k_szTreeName[] = "Registry";

// Whether the bytes parse, without error, into the registry's tree. An empty or zero-filled text parses
// into nothing, so the top-level key must also be named as the tree.
bool BHoldsRegistryTree( const CUtlBuffer &buf )
{
	KeyValuesPtr pTree( new KeyValues( HKeySymbol( 0 ) ) );
	pTree->SetUsesEscapeSequences( true );
	CUtlBuffer text( buf.Base(), buf.TellPut(), CUtlBuffer::READONLY_DATA | CUtlBuffer::TEXT_BUFFER );
	return pTree->LoadFromBuffer( "registry", text ) && Q_stricmp( pTree->GetName(), k_szTreeName ) == 0;
}

// Reports a failed rename, with the errno it left.
void SpewLegacyNotSetAside( const char *pchLegacy, const char *pchOld )
{
	const int nErr = errno;
	SpewWarning( "Could not set the legacy registry '%s' aside as '%s': %s (errno %d)\n", pchLegacy, pchOld, strerror( nErr ), nErr );
}

// Replaced whole by the test seam; otherwise lives until exit.
std::unique_ptr< CRegistryManager > &ManagerSlot()
{
	static std::unique_ptr< CRegistryManager > s_pManager( new CRegistryManager );
	return s_pManager;
}
} // namespace

bool RegistryFileStamp_t::operator==( const RegistryFileStamp_t &other ) const
{
	return m_bExists == other.m_bExists && m_dev == other.m_dev && m_ino == other.m_ino && m_cub == other.m_cub &&
		   m_mtime.tv_sec == other.m_mtime.tv_sec && m_mtime.tv_nsec == other.m_mtime.tv_nsec &&
		   memcmp( m_digest, other.m_digest, sizeof( m_digest ) ) == 0;
}

RegistryFileStamp_t GetRegistryFileStamp( const char *pszPath )
{
	// The entry at the name itself: a link planted there is a change that the next load sets aside,
	// never the file it names.
	RegistryFileStamp_t stamp;
	struct stat st;
	if ( lstat( pszPath, &st ) != 0 )
		return stamp;
	stamp.m_bExists = true;
	stamp.m_dev = st.st_dev;
	stamp.m_ino = st.st_ino;
	stamp.m_cub = st.st_size;
	stamp.m_mtime = st.st_mtim;
	// A file that cannot be read keeps the zero digest, as does any other entry: opening a pipe would
	// wait for a writer.
	if ( S_ISREG( st.st_mode ) )
		ComputeSHA1OfFile( pszPath, &stamp.m_digest );
	return stamp;
}

CRegistryManager &RegistryManager()
{
	return *ManagerSlot();
}

void Registry_RecreateForTesting()
{
	std::unique_ptr< CRegistryManager > &slot = ManagerSlot();
	slot.reset();
	slot.reset( new CRegistryManager );
}

CRegistryManager::CRegistryManager() : m_namedMutex( false, k_szRegistryMutexName )
{
	m_szPath[ 0 ] = '\0';
	m_nLastSaveTime = time( nullptr );
	GetKestrelDotDirPath( k_szRegistryFileName, m_szPath, sizeof( m_szPath ) );
	MigrateLegacyFile();
}

CRegistryManager::~CRegistryManager()
{
	if ( m_pTree )
		m_pTree->Delete();
}

void CRegistryManager::CreateFileDirectory()
{
	char szDir[ k_cchPath ];
	Q_strncpy( szDir, m_szPath, sizeof( szDir ) );
	Q_StripFilename( szDir );
	if ( szDir[ 0 ] )
		BCreateDirectory( szDir );
}

// The legacy copy replaces the current file once and is then renamed aside. The copy goes through a
// temporary and a rename under the named mutex, so another process never reads a half-copied file.
// Only a copy that holds a registry replaces it: one that an interrupted write left empty, zeroed or
// half-written is renamed aside alone, and the current file stays. One that cannot be read at all is
// left where it is, as is the current file. Anything but a file at the legacy name (a link, a folder, a
// pipe) is renamed aside unread: the link moves, and what it names is neither read nor changed.
void CRegistryManager::MigrateLegacyFile()
{
	char szLegacy[ k_cchPath ];
	Q_snprintf( szLegacy, sizeof( szLegacy ), "%s/Kestrel/%s", RegistryHomeDir().Get(), k_szRegistryFileName );
	if ( !BFileExists( szLegacy ) )
		return;

	const bool bLocked = m_namedMutex.Wait( k_unThreadWaitInfinite );
	// A start as root with the user's HOME moves, renames and makes the user's files only as the user
	// could: a link of the user's leads it nowhere the user could not write.
	const CHomeUserScope user( RegistryHomeDir().Get() );
	char szOld[ k_cchPath + 4 ];
	Q_snprintf( szOld, sizeof( szOld ), "%s.old", szLegacy );
	CUtlString strFound;
	CUtlBuffer buf;
	if ( !user.BOk() )
	{
		SpewWarning( "The legacy registry '%s' is left as it is: its user's rights could not be taken\n", szLegacy );
	}
	else if ( BWrongEntryAt( szLegacy, &strFound ) )
	{
		if ( BRenameFile( szLegacy, szOld ) )
			SpewWarning( "The legacy registry '%s' was %s: set it aside unread as '%s'; '%s' is kept\n", szLegacy, strFound.Get(), szOld, m_szPath );
		else
			SpewLegacyNotSetAside( szLegacy, szOld );
	}
	else if ( BLoadFileIntoBuffer( szLegacy, buf, false, 0 ) )
	{
		const bool bHoldsRegistry = BHoldsRegistryTree( buf );
		bool bSetAside = !bHoldsRegistry;
		if ( bHoldsRegistry && BRegistryNameHoldsFileOrNothing( m_szPath ) )
		{
			CreateFileDirectory();
			bSetAside = BSaveBufferToFileWithTemporary( buf, m_szPath, k_EFileIOFlushImmediately );
			if ( !bSetAside )
			{
				const int nErr = errno;
				SpewWarning( "Could not move the legacy registry '%s' into '%s': %s (errno %d)\n", szLegacy, m_szPath, strerror( nErr ), nErr );
			}
		}
		if ( bSetAside && !BRenameFile( szLegacy, szOld ) )
		{
			SpewLegacyNotSetAside( szLegacy, szOld );
		}
		else if ( !bHoldsRegistry )
		{
			SpewWarning( "The legacy registry '%s' holds no registry: set aside as '%s'; '%s' is kept\n", szLegacy, szOld, m_szPath );
		}
	}
	if ( bLocked )
		m_namedMutex.Release();
}

void CRegistryManager::Load( bool bHoldsNamedMutex )
{
	// Unlocked look first: the common case is a tree that is still current.
	const RegistryFileStamp_t stamp = GetRegistryFileStamp( m_szPath );
	if ( BTreeCurrent( stamp ) )
		return;
	if ( bHoldsNamedMutex )
	{
		Reload();
		return;
	}
	const bool bLocked = m_namedMutex.Wait( k_unThreadWaitInfinite );
	Reload();
	if ( bLocked )
		m_namedMutex.Release();
}

bool CRegistryManager::BTreeCurrent( const RegistryFileStamp_t &stamp ) const
{
	// A file that went away leaves the tree as it is.
	return m_pTree && ( !stamp.m_bExists || ( m_bHaveStamp && stamp == m_stamp ) || ( m_bHaveFailedStamp && stamp == m_failedStamp ) );
}

void CRegistryManager::Reload()
{
	// Under the named mutex no cooperating writer moves the file between this stat and the read. A
	// wrong entry set aside leaves the name as a missing file does: the tree in memory stays.
	bool bFileOrNothing = false;
	{
		// The setting aside is done as the home's user, as every save is.
		const CHomeUserScope user( RegistryHomeDir().Get() );
		bFileOrNothing = user.BOk() && BRegistryNameHoldsFileOrNothing( m_szPath );
	}
	const RegistryFileStamp_t stamp = GetRegistryFileStamp( m_szPath );
	if ( m_pTree )
	{
		if ( BTreeCurrent( stamp ) )
			return;
		m_pTree->Delete();
		m_pTree = nullptr;
	}

	m_bDirty = false;
	m_bHaveStamp = false;
	m_bHaveFailedStamp = false;
	m_pTree = new KeyValues( k_szTreeName );
	m_pTree->SetUsesEscapeSequences( true );

	CUtlBuffer buf( 0, 0, CUtlBuffer::TEXT_BUFFER );
	if ( !bFileOrNothing )
	{
		// Reported as it was found, once until it changes, and never read.
		m_failedStamp = stamp;
		m_bHaveFailedStamp = true;
	}
	else if ( BLoadFileIntoBuffer( m_szPath, buf, true, 0 ) )
	{
		if ( m_pTree->LoadFromBuffer( "registry", buf ) )
		{
			m_stamp = stamp;
			m_bHaveStamp = true;
		}
		else
		{
			m_pTree->Clear();
			m_failedStamp = stamp;
			m_bHaveFailedStamp = true;
			AssertMsg( false, "Failed loading registry KV." );
		}
	}
	else if ( stamp.m_bExists )
	{
		AssertMsg( false, "Could not read existing registry file." );
	}
}

bool CRegistryManager::Save()
{
	if ( !m_bDirty || !m_pTree )
		return true;
	m_bDirty = false;

	// A start as root with the user's HOME makes ~/.kestrel and the file only as the user could, so a
	// link of the user's leads to nothing written, as a read-only home does, and what is made is the
	// user's.
	const CHomeUserScope user( RegistryHomeDir().Get() );
	// The replacement's rename would put the file in place of a link there, which is never ours to
	// remove: it is set aside first, and where it cannot be nothing is saved.
	if ( !user.BOk() || !BRegistryNameHoldsFileOrNothing( m_szPath ) )
	{
		m_nLastSaveTime = time( nullptr );
		return false;
	}
	const RegistryFileStamp_t stamp = GetRegistryFileStamp( m_szPath );
	if ( stamp.m_bExists )
	{
		if ( !m_bHaveStamp )
			AssertMsg( false, "Overwriting on-disk registry with newly created registry." );
		else if ( !( stamp == m_stamp ) )
			AssertMsg( false, "On-disk registry has changed and is marked dirty - we're about to lose data." );
	}
	else
	{
		CreateFileDirectory();
	}

	CUtlBuffer buf( 0, 0, CUtlBuffer::TEXT_BUFFER );
	bool bSaved = m_pTree->SaveToBuffer( buf );
	if ( !bSaved )
	{
		SpewWarning( "Could not save the registry '%s': its tree could not be written as text\n", m_szPath );
	}
	else if ( !BSaveBufferToFileWithTemporary( buf, m_szPath, k_EFileIOFlushImmediately ) )
	{
		const int nErr = errno;
		SpewWarning( "Could not save the registry '%s': %s (errno %d)\n", m_szPath, strerror( nErr ), nErr );
		bSaved = false;
	}
	if ( bSaved )
	{
		m_stamp = GetRegistryFileStamp( m_szPath );
		m_bHaveStamp = m_stamp.m_bExists;
		m_bHaveFailedStamp = false;
	}
	m_nLastSaveTime = time( nullptr );
	return bSaved;
}

void CRegistryManager::Flush()
{
	Save();
	if ( m_pTree )
		m_pTree->Delete();
	m_pTree = nullptr;
	m_bHaveStamp = false;
	m_bHaveFailedStamp = false;
}

CRegistryReadScope::CRegistryReadScope( CRegistryManager &manager ) : m_manager( manager )
{
	m_manager.Lock().Lock();
	m_manager.Load( false );
}

CRegistryReadScope::~CRegistryReadScope()
{
	m_manager.Lock().Unlock();
}

CRegistryWriteScope::CRegistryWriteScope( CRegistryManager &manager ) : m_manager( manager )
{
	m_manager.Lock().Lock();
	m_bNamedLocked = m_manager.NamedMutex().Wait( k_unThreadWaitInfinite );
	m_manager.Load( true );
}

CRegistryWriteScope::~CRegistryWriteScope()
{
	if ( m_bNamedLocked )
		m_manager.NamedMutex().Release();
	m_manager.Lock().Unlock();
}
