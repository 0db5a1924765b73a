// The process command line: the arguments as a vector and as one joined, POSIX-quoted line; switch
// queries through option handles; "@file" parameter-file expansion. One process-wide object used from
// the main thread only (no locking). Switches are declared as static CCommandLineOption objects that
// register before main and keep the handle every query takes.
#pragma once

#include <cstdint>

class CValidator;

// The option's index in the command line's option list; -1 is no option.
typedef intptr_t HParam;

namespace KestrelStdLib
{

class ICommandLine
{
public:
	static constexpr HParam InvalidHParam() { return -1; }

	// Replaces the arguments (element 0 is the program path) and rebuilds the joined line.
	virtual void CreateCmdLine( int argc, char **argv ) = 0;
	// Replaces each "@file" argument by the tokens of that file, once per CreateCmdLine.
	virtual void ExpandParameterFiles() = 0;
	// The joined line, "" when there is none.
	virtual const char *GetCmdLine() const = 0;

	// The first matching argument (scanning stops at "--") or null; *ppValue (when given) receives the
	// switch's value or null.
	virtual const char *CheckParm( HParam hParam, const char **ppValue = nullptr ) const = 0;
	virtual const char *ParmValue( HParam hParam, const char *pDefault = nullptr ) const = 0;
	virtual int ParmValueInt( HParam hParam, int nDefault ) const = 0;
	virtual float ParmValueFloat( HParam hParam, float flDefault ) const = 0;

	// Number of arguments, the program path included.
	virtual int ParmCount() const = 0;
	// Index of the first matching argument (not stopped by "--"), 0 when absent.
	virtual int FindParm( HParam hParam ) const = 0;
	// The argument at the index; "" for a null element or an index out of range (asserts).
	virtual const char *GetParm( int nIndex ) const = 0;
	// Removes the first matching argument (not a value after it).
	virtual void RemoveParm( HParam hParam ) = 0;
	// Appends "name=value" ("namevalue" when the name ends with '='); existing occurrences stay.
	virtual void AppendParm( HParam hParam, const char *pszValue ) = 0;

	// Registers a switch name (with its leading '-', may end with '='); a name already registered
	// (caselessly) answers its first handle. Neither text is copied. Null name or help gives -1.
	virtual HParam RegisterOption( const char *pszName, const char *pszHelp ) = 0;
	virtual void PrintOptions() const = 0;
	virtual HParam FirstOption() const = 0;
	virtual HParam NextOption( HParam hParam ) const = 0;
	// No validity check: the handle must be a live option.
	virtual const char *GetOptionName( HParam hParam ) const = 0;
	virtual const char *GetOptionHelp( HParam hParam ) const = 0;
	// Null for a handle that is not a live option.
	virtual const char *GetOptionNameIfValid( HParam hParam ) const = 0;

	virtual void Validate( CValidator &validator, const char *pchName ) = 0;
	virtual ~ICommandLine() = default;
};

} // namespace KestrelStdLib

// The process command line, created from the saved process arguments on first use; null after it has
// been destroyed at exit.
KestrelStdLib::ICommandLine *CommandLine();

// One static object per switch, e.g. static CCommandLineOption s_optFoo( "-foo", "What -foo does" );
// then CommandLine()->CheckParm( s_optFoo.m_hParam ). The name and help texts must outlive the object.
class CCommandLineOption
{
public:
	CCommandLineOption( const char *pszName, const char *pszHelp );
	~CCommandLineOption();
	CCommandLineOption( const CCommandLineOption & ) = delete;
	CCommandLineOption &operator=( const CCommandLineOption & ) = delete;

	operator HParam() const { return m_hParam; }

	HParam m_hParam;
};
