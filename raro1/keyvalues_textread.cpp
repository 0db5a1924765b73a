// KeyValues text reader: the parse state, the tokenizer, bracketed platform conditions, the section
// parser and the entry points over buffers and strings.
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "raro1/keyvalues.h"
#include "raro1/ostype.h"
#include "raro1/utlbuffer.h"
#include "strata/conditionexpression.h"
#include "strata/strtools.h"
#include "zuza0/dbg.h"
#include "zuza0/memalloc.h"
#include "zuza0/platform.h"
#include "zuza0/qprof.h"

#include "keyvalues_internal.h"

namespace
{
constexpr char k_szKeyValuesTextReadFile[] = "raro1/KeyValues";
constexpr int k_cubPrivateTokenBuffer = 0x40000;
constexpr int k_cubErrorMessage = 512;
// Deeper sections are refused: real files nest a few levels, and each level is a stack frame.
constexpr int k_nMaxSectionDepth = 1000;

bool IsUnquoted( const char *pszToken, bool bWasQuoted, char c )
{
	return !bWasQuoted && pszToken[ 0 ] == c && pszToken[ 1 ] == '\0';
}

// Digits, blanks and signs only, all of it read by strtol, no leading zero (except "0" itself), and
// within 32 bits: the text form's integers. Everything else stays text.
// Only a bare token can be a condition: a quote or a brace next needs no look-ahead read.
// Moves past white space and comments, which the caller undoes with its seek back.
bool NextTokenMayBeConditional( CUtlBuffer &buf )
{
	do
	{
		buf.SkipWhitespace();
		if ( !buf.IsValid() )
			return false;
	} while ( buf.SkipLineComment() );
	if ( !buf.IsValid() || buf.GetBytesRemaining() <= 0 )
		return false;
	const unsigned char c = buf.Base()[ buf.TellGet() ];
	return c != '"' && c != '{' && c != '}' && c != '=';
}

// Turns value text into a 32-bit integer, or returns false and leaves *pnValue alone so that the
// caller stores text. "42", "+5" and " 7" convert; "007", "1.5", "12 " and "3000000000" do not.
bool ParseTextInt( const char *pszValue, int *pnValue )
{
	if ( !*pszValue )
		return false;
	for ( const char *pch = pszValue; *pch; ++pch )
	{
		const char c = *pch;
		if ( !( ( c >= '0' && c <= '9' ) || c == ' ' || c == '+' || c == ',' || c == '-' || c == '.' ) )
			return false;
	}
	if ( pszValue[ 0 ] == '0' && pszValue[ 1 ] != '\0' )
		return false;
	char *pszEnd = nullptr;
	// strtol sets errno on overflow but never clears it, so a stale ERANGE would refuse a good
	// number.
	errno = 0;
	const long lValue = strtol( pszValue, &pszEnd, 10 );
	// The filter above lets points and commas through; strtol stops at them, and the unread rest
	// refuses the text. A lone "-" converts nothing and is refused the same way.
	if ( *pszEnd != '\0' || errno == ERANGE || lValue < INT_MIN || lValue > INT_MAX )
		return false;
	*pnValue = ( int )lValue;
	return true;
}
} // namespace

// ---------------------------------------------------------------------------------------------
// Parse state

CKeyValuesTextParser::CKeyValuesTextParser( bool bReportErrors, int nTokenBufferSize )
	: m_rgErrorStack{}, m_pszFileName( "NULL" ), m_errorIndex( 0 ), m_nMaxErrorIndex( 0 ), m_pchTokenBuffer( nullptr ), m_nTokenBufferSize( 0 ),
	  m_bReportErrors( bReportErrors ), m_bReported( false )
{
	SetTokenBufferSize( nTokenBufferSize );
}

CKeyValuesTextParser::~CKeyValuesTextParser()
{
	SetTokenBufferSize( 0 );
}

// Replaces the buffer ReadToken writes into. The old one is freed first, so token pointers handed
// out earlier become invalid. A size of zero or less only frees, and ReadToken then returns null.
void CKeyValuesTextParser::SetTokenBufferSize( int nTokenBufferSize )
{
	if ( m_pchTokenBuffer )
		g_pMemAllocKestrel()->Free( m_pchTokenBuffer, k_szKeyValuesTextReadFile, __LINE__ );
	m_pchTokenBuffer = nullptr;
	m_nTokenBufferSize = 0;
	if ( nTokenBufferSize > 0 )
	{
		m_pchTokenBuffer = static_cast< char * >( g_pMemAllocKestrel()->Alloc( nTokenBufferSize, k_szKeyValuesTextReadFile, __LINE__ ) );
		m_pchTokenBuffer[ 0 ] = '\0';
		m_nTokenBufferSize = nTokenBufferSize;
	}
}

// Keeps only the pointer, so the name must outlive the error reports that print it. A null name
// leaves the earlier one, and the recorded levels, in place.
void CKeyValuesTextParser::SetFileName( const char *pszName )
{
	if ( !pszName )
		return;
	m_pszFileName = pszName;
	m_nMaxErrorIndex = 0;
}

// Levels past k_nMaxErrorStack are not stored but still counted, so each Pop matches its Push
// however deep the nesting goes.
void CKeyValuesTextParser::Push( HKeySymbol hKeyName )
{
	if ( m_errorIndex >= 0 && m_errorIndex < k_nMaxErrorStack )
		m_rgErrorStack[ m_errorIndex ] = hKeyName;
	if ( m_errorIndex > m_nMaxErrorIndex )
		m_nMaxErrorIndex = m_errorIndex;
	++m_errorIndex;
}

void CKeyValuesTextParser::Pop()
{
	--m_errorIndex;
	AssertMsg( m_errorIndex >= 0, "m_errorIndex>=0" );
}

void CKeyValuesTextParser::Reset( int nStackLevel, HKeySymbol hKeyName )
{
	AssertMsg( nStackLevel >= 0 && nStackLevel < m_errorIndex, "stackLevel >= 0 && stackLevel < m_errorIndex" );
	if ( nStackLevel >= 0 && nStackLevel < k_nMaxErrorStack )
		m_rgErrorStack[ nStackLevel ] = hKeyName;
}

// Adds the message to m_strErrors each time but prints only the first one, so a damaged text does
// not flood the log. The key names of the recorded levels follow the file name and offset.
void CKeyValuesTextParser::ReportError( const char *pszText, CUtlBuffer &buf )
{
	char szMessage[ k_cubErrorMessage ];
	Q_snprintf( szMessage, sizeof( szMessage ), "KeyValues Error: %s in file %s [offset: %d]\n", pszText, m_pszFileName, buf.TellGet() );
	for ( int i = 0; i < m_nMaxErrorIndex && i < k_nMaxErrorStack; ++i )
	{
		if ( m_rgErrorStack[ i ] == 0 )
			continue;
		const char *pszName = KeyValuesSystem()->GetStringForSymbol( m_rgErrorStack[ i ] );
		// Levels at or above the current depth are left over from a part that has already ended.
		if ( i >= m_errorIndex )
			Q_snprintfcat( szMessage, sizeof( szMessage ), "(*%s*), ", pszName );
		else
			Q_snprintfcat( szMessage, sizeof( szMessage ), "%s, ", pszName );
	}
	Q_snprintfcat( szMessage, sizeof( szMessage ), "\n" );
	if ( m_bReportErrors && !m_bReported )
	{
		SpewWarning( "%s", szMessage );
		m_bReported = true;
	}
	m_strErrors += szMessage;
}

// ---------------------------------------------------------------------------------------------
// Tokens and conditions

const char *KeyValues::ReadToken( CUtlBuffer &buf, bool *pWasQuoted, bool bUseEscapeSequences, CKeyValuesTextParser *pParser, bool *pWasConditional )
{
	// The token comes back in the parser's one buffer, so the next call overwrites it and callers
	// must store the text first. Null means the data ended or there is no buffer; an empty bare
	// token means a NUL byte stopped the scan.
	if ( pWasQuoted )
		*pWasQuoted = false;
	if ( pWasConditional )
		*pWasConditional = false;
	if ( !buf.IsValid() || !pParser || !pParser->m_pchTokenBuffer )
		return nullptr;

	do
	{
		buf.SkipWhitespace();
		if ( !buf.IsValid() )
			return nullptr;
	} while ( buf.SkipLineComment() );

	if ( !buf.IsValid() || buf.GetBytesRemaining() <= 0 )
		return nullptr;
	char *pchToken = pParser->m_pchTokenBuffer;
	const int cubToken = pParser->m_nTokenBufferSize;
	const unsigned char *pData = buf.Base() + buf.TellGet();
	const int nAvailable = buf.GetBytesRemaining();

	if ( pData[ 0 ] == '"' )
	{
		if ( pWasQuoted )
			*pWasQuoted = true;
		const CUtlCharConversion *pConv = bUseEscapeSequences ? GetCStringCharConversion() : GetNoEscCharConversion();
		// Most quoted tokens hold no escape character and fit: copy them straight. Anything else
		// goes through the delimited-string reader, which gives the same bytes for these.
		const unsigned char chEscape = ( unsigned char )pConv->GetEscapeChar();
		// For "abc" nEnd stops at 4, the closing quote: three bytes are copied, the terminator
		// goes to index 3, and the read position moves 5 bytes, past both quotes.
		int nEnd = 1;
		while ( nEnd < nAvailable && pData[ nEnd ] != '"' && pData[ nEnd ] != chEscape )
			++nEnd;
		if ( nEnd < nAvailable && pData[ nEnd ] == '"' && nEnd - 1 < cubToken )
		{
			memcpy( pchToken, pData + 1, ( size_t )( nEnd - 1 ) );
			pchToken[ nEnd - 1 ] = '\0';
			buf.SeekGet( CUtlBuffer::SEEK_FROM_CURRENT, nEnd + 1 );
			return pchToken;
		}
		buf.GetDelimitedString( pConv, pchToken, cubToken );
		return pchToken;
	}

	if ( pData[ 0 ] == '{' || pData[ 0 ] == '}' || pData[ 0 ] == '=' )
	{
		pchToken[ 0 ] = ( char )pData[ 0 ];
		pchToken[ cubToken > 1 ? 1 : 0 ] = '\0';
		buf.SeekGet( CUtlBuffer::SEEK_FROM_CURRENT, 1 );
		return pchToken;
	}

	// Only bare tokens touch this flag. That suits the look-ahead caller, which reads it just for
	// conditions, and those are always bare.
	pParser->m_bLastTokenOverflowed = false;
	int nLength = 0;
	int nConsumed = 0;
	bool bSawBracket = false;
	bool bOverflowed = false;
	while ( nConsumed < nAvailable )
	{
		const unsigned char c = pData[ nConsumed ];
		// These characters end a bare token and are left unread, so key{ gives "key" and then "{".
		// Because blanks end it too, a condition is recognised only if it holds none.
		if ( c == 0 || c == '"' || c == '{' || c == '}' || c == '=' || isspace( c ) )
			break;
		if ( c == '[' )
			bSawBracket = true;
		else if ( c == ']' && bSawBracket && pWasConditional )
			*pWasConditional = true;
		// One byte is kept for the terminator. Further characters are dropped but still consumed,
		// so a 4-byte buffer turns abcdef into "abc" and reading resumes after the f.
		if ( nLength < cubToken - 1 )
			pchToken[ nLength++ ] = ( char )c;
		else if ( !bOverflowed )
		{
			bOverflowed = true;
			pParser->m_bLastTokenOverflowed = true;
			if ( !pParser->m_bLookingAhead )
			{
				// The move is only for the offset in the message; it is undone because the seek
				// after the loop counts from the token's start.
				buf.SeekGet( CUtlBuffer::SEEK_FROM_CURRENT, nConsumed );
				pParser->ReportError( " ReadToken overflow", buf );
				buf.SeekGet( CUtlBuffer::SEEK_FROM_CURRENT, -nConsumed );
			}
		}
		++nConsumed;
	}
	pchToken[ nLength ] = '\0';
	buf.SeekGet( CUtlBuffer::SEEK_FROM_CURRENT, nConsumed );
	return pchToken;
}

bool KeyValues::PlatformConditionSymbol( const char *pszSymbol )
{
	if ( !pszSymbol )
		return false;
	if ( Q_stricmp( pszSymbol, "$0" ) == 0 )
		return false;
	if ( Q_stricmp( pszSymbol, "$1" ) == 0 )
		return true;

	const char *pszName = pszSymbol[ 0 ] == '$' ? pszSymbol + 1 : pszSymbol;
	static const char *const k_rgpszTrue[] = { "POSIX", "LINUX", "LINUX64", "LINUXARM64" };
	static const char *const k_rgpszFalse[] = { "WINDOWS", "WIN32", "WIN64", "OSX", "OSX1010", "LINUX32", "ANDROID", "ANDROID32", "ANDROID64", "X360", "PS3" };
	// The fixed lists are searched first, so the KeyValues system cannot redefine these names. It
	// is asked only about names that nothing here matches, and gets them with their dollar sign,
	// if they have one.
	for ( const char *pszTrue : k_rgpszTrue )
		if ( Q_stricmp( pszName, pszTrue ) == 0 )
			return true;
	for ( const char *pszFalse : k_rgpszFalse )
		if ( Q_stricmp( pszName, pszFalse ) == 0 )
			return false;
	if ( Q_stricmp( pszName, "VISTA" ) == 0 )
		return GetOSType() > 8;
	if ( Q_stricmp( pszName, "WIN7" ) == 0 )
		return GetOSType() > 9;
	if ( Q_stricmp( pszName, "CHROMEOS" ) == 0 )
		return Plat_IsChromeOS();
	return KeyValuesSystem()->EvaluateConditionalSymbol( pszSymbol );
}

// Takes the whole bracketed token and skips its first character, so [$LINUX] reaches the evaluator
// as $LINUX]. An empty token, or an evaluator that writes no result, counts as false.
bool KeyValues::EvaluateConditional( const char *pszConditionToken )
{
	if ( !pszConditionToken || !*pszConditionToken )
		return false;
	bool bResult = false;
	EvaluateConditionExpression( &bResult, pszConditionToken + 1, PlatformConditionSymbol );
	return bResult;
}

// ---------------------------------------------------------------------------------------------
// Reading

void KeyValues::RecursiveLoadFromBuffer( CUtlBuffer &buf, CKeyValuesTextParser &parser )
{
	// Reads the entries of one section after its opening brace has been consumed, up to and
	// including the closing one. The section takes two error levels, one for its own name and one
	// for the entry being read: a first section uses 0 and 1, one nested in it 2 and 3.
	const int nSectionLevel = parser.m_errorIndex;
	const int nEntryLevel = nSectionLevel + 1;
	if ( nSectionLevel >= 0 && nSectionLevel < CKeyValuesTextParser::k_nMaxErrorStack )
		parser.m_rgErrorStack[ nSectionLevel ] = GetKeySymbol();
	if ( nEntryLevel >= 0 && nEntryLevel < CKeyValuesTextParser::k_nMaxErrorStack )
		parser.m_rgErrorStack[ nEntryLevel ] = 0;
	parser.m_errorIndex += 2;
	if ( parser.m_nMaxErrorIndex < nEntryLevel )
		parser.m_nMaxErrorIndex = nEntryLevel;
	auto setEntryLevel = [ & ]( HKeySymbol hKeyName ) {
		if ( nEntryLevel >= 0 && nEntryLevel < CKeyValuesTextParser::k_nMaxErrorStack )
			parser.m_rgErrorStack[ nEntryLevel ] = hKeyName;
	};

	// A node holding a value cannot hold sub-keys, so the value goes; an existing section keeps
	// its keys and is merged into.
	if ( GetDataType() != TYPE_NONE )
		MakeEmptySection();
	// New entries go after the keys already there; the last one is tracked so appending stays cheap.
	KeyValues *pLast = LastSubKey();
	auto link = [ & ]( KeyValues *pEntry ) {
		// A name the pool refused (reported when it was read) would come back as an unnamed key.
		if ( pEntry->GetKeySymbol() == 0 )
		{
			pEntry->Delete();
			return;
		}
		LinkSubKeyAfter( pEntry, pLast );
		pLast = pEntry;
	};
	// The first earlier sub-key with the entry's name gives way to it.
	auto removeEarlier = [ & ]( HKeySymbol hKeyName ) {
		KeyValues *pEarlier = FindKey( hKeyName );
		if ( !pEarlier || hKeyName == 0 )
			return;
		RemoveSubKey( pEarlier )->Delete();
		// The removed key may have been the last one, and link must not append after a deleted
		// node.
		pLast = LastSubKey();
	};

	const bool bEscapes = UsesEscapeSequences();
	for ( ;; )
	{
		bool bQuoted = false;
		bool bConditional = false;
		const char *pszName = ReadToken( buf, &bQuoted, bEscapes, &parser, &bConditional );
		if ( !pszName )
		{
			parser.ReportError( "RecursiveLoadFromBuffer:  got EOF instead of keyname", buf );
			break;
		}
		if ( !*pszName )
		{
			parser.ReportError( "RecursiveLoadFromBuffer:  got empty keyname", buf );
			break;
		}
		if ( IsUnquoted( pszName, bQuoted, '}' ) )
			break;

		// The node takes the name before the next ReadToken overwrites the token buffer.
		KeyValues *pEntry = new KeyValues( pszName );
		pEntry->SetUsesEscapeSequences( bEscapes );
		const HKeySymbol hEntryName = pEntry->GetKeySymbol();
		setEntryLevel( hEntryName );
		// The entry is still read to its end, so the keys after it stay where they are.
		if ( hEntryName == 0 )
			parser.ReportError( "RecursiveLoadFromBuffer:  key name too long", buf );

		bool bKeep = true;
		const char *pszToken = ReadToken( buf, &bQuoted, bEscapes, &parser, &bConditional );
		if ( pszToken && bConditional )
		{
			// This condition only decides whether the entry stays; unlike one after = or after the
			// value, it does not push out an earlier key of the same name.
			bKeep = EvaluateConditional( pszToken );
			pszToken = ReadToken( buf, &bQuoted, bEscapes, &parser, &bConditional );
		}
		if ( !pszToken )
		{
			parser.ReportError( "RecursiveLoadFromBuffer:  got NULL key", buf );
			pEntry->Delete();
			break;
		}

		if ( IsUnquoted( pszToken, bQuoted, '=' ) )
		{
			pszToken = ReadToken( buf, &bQuoted, bEscapes, &parser, &bConditional );
			if ( pszToken && bConditional )
			{
				// This result replaces the one from a condition before the =. When it holds, the
				// earlier key goes at once, before the value is read.
				bKeep = EvaluateConditional( pszToken );
				if ( bKeep )
					removeEarlier( hEntryName );
				pszToken = ReadToken( buf, &bQuoted, bEscapes, &parser, &bConditional );
			}
			if ( !pszToken )
			{
				parser.ReportError( "RecursiveLoadFromBuffer:  got NULL key", buf );
				pEntry->Delete();
				break;
			}
		}

		if ( IsUnquoted( pszToken, bQuoted, '}' ) )
		{
			parser.ReportError( "RecursiveLoadFromBuffer:  got } in key", buf );
			pEntry->Delete();
			break;
		}

		if ( IsUnquoted( pszToken, bQuoted, '{' ) )
		{
			// Sections recurse; a hostile text must not run the stack out. A section nested too
			// deep is skipped whole, up to its closing brace, with one error.
			if ( parser.m_errorIndex >= 2 * k_nMaxSectionDepth )
			{
				// Each open section adds 2 to m_errorIndex, so the limit of 2000 is met when 1000
				// sections are open.
				parser.ReportError( "RecursiveLoadFromBuffer:  sections nested too deep", buf );
				pEntry->Delete();
				// Starts at one for the brace already read. Quoted braces are plain text and do
				// not count.
				for ( int nOpen = 1; nOpen > 0; )
				{
					const char *pszSkipped = ReadToken( buf, &bQuoted, bEscapes, &parser, &bConditional );
					// An empty bare token (a NUL byte in the text) is never consumed.
					if ( !pszSkipped || ( !*pszSkipped && !bQuoted ) )
						break;
					if ( IsUnquoted( pszSkipped, bQuoted, '{' ) )
						++nOpen;
					else if ( IsUnquoted( pszSkipped, bQuoted, '}' ) )
						--nOpen;
				}
				continue;
			}
			// The nested call records the same name as its own section level; leaving it here
			// would print it twice in an error.
			setEntryLevel( 0 );
			pEntry->RecursiveLoadFromBuffer( buf, parser );
			if ( bKeep )
				link( pEntry );
			else
				pEntry->Delete();
			continue;
		}

		// bConditional tells of the latest token read, so this is a second condition in a row,
		// where a value has to come.
		if ( bConditional )
		{
			parser.ReportError( "RecursiveLoadFromBuffer:  got conditional between key and value", buf );
			pEntry->Delete();
			break;
		}

		int nValue;
		// Quotes make no difference here: 5 and "5" both become integers.
		if ( ParseTextInt( pszToken, &nValue ) )
			pEntry->SetInt( nValue );
		else
			pEntry->SetString( pszToken );

		// A condition may follow the value: look one token ahead and go back when it is none.
		// Running into the end of the data here leaves the buffer's error bit set, which ends the
		// section just as reading the next name would. An over-long token is reported when it is
		// read for real, so it is reported once.
		const int nResume = buf.TellGet();
		bool bAfterQuoted = false;
		bool bAfterConditional = false;
		const char *pszAfter = nullptr;
		if ( NextTokenMayBeConditional( buf ) )
		{
			parser.m_bLookingAhead = true;
			pszAfter = ReadToken( buf, &bAfterQuoted, bEscapes, &parser, &bAfterConditional );
			parser.m_bLookingAhead = false;
		}
		if ( pszAfter && bAfterConditional )
		{
			if ( parser.m_bLastTokenOverflowed )
				parser.ReportError( " ReadToken overflow", buf );
			// bKeep is not asked here: the condition after the value alone decides.
			if ( EvaluateConditional( pszAfter ) )
			{
				removeEarlier( hEntryName );
				link( pEntry );
			}
			else
				pEntry->Delete();
			continue;
		}
		// Gives back what the look-ahead consumed, blanks and comments included, so the next round
		// reads the token as a name.
		buf.SeekGet( CUtlBuffer::SEEK_FROM_START, nResume );
		if ( bKeep )
			link( pEntry );
		else
			pEntry->Delete();
	}

	// Gives back the two levels taken at the start. Each way out of the loop passes here, so the
	// depth stays balanced.
	for ( int i = 0; i < 2; ++i )
	{
		--parser.m_errorIndex;
		AssertMsg( parser.m_errorIndex >= 0, "m_errorIndex>=0" );
	}
}

bool KeyValues::MergeFromBuffer( const char *pszResourceName, CUtlBuffer &buf, CKeyValuesTextParser *pParser )
{
	// Top-level keys form a chain: this node takes the first kept key, name included, and each
	// later kept one becomes a new peer. Keys read before an error stay in the tree although the
	// result is false.
	if ( KeyValuesIsNull( this ) )
		return false;
	CQProfScope scope( "KeyValues::MergeFromBuffer", 20 );
	AssertMsg( buf.IsText(), "buf.GetFlags() & CUtlBuffer::TEXT_BUFFER" );

	std::unique_ptr< CKeyValuesTextParser > pPrivateParser;
	if ( !pParser )
	{
		pPrivateParser = std::make_unique< CKeyValuesTextParser >( true, k_cubPrivateTokenBuffer );
		pParser = pPrivateParser.get();
	}
	if ( pszResourceName )
		pParser->SetFileName( pszResourceName );

	// Skips a UTF-8 byte order mark, which would otherwise become part of the first key's name.
	if ( buf.IsValid() && buf.GetBytesRemaining() >= 3 )
	{
		const unsigned char *pData = buf.Base() + buf.TellGet();
		if ( pData[ 0 ] == 0xEF && pData[ 1 ] == 0xBB && pData[ 2 ] == 0xBF )
			buf.SeekGet( CUtlBuffer::SEEK_FROM_CURRENT, 3 );
	}

	const bool bEscapes = UsesEscapeSequences();
	KeyValues *pNode = this;
	KeyValues *pPrev = nullptr;
	while ( buf.IsValid() )
	{
		bool bQuoted = false;
		bool bConditional = false;
		const char *pszName = ReadToken( buf, &bQuoted, bEscapes, pParser, &bConditional );
		// Running out of data between top-level keys is the normal end and no error. A quoted
		// empty name is accepted at this level.
		if ( !pszName || ( !*pszName && !bQuoted ) )
			break;

		if ( Q_stricmp( pszName, "#include" ) == 0 )
		{
			const char *pszIncluded = ReadToken( buf, &bQuoted, bEscapes, pParser, &bConditional );
			if ( !pszIncluded || !*pszIncluded )
				pParser->ReportError( "#include is NULL ", buf );
			else
				AssertMsg( false, "KeyValues don't support #include anymore, file \"%s\"", pszResourceName ? pszResourceName : "" );
			continue;
		}

		if ( !pNode )
		{
			pNode = new KeyValues( ( HKeySymbol )0 );
			pNode->SetUsesEscapeSequences( bEscapes );
			// pPrev is set by now: pNode turns null only after some key has been kept.
			pPrev->m_pPeer = pNode;
		}
		pNode->SetName( pszName );
		bool bKeep = true;
		if ( *pszName && pNode->GetKeySymbol() == 0 )
		{
			pParser->ReportError( "LoadFromBuffer: key name too long", buf );
			bKeep = false;
		}

		const char *pszToken = ReadToken( buf, &bQuoted, bEscapes, pParser, &bConditional );
		if ( pszToken && bConditional )
		{
			bKeep = EvaluateConditional( pszToken ) && bKeep;
			pszToken = ReadToken( buf, &bQuoted, bEscapes, pParser, &bConditional );
		}
		if ( pszToken && IsUnquoted( pszToken, bQuoted, '{' ) )
			pNode->RecursiveLoadFromBuffer( buf, *pParser );
		else
		{
			CFormatBuffer1024 message;
			// The name comes from the node, since the token buffer now holds the token after it.
			// Reading goes on behind that token.
			message.Format( "LoadFromBuffer: missing {   (current key: '%s')", pNode->GetName() );
			pParser->ReportError( message, buf );
		}

		if ( bKeep )
		{
			pPrev = pNode;
			pNode = nullptr;
		}
		else if ( pNode == this )
		{
			// The head of the chain stays; it takes the next top-level key.
			pNode->MakeEmptySection();
		}
		else
		{
			// A dropped later key is unlinked and freed; the next key gets a new node after pPrev.
			pPrev->m_pPeer = nullptr;
			pNode->Delete();
			pNode = nullptr;
		}
	}

	if ( pParser->HasErrors() )
		AssertMsg( false, "Error while parsing text KeyValues for resource %s", pszResourceName ? pszResourceName : "" );
	return !pParser->HasErrors();
}

bool KeyValues::LoadFromBuffer( const char *pszResourceName, CUtlBuffer &buf, CKeyValuesTextParser *pParser )
{
	if ( KeyValuesIsNull( this ) )
		return false;
	MakeEmptySection();
	return MergeFromBuffer( pszResourceName, buf, pParser );
}

bool KeyValues::MergeFromString( const char *pszResourceName, const char *pszText, CKeyValuesTextParser *pParser )
{
	if ( KeyValuesIsNull( this ) )
		return false;
	if ( !pszText )
		return true;
	if ( !*pszText )
		return false;
	CUtlBuffer buf( pszText, ( int )strlen( pszText ), CUtlBuffer::READONLY_DATA | CUtlBuffer::TEXT_BUFFER );
	return MergeFromBuffer( pszResourceName, buf, pParser );
}

bool KeyValues::LoadFromBuffer( const char *pszResourceName, const char *pszText, CKeyValuesTextParser *pParser )
{
	if ( KeyValuesIsNull( this ) )
		return false;
	// Null is tested before the node is emptied, so null text leaves the tree alone and returns
	// true, whereas "" empties it and returns false.
	if ( !pszText )
		return true;
	MakeEmptySection();
	return MergeFromString( pszResourceName, pszText, pParser );
}

KeyValues *KeyValues::FromString( const char *pszText )
{
	// The caller owns the result and gets a node even for null, empty or damaged text; a parse
	// failure is not passed on.
	KeyValues *pKeyValues = new KeyValues( ( HKeySymbol )0 );
	// Set before the merge, which reads the setting once at its start.
	pKeyValues->SetUsesEscapeSequences( true );
	if ( pszText && *pszText )
		pKeyValues->MergeFromString( "", pszText );
	return pKeyValues;
}

void KeyValuesFromString( KeyValuesPtr &holder, const char *pszText )
{
	holder.reset( KeyValues::FromString( pszText ) );
}
