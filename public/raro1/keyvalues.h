// KeyValues: the tree of named values behind configuration files, manifests, hosts lists and
// headers. A node is a section (ordered sub-keys) or one typed value; nodes also chain as peers.
// Names are key-name pool symbols, so they compare caselessly. A tree has no lock and belongs to one
// thread at a time. Getters accept a null node and answer the caller's default; setters ignore it.
// Nodes are made with new and freed only through Delete (or by their parent).
#pragma once

#include <cstdint>
#include <cwchar>
#include <memory>

#include "raro1/color.h"
#include "raro1/utlmap.h"
#include "raro1/utlstring.h"
#include "raro1/utlvector.h"
#include "strata/keyvaluessystem.h"

class CUtlBuffer;
class CValidator;
class IFileSystem;
class CKeyValuesTextParser;

// What a getter made of the stored value; every getter first sets k_EConversionOK.
enum EConversionStatus : int
{
	k_EConversionOK = 0,
	k_EConversionNoValue = 1,      // null node or a section: the default was returned
	k_EConversionTrailingText = 2, // a number was read from text and characters follow it
	k_EConversionEmptyText = 3,    // empty text: the default was returned
};

// The text parsers of the getters. A null status asserts and is replaced by a private one.
int GetIntFromString( const char *pszText, int nDefault, EConversionStatus *peCS );
uint64_t GetUint64FromString( const char *pszText, uint64_t ulDefault, EConversionStatus *peCS );
int64_t GetInt64FromString( const char *pszText, int64_t lDefault, EConversionStatus *peCS );
float GetFloatFromString( const char *pszText, float flDefault, EConversionStatus *peCS );

// Symbol -> index in order of first appearance: the name table a binary writer can build instead of
// writing name texts.
typedef CUtlMap< HKeySymbol, int > KeyValuesSymbolMap_t;

// Published page table of the key-name pool, so that names can be read from a debugger.
extern void *g_pvKeyValuesSystemStringPool;

class KeyValues
{
public:
	enum types_t
	{
		TYPE_NONE = 0,
		TYPE_STRING = 1,
		TYPE_INT = 2,
		TYPE_FLOAT = 3,
		TYPE_PTR = 4,
		TYPE_WSTRING = 5,
		TYPE_COLOR = 6,
		TYPE_UINT64 = 7,
		TYPE_NUMTYPES = 8, // end marker of the binary form, never a node's type
		TYPE_BINARY_STRING = 9,
		TYPE_INT64 = 10,
	};

	// Flags of the text writer.
	enum
	{
		k_nSaveLowercaseNames = 1,
		k_nSaveUint64Unsigned = 2,
	};

	// ---------------------------------------------------------------------------------------------
	// Construction and names

	explicit KeyValues( const char *pszName );
	explicit KeyValues( HKeySymbol hKeyName );
	KeyValues( const char *pszName, const char *pszKey, const char *pszValue );
	KeyValues( const char *pszName, const char *pszKey, const wchar_t *pwszValue );
	KeyValues( const char *pszName, const char *pszKey, uint64_t ulValue );
	KeyValues( const char *pszName, const char *pszKey, int nValue );
	KeyValues( const char *pszName, const char *pszKey1, const char *pszValue1, const char *pszKey2, const char *pszValue2 );
	KeyValues( const char *pszName, const char *pszKey1, int nValue1, const char *pszKey2, int nValue2 );
	KeyValues( const char *pszName, const char *pszKey1, int nValue1, const char *pszKey2, const char *pszValue2 );

	KeyValues( const KeyValues & ) = delete;
	// Frees this node's value or sub-keys and every node chained after it, then holds a deep copy of
	// src (name, value, sub-keys). src may be this node or lie in what is freed: it is copied first.
	KeyValues &operator=( const KeyValues &src );

	// The spelling the pool registered first; "" for an unnamed node.
	const char *GetName() const;
	HKeySymbol GetKeySymbol() const { return m_unNameWord & k_unSymbolMask; }
	// Keeps the type and the flags.
	void SetName( const char *pszName );

	// ---------------------------------------------------------------------------------------------
	// Lookup: null when absent. A path is names separated by '/'; "" or null is this node, a
	// trailing '/' the key before it, and an empty level (leading or doubled '/') is null even when
	// creating. Creating below a valued node turns it into an empty section first.

	KeyValues *FindKey( const char *pszPath, bool bCreate );
	// Out of line: a caller may hold a null node, and only the library's check may see it.
	KeyValues *FindKey( const char *pszPath );
	// The first direct sub-key with the symbol; symbol 0 is this node.
	KeyValues *FindKey( HKeySymbol hKeyName );
	KeyValues *FindKey( HKeySymbol hKeyName, bool bCreate );

	// ---------------------------------------------------------------------------------------------
	// Adding keys. New nodes take this node's escape flag.

	KeyValues *CreateKey( const char *pszName );
	KeyValues *CreateKey( HKeySymbol hKeyName );
	// Named with the next free decimal number of this section.
	KeyValues *CreateNumberedKey();
	// Linked directly after this node.
	KeyValues *CreatePeerKey( const char *pszName );
	// After pLastChild, which must be the section's last sub-key (null: the section has none).
	KeyValues *CreateKeyAfter( const char *pszName, KeyValues *pLastChild );
	void LinkSubKeyAfter( KeyValues *pSubKey, KeyValues *pLastChild );
	// Appends pSubKey and whatever chain follows it.
	void AddSubKey( KeyValues *pSubKey );
	static void InsertSubKeyAtHead( KeyValues **ppHead, KeyValues *pNode );

	// ---------------------------------------------------------------------------------------------
	// Removing keys

	// Unlinks (without freeing) and returns pSubKey with its peer link cleared.
	KeyValues *RemoveSubKey( KeyValues *pSubKey );
	static bool ReplaceSubKey( KeyValues **ppHead, KeyValues *pExisting, KeyValues *pReplacement );
	void DeleteSubKey( HKeySymbol hKeyName );
	void DeleteSubKey( const char *pszPath );
	void RecursiveRemoveKeysNamed( HKeySymbol hKeyName );
	// Leaves an empty section with its name and escape flag.
	void Clear();
	// Frees this node, its value or subtree, and every node chained after it.
	void Delete();

	// ---------------------------------------------------------------------------------------------
	// Iteration

	KeyValues *GetFirstSubKey() const { return GetDataType() == TYPE_NONE ? m_Value.section.pSub : nullptr; }
	KeyValues *GetNextKey() const { return m_pPeer; }
	void SetNextKey( KeyValues *pPeer ) { m_pPeer = pPeer; }
	KeyValues *GetFirstSectionSubKey() const;
	KeyValues *GetNextSectionKey() const;
	KeyValues *GetFirstValueKey() const;
	KeyValues *GetNextValueKey() const;

	// ---------------------------------------------------------------------------------------------
	// Typed access

	types_t GetDataType() const { return types_t( ( m_unNameWord >> k_nTypeShift ) & 0xF ); }
	// 0 when the key is absent.
	types_t GetDataType( const char *pszPath );
	types_t GetDataType( HKeySymbol hKeyName ) const;

	int GetInt( int nDefault = 0, EConversionStatus *peCS = nullptr ) const;
	uint64_t GetUint64( uint64_t ulDefault = 0, EConversionStatus *peCS = nullptr ) const;
	int64_t GetInt64( int64_t lDefault = 0, EConversionStatus *peCS = nullptr ) const;
	float GetFloat( float flDefault = 0.0f, EConversionStatus *peCS = nullptr ) const;
	bool GetBool( bool bDefault = false, EConversionStatus *peCS = nullptr ) const;
	void *GetPointer( void *pDefault = nullptr ) const;
	// Numbers and wide text are rewritten in place as TYPE_STRING; the text stays the node's own.
	const char *GetString( const char *pszDefault = "" );
	// Narrow text and numbers are rewritten in place as TYPE_WSTRING.
	const wchar_t *GetWString( const wchar_t *pwszDefault = L"" );
	Color GetColor( Color defaultColor = Color() ) const;
	Color GetColor( const char *pszPath, Color defaultColor );
	Color GetColor( HKeySymbol hKeyName, Color defaultColor ) const;

	void SetString( const char *pszValue );
	void SetWString( const wchar_t *pwszValue );
	void SetInt( int nValue );
	void SetUint64( uint64_t ulValue );
	void SetInt64( int64_t lValue );
	void SetFloat( float flValue );
	void SetPointer( void *pValue );
	void SetColor( Color color );
	void SetColor( HKeySymbol hKeyName, Color color );
	void SetColor( const char *pszPath, Color color );
	void SetBinaryString( const void *pData, uint32_t unLength );

	// TYPE_BINARY_STRING only: empties out and puts the bytes into it.
	bool GetBinaryString( CUtlBuffer &out ) const;
	// The value as text in at most nSize bytes; false for sections (and wide text that gives nothing).
	static bool FormatValue( char *pszBuf, int nSize, const KeyValues *pNode );
	// Zeroes a narrow or wide text in place, keeping the type.
	bool WipeStringValue();
	bool IsEmpty() const;

	bool UsesEscapeSequences() const { return ( m_unNameWord & k_unEscapeBit ) != 0; }
	void SetUsesEscapeSequences( bool bState, bool bRecursive = false );

	// ---------------------------------------------------------------------------------------------
	// Whole trees: copies, comparison, merging, differences, names and order. Pointers are copied,
	// never their targets.

	// Name, type, escape flag and value of src into dst (dst keeps its spare bit); src's sub-keys are
	// copied deeply after dst's last sub-key. dst is meant to be empty.
	static void CopyKeyValue( const KeyValues *pSrc, KeyValues *pDst );
	// This node and its subtree, without its peers.
	KeyValues *MakeCopy() const;
	// Deep copies of this section's sub-keys after pDst's last one (a valued pDst becomes a section).
	void CopySubkeys( KeyValues *pDst ) const;
	// Exchanges everything but the peer links: each node keeps its place in its list.
	void SwapContents( KeyValues *pOther );

	// Deep equality of types and values; names are not compared.
	static bool IsEqual( const KeyValues *pA, const KeyValues *pB );
	// Merges src's sub-keys into this node's; true when anything changed. bKeepExisting keeps values
	// already here, but a section from src still replaces a value of its name (moved to the end).
	bool MergeFrom( const KeyValues *pSrc, bool bKeepExisting );
	// A new tree of what changed from older to newer: changed and added keys with newer's values,
	// removed keys with their old values (nothing tells them apart); null when older is null.
	static KeyValues *CreateDiff( const KeyValues *pNewer, const KeyValues *pOlder );
	// The first name that repeats within a list of this subtree, depth first; null when none does.
	const char *FindDuplicateKeyName() const;
	// Frees every later node of the list (and, then, of each section's list) whose name came earlier.
	static void DeleteDuplicateKeys( KeyValues *pFirst );
	// Sorts the list by name, caselessly (ASCII), and relinks it; *ppHead becomes its first node.
	static void SortSubKeys( KeyValues **ppHead );
	// CRC-32 of every lowercased name and value text, depth first. Rewrites numeric and wide values
	// as text, as GetString does.
	uint32_t GetCRC();

	// Reports the tree's heap blocks (this node's own memory is claimed by its holder).
	void Validate( CValidator &validator, const char *pchName, bool bOpenScope = true, bool bIncludePeers = false ) const;

	// ---------------------------------------------------------------------------------------------
	// Text form

	// The next token in the parser's token buffer; null at the end of the data or on a buffer error.
	static const char *ReadToken( CUtlBuffer &buf, bool *pWasQuoted, bool bUseEscapeSequences, CKeyValuesTextParser *pParser, bool *pWasConditional );
	// The truth of a "$SYMBOL" of a bracketed condition on this platform.
	static bool PlatformConditionSymbol( const char *pszSymbol );
	// The expression after the token's first character ('['); false when nothing can be read.
	static bool EvaluateConditional( const char *pszConditionToken );

	// Reads every top-level key of a text-mode buffer into this node and new peers after it.
	// True when the parser holds no error text afterwards. A key whose name the pool refuses (over
	// its length limit) is an error and is dropped.
	bool MergeFromBuffer( const char *pszResourceName, CUtlBuffer &buf, CKeyValuesTextParser *pParser = nullptr );
	bool LoadFromBuffer( const char *pszResourceName, CUtlBuffer &buf, CKeyValuesTextParser *pParser = nullptr );
	// Over the caller's text without copying it: null reads nothing and is true, "" is false.
	bool LoadFromBuffer( const char *pszResourceName, const char *pszText, CKeyValuesTextParser *pParser = nullptr );
	bool MergeFromString( const char *pszResourceName, const char *pszText, CKeyValuesTextParser *pParser = nullptr );
	// A new unnamed node with escape sequences on, read from the text.
	static KeyValues *FromString( const char *pszText );

	// Unnamed sub-keys are left out: the reader would refuse them.
	void RecursiveSaveToFile( CUtlBuffer &buf, int nIndentLevel, int nFlags );
	void RecursiveSaveToFile( CUtlBuffer &buf, int nFlags ) { RecursiveSaveToFile( buf, 0, nFlags ); }
	// True when the buffer has no error bit afterwards.
	bool SaveToBuffer( CUtlBuffer &buf, bool bWriteAllPeers = false, int nFlags = 0 );
	bool SaveToString( CUtlString *pOut, bool bWriteAllPeers = false, int nFlags = 0 );
	// Turns this node's escape flag on (it stays on).
	CUtlString ToStringWithEscapes( int nFlags = 0 );
	void DumpToSpew( bool bWriteAllPeers = false, bool bUseSpew = true );
	void DumpToStderr();

	// ---------------------------------------------------------------------------------------------
	// Binary form: per node a type byte, the name (a text by default) and the value; every list ends
	// with the byte TYPE_NUMTYPES. Numbers follow the buffer's byte order. A symbol map writes each name
	// as its index in the map (filled in order of first appearance); symbols as integers are valid in
	// this process only. Both need a binary buffer.

	// This node (with bWriteAllPeers every node after it) and the end marker; false when the buffer
	// is text or fails.
	bool WriteAsBinary( CUtlBuffer &buf, bool bWriteAllPeers = false, bool bSymbolsAsIntegers = false, bool bLowercaseNames = false,
		KeyValuesSymbolMap_t *pSymbolMap = nullptr, int nDepth = 0 ) const;
	// Replaces this node and drops its peers with the list read from buf. Malformed data ends the
	// read with false, keeping what was read so far. At most 101 levels of sections. A pointer value
	// is read as null: an address from outside the process means nothing here.
	bool ReadAsBinary( CUtlBuffer &buf, int nStackDepth = 0, bool bSymbolsAsIntegers = false, const CUtlVector< HKeySymbol > *pSymbolTable = nullptr );
	// A new unnamed node read from the bytes (nothing read for size 0), returned also when the read failed.
	static KeyValues *FromBinary( const void *pData, uint32_t cubData );

	// ---------------------------------------------------------------------------------------------
	// JSON form. Sections are objects, or arrays when asked and their names are numbers. Colours,
	// byte blocks, pointers and non-finite floats have no JSON form and are written as null.

	enum
	{
		k_nJSONLowercaseNames = 1,
		k_nJSONUint64Unsigned = 2,
		k_nJSONNumberedArrays = 4, // sections whose names all start with a number become arrays
		k_nJSONStrictArrays = 8,   // the same, and the largest number must be the count - 1
		k_nJSONCompact = 16,       // no newlines, no indentation
	};

	static void RecursiveSaveToBufferAsJSON( const KeyValues *pNode, CUtlBuffer &buf, int nDepth, int nFlags );
	CUtlString SaveToJSONString( int nFlags = 0 ) const;
	// One string literal; a null text is "".
	static void WriteJSONString( CUtlBuffer &buf, const char *pszText, bool bLowercase );
	// A new tree from the JSON text after white space at the get position; null for nothing or
	// invalid text. Integers outside 32 bits are TYPE_UINT64 (their 64-bit pattern), fractions
	// TYPE_FLOAT, true and false TYPE_INT, null a null TYPE_PTR. A text starting with a double quote is
	// a member list: its single member is the answer, more members are null.
	static KeyValues *LoadFromJSON( CUtlBuffer &buf );
	static KeyValues *LoadFromJSON( const char *pchText, int cchText );

	// Over the file system; defined with the file-system helpers (common/filesystem_helpers).
	bool MergeFromFile( IFileSystem *pFileSystem, const char *pszResourceName, const char *pszPathID = nullptr );
	bool LoadFromFile( IFileSystem *pFileSystem, const char *pszResourceName, const char *pszPathID = nullptr );
	bool SaveToFile( IFileSystem *pFileSystem, const char *pszResourceName, const char *pszPathID = nullptr, bool bWriteAllPeers = false, int nFlags = 0 );

private:
	friend class CKeyValuesTextParser;
	friend class CKeyValuesArrayBuilder;

	static constexpr uint32_t k_unSymbolMask = 0x01FFFFFFu;
	static constexpr int k_nTypeShift = 25;
	static constexpr uint32_t k_unTypeMask = 0xFu << k_nTypeShift;
	static constexpr uint32_t k_unSpareBit = 1u << 29;
	static constexpr uint32_t k_unEscapeBit = 1u << 30;
	static constexpr uint32_t k_unHeapBit = 1u << 31;

	// Text up to this many bytes, terminator included, lives inside the node.
	static constexpr int k_cubInlineString = 16;
	static constexpr int k_cchInlineWString = 4;

	~KeyValues();

	void SetDataType( types_t eType ) { m_unNameWord = ( m_unNameWord & ~k_unTypeMask ) | ( uint32_t( eType ) << k_nTypeShift ); }
	void SetKeySymbol( HKeySymbol hKeyName ) { m_unNameWord = ( m_unNameWord & ~k_unSymbolMask ) | ( hKeyName & k_unSymbolMask ); }
	bool IsHeapText() const { return ( m_unNameWord & k_unHeapBit ) != 0; }
	const char *StringValue() const;
	const wchar_t *WStringValue() const;
	uint32_t Low32() const;

	// Frees the value or the sub-keys; the type bits are left for the caller.
	void ReleaseValue();
	// Frees the value and makes this node an empty section.
	void MakeEmptySection();
	KeyValues *NewChild( HKeySymbol hKeyName );
	// The path lookup; *ppParent (may be null) receives the section holding the result.
	KeyValues *FindKeyAndParent( const char *pszPath, bool bCreate, KeyValues **ppParent );
	KeyValues *LastSubKey() const;
	// One more than the largest number the sub-keys' names start with (0 without sub-keys).
	uint32_t NextNumberFromNames() const;
	// Frees this node's value and takes pFrom's name, type, flags and value (not this node's spare bit);
	// pFrom, a standalone node, is freed.
	void TakeContents( KeyValues *pFrom );
	// The first sub-key with the symbol, 0 included.
	KeyValues *FindSubKeyWithSymbol( HKeySymbol hKeyName ) const;
	void AppendSubKey( KeyValues *pSubKey );
	void StoreString( const char *pszValue );
	void StoreWString( const wchar_t *pwszValue );

	void RecursiveLoadFromBuffer( CUtlBuffer &buf, CKeyValuesTextParser &parser );
	bool ReadBinaryName( CUtlBuffer &buf, int nStackDepth, bool bSymbolsAsIntegers, const CUtlVector< HKeySymbol > *pSymbolTable );
	bool ReadBinaryValue( CUtlBuffer &buf, int nStackDepth, bool bSymbolsAsIntegers, const CUtlVector< HKeySymbol > *pSymbolTable );
	void WriteBinaryValue( CUtlBuffer &buf, bool bSymbolsAsIntegers, bool bLowercaseNames, KeyValuesSymbolMap_t *pSymbolMap, int nDepth, bool *pbResult ) const;
	static void WriteJSONValue( const KeyValues *pChild, CUtlBuffer &buf, int nDepth, int nFlags );
	void WriteEscapedString( CUtlBuffer &buf, const char *pszText, bool bLowercase ) const;
	void WriteValueLine( CUtlBuffer &buf, const KeyValues *pChild, int nIndentLevel, int nFlags ) const;

	struct SectionValue_t
	{
		KeyValues *pSub;
		uint32_t unNextNumber;
		uint32_t unUnused;
	};
	struct HeapValue_t
	{
		void *pData;
		uint64_t unUnused;
	};
	struct BinaryValue_t
	{
		uint32_t unLength;
		uint32_t unUnused;
		unsigned char *pBlock;
	};
	union Value_t
	{
		uint64_t rgWord[ 2 ];
		SectionValue_t section;
		HeapValue_t heap;
		BinaryValue_t binary;
		char sz[ k_cubInlineString ];
		wchar_t wsz[ k_cchInlineWString ];
		int32_t n;
		float fl;
		void *p;
		uint8_t rgba[ 4 ];
		uint64_t u64;
		int64_t i64;
	};

	Value_t m_Value;
	uint32_t m_unNameWord;
	KeyValues *m_pPeer;
};

// Adds numbered elements ("0", "1", ...) to a section, as message objects fill arrays. The elements
// belong to the parent tree. With a pending section name, that section is made under the parent
// before the first element and receives the elements.
class CKeyValuesArrayBuilder
{
public:
	explicit CKeyValuesArrayBuilder( KeyValues *pParent, HKeySymbol hPendingSection = 0 )
		: m_pParent( pParent ), m_pkvLastKeyAdded( nullptr ), m_unNextIndex( 0 ), m_hPendingSection( hPendingSection )
	{
	}

	// The next element, named one above the largest number in use when the builder starts and
	// linked after the previous element.
	KeyValues *AddElement();
	// Frees the element added last; its number is not given out again.
	void RemoveLastElement();
	KeyValues *GetParent() const { return m_pParent; }

private:
	KeyValues *m_pParent;
	KeyValues *m_pkvLastKeyAdded;
	uint32_t m_unNextIndex; // 0: not yet computed
	HKeySymbol m_hPendingSection;
};

// Frees a tree through KeyValues::Delete.
struct KeyValuesDeleter
{
	void operator()( KeyValues *pKeyValues ) const
	{
		if ( pKeyValues )
			pKeyValues->Delete();
	}
};
typedef std::unique_ptr< KeyValues, KeyValuesDeleter > KeyValuesPtr;

// Fills the holder (freeing what it held) with KeyValues::FromString( pszText ).
void KeyValuesFromString( KeyValuesPtr &holder, const char *pszText );

// Interns a fixed key name (static initialisers keep symbols this way).
void KeyValuesSymbolInit( HKeySymbol *pSymbol, const char *pszName );

// Parse state of the text reader: the token buffer, the key names of the levels being read (for
// error messages) and the error text of every error so far. One parse at a time.
class CKeyValuesTextParser
{
public:
	static constexpr int k_nMaxErrorStack = 64;

	CKeyValuesTextParser( bool bReportErrors, int nTokenBufferSize );
	~CKeyValuesTextParser();
	CKeyValuesTextParser( const CKeyValuesTextParser & ) = delete;
	CKeyValuesTextParser &operator=( const CKeyValuesTextParser & ) = delete;

	// A size of 0 or less leaves no token buffer.
	void SetTokenBufferSize( int nTokenBufferSize );
	// A non-null name replaces "NULL" and resets the deepest level.
	void SetFileName( const char *pszName );

	void Push( HKeySymbol hKeyName );
	void Pop();
	void Reset( int nStackLevel, HKeySymbol hKeyName );
	void ReportError( const char *pszText, CUtlBuffer &buf );

	char *GetTokenBuffer() { return m_pchTokenBuffer; }
	int GetTokenBufferSize() const { return m_nTokenBufferSize; }
	const CUtlStringBuilder &GetErrors() const { return m_strErrors; }
	bool HasErrors() const { return !m_strErrors.IsEmpty(); }
	int GetErrorIndex() const { return m_errorIndex; }

private:
	friend class KeyValues;

	HKeySymbol m_rgErrorStack[ k_nMaxErrorStack ];
	const char *m_pszFileName;
	int m_errorIndex;
	int m_nMaxErrorIndex;
	char *m_pchTokenBuffer;
	int m_nTokenBufferSize;
	CUtlStringBuilder m_strErrors; // grows geometrically: a hostile text can hold an error per level
	bool m_bReportErrors;
	bool m_bReported;
	// The value reader's look-ahead reads a token it may give back; it reports no overflow.
	bool m_bLookingAhead = false;
	bool m_bLastTokenOverflowed = false;
};
