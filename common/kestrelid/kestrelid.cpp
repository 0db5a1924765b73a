// Rendering of account and game ids into per-thread rotating buffers, and the clan and chat conversions.
#include "common/kestrelid/kestrelid.h"

#include <cinttypes>
#include <cstdio>

#include "strata/strtools.h"
#include "zuza0/dbg.h"

namespace
{

constexpr int k_cRenderBuffers = 4;

// Each thread rotates through its own buffers, so renders on other threads never overwrite a text in use.
template < int CCH >
char *NextRenderBuffer()
{
	// CCH picks the set of buffers: account ids use 37 and game ids 21, so the two kinds rotate
	// apart. With equal sizes they would share four buffers.
	thread_local char t_rgrgch[ k_cRenderBuffers ][ CCH ];
	thread_local int t_iNext = 0;
	char *pch = t_rgrgch[ t_iNext ];
	t_iNext = ( t_iNext + 1 ) % k_cRenderBuffers;
	return pch;
}

// Types 11 to 15 have no name and print like console users.
const char k_rgchTypeLetters[ 16 ] = { 'I', 'U', 'M', 'G', 'A', 'P', 'C', 'g', 'T', 'i', 'a', 'i', 'i', 'i', 'i', 'i' };

} // namespace

const char *CKestrelID::Render( uint64_t ulKestrelID )
{
	const CKestrelID id( ulKestrelID );
	const EAccountType eType = id.GetEAccountType();
	const unsigned unUniverse = unsigned( id.GetEUniverse() );
	const unsigned unInstance = id.GetUnAccountInstance();
	char *pch = NextRenderBuffer< k_cchKestrelIDRender >();
	// Only these two types print their instance. For others, ids that differ just in the instance
	// can render alike.
	if ( eType == k_EAccountTypeAnonymousGameServer || eType == k_EAccountTypeMultiseat )
	{
		// The type field has four bits, so the index stays within the 16 letters.
		Q_snprintf( pch, k_cchKestrelIDRender, "[%c:%u:%u:%u]", k_rgchTypeLetters[ eType ], unUniverse, id.GetAccountID(), unInstance );
		return pch;
	}
	char chLetter = k_rgchTypeLetters[ eType ];
	// The clan flag is tested first, so a chat id with both flags prints 'c'.
	if ( eType == k_EAccountTypeChat )
		chLetter = ( unInstance & k_EChatInstanceFlagClan ) ? 'c' : ( unInstance & k_EChatInstanceFlagLobby ) ? 'L' : 'T';
	Q_snprintf( pch, k_cchKestrelIDRender, "[%c:%u:%u]", chLetter, unUniverse, id.GetAccountID() );
	return pch;
}

bool CKestrelID::BIsNonEmpty() const
{
	switch ( GetEAccountType() )
	{
	case k_EAccountTypePending:
		return false;
	case k_EAccountTypeAnonymousGameServer:
	case k_EAccountTypeContentServer:
	case k_EAccountTypeAnonymousUser:
		return true;
	default:
		// The universe does not count: account 0 with instance 0 is empty in universe 1 too.
		return GetAccountID() != 0 || GetUnAccountInstance() != 0;
	}
}

CKestrelID CKestrelID::GetClanChatID() const
{
	// The assert prints its expression, and the tests search for this variable name in it.
	const CKestrelID &kestrelIDClan = *this;
	Assert( kestrelIDClan.GetEAccountType() == k_EAccountTypeClan );
	return CKestrelID( GetAccountID(), k_EChatInstanceFlagClan, GetEUniverse(), k_EAccountTypeChat );
}

CKestrelID CKestrelID::GetClanChatIDLenient() const
{
	return GetEAccountType() == k_EAccountTypeChat ? *this : GetClanChatID();
}

CKestrelID CKestrelID::GetChatClanID() const
{
	const CKestrelID &kestrelIDChat = *this;
	Assert( kestrelIDChat.GetEAccountType() == k_EAccountTypeChat );
	// A lobby id passes the type check above and is reported here.
	Assert( k_EChatInstanceFlagClan & kestrelIDChat.GetUnAccountInstance() );
	return CKestrelID( GetAccountID(), 0, GetEUniverse(), k_EAccountTypeClan );
}

CKestrelID CKestrelID::GetChatClanIDLenient() const
{
	return GetEAccountType() == k_EAccountTypeClan ? *this : GetChatClanID();
}

void CGameID::SetFromText( const char *pchText )
{
	// Cleared first, so null or text without a number gives 0, which passes the type check
	// unreported.
	m_ulGameID = 0;
	unsigned long long ull = 0;
	if ( pchText && sscanf( pchText, "%llu", &ull ) == 1 )
		m_ulGameID = ull;
	// 50331648 is 3 * 2^24, hence type 3, and is refused; 33554432 is type 2 and stays.
	if ( GetType() > 2 )
	{
		AssertMsg( false, "Unknown GameID type" );
		m_ulGameID = 0;
	}
}

const char *CGameID::Render( uint64_t ulGameID )
{
	char *pch = NextRenderBuffer< k_cchGameIDRender >();
	// The largest value has 20 digits, which with the terminator fills the 21 characters exactly.
	Q_snprintf( pch, k_cchGameIDRender, "%" PRIu64, ulGameID );
	return pch;
}
