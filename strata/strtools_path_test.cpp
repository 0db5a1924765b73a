/*
 * Exercises the path tools on literal tables: dot removal, slashes, file name parts, relative and
 * absolute forms, and forbidden characters. As many of the tools edit in place, the loops copy
 * each literal into a writable buffer and compare the text left there. Buffers prefilled with junk
 * show that a failed call clears its output, and short buffers probe the exact size limits.
 * Asserts and error spew are caught by capture objects, which work while they are in scope. One
 * test changes the working directory of the whole process and has to put it back.
 */
#include "strata/strtools.h"

#include <clocale>
#include <cstring>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "raro1/testsupport/assertcapture.h"
#include "zuza0/dbg.h"

namespace
{
// Records error spew (the out-of-space report of Q_AppendSlash) while it lives.
class CErrorSpewCapture
{
public:
	// Remembers the current hook and sets the text target before installing its own, so Record
	// finds the target from its first call.
	CErrorSpewCapture() : m_pfnPrevious( GetSpewOutputFunc() )
	{
		s_pText = &m_strText;
		SetSpewOutputFunc( Record );
	}
	// Undoes the steps in reverse order. The target is shared by all instances, so captures must
	// not be nested: the inner one would leave the outer without a target.
	~CErrorSpewCapture()
	{
		SetSpewOutputFunc( m_pfnPrevious );
		s_pText = nullptr;
	}
	const std::string &Text() const { return m_strText; }

private:
	// A plain function serves as the hook and receives no object, which is why it reaches the text
	// through the static pointer.
	static SpewRetval_t Record( SpewType_t type, const char *pchText )
	{
		// Other spew types are dropped, so Text() holds errors only.
		if ( type == SPEW_ERROR && s_pText )
			*s_pText += pchText;
		return SPEW_CONTINUE;
	}
	inline static std::string *s_pText = nullptr;
	SpewOutputFunc_t m_pfnPrevious;
	std::string m_strText;
};

// Gives an empty string when getcwd fails; a caller that relies on the path has to check for that.
std::string CurrentDirectory()
{
	char sz[ 4096 ];
	return getcwd( sz, sizeof( sz ) ) ? sz : "";
}
} // namespace

TEST( StrToolsPath, RemoveDotSlashes )
{
	struct Case { const char *pszIn; const char *pszOut; bool bResult; };
	// Rows that fail carry a null pszOut, because the buffer may then hold a half-reduced path
	// that is not worth comparing.
	const Case cases[] = {
		{ "a/./b", "a/b", true },
		{ "a/././b", "a/b", true },
		{ "a/b/../c", "a/c", true },
		{ "a/../c", "c", true },
		{ "/a/../c", "/c", true },
		{ "a/b/c/../../d", "a/d", true },
		{ "./a", "a", true },
		{ "a/.", "a/", true },
		{ "a/..b", "a/..b", true },
		{ "a/b..", "a/b..", true },
		{ "a/.../b", "a/.../b", true },
		{ "...", "...", true },
		{ "a\\.\\b", "a/b", true },
		{ "a\\b\\..\\c", "a/c", true },
		{ "c:\\a\\.\\b", "c:/a/b", true },   // drive prefix kept, the rest normalised
		{ "c:a\\..\\b", "c:b", true },
		{ "../a", nullptr, false },
		{ "/../a", nullptr, false },
		{ "..", nullptr, false },
		{ "a/../../b", nullptr, false },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszIn );
		// The edit moves the terminator but not the string's size, so the comparison goes through
		// c_str().
		std::string buf( c.pszIn );
		EXPECT_EQ( c.bResult, Q_RemoveDotSlashes( buf.data(), '/' ) );
		if ( c.pszOut )
		{
			EXPECT_STREQ( c.pszOut, buf.c_str() );
		}
	}
	EXPECT_FALSE( Q_RemoveDotSlashes( nullptr, '/' ) );
}

TEST( StrToolsPath, OnlyTheGivenSeparatorSeparates )
{
	// A path as the kernel reads it: a backslash is a byte of a name, so it neither separates nor
	// collapses, and "." or ".." beside one is no component.
	struct Case { const char *pszIn; const char *pszNoDots; bool bResult; const char *pszCollapsed; };
	// Each text goes through both functions separately, so pszCollapsed still contains the dot
	// components. "//a///b" shows the two apart: dot removal leaves the run alone, collapsing
	// shortens it but keeps the leading pair.
	const Case cases[] = {
		{ "/G\\K/./package", "/G\\K/package", true, "/G\\K/./package" },
		{ "/G\\K/x/../package", "/G\\K/package", true, "/G\\K/x/../package" },
		{ "a\\.\\b", "a\\.\\b", true, "a\\.\\b" },
		{ "a\\..\\b", "a\\..\\b", true, "a\\..\\b" },
		{ "a\\b/../c", "c", true, "a\\b/../c" },
		{ "c:\\a/./b", "c:\\a/b", true, "c:\\a/./b" }, // no drive prefix either
		{ "/a\\\\b//c", "/a\\\\b//c", true, "/a\\\\b/c" },
		{ "//a///b", "//a///b", true, "//a/b" },
		{ "/..\\a", "/..\\a", true, "/..\\a" },
		{ "/../a", nullptr, false, "/../a" },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszIn );
		std::string buf( c.pszIn );
		EXPECT_EQ( c.bResult, Q_RemoveDotComponents( buf.data(), '/' ) );
		if ( c.pszNoDots )
		{
			EXPECT_STREQ( c.pszNoDots, buf.c_str() );
		}
		// A fresh copy, since the first buffer has already been edited.
		std::string collapsed( c.pszIn );
		Q_CollapseDoubleSeparators( collapsed.data(), '/' );
		EXPECT_STREQ( c.pszCollapsed, collapsed.c_str() );
	}
	EXPECT_FALSE( Q_RemoveDotComponents( nullptr, '/' ) );
	// Passes if the call simply returns.
	Q_CollapseDoubleSeparators( nullptr, '/' );
}

TEST( StrToolsPath, SlashHandling )
{
	struct Case { const char *pszIn; const char *pszCollapsed; };
	const Case cases[] = {
		{ "a//b", "a/b" },
		{ "a///b", "a/b" },
		{ "a/\\b", "a\\b" }, // a run keeps its last character
		{ "//a//b", "//a/b" }, // the leading pair stays
		{ "a/", "a/" },
		{ "", "" },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszIn );
		std::string buf( c.pszIn );
		Q_CollapseDoubleSlashes( buf.data() );
		EXPECT_STREQ( c.pszCollapsed, buf.c_str() );
	}

	char szFix[] = "a\\b/c";
	Q_FixSlashes( szFix, '/' );
	EXPECT_STREQ( "a/b/c", szFix );
	// Four bytes for a count of 3, as the terminator is not part of the count.
	char szCopy[ 4 ];
	Q_FixSlashesCopy( "a\\b\\c", szCopy, 3, '/' );
	EXPECT_STREQ( "a/b", szCopy );

	char szStrip[] = "a/";
	Q_StripTrailingSlash( szStrip );
	EXPECT_STREQ( "a", szStrip );
	// A lone slash is shorter than the two characters needed for stripping, so the root survives.
	char szRoot[] = "/";
	Q_StripTrailingSlash( szRoot );
	EXPECT_STREQ( "/", szRoot );
}

TEST( StrToolsPath, AppendSlashAndCompose )
{
	char sz[ 8 ] = "abc";
	Q_AppendSlash( sz, sizeof( sz ) );
	EXPECT_STREQ( "abc/", sz );
	// Repeating the call must not add a second slash.
	Q_AppendSlash( sz, sizeof( sz ) );
	EXPECT_STREQ( "abc/", sz );
	char szEmpty[ 4 ] = "";
	Q_AppendSlash( szEmpty, sizeof( szEmpty ) );
	EXPECT_STREQ( "", szEmpty );

	// Three letters and the terminator fill the buffer, so there is no room for a slash; the text
	// must stay whole and the failure must be reported.
	char szFull[ 4 ] = "abc";
	{
		// The block ends the capture before the remaining calls, so they run with the previous
		// hook.
		CErrorSpewCapture capture;
		Q_AppendSlash( szFull, sizeof( szFull ) );
		EXPECT_NE( std::string::npos, capture.Text().find( "Q_AppendSlash: ran out of space on abc." ) ) << capture.Text();
	}
	EXPECT_STREQ( "abc", szFull );

	char szComposed[ 32 ];
	Q_ComposeFileName( "dir\\sub", "f.txt", szComposed, sizeof( szComposed ) );
	EXPECT_STREQ( "dir/sub/f.txt", szComposed );
	Q_ComposeFileName( "dir/", "f.txt", szComposed, sizeof( szComposed ) );
	EXPECT_STREQ( "dir/f.txt", szComposed );
}

TEST( StrToolsPath, FileNamesAndExtensions )
{
	struct Case { const char *pszIn; const char *pszUnqualified; const char *pszExtension; const char *pszStripped; const char *pszBase; };
	// Two rows differ between functions: ".profile" is all extension, so its base name is empty,
	// and "b." has no extension although stripping still removes its dot.
	const Case cases[] = {
		{ "a/b/c.txt", "c.txt", "txt", "a/b/c", "c" },
		{ "file.tar.gz", "file.tar.gz", "gz", "file.tar", "file.tar" },
		{ "dir.d/file", "file", nullptr, "dir.d/file", "file" },
		{ "a/.profile", ".profile", "profile", "a/", "" },
		{ "a/b.", "b.", nullptr, "a/b", "b" },
		{ "a.b/c", "c", nullptr, "a.b/c", "c" },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszIn );
		EXPECT_STREQ( c.pszUnqualified, Q_UnqualifiedFileName( c.pszIn ) );
		const char *pExt = Q_GetFileExtension( c.pszIn );
		if ( c.pszExtension )
		{
			EXPECT_STREQ( c.pszExtension, pExt );
		}
		else
		{
			EXPECT_EQ( nullptr, pExt );
		}
		// The prefilled "x" shows that the destination is emptied when there is no extension.
		char szExt[ 16 ] = "x";
		Q_ExtractFileExtension( c.pszIn, szExt, sizeof( szExt ) );
		EXPECT_STREQ( c.pszExtension ? c.pszExtension : "", szExt );

		char szOut[ 64 ];
		Q_StripExtension( c.pszIn, szOut, sizeof( szOut ) );
		EXPECT_STREQ( c.pszStripped, szOut );
		std::string inPlace( c.pszIn );
		// Input and output are the same buffer here, and its size includes the terminator.
		Q_StripExtension( inPlace.data(), inPlace.data(), int( inPlace.size() + 1 ) );
		EXPECT_STREQ( c.pszStripped, inPlace.c_str() );

		Q_GetFileBaseName( c.pszIn, szOut, sizeof( szOut ) );
		EXPECT_STREQ( c.pszBase, szOut );
	}

	// Only Q_StripExtension looks past a backslash; the others split at '/' alone.
	char szStripped[ 32 ];
	Q_StripExtension( "dir\\x.d\\file", szStripped, sizeof( szStripped ) );
	EXPECT_STREQ( "dir\\x.d\\file", szStripped );
	// With no '/' in the text the whole of it is one file name, so the extension starts after its
	// last dot and contains the backslash.
	EXPECT_STREQ( "d\\file", Q_GetFileExtension( "dir\\x.d\\file" ) );

	char szShort[ 4 ];
	// Four bytes leave room for three characters of "longname".
	Q_GetFileBaseName( "dir/longname.txt", szShort, sizeof( szShort ) );
	EXPECT_STREQ( "lon", szShort );
	Q_GetFileBaseName( nullptr, szShort, sizeof( szShort ) );
	EXPECT_STREQ( "", szShort );
}

TEST( StrToolsPath, EnsureAndReplaceExtension )
{
	struct Case { const char *pszIn; const char *pszEnsured; const char *pszReplaced; };
	// "dir.d/file" gets an extension because the search stops at the slash before it reaches the
	// directory's dot. Replacing in ".profile" strips everything first, which leaves only ".txt".
	const Case cases[] = {
		{ "file", "file.txt", "file.txt" },
		{ "file.txt", "file.txt", "file.txt" },
		{ "file.dat", "file.dat", "file.txt" },
		{ "dir.d/file", "dir.d/file.txt", "dir.d/file.txt" },
		{ ".profile", ".profile.txt", ".txt" }, // index 0 is never taken for an extension dot
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszIn );
		char sz[ 32 ];
		Q_strncpy( sz, c.pszIn, sizeof( sz ) );
		Q_EnsureExtension( sz, ".txt", sizeof( sz ) );
		EXPECT_STREQ( c.pszEnsured, sz );
		Q_strncpy( sz, c.pszIn, sizeof( sz ) );
		Q_ReplaceExtension( sz, "txt", sizeof( sz ) );
		EXPECT_STREQ( c.pszReplaced, sz );
	}

	CAssertCapture asserts;
	char sz[ 16 ] = "file";
	// The missing dot has to raise exactly one assert, found by the text of its condition.
	Q_EnsureExtension( sz, "txt", sizeof( sz ) );
	EXPECT_EQ( 1, asserts.CountOf( "extension[ 0 ] == '.'" ) ) << asserts.All();
}

TEST( StrToolsPath, DirectoryParts )
{
	struct Case { const char *pszIn; const char *pszStripped; int nCut; const char *pszFilePath; bool bFilePath; };
	// The two functions part ways on "/c", where stripping leaves nothing but extraction keeps the
	// root, and on "a/b/", where stripping removes only the final slash while extraction treats
	// "b/" as the last part.
	const Case cases[] = {
		{ "a/b/c.txt", "a/b", 3, "a/b/", true },
		{ "c.txt", "", 0, "", false },
		{ "/c", "", 0, "/", true },
		{ "a/b/", "a/b", 3, "a/", true },
		{ "", "", 0, "", false },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszIn );
		std::string buf( c.pszIn );
		EXPECT_EQ( c.nCut, Q_StripFilename( buf.data() ) );
		EXPECT_STREQ( c.pszStripped, buf.c_str() );

		char szDest[ 32 ] = "junk";
		EXPECT_EQ( c.bFilePath, Q_ExtractFilePath( c.pszIn, szDest, sizeof( szDest ) ) );
		EXPECT_STREQ( c.pszFilePath, szDest );
	}

	char szSmall[ 3 ];
	// The directory part "abc/def/" is cut to two characters, and the answer is still true because
	// something was kept.
	EXPECT_TRUE( Q_ExtractFilePath( "abc/def/g", szSmall, sizeof( szSmall ) ) );
	EXPECT_STREQ( "ab", szSmall );
	CAssertCapture asserts;
	// A size of 0 must be refused before the buffer is written to.
	EXPECT_FALSE( Q_ExtractFilePath( "a/b", szSmall, 0 ) );
	EXPECT_EQ( 1, asserts.CountOf( "destSize >= 1" ) );
}

TEST( StrToolsPath, StripLastDirectory )
{
	struct Case { const char *pszIn; const char *pszOut; bool bResult; };
	// The refused rows must come back unchanged, with ".\" keeping its backslash. The row
	// "a\x/b/c" shows conversion of the part that is kept.
	const Case cases[] = {
		{ "a/b/c", "a/b/", true },
		{ "a/b/c/", "a/b/", true },
		{ "a\\x/b/c", "a/x/b/", true },
		{ "/a", "/", true },
		{ "abc", "./", true },
		{ "./", "./", false },
		{ ".\\", ".\\", false },
		{ "", "", false },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszIn );
		char sz[ 16 ];
		Q_strncpy( sz, c.pszIn, sizeof( sz ) );
		EXPECT_EQ( c.bResult, Q_StripLastDirectory( sz, sizeof( sz ) ) );
		EXPECT_STREQ( c.pszOut, sz );
	}
}

TEST( StrToolsPath, MakeRelativePath )
{
	// The function compares with tolower, which follows the locale, so the test fixes it first.
	ASSERT_NE( nullptr, setlocale( LC_ALL, "C" ) );
	struct Case { const char *pszFull; const char *pszDir; const char *pszOut; bool bResult; };
	// For "/a/x/y" the shared part is "/a/", which leaves "x/y" to climb out of and "b/c.txt" to
	// append; the form with a trailing slash must give the same two steps.
	const Case cases[] = {
		{ "/a/b/c.txt", "/a/b", "c.txt", true },
		{ "/a/b/c.txt", "/a/b/", "c.txt", true },
		{ "/a/b/c.txt", "/a/x/y", "../../b/c.txt", true },
		{ "/a/b/c.txt", "/a/x/y/", "../../b/c.txt", true },
		{ "/a/b/c.txt", "/A/B/", "c.txt", true },
		{ "/a/b/c.txt", "/a", "b/c.txt", true },
		{ "a/b", "x/y", "", false }, // no common directory
		{ "", "/a", "", false },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( std::string( c.pszFull ) + " vs " + c.pszDir );
		char sz[ 64 ] = "junk";
		EXPECT_EQ( c.bResult, Q_MakeRelativePath( c.pszFull, c.pszDir, sz, sizeof( sz ) ) );
		EXPECT_STREQ( c.pszOut, sz );
	}

	// Too small for the "../" steps, and too small for the remainder.
	char szTiny[ 5 ] = "junk";
	// The first step up leaves 2 of the 5 bytes, and the second needs 4.
	EXPECT_FALSE( Q_MakeRelativePath( "/a/b/c.txt", "/a/x/y", szTiny, sizeof( szTiny ) ) );
	EXPECT_STREQ( "", szTiny );
	char szShort[ 5 ] = "junk";
	// No steps are needed here, but "c.txt" takes five characters and a terminator, one byte more
	// than there is.
	EXPECT_FALSE( Q_MakeRelativePath( "/a/b/c.txt", "/a/b", szShort, sizeof( szShort ) ) );
	EXPECT_STREQ( "", szShort );
	char szExact[ 6 ];
	// Six bytes are the smallest buffer that works.
	EXPECT_TRUE( Q_MakeRelativePath( "/a/b/c.txt", "/a/b", szExact, sizeof( szExact ) ) );
	EXPECT_STREQ( "c.txt", szExact );
	EXPECT_FALSE( Q_MakeRelativePath( "/a/b", "/a", szShort, 0 ) );
}

TEST( StrToolsPath, MakeAbsolutePath )
{
	const std::string cwd = CurrentDirectory();
	ASSERT_FALSE( cwd.empty() );

	char sz[ 4096 ];
	// An absolute path needs no starting directory, so null is fine; the dots are still removed.
	EXPECT_TRUE( Q_MakeAbsolutePath( sz, sizeof( sz ), "/x/./y/../z", nullptr ) );
	EXPECT_STREQ( "/x/z", sz );
	// Joined first to "/base/c/../d" and reduced afterwards, so ".." removes "c" and not the base.
	EXPECT_TRUE( Q_MakeAbsolutePath( sz, sizeof( sz ), "c/../d", "/base" ) );
	EXPECT_STREQ( "/base/d", sz );
	EXPECT_TRUE( Q_MakeAbsolutePath( sz, sizeof( sz ), "f", "/base/" ) );
	EXPECT_STREQ( "/base/f", sz );
	EXPECT_TRUE( Q_MakeAbsolutePath( sz, sizeof( sz ), "f", nullptr ) );
	EXPECT_EQ( cwd + "/f", sz );
	// A relative starting directory is itself placed under the working directory.
	EXPECT_TRUE( Q_MakeAbsolutePath( sz, sizeof( sz ), "f", "sub" ) );
	EXPECT_EQ( cwd + "/sub/f", sz );

	// Failures answer false with an empty output instead of a half-built path.
	{
		CAssertCapture asserts;
		Q_strncpy( sz, "junk", sizeof( sz ) );
		// Climbing above the root fails in dot removal, which also raises an assert; the block
		// keeps its capture apart from the size checks that follow.
		EXPECT_FALSE( Q_MakeAbsolutePath( sz, sizeof( sz ), "/../a", nullptr ) );
		EXPECT_STREQ( "", sz );
		EXPECT_EQ( 1, asserts.CountOf( "Q_RemoveDotSlashes failed for" ) ) << asserts.All();
	}
	char szSmall[ 8 ] = "junk";
	// "/base/" takes six of the eight bytes and the name does not fit behind it, so the part
	// already written must be cleared.
	EXPECT_FALSE( Q_MakeAbsolutePath( szSmall, sizeof( szSmall ), "a/long/name", "/base" ) );
	EXPECT_STREQ( "", szSmall );
	EXPECT_FALSE( Q_MakeAbsolutePath( szSmall, sizeof( szSmall ), "/abcdefgh", nullptr ) );
	EXPECT_STREQ( "", szSmall );
}

TEST( StrToolsPath, CurrentDirectoryWrappers )
{
	// Taken before the first change, as it is the only way back to the starting directory.
	const std::string cwd = CurrentDirectory();
	char sz[ 4096 ];
	ASSERT_TRUE( Q_SetCurrentDirectory( "/" ) );
	EXPECT_TRUE( Q_GetCurrentDirectory( sz, sizeof( sz ) ) );
	EXPECT_STREQ( "/", sz );
	// A failed change leaves the process where it was.
	EXPECT_FALSE( Q_SetCurrentDirectory( "/no/such/dir/anywhere" ) );
	// Later tests in this process resolve relative paths from here, so the directory must be
	// restored.
	ASSERT_TRUE( Q_SetCurrentDirectory( cwd.c_str() ) );
	// One byte cannot hold even "/" with its terminator.
	EXPECT_FALSE( Q_GetCurrentDirectory( sz, 1 ) );
}

TEST( StrToolsPath, InvalidFileNameChars )
{
	struct Case { const char *pszName; bool bStrict; bool bLoose; };
	// Rows with true and false hold a character that only the strict set forbids: a colon, a
	// slash, a backslash or a question mark. Control characters fail in both modes.
	const Case cases[] = {
		{ "name.txt", false, false },
		{ "c:name", true, false },
		{ "a/b", true, false },
		{ "a\\b", true, false },
		{ "what?", true, false },
		{ "a*b", true, true },
		{ "a|b", true, true },
		{ "tab\there", true, true },
		{ "del\x7f", true, true },
		{ "caf\xc3\xa9", false, false }, // bytes above 0x7F are allowed
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszName );
		EXPECT_EQ( c.bStrict, Q_HasInvalidFileNameChars( c.pszName, false, nullptr ) );
		EXPECT_EQ( c.bLoose, Q_HasInvalidFileNameChars( c.pszName, true, nullptr ) );
		EXPECT_EQ( c.bStrict, Q_HasInvalidFileNameCharsStrict( c.pszName, nullptr ) );
		EXPECT_EQ( c.bLoose, Q_HasInvalidFileNameCharsLoose( c.pszName, nullptr ) );
	}
	EXPECT_TRUE( Q_HasInvalidFileNameChars( "a#b", true, "#" ) );
	// The length decides how much of the extra set counts: 2 reaches the '#', 1 stops at the 'x'.
	EXPECT_TRUE( Q_IsInvalidFileNameChar( '#', false, "x#", 2 ) );
	EXPECT_FALSE( Q_IsInvalidFileNameChar( '#', false, "x#", 1 ) );

	char szSanitize[] = "a:b\tc#d";
	// Three rules meet in one string: ':' is in the strict set, the tab is a control character,
	// and '#' comes from the extra set.
	Q_SanitizeFileName( szSanitize, '_', "#" );
	EXPECT_STREQ( "a_b_c_d", szSanitize );
	char szCopy[ 5 ];
	Q_SanitizeFileNameCopy( "x/y*zzz", '-', szCopy, sizeof( szCopy ), nullptr );
	EXPECT_STREQ( "x-y-", szCopy );

	struct RemoveCase { const char *pszIn; const char *pszOut; };
	// Blanks are trimmed after the removal, so "a:b?c  " passes through "abc  " on its way to
	// "abc".
	const RemoveCase removeCases[] = {
		{ "a:b?c  ", "abc" },
		{ "   ", " " },
		{ "x\ty", "x\ty" }, // control bytes stay
		{ "<>", "" },
	};
	for ( const RemoveCase &c : removeCases )
	{
		SCOPED_TRACE( c.pszIn );
		std::string buf( c.pszIn );
		Q_RemoveInvalidFileNameChars( buf.data() );
		EXPECT_STREQ( c.pszOut, buf.c_str() );
	}
	Q_RemoveInvalidFileNameChars( nullptr );
}

TEST( StrToolsPath, NormalizeAndAbsoluteTests )
{
	char sz[ 32 ];
	// Passes through "/a//b/./c/../d" after lowercasing, "/a/b/./c/../d" after collapsing and
	// "/a/b/c/../d" after the single dot goes.
	EXPECT_TRUE( Q_NormalizePath( sz, sizeof( sz ), "/A//B/./C/../d", '/', true ) );
	EXPECT_STREQ( "/a/b/d", sz );
	// Collapses to "/../x", which would climb above the root.
	EXPECT_FALSE( Q_NormalizePath( sz, sizeof( sz ), "/..//x", '/', false ) );

	EXPECT_TRUE( Q_IsAbsolutePath( "/x" ) );
	EXPECT_FALSE( Q_IsAbsolutePath( "x/y" ) );
	EXPECT_FALSE( Q_IsAbsolutePath( nullptr ) );
	CAssertCapture asserts;
	EXPECT_TRUE( Q_AssertAbsolutePath( "/x" ) );
	EXPECT_EQ( 0, asserts.Count() );
	// A relative path still answers true, so the assert count below is what tells the two calls
	// apart.
	EXPECT_TRUE( Q_AssertAbsolutePath( "rel" ) );
	EXPECT_EQ( 1, asserts.CountOf( "Q_IsAbsolutePath( pPath )" ) );
}
