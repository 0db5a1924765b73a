// Test helpers for text-mode buffers: what a buffer holds as a string, and a read-only text buffer
// over a copy of the text.
#pragma once

#include <string>

#include "raro1/utlbuffer.h"

// Everything put so far, whatever the get cursor has read.
inline std::string WrittenText( const CUtlBuffer &buf )
{
	return std::string( reinterpret_cast< const char * >( buf.Base() ), buf.TellMaxPut() );
}

struct TextReader
{
	explicit TextReader( const std::string &text ) : m_text( text + "#" ), m_buf( m_text.data(), ( int )text.size(), CUtlBuffer::READONLY_DATA | CUtlBuffer::TEXT_BUFFER ) {}
	std::string m_text; // the trailing '#' is past the data: a read that reaches it overran
	CUtlBuffer m_buf;
};
