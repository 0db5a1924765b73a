// Test helper: a scratch directory that stands for "/" in the platform queries (SetPlatformRootForTesting)
// while the helper lives; fixture files are written below it by their system path.
#pragma once

#include <filesystem>
#include <string>

#include "raro1/fsquery.h"
#include "raro1/testsupport/filetext.h"
#include "raro1/testsupport/scratchdir.h"

class CPlatformRoot
{
public:
	CPlatformRoot() { SetPlatformRootForTesting( m_dir.Dir().c_str() ); }
	~CPlatformRoot() { SetPlatformRootForTesting( nullptr ); }
	CPlatformRoot( const CPlatformRoot & ) = delete;
	CPlatformRoot &operator=( const CPlatformRoot & ) = delete;

	bool IsValid() const { return m_dir.IsValid(); }
	// Where a system path ("/sys/class/hwmon/hwmon0/name") lies in the fixture.
	std::string Path( const std::string &systemPath ) const { return m_dir.Dir() + systemPath; }
	// Writes the bytes (NULs included), creating the directories above.
	void Write( const std::string &systemPath, const std::string &bytes ) const
	{
		const std::filesystem::path path( Path( systemPath ) );
		std::filesystem::create_directories( path.parent_path() );
		WriteText( path.string(), bytes );
	}
	void Remove( const std::string &systemPath ) const { std::filesystem::remove_all( Path( systemPath ) ); }

private:
	CScratchDir m_dir;
};
