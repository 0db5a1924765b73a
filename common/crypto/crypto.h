// CCrypto: the system's cryptographic operations. Here the text encodings: hexadecimal, Base64
// (RFC 4648 section 4, optional line breaks after every 72 characters), base64url (section 5, no
// padding) and locating the body of PEM-style armoured text (RFC 7468). All are stateless and run on
// caller buffers with explicit sizes; a short buffer is reported through an assertion and a false
// result, and nothing is written past a capacity. A null output buffer turns an encoder or decoder
// into a size query.
#pragma once

#include <cstdint>

class CUtlString;

class CCrypto
{
public:
	// Two upper-case digits a byte and a terminator: cchEncodedData >= 2 x cubData + 1.
	static bool HexEncode( const void *pData, uint32_t cubData, char *pchEncodedData, uint32_t cchEncodedData );
	// Every character that is not a hex digit is skipped; a trailing lone digit is dropped.
	// *pcubDecodedData: capacity in, bytes decoded out. Text left over once the capacity is full fails.
	static bool HexDecode( const char *pchData, void *pDecodedData, uint32_t *pcubDecodedData );

	// Bytes needed for the text of cubData bytes, terminator and line breaks included.
	static uint32_t Base64EncodeMaxOutput( uint32_t cubData, const char *pszLineBreak );
	// *pcchEncodedData: capacity in, characters written (terminator excluded) out; on failure the size
	// needed. A null or empty pszLineBreak writes one line.
	static bool Base64Encode( const void *pData, uint32_t cubData, char *pchEncodedData, uint32_t *pcchEncodedData,
		const char *pszLineBreak );
	static bool Base64Encode( const void *pData, uint32_t cubData, char *pchEncodedData, uint32_t cchEncodedData,
		bool bInsertLineBreaks );
	static CUtlString Base64EncodeToString( const void *pData, uint32_t cubData, const char *pszLineBreak );
	static void Base64UrlEncode( CUtlString &strOut, const void *pData, uint32_t cubData );

	// Decoding stops at the terminator, the first '=' or (counted form) after cchData characters.
	// Blanks, tabs and line ends are skipped; other characters fail unless bIgnoreInvalidCharacters.
	// *pcubDecodedData: capacity in, bytes decoded out.
	static bool Base64Decode( const char *pchData, void *pDecodedData, uint32_t *pcubDecodedData, bool bIgnoreInvalidCharacters );
	static bool Base64Decode( const char *pchData, uint32_t cchData, void *pDecodedData, uint32_t *pcubDecodedData,
		bool bIgnoreInvalidCharacters );
	// cchData -1: up to the terminator. A length of 1 modulo 4 fails.
	static bool Base64UrlDecode( void *pDecodedData, uint32_t *pcubDecodedData, const char *pchData, int cchData );

	// The body between a "-----BEGIN label-----" line and its END line, within *pcchText bytes of
	// pchText; *pcchText becomes the body's length (its last line end included). pszExpectedLabel (null:
	// any) must start the labels, ASCII-caseless. Null, with *pcchText unchanged, when it is not there.
	static const char *LocatePEMData( const char *pchText, uint32_t *pcchText, const char *pszExpectedLabel );
};
