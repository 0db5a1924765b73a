/*
 * Keeps localized strings in memory and gives them back by token name or index, as wide text,
 * UTF-8 or filled-in format strings. Names and values lie in two growing character pools, and an
 * ordered tree of offsets ties each name to its value and its file. AddFile works out the language
 * files, AddSingleFile picks a reader by byte-order mark, and the reader calls back through
 * OnToken into AddToken. The current file and the fast value index are set only during such a
 * load. Pool growth may move the text, so offsets are stored instead of pointers.
 */
#include "glyphs2/src/localizedstringtable.h"

#include <sys/stat.h>

#include <cstring>
#include <cwchar>
#include <mutex>

#include "common/filesystem_helpers/filesystem_helpers.h"
#include "filesystem/filesystem.h"
#include "glyphs2/src/clientlanguage.h"
#include "glyphs2/src/constructstring.h"
#include "raro1/fileaside.h"
#include "raro1/utlbuffer.h"
#include "raro1/utlstring.h"
#include "raro1/utlsymbol.h"
#include "strata/strtools.h"
#include "strata/strtools_unicode.h"
#include "zuza0/dbg.h"
#include "zuza0/validator.h"

CLocalizedStringTable g_StringTable;
glyphs::ILocalize *g_pLocalize = &g_StringTable;

namespace
{

constexpr int k_cubPath = 4096;
constexpr char k_szLanguageVariable[] = "%language%";

// Chosen on the first file load of the process and kept: the language whose file every load reads first.
const char *BaseLanguage( CLocalizedStringTable &table )
{
	static std::once_flag s_once;
	static const char *s_pchBase = "english";
	std::call_once( s_once, [ & ] {
		// Only this one language changes the base. Its own file is then still read on top of the
		// "schinese" one, because the two names differ.
		if ( !strcmp( table.GetLanguage(), "sc_schinese" ) )
			s_pchBase = "schinese";
	} );
	return s_pchBase;
}

const char *FileSymbolText( uint16_t unSymbol )
{
	if ( unSymbol == CUtlSymbol::k_InvalidId )
		return "";
	return UtlSymbol_GetStaticTable()->String( unSymbol );
}

} // namespace

bool CLocalizedStringTable::CNameLess::operator()( const localizedstring_t &lhs, const localizedstring_t &rhs ) const
{
	// The largest size_t as the limit compares whole names, ignoring case, so "Title" and "TITLE"
	// are one token.
	return Q_strnicmp( m_pTable->NameText( lhs ), m_pTable->NameText( rhs ), ( size_t )-1 ) < 0;
}

bool CLocalizedStringTable::CValueLess::operator()( const fastvalue_t &lhs, const fastvalue_t &rhs ) const
{
	// Values are compared exactly, case included, since tokens may share a text only if it is
	// identical.
	return wcscmp( m_pTable->ValueText( lhs ), m_pTable->ValueText( rhs ) ) < 0;
}

CLocalizedStringTable::CLocalizedStringTable()
	: m_Lookup( 0 ), m_Names( 1024 ), m_Values( 2048 ), m_CurrentFile( k_unNoFile ), m_FastValueLookup( 0 ), m_pchProbeName( nullptr ),
	  m_bBuildingValues( false )
{
	m_szFileLanguage[ 0 ] = 0;
	// The trees hold offsets, so their comparers need this table to reach the text; the binding
	// must come before the first insert or find.
	m_Lookup.BindTable( this );
	m_FastValueLookup.BindTable( this );
}

CLocalizedStringTable::~CLocalizedStringTable() = default;

const char *CLocalizedStringTable::NameText( const localizedstring_t &entry ) const
{
	// A negative index marks the search probe, whose text is not in the pool. It can be resolved
	// only while LookupTokenIndex has m_pchProbeName set.
	return entry.nameIndex < 0 ? m_pchProbeName : &m_Names[ entry.nameIndex ];
}

const wchar_t *CLocalizedStringTable::ValueText( const fastvalue_t &entry ) const
{
	// A search entry brings its own text pointer; stored entries leave it null and are read from
	// the pool.
	return entry.pchSearchText ? entry.pchSearchText : &m_Values[ entry.valueIndex ];
}

// ---------------------------------------------------------------------------------------------
// Files

bool CLocalizedStringTable::AddFile( IFileSystem *, const char *pchFileName )
{
	if ( !pchFileName )
		return false;

	char szPath[ k_cubPath ];
	// A local copy is needed because the slashes are rewritten and the path is later cut at the
	// variable.
	Q_strncpy( szPath, pchFileName, sizeof( szPath ) );
	for ( char *pch = szPath; *pch; ++pch )
	{
		if ( *pch == '\\' )
			*pch = '/';
	}

	const char *pchBase = BaseLanguage( *this );
	char *pchVariable = strstr( szPath, k_szLanguageVariable );
	if ( !pchVariable )
		return AddSingleFile( szPath, pchFileName );

	*pchVariable = 0;
	// The zero just written leaves the part before the variable in szPath, and the rest starts ten
	// characters further on. With German set, "ui_%language%.txt" gives "ui_english.txt" first and
	// "ui_german.txt" second.
	const char *pchRest = pchVariable + sizeof( k_szLanguageVariable ) - 1;
	char szLanguagePath[ k_cubPath ];
	Q_snprintf( szLanguagePath, sizeof( szLanguagePath ), "%s%s%s", szPath, pchBase, pchRest );
	// Going through AddFile again fills in a further variable in the rest of the path, as each
	// call replaces just the first one.
	const bool bResult = AddFile( nullptr, szLanguagePath );

	const char *pchLanguage = GetLanguage();
	// The user's language is read second so that its values replace the base ones, while tokens it
	// lacks keep the base text. When both languages are the same, a second read would add nothing.
	if ( *pchLanguage && Q_stricmp( pchLanguage, pchBase ) )
	{
		Q_snprintf( szLanguagePath, sizeof( szLanguagePath ), "%s%s%s", szPath, pchLanguage, pchRest );
		AddFile( nullptr, szLanguagePath );
	}
	// Only the base file decides the result; a missing file for the user's language leaves just a
	// warning.
	return bResult;
}

bool CLocalizedStringTable::AddSingleFile( const char *pchPath, const char *pchFileName )
{
	CUtlBuffer buf;
	if ( !LoadFileIntoBuffer( g_pFileSystem, pchPath, buf, false, nullptr ) )
	{
		// The file system reads only a regular file (a pipe at the name would hold the caller in the
		// open); what stood there instead is named.
		struct stat st;
		// lstat looks at the entry itself and does not follow a symbolic link, so a link is
		// described as a link.
		if ( lstat( pchPath, &st ) == 0 && !S_ISREG( st.st_mode ) )
			SpewWarning( "ILocalize::AddFile() failed to load file \"%s\": found %s where a file belongs.\n", pchFileName,
				DescribeFileEntry( pchPath, st ).Get() );
		else
			SpewWarning( "ILocalize::AddFile() failed to load file \"%s\".\n", pchFileName );
		return false;
	}

	// Tokens added by the reader pass no file name and take this symbol as their owner.
	m_CurrentFile = UtlSymbol_GetStaticTable()->AddString( pchPath );
	// A file that is loaded again moves to the end. The list thus names each file once, in the
	// order of its last load, which is the order ReloadAllFiles repeats.
	const int iLoaded = m_LocalizationFiles.Find( m_CurrentFile );
	if ( iLoaded >= 0 )
		m_LocalizationFiles.Remove( iLoaded );
	m_LocalizationFiles.Append( m_CurrentFile );

	// Terminated for both encodings; an odd length first gets the byte that completes its last unit.
	const int cubFile = buf.TellPut();
	// A file of 5 bytes gets one zero to make 6 and then two more as the terminator. cubFile stays
	// 5, so the UTF-8 reader does not count the padding as text.
	if ( cubFile % 2 )
		buf.PutUnsignedChar( 0 );
	buf.PutUnsignedShort( 0 );

	// The base is fetched only after the padding is written, since those writes may move the
	// buffer.
	const unsigned char *pub = buf.Base();
	// The path alone marks a file as English, not its "Language" pair, and the match is
	// case-sensitive.
	const bool bEnglishFile = strstr( pchPath, "_english.txt" ) != nullptr;
	BuildFastValueLookup();
	if ( cubFile >= 2 && pub[ 0 ] == 0xFF && pub[ 1 ] == 0xFE )
	{
		ReadLocalizationFileUTF16( reinterpret_cast< const uchar16 * >( pub + 2 ), bEnglishFile, *this );
	}
	else if ( cubFile >= 3 && pub[ 0 ] == 0xEF && pub[ 1 ] == 0xBB && pub[ 2 ] == 0xBF )
	{
		ReadLocalizationFileUTF8( reinterpret_cast< const char * >( pub + 3 ), cubFile - 3, bEnglishFile, *this );
	}
	else
	{
		ReadLocalizationFileUTF8( reinterpret_cast< const char * >( pub ), cubFile, bEnglishFile, *this );
	}
	ClearFastValueLookup();

	m_CurrentFile = k_unNoFile;
	return true;
}

void CLocalizedStringTable::OnFileLanguage( const char *pchLanguage )
{
	Q_strncpy( m_szFileLanguage, pchLanguage, sizeof( m_szFileLanguage ) - 1 );
}

void CLocalizedStringTable::OnToken( const char *pchName, const wchar_t *pwchValue )
{
	AddToken( pchName, pwchValue, nullptr );
}

void CLocalizedStringTable::BuildFastValueLookup()
{
	// The index covers the values that tokens had when the load began. AddToken searches it but
	// puts nothing into it.
	m_FastValueLookup.RemoveAll();
	m_bBuildingValues = true;
	for ( int i = m_Lookup.FirstInOrder(); i != m_Lookup.InvalidIndex(); i = m_Lookup.NextInOrder( i ) )
		m_FastValueLookup.Insert( fastvalue_t{ m_Lookup[ i ].valueIndex, nullptr } );
}

void CLocalizedStringTable::ClearFastValueLookup()
{
	m_FastValueLookup.RemoveAll();
	m_bBuildingValues = false;
}

int CLocalizedStringTable::GetLoadedFileCount()
{
	return m_LocalizationFiles.Count();
}

const char *CLocalizedStringTable::GetLoadedFileName( int iFile )
{
	if ( !m_LocalizationFiles.IsValidIndex( iFile ) )
		return "";
	return FileSymbolText( m_LocalizationFiles[ iFile ] );
}

const char *CLocalizedStringTable::GetTokenFileName( glyphs::StringIndex_t index )
{
	if ( !m_Lookup.IsValidIndex( index ) )
		return "";
	return FileSymbolText( m_Lookup[ index ].fileSymbol );
}

void CLocalizedStringTable::ReloadAllFiles()
{
	// AddFile reorders the list, so the walk goes over a copy.
	CUtlVector< uint16_t > files;
	files.CopyFrom( m_LocalizationFiles.Base(), m_LocalizationFiles.Count() );
	// Stored paths have the language already filled in, so each call reads a single file, and
	// later files still override earlier ones. Tokens are not cleared first: a name that is gone
	// from its file keeps its last value.
	for ( uint16_t unFile : files )
		AddFile( nullptr, FileSymbolText( unFile ) );
}

void CLocalizedStringTable::ReloadFileIfLoaded( const char *pchFileName )
{
	if ( !pchFileName )
		return;
	for ( uint16_t unFile : m_LocalizationFiles )
	{
		// Stored names have forward slashes and the language filled in, so the caller's name must
		// have that form too; only case is ignored.
		if ( !Q_stricmp( FileSymbolText( unFile ), pchFileName ) )
		{
			SpewMsg( "reloading localization file %s\n", pchFileName );
			// The reload reorders the list this loop walks, so the function must return right
			// after it.
			ReloadAllFiles();
			return;
		}
	}
}

bool CLocalizedStringTable::WriteTokenFile( IFileSystem *, const char *pchFileName )
{
	if ( !pchFileName )
		return false;
	FileHandle_t hFile = g_pFileSystem->Open( pchFileName, "wb" );
	if ( !hFile )
		return false;

	// A name that no file was loaded under owns no tokens (tokens without a file carry the invalid symbol).
	const CUtlSymbolTable::Symbol_t fileSymbol = UtlSymbol_GetStaticTable()->Find( pchFileName );
	CUtlBuffer buf;
	PutTokenFileHeader( buf );
	if ( fileSymbol.IsValid() )
	{
		// The tree is walked in name order, so the lines come out sorted by name and not in the
		// order of the loaded file.
		for ( int i = m_Lookup.FirstInOrder(); i != m_Lookup.InvalidIndex(); i = m_Lookup.NextInOrder( i ) )
		{
			const localizedstring_t &entry = m_Lookup[ i ];
			// A token belongs to the file that set it last, so one that a later file has
			// overridden is left out here.
			if ( entry.fileSymbol == ( uint16_t )fileSymbol )
				PutTokenFileLine( buf, &m_Names[ entry.nameIndex ], &m_Values[ entry.valueIndex ] );
		}
	}
	PutTokenFileFooter( buf );

	g_pFileSystem->Write( buf.Base(), buf.TellPut(), hFile );
	g_pFileSystem->Close( hFile );
	return true;
}

// ---------------------------------------------------------------------------------------------
// Tokens

void CLocalizedStringTable::RemoveAllTokens()
{
	// The entries are offsets into both pools, so tree and pools must be emptied together. With
	// the file list gone as well, a following ReloadAllFiles has nothing to read.
	m_Lookup.RemoveAll();
	m_Names.RemoveAll();
	m_Values.RemoveAll();
	m_LocalizationFiles.RemoveAll();
}

glyphs::StringIndex_t CLocalizedStringTable::LookupTokenIndex( const char *pchTokenName )
{
	if ( !pchTokenName )
		return glyphs::INVALID_LOCALIZE_STRING_INDEX;
	// One leading '#' is dropped, so "#Title" and "Title" find the same token.
	if ( *pchTokenName == '#' )
		++pchTokenName;

	// The tree compares entries, not strings. The searched name is therefore lent to NameText
	// through this member for the length of the Find, and the entry's index of -1 points to it.
	m_pchProbeName = pchTokenName;
	const int index = m_Lookup.Find( localizedstring_t{ -1, 0, k_unNoFile } );
	m_pchProbeName = nullptr;
	return index;
}

const wchar_t *CLocalizedStringTable::LookupToken( const char *pchTokenName )
{
	return GetTokenValue( LookupTokenIndex( pchTokenName ) );
}

const char *CLocalizedStringTable::GetTokenName( glyphs::StringIndex_t index )
{
	if ( !m_Lookup.IsValidIndex( index ) )
		return "";
	return &m_Names[ m_Lookup[ index ].nameIndex ];
}

const wchar_t *CLocalizedStringTable::GetTokenValue( glyphs::StringIndex_t index )
{
	if ( !m_Lookup.IsValidIndex( index ) )
		return nullptr;
	// The pointer leads into the pool and may go stale once a value is added, so callers should
	// not hold it across changes to the table.
	return &m_Values[ m_Lookup[ index ].valueIndex ];
}

int CLocalizedStringTable::GetValueOffsetForTesting( glyphs::StringIndex_t index ) const
{
	// Equal offsets for two tokens show that they share one text.
	return m_Lookup.IsValidIndex( index ) ? m_Lookup[ index ].valueIndex : -1;
}

glyphs::StringIndex_t CLocalizedStringTable::GetFirstTokenIndex()
{
	return m_Lookup.FirstInOrder();
}

glyphs::StringIndex_t CLocalizedStringTable::GetNextTokenIndex( glyphs::StringIndex_t index )
{
	if ( !m_Lookup.IsValidIndex( index ) )
		return glyphs::INVALID_LOCALIZE_STRING_INDEX;
	return m_Lookup.NextInOrder( index );
}

int CLocalizedStringTable::AppendValue( const wchar_t *pwchValue, int cchValue )
{
	// The terminator goes with the text; -1 when the pool cannot grow.
	return m_Values.AppendMultiple( cchValue + 1, pwchValue );
}

void CLocalizedStringTable::AddToken( const char *pchTokenName, const wchar_t *pwchValue, const char *pchFileName )
{
	if ( !pchTokenName )
		return;
	if ( !pwchValue )
		pwchValue = L"";

	// Carriage returns never reach the pool. The copy also keeps the source apart from the pool,
	// which may move while the value is appended (a caller may pass a value of this table).
	CUtlVector< wchar_t > value;
	// Room for the whole value and its terminator is taken at once; dropped carriage returns only
	// leave some of it unused.
	value.EnsureCapacity( ( int )wcslen( pwchValue ) + 1 );
	for ( const wchar_t *pwch = pwchValue; *pwch; ++pwch )
	{
		if ( *pwch != L'\r' )
			value.Append( *pwch );
	}
	const int cchValue = value.Count();
	value.Append( 0 );

	int valueIndex = -1;
	if ( m_bBuildingValues )
	{
		// During a file load a value already in the pool is reused: if "OK" stands at offset 40,
		// the token gets 40 and nothing is appended. Outside a load each value is appended.
		const int iFound = m_FastValueLookup.Find( fastvalue_t{ -1, value.Base() } );
		if ( iFound != m_FastValueLookup.InvalidIndex() )
			valueIndex = m_FastValueLookup[ iFound ].valueIndex;
	}
	if ( valueIndex < 0 )
	{
		valueIndex = AppendValue( value.Base(), cchValue );
		// If the pool cannot grow, the token keeps its earlier value, or is not added at all.
		if ( valueIndex < 0 )
			return;
	}

	// Without a file name the owner is the file being loaded, or no file when no load is running.
	const uint16_t unFile = pchFileName ? ( uint16_t )UtlSymbol_GetStaticTable()->AddString( pchFileName ) : m_CurrentFile;
	const glyphs::StringIndex_t index = LookupTokenIndex( pchTokenName );
	if ( index != glyphs::INVALID_LOCALIZE_STRING_INDEX )
	{
		// A known token keeps its index and its stored name, with the spelling first used. The old
		// text stays in the pool, since other tokens may point to it.
		m_Lookup[ index ].valueIndex = valueIndex;
		m_Lookup[ index ].fileSymbol = unFile;
		return;
	}

	// The name goes into the pool only after the lookup has missed, so setting a token again does
	// not store its name twice.
	const int nameIndex = m_Names.AppendMultiple( ( int )strlen( pchTokenName ) + 1, pchTokenName );
	if ( nameIndex < 0 )
		return;
	m_Lookup.Insert( localizedstring_t{ nameIndex, valueIndex, unFile } );
}

bool CLocalizedStringTable::IsValueShared( glyphs::StringIndex_t index, int valueIndex ) const
{
	// No count of users is kept, so this walks the tokens until it meets another one with the same
	// offset.
	for ( int i = m_Lookup.FirstInOrder(); i != m_Lookup.InvalidIndex(); i = m_Lookup.NextInOrder( i ) )
	{
		if ( i != index && m_Lookup[ i ].valueIndex == valueIndex )
			return true;
	}
	return false;
}

void CLocalizedStringTable::SetTokenValue( glyphs::StringIndex_t index, const wchar_t *pwchValue )
{
	// A null value changes nothing here, whereas AddToken stores it as an empty string.
	if ( !m_Lookup.IsValidIndex( index ) || !pwchValue )
		return;

	localizedstring_t &entry = m_Lookup[ index ];
	const size_t cchNew = wcslen( pwchValue );
	wchar_t *pwchOld = &m_Values[ entry.valueIndex ];
	// A file load shares identical values between tokens; overwriting a shared text would change
	// the other tokens too, so such a value is appended like a longer one.
	if ( cchNew <= wcslen( pwchOld ) && !IsValueShared( index, entry.valueIndex ) )
	{
		// The new value may be part of the old text, such as its tail, so the move must allow
		// overlap. The extra character is the terminator.
		wmemmove( pwchOld, pwchValue, cchNew + 1 );
		return;
	}

	// Copied first because the value may lie in the pool itself, which can move while it grows.
	CUtlVector< wchar_t > value;
	value.CopyFrom( pwchValue, ( int )cchNew + 1 );
	const int valueIndex = AppendValue( value.Base(), ( int )cchNew );
	if ( valueIndex >= 0 )
		m_Lookup[ index ].valueIndex = valueIndex;
}

// ---------------------------------------------------------------------------------------------
// Text construction and conversion

int CLocalizedStringTable::ConvertUtf8ToWide( const char *pchUtf8, wchar_t *pwchWide, int cubWide )
{
	return Q_UTF8ToUTF32( pchUtf8, pwchWide, cubWide, k_EUnicodeConvertDefault );
}

int CLocalizedStringTable::ConvertWideToUtf8( const wchar_t *pwchWide, char *pchUtf8, int cubUtf8 )
{
	return Q_UTF32ToUTF8( pwchWide, pchUtf8, cubUtf8, k_EUnicodeConvertDefault );
}

void CLocalizedStringTable::ConstructString( wchar_t *pwchOut, int cubOut, const wchar_t *pwchFormat, int nParameters, ... )
{
	va_list args;
	va_start( args, nParameters );
	LocalizeConstructStringV( pwchOut, cubOut, pwchFormat, nParameters, args );
	va_end( args );
}

void CLocalizedStringTable::ConstructStringFromToken( wchar_t *pwchOut, int cubOut, const char *pchTokenName, KeyValues *pVariables )
{
	const glyphs::StringIndex_t index = LookupTokenIndex( pchTokenName );
	if ( index == glyphs::INVALID_LOCALIZE_STRING_INDEX )
	{
		// An unknown token shows its own name, with a leading '#' if it had one, since the lookup
		// skipped that only in its own copy of the pointer.
		if ( pwchOut && cubOut >= ( int )sizeof( wchar_t ) )
			Q_UTF8ToUTF32( pchTokenName ? pchTokenName : "", pwchOut, cubOut, k_EUnicodeConvertDefault );
		return;
	}
	ConstructStringFromIndex( pwchOut, cubOut, index, pVariables );
}

void CLocalizedStringTable::ConstructStringFromIndex( wchar_t *pwchOut, int cubOut, glyphs::StringIndex_t index, KeyValues *pVariables )
{
	// An index that names no token reads as the unknown string, like -1.
	const wchar_t *pwchValue = m_Lookup.IsValidIndex( index ) ? &m_Values[ m_Lookup[ index ].valueIndex ] : nullptr;
	LocalizeConstructStringFromValue( pwchOut, cubOut, pwchValue, pVariables );
}

const char *CLocalizedStringTable::LookupTokenUtf8( const char *pchTokenName )
{
	// One buffer serves all calls, so a result holds only until the next successful lookup and is
	// limited to 2047 bytes. For an unknown token the caller's own pointer comes back, null
	// included.
	static char s_szOutput[ 2048 ];
	const wchar_t *pwchValue = LookupToken( pchTokenName );
	if ( !pwchValue )
		return pchTokenName;
	Q_UTF32ToUTF8( pwchValue, s_szOutput, sizeof( s_szOutput ), k_EUnicodeConvertDefault );
	return s_szOutput;
}

bool CLocalizedStringTable::QueryStub1( int32_t *pnOut )
{
	// The output is zeroed when given, so a caller that ignores the false result still reads a
	// defined number.
	if ( pnOut )
		*pnOut = 0;
	return false;
}

bool CLocalizedStringTable::QueryStub2( int32_t *pnOut )
{
	return QueryStub1( pnOut );
}

bool CLocalizedStringTable::QueryStub3( int32_t *pnOut )
{
	return QueryStub1( pnOut );
}

bool CLocalizedStringTable::QueryStub4( int32_t *pnOut )
{
	return QueryStub1( pnOut );
}

const char *CLocalizedStringTable::GetLanguage()
{
	// The language is fetched on first use and then kept. An empty answer is not kept, so the next
	// call asks again.
	if ( m_sLanguage.IsEmpty() )
		m_sLanguage = FetchClientLanguage();
	return m_sLanguage.Get();
}

void CLocalizedStringTable::Validate( CValidator &validator, const char *pchName )
{
	validator.Push( "CLocalizedStringTable", this, pchName );
	m_Lookup.Validate( validator, "m_Lookup" );
	m_Names.Validate( validator, "m_Names" );
	m_Values.Validate( validator, "m_Values" );
	m_LocalizationFiles.Validate( validator, "m_LocalizationFiles" );
	// The string's memory is claimed by hand inside its own Push and Pop, and only if it has a
	// buffer. Each Push needs its Pop, or the entries that follow would be nested under the wrong
	// owner.
	validator.Push( "CUtlString", &m_sLanguage, "m_sLanguage" );
	if ( m_sLanguage.Access() )
		validator.ClaimMemory( m_sLanguage.Access() );
	validator.Pop();
	m_FastValueLookup.Validate( validator, "m_FastValueLookup" );
	validator.Pop();
}
