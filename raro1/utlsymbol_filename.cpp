// The file-name table: a normalised path kept as a directory symbol and a file symbol.
#include "raro1/utlsymbol.h"

#include <cstring>

#include "strata/strtools.h"
#include "strata/strtools_path.h"

namespace
{
constexpr int k_cchMaxPath = 4096;

// The two symbols of a handle.
unsigned short DirectoryPart( UtlFileNameHandle_t handle )
{
	return ( unsigned short )( handle & 0xFFFF );
}
unsigned short FilePart( UtlFileNameHandle_t handle )
{
	return ( unsigned short )( handle >> 16 );
}

// Lower-cases the name with '/' separators into pchPath and splits it after its last '/'; the file
// part is what follows the directory part, so the two always give the whole name back.
void NormaliseAndSplit( const char *pFileName, char *pchPath, char *pchDirectory, const char **ppchFile )
{
	Q_strncpy( pchPath, pFileName, k_cchMaxPath );
	Q_FixSlashes( pchPath, '/' );
	Q_strlwr( pchPath );
	Q_ExtractFilePath( pchPath, pchDirectory, k_cchMaxPath );
	*ppchFile = pchPath + strlen( pchDirectory );
}
} // namespace

CUtlFileNameTable::CUtlFileNameTable() : m_Strings( 0, 32, false, 256 )
{
}

UtlFileNameHandle_t CUtlFileNameTable::FindOrAdd( const char *pFileName )
{
	if ( Q_isempty( pFileName ) )
		return 0;
	char rgchPath[ k_cchMaxPath ];
	char rgchDirectory[ k_cchMaxPath ];
	const char *pchFile;
	NormaliseAndSplit( pFileName, rgchPath, rgchDirectory, &pchFile );

	const unsigned short idDirectory = m_Strings.AddString( rgchDirectory );
	const unsigned short idFile = m_Strings.AddString( pchFile );
	return ( UtlFileNameHandle_t )idDirectory | ( ( UtlFileNameHandle_t )idFile << 16 );
}

UtlFileNameHandle_t CUtlFileNameTable::Find( const char *pFileName )
{
	if ( Q_isempty( pFileName ) )
		return 0;
	char rgchPath[ k_cchMaxPath ];
	char rgchDirectory[ k_cchMaxPath ];
	const char *pchFile;
	NormaliseAndSplit( pFileName, rgchPath, rgchDirectory, &pchFile );

	const CUtlSymbolTable::Symbol_t idDirectory = m_Strings.Find( rgchDirectory );
	const CUtlSymbolTable::Symbol_t idFile = m_Strings.Find( pchFile );
	if ( !idDirectory.IsValid() || !idFile.IsValid() )
		return 0;
	return ( UtlFileNameHandle_t )( unsigned short )idDirectory | ( ( UtlFileNameHandle_t )( unsigned short )idFile << 16 );
}

bool CUtlFileNameTable::GetText( UtlFileNameHandle_t handle, char *pchBuf, int cchBuf )
{
	if ( cchBuf <= 0 )
		return true;
	pchBuf[ 0 ] = '\0';
	Q_strncpy( pchBuf, m_Strings.String( DirectoryPart( handle ) ), ( size_t )cchBuf );
	Q_strncat( pchBuf, m_Strings.String( FilePart( handle ) ), ( size_t )cchBuf, -1 );
	return true;
}
