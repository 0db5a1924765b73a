#include "glyphs2/src/localizedstringtable.h"

#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "filesystem/filesystem.h"
#include "glyphs2/src/testsupport/localizetestsupport.h"
#include "raro1/testsupport/claimrecorder.h"
#include "raro1/testsupport/scratchdir.h"
#include "zuza0/testsupport/spewcapture.h"

namespace
{

// Null becomes the text "(null)", so a token that was not found fails a comparison readably
// instead of building a string from null. Values must fit in 8192 bytes with their terminator.
std::string ToUTF8( const wchar_t *pwch )
{
	if ( !pwch )
		return "(null)";
	char sz[ 8192 ];
	Q_UTF32ToUTF8( pwch, sz, sizeof( sz ), k_EUnicodeConvertDefault );
	return sz;
}

// Every token as "name=value" in iteration order, one per line.
std::string Dump( CLocalizedStringTable &table )
{
	std::string strDump;
	// Handles are followed until the invalid index comes back, so the dump also checks the order
	// of the tree. A value that holds a newline takes two lines of the dump.
	for ( glyphs::StringIndex_t i = table.GetFirstTokenIndex(); i != glyphs::INVALID_LOCALIZE_STRING_INDEX; i = table.GetNextTokenIndex( i ) )
		strDump += std::string( table.GetTokenName( i ) ) + "=" + ToUTF8( table.GetTokenValue( i ) ) + "\n";
	return strDump;
}

// The names come in the order the table lists its files, so comparing the result checks order and
// duplicates at once.
std::vector< std::string > LoadedFiles( CLocalizedStringTable &table )
{
	std::vector< std::string > vecFiles;
	for ( int i = 0; i < table.GetLoadedFileCount(); ++i )
		vecFiles.push_back( table.GetLoadedFileName( i ) );
	return vecFiles;
}

// Binary mode puts byte order marks and line ends on disk as given. Old content is replaced, which
// the reload test relies on, and the stream closes on return, so a load may follow at once.
void WriteFile( const std::string &path, const std::string &content )
{
	std::ofstream out( path, std::ios::binary | std::ios::trunc );
	out << content;
}

// The closing brace follows the pairs directly, so each pair has to end with its own newline.
std::string TokensFile( const std::string &pairs )
{
	return "\"lang\"\n{\n\t\"Language\"\t\"Test\"\n\t\"Tokens\"\n\t{\n" + pairs + "\t}\n}\n";
}

class LocalizedStringTable : public testing::Test
{
protected:
	static void SetUpTestSuite()
	{
		// As the bootstrapper does; absolute names are found through any search path.
		g_pFileSystem->AddSearchPath( ".", "MAIN" );
	}
	void SetUp() override
	{
		// A failure here skips the test body, which could not write its files; TearDown still
		// runs.
		ASSERT_TRUE( m_Dir.IsValid() );
		SetRegistryLanguageForTesting( nullptr );
		SetClientLauncherTypeForTesting( 3 );
	}
	void TearDown() override
	{
		// Without this the last language set would reach whichever test runs next in the same
		// process.
		SetRegistryLanguageForTesting( nullptr );
		SetClientLauncherTypeForTesting( 3 );
	}

	CScratchDir m_Dir;
	CLocalizedStringTable m_Table;
};

TEST_F( LocalizedStringTable, OneContentInThreeEncodingsGivesTheSameTokens )
{
	const char *rgpszFiles[] = { "encoding_utf16le.txt", "encoding_utf8bom.txt", "encoding_utf8.txt" };
	std::vector< std::string > vecDumps;
	for ( const char *pszFile : rgpszFiles )
	{
		SCOPED_TRACE( pszFile );
		// A new table for each file, so a dump can't contain tokens left by the encoding before
		// it.
		CLocalizedStringTable table;
		ASSERT_TRUE( table.AddFile( nullptr, ( std::string( KESTREL_TESTDATA_DIR ) + "/" + pszFile ).c_str() ) );
		EXPECT_STREQ( table.GetFileLanguage(), "German" );
		vecDumps.push_back( Dump( table ) );
	}
	// The literal is split after \x9F because the following "e" is a hex digit and would be taken
	// into the escape. The order ignores case: kestrel_lower stands between Kestrel_Greeting and
	// Kestrel_Quote.
	const std::string strExpected = "Kestrel_Greeting=Gr\xC3\xBC\xC3\x9F" "e, %appname%!\n"
									"kestrel_lower=klein\n"
									"Kestrel_Quote=Sie sagte \"Hallo\"\n"
									"Kestrel_Title=Kestrel \xE2\x80\x93 Einstellungen\n"
									"Kestrel_TwoLines=Erste Zeile\nZweite Zeile\n"
									"Kestrel_Wide=\xE8\xAE\xBE\xE7\xBD\xAE \xF0\x9F\x8E\x89\n";
	for ( const std::string &strDump : vecDumps )
		EXPECT_EQ( strDump, strExpected );
}

TEST_F( LocalizedStringTable, UserLanguageLoadsAfterEnglish )
{
	const std::string strEnglish = m_Dir.Path( "kestrelbootstrapper_english.txt" );
	WriteFile( strEnglish, TokensFile( "\"Shared\" \"english shared\"\n\"EnglishOnly\" \"english only\"\n\"[english]Kept\" \"kept\"\n" ) );
	// The key marked [english] must be dropped from a file that isn't the English one; the lookup
	// of "[english]Shared" below expects null.
	WriteFile( m_Dir.Path( "kestrelbootstrapper_german.txt" ),
			   TokensFile( "\"Shared\" \"german shared\"\n\"[english]Shared\" \"skipped\"\n\"GermanOnly\" \"german only\"\n" ) );
	// Differs from the file above only in the capital G. On a case-sensitive file system these are
	// two files, which shows that the registry's spelling goes into the path unchanged.
	WriteFile( m_Dir.Path( "kestrelbootstrapper_German.txt" ), TokensFile( "\"Shared\" \"German spelled\"\n" ) );
	const std::string strPattern = m_Dir.Path( "kestrelbootstrapper_%language%.txt" );

	struct Case
	{
		const char *pszRegistry; // null: no value
		const char *pszLanguage;
		const char *pszSecondFile; // null: only the English file is read
		const char *pszShared;
	};
	// English in either spelling, or no registry value at all, reads the one English file and
	// doesn't load it a second time.
	const Case cases[] = {
		{ "german", "german", "kestrelbootstrapper_german.txt", "german shared" },
		{ "German", "German", "kestrelbootstrapper_German.txt", "German spelled" },
		{ "english", "english", nullptr, "english shared" },
		{ "English", "English", nullptr, "english shared" },
		{ nullptr, "english", nullptr, "english shared" },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszRegistry ? c.pszRegistry : "(absent)" );
		SetRegistryLanguageForTesting( c.pszRegistry );
		CLocalizedStringTable table;
		EXPECT_TRUE( table.AddFile( nullptr, strPattern.c_str() ) );
		EXPECT_STREQ( table.GetLanguage(), c.pszLanguage );
		EXPECT_EQ( LastRegistryReadForTesting(), "2|Software\\Zorvik\\Kestrel|Language" );

		std::vector< std::string > vecExpectedFiles = { strEnglish };
		if ( c.pszSecondFile )
			vecExpectedFiles.push_back( m_Dir.Path( c.pszSecondFile ) );
		EXPECT_EQ( LoadedFiles( table ), vecExpectedFiles );
		// With "german" both files define Shared, and the file read later wins: "english shared"
		// is replaced by "german shared".
		EXPECT_EQ( ToUTF8( table.LookupToken( "Shared" ) ), c.pszShared );
		EXPECT_EQ( ToUTF8( table.LookupToken( "EnglishOnly" ) ), "english only" );
		EXPECT_EQ( ToUTF8( table.LookupToken( "[english]Kept" ) ), "kept" ) << "an English file keeps [english] keys";
		EXPECT_EQ( table.LookupToken( "[english]Shared" ), nullptr );
		EXPECT_EQ( table.GetTokenFileName( table.LookupTokenIndex( "EnglishOnly" ) ), strEnglish );
	}
}

// The registry value becomes part of a file path: only names of known languages are taken.
TEST_F( LocalizedStringTable, RegistryLanguageMustNameAKnownLanguage )
{
	const std::string strLoc = m_Dir.Path( "loc" );
	ASSERT_EQ( mkdir( strLoc.c_str(), 0755 ), 0 );
	// This folder makes the first value below lead to a real file:
	// "loc/kestrelbootstrapper_../../outside.txt" resolves to "loc/outside.txt". Without it the
	// open would fail anyway and the test would pass for the wrong reason.
	ASSERT_EQ( mkdir( ( strLoc + "/kestrelbootstrapper_.." ).c_str(), 0755 ), 0 );
	WriteFile( strLoc + "/kestrelbootstrapper_english.txt", TokensFile( "\"A\" \"english\"\n" ) );
	WriteFile( strLoc + "/outside.txt", TokensFile( "\"A\" \"read from outside\"\n" ) );
	// This file exists so that taking "none" as a language would show as a second loaded file and
	// a changed value.
	WriteFile( strLoc + "/kestrelbootstrapper_none.txt", TokensFile( "\"A\" \"none\"\n" ) );
	const std::string strPattern = strLoc + "/kestrelbootstrapper_%language%.txt";

	const char *rgpszValues[] = { "../../outside", "../../etc/passwd", "none", "", "klingon" };
	for ( const char *pszValue : rgpszValues )
	{
		SCOPED_TRACE( pszValue );
		SetRegistryLanguageForTesting( pszValue );
		CLocalizedStringTable table;
		EXPECT_TRUE( table.AddFile( nullptr, strPattern.c_str() ) );
		EXPECT_STREQ( table.GetLanguage(), "english" );
		// Falling back to English must not read the English file twice.
		EXPECT_EQ( table.GetLoadedFileCount(), 1 );
		EXPECT_EQ( ToUTF8( table.LookupToken( "A" ) ), "english" );
	}
}

TEST_F( LocalizedStringTable, LauncherTypeSelectsSimplifiedChinese )
{
	struct Case
	{
		int nType;
		const char *pszLanguage;
	};
	// Types 7 and 8 win over the registry's "french"; 3 and 6 leave the registry's choice in
	// place.
	const Case cases[] = { { 7, "sc_schinese" }, { 8, "sc_schinese" }, { 3, "french" }, { 6, "french" } };
	SetRegistryLanguageForTesting( "french" );
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.nType );
		SetClientLauncherTypeForTesting( c.nType );
		CLocalizedStringTable table;
		EXPECT_STREQ( table.GetLanguage(), c.pszLanguage );
	}
}

TEST_F( LocalizedStringTable, MissingEnglishFileFailsEvenWhenTheUserFileLoads )
{
	SetRegistryLanguageForTesting( "german" );
	WriteFile( m_Dir.Path( "msgs_german.txt" ), TokensFile( "\"A\" \"german\"\n" ) );
	CSpewCapture spew;
	// The result speaks for the English file, so false doesn't mean an empty table: the German
	// tokens are in and stay usable. The file that failed is not listed as loaded.
	EXPECT_FALSE( m_Table.AddFile( nullptr, m_Dir.Path( "msgs_%language%.txt" ).c_str() ) );
	EXPECT_EQ( ToUTF8( m_Table.LookupToken( "A" ) ), "german" );
	EXPECT_EQ( spew.Count( "ILocalize::AddFile() failed to load file \"" + m_Dir.Path( "msgs_english.txt" ) + "\".\n" ), 1 );
	EXPECT_EQ( LoadedFiles( m_Table ), std::vector< std::string >{ m_Dir.Path( "msgs_german.txt" ) } );
}

// A pipe no one writes to, a folder or a link at the file's name: the load neither waits nor reads
// through, and says what stood there; the file of the user's language still loads.
TEST_F( LocalizedStringTable, AnEntryThatIsNoFileAtTheNameFailsItsLoadAtOnceNamingWhatStoodThere )
{
	struct Case_t
	{
		const char *pszName;
		const char *pszFound;
	};
	// The link points to a valid token file, so a load that followed it would succeed and list the
	// English name.
	const Case_t rgCases[] = { { "a pipe", "a pipe" }, { "a folder", "a folder" }, { "a link", "a symbolic link to 'msgs_german.txt'" } };
	SetRegistryLanguageForTesting( "german" );
	WriteFile( m_Dir.Path( "msgs_german.txt" ), TokensFile( "\"A\" \"german\"\n" ) );
	const std::string strEnglish = m_Dir.Path( "msgs_english.txt" );
	for ( const Case_t &c : rgCases )
	{
		SCOPED_TRACE( c.pszName );
		if ( std::string( c.pszName ) == "a pipe" )
			ASSERT_EQ( mkfifo( strEnglish.c_str(), 0644 ), 0 );
		else if ( std::string( c.pszName ) == "a folder" )
			ASSERT_EQ( mkdir( strEnglish.c_str(), 0755 ), 0 );
		else
			ASSERT_EQ( symlink( "msgs_german.txt", strEnglish.c_str() ), 0 );
		// Declared before the future, whose destructor waits for the thread, so the table and the
		// capture outlive the load even if the test leaves early.
		CLocalizedStringTable table;
		CSpewCapture spew;
		// Bounded: a load that waits on the pipe is let go by a writer, and fails the case.
		std::future< bool > loaded =
			std::async( std::launch::async, [ & ] { return table.AddFile( nullptr, m_Dir.Path( "msgs_%language%.txt" ).c_str() ); } );
		if ( loaded.wait_for( std::chrono::seconds( 10 ) ) != std::future_status::ready )
		{
			ADD_FAILURE() << "the load waited on the pipe";
			// Opening the write end releases a reader blocked in its open, and closing it gives
			// that reader the end of the file, so the get below can return.
			close( open( strEnglish.c_str(), O_WRONLY ) );
		}
		// Waits for the loading thread to end. The table takes no lock, so it is looked at only
		// after this.
		EXPECT_FALSE( loaded.get() );
		EXPECT_EQ( spew.Count( "ILocalize::AddFile() failed to load file \"" + strEnglish + "\": found " + c.pszFound + " where a file belongs.\n" ), 1 );
		EXPECT_EQ( LoadedFiles( table ), std::vector< std::string >{ m_Dir.Path( "msgs_german.txt" ) } );
		std::error_code ec;
		// Clears the name for the next case. Removing a link leaves its target, so the German file
		// stays.
		std::filesystem::remove( strEnglish, ec );
	}
}

TEST_F( LocalizedStringTable, LookupIgnoresAsciiCaseAndOneNumberSign )
{
	m_Table.AddToken( "Mixed_Case", L"value", nullptr );
	// The bytes are a capital A umlaut in UTF-8; the lookup further down uses the small one and
	// must miss.
	m_Table.AddToken( "\xC3\x84rger", L"capital umlaut", nullptr );
	const glyphs::StringIndex_t index = m_Table.LookupTokenIndex( "Mixed_Case" );
	ASSERT_NE( index, glyphs::INVALID_LOCALIZE_STRING_INDEX );

	struct Case
	{
		const char *pszName;
		bool bFound;
	};
	// One leading '#' is dropped: "##Mixed_Case" becomes "#Mixed_Case", which is no token. A
	// shorter name or a trailing space doesn't match either.
	const Case cases[] = {
		{ "MIXED_CASE", true }, { "mixed_case", true }, { "#Mixed_Case", true }, { "#mIXED_cASE", true },
		{ "##Mixed_Case", false }, { "Mixed_Cas", false }, { "Mixed_Case ", false }, { nullptr, false },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszName ? c.pszName : "(null)" );
		EXPECT_EQ( m_Table.LookupTokenIndex( c.pszName ), c.bFound ? index : glyphs::INVALID_LOCALIZE_STRING_INDEX );
		// Compares pointers, not texts: both calls must lead to the same place in the value pool.
		// Nothing is added in this loop, so the pool can't move between them.
		EXPECT_EQ( m_Table.LookupToken( c.pszName ), c.bFound ? m_Table.GetTokenValue( index ) : nullptr );
	}
	// Only ASCII letters fold: other bytes compare exactly.
	EXPECT_EQ( m_Table.LookupTokenIndex( "\xC3\xA4rger" ), glyphs::INVALID_LOCALIZE_STRING_INDEX );

	EXPECT_STREQ( m_Table.LookupTokenUtf8( "#MIXED_CASE" ), "value" );
	const char *pszUnknown = "Not_There";
	// An unknown name comes back as the caller's own pointer, not as a copy or null.
	EXPECT_EQ( m_Table.LookupTokenUtf8( pszUnknown ), pszUnknown );
}

TEST_F( LocalizedStringTable, IterationFollowsCaselessNameOrder )
{
	// '_' is 0x5F, between 'Z' (0x5A) and 'a' (0x61), so folding to lower case would put "_under"
	// first. "Alpha" and "alpha2" show that the shorter of two names with a common start comes
	// first.
	const char *rgpszNames[] = { "Zeta", "beta", "_under", "Alpha", "alpha2", "GAMMA" };
	for ( const char *pszName : rgpszNames )
		m_Table.AddToken( pszName, L"v", nullptr );
	// Letters fold to upper case, so '_' sorts after them.
	EXPECT_EQ( Dump( m_Table ), "Alpha=v\nalpha2=v\nbeta=v\nGAMMA=v\nZeta=v\n_under=v\n" );
	// Stepping on from the invalid index stays there, so a walk that has ended can't start over.
	EXPECT_EQ( m_Table.GetNextTokenIndex( glyphs::INVALID_LOCALIZE_STRING_INDEX ), glyphs::INVALID_LOCALIZE_STRING_INDEX );

	m_Table.RemoveAllTokens();
	EXPECT_EQ( m_Table.GetFirstTokenIndex(), glyphs::INVALID_LOCALIZE_STRING_INDEX );
}

TEST_F( LocalizedStringTable, AddTokenReplacesValueAndFile )
{
	m_Table.AddToken( "Token", L"first\r\nline", "one.txt" );
	const glyphs::StringIndex_t index = m_Table.LookupTokenIndex( "token" );
	EXPECT_EQ( ToUTF8( m_Table.GetTokenValue( index ) ), "first\nline" ) << "carriage returns are dropped";
	EXPECT_STREQ( m_Table.GetTokenFileName( index ), "one.txt" );

	// A null file name takes the token away from "one.txt"; its file then reads as an empty
	// string.
	m_Table.AddToken( "TOKEN", L"second", nullptr );
	EXPECT_EQ( m_Table.LookupTokenIndex( "Token" ), index ) << "the token keeps its handle";
	EXPECT_STREQ( m_Table.GetTokenName( index ), "Token" ) << "the name keeps its first spelling";
	EXPECT_EQ( ToUTF8( m_Table.GetTokenValue( index ) ), "second" );
	EXPECT_STREQ( m_Table.GetTokenFileName( index ), "" );

	// A value taken from the table itself survives the pool growing underneath it.
	for ( int i = 0; i < 64; ++i )
		m_Table.AddToken( ( "Copy" + std::to_string( i ) ).c_str(), m_Table.LookupToken( "Token" ), nullptr );
	EXPECT_EQ( ToUTF8( m_Table.LookupToken( "Copy63" ) ), "second" );

	// A null name must be ignored without a crash.
	m_Table.AddToken( nullptr, L"ignored", nullptr );
	EXPECT_EQ( m_Table.GetTokenValue( glyphs::INVALID_LOCALIZE_STRING_INDEX ), nullptr );
}

TEST_F( LocalizedStringTable, SetTokenValueOverwritesInPlaceOnlyWhenItFits )
{
	m_Table.AddToken( "A", L"medium", nullptr );
	const glyphs::StringIndex_t index = m_Table.LookupTokenIndex( "A" );
	const int nOffset = m_Table.GetValueOffsetForTesting( index );

	// "medium" and "sixsix" both have six characters, so the new value just fits, and the five of
	// "short" fit too. The offset changes only when "a longer value", with fourteen, needs new
	// room.
	m_Table.SetTokenValue( index, L"sixsix" );
	EXPECT_EQ( m_Table.GetValueOffsetForTesting( index ), nOffset );
	EXPECT_EQ( ToUTF8( m_Table.GetTokenValue( index ) ), "sixsix" );
	m_Table.SetTokenValue( index, L"short" );
	EXPECT_EQ( m_Table.GetValueOffsetForTesting( index ), nOffset );
	EXPECT_EQ( ToUTF8( m_Table.GetTokenValue( index ) ), "short" );

	m_Table.SetTokenValue( index, L"a longer value" );
	EXPECT_NE( m_Table.GetValueOffsetForTesting( index ), nOffset );
	EXPECT_EQ( ToUTF8( m_Table.GetTokenValue( index ) ), "a longer value" );
}

// A file load shares the text of values already in the table; changing one token must not change
// the others that share it.
TEST_F( LocalizedStringTable, SetTokenValueLeavesTokensSharingTheValueAlone )
{
	// Has to be in the table before the load, since a file's values are shared with texts that are
	// already there.
	m_Table.AddToken( "Existing", L"same text", nullptr );
	const std::string strFile = m_Dir.Path( "share.txt" );
	WriteFile( strFile, TokensFile( "\"Loaded\" \"same text\"\n" ) );
	ASSERT_TRUE( m_Table.AddFile( nullptr, strFile.c_str() ) );

	const glyphs::StringIndex_t existing = m_Table.LookupTokenIndex( "Existing" );
	const glyphs::StringIndex_t loaded = m_Table.LookupTokenIndex( "Loaded" );
	// Stops the test if nothing is shared, because the checks below would then pass without
	// proving anything.
	ASSERT_EQ( m_Table.GetValueOffsetForTesting( loaded ), m_Table.GetValueOffsetForTesting( existing ) ) << "identical values share one text";

	// "short" would fit over "same text", so a check of length alone would write in place and
	// change Existing too.
	m_Table.SetTokenValue( loaded, L"short" );
	EXPECT_EQ( ToUTF8( m_Table.GetTokenValue( loaded ) ), "short" );
	EXPECT_EQ( ToUTF8( m_Table.GetTokenValue( existing ) ), "same text" );
}

TEST_F( LocalizedStringTable, ReaddedFileMovesToTheEnd )
{
	const std::string strA = m_Dir.Path( "a.txt" );
	const std::string strB = m_Dir.Path( "b.txt" );
	WriteFile( strA, TokensFile( "\"A\" \"a1\"\n" ) );
	WriteFile( strB, TokensFile( "\"B\" \"b1\"\n" ) );
	ASSERT_TRUE( m_Table.AddFile( nullptr, strA.c_str() ) );
	ASSERT_TRUE( m_Table.AddFile( nullptr, strB.c_str() ) );
	// The list goes from a, b to b, a: a file loaded again moves to the end and isn't listed
	// twice.
	ASSERT_TRUE( m_Table.AddFile( nullptr, strA.c_str() ) );
	EXPECT_EQ( LoadedFiles( m_Table ), ( std::vector< std::string >{ strB, strA } ) );
	// 2 is one past the last file. An index outside the list gives an empty string, not null.
	EXPECT_STREQ( m_Table.GetLoadedFileName( 2 ), "" );
	EXPECT_STREQ( m_Table.GetLoadedFileName( -1 ), "" );

	// A reload reads the current contents of every loaded file.
	WriteFile( strA, TokensFile( "\"A\" \"a2\"\n" ) );
	{
		CSpewCapture spew;
		// A name that isn't loaded triggers no reload, so A keeps "a1" although the file on disk
		// already says "a2".
		m_Table.ReloadFileIfLoaded( "/no/such/file.txt" );
		EXPECT_EQ( ToUTF8( m_Table.LookupToken( "A" ) ), "a1" );
		std::string strCaseChanged = strA;
		// Turns "a.txt" into "a.txT": loaded names are matched without regard to case. The message
		// shows the spelling passed in, while the list keeps the one the file was loaded under.
		strCaseChanged.back() = 'T';
		m_Table.ReloadFileIfLoaded( strCaseChanged.c_str() );
		EXPECT_EQ( spew.Count( "reloading localization file " + strCaseChanged + "\n" ), 1 );
	}
	EXPECT_EQ( ToUTF8( m_Table.LookupToken( "A" ) ), "a2" );
	EXPECT_EQ( LoadedFiles( m_Table ), ( std::vector< std::string >{ strB, strA } ) );

	m_Table.RemoveAllTokens();
	// Emptying the table forgets its files as well as its tokens.
	EXPECT_EQ( m_Table.GetLoadedFileCount(), 0 );
	EXPECT_EQ( m_Table.LookupToken( "A" ), nullptr );
}

TEST_F( LocalizedStringTable, Utf16FileOfOddLengthIsRead )
{
	// The two bytes are the byte order mark of little-endian UTF-16, so each ASCII character below
	// is written as its own byte followed by a zero byte.
	std::string strFile( "\xFF\xFE", 2 );
	for ( char ch : std::string( "\"Tokens\" { \"A\" \"x\" }" ) )
	{
		strFile += ch;
		strFile += '\0';
	}
	strFile += 'Q'; // half a unit at the end
	const std::string strPath = m_Dir.Path( "odd.txt" );
	WriteFile( strPath, strFile );
	ASSERT_TRUE( m_Table.AddFile( nullptr, strPath.c_str() ) );
	EXPECT_EQ( ToUTF8( m_Table.LookupToken( "A" ) ), "x" );
}

// Reads the file back with a decoder that shares no code with the table, so a mistake made alike
// in writing and reading can't cancel out. The text starts with "BOM " or "NO BOM ", and the first
// two bytes are cut off either way. The path stands in single quotes in the command and must not
// contain one.
std::string DecodeWithPython( const std::string &path )
{
	// The packaged interpreter in isolated mode starts in a few milliseconds.
	const std::string strPython = access( "/usr/bin/python3", X_OK ) == 0 ? "/usr/bin/python3" : "python3";
	// The script writes bytes to the raw output, so neither the locale nor newline translation can
	// alter the text.
	const std::string command = strPython + " -I -S -c 'import sys; d = open(sys.argv[1], \"rb\").read(); "
										"out = (\"BOM \" if d[:2] == b\"\\xff\\xfe\" else \"NO BOM \") + d[2:].decode(\"utf-16-le\"); "
										"sys.stdout.buffer.write(out.encode(\"utf-8\"))' '" +
								path + "'";
	FILE *pPipe = popen( command.c_str(), "r" );
	if ( !pPipe )
		return "popen failed";
	std::string strOut;
	char rgch[ 4096 ];
	size_t cch;
	// Output may arrive in several pieces, so it is gathered until the end. A script that fails
	// leaves it empty, and the caller's comparison fails.
	while ( ( cch = fread( rgch, 1, sizeof( rgch ), pPipe ) ) > 0 )
		strOut.append( rgch, cch );
	pclose( pPipe );
	return strOut;
}

TEST_F( LocalizedStringTable, WriteTokenFileWritesTheFileItsTokensCameFrom )
{
	const std::string strFile = m_Dir.Path( "roundtrip.txt" );
	const std::string strOther = m_Dir.Path( "other.txt" );
	// Values are written unescaped, so a round trip holds for values without double quotes.
	WriteFile( strFile, TokensFile( "\"Kestrel_Greeting\" \"Gr\xC3\xBC\xC3\x9F" "e, %appname%!\"\n"
									"\"kestrel_lower\" \"klein\"\n"
									"\"Kestrel_TwoLines\" \"Erste Zeile\\nZweite Zeile\"\n"
									"\"Kestrel_Wide\" \"\xE8\xAE\xBE\xE7\xBD\xAE \xF0\x9F\x8E\x89\"\n" ) );
	WriteFile( strOther, TokensFile( "\"Aaa_Other\" \"not written\"\n" ) );
	ASSERT_TRUE( m_Table.AddFile( nullptr, strFile.c_str() ) );
	ASSERT_TRUE( m_Table.AddFile( nullptr, strOther.c_str() ) );
	// A token that came from no file belongs to none, so it must not appear in the written file,
	// like the one from the other file.
	m_Table.AddToken( "Bbb_NoFile", L"not written either", nullptr );

	// The name both selects the tokens and is the target, so the source file is overwritten with
	// what the table holds.
	ASSERT_TRUE( m_Table.WriteTokenFile( nullptr, strFile.c_str() ) );
	// The language is written as "English" although the file read said "Test". The writer's own
	// lines end in \r\n, while the newline inside Kestrel_TwoLines stays a bare \n.
	const std::string strExpected = "BOM \"lang\"\r\n{\r\n\"Language\" \"English\"\r\n\"Tokens\"\r\n{\r\n"
									"\t\"Kestrel_Greeting\"\t\t\"Gr\xC3\xBC\xC3\x9F" "e, %appname%!\"\r\n"
									"\t\"kestrel_lower\"\t\t\"klein\"\r\n"
									"\t\"Kestrel_TwoLines\"\t\t\"Erste Zeile\nZweite Zeile\"\r\n"
									"\t\"Kestrel_Wide\"\t\t\"\xE8\xAE\xBE\xE7\xBD\xAE \xF0\x9F\x8E\x89\"\r\n"
									"}\r\n}\r\n";
	EXPECT_EQ( DecodeWithPython( strFile ), strExpected );

	// A new table shows that the written form, with that bare newline inside quotes, reads back to
	// the same tokens.
	CLocalizedStringTable reread;
	ASSERT_TRUE( reread.AddFile( nullptr, strFile.c_str() ) );
	EXPECT_EQ( Dump( reread ), "Kestrel_Greeting=Gr\xC3\xBC\xC3\x9F" "e, %appname%!\n"
							   "kestrel_lower=klein\n"
							   "Kestrel_TwoLines=Erste Zeile\nZweite Zeile\n"
							   "Kestrel_Wide=\xE8\xAE\xBE\xE7\xBD\xAE \xF0\x9F\x8E\x89\n" );
	EXPECT_STREQ( reread.GetFileLanguage(), "English" );

	// A name no file was loaded under owns no tokens.
	const std::string strUnloaded = m_Dir.Path( "never_loaded.txt" );
	ASSERT_TRUE( m_Table.WriteTokenFile( nullptr, strUnloaded.c_str() ) );
	EXPECT_EQ( DecodeWithPython( strUnloaded ), "BOM \"lang\"\r\n{\r\n\"Language\" \"English\"\r\n\"Tokens\"\r\n{\r\n}\r\n}\r\n" );

	// A missing folder makes the write fail with false.
	EXPECT_FALSE( m_Table.WriteTokenFile( nullptr, m_Dir.Path( "no/such/dir/x.txt" ).c_str() ) );
}

TEST_F( LocalizedStringTable, ValidateReportsEveryBlock )
{
	const std::string strFile = m_Dir.Path( "validate.txt" );
	WriteFile( strFile, TokensFile( "\"A\" \"a\"\n" ) );
	ASSERT_TRUE( m_Table.AddFile( nullptr, strFile.c_str() ) );
	// Asking for the language makes sure m_sLanguage holds text, and so a block to report, before
	// Validate runs.
	ASSERT_STREQ( m_Table.GetLanguage(), "english" );

	CClaimRecorder recorder;
	m_Table.Validate( recorder.Validator(), "g_StringTable" );
	// The list must match exactly. m_FastValueLookup isn't in it, so it may own no block once a
	// load is over, and a new member that owns memory needs its path here.
	const std::vector< std::string > vecExpected = { "g_StringTable/m_LocalizationFiles/m_Memory", "g_StringTable/m_Lookup/m_Elements",
		"g_StringTable/m_Names/m_Memory", "g_StringTable/m_Values/m_Memory", "g_StringTable/m_sLanguage" };
	EXPECT_EQ( recorder.Paths(), vecExpected );
}

} // namespace
