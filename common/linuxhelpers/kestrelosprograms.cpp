// The program table, the builders and the runners of the maker's OS programs.
#include "common/linuxhelpers/kestrelosprograms.h"

#include <utility>

#include "common/linuxhelpers/linuxhelpers.h"
#include "common/linuxhelpers/platformfacts.h"
#include "raro1/fileio_path.h"
#include "strata/strtools.h"

namespace
{
bool BIsKestrelOS()
{
	return BPlatformFact( k_EPlatformFactKestrelOS );
}

// Runs a program with the system environment, both outputs discarded; its exit status or -1.
int RunProgramCommand( const char *pchCommand )
{
	// The empty callback makes RunCommand take its system() branch and append >/dev/null, and
	// stderr, not folded, goes to /dev/null as well. RunCommand adds the environment prefix
	// itself, so pchCommand should come without one; a command that already starts with it draws a
	// warning and runs as it stands.
	return LinuxHelpers::RunCommand( pchCommand, LinuxHelpers::OutputCallback_t(), false, true );
}
} // namespace

CUtlString GetFormatSDCardCommand( bool bForce )
{
	if ( !BIsKestrelOS() )
		return CUtlString( "" );
	return CUtlString::FromFormat( "%s%s", OutsidePath( k_EOutsidePathFormatSDCard ), bForce ? " --force" : "" );
}

CUtlString GetFormatDeviceCommand( const char *pchDevicePath, const char *pchLabel, bool bNoForce )
{
	if ( !BIsKestrelOS() )
		return CUtlString( "" );
	CUtlStringBuilder sb;
	sb.Append( OutsidePath( k_EOutsidePathFormatDevice ) );
	sb.Append( " --device" );
	// The quoting call writes the space before the word itself, which is why " --device" ends
	// without one. A null path is handed on as an empty string.
	Q_AppendQuotedArgument( sb, pchDevicePath ? pchDevicePath : "", false );
	if ( pchLabel )
	{
		sb.Append( " --label" );
		Q_AppendQuotedArgument( sb, pchLabel, false );
	}
	// The flag works the other way round from bForce in GetFormatSDCardCommand: false is what adds
	// --force here.
	if ( !bNoForce )
		sb.Append( " --force" );
	return CUtlString( std::move( sb ) );
}

CUtlString GetCheckCommandWithoutProgram( bool bCheck )
{
	// With the program name empty, the check word would become the command and run whatever
	// program of that name the search path finds first.
	( void )bCheck;
	return CUtlString( "" );
}

CUtlString GetBiosUpdateCommand( bool bCheck )
{
	if ( !BIsKestrelOS() )
		return CUtlString( "" );
	// k_szSystemEnvPrefix already ends in a space, so the path can follow it directly.
	return CUtlString::FromFormat( "%s%s%s", LinuxHelpers::k_szSystemEnvPrefix, OutsidePath( k_EOutsidePathBiosUpdate ),
		bCheck ? " check" : "" );
}

CUtlString GetDockUpdaterCommand( bool bCheck, bool bMock, bool bMockUpdateAvailable, bool bMockUpdateError )
{
	if ( !BIsKestrelOS() )
		return CUtlString( "" );
	CUtlStringBuilder sb;
	sb.Append( LinuxHelpers::k_szSystemEnvPrefix );
	sb.Append( " " );
	sb.Append( OutsidePath( bMock ? k_EOutsidePathDockUpdaterMock : k_EOutsidePathDockUpdater ) );
	if ( bCheck )
		sb.Append( " --check" );
	if ( bMock )
	{
		// The mock is told exactly one of the two states, and the error option can go with either.
		sb.Append( bMockUpdateAvailable ? " --mock-update-available" : " --mock-up-to-date" );
		if ( bMockUpdateError )
			sb.Append( " --mock-update-error" );
	}
	return CUtlString( std::move( sb ) );
}

bool BCheckHardwareSupport()
{
	if ( !BIsKestrelOS() )
		return false;
	const char *pchProgram = OutsidePath( k_EOutsidePathCheckSupport );
	if ( !BFileExists( pchProgram ) )
		return false;
	// A failed run gives -1 and a shell that cannot start the program gives 126 or 127, so neither
	// counts as support.
	return RunProgramCommand( pchProgram ) == 1;
}

bool BGetTrimDevicesCommand( CUtlString &strCommand )
{
	if ( !BIsKestrelOS() )
		return false;
	const char *pchProgram = OutsidePath( k_EOutsidePathTrimDevices );
	if ( !BFileExists( pchProgram ) )
		return false;
	// This is the bare path, without the environment prefix that the BIOS and dock builders put in
	// front.
	strCommand = pchProgram;
	return true;
}

bool BSetFanControl( bool bEnable )
{
	CFormatBuffer256 command;
	command.Format( "%s %s", OutsidePath( k_EOutsidePathFanControl ), bEnable ? "--enable" : "--disable" );
	return RunProgramCommand( command.Get() ) == 0;
}
