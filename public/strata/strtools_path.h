// Path tools of the Q_ family: take file paths apart and put them together as plain text (separators,
// file names, extensions, directory parts, "." and "..", absolute and relative forms, characters a file
// name must not contain). The separator is '/'; callers pass '/' where a separator is asked for. Only
// Q_MakeAbsolutePath and the two current-directory wrappers touch the process (its working directory).
#pragma once

// Separators and slashes
void Q_FixSlashes( char *pPath, char sep );
// Copies at most count characters with both slashes turned into sep; pDest needs count + 1 bytes.
void Q_FixSlashesCopy( const char *pSrc, char *pDest, unsigned count, char sep );
// From the second character on, every run of slashes ('/' or '\\') keeps only its last character.
void Q_CollapseDoubleSlashes( char *pPath );
// The same for a path whose only separator is sep: a backslash is then a byte of a name.
void Q_CollapseDoubleSeparators( char *pPath, char sep );
// Appends '/' to a non-empty string that does not end in one; reports through SpewError when full.
void Q_AppendSlash( char *pStr, int strSize );
void Q_StripTrailingSlash( char *pPath ); // one trailing '/', strings of 2+ characters

// File names and extensions
const char *Q_UnqualifiedFileName( const char *pPath );
void Q_GetFileBaseName( const char *pIn, char *pOut, int maxlen );
const char *Q_GetFileExtension( const char *pPath ); // null when the last component has none
void Q_ExtractFileExtension( const char *pPath, char *pDest, int destSize );
void Q_StripExtension( const char *pIn, char *pOut, int outSize ); // pIn and pOut may be the same
void Q_EnsureExtension( char *pPath, const char *pExtension, int pathStringLength );
void Q_ReplaceExtension( char *pPath, const char *pExtension, int pathStringLength );

// Directories
int Q_StripFilename( char *pPath ); // index of the cut, or 0
bool Q_ExtractFilePath( const char *pPath, char *pDest, int destSize );
bool Q_StripLastDirectory( char *dirName, int maxlen );
void Q_ComposeFileName( const char *pDir, const char *pFile, char *pDest, int destSize );

// Normalisation, absolute and relative paths
// Turns every slash and backslash into sep, then removes "." components and "<dir>/.." pairs in place;
// false when ".." climbs above the start (the path may then be partly changed). A drive prefix ("c:")
// is kept.
bool Q_RemoveDotSlashes( char *pPath, char sep );
// The same for a path whose only separator is sep, as the kernel reads a path with '/': every other
// byte, a backslash too, belongs to a name. No drive prefix.
bool Q_RemoveDotComponents( char *pPath, char sep );
bool Q_NormalizePath( char *pDest, int destSize, const char *pSrc, char sep, bool bLowercase );
bool Q_IsAbsolutePath( const char *pPath );
bool Q_AssertAbsolutePath( const char *pPath );
// pPath made absolute against pStartingDir (absolute, or relative to the working directory) or the
// working directory, then normalised. False, with an empty pOut, when the working directory cannot be
// read, the result does not fit or ".." climbs above the root.
bool Q_MakeAbsolutePath( char *pOut, int outLen, const char *pPath, const char *pStartingDir );
// pFullPath relative to pDirectory with "../" steps (letters compared through the locale's tolower);
// false and an empty output when they share no directory or the result does not fit.
bool Q_MakeRelativePath( const char *pFullPath, const char *pDirectory, char *pRelativePath, int nBufLen );
bool Q_GetCurrentDirectory( char *pBuf, int size );
bool Q_SetCurrentDirectory( const char *pPath );

// Invalid file-name characters: control bytes (below 0x20 and 0x7F) and \ / : * ? " < > |, or with
// path characters allowed only * " < > |; callers may add more.
bool Q_IsInvalidFileNameChar( char c, bool bAllowPathChars, const char *pExtra, int nExtra );
bool Q_HasInvalidFileNameChars( const char *pName, bool bAllowPathChars, const char *pExtra );
bool Q_HasInvalidFileNameCharsStrict( const char *pName, const char *pExtra );
bool Q_HasInvalidFileNameCharsLoose( const char *pName, const char *pExtra );
void Q_SanitizeFileName( char *pchFileName, char replacement, const char *pExtra );
void Q_SanitizeFileNameCopy( const char *pchFileName, char replacement, char *pchOut, int ccMax, const char *pExtra );
// Removes the nine-character set and trailing spaces (never the first character); null is ignored.
void Q_RemoveInvalidFileNameChars( char *pName );
