// Intrusive reference counting for objects shared between owners or threads, and CSmartPtr, the
// holder of one reference. A new object starts with one reference (its creator's); the last Release
// asks BAllowDeleteOnRelease and then deletes the object. CRefMT counts atomically and may be used
// from any thread; CRefST belongs to one thread at a time. A CSmartPtr itself is not thread-safe.
#pragma once

#include <atomic>
#include <cstddef>

#include "zuza0/dbg.h"
#include "zuza0/threadtools.h"

// Threading policies: how the count is read and changed.
class CRefMT
{
public:
	static int Increment( int32_t *p ) { return ThreadInterlockedIncrement( p ); }
	static int Decrement( int32_t *p ) { return ThreadInterlockedDecrement( p ); }
	static int Load( int32_t *p ) { return std::atomic_ref< int32_t >( *p ).load( std::memory_order_relaxed ); }
};

class CRefST
{
public:
	static int Increment( int32_t *p ) { return ++*p; }
	static int Decrement( int32_t *p ) { return --*p; }
	static int Load( int32_t *p ) { return *p; }
};

template < bool bSelfDelete, class CRefThreading >
class CRefCountServiceBase
{
protected:
	CRefCountServiceBase() : m_iRefs( 1 ) {}
	// A copy is a new object with its own single reference; assignment leaves the count alone.
	CRefCountServiceBase( const CRefCountServiceBase & ) : m_iRefs( 1 ) {}
	CRefCountServiceBase &operator=( const CRefCountServiceBase & ) { return *this; }

	virtual ~CRefCountServiceBase() {}

	// Asked once when the count reaches zero: false keeps the object alive at count 0 for the class
	// to dispose of itself.
	virtual bool BAllowDeleteOnRelease() { return true; }

	int GetRefCount() { return CRefThreading::Load( &m_iRefs ); }

	int DoAddRef()
	{
		{
			// The local copy keeps the report's expression text while reading the count atomically.
			const int32_t m_iRefs = CRefThreading::Load( &this->m_iRefs );
			Assert( m_iRefs >= 0 && m_iRefs < 0x0ffffff );
		}
		return CRefThreading::Increment( &m_iRefs );
	}

	int DoRelease()
	{
		{
			const int32_t m_iRefs = CRefThreading::Load( &this->m_iRefs );
			Assert( m_iRefs > 0 && m_iRefs < 0x1000000 );
		}
		// A count still out of range after the report belongs to a destroyed or corrupted object:
		// leave it alone and call nothing on it.
		if ( ( unsigned )( CRefThreading::Load( &m_iRefs ) - 1 ) > 0xFFFFFEu )
			return 0;

		const int nRefs = CRefThreading::Decrement( &m_iRefs );
		if ( nRefs == 0 && bSelfDelete && BAllowDeleteOnRelease() )
			delete this;
		return nRefs;
	}

private:
	int32_t m_iRefs;
};

typedef CRefCountServiceBase< true, CRefMT > CRefCountServiceMT;
typedef CRefCountServiceBase< true, CRefST > CRefCountServiceST;

template < class REFCOUNT_SERVICE = CRefCountServiceMT >
class CRefCounted : public REFCOUNT_SERVICE
{
public:
	virtual ~CRefCounted() {}
	int AddRef() { return REFCOUNT_SERVICE::DoAddRef(); }
	int Release() { return REFCOUNT_SERVICE::DoRelease(); }
};

// What the two holders of a reference share: the pointer, its accessors, and a release that clears
// the holder first, so that a destructor run by that Release never sees the holder still pointing
// at the dying object.
template < class T >
class CRefHolderBase
{
public:
	T *Get() const { return m_pObj; }
	T *operator->() const { return m_pObj; }
	T &operator*() const { return *m_pObj; }
	operator T *() const { return m_pObj; }
	bool IsValid() const { return m_pObj != nullptr; }

protected:
	explicit CRefHolderBase( T *pObj ) : m_pObj( pObj ) {}
	~CRefHolderBase() = default;

	void ReleaseHeld()
	{
		T *pObj = m_pObj;
		m_pObj = nullptr;
		if ( pObj )
			pObj->Release();
	}
	// Hands the reference to the caller and leaves the holder empty.
	T *DetachHeld()
	{
		T *pObj = m_pObj;
		m_pObj = nullptr;
		return pObj;
	}

	T *m_pObj;
};

// Holds one reference while its pointer is not null, taking its own on what it is given.
template < class T >
class CSmartPtr : public CRefHolderBase< T >
{
public:
	CSmartPtr() : CRefHolderBase< T >( nullptr ) {}
	CSmartPtr( T *pObj ) : CRefHolderBase< T >( pObj )
	{
		if ( pObj )
			pObj->AddRef();
	}
	CSmartPtr( const CSmartPtr &other ) : CSmartPtr( other.m_pObj ) {}
	~CSmartPtr() { SafeRelease(); }

	CSmartPtr &operator=( T *pObj )
	{
		// The new reference first: assigning the object this holder already has must not free it.
		if ( pObj )
			pObj->AddRef();
		SafeRelease();
		Assert( m_pObj == NULL );
		m_pObj = pObj;
		return *this;
	}
	CSmartPtr &operator=( const CSmartPtr &other ) { return *this = other.m_pObj; }

	void SafeRelease() { this->ReleaseHeld(); }

private:
	using CRefHolderBase< T >::m_pObj;
};

// Takes over the one reference its object came with (a new object's, or a factory's answer) and
// releases it when destroyed or reset. Moves hand the reference on; copies are not allowed.
template < class T >
class CAutoRelease : public CRefHolderBase< T >
{
public:
	CAutoRelease() : CRefHolderBase< T >( nullptr ) {}
	explicit CAutoRelease( T *pObj ) : CRefHolderBase< T >( pObj ) {}
	CAutoRelease( CAutoRelease &&other ) noexcept : CRefHolderBase< T >( other.Detach() ) {}
	CAutoRelease &operator=( CAutoRelease &&other ) noexcept
	{
		if ( this != &other )
		{
			T *pObj = other.Detach();
			Reset();
			m_pObj = pObj;
		}
		return *this;
	}
	~CAutoRelease() { Reset(); }
	CAutoRelease( const CAutoRelease & ) = delete;
	CAutoRelease &operator=( const CAutoRelease & ) = delete;

	// Takes over pObj's reference; a holder that still holds one reports it and releases the old one.
	void Set( T *pObj )
	{
		Assert( m_pObj == NULL );
		Reset();
		m_pObj = pObj;
	}
	void Reset() { this->ReleaseHeld(); }
	T *Detach() { return this->DetachHeld(); }

private:
	using CRefHolderBase< T >::m_pObj;
};
