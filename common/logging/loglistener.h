// What the logger hands to code outside it: listeners see every event of the main log instance
// before level routing; the console and assertion hooks receive the main instance's console output
// and its assertions and errors. Listeners and hooks are called with the logger's statics lock held
// and must not register or remove listeners or hooks from another thread meanwhile.
#pragma once

class CLogEvent;
class CMsgSpew;
template < typename TMsg >
class CProtoBufMsg;

class ILogListener
{
public:
	// pchMsg is the formatted message without prefix.
	virtual void OnLogEvent( const CLogEvent &event, const char *pchMsg ) = 0;
	virtual void OnMsgSpew( CProtoBufMsg< CMsgSpew > *pMsg ) = 0;

protected:
	~ILogListener() = default;
};

// Console output: the spew type and the line (prefixed at the start of a line, else bare).
typedef void ( *LogConsoleHook_t )( int nSpewType, const char *pchText );
// Assertions and errors: the spew type, the line with its time stamp and the bare message.
typedef void ( *LogAssertHook_t )( int nSpewType, const char *pchLine, const char *pchMsg );
// Stored for whoever wants it; the logger never calls it.
typedef void ( *LogExtraHook_t )( void *pContext );
