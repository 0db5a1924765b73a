// The Registry_ value operations over the process's tree: node paths, typed reads and writes, deletion.
#include "common/registry/registry.h"

#include "common/crypto/crypto.h"
#include "common/registry/registrymanager.h"
#include "raro1/keyvalues.h"
#include "strata/strtools.h"
#include "strata/strtools_path.h"
#include "zuza0/dbg.h"
#include "zuza0/memalloc.h"

namespace
{
constexpr unsigned k_cchKeyMax = 255;
const char k_szSourceFile[] = "common/registry/registry";

// Any value other than the two named cases, even one outside the enum, lands in HKLM.
const char *RootName( ERegistryRoot eRoot )
{
	switch ( eRoot )
	{
	case k_ERegistryRootCurrentUser:
		return "HKCU";
	case k_ERegistryRootClassesRoot:
		return "HKCR";
	default:
		return "HKLM";
	}
}

// "ROOT/key/levels" in the tree's form.
CUtlString KeyNodePath( ERegistryRoot eRoot, const char *pchKey )
{
	// One byte larger than the size given to the copy below, which leaves room for a terminator.
	char szKey[ k_cchKeyMax + 1 ];
	Q_FixSlashesCopy( pchKey ? pchKey : "", szKey, k_cchKeyMax, '/' );
	CUtlString strPath( RootName( eRoot ) );
	// A null or empty key names the root section alone: "HKCU". With "Software\Zorvik" the result
	// is "HKCU/Software/Zorvik".
	if ( szKey[ 0 ] )
		strPath.AppendFormat( "/%s", szKey );
	return strPath;
}

// False for a missing or empty value name: the path would name the key section itself, and a write
// there would replace the whole section by one value.
bool BValueNodePath( ERegistryRoot eRoot, const char *pchKey, const char *pchValueName, CUtlString *pstrPath )
{
	if ( !pchValueName || !*pchValueName )
	{
		AssertMsg( false, "Registry value name is empty" );
		return false;
	}
	*pstrPath = KeyNodePath( eRoot, pchKey );
	// The value name is appended as given; only the key had its slashes converted.
	pstrPath->AppendFormat( "/%s", pchValueName );
	return true;
}

// Caller holds a scope. Null when the value is missing.
KeyValues *FindValue( CRegistryManager &manager, const CUtlString &strPath )
{
	return manager.Tree() ? manager.Tree()->FindKey( strPath.Get(), false ) : nullptr;
}

// Reads the value node under the read lock; false when the value is missing or the reader refuses it.
template < typename Reader >
bool ReadValue( ERegistryRoot eRoot, const char *pchKey, const char *pchValueName, Reader readValue )
{
	CUtlString strPath;
	if ( !BValueNodePath( eRoot, pchKey, pchValueName, &strPath ) )
		return false;
	CRegistryManager &manager = RegistryManager();
	CRegistryReadScope scope( manager );
	KeyValues *pNode = FindValue( manager, strPath );
	// The reader runs while the scope is still held. A later write may replace the node's storage,
	// so a reader must copy what it needs and keep no pointer into the node.
	return pNode && readValue( pNode );
}

// Common path of the writes: finds or creates the node, lets the setter fill it, and saves before
// the write scope ends, so no other writer comes between the change and the file. A failed save
// returns false but leaves the new value in the tree.
template < typename Setter >
bool SetValue( ERegistryRoot eRoot, const char *pchKey, const char *pchValueName, Setter setValue )
{
	CUtlString strPath;
	if ( !BValueNodePath( eRoot, pchKey, pchValueName, &strPath ) )
		return false;
	CRegistryManager &manager = RegistryManager();
	CRegistryWriteScope scope( manager );
	KeyValues *pNode = manager.Tree()->FindKey( strPath.Get(), true );
	if ( !pNode )
	{
		// An empty level in the key ("a\\\\b", a trailing backslash) has no node to hold the value.
		AssertMsg( false, "Registry path %s cannot hold a value", strPath.Get() );
		return false;
	}
	setValue( pNode );
	manager.SetDirty();
	return manager.Save();
}

// Unlinks and frees the node at strPath; false when it or its parent is missing.
bool DeleteNode( const CUtlString &strPath )
{
	// Splits at the last slash: "HKCU/Software/Lang" gives the parent "HKCU/Software" and the
	// child "Lang". A bare root has no slash and is refused, so a root section cannot be deleted
	// here.
	const char *pchSlash = strrchr( strPath.Get(), '/' );
	if ( !pchSlash || pchSlash[ 1 ] == '\0' )
		return false;
	CUtlString strParent;
	strParent.SetDirect( strPath.Get(), size_t( pchSlash - strPath.Get() ) );

	CRegistryManager &manager = RegistryManager();
	CRegistryWriteScope scope( manager );
	KeyValues *pParent = manager.Tree()->FindKey( strParent.Get(), false );
	if ( !pParent )
		return false;
	KeyValues *pNode = pParent->FindKey( pchSlash + 1, false );
	// A lookup can answer with the section it started from, which must not be unlinked from
	// itself. Leaving here, before SetDirty, keeps the file untouched.
	if ( !pNode || pNode == pParent )
		return false;
	// Unlink first: deleting a node that is still in the parent's list would leave the parent
	// pointing at freed memory.
	pParent->RemoveSubKey( pNode );
	pNode->Delete();
	manager.SetDirty();
	return manager.Save();
}
} // namespace

bool Registry_GetString( ERegistryRoot eRoot, const char *pchKey, const char *pchValueName, CUtlString *pstrValue )
{
	AssertFatal( pstrValue );
	if ( !pstrValue )
		return false;
	// Any node found counts as success, whatever its type. When the value is missing the lambda
	// does not run and *pstrValue keeps its old text.
	return ReadValue( eRoot, pchKey, pchValueName, [ pstrValue ]( KeyValues *pNode ) {
		pstrValue->SetValue( pNode->GetString( "" ) );
		return true;
	} );
}

// An empty result means either a missing value or an empty text; Registry_GetString tells them
// apart.
CUtlString Registry_GetStringValue( ERegistryRoot eRoot, const char *pchKey, const char *pchValueName )
{
	CUtlString strValue;
	if ( !Registry_GetString( eRoot, pchKey, pchValueName, &strValue ) )
		strValue.Clear();
	return strValue;
}

bool Registry_GetStringToBuffer( ERegistryRoot eRoot, const char *pchKey, const char *pchValueName, char *pchBuf, int cchBuf )
{
	return ReadValue( eRoot, pchKey, pchValueName, [ pchBuf, cchBuf ]( KeyValues *pNode ) {
		// Without a usable buffer the call only tests that the value exists. For a missing value
		// the buffer is not touched, not even terminated, so callers must check the result before
		// reading it.
		if ( pchBuf && cchBuf > 0 )
			Q_strncpy( pchBuf, pNode->GetString( "" ), cchBuf );
		return true;
	} );
}

bool Registry_GetUint64( ERegistryRoot eRoot, const char *pchKey, const char *pchValueName, uint64_t *pValue )
{
	return ReadValue( eRoot, pchKey, pchValueName, [ pValue ]( KeyValues *pNode ) {
		// Refused before *pValue is written, so the caller's variable keeps its value.
		if ( pNode->IsEmpty() )
			return false;
		if ( pValue )
			*pValue = pNode->GetUint64( 0 );
		return true;
	} );
}

// A stored 0 and a missing value look the same here.
uint64_t Registry_GetUint64Value( ERegistryRoot eRoot, const char *pchKey, const char *pchValueName )
{
	uint64_t ulValue = 0;
	return Registry_GetUint64( eRoot, pchKey, pchValueName, &ulValue ) ? ulValue : 0;
}

bool Registry_GetDWORD( ERegistryRoot eRoot, const char *pchKey, const char *pchValueName, uint32_t *pValue )
{
	uint64_t ulValue = 0;
	if ( !Registry_GetUint64( eRoot, pchKey, pchValueName, &ulValue ) )
		return false;
	// Larger values are cut, not refused: a stored 4294967297 (2^32 + 1) reads as 1.
	if ( pValue )
		*pValue = uint32_t( ulValue );
	return true;
}

uint32_t Registry_GetDWORDValue( ERegistryRoot eRoot, const char *pchKey, const char *pchValueName )
{
	return uint32_t( Registry_GetUint64Value( eRoot, pchKey, pchValueName ) );
}

bool Registry_GetBinary( ERegistryRoot eRoot, const char *pchKey, const char *pchValueName, void *pubValue, uint32_t *pcubValue )
{
	if ( !pcubValue )
	{
		Assert( pcubValue );
		return false;
	}
	// A null buffer is expected only together with a capacity of 0.
	Assert( pubValue || !*pcubValue );
	CUtlString strText;
	// The result is ignored on purpose of the contract: a missing value leaves strText empty, and
	// the decoder's answer for empty text is what the caller gets.
	Registry_GetString( eRoot, pchKey, pchValueName, &strText );
	return CCrypto::Base64Decode( strText.Get(), pubValue, pcubValue, true );
}

bool Registry_SetString( ERegistryRoot eRoot, const char *pchKey, const char *pchValueName, const char *pchValue )
{
	return SetValue( eRoot, pchKey, pchValueName, [ pchValue ]( KeyValues *pNode ) { pNode->SetString( pchValue ); } );
}

bool Registry_SetDWORD( ERegistryRoot eRoot, const char *pchKey, const char *pchValueName, uint32_t unValue )
{
	// Widened without sign, so both integer widths share one stored form and either getter can
	// read it.
	return Registry_SetUint64( eRoot, pchKey, pchValueName, unValue );
}

bool Registry_SetUint64( ERegistryRoot eRoot, const char *pchKey, const char *pchValueName, uint64_t ulValue )
{
	return SetValue( eRoot, pchKey, pchValueName, [ ulValue ]( KeyValues *pNode ) { pNode->SetUint64( ulValue ); } );
}

bool Registry_SetBinary( ERegistryRoot eRoot, const char *pchKey, const char *pchValueName, const void *pubData, uint32_t cubData )
{
	// Room for every 4-character group, a line break per 72 characters (at least one) and the
	// terminator: the encoder's own bound.
	const uint32_t cchText = CCrypto::Base64EncodeMaxOutput( cubData, "\n" );
	// Holds the encoded text only for the duration of this call; it must live until
	// Registry_SetString has returned.
	char *pchText = static_cast< char * >( g_pMemAllocKestrel()->Alloc( cchText, k_szSourceFile, __LINE__ ) );
	bool bResult = false;
	if ( pchText && CCrypto::Base64Encode( pubData, cubData, pchText, cchText, true ) )
		bResult = Registry_SetString( eRoot, pchKey, pchValueName, pchText );
	else
		AssertMsg( false, "failed to base64 encode value" );
	// Both branches meet here, so the buffer is freed whether or not the encoding and the save
	// succeeded.
	g_pMemAllocKestrel()->Free( pchText );
	return bResult;
}

bool Registry_DeleteValue( ERegistryRoot eRoot, const char *pchKey, const char *pchValueName )
{
	CUtlString strPath;
	if ( !BValueNodePath( eRoot, pchKey, pchValueName, &strPath ) )
		return false;
	return DeleteNode( strPath );
}

bool Registry_DeleteKey( ERegistryRoot eRoot, const char *pchKey )
{
	// An empty key would name the whole root section.
	if ( !pchKey || !*pchKey )
		return false;
	return DeleteNode( KeyNodePath( eRoot, pchKey ) );
}

// Takes the path as it stands, without converting backslashes or mapping long root names, and
// finds keys and values alike.
bool Registry_KeyExists( const char *pchPath )
{
	if ( !pchPath )
		return false;
	CRegistryManager &manager = RegistryManager();
	CRegistryReadScope scope( manager );
	return manager.Tree() && manager.Tree()->FindKey( pchPath, false ) != nullptr;
}

void Registry_Flush()
{
	CRegistryManager &manager = RegistryManager();
	// The in-process lock is taken first and released last, with the named mutex held inside it.
	manager.Lock().Lock();
	const bool bLocked = manager.NamedMutex().Wait( k_unThreadWaitInfinite );
	manager.Flush();
	// The wait has no time limit, so false means the mutex could not be had at all. Release must
	// match a successful wait.
	if ( bLocked )
		manager.NamedMutex().Release();
	manager.Lock().Unlock();
}
