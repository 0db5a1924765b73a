// CPathString: absolute, normalised paths for the file layer.

#include "raro1/pathstring.h"

#include <cstring>
#include <unistd.h>

#include "raro1/utlstring.h"
#include "strata/strtools.h"
#include "strata/strtools_unicode.h"
#include "zuza0/dbg.h"
#include "zuza0/memalloc.h"
#include "zuza0/validator.h"

namespace
{
// UTF-8 never decodes to more characters than it has bytes, so a path that passed the limit in
// Init fits here with its terminator.
constexpr size_t k_cchWide = CPathString::k_cchMaxPath; // wide characters per wide form

// The length excludes the terminator, which is added here. The result belongs to the caller and
// must go back to the same allocator, as CPathString::Free does.
char *CopyText( const char *pch, size_t cch )
{
	char *pchNew = static_cast< char * >( g_pMemAllocKestrel()->Alloc( cch + 1 ) );
	memcpy( pchNew, pch, cch );
	pchNew[ cch ] = '\0';
	return pchNew;
}

// The kernel's one separator: a backslash is a byte of a name, so a folder whose name holds one is
// that folder and never the one at the same text with '/' in its place.
inline bool EndsWithSlash( const char *pch, size_t cch )
{
	return cch > 0 && pch[ cch - 1 ] == '/';
}

// Assembles the pieces into one text; false when it would not fit in k_cchMaxPath bytes.
class CPathBuilder
{
public:
	// The comparison leaves room for the terminator: with a limit of 4096 bytes, 4095 characters
	// fit and 4096 do not. A piece that does not fit is left out whole, and the flag stays set
	// even if a shorter piece is added later, so check BTooLong once at the end.
	bool Append( const char *pch )
	{
		size_t cch = strlen( pch );
		if ( m_cch + cch >= CPathString::k_cchMaxPath )
		{
			m_bTooLong = true;
			return false;
		}
		memcpy( m_szPath + m_cch, pch, cch + 1 );
		m_cch += cch;
		return true;
	}
	void AppendSlashUnlessPresent()
	{
		if ( !EndsWithSlash( m_szPath, m_cch ) )
			Append( "/" );
	}
	void AppendWorkingDirectory()
	{
		char szCwd[ CPathString::k_cchMaxPath ];
		Append( getcwd( szCwd, sizeof( szCwd ) ) ? szCwd : "." );
	}

	bool BTooLong() const { return m_bTooLong; }
	const char *Get() const { return m_szPath; }
	size_t Length() const { return m_cch; }

private:
	char m_szPath[ CPathString::k_cchMaxPath ] = {};
	size_t m_cch = 0;
	bool m_bTooLong = false;
};
} // namespace

// No working directory is added and no dots are removed; that happens in Init.
CPathString::CPathString( const CUtlString &path )
{
	SetOwned( CopyText( path.Get(), path.Length() ) );
}

CPathString::CPathString( CPathString &&other ) noexcept
	: m_pszAbsolutePath( other.m_pszAbsolutePath ), m_pwszWidePath( other.m_pwszWidePath ),
	  m_pwszWidePathAlt( other.m_pwszWidePathAlt )
{
	// The source must let go of all three buffers, or both destructors would free them. It is left
	// unset.
	other.m_pszAbsolutePath = nullptr;
	other.m_pwszWidePath = nullptr;
	other.m_pwszWidePathAlt = nullptr;
}

CPathString &CPathString::operator=( CPathString &&other ) noexcept
{
	if ( this != &other )
	{
		Free();
		m_pszAbsolutePath = other.m_pszAbsolutePath;
		m_pwszWidePath = other.m_pwszWidePath;
		m_pwszWidePathAlt = other.m_pwszWidePathAlt;
		other.m_pszAbsolutePath = nullptr;
		other.m_pwszWidePath = nullptr;
		other.m_pwszWidePathAlt = nullptr;
	}
	return *this;
}

// Copies the path text alone. The wide forms are dropped and built again on request, and an unset
// source leaves this object unset.
CPathString &CPathString::operator=( const CPathString &other )
{
	if ( this != &other )
	{
		Free();
		if ( other.m_pszAbsolutePath )
			SetOwned( CopyText( other.m_pszAbsolutePath, strlen( other.m_pszAbsolutePath ) ) );
	}
	return *this;
}

CPathString::~CPathString()
{
	Free();
}

// Also resets the pointers, so the object can be filled again. Pointers handed out earlier by the
// getters are invalid after this.
void CPathString::Free()
{
	IMemAlloc *pAlloc = g_pMemAllocKestrel();
	if ( m_pszAbsolutePath )
		pAlloc->Free( m_pszAbsolutePath );
	if ( m_pwszWidePath )
		pAlloc->Free( m_pwszWidePath );
	if ( m_pwszWidePathAlt )
		pAlloc->Free( m_pwszWidePathAlt );
	m_pszAbsolutePath = nullptr;
	m_pwszWidePath = nullptr;
	m_pwszWidePathAlt = nullptr;
}

// Takes ownership without freeing the old text, so an object that may already hold a path must
// call Free first.
void CPathString::SetOwned( char *pszPath )
{
	m_pszAbsolutePath = pszPath;
}

// An empty base means no base, so a relative name is then joined to the working directory.
void CPathString::Init( const char *pszName, const CUtlString &baseDir )
{
	Init( pszName, baseDir.IsEmpty() ? nullptr : baseDir.Get() );
}

// Frees the old path before reading the arguments, so neither may point into this object's own
// text. An absolute name ignores the base, and a relative base is itself placed under the working
// directory.
void CPathString::Init( const char *pszName, const char *pszBaseDir )
{
	Free();
	if ( !pszName )
	{
		// A null name gives a set but empty path, which differs from an object that was never
		// initialised.
		SetOwned( CopyText( "", 0 ) );
		return;
	}

	CPathBuilder builder;
	if ( Q_IsAbsolutePath( pszName ) )
	{
		builder.Append( pszName );
	}
	else
	{
		if ( Q_IsAbsolutePath( pszBaseDir ) )
		{
			builder.Append( pszBaseDir );
		}
		else
		{
			builder.AppendWorkingDirectory();
			if ( pszBaseDir )
			{
				builder.AppendSlashUnlessPresent();
				builder.Append( pszBaseDir );
			}
		}
		builder.AppendSlashUnlessPresent();
		builder.Append( pszName );
	}

	// A cut path would name some other file; an empty one makes the operation fail instead.
	if ( builder.BTooLong() )
	{
		AssertMsg( false, "CPathString: path \"%.64s...\" does not fit in %zu bytes.", pszName, k_cchMaxPath );
		SetOwned( CopyText( "", 0 ) );
		return;
	}

	// The dot and separator passes work in place on this copy. For base "/x" and name "a/./b/../c"
	// the copy is "/x/a/./b/../c" and ends as "/x/a/c".
	SetOwned( CopyText( builder.Get(), builder.Length() ) );
	if ( !Q_RemoveDotComponents( m_pszAbsolutePath, '/' ) )
		AssertMsg( false, "Q_RemoveDotSlashes failed for \"%s\".", m_pszAbsolutePath );
	Q_CollapseDoubleSeparators( m_pszAbsolutePath, '/' );
}

// Takes the member by reference so that both getters share this code. The buffer is built on the
// first request and kept until Free; an unset path converts as an empty string.
const wchar_t *CPathString::BuildWide( wchar_t *&pwszWide )
{
	if ( !pwszWide )
	{
		pwszWide = static_cast< wchar_t * >( g_pMemAllocKestrel()->Alloc( k_cchWide * sizeof( wchar_t ) ) );
		Q_UTF8ToUTF32( m_pszAbsolutePath ? m_pszAbsolutePath : "", pwszWide, int( k_cchWide * sizeof( wchar_t ) ),
					   k_EUnicodeConvertFailOnInvalid | k_EUnicodeConvertDefault );
	}
	return pwszWide;
}

const wchar_t *CPathString::GetWidePath()
{
	return BuildWide( m_pwszWidePath );
}

// Holds the same text as GetWidePath in a buffer of its own.
const wchar_t *CPathString::GetWidePathAlt()
{
	return BuildWide( m_pwszWidePathAlt );
}

void CPathString::Validate( CValidator &validator, const char *pchName )
{
	validator.Push( "CPathString", this, pchName );
	validator.ClaimMemory( m_pszAbsolutePath );
	validator.ClaimMemory( m_pwszWidePath );
	validator.Pop();
}
