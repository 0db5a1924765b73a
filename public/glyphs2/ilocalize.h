// The localized string table's interface: named tokens with wide-character (UTF-32) values read from
// localization files for the user's language, English first, and the text construction over them.
// Sizes of wide-character outputs are in bytes. One thread at a time; the table takes no lock.
#pragma once

#include <cstdint>

class IFileSystem;
class KeyValues;

namespace glyphs
{

// A token's handle: stable until the table is emptied; -1 is invalid.
typedef int32_t StringIndex_t;
constexpr StringIndex_t INVALID_LOCALIZE_STRING_INDEX = -1;

class ILocalize
{
public:
	// A name holding "%language%" loads the base language's file, then the user's; true when the
	// (base-language) file was read. Files are read through the process-wide file system.
	virtual bool AddFile( IFileSystem *pFileSystem, const char *pchFileName ) = 0;
	virtual void RemoveAllTokens() = 0;
	// Null when the token is unknown.
	virtual const wchar_t *LookupToken( const char *pchTokenName ) = 0;
	virtual int ConvertUtf8ToWide( const char *pchUtf8, wchar_t *pwchWide, int cubWide ) = 0;
	virtual int ConvertWideToUtf8( const wchar_t *pwchWide, char *pchUtf8, int cubUtf8 ) = 0;
	// One leading '#' is skipped; names compare without regard to ASCII case.
	virtual StringIndex_t LookupTokenIndex( const char *pchTokenName ) = 0;
	// Placeholders "%s1" to "%s9" and "%s:" (10) take the wide-string parameters that follow.
	virtual void ConstructString( wchar_t *pwchOut, int cubOut, const wchar_t *pwchFormat, int nParameters, ... ) = 0;
	virtual const char *GetTokenName( StringIndex_t index ) = 0;
	virtual const wchar_t *GetTokenValue( StringIndex_t index ) = 0;
	// Iteration in name order (ASCII case ignored); -1 at the end.
	virtual StringIndex_t GetFirstTokenIndex() = 0;
	virtual StringIndex_t GetNextTokenIndex( StringIndex_t index ) = 0;
	virtual void AddToken( const char *pchTokenName, const wchar_t *pwchValue, const char *pchFileName ) = 0;
	virtual void SetTokenValue( StringIndex_t index, const wchar_t *pwchValue ) = 0;
	// Writes the tokens loaded from that file back into it (UTF-16LE); false when it cannot be opened.
	virtual bool WriteTokenFile( IFileSystem *pFileSystem, const char *pchFileName ) = 0;
	virtual int GetLoadedFileCount() = 0;
	virtual const char *GetLoadedFileName( int iFile ) = 0;
	virtual const char *GetTokenFileName( StringIndex_t index ) = 0;
	virtual void ReloadAllFiles() = 0;
	virtual void ReloadFileIfLoaded( const char *pchFileName ) = 0;
	// An unknown token yields its own name; variables (may be null) fill "%name%" places.
	virtual void ConstructStringFromToken( wchar_t *pwchOut, int cubOut, const char *pchTokenName, KeyValues *pVariables ) = 0;
	virtual void ConstructStringFromIndex( wchar_t *pwchOut, int cubOut, StringIndex_t index, KeyValues *pVariables ) = 0;
	// The value as UTF-8 in a buffer shared by every call, or the name itself when unknown.
	virtual const char *LookupTokenUtf8( const char *pchTokenName ) = 0;
	virtual bool QueryStub1( int32_t *pnOut ) = 0;
	virtual bool QueryStub2( int32_t *pnOut ) = 0;
	virtual bool QueryStub3( int32_t *pnOut ) = 0;
	virtual bool QueryStub4( int32_t *pnOut ) = 0;
	// The user's language short name ("english" when nothing says otherwise).
	virtual const char *GetLanguage() = 0;

protected:
	~ILocalize() = default;
};

} // namespace glyphs

// The process-wide table, built before main.
extern glyphs::ILocalize *g_pLocalize;
