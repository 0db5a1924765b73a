// Non-cryptographic random numbers: a replaceable process-wide uniform stream (by default a
// Park-Miller minimal standard generator with a 32-entry Bays-Durham shuffle) and a Gaussian stream
// built on it. No locks: threads that share a stream interleave its draws. For secrets use
// Plat_GetRandomBytes or the cryptography layer instead.
#pragma once

#include <cstddef>
#include <cstdint>

class IUniformRandomStream
{
public:
	// Negative and positive seeds of one magnitude give one sequence; 0 gives the sequence of 1.
	virtual void SetSeed( int32_t iSeed ) = 0;
	// In [flLow, flHigh); the largest draw is 1 - FLT_EPSILON of the range, which float rounding
	// can still carry onto flHigh when flLow is far from 0.
	virtual float RandomFloat( float flLow, float flHigh ) = 0;
	// In [iLow, iHigh]; iLow when iHigh <= iLow.
	virtual int32_t RandomInt( int32_t iLow, int32_t iHigh ) = 0;
	// In 32..126.
	virtual int32_t RandomPrintableChar() = 0;
	virtual void RandomBytes( uint8_t *pubBuffer, size_t cubBuffer ) = 0;

protected:
	~IUniformRandomStream() = default;
};

class CUniformRandomStream : public IUniformRandomStream
{
public:
	// Seeded from the tick clock and the process id.
	CUniformRandomStream();
	virtual ~CUniformRandomStream() = default;

	void SetSeed( int32_t iSeed ) override;
	float RandomFloat( float flLow, float flHigh ) override;
	// A range wider than the generator's 2^31 - 2 values cannot reach all of its values, but never
	// leaves it.
	int32_t RandomInt( int32_t iLow, int32_t iHigh ) override;
	int32_t RandomPrintableChar() override;
	// Each byte is the low 8 bits of one draw.
	void RandomBytes( uint8_t *pubBuffer, size_t cubBuffer ) override;

private:
	static constexpr int k_nTableSize = 32;

	// In 1 .. 2^31 - 2.
	int32_t NextShuffledNumber();

	int32_t m_idum; // generator state; zero or negative when the table must be rebuilt
	int32_t m_iy;   // the value last taken from the table
	int32_t m_iv[ k_nTableSize ];
};

// Normal deviates by the polar method; every second value is held from the pair drawn before.
class CGaussianRandomStream
{
public:
	// Null draws from the installed stream.
	explicit CGaussianRandomStream( IUniformRandomStream *pUniformStream = nullptr );

	// Draws from this stream from now on and drops a held value.
	void AttachToStream( IUniformRandomStream *pUniformStream = nullptr );
	float RandomFloat( float flMean, float flStdDev );

private:
	IUniformRandomStream *m_pUniformStream;
	bool m_bHaveValue;
	float m_flRandomValue;
};

// The process-wide streams. Null installs the default uniform stream again.
void InstallUniformRandomStream( IUniformRandomStream *pStream );
// Seeds the installed stream; the default Gaussian stream drops a held value and returns to it.
void RandomSeed( int32_t iSeed );
float RandomFloat( float flLow, float flHigh );
int32_t RandomInt( int32_t iLow, int32_t iHigh );
int32_t RandomPrintableChar();
void RandomBytes( uint8_t *pubBuffer, size_t cubBuffer );
// Four bytes of RandomBytes in memory order.
uint32_t RandomUint32();
float RandomGaussianFloat( float flMean, float flStdDev );
