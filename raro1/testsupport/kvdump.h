// Test helper: an exact one-line picture of a KeyValues chain (names, types and values, bit for bit),
// so two trees compare as texts and a failing test shows where they differ.
#pragma once

#include <cstdio>
#include <string>

#include "raro1/keyvalues.h"
#include "raro1/utlbuffer.h"

// Each node as name:type=value, sections as name{...}, peers separated by ' '. Reads values without
// rewriting them.
inline std::string KeyValuesDump( KeyValues *pNode )
{
	std::string text;
	for ( ; pNode; pNode = pNode->GetNextKey() )
	{
		if ( !text.empty() )
			text += ' ';
		text += pNode->GetName();
		char sz[ 64 ];
		switch ( pNode->GetDataType() )
		{
		case KeyValues::TYPE_NONE:
			text += "{" + KeyValuesDump( pNode->GetFirstSubKey() ) + "}";
			continue;
		case KeyValues::TYPE_STRING:
			text += std::string( ":s=" ) + pNode->GetString();
			continue;
		case KeyValues::TYPE_INT:
			snprintf( sz, sizeof( sz ), ":i=%d", pNode->GetInt() );
			break;
		case KeyValues::TYPE_FLOAT:
			snprintf( sz, sizeof( sz ), ":f=%a", ( double )pNode->GetFloat() );
			break;
		case KeyValues::TYPE_PTR:
			snprintf( sz, sizeof( sz ), ":p=%p", pNode->GetPointer() );
			break;
		case KeyValues::TYPE_WSTRING:
			text += ":w=";
			for ( const wchar_t *pwch = pNode->GetWString(); *pwch; ++pwch )
			{
				snprintf( sz, sizeof( sz ), "<%x>", ( unsigned )*pwch );
				text += sz;
			}
			continue;
		case KeyValues::TYPE_COLOR:
		{
			const Color color = pNode->GetColor();
			snprintf( sz, sizeof( sz ), ":c=%02x%02x%02x%02x", color.r, color.g, color.b, color.a );
			break;
		}
		case KeyValues::TYPE_UINT64:
			snprintf( sz, sizeof( sz ), ":u=%llu", ( unsigned long long )pNode->GetUint64() );
			break;
		case KeyValues::TYPE_INT64:
			snprintf( sz, sizeof( sz ), ":l=%lld", ( long long )pNode->GetInt64() );
			break;
		case KeyValues::TYPE_BINARY_STRING:
		{
			CUtlBuffer bytes;
			pNode->GetBinaryString( bytes );
			text += ":b=";
			for ( int i = 0; i < bytes.TellPut(); ++i )
			{
				snprintf( sz, sizeof( sz ), "%02x", bytes.Base()[ i ] );
				text += sz;
			}
			continue;
		}
		default:
			snprintf( sz, sizeof( sz ), ":?%d", ( int )pNode->GetDataType() );
			break;
		}
		text += sz;
	}
	return text;
}
