// Account identities and game identifiers: value types of 64 bits without heap state. CKestrelID packs
// account id (bits 0-31), instance (32-51), account type (52-55) and universe (56-63); its text forms are
// the bracket form "[U:1:22202]", a bare number and the legacy "KESTREL_x:y:z" form. Rendered texts live in
// four rotating buffers per kind and per thread: a text survives the same thread's next three renders of
// its kind, so use it at once.
#pragma once

#include <cstdint>

#include "raro1/platformenums.h" // EUniverse

enum EAccountType : int32_t
{
	k_EAccountTypeInvalid = 0,
	k_EAccountTypeIndividual = 1,
	k_EAccountTypeMultiseat = 2,
	k_EAccountTypeGameServer = 3,
	k_EAccountTypeAnonymousGameServer = 4,
	k_EAccountTypePending = 5,
	k_EAccountTypeContentServer = 6,
	k_EAccountTypeClan = 7,
	k_EAccountTypeChat = 8,
	k_EAccountTypeConsoleUser = 9,
	k_EAccountTypeAnonymousUser = 10,
};

// Flags in the instance of a chat id.
constexpr uint32_t k_EChatInstanceFlagClan = 0x80000;  // the chat room of a clan
constexpr uint32_t k_EChatInstanceFlagLobby = 0x40000; // a lobby

constexpr uint32_t k_unKestrelAccountInstanceMask = 0xFFFFF;
constexpr int k_cchKestrelIDRender = 37;
constexpr int k_cchGameIDRender = 21;

class CKestrelID
{
public:
	CKestrelID() : m_ulKestrelID( 0 ) {}
	explicit CKestrelID( uint64_t ulKestrelID ) : m_ulKestrelID( ulKestrelID ) {}
	CKestrelID( uint32_t unAccountID, uint32_t unInstance, EUniverse eUniverse, EAccountType eAccountType )
	{
		InstancedSet( unAccountID, unInstance, eUniverse, eAccountType );
	}
	// The lenient parse (SetFromText).
	CKestrelID( const char *pchText, EUniverse eDefaultUniverse ) : m_ulKestrelID( 0 ) { SetFromText( pchText, eDefaultUniverse ); }

	// Each field keeps only its own bits.
	void InstancedSet( uint32_t unAccountID, uint32_t unInstance, EUniverse eUniverse, EAccountType eAccountType )
	{
		m_ulKestrelID = uint64_t( unAccountID ) | ( uint64_t( unInstance & k_unKestrelAccountInstanceMask ) << 32 ) |
			( uint64_t( uint32_t( eAccountType ) & 0xF ) << 52 ) | ( uint64_t( uint32_t( eUniverse ) & 0xFF ) << 56 );
	}
	void SetFromUint64( uint64_t ulKestrelID ) { m_ulKestrelID = ulKestrelID; }
	uint64_t ConvertToUint64() const { return m_ulKestrelID; }

	uint32_t GetAccountID() const { return uint32_t( m_ulKestrelID ); }
	uint32_t GetUnAccountInstance() const { return uint32_t( m_ulKestrelID >> 32 ) & k_unKestrelAccountInstanceMask; }
	EAccountType GetEAccountType() const { return EAccountType( ( m_ulKestrelID >> 52 ) & 0xF ); }
	EUniverse GetEUniverse() const { return EUniverse( m_ulKestrelID >> 56 ); }

	// False for pending ids; true for anonymous game servers, content servers and anonymous users;
	// otherwise whether the account id or the instance is set.
	bool BIsNonEmpty() const;

	// "[U:1:22202]", "[A:1:22202:7]", "[c:1:5]" ...
	const char *Render() const { return Render( m_ulKestrelID ); }
	static const char *Render( uint64_t ulKestrelID );

	// The bracket form, "U:1:22202" without brackets, or a bare account id in the default universe (a
	// bare number above 32 bits is the whole id). False, and the id 0, for anything else.
	bool BSetFromTextStrict( const char *pchText, EUniverse eDefaultUniverse );
	// Reads what it can of the same forms; a result that differs from the strict parse is reported.
	void SetFromText( const char *pchText, EUniverse eDefaultUniverse );
	// "KESTREL_x:y:z" (the prefix optional, any case) for the individual account y + 2z; "1:y" gives y.
	// False, and pOut untouched, for anything else.
	static bool BSetFromLegacyText( const char *pchKestrel2ID, EUniverse eUniverse, CKestrelID *pOut );

	// Clan id <-> its chat room; the strict forms report an id of the wrong kind and convert all the same,
	// the lenient forms return an id that is already of the target kind unchanged.
	CKestrelID GetClanChatID() const;
	CKestrelID GetClanChatIDLenient() const;
	CKestrelID GetChatClanID() const;
	CKestrelID GetChatClanIDLenient() const;

	bool operator==( const CKestrelID &other ) const { return m_ulKestrelID == other.m_ulKestrelID; }
	bool operator!=( const CKestrelID &other ) const { return m_ulKestrelID != other.m_ulKestrelID; }

private:
	uint64_t m_ulKestrelID;
};

// A game identifier: 64 bits whose byte at bits 24-31 is its type (0, 1 or 2).
class CGameID
{
public:
	CGameID() : m_ulGameID( 0 ) {}
	explicit CGameID( uint64_t ulGameID ) : m_ulGameID( ulGameID ) {}

	uint64_t ToUint64() const { return m_ulGameID; }
	uint32_t GetType() const { return uint32_t( m_ulGameID >> 24 ) & 0xFF; }

	// A decimal number; an unknown type is reported and gives 0.
	void SetFromText( const char *pchText );
	const char *Render() const { return Render( m_ulGameID ); }
	static const char *Render( uint64_t ulGameID );

	bool operator==( const CGameID &other ) const { return m_ulGameID == other.m_ulGameID; }

private:
	uint64_t m_ulGameID;
};
