// Whole-file load and save through any file system (IBaseFileSystem), and KeyValues text files the
// same way. Nothing here keeps state; each call belongs to the thread that makes it, with the file
// system's own thread rules.
#pragma once

class CUtlBuffer;
class IBaseFileSystem;
class KeyValues;

// The file's bytes in buf (cursors reset, text and CR-LF flags set to bText) followed by a NUL that
// the put cursor does not count. False on a null argument, a failed open, a buffer that cannot hold
// the file, or a read that does not bring exactly the size measured at the open.
bool LoadFileIntoBuffer( IBaseFileSystem *pFileSystem, const char *pszFileName, CUtlBuffer &buf, bool bText, const char *pszPathID = nullptr );
// Writes the bytes up to the buffer's put cursor to the file ("wb"). A failed open is reported on spew.
bool SaveBufferToFile( IBaseFileSystem *pFileSystem, const char *pszFileName, const CUtlBuffer &buf, const char *pszPathID = nullptr );

bool LoadKeyValuesFromFile( IBaseFileSystem *pFileSystem, const char *pszFileName, KeyValues *pKeyValues, const char *pszPathID = nullptr );
// The node, and with bAllPeers every peer after it, as text; nFlags goes to the text writer.
bool SaveKeyValuesToFile( IBaseFileSystem *pFileSystem, const char *pszFileName, KeyValues *pKeyValues, const char *pszPathID = nullptr,
						  bool bAllPeers = false, int nFlags = 0 );
