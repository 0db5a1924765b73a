// Test helpers of the HTTP client: a holder that releases a counted request or response, the headers
// of a tree as (name, value) pairs in tree order, and the python3 readers of testdata/ run on bytes.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "raro1/keyvalues.h"
#include "raro1/testsupport/commandoutput.h"
#include "raro1/testsupport/filetext.h"
#include "raro1/testsupport/scratchdir.h"

// Holds the one reference a new counted object starts with, and releases it.
template < class T >
class CReleasedAtEnd
{
public:
	explicit CReleasedAtEnd( T *pObj ) : m_pObj( pObj ) {}
	~CReleasedAtEnd() { m_pObj->Release(); }
	CReleasedAtEnd( const CReleasedAtEnd & ) = delete;
	CReleasedAtEnd &operator=( const CReleasedAtEnd & ) = delete;
	T *operator->() const { return m_pObj; }
	T *Get() const { return m_pObj; }

private:
	T *m_pObj;
};

typedef std::vector< std::pair< std::string, std::string > > HeaderList_t;

inline HeaderList_t HeaderList( KeyValues *pkvHeaders )
{
	HeaderList_t headers;
	for ( KeyValues *pkv = pkvHeaders->GetFirstSubKey(); pkv; pkv = pkv->GetNextKey() )
		headers.emplace_back( pkv->GetName(), pkv->GetString( "<none>" ) );
	return headers;
}

// The output of "/usr/bin/python3 testdata/<script> <args>" with the bytes on its standard input.
inline std::string RunTestdataPython( const std::string &strScript, const std::string &strArgs, const std::string &strInput,
	int *pnStatus )
{
	CScratchDir dir;
	const std::string strInputPath = dir.Path( "input" );
	WriteText( strInputPath, strInput );
	return RunCommand( "/usr/bin/python3 " KESTREL_TESTDATA_DIR "/" + strScript + " " + strArgs + " < " + strInputPath, pnStatus );
}
