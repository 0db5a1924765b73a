// Test helpers of the crypto folder: hex text, reference programs (/usr/bin/python3, openssl) run
// on scratch files, and an allocator that checks every crypto block is wiped before it is freed.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

#include "common/crypto/crypto.h"
#include "common/crypto/cryptokeys.h"
#include "common/crypto/cryptomemory.h"
#include "raro1/testsupport/commandoutput.h"
#include "raro1/testsupport/filetext.h"
#include "zuza0/memalloc.h"

inline std::string BytesToHex( const void *pData, size_t cub )
{
	static const char k_rgchHex[] = "0123456789abcdef";
	std::string str;
	const uint8_t *pub = static_cast< const uint8_t * >( pData );
	for ( size_t i = 0; i < cub; ++i )
	{
		str += k_rgchHex[ pub[ i ] >> 4 ];
		str += k_rgchHex[ pub[ i ] & 15 ];
	}
	return str;
}

inline std::string BytesToHex( const std::vector< uint8_t > &vec )
{
	return BytesToHex( vec.data(), vec.size() );
}

inline std::vector< uint8_t > HexToBytes( const std::string &strHex )
{
	std::vector< uint8_t > vec;
	for ( size_t i = 0; i + 1 < strHex.size(); i += 2 )
		vec.push_back( uint8_t( std::stoi( strHex.substr( i, 2 ), nullptr, 16 ) ) );
	return vec;
}

// A deterministic byte pattern for test inputs.
inline std::vector< uint8_t > PatternBytes( size_t cub, uint32_t unSeed )
{
	std::vector< uint8_t > vec( cub );
	uint32_t x = unSeed * 2654435761u + 1;
	for ( uint8_t &ub : vec )
	{
		x ^= x << 13;
		x ^= x >> 17;
		x ^= x << 5;
		ub = uint8_t( x );
	}
	return vec;
}

inline void WriteBinaryFile( const std::string &strPath, const void *pData, size_t cub )
{
	WriteText( strPath, std::string( static_cast< const char * >( pData ), cub ) );
}

inline std::vector< uint8_t > ReadBinaryFile( const std::string &strPath )
{
	const std::string strBytes = ReadText( strPath );
	return std::vector< uint8_t >( strBytes.begin(), strBytes.end() );
}

inline std::string Trimmed( std::string str )
{
	while ( !str.empty() && ( str.back() == '\n' || str.back() == '\r' || str.back() == ' ' ) )
		str.pop_back();
	return str;
}

// The Ed25519 key of RFC 8032, TEST 1: its seed (the private key) and its public key.
inline constexpr char k_szSeedHex[] = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
inline constexpr char k_szPublicHex[] = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

// Serves every block from the global allocator and checks, at each free, that the block reads as
// zeros. Blocks it allocated itself get their exact size back from GetSize and a guard after their
// end, so a copy past a block's size shows up too. Install with CCryptoAllocCheck.
class CWipeCheckingAlloc final : public IMemAlloc
{
public:
	int Frees() const { std::lock_guard< std::mutex > lock( m_mutex ); return m_cFrees; }
	int UnwipedFrees() const { std::lock_guard< std::mutex > lock( m_mutex ); return m_cUnwipedFrees; }
	int BrokenGuards() const { std::lock_guard< std::mutex > lock( m_mutex ); return m_cBrokenGuards; }
	int Allocs() const { std::lock_guard< std::mutex > lock( m_mutex ); return m_cAllocs; }
	size_t LastAllocSize() const { std::lock_guard< std::mutex > lock( m_mutex ); return m_cubLastAlloc; }

	bool IsDebugHeap() override { return false; }
	void *Alloc( size_t nSize ) override { return Alloc( nSize, __FILE__, __LINE__ ); }
	void *Realloc( void *pMem, size_t nSize ) override { return Realloc( pMem, nSize, __FILE__, __LINE__ ); }
	void Free( void *pMem ) override { Free( pMem, __FILE__, __LINE__ ); }
	void *Alloc( size_t nSize, const char *pFileName, int nLine, int = 0, bool = false ) override
	{
		uint8_t *pub = static_cast< uint8_t * >( Inner()->Alloc( nSize + k_cubGuard, pFileName, nLine ) );
		memset( pub + nSize, k_ubGuard, k_cubGuard );
		std::lock_guard< std::mutex > lock( m_mutex );
		m_mapSizes[ pub ] = nSize;
		++m_cAllocs;
		m_cubLastAlloc = nSize;
		return pub;
	}
	void *Realloc( void *pMem, size_t nSize, const char *pFileName, int nLine, bool = false ) override
	{
		void *pNew = nSize ? Alloc( nSize, pFileName, nLine ) : nullptr;
		if ( pMem )
		{
			const size_t cubOld = GetSize( pMem );
			if ( pNew )
				memcpy( pNew, pMem, cubOld < nSize ? cubOld : nSize );
			CryptoWipe( pMem, cubOld );
			Free( pMem, pFileName, nLine );
		}
		return pNew;
	}
	void Free( void *pMem, const char *pFileName, int nLine ) override
	{
		if ( !pMem )
			return;
		const uint8_t *pub = static_cast< const uint8_t * >( pMem );
		std::unique_lock< std::mutex > lock( m_mutex );
		auto it = m_mapSizes.find( pMem );
		const bool bOurs = it != m_mapSizes.end();
		const size_t cub = bOurs ? it->second : Inner()->GetSize( pMem );
		bool bWiped = true;
		for ( size_t i = 0; i < cub; ++i )
			bWiped &= pub[ i ] == 0;
		bool bGuardIntact = true;
		for ( size_t i = 0; bOurs && i < k_cubGuard; ++i )
			bGuardIntact &= pub[ cub + i ] == k_ubGuard;
		++m_cFrees;
		m_cUnwipedFrees += !bWiped;
		m_cBrokenGuards += !bGuardIntact;
		if ( bOurs )
			m_mapSizes.erase( it );
		lock.unlock();
		Inner()->Free( pMem, pFileName, nLine );
	}
	size_t GetSize( void *pMem ) override
	{
		std::lock_guard< std::mutex > lock( m_mutex );
		auto it = m_mapSizes.find( pMem );
		return it != m_mapSizes.end() ? it->second : Inner()->GetSize( pMem );
	}
	int64_t GetBlocksAllocated() override { return Inner()->GetBlocksAllocated(); }
	int64_t GetLogicalBytesAllocated() override { return Inner()->GetLogicalBytesAllocated(); }
	void *AllocOrNull( size_t nSize ) override { return Alloc( nSize ); }
	void DumpTrackedAllocs( int, int, int ) override {}
	void SetStackTracking( int, int, int, bool ) override {}
	void ResetStackTracking() override {}
	void DumpMemTrackingStats( int64_t, int, int, bool ) override {}

private:
	static IMemAlloc *Inner() { return g_pMemAllocKestrel(); }
	static constexpr size_t k_cubGuard = 16;
	static constexpr uint8_t k_ubGuard = 0xa5;

	mutable std::mutex m_mutex;
	std::map< const void *, size_t > m_mapSizes;
	int m_cAllocs = 0;
	int m_cFrees = 0;
	int m_cUnwipedFrees = 0;
	int m_cBrokenGuards = 0;
	size_t m_cubLastAlloc = 0;
};

// Routes the crypto allocator through a CWipeCheckingAlloc for its lifetime.
class CCryptoAllocCheck
{
public:
	CCryptoAllocCheck() { SetCryptoMemAllocForTesting( &m_alloc ); }
	~CCryptoAllocCheck() { SetCryptoMemAllocForTesting( nullptr ); }
	CCryptoAllocCheck( const CCryptoAllocCheck & ) = delete;
	CCryptoAllocCheck &operator=( const CCryptoAllocCheck & ) = delete;
	CWipeCheckingAlloc &Alloc() { return m_alloc; }

private:
	CWipeCheckingAlloc m_alloc;
};

// A scratch file path under $TMPDIR that is removed when the helper goes away.
class CScratchFile
{
public:
	explicit CScratchFile( const char *pchSuffix = "" )
	{
		const char *pszTmp = getenv( "TMPDIR" );
		std::string strTemplate = std::string( pszTmp && *pszTmp ? pszTmp : "/tmp" ) + "/kestrel-crypto-XXXXXX" + pchSuffix;
		const int fd = mkstemps( strTemplate.data(), int( strlen( pchSuffix ) ) );
		if ( fd >= 0 )
		{
			close( fd );
			m_strPath = strTemplate;
		}
	}
	~CScratchFile()
	{
		if ( !m_strPath.empty() )
			unlink( m_strPath.c_str() );
	}
	CScratchFile( const CScratchFile & ) = delete;
	CScratchFile &operator=( const CScratchFile & ) = delete;
	const std::string &Path() const { return m_strPath; }

private:
	std::string m_strPath;
};

// Runs a python3 script (Debian's interpreter) with arguments; its standard output.
inline std::string RunPython( const std::string &strScript, const std::string &strArgs = "", int *pnStatus = nullptr )
{
	CScratchFile script( ".py" );
	WriteBinaryFile( script.Path(), strScript.data(), strScript.size() );
	return RunCommand( "/usr/bin/python3 " + script.Path() + " " + strArgs, pnStatus );
}

// One RSA key pair of each size per test process (generating one takes a while).
struct TestRSAKeyPair
{
	CRSAPublicKey publicKey;
	CRSAPrivateKey privateKey;
};

template < uint32_t cBits >
inline TestRSAKeyPair &TestRSAKeyPairOfBits()
{
	static TestRSAKeyPair *s_pKeys = [] {
		TestRSAKeyPair *pKeys = new TestRSAKeyPair;
		CCrypto::RSAGenerateKeys( cBits, &pKeys->publicKey, &pKeys->privateKey );
		return pKeys;
	}();
	return *s_pKeys;
}

inline TestRSAKeyPair &TestRSAKeyPair1024()
{
	return TestRSAKeyPairOfBits< 1024 >();
}
