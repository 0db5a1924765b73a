/*
 * Moves whole files between a file system and a CUtlBuffer, and builds KeyValues text files on top
 * of that. A load measures the open file, sizes the buffer and reads in one call; a save writes in
 * one call, and a short transfer in either direction returns false. The KeyValues functions parse
 * from or print into a temporary buffer and leave the file work to the buffer functions. An opened
 * handle is closed on every path.
 */
#include "common/filesystem_helpers/filesystem_helpers.h"

#include <climits>

#include "filesystem/filesystem.h"
#include "raro1/keyvalues.h"
#include "raro1/utlbuffer.h"
#include "zuza0/dbg.h"

bool LoadFileIntoBuffer( IBaseFileSystem *pFileSystem, const char *pszFileName, CUtlBuffer &buf, bool bText, const char *pszPathID )
{
	if ( !pFileSystem || !pszFileName )
	{
		KESTREL_ASSERT_BREAK_IF( AssertFailed( __FILE__, __LINE__, "LoadFileIntoBuffer: NULL parameters" ) );
		return false;
	}
	FileHandle_t file = pFileSystem->Open( pszFileName, "rb", pszPathID );
	if ( !file )
		return false;

	const unsigned int cubFile = pFileSystem->Size( file );
	// The data and its NUL must fit the buffer's int sizes, and the buffer must be ours to write.
	if ( cubFile >= ( unsigned int )INT_MAX || buf.IsReadOnly() )
	{
		pFileSystem->Close( file );
		return false;
	}
	// The extra byte is for the NUL: a 10-byte file asks for 11. The INT_MAX check above keeps
	// this sum within int.
	buf.EnsureCapacity( ( int )cubFile + 1 );
	buf.Clear();
	buf.SetBufferMode( bText, bText );
	// Growth is confirmed by size before Read writes through the raw pointer.
	if ( buf.Size() < ( int )cubFile + 1 )
	{
		pFileSystem->Close( file );
		return false;
	}

	const int cubRead = pFileSystem->Read( buf.Base(), ( int )cubFile, file );
	pFileSystem->Close( file );
	if ( cubRead != ( int )cubFile )
		return false;
	// Read filled the memory directly, so the put cursor has to be moved by hand.
	buf.SeekPut( CUtlBuffer::SEEK_FROM_START, ( int )cubFile );
	buf.Base()[ cubFile ] = '\0';
	return true;
}

bool SaveBufferToFile( IBaseFileSystem *pFileSystem, const char *pszFileName, const CUtlBuffer &buf, const char *pszPathID )
{
	if ( !pFileSystem || !pszFileName )
		return false;
	const int cubData = buf.TellPut();
	FileHandle_t file = pFileSystem->Open( pszFileName, "wb", pszPathID );
	if ( !file )
	{
		SpewMsg( "SaveBufferToFile: couldn't open file \"%s\" in path \"%s\".\n", pszFileName, pszPathID ? pszPathID : "NULL" );
		return false;
	}
	const int cubWritten = pFileSystem->Write( buf.Base(), cubData, file );
	pFileSystem->Close( file );
	// A partial write counts as failure, though the file has already been opened for writing by
	// then.
	return cubWritten == cubData;
}

bool LoadKeyValuesFromFile( IBaseFileSystem *pFileSystem, const char *pszFileName, KeyValues *pKeyValues, const char *pszPathID )
{
	if ( !pFileSystem || !pKeyValues || !pszFileName )
		return false;
	CUtlBuffer buf;
	if ( !LoadFileIntoBuffer( pFileSystem, pszFileName, buf, true, pszPathID ) )
		return false;
	return pKeyValues->LoadFromBuffer( pszFileName, buf, nullptr );
}

bool SaveKeyValuesToFile( IBaseFileSystem *pFileSystem, const char *pszFileName, KeyValues *pKeyValues, const char *pszPathID, bool bAllPeers,
						  int nFlags )
{
	if ( !pKeyValues )
		return false;
	CUtlBuffer buf( 0, 1024, CUtlBuffer::TEXT_BUFFER );
	// Without bAllPeers the step yields null, so the loop ends after the first node.
	for ( KeyValues *pNode = pKeyValues; pNode; pNode = bAllPeers ? pNode->GetNextKey() : nullptr )
		pNode->RecursiveSaveToFile( buf, 0, nFlags );
	return SaveBufferToFile( pFileSystem, pszFileName, buf, pszPathID );
}
