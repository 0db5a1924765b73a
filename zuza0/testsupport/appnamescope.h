// Test helper: the crash handler's application name as it was when the scope began, put back when it
// ends. A call context with an argv names the application for the rest of the process, and the tests
// after such a test expect the name the process had (run single-threaded: no reader meanwhile).
#pragma once

#include <cstring>

#include "zuza0/crashhandler_internal.h"

class CCrashHandlerAppNameScope
{
public:
	CCrashHandlerAppNameScope() { memcpy( m_szSaved, g_CrashHandlerState.m_szAppName, sizeof( m_szSaved ) ); }
	~CCrashHandlerAppNameScope() { memcpy( g_CrashHandlerState.m_szAppName, m_szSaved, sizeof( m_szSaved ) ); }
	CCrashHandlerAppNameScope( const CCrashHandlerAppNameScope & ) = delete;
	CCrashHandlerAppNameScope &operator=( const CCrashHandlerAppNameScope & ) = delete;

private:
	char m_szSaved[ sizeof( g_CrashHandlerState.m_szAppName ) ];
};
