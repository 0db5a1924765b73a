// Test helper: a fresh directory under $TMPDIR (or /tmp, or a parent the test names) that is removed
// with everything in it when the helper goes away. Path( "a/b" ) names an entry inside it. Only the
// process that made it removes it: a forked child that exits normally runs its parent's destructors,
// and must leave the parent's directories (a shared HOME, its logs) in place.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <ftw.h>
#include <string>
#include <unistd.h>

class CScratchDir
{
public:
	CScratchDir() : CScratchDir( DefaultParent() ) {}
	// In the given parent, such as /dev/shm for a second file system.
	explicit CScratchDir( const std::string &parent )
	{
		std::string templ = parent + "/kestrel-test-XXXXXX";
		if ( mkdtemp( templ.data() ) )
			m_strDir = templ;
	}
	~CScratchDir()
	{
		if ( !m_strDir.empty() && getpid() == m_pidOwner )
			nftw( m_strDir.c_str(), Remove, 16, FTW_DEPTH | FTW_PHYS );
	}
	CScratchDir( const CScratchDir & ) = delete;
	CScratchDir &operator=( const CScratchDir & ) = delete;

	bool IsValid() const { return !m_strDir.empty(); }
	const std::string &Dir() const { return m_strDir; }
	std::string Path( const std::string &name ) const { return m_strDir + "/" + name; }

private:
	static std::string DefaultParent()
	{
		const char *pszTmp = getenv( "TMPDIR" );
		return pszTmp && *pszTmp ? pszTmp : "/tmp";
	}
	static int Remove( const char *pszPath, const struct stat *, int, struct FTW * )
	{
		::remove( pszPath );
		return 0;
	}
	std::string m_strDir;
	pid_t m_pidOwner = getpid();
};

// A scratch directory for the rest of the process, removed when it ends through exit() or a return
// from main: a fuzz target's run ends in exit(), so a directory it keeps must not hang off the heap.
inline const CScratchDir &ProcessScratchDir()
{
	static const CScratchDir s_dir;
	return s_dir;
}
