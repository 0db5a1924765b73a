// Test helper: the rows of testdata/base64_fixtures.txt (python3 binascii/base64 references).
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// Loads test rows from a text file into memory: the first column is hex that becomes raw bytes,
// the other three stay as expected text.
struct CryptoTextFixture
{
	std::string strData;
	std::string strHex;
	std::string strBase64;
	std::string strBase64Url;
};

inline std::vector< CryptoTextFixture > LoadCryptoTextFixtures()
{
	std::vector< CryptoTextFixture > rows;
	std::ifstream file( KESTREL_TESTDATA_DIR "/base64_fixtures.txt" );
	std::string strLine;
	while ( std::getline( file, strLine ) )
	{
		if ( strLine.empty() || strLine[ 0 ] == '#' )
			continue;
		std::istringstream fields( strLine );
		std::string rgstr[ 4 ];
		for ( std::string &str : rgstr )
		{
			fields >> str;
			// Reading with >> skips blanks, so an empty column has to be written as a dash.
			if ( str == "-" )
				str.clear();
		}
		CryptoTextFixture row;
		// Two digits make one byte: "4a6f" gives 0x4a, 0x6f.
		for ( size_t i = 0; i + 1 < rgstr[ 0 ].size(); i += 2 )
			row.strData += char( std::stoi( rgstr[ 0 ].substr( i, 2 ), nullptr, 16 ) );
		row.strHex = rgstr[ 1 ];
		row.strBase64 = rgstr[ 2 ];
		row.strBase64Url = rgstr[ 3 ];
		rows.push_back( row );
	}
	return rows;
}
