// The global list of configuration variables and commands, its registration accessor, and commands.
#include "raro1/convar.h"

#include "strata/strtools.h"
#include "zuza0/dbg.h"

namespace
{

// Head of a list threaded through m_pNext. It is constant-initialized, so it is ready before the
// constructor of a static ConCommand in another source file pushes onto it.
ConCommandBase *s_pConCommandBases = nullptr;
// Null until RegisterAllWithAccessor runs; until then entries can be listed, but LinkTo does
// nothing.
IConCommandBaseAccessor *s_pAccessor = nullptr;
bool s_bReplicationGuard = false;
// Starts true, so values count as unsaved until SetConVarsSaved( true ) is called.
bool s_bConVarsChanged = true;

} // namespace

// Links a variable to a same-named one already on the list so both share one value.
class ConCommandBase::CDefaultAccessor final : public IConCommandBaseAccessor
{
public:
	bool RegisterConCommandBase( ConCommandBase *pBase ) override
	{
		ConCommandBase *pFound = ConCommandBase::FindCommandBase( pBase->GetName() );
		if ( !pFound )
		{
			// A listed entry finds at least itself, so this is reached only for one that is not on
			// the list.
			ConCommandBase::PushToList( pBase );
			return true;
		}
		// An entry that is already on the list finds itself: there is nothing to link.
		if ( pFound == pBase )
			return true;
		// The casts below depend on this check: an entry that is not a command is taken to be a
		// ConVar.
		if ( pFound->IsCommand() || pBase->IsCommand() )
		{
			SpewWarning( "WARNING: unable to link %s and %s because one or more is a ConCommand.\n", pBase->GetName(), pFound->GetName() );
			return true;
		}
		LinkVariables( static_cast< ConVar * >( pBase ), static_cast< ConVar * >( pFound )->GetParent() );
		return true;
	}
};

namespace
{

// Stands in for a null completion callback in the constructor, so there is a function to call;
// CanAutoComplete still reports false because m_bHasCompletionCallback is tracked separately.
int ReturnNoSuggestions( const char *, CUtlVector< CUtlString > & )
{
	return 0;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// ConCommandBase

ConCommandBase::~ConCommandBase()
{
	// Unlink, so a variable that goes away before the process ends leaves no dangling list entry.
	UnlinkFromList( this );
}

// The order matters: LinkTo tests m_bRegistered, and an accessor may look the entry up by name, so
// both are set before the entry is listed or registered.
void ConCommandBase::CreateBase( const char *pszName, const char *pszHelp, uint64_t nFlags )
{
	m_bRegistered = false;
	AssertMsg( pszName, "pName" );
	m_nFlags = nFlags;
	m_pszName = pszName ? pszName : "";
	m_pszHelpString = pszHelp ? pszHelp : "";
	if ( !( nFlags & FCVAR_UNLISTED ) )
		PushToList( this );
	// With an accessor installed, a new entry registers at once; earlier ones wait for
	// RegisterAllWithAccessor.
	if ( s_pAccessor )
		LinkTo();
}

// Tests the low 32 bits only, and one matching bit is enough.
bool ConCommandBase::IsFlagSet( uint32_t nMask ) const
{
	return ( ( uint32_t )m_nFlags & nMask ) != 0;
}

void ConCommandBase::AddFlags( uint32_t nMask )
{
	m_nFlags |= nMask;
}

uint32_t ConCommandBase::GetFlags() const
{
	return ( uint32_t )m_nFlags;
}

// The high bits stay in place and are not shifted down: flags 0x100000002 give 0x100000000.
uint64_t ConCommandBase::GetFlagsHigh() const
{
	return m_nFlags & ~( uint64_t )0xFFFFFFFFu;
}

const char *ConCommandBase::GetName() const
{
	return m_pszName;
}

const char *ConCommandBase::GetHelpText() const
{
	return m_pszHelpString;
}

bool ConCommandBase::IsRegistered() const
{
	return m_bRegistered;
}

// Registers an entry at most once. The accessor's return value is ignored, so the entry counts as
// registered whatever it was.
void ConCommandBase::LinkTo()
{
	if ( !s_pAccessor || m_bRegistered )
		return;
	s_pAccessor->RegisterConCommandBase( this );
	m_bRegistered = true;
}

ConCommandBase *ConCommandBase::GetCommandList()
{
	return s_pConCommandBases;
}

// The entry must not be on the list already: pushing the head again would make it point to itself.
void ConCommandBase::PushToList( ConCommandBase *pBase )
{
	pBase->m_pNext = s_pConCommandBases;
	s_pConCommandBases = pBase;
}

void ConCommandBase::UnlinkFromList( ConCommandBase *pBase )
{
	// Walks the addresses of the links, so removing the head needs no special case. An entry that
	// is not listed changes nothing.
	for ( ConCommandBase **ppLink = &s_pConCommandBases; *ppLink; ppLink = &( *ppLink )->m_pNext )
	{
		if ( *ppLink == pBase )
		{
			*ppLink = pBase->m_pNext;
			pBase->m_pNext = nullptr;
			return;
		}
	}
}

// Ignores case and returns the match nearest the head, or null if there is none.
ConCommandBase *ConCommandBase::FindCommandBase( const char *pszName )
{
	if ( !pszName )
		return nullptr;
	for ( ConCommandBase *p = s_pConCommandBases; p; p = p->m_pNext )
	{
		if ( Q_stricmp( p->GetName(), pszName ) == 0 )
			return p;
	}
	return nullptr;
}

// Drops entries that have at least one of the given flags. They are only unlinked, not destroyed.
// Kept entries are pushed onto a new list, which reverses them: C, B, A without B becomes A, C.
void ConCommandBase::RemoveFlaggedCommands( uint64_t nFlags )
{
	ConCommandBase *pKept = nullptr;
	ConCommandBase *p = s_pConCommandBases;
	while ( p )
	{
		ConCommandBase *pNext = p->m_pNext;
		if ( p->m_nFlags & nFlags )
			p->m_pNext = nullptr;
		else
		{
			p->m_pNext = pKept;
			pKept = p;
		}
		p = pNext;
	}
	s_pConCommandBases = pKept;
}

void ConCommandBase::RegisterAllWithAccessor( IConCommandBaseAccessor *pAccessor )
{
	static CDefaultAccessor s_defaultAccessor;
	// The default accessor is a function static because s_pAccessor keeps pointing to it after
	// this call, for entries created later.
	s_pAccessor = pAccessor ? pAccessor : &s_defaultAccessor;
	ConCommandBase *pPrev = nullptr;
	ConCommandBase *p = s_pConCommandBases;
	while ( p )
	{
		// Read before LinkTo, since an accessor may relink the entry and change m_pNext.
		ConCommandBase *pNext = p->m_pNext;
		p->LinkTo();
		if ( p->m_pNext != pNext && pPrev )
		{
			// The accessor moved the entry elsewhere: drop it from this position.
			pPrev->m_pNext = pNext;
		}
		else
			pPrev = p;
		p = pNext;
	}
}

IConCommandBaseAccessor *ConCommandBase::GetAccessor()
{
	return s_pAccessor;
}

// Entries keep m_bRegistered, so a later accessor is not offered those already registered.
void ConCommandBase::ClearAccessorForTesting()
{
	s_pAccessor = nullptr;
}

void ConCommandBase::SetReplicationGuard( bool bOn )
{
	s_bReplicationGuard = bOn;
}

bool ConCommandBase::GetReplicationGuard()
{
	return s_bReplicationGuard;
}

void ConCommandBase::SetConVarsSaved( bool bSaved )
{
	s_bConVarsChanged = !bSaved;
}

bool ConCommandBase::BConVarsChanged()
{
	return s_bConVarsChanged;
}

void ConCommandBase::LinkVariables( ConVar *pVar, ConVar *pParent )
{
	pVar->m_pParent = pParent;
}

// Only SetConVarsSaved( true ) clears this again.
void ConCommandBase::NoteConVarChanged()
{
	s_bConVarsChanged = true;
}

// ---------------------------------------------------------------------------------------------
// ConCommand

ConCommand::ConCommand( const char *pszName, FnCommandCallback_t pfnCallback, const char *pszHelp, uint64_t nFlags,
	FnCommandCompletionCallback_t pfnCompletion, void *pContext, void *pContext2 )
	: m_fnCommandCallback( pfnCallback ), m_pContext( pContext ), m_fnCompletionCallback( pfnCompletion ? pfnCompletion : ReturnNoSuggestions ),
	  m_bHasCompletionCallback( pfnCompletion != nullptr ), m_pContext2( pContext2 )
{
	// Called after the members are initialized, because it can hand this object to the accessor
	// straight away.
	CreateBase( pszName, pszHelp, nFlags );
}

ConCommand::~ConCommand() = default;

int ConCommand::AutoCompleteSuggest( const char *pPartial, CUtlVector< CUtlString > &suggestions )
{
	AssertMsg( m_fnCompletionCallback, "m_fnCompletionCallback" );
	if ( !m_fnCompletionCallback )
		return 0;
	return m_fnCompletionCallback( pPartial, suggestions );
}

// Unlike the constructor, this stores a null callback as it is, which is why AutoCompleteSuggest
// tests for one.
void ConCommand::SetCompletionCallback( FnCommandCompletionCallback_t pfnCallback )
{
	m_fnCompletionCallback = pfnCallback;
	m_bHasCompletionCallback = pfnCallback != nullptr;
}

bool ConCommand::CanAutoComplete() const
{
	return m_bHasCompletionCallback;
}

void ConCommand::Dispatch()
{
	if ( !m_fnCommandCallback )
	{
		AssertMsg( false, "0" );
		return;
	}
	// The command itself is passed too, so one function can serve several commands and tell them
	// apart.
	m_fnCommandCallback( m_pContext, m_pContext2, this );
}
