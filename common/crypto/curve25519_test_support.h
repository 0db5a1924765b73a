// Test helper of the curve tests: hex text and the records of testdata/curve25519_cases.txt (python3
// exact-integer references) and testdata/curve25519-vectors.txt (the RFC 8032 and RFC 7748 vectors),
// one record a line, fields separated by ':'. Also the group order L and an owner of the OpenSSL keys
// the results are compared against.
#pragma once

#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>

typedef std::vector< uint8_t > CurveBytes;

// L, the order of the base point, little-endian hex.
inline constexpr char k_szCurveOrderL[] = "edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010";

struct CurvePKeyFree
{
	void operator()( EVP_PKEY *p ) const { EVP_PKEY_free( p ); }
};
typedef std::unique_ptr< EVP_PKEY, CurvePKeyFree > CurvePKeyPtr;

inline CurveBytes CurveHexBytes( const std::string &strHex )
{
	CurveBytes bytes;
	for ( size_t i = 0; i + 1 < strHex.size(); i += 2 )
		bytes.push_back( uint8_t( std::stoi( strHex.substr( i, 2 ), nullptr, 16 ) ) );
	return bytes;
}

inline std::string CurveBytesHex( const uint8_t *pub, size_t cub )
{
	static const char k_rgchDigits[] = "0123456789abcdef";
	std::string str;
	for ( size_t i = 0; i < cub; ++i )
	{
		str += k_rgchDigits[ pub[ i ] >> 4 ];
		str += k_rgchDigits[ pub[ i ] & 15 ];
	}
	return str;
}

// The fields after the kind of every line of pszFile (in testdata/) whose first field is pszKind.
inline std::vector< std::vector< std::string > > LoadCurveRecords( const char *pszFile, const std::string &strKind )
{
	std::vector< std::vector< std::string > > records;
	std::ifstream file( std::string( KESTREL_TESTDATA_DIR "/" ) + pszFile );
	std::string strLine;
	while ( std::getline( file, strLine ) )
	{
		if ( strLine.empty() || strLine[ 0 ] == '#' )
			continue;
		std::vector< std::string > fields;
		size_t nStart = 0;
		for ( ;; )
		{
			const size_t nColon = strLine.find( ':', nStart );
			fields.push_back( strLine.substr( nStart, nColon == std::string::npos ? std::string::npos : nColon - nStart ) );
			if ( nColon == std::string::npos )
				break;
			nStart = nColon + 1;
		}
		if ( fields[ 0 ] == strKind )
		{
			fields.erase( fields.begin() );
			records.push_back( fields );
		}
	}
	return records;
}
