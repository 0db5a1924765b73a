// Test helper: a received header block run through CHTTPUtil::BFindNextHeader the way the response
// parser drives it, either with all its bytes at once or with one more byte per round, with or without
// a header index, and the outcome (the header tree as text, the position and the error flag) for
// comparing them.
#pragma once

#include <cctype>
#include <string>
#include <vector>

#include "common/http/httpheaderindex.h"
#include "common/http/httputil.h"
#include "raro1/keyvalues.h"
#include "raro1/utlbuffer.h"

struct HeaderParseOutcome_t
{
	std::string strHeaders; // "name: value\n" per header, names in lower case
	int iPosition = 0;
	bool bError = false;

	bool operator==( const HeaderParseOutcome_t &other ) const
	{
		return strHeaders == other.strHeaders && iPosition == other.iPosition && bError == other.bError;
	}
};

// Names print in lower case: their spelling is whichever the process interned first.
inline std::string HeaderTreeText( KeyValues *pkvHeaders )
{
	std::string str;
	for ( KeyValues *pkv = pkvHeaders->GetFirstSubKey(); pkv; pkv = pkv->GetNextKey() )
	{
		for ( const char *pch = pkv->GetName(); *pch; ++pch )
			str += ( char )tolower( ( unsigned char )*pch );
		str += ": ";
		str += pkv->GetString();
		str += "\n";
	}
	return str;
}

// Every line up to the first false answer; the bytes sit in a block of their exact size, so a read
// past them is a sanitizer report.
inline HeaderParseOutcome_t ParseHeaderBlockWhole( const std::string &strBlock, CHTTPHeaderIndex *pIndex = nullptr )
{
	std::vector< char > bytes( strBlock.begin(), strBlock.end() );
	CUtlBuffer buf( bytes.data(), ( int )bytes.size(), CUtlBuffer::READONLY_DATA );
	KeyValuesPtr pkvHeaders( new KeyValues( "ResponseHeaders" ) );
	HeaderParseOutcome_t outcome;
	while ( CHTTPUtil::BFindNextHeader( nullptr, &buf, &outcome.iPosition, pkvHeaders.get(), &outcome.bError, nullptr, pIndex ) )
		;
	outcome.strHeaders = HeaderTreeText( pkvHeaders.get() );
	return outcome;
}

// One byte more per round, with a scratch buffer kept across calls; stops at the first error.
inline HeaderParseOutcome_t ParseHeaderBlockByteAtATime( const std::string &strBlock, CHTTPHeaderIndex *pIndex = nullptr )
{
	CUtlBuffer buf;
	CUtlBuffer scratch;
	KeyValuesPtr pkvHeaders( new KeyValues( "ResponseHeaders" ) );
	HeaderParseOutcome_t outcome;
	for ( char ch : strBlock )
	{
		buf.Put( &ch, 1 );
		while ( CHTTPUtil::BFindNextHeader( nullptr, &buf, &outcome.iPosition, pkvHeaders.get(), &outcome.bError, &scratch, pIndex ) )
			;
		if ( outcome.bError )
			break;
	}
	outcome.strHeaders = HeaderTreeText( pkvHeaders.get() );
	return outcome;
}
