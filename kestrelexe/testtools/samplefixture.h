// Test-only: lays out a sample installation for process tests and the demo, from the built executable
// and the stand-in client: <dir>/inst with the bootstrapper, its wrapper and language file, the client
// module (and a link to it), a tool under bin/ and a readme, plus an installed-files record that
// verifies; and <dir>/home with the base user directory the bootstrapper uses there (.kestrel/kestrel).
#pragma once

#include <string>

// Where the sample's files come from.
struct SampleFixtureSources_t
{
	std::string m_strInstallTree; // the built install tree: linux32/duduzoziro, duduzoziro.sh, public/...
	std::string m_strClientModule; // the stand-in client module
};

// The sources of this build (set when the tool was built).
SampleFixtureSources_t DefaultSampleFixtureSources();


// Lays the sample out in strDir (created when missing; existing files are replaced). False with a
// reason in *pstrError when a source is missing or something cannot be written.
bool BLayOutSampleFixture( const std::string &strDir, const SampleFixtureSources_t &sources, std::string *pstrError );

// Writes the installed-files record of the install tree as it stands now (after a test changed it on
// purpose and wants the change to count as installed), the record of a client beta when one is named.
bool BWriteSampleInstalledRecord( const std::string &strInstDir, const char *pchClientBeta = nullptr );
