// The localized string table: tokens named in UTF-8 with UTF-32 values, kept in caseless name order,
// loaded from localization files (English first, then the user's language) and built into texts.
// Names and values are appended to two pools and never removed until the table is emptied; a
// replaced value stays behind as dead text. One thread at a time; the table takes no lock.
#pragma once

#include <cstdint>

#include "glyphs2/ilocalize.h"
#include "glyphs2/src/localizationfile.h"
#include "raro1/utlrbtree.h"
#include "raro1/utlstring.h"
#include "raro1/utlvector.h"

class CValidator;

class CLocalizedStringTable final : public glyphs::ILocalize, private ILocalizationFileSink
{
public:
	CLocalizedStringTable();
	~CLocalizedStringTable();
	CLocalizedStringTable( const CLocalizedStringTable & ) = delete;
	CLocalizedStringTable &operator=( const CLocalizedStringTable & ) = delete;

	bool AddFile( IFileSystem *pFileSystem, const char *pchFileName ) override;
	void RemoveAllTokens() override;
	const wchar_t *LookupToken( const char *pchTokenName ) override;
	int ConvertUtf8ToWide( const char *pchUtf8, wchar_t *pwchWide, int cubWide ) override;
	int ConvertWideToUtf8( const wchar_t *pwchWide, char *pchUtf8, int cubUtf8 ) override;
	glyphs::StringIndex_t LookupTokenIndex( const char *pchTokenName ) override;
	void ConstructString( wchar_t *pwchOut, int cubOut, const wchar_t *pwchFormat, int nParameters, ... ) override;
	const char *GetTokenName( glyphs::StringIndex_t index ) override;
	const wchar_t *GetTokenValue( glyphs::StringIndex_t index ) override;
	glyphs::StringIndex_t GetFirstTokenIndex() override;
	glyphs::StringIndex_t GetNextTokenIndex( glyphs::StringIndex_t index ) override;
	void AddToken( const char *pchTokenName, const wchar_t *pwchValue, const char *pchFileName ) override;
	void SetTokenValue( glyphs::StringIndex_t index, const wchar_t *pwchValue ) override;
	bool WriteTokenFile( IFileSystem *pFileSystem, const char *pchFileName ) override;
	int GetLoadedFileCount() override;
	const char *GetLoadedFileName( int iFile ) override;
	const char *GetTokenFileName( glyphs::StringIndex_t index ) override;
	void ReloadAllFiles() override;
	void ReloadFileIfLoaded( const char *pchFileName ) override;
	void ConstructStringFromToken( wchar_t *pwchOut, int cubOut, const char *pchTokenName, KeyValues *pVariables ) override;
	void ConstructStringFromIndex( wchar_t *pwchOut, int cubOut, glyphs::StringIndex_t index, KeyValues *pVariables ) override;
	const char *LookupTokenUtf8( const char *pchTokenName ) override;
	bool QueryStub1( int32_t *pnOut ) override;
	bool QueryStub2( int32_t *pnOut ) override;
	bool QueryStub3( int32_t *pnOut ) override;
	bool QueryStub4( int32_t *pnOut ) override;
	const char *GetLanguage() override;

	// The "Language" value of the last file read.
	const char *GetFileLanguage() const { return m_szFileLanguage; }
	// Where a token's value lives in the value pool (its offset, in characters).
	int GetValueOffsetForTesting( glyphs::StringIndex_t index ) const;

	void Validate( CValidator &validator, const char *pchName );

private:
	static constexpr uint16_t k_unNoFile = 0xFFFF;

	struct localizedstring_t
	{
		int32_t nameIndex; // -1 only in a lookup probe
		int32_t valueIndex;
		uint16_t fileSymbol;
	};

	struct fastvalue_t
	{
		int32_t valueIndex;
		const wchar_t *pchSearchText; // set only in a lookup probe
	};

	// The comparators resolve pool offsets through the table that owns the tree.
	struct CNameLess
	{
		bool operator()( const localizedstring_t &lhs, const localizedstring_t &rhs ) const;
		const CLocalizedStringTable *m_pTable = nullptr;
	};
	struct CValueLess
	{
		bool operator()( const fastvalue_t &lhs, const fastvalue_t &rhs ) const;
		const CLocalizedStringTable *m_pTable = nullptr;
	};

	template < class T, class L >
	class CBoundTree : public CUtlRBTree< T, int, L >
	{
	public:
		explicit CBoundTree( int nGrowSize ) : CUtlRBTree< T, int, L >( nGrowSize, 0 ) {}
		void BindTable( const CLocalizedStringTable *pTable ) { const_cast< L & >( this->LessFunc() ).m_pTable = pTable; }
	};

	void OnFileLanguage( const char *pchLanguage ) override;
	void OnToken( const char *pchName, const wchar_t *pwchValue ) override;

	const char *NameText( const localizedstring_t &entry ) const;
	const wchar_t *ValueText( const fastvalue_t &entry ) const;
	bool AddSingleFile( const char *pchPath, const char *pchFileName );
	void BuildFastValueLookup();
	void ClearFastValueLookup();
	int AppendValue( const wchar_t *pwchValue, int cchValue );
	bool IsValueShared( glyphs::StringIndex_t index, int valueIndex ) const;

	char m_szFileLanguage[ 64 ];
	CBoundTree< localizedstring_t, CNameLess > m_Lookup;
	CUtlVector< char > m_Names;
	CUtlVector< wchar_t > m_Values;
	uint16_t m_CurrentFile;
	CUtlVector< uint16_t > m_LocalizationFiles;
	CUtlString m_sLanguage;
	CBoundTree< fastvalue_t, CValueLess > m_FastValueLookup;

	// The name a lookup probe stands for.
	mutable const char *m_pchProbeName;
	// Set while a file is read: only then are identical values shared.
	bool m_bBuildingValues;
};

// The process-wide table.
extern CLocalizedStringTable g_StringTable;
