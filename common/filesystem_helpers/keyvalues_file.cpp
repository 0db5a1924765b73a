// The KeyValues file entry points. They live here, above the file system, so that the KeyValues
// library itself never depends on it.
#include "common/filesystem_helpers/filesystem_helpers.h"
#include "filesystem/filesystem.h"
#include "raro1/keyvalues.h"
#include "raro1/utlbuffer.h"
#include "zuza0/dbg.h"

// The null check comes before the load so that the assertion carries this function's own text. The
// file is read completely before any parsing, so a failed load returns with the node unchanged.
bool KeyValues::MergeFromFile( IFileSystem *pFileSystem, const char *pszResourceName, const char *pszPathID )
{
	if ( !pFileSystem )
	{
		KESTREL_ASSERT_BREAK_IF( AssertFailed( __FILE__, __LINE__, "filesystem" ) );
		return false;
	}
	CUtlBuffer buf;
	if ( !LoadFileIntoBuffer( pFileSystem, pszResourceName, buf, true, pszPathID ) )
		return false;
	return MergeFromBuffer( pszResourceName, buf );
}

bool KeyValues::LoadFromFile( IFileSystem *pFileSystem, const char *pszResourceName, const char *pszPathID )
{
	// Existing content is reported but not refused: the call goes on and merges into it.
	if ( GetDataType() != TYPE_NONE || GetFirstSubKey() )
		KESTREL_ASSERT_BREAK_IF( AssertFailed( __FILE__, __LINE__, "You should clear the KeyValues instance before calling this function or call MergeFromFile instead." ) );
	return MergeFromFile( pFileSystem, pszResourceName, pszPathID );
}

// The text is built in memory before the file is opened, and the result is that of
// SaveBufferToFile, including false for a null file system.
bool KeyValues::SaveToFile( IFileSystem *pFileSystem, const char *pszResourceName, const char *pszPathID, bool bWriteAllPeers, int nFlags )
{
	CUtlBuffer buf( 0, 1024, CUtlBuffer::TEXT_BUFFER );
	SaveToBuffer( buf, bWriteAllPeers, nFlags );
	return SaveBufferToFile( pFileSystem, pszResourceName, buf, pszPathID );
}
