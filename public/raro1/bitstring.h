// Resizable string of bits kept in 32-bit ints, used by containers and services for per-slot flags.
// Up to 32 bits live inside the object; more take one heap block of exactly the ints needed. Bits that
// come back into range on growth read 0. Not thread-safe: the owner serialises access.
#pragma once

#include <cstdint>

#include "zuza0/dbg.h"

class CUtlBuffer;

class CVariableBitStringBase
{
public:
	CVariableBitStringBase() = default;
	// Owners call FreeStorage themselves; this only catches an owner that did not.
	~CVariableBitStringBase() { FreeStorage(); }

	CVariableBitStringBase( const CVariableBitStringBase & ) = delete;
	CVariableBitStringBase &operator=( const CVariableBitStringBase & ) = delete;

	int Size() const { return m_numBits; }

	int32_t *GetInts() { return m_numInts == 1 ? &m_iBitStringStorage : m_pInt; }
	const int32_t *GetInts() const { return m_numInts == 1 ? &m_iBitStringStorage : m_pInt; }

	// An out-of-range bit asserts and then reads as 0 (IsBitSet) or is left alone (Set).
	bool IsBitSet( int bitNum ) const
	{
		Assert( bitNum >= 0 && bitNum < this->Size() );
		const int32_t *pInts = GetInts();
		if ( bitNum < 0 || bitNum >= Size() || pInts == nullptr )
			return false;
		return ( uint32_t( pInts[ bitNum >> 5 ] ) & ( 1u << ( bitNum & 31 ) ) ) != 0;
	}

	void Set( int bitNum )
	{
		Assert( bitNum >= 0 && bitNum < this->Size() );
		int32_t *pInts = GetInts();
		if ( bitNum < 0 || bitNum >= Size() || pInts == nullptr )
			return;
		pInts[ bitNum >> 5 ] = int32_t( uint32_t( pInts[ bitNum >> 5 ] ) | ( 1u << ( bitNum & 31 ) ) );
	}

	// Keeps the bits below the smaller of the two sizes; everything above reads 0.
	void Resize( int resizeNumBits );

	// Returns the heap block, if any. The sizes stay as they were: only a Resize makes the object
	// usable again.
	void FreeStorage();

	// Reports the object and its heap block to a validation walk (any type with Push, ClaimMemory, Pop).
	template < class TValidator >
	void Validate( TValidator &validator, const char *pchName ) const
	{
		validator.Push( "CVariableBitStringBase", this, pchName );
		if ( m_numInts >= 2 && m_pInt != nullptr )
			validator.ClaimMemory( m_pInt );
		validator.Pop();
	}

	// The precondition of every operation between two bit strings.
	void ValidateOperandSize( const CVariableBitStringBase &operand ) const
	{
		Assert( Size() == operand.Size() );
	}

private:
	bool HasStorage() const { return m_numInts == 1 || m_pInt != nullptr; }
	void ReallocInts( int numInts );

	int32_t m_numBits = 0;
	int32_t m_numInts = 0;
	int32_t m_iBitStringStorage = 0;
	int32_t *m_pInt = nullptr;
};

// Spews the bits of count ints, bit 0 first, as '0'/'1' without separators, then one newline.
void PrintBitStringInts( const int32_t *pInts, int count );
// Puts/gets count ints with the buffer's int writer and reader (binary or text, as the buffer is).
void SaveBitStringInts( const int32_t *pInts, int count, CUtlBuffer &buf );
void LoadBitStringInts( int32_t *pInts, int count, CUtlBuffer &buf );
