// X.509 certificates: names, fields, serial, fingerprint, host and address matching, and printing.
#include "common/tls/opensslcertificate.h"

#include <arpa/inet.h>
#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdarg>
#include <cstring>

#include "common/crypto/opensslsetup.h"
#include "common/logging/logger.h"
#include "common/tls/opensslbio_internal.h"
#include "raro1/ipaddress.h"
#include "raro1/utlbuffer.h"
#include "rtime.h"

namespace
{
// Text types whose bytes are already what we hand out; others are converted to UTF-8.
bool BIsPlainTextType( int nType )
{
	return nType == V_ASN1_UTF8STRING || nType == V_ASN1_NUMERICSTRING || nType == V_ASN1_PRINTABLESTRING || nType == V_ASN1_IA5STRING ||
		   nType == V_ASN1_VISIBLESTRING;
}

// False for a null string or a failed conversion, and str is then left as it was. An empty value
// counts as success, which is why GetHostNames tests for emptiness itself.
bool BStringToUTF8( const ASN1_STRING *pString, CUtlString &str )
{
	if ( !pString )
		return false;
	if ( BIsPlainTextType( ASN1_STRING_type( pString ) ) )
	{
		// The length goes along because ASN.1 data is counted and need not end in a zero byte.
		str.SetDirect( reinterpret_cast< const char * >( ASN1_STRING_get0_data( pString ) ), ( size_t )ASN1_STRING_length( pString ) );
		return true;
	}
	unsigned char *pubUTF8 = nullptr;
	const int cub = ASN1_STRING_to_UTF8( &pubUTF8, pString );
	if ( cub < 0 )
		return false;
	str.SetDirect( reinterpret_cast< const char * >( pubUTF8 ), ( size_t )cub );
	OPENSSL_free( pubUTF8 );
	return true;
}

// Looks an attribute up by OpenSSL's long name, so "commonName" is found and "CN" is not. A null
// or unknown field, a null name and an absent attribute all give false without touching str.
bool BGetNameField( X509_NAME *pName, const char *pchField, CUtlString &str )
{
	const int nid = pchField ? OBJ_ln2nid( pchField ) : NID_undef;
	if ( nid == NID_undef || !pName )
		return false;
	// The last entry of the attribute counts.
	int iEntry = -1;
	// Each search starts after the index it is given, so -1 begins at the first entry and a
	// negative result ends the loop. With commonName at entries 0 and 2, iNext runs 0, 2, -1 and
	// iEntry ends as 2.
	for ( int iNext = X509_NAME_get_index_by_NID( pName, nid, -1 ); iNext >= 0; iNext = X509_NAME_get_index_by_NID( pName, nid, iNext ) )
		iEntry = iNext;
	if ( iEntry < 0 )
		return false;
	X509_NAME_ENTRY *pEntry = X509_NAME_get_entry( pName, iEntry );
	return pEntry && BStringToUTF8( X509_NAME_ENTRY_get_data( pEntry ), str );
}

void LogCertificateLine( const char *pchFormat, ... ) __attribute__( ( format( printf, 1, 2 ) ) );
void LogCertificateLine( const char *pchFormat, ... )
{
	va_list args;
	va_start( args, pchFormat );
	const CLogWatchContext context;
	LogEventV( nullptr, 0, k_ESpewConsole, SPEW_MESSAGE, 2, 1, &context, pchFormat, args );
	va_end( args );
}
} // namespace

// A borrowed certificate stays with its lender: PrintPEMCertificate frees its own after printing,
// so a free here too would release it twice.
COpenSSLCertificate::~COpenSSLCertificate()
{
	if ( m_bOwn && m_pCert )
		X509_free( m_pCert );
}

void COpenSSLCertificate::FormatX509Name( X509_NAME *pName, CUtlString &str )
{
	char rgchName[ 256 ];
	rgchName[ 0 ] = 0;
	if ( pName )
		X509_NAME_oneline( pName, rgchName, sizeof( rgchName ) );
	str.SetValue( rgchName );
}

X509_NAME *COpenSSLCertificate::GetIssuerX509Name()
{
	return X509_get_issuer_name( m_pCert );
}

X509_NAME *COpenSSLCertificate::GetSubjectX509Name()
{
	return X509_get_subject_name( m_pCert );
}

bool COpenSSLCertificate::GetSubjectName( CUtlString &str )
{
	FormatX509Name( GetSubjectX509Name(), str );
	return true;
}

bool COpenSSLCertificate::GetIssuerName( CUtlString &str )
{
	FormatX509Name( GetIssuerX509Name(), str );
	return true;
}

// Measures the distance from 1970 to the end of validity, which OpenSSL splits into days and
// seconds. An end at 1970-01-03 00:00:10 gives nDays 2 and nSeconds 10, so 172810. A result of 0
// stands for a time that could not be read.
uint32_t COpenSSLCertificate::GetExpirationTime()
{
	const ASN1_TIME *pNotAfter = X509_get0_notAfter( m_pCert );
	if ( !pNotAfter )
		return 0;
	ASN1_TIME *pEpoch = ASN1_TIME_set( nullptr, 0 );
	int nDays = 0;
	int nSeconds = 0;
	// pEpoch is tested first because ASN1_TIME_diff takes a null time as the current time, which
	// would give the remaining lifetime instead.
	const bool bDiff = pEpoch && ASN1_TIME_diff( &nDays, &nSeconds, pEpoch, pNotAfter );
	ASN1_TIME_free( pEpoch );
	if ( !bDiff )
		return 0;
	// Multiplied in 64 bits: from 24856 days on, in 2038, the seconds exceed a 32-bit int.
	return ( uint32_t )( ( int64_t )nDays * 86400 + nSeconds );
}

bool COpenSSLCertificate::GetSerialNumber( CUtlString &str )
{
	CUtlBuffer buf;
	BIO *pBIO = BIO_new( GetUtlBufferSinkBIOMethod() );
	if ( !pBIO )
		return false;
	BIO_set_data( pBIO, &buf );
	i2a_ASN1_INTEGER( pBIO, X509_get0_serialNumber( m_pCert ) );
	BIO_free( pBIO );
	if ( buf.TellPut() == 0 )
		return false;
	str.SetDirect( reinterpret_cast< const char * >( buf.Base() ), ( size_t )buf.TellPut() );
	return true;
}

uint32_t COpenSSLCertificate::GetIssuerHash()
{
	return ( uint32_t )X509_issuer_name_hash( m_pCert );
}

bool COpenSSLCertificate::GetSubjectField( const char *pchField, CUtlString &str )
{
	return BGetNameField( GetSubjectX509Name(), pchField, str );
}

bool COpenSSLCertificate::GetIssuerField( const char *pchField, CUtlString &str )
{
	return BGetNameField( GetIssuerX509Name(), pchField, str );
}

bool COpenSSLCertificate::BMatchesIPAddress( const CIPAndPort &adr )
{
	uint8_t rgubAddress[ 16 ];
	size_t cubAddress;
	if ( adr.GetType() == k_EIPTypeV4 )
	{
		const uint32_t unIPv4 = adr.m_unIPv4;
		rgubAddress[ 0 ] = ( uint8_t )( unIPv4 >> 24 );
		rgubAddress[ 1 ] = ( uint8_t )( unIPv4 >> 16 );
		rgubAddress[ 2 ] = ( uint8_t )( unIPv4 >> 8 );
		rgubAddress[ 3 ] = ( uint8_t )unIPv4;
		cubAddress = 4;
	}
	else if ( adr.GetType() == k_EIPTypeV6 )
	{
		memcpy( rgubAddress, adr.m_rgubIPv6, 16 );
		cubAddress = 16;
	}
	else
	{
		return false;
	}
	// A negative result means an error, so only 1 is taken as a match.
	if ( X509_check_ip( m_pCert, rgubAddress, cubAddress, 0 ) == 1 )
		return true;

	// A certificate that lists its names decides by that list alone.
	if ( X509_get_ext_by_NID( m_pCert, NID_subject_alt_name, -1 ) >= 0 )
		return false;
	char rgchAddress[ 48 ];
	adr.ToString( rgchAddress, sizeof( rgchAddress ), true );
	CUtlString strCommonName;
	return GetSubjectField( "commonName", strCommonName ) && !strCommonName.IsEmpty() && strCommonName == rgchAddress;
}

// Lists the DNS entries in certificate order and takes the common name only when there are none,
// also when the extension holds nothing but addresses. One unreadable or empty DNS entry drops the
// whole list and fails, with no fallback to the common name.
bool COpenSSLCertificate::GetHostNames( CUtlVector< CUtlString > &vecNames )
{
	vecNames.Purge();
	GENERAL_NAMES *pNames = static_cast< GENERAL_NAMES * >( X509_get_ext_d2i( m_pCert, NID_subject_alt_name, nullptr, nullptr ) );
	if ( pNames )
	{
		bool bFailed = false;
		for ( int i = 0; i < sk_GENERAL_NAME_num( pNames ) && !bFailed; ++i )
		{
			const GENERAL_NAME *pName = sk_GENERAL_NAME_value( pNames, i );
			if ( pName->type != GEN_DNS )
				continue;
			CUtlString strName;
			bFailed = !BStringToUTF8( pName->d.dNSName, strName ) || strName.IsEmpty();
			if ( !bFailed )
				vecNames.Append( strName );
		}
		GENERAL_NAMES_free( pNames );
		if ( bFailed )
		{
			vecNames.Purge();
			return false;
		}
		if ( vecNames.Count() > 0 )
			return true;
	}
	CUtlString strCommonName;
	if ( GetSubjectField( "commonName", strCommonName ) )
		vecNames.Append( strCommonName );
	return vecNames.Count() > 0;
}

bool COpenSSLCertificate::BMatchesHostName( const char *pchHost, CUtlString *pstrMatched )
{
	if ( pstrMatched )
		pstrMatched->Clear();
	if ( !pchHost || !*pchHost )
		return false;
	unsigned char rgubAddress[ 16 ];
	if ( inet_pton( AF_INET, pchHost, rgubAddress ) == 1 || inet_pton( AF_INET6, pchHost, rgubAddress ) == 1 )
	{
		// An address is never matched by a DNS name or a pattern, however much it looks like one.
		const bool bMatch = X509_check_ip_asc( m_pCert, pchHost, 0 ) == 1;
		if ( bMatch && pstrMatched )
			*pstrMatched = pchHost;
		return bMatch;
	}
	// A fully qualified name ("example.test.") is the same name without its final dot.
	size_t cchHost = strlen( pchHost );
	// Drops one dot only: "localhost.." keeps its first and does not match. A lone "." stays
	// whole, since OpenSSL takes length 0 as a request to measure the text itself.
	if ( cchHost > 1 && pchHost[ cchHost - 1 ] == '.' )
		--cchHost;
	char *pchPeerName = nullptr;
	// The flag refuses patterns such as "f*.two.test", leaving "*" to stand for a whole label.
	// pchPeerName receives the certificate's own spelling: for "a.one.test" it may be
	// "*.one.test".
	const bool bMatch = X509_check_host( m_pCert, pchHost, cchHost, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, &pchPeerName ) == 1;
	if ( bMatch && pstrMatched && pchPeerName )
		*pstrMatched = pchPeerName;
	OPENSSL_free( pchPeerName );
	return bMatch;
}

bool COpenSSLCertificate::GetSHA256Fingerprint( CUtlString &str )
{
	str.Clear();
	const EVP_MD *pDigest = EVP_get_digestbyname( "sha256" );
	unsigned char rgubDigest[ EVP_MAX_MD_SIZE ];
	unsigned int cubDigest = 0;
	if ( !pDigest || !X509_digest( m_pCert, pDigest, rgubDigest, &cubDigest ) )
		return false;
	// 32 digest bytes become 95 characters: 64 hex digits and 31 colons, none before the first
	// byte.
	for ( unsigned int i = 0; i < cubDigest; ++i )
		str.AppendFormat( i ? ":%02X" : "%02X", rgubDigest[ i ] );
	return true;
}

// pcubRequired must not be null; it is written also when the buffer is too small, but not when no
// BIO could be created.
bool COpenSSLCertificate::GetPEM( char *pchBuffer, uint32_t cubBuffer, uint32_t *pcubRequired )
{
	BIO *pBIO = BIO_new( BIO_s_mem() );
	if ( !pBIO )
		return false;
	PEM_write_bio_X509( pBIO, m_pCert );
	char *pchText = nullptr;
	const long cchText = BIO_get_mem_data( pBIO, &pchText );
	*pcubRequired = cchText > 0 ? ( uint32_t )cchText : 0;
	bool bOK = true;
	if ( pchBuffer )
	{
		// Strictly less, to leave a byte for the terminator: 1000 characters need a buffer of
		// 1001.
		bOK = cchText > 0 && ( uint64_t )cchText < cubBuffer;
		if ( bOK )
		{
			memcpy( pchBuffer, pchText, ( size_t )cchText );
			pchBuffer[ cchText ] = 0;
			*pcubRequired = ( uint32_t )cchText + 1;
		}
	}
	BIO_free( pBIO );
	return bOK;
}

void PrintSSLCertificate( ISSLCertificate *pCertificate )
{
	if ( !pCertificate )
		return;
	CUtlString str;
	pCertificate->GetIssuerName( str );
	LogCertificateLine( "\t\tIssuer: %s\n", str.Get() );
	LogCertificateLine( "\t\tIssuer hash: 0x%08X\n", pCertificate->GetIssuerHash() );
	pCertificate->GetSubjectName( str );
	LogCertificateLine( "\t\tSubject: %s\n", str.Get() );
	char rgchTime[ 128 ];
	CRTime::RTime32Strftime( rgchTime, pCertificate->GetExpirationTime(), "%Y-%m-%dT%H:%M:%SZ", false );
	LogCertificateLine( "\t\tExpiration: %s\n", rgchTime );
	// GetSerialNumber leaves str alone on failure; without this the subject would be printed as
	// the serial.
	str.Clear();
	pCertificate->GetSerialNumber( str );
	LogCertificateLine( "\t\tSerial: %s\n", str.Get() );
	LogCertificateLine( "\t\tHostnames:\n" );
	CUtlVector< CUtlString > vecNames;
	pCertificate->GetHostNames( vecNames );
	for ( const CUtlString &strName : vecNames )
		LogCertificateLine( "\t\t\t%s\n", strName.Get() );
}

void PrintX509Certificate( X509 *pCert )
{
	if ( !pCert )
		return;
	COpenSSLCertificate certificate( pCert, false );
	PrintSSLCertificate( &certificate );
}

void PrintPEMCertificate( const char *pchPEM )
{
	if ( !pchPEM )
		return;
	InitOpenSSLOnce();
	BIO *pBIO = BIO_new_mem_buf( pchPEM, -1 );
	X509 *pCert = pBIO ? PEM_read_bio_X509( pBIO, nullptr, nullptr, nullptr ) : nullptr;
	BIO_free( pBIO );
	// A failed parse leaves entries in the thread's OpenSSL error queue, where a later call could
	// take them for its own.
	DrainOpenSSLErrors();
	PrintX509Certificate( pCert );
	X509_free( pCert );
}
