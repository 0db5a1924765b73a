// The console UI's registration with the crash handler, seen by the recording stand-in library that
// the build puts beside this executable as crashhandler.so: what Init and Shutdown ask of it, in order.
#include <gtest/gtest.h>

#include "kestrelexe/consoleupdateui.h"

#include <string>
#include <vector>

#include "zuza0/testcrashhandler/testcrashhandler.h"

namespace
{

ITestCrashHandlerRecorder *Recorder()
{
	CrashHandlerCreateInterfaceFn_t pfnCreateInterface = GetCrashHandlerCreateInterface();
	return pfnCreateInterface ? static_cast< ITestCrashHandlerRecorder * >( pfnCreateInterface( k_szTestCrashHandlerRecorder, nullptr ) ) : nullptr;
}

std::vector< std::string > Calls( ITestCrashHandlerRecorder *pRecorder )
{
	std::vector< std::string > calls;
	for ( int i = 0; i < pRecorder->GetCallCount(); ++i )
		calls.emplace_back( pRecorder->GetCall( i ) );
	return calls;
}

} // namespace

TEST( ConsoleUpdateUICrashHandler, InitRegistersAndShutdownEndsOnce )
{
	ITestCrashHandlerRecorder *pRecorder = Recorder();
	ASSERT_NE( nullptr, pRecorder ) << "the recording crashhandler.so must lie beside this test executable";
	pRecorder->ClearCalls();

	CConsoleUpdateUI ui;
	int argc = 0;
	char **argv = nullptr;
	EXPECT_TRUE( ui.Init( &argc, &argv ) );
	std::vector< std::string > calls = Calls( pRecorder );
	ASSERT_EQ( 3u, calls.size() ) << testing::PrintToString( calls );
	const std::string strBegin = calls[ 0 ];
	ASSERT_EQ( 0u, strBegin.rfind( "begin->", 0 ) ) << strBegin;
	const std::string strHandle = strBegin.substr( 7 );
	ASSERT_NE( "0", strHandle );
	// The version is 0 until the updater sets it; the build stamp is the fixed build date and time.
	EXPECT_EQ( "describe(" + strHandle + ",kestrel,0,20260723181441,0,0,0)", calls[ 1 ] );
	EXPECT_EQ( "settext(Kestrel Executable Crash\n)", calls[ 2 ] );

	pRecorder->ClearCalls();
	ui.Shutdown();
	ui.Shutdown();
	calls = Calls( pRecorder );
	EXPECT_EQ( std::vector< std::string >{ "end(" + strHandle + ")" }, calls );
}
