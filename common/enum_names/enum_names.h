// Printable names of the system's enumerations: one constant table of {value, name} rows per
// enumeration and the family operations over it. Constant data without state: every operation may run
// on any thread, never allocates or locks, and returns a static text or the caller's own default.
//
// Family rules (the first row in table order wins in both directions):
//   <E>_Name( value, pchDefault = nullptr ): the name of the first row with the value (null for a
//       nameless row); no row: pchDefault when given, else a "Missing String for ..." assertion report
//       and "Unknown". Pass a default for values that come from outside data.
//   <E>_FromName( pchName ): the value of the first row whose name equals pchName ignoring ASCII case
//       (whole texts, no trimming); no row: the enumeration's fallback value, silently. pchName must
//       not be null (a null name asserts and answers the fallback).
//   <E>_IsValid( value ): whether some row has the value. A flag value with several bits has no row.
//   <E>_Count(), <E>_GetEntry( index, &pchName, &value ): the catalogued row count, and row index.
// Which of these each enumeration has is listed in enum_names_catalogue.inc.
#pragma once

#include <cstdint>

#include "raro1/platformenums.h" // EOSType, EPlatformType, EUniverse

// Enumerations whose values other code names. Every enumeration of the unit is a signed 32-bit value;
// those without enumerators here are used through their numbers and names.
enum EResult : int32_t
{
	k_EResultOK = 1,
	k_EResultFail = 2,
	k_EResultInvalidParam = 8,
	k_EResultFileNotFound = 9,
	k_EResultBusy = 10,
	k_EResultAccessDenied = 15,
	k_EResultTimeout = 16,
	k_EResultNotLoggedOn = 21,
	k_EResultEncryptionFailure = 23,
	k_EResultLimitExceeded = 25,
	k_EResultConnectFailed = 35,
	k_EResultIOFailure = 37,
	k_EResultRemoteDisconnect = 38,
	k_EResultCancelled = 52,
	k_EResultDataCorruption = 53,
	k_EResultNotSupported = 128,
};

enum EKestrelRealm : int32_t
{
	k_EKestrelRealmUnknown = 0,
};

enum EHTTPMethod : int32_t
{
	k_EHTTPMethodInvalid = 0,
	k_EHTTPMethodGET = 1,
	k_EHTTPMethodHEAD = 2,
	k_EHTTPMethodPOST = 3,
	k_EHTTPMethodPUT = 4,
	k_EHTTPMethodDELETE = 5,
	k_EHTTPMethodOPTIONS = 6,
	k_EHTTPMethodPATCH = 7,
};

enum EHTTPStatusCode : int32_t
{
	k_EHTTPStatusCode4xxUnknown = 418, // stands for a 4xx code without a row
	k_EHTTPStatusCode5xxUnknown = 599, // stands for a 5xx code without a row
};

// There is no value 0.
enum EConnectionState : int32_t
{
	k_EConnectionStateConnecting = 1,
	k_EConnectionStateConnected = 2,
	k_EConnectionStateDisconnecting = 3, // printed "disconnected"
	k_EConnectionStateUnconnected = 4,
};

enum EConnectionMode : int32_t
{
	k_EConnectionModeClient = 1,
	k_EConnectionModeHost = 2,
};

enum EConnectionType : int32_t
{
	k_EConnectionTypeTCP = 1,
	k_EConnectionTypeUDP = 2,
	k_EConnectionTypeWebSocket = 3,
};

// A connection's quality-of-service level.
enum ENetQOSLevel : int32_t
{
	k_ENetQOSLevelNotSet = 0,
	k_ENetQOSLevelLow = 1,
	k_ENetQOSLevelMedium = 2,
	k_ENetQOSLevelHigh = 3,
};

// The interface languages (-1 None, 0 to 31); their table is in common/language.
enum ELanguage : int32_t;

#define ENUM_NAMES_DECLARE_NAME( E ) \
	enum E : int32_t; \
	const char *E##_Name( E eValue, const char *pchDefault = nullptr );
#define ENUM_NAMES_DECLARE_CONVERT( E ) \
	E E##_FromName( const char *pchName ); \
	bool E##_IsValid( E eValue );
#define ENUM_NAMES_DECLARE_ENTRIES( E ) \
	int E##_Count(); \
	bool E##_GetEntry( int nIndex, const char **ppchName, E *pValue );

#define ENUM_NAMES_NAME( E, ... ) ENUM_NAMES_DECLARE_NAME( E )
#define ENUM_NAMES_VALID( E, ... ) ENUM_NAMES_DECLARE_NAME( E ) bool E##_IsValid( E eValue );
#define ENUM_NAMES_ENTRIES( E, ... ) ENUM_NAMES_DECLARE_NAME( E ) ENUM_NAMES_DECLARE_ENTRIES( E )
#define ENUM_NAMES_CONVERT( E, ... ) ENUM_NAMES_DECLARE_NAME( E ) ENUM_NAMES_DECLARE_CONVERT( E )
#define ENUM_NAMES_CONVERT_ENTRIES( E, ... ) \
	ENUM_NAMES_DECLARE_NAME( E ) ENUM_NAMES_DECLARE_CONVERT( E ) ENUM_NAMES_DECLARE_ENTRIES( E )
#include "common/enum_names/enum_names_catalogue.inc"
#undef ENUM_NAMES_NAME
#undef ENUM_NAMES_VALID
#undef ENUM_NAMES_ENTRIES
#undef ENUM_NAMES_CONVERT
#undef ENUM_NAMES_CONVERT_ENTRIES
#undef ENUM_NAMES_DECLARE_NAME
#undef ENUM_NAMES_DECLARE_CONVERT
#undef ENUM_NAMES_DECLARE_ENTRIES

// "false" for false, "true" otherwise.
const char *Bool_Name( bool bValue );

// The family's answers for nothing at all: value 0 and the name "Unknown". Nothing calls them.
int EnumNames_NoValue();
const char *EnumNames_NoName();

// Two enumerations with coded names and no missing-name report. EHostScope: "rack" 1, "external" 2
// and 3, "all" 4, anything else "unknown"; from a name (caseless) "rack" 1, "cm", "cs" or "external"
// 3, "all" 4, else 0. ENetTransportKind: "netfilter" 1, "websockets" 2, anything else "unknown";
// from a name "netfilter" 1, "websockets", "china" or "websocket" 2, else 0.
const char *EHostScope_Name( int nValue );
int EHostScope_FromName( const char *pchName );
const char *ENetTransportKind_Name( int nValue );
int ENetTransportKind_FromName( const char *pchName );

// Between ELanguage_ISO639 codes and ELanguage values; -1 where there is no counterpart and for any
// argument outside the tables (0 to 28 codes, 0 to 31 languages).
ELanguage ELanguage_FromISO639( int nCode );
int ELanguage_ToISO639( ELanguage eLanguage );
