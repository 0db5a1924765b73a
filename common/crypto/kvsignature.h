// Signatures of KeyValues trees, stored after the signed node R among its peers: a peer section
// "kvsign2" (Ed25519 over a typed canonical serialisation) or "kvsignatures" (RSA) holds a string
// key named after R whose value is the signature in hexadecimal. Only R's last peer and, when that
// is a signature section, the one before it are looked at. Serialisation covers R and its sub-keys,
// with names folded to lower case, so the signature keys never sign themselves.
//
// "kvsignatures" (RSA-1024 at most, PKCS#1 v1.5 over SHA-1, and a serialisation without type bytes
// or counts, so different trees can serialise alike) exists for the format only: a trust decision
// rests on "kvsign2" alone.
//
// A tree belongs to one thread: serialising rewrites number nodes as strings (KeyValues::GetString).
#pragma once

class CECSigningPublicKey;
class CEC25519PrivateKeyBase;
class CRSAPublicKey;
class CRSAPrivateKey;
class CUtlBuffer;
class CUtlString;
class KeyValues;

// pstrSignature (may be null) receives the signature text as found, also when the check then fails.
bool BVerifyKeyValuesSignature2( KeyValues *pKV, CECSigningPublicKey *pPublicKey, CUtlString *pstrSignature );
bool BVerifyKeyValuesSignature( KeyValues *pKV, CRSAPublicKey *pPublicKey );
// Adds or replaces an RSA signature when pRSAKey is given and an Ed25519 one when pSigningKey is.
// A failed RSA signature leaves the tree as it found it.
bool BSignKeyValues( KeyValues *pKV, CRSAPrivateKey *pRSAKey, CEC25519PrivateKeyBase *pSigningKey );
bool BKeyValuesHasSignature( KeyValues *pKV );
bool BGetKeyValuesSignature2Text( KeyValues *pKV, CUtlString *pstrSignature );

// The peer section pchName holding pKV's signatures, or null; with bCreate a missing one is made
// (before a trailing "kvsignatures", so that stays last).
KeyValues *FindKeyValuesSignatureKey( KeyValues *pKV, const char *pchName, bool bCreate );
void SerializeKeyValuesForSignature2( KeyValues *pKV, CUtlBuffer &buf );
void SerializeKeyValuesForRSASignature( KeyValues *pKV, CUtlBuffer &buf );
