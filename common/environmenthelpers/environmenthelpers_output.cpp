// The builder's variables in the forms other than environment lists: shell assignments, a packed
// block and a NUL-separated stream to a descriptor.
#include "common/environmenthelpers/environmenthelpers.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "strata/strtools.h"
#include "zuza0/dbg.h"

namespace
{
// A shell reads NAME=... as an assignment only for these names; anything else would become (part of)
// the command word, so such a name must never reach the text.
bool BIsShellName( const char *pchName )
{
	const auto bLetter = []( char ch ) { return ( ch >= 'A' && ch <= 'Z' ) || ( ch >= 'a' && ch <= 'z' ) || ch == '_'; };
	if ( !bLetter( pchName[ 0 ] ) )
		return false;
	for ( const char *pch = pchName + 1; *pch; ++pch )
	{
		if ( !bLetter( *pch ) && !( *pch >= '0' && *pch <= '9' ) )
			return false;
	}
	return true;
}

bool BAppendAssignment( CUtlStringBuilder &sbOut, bool bFirst, const char *pchName, const char *pchValue )
{
	if ( !BIsShellName( pchName ) )
	{
		AssertMsg( false, "FormatShellAssignments: '%s' is not a shell variable name, left out", pchName );
		return false;
	}
	sbOut.AppendFormat( bFirst ? "%s=" : " %s=", pchName );
	// Quoted on its own: the quoting helper would put a blank after the '='.
	CUtlStringBuilder sbQuoted;
	Q_AppendQuotedArgument( sbQuoted, pchValue, false );
	sbOut.Append( sbQuoted.Get(), sbQuoted.Length() );
	return true;
}

// False (errno set) on any failure other than an interrupted write.
bool BWriteAll( int fd, const char *pchData, size_t cubData )
{
	while ( cubData > 0 )
	{
		const ssize_t cubWritten = write( fd, pchData, cubData );
		if ( cubWritten < 0 )
		{
			if ( errno == EINTR )
				continue;
			return false;
		}
		pchData += cubWritten;
		cubData -= size_t( cubWritten );
	}
	return true;
}

bool BWriteTerminator( int fd )
{
	for ( ;; )
	{
		const ssize_t cubWritten = write( fd, "", 1 );
		if ( cubWritten == 1 )
			return true;
		if ( cubWritten < 0 && errno != EINTR )
			return false;
	}
}
} // namespace

bool CChildEnvironmentBuilder::FormatShellAssignments( CUtlStringBuilder &sbOut ) const
{
	bool bFirst = true;
	// An assignment prefix can only set a variable: one set empty is still set. Removed variables
	// therefore go through env, which unsets them and then runs the command with the assignments.
	bool bAnyUnset = false;
	for ( int idx : m_mapUnset )
	{
		const char *pchName = m_mapUnset.Key( idx ).Get();
		if ( !BIsShellName( pchName ) )
		{
			AssertMsg( false, "FormatShellAssignments: '%s' is not a shell variable name, left out", pchName );
			continue;
		}
		if ( !bAnyUnset )
			sbOut.Append( "env" );
		bAnyUnset = true;
		sbOut.AppendFormat( " -u %s", pchName );
		bFirst = false;
	}
	for ( int idx : m_mapSet )
	{
		if ( BAppendAssignment( sbOut, bFirst, m_mapSet.Key( idx ).Get(), m_mapSet[ idx ].Get() ) )
			bFirst = false;
	}
	return true;
}

bool CChildEnvironmentBuilder::WriteToBuffer( char *pchBuffer, uint32_t cubBuffer ) const
{
	if ( !pchBuffer || cubBuffer == 0 )
		return false;
	memset( pchBuffer, 0, cubBuffer );
	uint32_t nOffset = 0;
	for ( int idx : m_mapSet )
	{
		const CUtlString &strName = m_mapSet.Key( idx );
		const CUtlString &strValue = m_mapSet[ idx ];
		const uint32_t cubName = uint32_t( strName.Length() ) + 1;
		const uint32_t cubValue = uint32_t( strValue.Length() ) + 1;
		// The last record must end before the buffer does: the block closes with an extra NUL.
		if ( uint64_t( nOffset ) + cubName + cubValue >= cubBuffer )
			return false;
		memcpy( pchBuffer + nOffset, strName.Get(), cubName );
		memcpy( pchBuffer + nOffset + cubName, strValue.Get(), cubValue );
		nOffset += cubName + cubValue;
	}
	return true;
}

int CChildEnvironmentBuilder::WriteToEnvFD() const
{
	if ( m_nEnvFD == -1 )
		return -1;
	for ( int idx : m_mapSet )
	{
		// The library path is the reading side's to choose; only this exact spelling is the loader's.
		if ( strcmp( m_mapSet.Key( idx ).Get(), "LD_LIBRARY_PATH" ) == 0 )
			continue;
		const CUtlString strRecord = CUtlString::FromFormat( "%s=%s", m_mapSet.Key( idx ).Get(), m_mapSet[ idx ].Get() );
		if ( !BWriteAll( m_nEnvFD, strRecord.Get(), strRecord.Length() ) || !BWriteTerminator( m_nEnvFD ) )
		{
			SpewMsg( "WriteToEnvFD: write failed, aborted: %s", strerror( errno ) );
			return -1;
		}
	}
	if ( fsync( m_nEnvFD ) == 0 )
		return 0;
	// A pipe or socket cannot be synced (EINVAL); what was written has reached it all the same.
	return errno == EINVAL ? 0 : -1;
}
