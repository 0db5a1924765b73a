// The process command line object, its singleton and the switch objects that register with it.
#include "strata/commandline.h"

#include "raro1/filereader.h"
#include "raro1/utlbuffer.h"
#include "raro1/utllinkedlist.h"
#include "raro1/utlstring.h"
#include "raro1/utlvector.h"
#include "strata/strtools.h"
#include "zuza0/dbg.h"
#include "zuza0/platform.h"
#include "zuza0/validator.h"

namespace KestrelStdLib
{

// Keeps the arguments in two forms that have to change together: m_vecParms, one string per
// argument, and m_strCmdLine, the joined and quoted line. Index 0 is the program name, so searches
// start at 1. Registered options live in a separate list that CreateCmdLine leaves alone, and an
// HParam is an index into that list. Pointers handed out for arguments point into m_vecParms and
// last only until the arguments change.
class CCommandLine : public ICommandLine
{
public:
	CCommandLine();
	~CCommandLine() override;

	void CreateCmdLine( int argc, char **argv ) override;
	void ExpandParameterFiles() override;
	const char *GetCmdLine() const override { return m_strCmdLine.Get(); }
	const char *CheckParm( HParam hParam, const char **ppValue ) const override;
	const char *ParmValue( HParam hParam, const char *pDefault ) const override;
	int ParmValueInt( HParam hParam, int nDefault ) const override;
	float ParmValueFloat( HParam hParam, float flDefault ) const override;
	int ParmCount() const override { return m_vecParms.Count(); }
	int FindParm( HParam hParam ) const override;
	const char *GetParm( int nIndex ) const override;
	void RemoveParm( HParam hParam ) override;
	void AppendParm( HParam hParam, const char *pszValue ) override;
	HParam RegisterOption( const char *pszName, const char *pszHelp ) override;
	void PrintOptions() const override;
	HParam FirstOption() const override;
	HParam NextOption( HParam hParam ) const override;
	const char *GetOptionName( HParam hParam ) const override;
	const char *GetOptionHelp( HParam hParam ) const override;
	const char *GetOptionNameIfValid( HParam hParam ) const override;
	void Validate( CValidator &validator, const char *pchName ) override;

	bool IsCreated() const { return m_bInitialized; }
	// Not part of ICommandLine; called by the destructor of CCommandLineOption.
	void UnregisterOption( HParam hParam );

	// Holds the caller's pointers without copying the text, so both strings must outlive the
	// entry.
	struct CommandLineParam_t
	{
		const char *m_pszName;
		const char *m_pszHelp;
	};

private:
	// The name for a query, null when the handle is not a live option or the name is empty.
	const char *QueryName( HParam hParam ) const;
	static bool Matches( const char *pszArg, const char *pszName );
	void RebuildCmdLine();

	CUtlString m_strCmdLine;
	CUtlVector< CUtlString > m_vecParms;
	bool m_bInitialized = false;
	// Set by the first ExpandParameterFiles after a creation and reset by CreateCmdLine.
	bool m_bExpanded = false;
	CUtlLinkedList< CommandLineParam_t, int > m_listCommandLineOption;
};

namespace
{

// Set by the constructor and nulled by the destructor, so code that runs during static destruction
// can tell whether the object still exists.
CCommandLine *g_pLiveCommandLine = nullptr;

bool IsTwoHyphens( const char *psz )
{
	return psz[ 0 ] == '-' && psz[ 1 ] == '-' && psz[ 2 ] == '\0';
}

} // namespace

CCommandLine::CCommandLine()
{
	g_pLiveCommandLine = this;
}

CCommandLine::~CCommandLine()
{
	// Cleared before the members go, so nothing can reach a half-destroyed object through it.
	g_pLiveCommandLine = nullptr;
	m_listCommandLineOption.Purge();
	m_vecParms.Purge();
	m_strCmdLine.Clear();
}

// Replaces all arguments. An argc of 0 with a null argv is valid and gives an empty line. The argv
// strings must not come from GetParm, because the old arguments are purged before argv is read.
void CCommandLine::CreateCmdLine( int argc, char **argv )
{
	m_vecParms.Purge();
	m_vecParms.EnsureCapacity( argc > 0 ? argc : 0 );
	CUtlStringBuilder sb;
	for ( int i = 0; i < argc; ++i )
	{
		const int iParm = m_vecParms.Append( CUtlString() );
		if ( iParm >= 0 )
			m_vecParms[ iParm ].SetValue( argv[ i ] );
		Q_AppendQuotedArgument( sb, argv[ i ], false );
	}
	m_strCmdLine = static_cast< CUtlStringBuilder && >( sb );
	// Set even for an empty command line, so CommandLineInternal does not refill it from the
	// process arguments.
	m_bInitialized = true;
	m_bExpanded = false;
}

// Replaces each "@file" argument with the tokens of that file, in place: with a file holding "-x
// 1", the arguments "-a @file -b" become "-a -x 1 -b". The program name is carried over
// unexamined.
void CCommandLine::ExpandParameterFiles()
{
	AssertMsg( m_bInitialized, "m_bInitialized" );
	if ( m_bExpanded )
		return;
	// Set before any file is read, so a run in which every file is missing also counts as done.
	m_bExpanded = true;
	if ( m_vecParms.Count() == 0 )
		return;

	// The result is built aside and swapped in only if a file was loaded. Leaving m_vecParms alone
	// during the loop also keeps pszArg valid.
	CUtlVector< CUtlString > vecNew;
	CUtlStringBuilder sbLine;
	vecNew.Append( m_vecParms[ 0 ] );
	Q_AppendQuotedArgument( sbLine, m_vecParms[ 0 ].Get(), false );

	bool bLoadedAny = false;
	CUtlVector< CUtlString > vecTokens;
	for ( int i = 1; i < m_vecParms.Count(); ++i )
	{
		const char *pszArg = m_vecParms[ i ].Get();
		if ( pszArg[ 0 ] == '@' )
		{
			CUtlBuffer buf;
			const char *pszFile = pszArg + 1;
			if ( BLoadFileIntoBuffer( pszFile, buf, true, 0 ) && buf.Base() )
			{
				bLoadedAny = true;
				char *pszText = reinterpret_cast< char * >( buf.Base() );
				// Line breaks become blanks so that they separate tokens just as blanks do, both
				// for the tokenizer and in the joined line.
				Q_ReplaceCharacter( pszText, '\r', ' ' );
				Q_ReplaceCharacter( pszText, '\n', ' ' );
				sbLine.AppendChar( ' ' );
				sbLine.Append( pszText );
				// Tokens from a file are taken as they are: an "@" among them names no further file.
				Q_TokenizeCommandLine( pszText, vecTokens, -1, nullptr );
				for ( int t = 0; t < vecTokens.Count(); ++t )
					vecNew.Append( vecTokens[ t ] );
				// The "@" argument itself is dropped. When loading fails, control falls through
				// instead and the argument is kept literally.
				continue;
			}
			SpewMsg( "Parameter file '%s' not found, skipping...\n", pszFile );
		}
		vecNew.Append( m_vecParms[ i ] );
		Q_AppendQuotedArgument( sbLine, pszArg, false );
	}

	if ( !bLoadedAny )
		return;
	m_vecParms.Purge();
	m_vecParms.EnsureCapacity( vecNew.Count() );
	for ( int i = 0; i < vecNew.Count(); ++i )
		m_vecParms.Append( vecNew[ i ] );
	m_strCmdLine = static_cast< CUtlStringBuilder && >( sbLine );
}

// Accepts a caseless prefix only where the name really ends: "-foo" matches "-FOO" and "-foo=3",
// but not "-foobar". A name that itself ends in '=' accepts any rest, so "-n=" matches "-n=7".
bool CCommandLine::Matches( const char *pszArg, const char *pszName )
{
	const char *pszRest = Q_AfterPrefixCaseless( pszArg, pszName );
	if ( !pszRest )
		return false;
	if ( pszRest[ 0 ] == '\0' || pszRest[ 0 ] == '=' )
		return true;
	const size_t nName = strlen( pszName );
	return nName > 0 && pszName[ nName - 1 ] == '=';
}

const char *CCommandLine::QueryName( HParam hParam ) const
{
	const char *pszName = GetOptionNameIfValid( hParam );
	return Q_isempty( pszName ) ? nullptr : pszName;
}

// Finds the first matching argument and works out its value. A handle without a usable name leaves
// *ppValue untouched; with a usable name, *ppValue becomes null unless a value is found.
const char *CCommandLine::CheckParm( HParam hParam, const char **ppValue ) const
{
	const char *pszName = QueryName( hParam );
	if ( !pszName )
		return nullptr;
	if ( ppValue )
		*ppValue = nullptr;
	const int nParms = m_vecParms.Count();
	if ( nParms < 2 )
		return nullptr;
	const size_t nName = strlen( pszName );
	// QueryName rejects empty names, so nName is at least 1 here.
	const bool bNameTakesValue = pszName[ nName - 1 ] == '=';
	for ( int i = 1; i < nParms; ++i )
	{
		const char *pszArg = m_vecParms[ i ].Get();
		// A bare "--" ends the switches. FindParm has no such stop, so for "-a -- -foo" it reports
		// index 3 while this method reports the switch absent.
		if ( IsTwoHyphens( pszArg ) )
			return nullptr;
		if ( !Matches( pszArg, pszName ) )
			continue;
		const char *pszValue = nullptr;
		// The match ignored case but not length, so the name's length also marks where the rest of
		// the argument starts.
		const char *pszRest = pszArg + nName;
		if ( bNameTakesValue )
			pszValue = pszRest;
		else if ( pszRest[ 0 ] == '=' )
			pszValue = pszRest + 1;
		else if ( i + 1 < nParms )
		{
			const char *pszNext = m_vecParms[ i + 1 ].Get();
			// A following argument that looks like a switch is not a value: "-n -5" has none,
			// while "-n=-5" yields "-5".
			if ( pszNext[ 0 ] != '-' && pszNext[ 0 ] != '+' )
				pszValue = pszNext;
		}
		if ( ppValue )
			*ppValue = pszValue;
		// The first occurrence decides even without a value: "-foo 1 -foo 2" answers "1".
		return pszArg;
	}
	return nullptr;
}

// The default covers both an absent switch and one without a value. "-foo=" does have a value, the
// empty string.
const char *CCommandLine::ParmValue( HParam hParam, const char *pDefault ) const
{
	const char *pszValue = nullptr;
	if ( !CheckParm( hParam, &pszValue ) || !pszValue )
		return pDefault;
	return pszValue;
}

int CCommandLine::ParmValueInt( HParam hParam, int nDefault ) const
{
	const char *pszValue = nullptr;
	if ( !CheckParm( hParam, &pszValue ) || !pszValue )
		return nDefault;
	return Q_atoi( pszValue );
}

float CCommandLine::ParmValueFloat( HParam hParam, float flDefault ) const
{
	const char *pszValue = nullptr;
	if ( !CheckParm( hParam, &pszValue ) || !pszValue )
		return flDefault;
	return Q_atof( pszValue );
}

// Returns 0 for "not found", which is unambiguous because index 0 is the program name and is
// skipped.
int CCommandLine::FindParm( HParam hParam ) const
{
	const char *pszName = QueryName( hParam );
	if ( !pszName )
		return 0;
	for ( int i = 1; i < m_vecParms.Count(); ++i )
	{
		if ( Matches( m_vecParms[ i ].Get(), pszName ) )
			return i;
	}
	return 0;
}

// Out of range yields an assertion and an empty string, not null.
const char *CCommandLine::GetParm( int nIndex ) const
{
	if ( !m_vecParms.IsValidIndex( nIndex ) )
	{
		AssertMsg( false, "m_vecParms.IsValidIndex( nIndex )" );
		return "";
	}
	return m_vecParms[ nIndex ].Get();
}

// Quotes every argument afresh, so text that ExpandParameterFiles had copied in raw becomes
// quoted: "'prog' -x 1  -y " without its last switch turns into "'prog' '-x' '1'".
void CCommandLine::RebuildCmdLine()
{
	CUtlStringBuilder sb;
	for ( int i = 0; i < m_vecParms.Count(); ++i )
		Q_AppendQuotedArgument( sb, m_vecParms[ i ].Get(), false );
	m_strCmdLine = static_cast< CUtlStringBuilder && >( sb );
}

void CCommandLine::RemoveParm( HParam hParam )
{
	const int i = FindParm( hParam );
	if ( i <= 0 )
		return;
	m_vecParms.Remove( i );
	RebuildCmdLine();
}

// Adds one "name=value" argument and leaves earlier occurrences in place, so CheckParm keeps
// answering with the earlier one. A null value gives "-n=".
void CCommandLine::AppendParm( HParam hParam, const char *pszValue )
{
	const char *pszName = QueryName( hParam );
	if ( !pszName )
		return;
	if ( !pszValue )
		pszValue = "";
	CUtlString strArg;
	// A name such as "-m=" already brings its '=', so none is inserted.
	strArg.Format( Q_SuffixStartCaseless( pszName, "=" ) ? "%s%s" : "%s=%s", pszName, pszValue );
	m_vecParms.Append( strArg );
	CUtlStringBuilder sb;
	// Extends the existing line instead of rebuilding it, which preserves raw text taken from
	// parameter files.
	sb.SetValue( m_strCmdLine.Get() );
	Q_AppendQuotedArgument( sb, strArg.Get(), false );
	m_strCmdLine = static_cast< CUtlStringBuilder && >( sb );
}

// Registering a known name in any spelling returns the existing handle and keeps the first help
// text.
HParam CCommandLine::RegisterOption( const char *pszName, const char *pszHelp )
{
	if ( !pszName || !pszHelp )
		return InvalidHParam();
	for ( int i = m_listCommandLineOption.Head(); i != m_listCommandLineOption.InvalidIndex(); i = m_listCommandLineOption.Next( i ) )
	{
		if ( Q_stricmp( m_listCommandLineOption[ i ].m_pszName, pszName ) == 0 )
			return i;
	}
	const int iOption = m_listCommandLineOption.AddAtTail( CommandLineParam_t{ pszName, pszHelp } );
	AssertMsg( iOption != m_listCommandLineOption.InvalidIndex(), "iOption != m_listCommandLineOption.InvalidIndex()" );
	return iOption;
}

void CCommandLine::UnregisterOption( HParam hParam )
{
	// Two option objects of one name share a handle; the second finds the entry gone.
	if ( hParam >= 0 && hParam <= INT32_MAX && m_listCommandLineOption.IsInList( ( int )hParam ) )
		m_listCommandLineOption.Remove( ( int )hParam );
}

void CCommandLine::PrintOptions() const
{
	SpewGroupMsg( "console", 1, "----------------------------------------\n" );
	SpewGroupMsg( "console", 1, "Command line options:\n" );
	for ( int i = m_listCommandLineOption.Head(); i != m_listCommandLineOption.InvalidIndex(); i = m_listCommandLineOption.Next( i ) )
		SpewGroupMsg( "console", 1, "\"%s\" : %s\n", m_listCommandLineOption[ i ].m_pszName, m_listCommandLineOption[ i ].m_pszHelp );
	SpewGroupMsg( "console", 1, "----------------------------------------\n" );
}

HParam CCommandLine::FirstOption() const
{
	return m_listCommandLineOption.Head();
}

// Like GetOptionName and GetOptionHelp, does no check of its own: the handle must belong to a live
// entry.
HParam CCommandLine::NextOption( HParam hParam ) const
{
	return m_listCommandLineOption.Next( ( int )hParam );
}

const char *CCommandLine::GetOptionName( HParam hParam ) const
{
	return m_listCommandLineOption[ ( int )hParam ].m_pszName;
}

const char *CCommandLine::GetOptionHelp( HParam hParam ) const
{
	return m_listCommandLineOption[ ( int )hParam ].m_pszHelp;
}

const char *CCommandLine::GetOptionNameIfValid( HParam hParam ) const
{
	// The range test precedes the cast, which could otherwise narrow a large handle to the index
	// of a live entry.
	if ( hParam < 0 || hParam > INT32_MAX || !m_listCommandLineOption.IsInList( ( int )hParam ) )
		return nullptr;
	return m_listCommandLineOption[ ( int )hParam ].m_pszName;
}

void CCommandLine::Validate( CValidator &validator, const char *pchName )
{
	validator.Push( "CommandLine", this, pchName );
	validator.ClaimMemory( m_strCmdLine.Access() );
	m_vecParms.Validate( validator, "m_vecParms" );
	for ( int i = 0; i < m_vecParms.Count(); ++i )
	{
		CFormatBuffer256 name;
		name.Format( "m_vecParms[%d]", i );
		validator.Push( "CUtlString", &m_vecParms[ i ], name );
		// Claims the text each argument owns. Option names and help are not claimed, since the
		// list only borrows those pointers.
		validator.ClaimMemory( m_vecParms[ i ].Access() );
		validator.Pop();
	}
	m_listCommandLineOption.Validate( validator, "m_listCommandLineOption" );
	validator.Pop();
}

namespace
{

// The process-wide object; created from the saved process arguments once they are available.
CCommandLine *CommandLineInternal()
{
	// Built on the first call, so option objects in any source file can register whatever the
	// order of static initialisation.
	static CCommandLine s_commandLine;
	CCommandLine *pLive = g_pLiveCommandLine;
	// Tried again on every call until it succeeds, because early callers may run before the saved
	// arguments exist.
	if ( pLive && !pLive->IsCreated() )
	{
		int argc = 0;
		char **argv = Plat_GetCommandLineArgs( &argc );
		if ( argv && argc > 0 && argv[ 0 ] )
			pLive->CreateCmdLine( argc, argv );
	}
	return pLive;
}

} // namespace

} // namespace KestrelStdLib

// Null once the process-wide object has been destroyed.
KestrelStdLib::ICommandLine *CommandLine()
{
	return KestrelStdLib::CommandLineInternal();
}

// Constructing a switch object also brings the command line into being, so static switches work
// before main. A null name or help text leaves the handle invalid and asserts.
CCommandLineOption::CCommandLineOption( const char *pszName, const char *pszHelp ) : m_hParam( KestrelStdLib::ICommandLine::InvalidHParam() )
{
	KestrelStdLib::CCommandLine *pCommandLine = KestrelStdLib::CommandLineInternal();
	if ( pCommandLine )
		m_hParam = pCommandLine->RegisterOption( pszName, pszHelp );
	AssertMsg( m_hParam != KestrelStdLib::ICommandLine::InvalidHParam(), "m_hParam != ICommandLine::InvalidHParam()" );
}

CCommandLineOption::~CCommandLineOption()
{
	// Goes through the raw pointer, not CommandLineInternal, so that a switch destroyed late
	// neither creates nor touches the command line.
	if ( KestrelStdLib::g_pLiveCommandLine )
		KestrelStdLib::g_pLiveCommandLine->UnregisterOption( m_hParam );
}
