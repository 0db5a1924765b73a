// An HTTP request as a shared value object: method, host, path, raw query, request headers (a
// KeyValues section whose key names compare caselessly), GET and POST parameters and a body. Counted
// references may be taken and dropped on any thread; the members are not locked, so one thread at a
// time fills or reads a request, handing it on through the client's work queues. The client request
// of the HTTP client derives from it and reads the members directly.
#pragma once

#include <cstdint>

#include "common/enum_names/enum_names.h"
#include "raro1/refcount.h"
#include "raro1/utlbuffer.h"
#include "raro1/utlrbtree.h"
#include "raro1/utlstring.h"
#include "raro1/utlvector.h"

class CIPAddress;
class CValidator;
class IHTTPRequestBodyProvider;
class KeyValues;

// One GET or POST parameter. The value is a copy of its bytes followed by one NUL, so it also reads
// as text; the length counts the bytes (NULs included) and a length of 0 means "no value".
class CHTTPRequestParam
{
public:
	CHTTPRequestParam() = default;
	CHTTPRequestParam( const CHTTPRequestParam &other );
	CHTTPRequestParam &operator=( const CHTTPRequestParam &other );
	virtual ~CHTTPRequestParam();

	virtual void Validate( CValidator &validator, const char *pchName ) const;

	const char *GetName() const { return m_strName.Get(); }
	const char *GetFileName() const { return m_strFileName.Get(); }
	const char *GetContentType() const { return m_strContentType.Get(); }
	uint32_t GetValueLength() const { return m_cubValue; }
	// Never null: "" when no value was set.
	const char *GetValue() const { return m_pchValue ? m_pchValue : ""; }

	void SetName( const char *pchName ) { m_strName = pchName; }
	void SetFileName( const char *pchFileName ) { m_strFileName = pchFileName; }
	void SetContentType( const char *pchContentType ) { m_strContentType = pchContentType; }
	void SetValue( const void *pvValue, uint32_t cubValue );

	CUtlString m_strName;
	CUtlString m_strFileName;    // of a multipart part; empty when not set
	CUtlString m_strContentType; // of a multipart part; empty when not set

private:
	uint32_t m_cubValue = 0;
	char *m_pchValue = nullptr;
};

typedef CUtlVector< CHTTPRequestParam > CHTTPRequestParamVector;

class CHTTPRequest : public CRefCounted<>
{
public:
	CHTTPRequest();
	virtual ~CHTTPRequest();
	CHTTPRequest( const CHTTPRequest & ) = delete;
	CHTTPRequest &operator=( const CHTTPRequest & ) = delete;

	// The header section, the parameters with their strings and values, the name index, the URL,
	// body, host name and raw query.
	virtual void Validate( CValidator &validator, const char *pchName );

	// ---- parameters. Names are matched exactly (bytes) or caselessly (ASCII letters).
	// Empties the raw query, so that the query is built from the GET parameters; replaces the value of
	// the parameter with exactly this name or appends a new one (parameters keep their first order).
	void SetGETParamRaw( const char *pchName, const void *pvValue, uint32_t cubValue );
	// Replaces the value of the POST parameter with exactly this name or appends a new one; the file
	// name and content type are replaced only when given.
	void SetPOSTParamRaw( const char *pchName, const void *pvValue, uint32_t cubValue, const char *pchFileName = nullptr,
		const char *pchContentType = nullptr );

	// The first parameter with the name, or null. FindParam prefers POST to GET.
	CHTTPRequestParam *FindGETParam( const char *pchName, bool bCaseSensitive = true );
	CHTTPRequestParam *FindPOSTParam( const char *pchName, bool bCaseSensitive = true );
	CHTTPRequestParam *FindParam( const char *pchName, bool bCaseSensitive = true );
	// Appends every POST parameter with the name, in order.
	void GetPOSTParamsByName( const char *pchName, CUtlVector< const CHTTPRequestParam * > &vecOut, bool bCaseSensitive = true );

	// Typed values: the default when the parameter is missing or its value is empty. Bool: "true" in
	// any case, else a non-zero Q_atoi; Int: Q_atoi (sign, "0x", character literal, decimal);
	// Uint32: unsigned decimal cut to 32 bits; Int64 and Uint64: decimal; Float: Q_atof.
	const char *GetGETParamString( const char *pchName, const char *pchDefault, bool bCaseSensitive = true );
	bool GetGETParamBool( const char *pchName, bool bDefault, bool bCaseSensitive = true );
	int32_t GetGETParamInt( const char *pchName, int32_t nDefault, bool bCaseSensitive = true );
	uint32_t GetGETParamUint32( const char *pchName, uint32_t unDefault, bool bCaseSensitive = true );
	int64_t GetGETParamInt64( const char *pchName, int64_t lDefault, bool bCaseSensitive = true );
	uint64_t GetGETParamUint64( const char *pchName, uint64_t ulDefault, bool bCaseSensitive = true );
	float GetGETParamFloat( const char *pchName, float flDefault, bool bCaseSensitive = true );

	const char *GetPOSTParamString( const char *pchName, const char *pchDefault, bool bCaseSensitive = true );
	bool GetPOSTParamBool( const char *pchName, bool bDefault, bool bCaseSensitive = true );
	int32_t GetPOSTParamInt( const char *pchName, int32_t nDefault, bool bCaseSensitive = true );
	uint32_t GetPOSTParamUint32( const char *pchName, uint32_t unDefault, bool bCaseSensitive = true );
	int64_t GetPOSTParamInt64( const char *pchName, int64_t lDefault, bool bCaseSensitive = true );
	uint64_t GetPOSTParamUint64( const char *pchName, uint64_t ulDefault, bool bCaseSensitive = true );
	float GetPOSTParamFloat( const char *pchName, float flDefault, bool bCaseSensitive = true );

	const char *GetParamString( const char *pchName, const char *pchDefault, bool bCaseSensitive = true );
	bool GetParamBool( const char *pchName, bool bDefault, bool bCaseSensitive = true );
	int32_t GetParamInt( const char *pchName, int32_t nDefault, bool bCaseSensitive = true );
	uint32_t GetParamUint32( const char *pchName, uint32_t unDefault, bool bCaseSensitive = true );
	int64_t GetParamInt64( const char *pchName, int64_t lDefault, bool bCaseSensitive = true );
	uint64_t GetParamUint64( const char *pchName, uint64_t ulDefault, bool bCaseSensitive = true );
	float GetParamFloat( const char *pchName, float flDefault, bool bCaseSensitive = true );

	// Appends the URL-encoded pairs of the text ("name=value" joined by '&', an optional leading '?')
	// to the vector, names and values decoded. A pair without '=' is dropped.
	static void RetrieveURLEncodedData( const char *pchData, int cubData, CHTTPRequestParamVector &vecParams );

	// Builds the POST-parameter name index: node i holds the name hash of parameter i. Refused (with
	// an assertion) from 65535 parameters on, which 16-bit node indices cannot number; look-ups are
	// then linear.
	bool BPopulatePostParamNameHashes();

	// ---- body
	bool SetBodyData( const void *pvData, uint32_t cubData );
	// Moves the buffer's contents into the body.
	void TakeBodyBuffer( CUtlBuffer &buf );

	// ---- headers
	// "Authorization: Basic <Base64 of user:password>", the whole text encoded however long it is.
	void SetBasicAuthorization( const char *pchUser, const char *pchPassword );
	// The address named last in "X-Forwarded-For" (a port after it is ignored); false when the header
	// is missing or that entry is not an address.
	bool BGetXForwardedForAddress( CIPAddress *pAddress );

	EHTTPMethod m_eRequestMethod;
	KeyValues *m_pkvRequestHeaders; // owned section "RequestHeaders"
	IHTTPRequestBodyProvider *m_pBodyProvider; // not owned; when set the body comes from it and m_bufBody stays empty
	CHTTPRequestParamVector m_vecGetParams;
	CHTTPRequestParamVector m_vecPostParams;
	// The POST-parameter name index: empty, or exactly one node per POST parameter, node i holding
	// the caseless name hash of parameter i (so both kinds of look-up share it).
	CUtlRBTree< uint32_t, uint16_t > m_treePostParamNameHashes;
	CUtlString m_strHostname;       // may carry ":port"
	CUtlString m_strURL;            // the path, "/" on a new request
	CUtlString m_strRawQueryString; // a verbatim query with its '?'; empty when built from the GET parameters
	CUtlBuffer m_bufBody;

private:
	CHTTPRequestParam *FindPOSTParamIndexed( const char *pchName, bool bCaseSensitive );
};
