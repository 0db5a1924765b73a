// The program table, the builders and the runners of the maker's OS programs.
#include "common/linuxhelpers/kestrelosprograms.h"

#include <atomic>
#include <utility>

#include "common/linuxhelpers/linuxhelpers.h"
#include "raro1/fileio_path.h"
#include "strata/strtools.h"
#include "zuza0/platform.h"

namespace
{
const char *const k_rgpchProgramPaths[ k_EKestrelOSProgramCount ] = {
	"/usr/bin/kestrelos-polkit-helpers/kestrelos-format-sdcard",
	"/usr/bin/kestrelos-polkit-helpers/kestrelos-format-device",
	"/usr/bin/kestrelos-polkit-helpers/whimbrel-biosupdate",
	"/usr/bin/kestrelos-polkit-helpers/whimbrel-dock-updater",
	"/usr/lib/whimbrel-dock-updater/whimbrel-dock-updater-mock.sh",
	"/usr/bin/kestrelos-polkit-helpers/whimbrel-check-support",
	"/usr/bin/kestrelos-polkit-helpers/kestrelos-trim-devices",
	"/usr/bin/kestrelos-polkit-helpers/whimbrel-fan-control",
};

std::atomic< int > s_nIsKestrelOSForTesting{ -1 };
std::atomic< const char * > s_rgpchProgramPathsForTesting[ k_EKestrelOSProgramCount ] = {};

bool BIsKestrelOS()
{
	const int nOverride = s_nIsKestrelOSForTesting.load();
	return nOverride < 0 ? Plat_IsKestrelOS() : nOverride != 0;
}

const char *ProgramPath( EKestrelOSProgram eProgram )
{
	const char *pchOverride = s_rgpchProgramPathsForTesting[ eProgram ].load();
	return pchOverride ? pchOverride : k_rgpchProgramPaths[ eProgram ];
}

// Runs a program with the system environment, both outputs discarded; its exit status or -1.
int RunProgramCommand( const char *pchCommand )
{
	return LinuxHelpers::RunCommand( pchCommand, LinuxHelpers::OutputCallback_t(), false, true );
}
} // namespace

CUtlString GetFormatSDCardCommand( bool bForce )
{
	if ( !BIsKestrelOS() )
		return CUtlString( "" );
	return CUtlString::FromFormat( "%s%s", ProgramPath( k_EKestrelOSProgramFormatSDCard ), bForce ? " --force" : "" );
}

CUtlString GetFormatDeviceCommand( const char *pchDevicePath, const char *pchLabel, bool bNoForce )
{
	if ( !BIsKestrelOS() )
		return CUtlString( "" );
	CUtlStringBuilder sb;
	sb.Append( ProgramPath( k_EKestrelOSProgramFormatDevice ) );
	sb.Append( " --device" );
	Q_AppendQuotedArgument( sb, pchDevicePath ? pchDevicePath : "", false );
	if ( pchLabel )
	{
		sb.Append( " --label" );
		Q_AppendQuotedArgument( sb, pchLabel, false );
	}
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
	return CUtlString::FromFormat( "%s%s%s", LinuxHelpers::k_szSystemEnvPrefix, ProgramPath( k_EKestrelOSProgramBiosUpdate ),
		bCheck ? " check" : "" );
}

CUtlString GetDockUpdaterCommand( bool bCheck, bool bMock, bool bMockUpdateAvailable, bool bMockUpdateError )
{
	if ( !BIsKestrelOS() )
		return CUtlString( "" );
	CUtlStringBuilder sb;
	sb.Append( LinuxHelpers::k_szSystemEnvPrefix );
	sb.Append( " " );
	sb.Append( ProgramPath( bMock ? k_EKestrelOSProgramDockUpdaterMock : k_EKestrelOSProgramDockUpdater ) );
	if ( bCheck )
		sb.Append( " --check" );
	if ( bMock )
	{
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
	const char *pchProgram = ProgramPath( k_EKestrelOSProgramCheckSupport );
	if ( !BFileExists( pchProgram ) )
		return false;
	return RunProgramCommand( pchProgram ) == 1;
}

bool BGetTrimDevicesCommand( CUtlString &strCommand )
{
	if ( !BIsKestrelOS() )
		return false;
	const char *pchProgram = ProgramPath( k_EKestrelOSProgramTrimDevices );
	if ( !BFileExists( pchProgram ) )
		return false;
	strCommand = pchProgram;
	return true;
}

bool BSetFanControl( bool bEnable )
{
	CFormatBuffer256 command;
	command.Format( "%s %s", ProgramPath( k_EKestrelOSProgramFanControl ), bEnable ? "--enable" : "--disable" );
	return RunProgramCommand( command.Get() ) == 0;
}

void SetKestrelOSForTesting( int nIsKestrelOS )
{
	s_nIsKestrelOSForTesting.store( nIsKestrelOS < 0 ? -1 : ( nIsKestrelOS ? 1 : 0 ) );
}

void SetKestrelOSProgramPathForTesting( EKestrelOSProgram eProgram, const char *pchPath )
{
	if ( eProgram >= 0 && eProgram < k_EKestrelOSProgramCount )
		s_rgpchProgramPathsForTesting[ eProgram ].store( pchPath );
}
