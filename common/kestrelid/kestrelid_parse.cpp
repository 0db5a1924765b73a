// The text parsers of CKestrelID: the strict grammar, the lenient reader that reports where it departs
// from it, and the legacy form.
#include "common/kestrelid/kestrelid.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "strata/strtools.h"
#include "zuza0/dbg.h"

namespace
{

// What a type letter of the text stands for.
struct TypeLetter_t
{
	// 0 marks k_NoLetter, the entry for a bare number.
	char m_ch;
	EAccountType m_eType;
	// Used when the text gives no instance of its own.
	uint32_t m_unDefaultInstance;
	// The most numbers joined by colons: 2 for universe and account, 3 where an instance may
	// follow.
	int m_cFieldsMax;
};

// I, M and P are absent, so the strict parse refuses them. The three chat letters share one type
// and differ only in the instance flag.
const TypeLetter_t k_rgTypeLetters[] = {
	{ 'U', k_EAccountTypeIndividual, 1, 2 },
	{ 'G', k_EAccountTypeGameServer, 1, 2 },
	{ 'A', k_EAccountTypeAnonymousGameServer, 1, 3 },
	{ 'C', k_EAccountTypeContentServer, 1, 2 },
	{ 'g', k_EAccountTypeClan, 0, 2 },
	{ 'c', k_EAccountTypeChat, k_EChatInstanceFlagClan, 2 },
	{ 'L', k_EAccountTypeChat, k_EChatInstanceFlagLobby, 2 },
	{ 'T', k_EAccountTypeChat, 0, 2 },
	{ 'a', k_EAccountTypeAnonymousUser, 0, 3 },
	{ 'i', k_EAccountTypeInvalid, 1, 2 },
};
// A text that starts with a digit.
const TypeLetter_t k_NoLetter = { 0, k_EAccountTypeIndividual, 1, 2 };

// Case matters: 'G' is a game server and 'g' a clan. The end of the text matches no entry and
// gives null.
const TypeLetter_t *FindTypeLetter( char ch )
{
	for ( const TypeLetter_t &letter : k_rgTypeLetters )
	{
		if ( letter.m_ch == ch )
			return &letter;
	}
	return nullptr;
}

// Reads one or more decimal digits; false without a digit or when the value overflows 64 bits.
bool BReadNumber( const char **ppch, uint64_t *pul )
{
	// Works on a copy, so the caller's position and value stay unchanged on failure.
	const char *p = *ppch;
	if ( !isdigit( ( unsigned char )*p ) )
		return false;
	uint64_t ul = 0;
	for ( ; isdigit( ( unsigned char )*p ); ++p )
	{
		const uint64_t unDigit = uint64_t( *p - '0' );
		// Tests before multiplying. After 1844674407370955161 a digit 5 just fits, since (
		// UINT64_MAX - 5 ) / 10 is that same number; a digit 6 lowers the limit by one and fails.
		if ( ul > ( UINT64_MAX - unDigit ) / 10 )
			return false;
		ul = ul * 10 + unDigit;
	}
	*ppch = p;
	*pul = ul;
	return true;
}

int CountChar( const char *pch, char ch )
{
	int n = 0;
	for ( ; *pch; ++pch )
		n += *pch == ch;
	return n;
}

void CheckUniverse( EUniverse eUniverse )
{
	// Both ends are excluded. The check only reports; the callers store the universe either way.
	const bool bValid = eUniverse > k_EUniverseInvalid && eUniverse < k_EUniverseMax;
	AssertMsg( bValid, "(eUniverse > k_EUniverseInvalid) && (eUniverse < k_EUniverseMax)" );
}

} // namespace

bool CKestrelID::BSetFromTextStrict( const char *pchText, EUniverse eDefaultUniverse )
{
	// Cleared before any check, so each false return leaves the id 0.
	m_ulKestrelID = 0;
	if ( !pchText )
		return false;

	const char *p = pchText;
	const bool bBracketed = *p == '[';
	if ( bBracketed )
		++p;

	const TypeLetter_t *pLetter = FindTypeLetter( *p );
	if ( pLetter )
	{
		++p;
		// The separator is optional: "U:22202", "U-22202" and "U22202" read alike.
		if ( *p == '-' || *p == ':' )
			++p;
	}
	else if ( isdigit( ( unsigned char )*p ) )
	{
		pLetter = &k_NoLetter;
	}
	else
	{
		return false;
	}

	uint64_t rgulFields[ 3 ];
	int cFields = 0;
	for ( ;; )
	{
		if ( !BReadNumber( &p, &rgulFields[ cFields ] ) )
			return false;
		++cFields;
		if ( *p != ':' )
			break;
		// Tested before the next number is read, so rgulFields never needs a fourth slot.
		// "[U:1:2:3]" fails at its colon after the 2.
		if ( cFields == pLetter->m_cFieldsMax )
			return false;
		++p;
	}

	uint32_t unInstance = pLetter->m_unDefaultInstance;
	// An instance in parentheses replaces the third field and cannot follow it: in "[A:1:2:3(4)]"
	// the '(' is left over and fails below.
	if ( *p == '(' && pLetter->m_eType == k_EAccountTypeAnonymousGameServer && pLetter->m_ch && cFields <= 2 )
	{
		++p;
		uint64_t ulInstance;
		if ( !BReadNumber( &p, &ulInstance ) || ulInstance > k_unKestrelAccountInstanceMask || *p != ')' )
			return false;
		++p;
		unInstance = uint32_t( ulInstance );
	}

	if ( bBracketed )
	{
		if ( *p != ']' )
			return false;
		++p;
	}
	// Trailing text fails, even a space or a ']' that was never opened.
	if ( *p )
		return false;

	EUniverse eUniverse = eDefaultUniverse;
	uint64_t ulAccount;
	if ( cFields == 1 )
	{
		ulAccount = rgulFields[ 0 ];
		if ( ulAccount > UINT32_MAX )
		{
			// Only a bare number may stand for the whole id.
			if ( pLetter->m_ch )
				return false;
			// Type and universe then come from the number itself, and the default universe is not
			// used.
			m_ulKestrelID = ulAccount;
			return true;
		}
	}
	else
	{
		if ( rgulFields[ 0 ] >= uint64_t( k_EUniverseMax ) )
			return false;
		// Universe 0 in the text means the default.
		if ( rgulFields[ 0 ] != 0 )
			eUniverse = EUniverse( rgulFields[ 0 ] );
		ulAccount = rgulFields[ 1 ];
		if ( ulAccount > UINT32_MAX )
			return false;
		if ( cFields == 3 )
		{
			if ( rgulFields[ 2 ] > k_unKestrelAccountInstanceMask )
				return false;
			unInstance = uint32_t( rgulFields[ 2 ] );
		}
	}

	// Account 0 drops the instance, so "[A:1:0:5]" equals "[A:1:0]"; SetFromText does the same.
	if ( pLetter->m_eType == k_EAccountTypeAnonymousGameServer && ulAccount == 0 )
		unInstance = 0;
	InstancedSet( uint32_t( ulAccount ), unInstance, eUniverse, pLetter->m_eType );
	return true;
}

void CKestrelID::SetFromText( const char *pchText, EUniverse eDefaultUniverse )
{
	// The strict result serves only for comparison; the id is then read anew by looser rules.
	CKestrelID strict;
	strict.BSetFromTextStrict( pchText, eDefaultUniverse );
	m_ulKestrelID = 0;
	if ( !pchText )
		return;

	// Compares when called, so each path must store its final id first.
	auto reportMismatch = [ & ] {
		if ( *this != strict )
			AssertMsg( false, "Kestrel ID does not pass strict parsing: '%s'", pchText );
	};

	const char *p = pchText;
	if ( *p == '[' )
		++p;
	unsigned unAccount = 0;
	// Stays 1 for text without a known letter, like the individual default of the strict parse.
	unsigned unInstance = 1;
	unsigned unUniverse = unsigned( eDefaultUniverse );

	if ( *p == 'A' || *p == 'a' )
	{
		const EAccountType eType = *p == 'A' ? k_EAccountTypeAnonymousGameServer : k_EAccountTypeAnonymousUser;
		if ( eType == k_EAccountTypeAnonymousUser )
			unInstance = 0;
		++p;
		if ( *p == '-' || *p == ':' )
			++p;
		// Read before the fields, so a third field overwrites it: "[A:1:2:3(4)]" gets instance 3.
		if ( const char *pchParen = strchr( p, '(' ) )
			sscanf( pchParen, "(%u)", &unInstance );
		// The number of colons tells the layout: none is an account alone, two add an instance,
		// otherwise the first two numbers are universe and account.
		switch ( CountChar( p, ':' ) )
		{
		case 0:
			sscanf( p, "%u", &unAccount );
			break;
		case 2:
			sscanf( p, "%u:%u:%u", &unUniverse, &unAccount, &unInstance );
			break;
		default:
			sscanf( p, "%u:%u", &unUniverse, &unAccount );
			break;
		}
		const EUniverse eUniverse = EUniverse( unUniverse & 0xFF );
		CheckUniverse( eUniverse );
		// With account 0 both letters give an empty anonymous game server, so "[a:0]" changes type
		// and is reported.
		if ( unAccount != 0 )
			InstancedSet( unAccount, unInstance, eUniverse, eType );
		else
			InstancedSet( 0, 0, eUniverse, k_EAccountTypeAnonymousGameServer );
		reportMismatch();
		return;
	}

	EAccountType eType = k_EAccountTypeIndividual;
	// An unknown letter is not skipped, so in "[M:1:9]" no number is read and the account stays 0.
	const TypeLetter_t *pLetter = FindTypeLetter( *p );
	if ( pLetter )
	{
		eType = pLetter->m_eType;
		unInstance = pLetter->m_unDefaultInstance;
		++p;
		if ( *p == '-' || *p == ':' )
			++p;
	}

	if ( strchr( p, ':' ) )
	{
		// Also steps over a bracket after the letter, as in "U:[1:5]".
		sscanf( *p == '[' ? p + 1 : p, "%u:%u", &unUniverse, &unAccount );
		if ( unUniverse == 0 )
			unUniverse = unsigned( eDefaultUniverse );
	}
	else
	{
		unsigned long long ull = 0;
		sscanf( p, "%llu", &ull );
		// Taken as the whole id even after a letter, where the strict parse refuses it and the
		// mismatch is reported.
		if ( ull > UINT32_MAX )
		{
			m_ulKestrelID = ull;
			reportMismatch();
			return;
		}
		unAccount = unsigned( ull );
	}
	const EUniverse eUniverse = EUniverse( unUniverse & 0xFF );
	CheckUniverse( eUniverse );
	InstancedSet( unAccount, unInstance, eUniverse, eType );
	reportMismatch();
}

bool CKestrelID::BSetFromLegacyText( const char *pchKestrel2ID, EUniverse eUniverse, CKestrelID *pOut )
{
	Assert( pchKestrel2ID );
	// Still needed after the assert, which reports and lets the code run on.
	if ( !pchKestrel2ID )
		return false;
	const char k_szPrefix[] = "KESTREL_";
	const char *p = pchKestrel2ID;
	if ( Q_strnicmp( p, k_szPrefix, sizeof( k_szPrefix ) - 1 ) == 0 )
		p += sizeof( k_szPrefix ) - 1;

	unsigned short usX = 0;
	unsigned unY = 0;
	unsigned unZ = 0;
	char chTrailing = 0;
	// The %c catches a character after the third number, even a space; a count of 4 therefore
	// means trailing text.
	const int cRead = sscanf( p, "%hu:%u:%u%c", &usX, &unY, &unZ, &chTrailing );
	if ( cRead < 2 || cRead == 4 )
		return false;
	if ( cRead == 2 )
	{
		if ( usX != 1 )
			return false;
		unZ = 0;
	}
	// "0:1:4" gives 1 + 2 * 4 = 9. With three numbers x is read but plays no part.
	pOut->InstancedSet( unY + 2 * unZ, 1, eUniverse, k_EAccountTypeIndividual );
	return true;
}
