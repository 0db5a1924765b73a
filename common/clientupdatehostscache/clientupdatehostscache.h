// The signed hosts list that other software leaves in the current directory (the install directory)
// as "update_hosts_cached%s.qdf": loading it, checking its "Hosts" section against the universe's
// hosts-list key (the caller supplies the key; nothing here holds one), and handing out the hosts of a
// realm in a weighted random order. Files over 16 MiB are refused unread. The writing side exists for
// the software that produces the file. One thread at a time.
#pragma once

#include <cstdint>

#include "common/clientupdatehostscache/clientdownloadhost.h"
#include "common/enum_names/enum_names.h"
#include "raro1/utlstring.h"
#include "raro1/utlvector.h"

class KeyValues;

class CClientUpdateHostsCache
{
public:
	// The largest cache file that is read.
	static constexpr uint64_t k_cubMaxHostsFile = 16u * 1024 * 1024;

	// pchHostsPublicKey: the universe's Ed25519 hosts-list key as 64 hexadecimal characters; an empty or
	// malformed key verifies nothing.
	CClientUpdateHostsCache( EUniverse eUniverse, const char *pchHostsPublicKey );
	~CClientUpdateHostsCache();
	CClientUpdateHostsCache( const CClientUpdateHostsCache & ) = delete;
	CClientUpdateHostsCache &operator=( const CClientUpdateHostsCache & ) = delete;

	// "update_hosts_cached.qdf" for the Public universe, else "update_hosts_cached_<name>.qdf".
	static CUtlString GetHostsCacheFileName( EUniverse eUniverse );

	// Reads, parses and checks the universe's file in the current directory; *pErr says why not.
	bool BLoadFromFile( CUtlString *pErr );
	// Checks the loaded tree: its sections and the "Hosts" signature; notes whether it has expired.
	bool BParseDownloadHostsFile( CUtlString *pErr );
	// Appends the hosts of the realm (and, for a realm other than kestrelglobal, then kestrelglobal's
	// with realm 1) that serve this machine's country, in weighted random order. True when any was
	// appended.
	bool BGetHostsForRealm( EKestrelRealm eRealm, CUtlVector< ClientDownloadHost_t > *pHosts );
	bool BAddWeightedHosts( KeyValues *pRealm, const CUtlString &countryCode, EKestrelRealm eRealm,
		CUtlVector< ClientDownloadHost_t > *pHosts );

	// Writing side: the server's answer (top-level "Hosts" and its "kvsign2") becomes the "ServerList".
	bool BLoadFromString( const char *pchText, CUtlString *pErr );
	void SetValidUntil( uint64_t ulValidUntil );
	void SetIPCountryCode( const char *pchCode );
	bool BSaveToFile();

	const char *GetFileName() const { return m_strFileName.Get(); }
	const char *GetHostsSignature() const { return m_strHostsSignature.Get(); }
	bool BIsValid() const { return m_bValid; }
	bool BIsExpired() const { return m_bExpired; }

private:
	KeyValues *GetKV();

	CUtlString m_strFileName;
	KeyValues *m_pKV = nullptr;
	CUtlString m_strHostsSignature;
	EUniverse m_eUniverse;
	bool m_bValid = false;
	bool m_bExpired = false;
	CUtlString m_strHostsPublicKey;
};
