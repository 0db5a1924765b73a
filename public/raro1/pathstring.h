// CPathString: the absolute, normalised form of a caller's path that every file operation hands to the
// OS. Relative names resolve against a base directory or, without one, the working directory read at
// construction; "." and ".." components and doubled slashes are removed. '/' is the only separator, as
// for the kernel: a backslash is a byte of a name and stays as it is. Paths of k_cchMaxPath bytes or
// more are refused: they give an empty path and an assertion, so the operation that uses it fails.
// Not thread-safe; meant as a short-lived stack object.
#pragma once

#include <cstddef>
#include <cwchar>

class CUtlString;
class CValidator;

class CPathString
{
public:
	// Working-directory buffer and the bound on every built path, terminator included.
	static constexpr size_t k_cchMaxPath = 4096;

	CPathString() = default;
	CPathString( const char *pszName, const char *pszBaseDir ) { Init( pszName, pszBaseDir ); }
	CPathString( const char *pszName, const CUtlString &baseDir ) { Init( pszName, baseDir ); }
	// Takes the text unchanged (no normalisation); a null string gives an empty path.
	explicit CPathString( const CUtlString &path );
	CPathString( CPathString &&other ) noexcept;
	CPathString &operator=( CPathString &&other ) noexcept;
	// Copies only the path text; the wide forms are rebuilt on demand.
	CPathString &operator=( const CPathString &other );
	CPathString( const CPathString & ) = delete;
	virtual ~CPathString();

	// Builds the absolute path; a null name gives an empty path.
	void Init( const char *pszName, const char *pszBaseDir );
	void Init( const char *pszName, const CUtlString &baseDir );

	const char *GetAbsolutePath() const { return m_pszAbsolutePath; }
	bool BIsSet() const { return m_pszAbsolutePath != nullptr; }
	// The path as UTF-32, built on first use (4096 wide characters at most).
	const wchar_t *GetWidePath();
	const wchar_t *GetWidePathAlt();

	virtual void Validate( CValidator &validator, const char *pchName );

private:
	void Free();
	void SetOwned( char *pszPath );
	const wchar_t *BuildWide( wchar_t *&pwszWide );

	char *m_pszAbsolutePath = nullptr;
	wchar_t *m_pwszWidePath = nullptr;
	wchar_t *m_pwszWidePathAlt = nullptr;
};
