// Configuration variables (ConVar) and commands (ConCommand) on one process-wide list. Variables are
// global objects built before main with a name starting with "@", a default text, flags and optional
// help, bounds and change callbacks; each keeps its value as text and as five cached numbers. No
// locking: construct during static initialisation and change on the main thread; other threads may
// read the cached numbers. Value texts live on the standard heap, not the global allocator.
#pragma once

#include <cstdint>

#include "raro1/utlset.h"
#include "raro1/utlstring.h"
#include "raro1/utlvector.h"

class CValidator;
class KeyValues;
class ConVar;
class ConCommand;
class ConCommandBase;

// Flag word bits (64-bit; the high half is visible only through GetFlagsHigh).
constexpr uint64_t FCVAR_NONE = 0;
constexpr uint64_t FCVAR_UNLISTED = 1ull << 0;        // never put on the global list
constexpr uint64_t FCVAR_NEVER_AS_STRING = 1ull << 1; // keeps numbers only; the text stays the default
constexpr uint64_t FCVAR_REPLICATED = 1ull << 2;      // refused while the replication guard is on

// Plain change callback: (variable, old value text).
typedef void ( *FnChangeCallback_t )( ConVar *pVar, const char *pOldValue );
// Change callback with user data: (user data, variable, old value text).
typedef void ( *FnChangeCallbackWithData_t )( void *pUserData, ConVar *pVar, const char *pOldValue );

struct ConVarChangeCallback_t
{
	FnChangeCallbackWithData_t m_pfnCallback;
	void *m_pUserData;
};

// Command callback: the two opaque pointers given at construction, then the command.
typedef void ( *FnCommandCallback_t )( void *pContext, void *pContext2, const ConCommand *pCommand );
// Completion callback: fills the suggestions for a partial text and answers their count.
typedef int ( *FnCommandCompletionCallback_t )( const char *pPartial, CUtlVector< CUtlString > &suggestions );

// The receiver of entries handed over by LinkTo once a registration accessor is installed.
class IConCommandBaseAccessor
{
public:
	// Answers whether the entry was taken.
	virtual bool RegisterConCommandBase( ConCommandBase *pBase ) = 0;

protected:
	~IConCommandBaseAccessor() = default;
};

class ConCommandBase
{
public:
	virtual ~ConCommandBase();

	virtual bool IsCommand() const = 0;
	// The 32-bit mask tests and changes only the low half of the flag word.
	virtual bool IsFlagSet( uint32_t nMask ) const;
	virtual void AddFlags( uint32_t nMask );
	virtual uint32_t GetFlags() const;
	virtual uint64_t GetFlagsHigh() const;
	virtual const char *GetName() const;
	virtual const char *GetHelpText() const;
	virtual bool IsRegistered() const;
	// Hands the entry to the installed accessor (nothing when none is installed or already registered).
	virtual void LinkTo();

	// The global list, most recently constructed first.
	static ConCommandBase *GetCommandList();
	ConCommandBase *GetNext() const { return m_pNext; }
	void SetNext( ConCommandBase *pNext ) { m_pNext = pNext; }
	static void PushToList( ConCommandBase *pBase );
	// The first entry whose name matches caselessly, or null.
	static ConCommandBase *FindCommandBase( const char *pszName );
	// Drops every entry having any of the flag bits; the rest end up in reverse order.
	static void RemoveFlaggedCommands( uint64_t nFlags );

	// Installs the accessor (null: the default one, which links same-named variables to one value) and
	// hands every listed entry to it.
	static void RegisterAllWithAccessor( IConCommandBaseAccessor *pAccessor );
	static IConCommandBaseAccessor *GetAccessor();
	// Test seam: uninstalls the accessor so entries are no longer handed over.
	static void ClearAccessorForTesting();

	// While on, variables with FCVAR_REPLICATED refuse SetValue. Off unless someone sets it.
	static void SetReplicationGuard( bool bOn );
	static bool GetReplicationGuard();

	// True from start and after every value change; SetConVarsSaved( true ) clears it.
	static void SetConVarsSaved( bool bSaved );
	static bool BConVarsChanged();

protected:
	ConCommandBase() = default;
	ConCommandBase( const ConCommandBase & ) = delete;
	ConCommandBase &operator=( const ConCommandBase & ) = delete;

	void CreateBase( const char *pszName, const char *pszHelp, uint64_t nFlags );
	static void UnlinkFromList( ConCommandBase *pBase );
	static void NoteConVarChanged();

	ConCommandBase *m_pNext = nullptr;
	bool m_bRegistered = false;
	const char *m_pszName = nullptr;
	const char *m_pszHelpString = "";
	uint64_t m_nFlags = 0;

private:
	class CDefaultAccessor;
	static void LinkVariables( ConVar *pVar, ConVar *pParent );
};

class ConCommand : public ConCommandBase
{
public:
	ConCommand( const char *pszName, FnCommandCallback_t pfnCallback, const char *pszHelp = nullptr, uint64_t nFlags = 0,
		FnCommandCompletionCallback_t pfnCompletion = nullptr, void *pContext = nullptr, void *pContext2 = nullptr );
	~ConCommand() override;

	bool IsCommand() const override { return true; }
	virtual int AutoCompleteSuggest( const char *pPartial, CUtlVector< CUtlString > &suggestions );
	virtual void SetCompletionCallback( FnCommandCompletionCallback_t pfnCallback );
	virtual bool CanAutoComplete() const;
	virtual void Dispatch();

private:
	FnCommandCallback_t m_fnCommandCallback;
	void *m_pContext;
	FnCommandCompletionCallback_t m_fnCompletionCallback;
	bool m_bHasCompletionCallback;
	void *m_pContext2;
};

class ConVar : public ConCommandBase
{
public:
	ConVar( const char *pszName, const char *pszDefault, uint64_t nFlags = 0 );
	ConVar( const char *pszName, const char *pszDefault, uint64_t nFlags, const char *pszHelp );
	ConVar( const char *pszName, const char *pszDefault, uint64_t nFlags, const char *pszHelp, FnChangeCallback_t pfnCallback );
	ConVar( const char *pszName, const char *pszDefault, uint64_t nFlags, const char *pszHelp, bool bMin, float flMin, bool bMax,
		float flMax );
	ConVar( const char *pszName, const char *pszDefault, uint64_t nFlags, const char *pszHelp, bool bMin, float flMin, bool bMax,
		float flMax, FnChangeCallback_t pfnCallback );
	// Typed defaults: the text form is kept in m_strConvertedDefaultValue and the cached numbers are
	// exactly the typed value.
	ConVar( const char *pszName, int nDefault, uint64_t nFlags, const char *pszHelp );
	ConVar( const char *pszName, int64_t nDefault, uint64_t nFlags, const char *pszHelp );
	ConVar( const char *pszName, uint64_t unDefault, uint64_t nFlags, const char *pszHelp );
	ConVar( const char *pszName, float flDefault, uint64_t nFlags, const char *pszHelp );
	ConVar( const char *pszName, double dDefault, uint64_t nFlags, const char *pszHelp );
	~ConVar() override;

	bool IsCommand() const override { return false; }
	const char *GetName() const override;
	const char *GetHelpText() const override;
	bool IsRegistered() const override;

	// Value reads go through the parent variable.
	float GetFloat() const { return m_pParent->m_fValue; }
	int GetInt() const { return m_pParent->m_nValue; }
	int64_t GetInt64() const { return m_pParent->m_nValue64; }
	uint64_t GetUint64() const { return m_pParent->m_unValue64; }
	double GetDouble() const { return m_pParent->m_dValue; }
	bool GetBool() const { return GetInt() != 0; }
	const char *GetString() const;
	const char *GetDefault() const { return m_pszDefaultValue; }
	// The override text when one is in force, else the default.
	const char *GetEffectiveDefault() const;
	bool GetMin( float &flMin ) const;
	bool GetMax( float &flMax ) const;

	// Each answers false, printing the refusal, when the variable is locked or guarded.
	virtual bool SetValue( const char *pszValue );
	virtual bool SetValue( float flValue );
	virtual bool SetValue( int nValue );
	virtual bool SetValue( int64_t nValue );
	virtual bool SetValue( double dValue );
	virtual bool SetValue( uint64_t unValue );
	// Sets even a locked variable, marking it pending; answers true.
	virtual bool SetValueUnchecked( const char *pszValue );
	virtual void Validate( CValidator &validator, const char *pchName );
	virtual bool IsUnchanged() const;
	virtual void MarkUnchanged();
	virtual void MarkChanged();
	virtual bool IsPending() const;
	virtual bool GetExtraFlag() const;
	virtual void SetExtraFlag();
	virtual void ClearExtraFlag();
	// The value from a configuration file: applied unless pending blocks it (pending without force);
	// the text is recorded as the config value in every case.
	virtual void SetValueFromConfig( const char *pszValue, bool bForce, bool bCountsAsChange );
	virtual void SetConfigOverride( const char *pszValue );

	// Locking by configuration files, and whether SetValue would be refused now.
	void SetLocked( bool bLocked ) { m_bLocked = bLocked; }
	bool IsLocked() const { return m_bLocked; }
	bool BIsSetValueRefused() const;
	// The last text handed to SetValueFromConfig, null before the first.
	const char *GetConfigValue() const { return m_pszConfigValue; }

	// Applies the config value, else the override, else the default (see the .cpp for locking).
	void RevertToConfig();
	static void RevertAll();
	// Reverts every variable with any of the flags whose effective default differs from its text.
	static void RevertFlagged( uint64_t nFlags );

	// The value split at "," (empty pieces dropped), built on demand and dropped on every change.
	const CUtlSet< uint64_t > &GetIntSet();
	const CUtlSet< CUtlString > &GetStringSet();

	void InstallChangeCallback( FnChangeCallbackWithData_t pfnCallback, void *pUserData, bool bInvokeNow );
	// Null removes every callback; otherwise at most one plain callback, called at once.
	void InstallChangeCallback( FnChangeCallback_t pfnCallback );
	void RemoveChangeCallback( void *pUserData );
	void CallChangeCallbacks( const char *pOldValue );
	int GetChangeCallbackCount() const { return m_vecCallbacks.Count(); }

	// Spews the message only when the variable's int value is not 0.
	void ConditionalMsg( const char *pszFormat, ... ) const __attribute__( ( format( printf, 2, 3 ) ) );
	// A standard-heap copy (length + 1 bytes, free with free()); null or empty gives a one-byte "".
	static char *CopyString( const char *pszText );

	static void ValidateAll( CValidator &validator );

	// Configuration files: pairs of a variable's name and its value text, separated by white space,
	// with // and /* */ comments and double-quoted tokens. A listed variable is set and then locked
	// against changes by code. Names that match nothing are skipped (the next token is read as a name),
	// a command's name gets a warning, and a token over k_cchMaxConfigToken bytes is refused: as a name
	// it matches nothing, as a value it leaves the variable as it was, with a warning. A file that
	// cannot be read changes nothing.
	static constexpr int k_cchMaxConfigToken = 8191;
	static void ApplyConfigFile( const char *pszFileName );
	// The direct sub-keys named "convar_" + a variable's name (the prefix in exactly that case) set
	// that variable to their text; locked and guarded variables are skipped, other keys ignored.
	static void ApplyKeyValuesOverrides( KeyValues *pKeyValues );

	// The variable that holds the value (itself unless linked to a same-named one).
	ConVar *GetParent() const { return m_pParent; }

protected:
	friend class ConCommandBase;

	virtual void InternalSetValue( const char *pszValue );
	virtual void InternalSetFloatValue( float flValue );
	virtual void InternalSetIntValue( int nValue );
	virtual void InternalSetInt64Value( int64_t nValue );
	virtual void InternalSetUint64Value( uint64_t unValue );
	virtual void InternalSetDoubleValue( double dValue );
	virtual bool ClampValue( float &flValue );
	virtual void ChangeStringValue( const char *pszValue );

private:
	void Create( const char *pszName, const char *pszDefault, uint64_t nFlags, const char *pszHelp, bool bMin, float flMin, bool bMax,
		float flMax, FnChangeCallback_t pfnCallback );
	void DiscardSets();
	template < class T >
	void InternalSetTyped( T value, const char *pszFormat, size_t cubFormatted );
	const char *TextOrNeverAsString() const;

	ConVar *m_pParent = this;
	const char *m_pszDefaultValue = "";
	CUtlString m_configOverride;
	bool m_bHasConfigOverride = false;
	char *m_pszConfigValue = nullptr;
	int m_nConfigValueCapacity = 0;
	char *m_pszString = nullptr;
	int m_StringLength = 0;
	CUtlString m_strConvertedDefaultValue;
	float m_fValue = 0.0f;
	int m_nValue = 0;
	int64_t m_nValue64 = 0;
	uint64_t m_unValue64 = 0;
	double m_dValue = 0.0;
	CUtlSet< uint64_t > *m_pSetIntValue = nullptr;
	CUtlSet< CUtlString > *m_pSetStringValue = nullptr;
	bool m_bHasMin = false;
	float m_fMinVal = 0.0f;
	bool m_bHasMax = false;
	float m_fMaxVal = 0.0f;
	bool m_bUnchanged = true;
	bool m_bLocked = false;
	bool m_bPending = false;
	bool m_bExtraFlag = false;
	CUtlVector< ConVarChangeCallback_t > m_vecCallbacks;
};

// A command and its arguments, numbered from 1 (0 is no argument). Text that is not given reads as "".
class CCommandArgs
{
public:
	static constexpr int k_nMaxTokenizedArgs = 30;

	CCommandArgs() = default;
	CCommandArgs( const CCommandArgs & ) = delete;
	CCommandArgs &operator=( const CCommandArgs & ) = delete;

	// The first word is the command; up to 30 arguments follow, separated by spaces, an argument in
	// double quotes running to the next one (spaces included, quotes dropped; unterminated: to the end).
	void Tokenize( const char *pszCommandLine );
	// Replaces the command and the arguments with the given non-empty texts, in order.
	void Set( const char *pszCommand, const char *pszArg1 = nullptr, const char *pszArg2 = nullptr, const char *pszArg3 = nullptr,
		const char *pszArg4 = nullptr );
	// Replaces the command and appends every non-empty text after the arguments already there.
	void SetFromList( const char *pszCommand, const CUtlVector< CUtlString > &vecArgs );
	void AddArgument( const char *pszArg );
	void AddArgumentAtFront( const char *pszArg );

	const char *GetCommand() const { return m_strCommand.Get(); }
	int Count() const { return m_vecArgs.Count(); }
	const char *Arg( int i ) const;
	int ArgInt( int i ) const;
	float ArgFloat( int i ) const;
	uint32_t ArgUint( int i ) const;
	uint64_t ArgUint64( int i ) const;
	// False when no digit could be read.
	bool BArgUint64( int i, uint64_t *pValue ) const;
	// Any caseless prefix of "true" (the empty text too) is true, of "false" false; else the number.
	bool ArgBool( int i ) const;

	// Each says what is wrong on the spew group "console" and answers false.
	bool BRequireArgs( int nCount ) const;
	bool BRequireMaxArgs( int nCount ) const;

private:
	CUtlString m_strCommand;
	CUtlVector< CUtlString > m_vecArgs;
};
