// Test helper: captures what is written to a standard descriptor (stdout or stderr, stdio buffers
// flushed) while the helper lives; Text() ends the capture and answers the bytes.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

class CFdCapture
{
public:
	explicit CFdCapture( FILE *pStream ) : m_pStream( pStream ), m_fd( fileno( pStream ) )
	{
		fflush( m_pStream );
		m_pTemp = tmpfile();
		m_fdSaved = dup( m_fd );
		if ( m_pTemp && m_fdSaved >= 0 )
			dup2( fileno( m_pTemp ), m_fd );
	}
	~CFdCapture()
	{
		Stop();
		if ( m_pTemp )
			fclose( m_pTemp );
	}
	CFdCapture( const CFdCapture & ) = delete;
	CFdCapture &operator=( const CFdCapture & ) = delete;

	std::string Text()
	{
		Stop();
		std::string text;
		if ( !m_pTemp )
			return text;
		rewind( m_pTemp );
		char rgch[ 4096 ];
		size_t n;
		while ( ( n = fread( rgch, 1, sizeof( rgch ), m_pTemp ) ) > 0 )
			text.append( rgch, n );
		return text;
	}

private:
	void Stop()
	{
		if ( m_fdSaved < 0 )
			return;
		fflush( m_pStream );
		dup2( m_fdSaved, m_fd );
		close( m_fdSaved );
		m_fdSaved = -1;
	}

	FILE *m_pStream;
	int m_fd;
	int m_fdSaved = -1;
	FILE *m_pTemp = nullptr;
};
