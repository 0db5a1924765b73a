// Message objects: typed records over a KeyValues tree whose root is named "MessageObject". A record
// owns its tree or refers to a node of another one (a sub-record writes into its parent); the tree is
// the record's whole state and its binary KeyValues form is the record's serialized form. Records
// carry data only and check nothing. One thread at a time; a referring record must not outlive the
// tree it refers to.
#pragma once

#include <cstdint>
#include <string>

class CUtlBuffer;
class CValidator;
class KeyValues;

class CMessageObject
{
public:
	// Null: a new owned root "MessageObject". Otherwise a reference to the node (bReference) or an
	// owned deep copy of it.
	explicit CMessageObject( KeyValues *pKeyValues = nullptr, bool bReference = false );
	CMessageObject( const CMessageObject &other );
	// Takes the tree and its ownership; the source keeps pointing at the tree but no longer owns it.
	CMessageObject( CMessageObject &&other ) noexcept;
	// An owned tree takes a deep copy of the other's in place; a referring record takes an owned copy
	// and lets go of the node. Self-assignment and a source inside this tree are safe: the copy is made
	// before anything is freed.
	CMessageObject &operator=( const CMessageObject &other );
	virtual ~CMessageObject();

	// The binary KeyValues form at the get cursor replaces the tree; false when it is not one.
	virtual bool BReadFromBuffer( CUtlBuffer &buf );
	// The tree in the binary KeyValues form at the put cursor; false for a text buffer or an overflow.
	virtual bool BWriteToBuffer( CUtlBuffer &buf ) const;
	bool BReadFromBuffer( const void *pData, int cubData );
	// Replaces the string's contents only when the write succeeds.
	bool BWriteToString( std::string *pstrOut ) const;

	KeyValues *GetKeyValues() const { return m_pKeyValues; }
	bool BOwnsKeyValues() const { return m_bOwnsKeyValues; }
	// Frees an owned tree, then refers to the node without owning it. Given its own root, an owning
	// record stays as it is; given a node of its own tree, it owns a copy of that node.
	void SetKeyValues( KeyValues *pKeyValues );

	void Validate( CValidator &validator, const char *pchName ) const;

protected:
	// The tree was replaced (assignment, read, SetKeyValues): a record holding pointers into its
	// tree finds them again.
	virtual void OnKeyValuesReplaced() {}

	// Typed key access of the generated accessors. A missing key reads as 0, "" or false; a setter
	// creates the key and overwrites its value and type; bools are stored as the int 0 or 1.
	const char *GetKeyString( const char *pszKey ) const;
	int32_t GetKeyInt32( const char *pszKey ) const;
	int64_t GetKeyInt64( const char *pszKey ) const;
	uint64_t GetKeyUint64( const char *pszKey ) const;
	bool GetKeyBool( const char *pszKey ) const;
	void SetKeyString( const char *pszKey, const char *pszValue );
	void SetKeyInt32( const char *pszKey, int32_t nValue );
	void SetKeyInt64( const char *pszKey, int64_t lValue );
	void SetKeyUint64( const char *pszKey, uint64_t ulValue );
	void SetKeyBool( const char *pszKey, bool bValue );

	// Replaces this node's value and sub-keys with deep copies of the source's (name and place among
	// its peers stay), the copy made before anything is freed.
	static void ReplaceNodeContents( KeyValues *pNode, const KeyValues *pSource );

	KeyValues *m_pKeyValues;
	bool m_bOwnsKeyValues;
};

// A record class lists its keys once as X( type, accessor name, "key text" ) and expands the list
// with MESSAGEOBJECT_ACCESSORS: each entry gives Get<name>() and Set<name>( value ) over that key.
#define MESSAGEOBJECT_ACCESSORS( Type, Name, pszKey ) MESSAGEOBJECT_ACCESSORS_##Type( Name, pszKey )
#define MESSAGEOBJECT_ACCESSORS_String( Name, pszKey ) \
	const char *Get##Name() const { return GetKeyString( pszKey ); } \
	void Set##Name( const char *pszValue ) { SetKeyString( pszKey, pszValue ); }
#define MESSAGEOBJECT_ACCESSORS_Int32( Name, pszKey ) \
	int32_t Get##Name() const { return GetKeyInt32( pszKey ); } \
	void Set##Name( int32_t nValue ) { SetKeyInt32( pszKey, nValue ); }
#define MESSAGEOBJECT_ACCESSORS_Int64( Name, pszKey ) \
	int64_t Get##Name() const { return GetKeyInt64( pszKey ); } \
	void Set##Name( int64_t lValue ) { SetKeyInt64( pszKey, lValue ); }
#define MESSAGEOBJECT_ACCESSORS_Uint64( Name, pszKey ) \
	uint64_t Get##Name() const { return GetKeyUint64( pszKey ); } \
	void Set##Name( uint64_t ulValue ) { SetKeyUint64( pszKey, ulValue ); }
#define MESSAGEOBJECT_ACCESSORS_Bool( Name, pszKey ) \
	bool Get##Name() const { return GetKeyBool( pszKey ); } \
	void Set##Name( bool bValue ) { SetKeyBool( pszKey, bValue ); }
