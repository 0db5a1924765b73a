#include "common/zip/wholeinflate.h"

#include <string>

#include <gtest/gtest.h>

#include "common/zip/deflatebuffer.h"
#include "common/zip/testsupport/ziptestdata.h"
#include "raro1/utlbuffer.h"

namespace
{
// The raw deflate bytes of a single-entry zip of the data: after the local header and the one-letter
// name, before the central header and the end record.
std::string RawDeflateOf( const std::string &data )
{
	CUtlBuffer buf;
	uint32_t cub = 0;
	ZipToBuffer( data.data(), uint32_t( data.size() ), buf, &cub );
	return BufferContents( buf ).substr( 30 + 1, cub - ( 30 + 1 ) - ( 46 + 1 ) - 22 );
}
} // namespace

TEST( WholeInflate, ResultsForEachKindOfStream )
{
	const std::string data = MixedText( 200000, 7 );
	const std::string deflated = RawDeflateOf( data );
	std::string corrupt = deflated;
	corrupt[ 0 ] = char( corrupt[ 0 ] | 0x06 ); // the first block's type becomes the reserved one
	struct Case
	{
		const char *pszName;
		std::string strIn;
		size_t cubOut;
		EWholeInflateResult eExpected;
	};
	const Case cases[] = {
		{ "exact size", deflated, data.size(), k_EWholeInflateOK },
		{ "stated one more", deflated, data.size() + 1, k_EWholeInflateShort },
		{ "stated one fewer", deflated, data.size() - 1, k_EWholeInflateTooLong },
		{ "stated none", deflated, 0, k_EWholeInflateTooLong },
		{ "reserved block type", corrupt, data.size(), k_EWholeInflateBadData },
		{ "cut before the end", deflated.substr( 0, deflated.size() / 2 ), data.size(), k_EWholeInflateBadData },
		{ "bytes after the last block", deflated + "trailing", data.size(), k_EWholeInflateOK },
		{ "empty stream", RawDeflateOf( "" ), 0, k_EWholeInflateOK },
		{ "no input", "", 0, k_EWholeInflateBadData },
	};
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszName );
		// A guard byte past the stated size shows whether anything was written beyond it.
		std::string out( c.cubOut + 1, '#' );
		EXPECT_EQ( WholeBufferInflate( c.strIn.data(), c.strIn.size(), out.data(), c.cubOut ), c.eExpected );
		EXPECT_EQ( out.back(), '#' );
		if ( c.eExpected == k_EWholeInflateOK )
		{
			EXPECT_EQ( out.substr( 0, c.cubOut ), data.substr( 0, c.cubOut ) );
		}
	}
}
