// Test helper: replacements of uid 1000's files, set-id ones among them, made by callers that may or
// may not give a file that owner, group or those bits: plain root, root without CAP_CHOWN, CAP_FOWNER
// or CAP_FSETID, nobody, and nobody in the file's group. A set-id bit may travel only with the owner
// or group it belongs to; an answer of true always carries the permission bits asked, and an answer
// of false leaves the destination and the source as they were. Each case runs in a forked child, over
// two private tmpfs mounts any user may write (privatetmpfs.h), so it needs root; a case that cannot
// run gives its reason instead.
#pragma once

#include <grp.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "raro1/testsupport/filetext.h"
#include "raro1/testsupport/forkedchild.h"
#include "raro1/testsupport/privatetmpfs.h"
#include "raro1/testsupport/scratchdir.h"
#include "raro1/testsupport/skippedcases.h"

// Who makes the replacement. Root is in no group but its own; nobody's own group is nogroup.
enum class ESetIdReplacer
{
	Nobody,
	NobodyInTheFilesGroup,
	RootWithoutChown,  // may give no file away, nor a group not its own
	RootWithoutFowner, // may give the file away, but then change its bits no more
	RootWithoutFsetid, // the kernel drops a set-group-id bit it gives on a group not its own
	Root,
};

struct SetIdCase_t
{
	const char *m_pszName;
	ESetIdReplacer m_eWho;
	// The file whose owner and bits the replacement takes; uid 1000 is never the replacer.
	uid_t m_uid;
	gid_t m_gid;
	mode_t m_nMode;
	// What the new file gets: the file's owner (else the replacer's), its group (else the replacer's), these bits.
	bool m_bGetsTheOwner;
	bool m_bGetsTheGroup;
	mode_t m_nExpectedMode;
};

inline constexpr SetIdCase_t k_rgSetIdCases[] = {
	// Root gives the owner, the group and every bit.
	{ "root, 0755", ESetIdReplacer::Root, 1000, 1000, 0755, true, true, 0755 },
	{ "root, 04755", ESetIdReplacer::Root, 1000, 1000, 04755, true, true, 04755 },
	{ "root, 06775", ESetIdReplacer::Root, 1000, 1000, 06775, true, true, 06775 },
	{ "root, 06755", ESetIdReplacer::Root, 1000, 1000, 06755, true, true, 06755 },
	// The file stays root's, in root's group: no set-id bit is its own, unless the group was root's.
	{ "root without CAP_CHOWN, 0755", ESetIdReplacer::RootWithoutChown, 1000, 1000, 0755, false, false, 0755 },
	{ "root without CAP_CHOWN, 04755", ESetIdReplacer::RootWithoutChown, 1000, 1000, 04755, false, false, 0755 },
	{ "root without CAP_CHOWN, 06775", ESetIdReplacer::RootWithoutChown, 1000, 1000, 06775, false, false, 0775 },
	{ "root without CAP_CHOWN, 06755 of root's group", ESetIdReplacer::RootWithoutChown, 1000, 0, 06755, false, true, 02755 },
	// The file is given away; the set-id bits cannot follow, the permission bits went first.
	{ "root without CAP_FOWNER, 0755", ESetIdReplacer::RootWithoutFowner, 1000, 1000, 0755, true, true, 0755 },
	{ "root without CAP_FOWNER, 04755", ESetIdReplacer::RootWithoutFowner, 1000, 1000, 04755, true, true, 0755 },
	{ "root without CAP_FOWNER, 06775", ESetIdReplacer::RootWithoutFowner, 1000, 1000, 06775, true, true, 0775 },
	// The set-user-id bit follows its owner; the kernel drops the set-group-id bit on group 1000.
	{ "root without CAP_FSETID, 0755", ESetIdReplacer::RootWithoutFsetid, 1000, 1000, 0755, true, true, 0755 },
	{ "root without CAP_FSETID, 04755", ESetIdReplacer::RootWithoutFsetid, 1000, 1000, 04755, true, true, 04755 },
	{ "root without CAP_FSETID, 06775", ESetIdReplacer::RootWithoutFsetid, 1000, 1000, 06775, true, true, 04775 },
	// Nobody keeps the file, in nogroup: no set-id bit is its own.
	{ "nobody, 0755", ESetIdReplacer::Nobody, 1000, 1000, 0755, false, false, 0755 },
	{ "nobody, 04755", ESetIdReplacer::Nobody, 1000, 1000, 04755, false, false, 0755 },
	{ "nobody, 06775", ESetIdReplacer::Nobody, 1000, 1000, 06775, false, false, 0775 },
	{ "nobody, 06777", ESetIdReplacer::Nobody, 1000, 1000, 06777, false, false, 0777 },
	// Nobody gives the file the group it is in, and the set-group-id bit with it.
	{ "nobody in the file's group, 0755", ESetIdReplacer::NobodyInTheFilesGroup, 1000, 1000, 0755, false, true, 0755 },
	{ "nobody in the file's group, 04755", ESetIdReplacer::NobodyInTheFilesGroup, 1000, 1000, 04755, false, true, 0755 },
	{ "nobody in the file's group, 06775", ESetIdReplacer::NobodyInTheFilesGroup, 1000, 1000, 06775, false, true, 02775 },
};

// Takes the capability out of this process's effective, permitted and inheritable sets, through the
// raw system calls; false unless it is gone.
inline bool BDropCapability( unsigned nCap )
{
	__user_cap_header_struct header = { _LINUX_CAPABILITY_VERSION_3, 0 };
	__user_cap_data_struct data[ _LINUX_CAPABILITY_U32S_3 ] = {};
	const __u32 bit = 1u << ( nCap % 32 );
	if ( syscall( SYS_capget, &header, data ) != 0 )
		return false;
	data[ nCap / 32 ].effective &= ~bit;
	data[ nCap / 32 ].permitted &= ~bit;
	data[ nCap / 32 ].inheritable &= ~bit;
	if ( syscall( SYS_capset, &header, data ) != 0 || syscall( SYS_capget, &header, data ) != 0 )
		return false;
	return !( data[ nCap / 32 ].effective & bit ) && !( data[ nCap / 32 ].permitted & bit );
}

inline bool BIsNobody( ESetIdReplacer eWho )
{
	return eWho == ESetIdReplacer::Nobody || eWho == ESetIdReplacer::NobodyInTheFilesGroup;
}

// Makes this process (a forked child of root) the case's replacer; empty once it is, else why not.
inline std::string BecomeSetIdReplacer( const SetIdCase_t &c )
{
	if ( BIsNobody( c.m_eWho ) )
	{
		if ( c.m_eWho == ESetIdReplacer::Nobody )
			return BBecomeNobody() ? "" : "cannot become nobody";
		return BBecomeNobody( { c.m_gid } ) ? "" : "cannot become nobody in the file's group";
	}
	if ( setgroups( 0, nullptr ) != 0 )
		return "cannot leave root's supplementary groups";
	switch ( c.m_eWho )
	{
	case ESetIdReplacer::RootWithoutChown: return BDropCapability( CAP_CHOWN ) ? "" : "cannot drop CAP_CHOWN";
	case ESetIdReplacer::RootWithoutFowner: return BDropCapability( CAP_FOWNER ) ? "" : "cannot drop CAP_FOWNER";
	case ESetIdReplacer::RootWithoutFsetid: return BDropCapability( CAP_FSETID ) ? "" : "cannot drop CAP_FSETID";
	default: return "";
	}
}

// Whether the case's replacer may open the case's file for writing: root through CAP_DAC_OVERRIDE,
// nobody through the bits for others, or for the group it shares with the file.
inline bool BSetIdReplacerMayWrite( const SetIdCase_t &c )
{
	switch ( c.m_eWho )
	{
	case ESetIdReplacer::Nobody: return ( c.m_nMode & S_IWOTH ) != 0;
	case ESetIdReplacer::NobodyInTheFilesGroup: return ( c.m_nMode & S_IWGRP ) != 0;
	default: return true;
	}
}

// "uid:gid mode" of the entry, the mode in octal; "missing" when there is none.
inline std::string OwnerAndModeOf( const std::string &strPath )
{
	struct stat st;
	if ( lstat( strPath.c_str(), &st ) != 0 )
		return "missing";
	char sz[ 64 ];
	snprintf( sz, sizeof( sz ), "%u:%u 0%o", unsigned( st.st_uid ), unsigned( st.st_gid ), unsigned( st.st_mode & 07777 ) );
	return sz;
}

// How a way of replacing treats the case's file.
enum class ESetIdWay
{
	Move,            // takes the source's owner and bits (the case's file), and removes the source
	CopyOver,        // takes the old file's, which it must first open for writing, as cp does
	ReplaceOld,      // takes the old file's, whoever may write its directory
	ExtractWithMode, // gives exactly the case's bits & 0755, owned as a new file of the replacer's
};

// What the case's replacement reports (see RunSetIdCases), from the rules above.
inline std::string ExpectedSetIdOutcome( const SetIdCase_t &c, ESetIdWay eWay )
{
	if ( eWay == ESetIdWay::CopyOver && !BSetIdReplacerMayWrite( c ) )
		return "false, the destination as it was, the source as it was";
	const bool bNobody = BIsNobody( c.m_eWho );
	const uid_t uidReplacer = bNobody ? NobodyUid() : 0;
	const gid_t gidReplacer = bNobody ? NobodyGid() : 0;
	const bool bExtract = eWay == ESetIdWay::ExtractWithMode;
	char sz[ 128 ];
	snprintf( sz, sizeof( sz ), "true, %u:%u 0%o, the new bytes, the source %s",
			  unsigned( c.m_bGetsTheOwner && !bExtract ? c.m_uid : uidReplacer ),
			  unsigned( c.m_bGetsTheGroup && !bExtract ? c.m_gid : gidReplacer ),
			  unsigned( bExtract ? c.m_nMode & 0755 : c.m_nExpectedMode ), eWay == ESetIdWay::Move ? "gone" : "as it was" );
	return sz;
}

// The files of one case: what the replacement reads, and what it makes or replaces.
struct SetIdPaths_t
{
	std::string m_strSource;
	std::string m_strDestination;
};

// One way of replacing: fnLayOut( the case, dir a, dir b ) makes the files as root (the case's file
// with BMakeSetIdFile) and answers their paths (no destination when that failed); fnReplace( the
// case, a, b ) then replaces, as the case's replacer, and answers its result.
struct SetIdReplacement_t
{
	std::function< SetIdPaths_t( const SetIdCase_t &, const std::string &, const std::string & ) > m_fnLayOut;
	std::function< bool( const SetIdCase_t &, const std::string &, const std::string & ) > m_fnReplace;
	std::string m_strNewBytes; // what the replaced file must hold afterwards
	ESetIdWay m_eWay;
};

// Writes the bytes to strPath and gives it the case's owner and bits; false when that fails.
inline bool BMakeSetIdFile( const std::string &strPath, const std::string &strBytes, const SetIdCase_t &c )
{
	WriteText( strPath, strBytes );
	return chown( strPath.c_str(), c.m_uid, c.m_gid ) == 0 && chmod( strPath.c_str(), c.m_nMode ) == 0;
}

// The entry's owner, bits and bytes, to tell whether it is as it was.
inline std::string SetIdEntryState( const std::string &strPath )
{
	return OwnerAndModeOf( strPath ) + "\n" + ReadText( strPath );
}

// Replaces as the case's replacer, in the child that laid the files out, and reports what became of
// the destination and the source.
inline std::string ReplaceAsSetIdReplacer( const SetIdCase_t &c, const SetIdReplacement_t &way, const std::string &strA,
										   const std::string &strB, const SetIdPaths_t &paths )
{
	const std::string strSourceBefore = SetIdEntryState( paths.m_strSource );
	const std::string strDestinationBefore = SetIdEntryState( paths.m_strDestination );
	const int cEntriesBefore = CountEntries( strB );
	const std::string strWhy = BecomeSetIdReplacer( c );
	if ( !strWhy.empty() )
		return "skip: " + strWhy;
	const bool bAnswer = way.m_fnReplace( c, strA, strB );
	const bool bSourceAsItWas = SetIdEntryState( paths.m_strSource ) == strSourceBefore;
	const std::string strSource = bSourceAsItWas ? "as it was" : Exists( paths.m_strSource ) ? "changed" : "gone";
	std::string strReport;
	if ( bAnswer )
	{
		const bool bNewBytes = ReadText( paths.m_strDestination ) == way.m_strNewBytes;
		strReport = "true, " + OwnerAndModeOf( paths.m_strDestination ) + ( bNewBytes ? ", the new bytes" : ", other bytes" );
	}
	else
	{
		const bool bDestinationAsItWas = SetIdEntryState( paths.m_strDestination ) == strDestinationBefore;
		strReport = "false, the destination " + ( bDestinationAsItWas ? "as it was" : "changed to " + OwnerAndModeOf( paths.m_strDestination ) );
	}
	strReport += ", the source " + strSource;
	// Nothing else is left beside the destination, a temporary least of all.
	const int cEntriesWanted = cEntriesBefore + ( bAnswer && way.m_eWay == ESetIdWay::Move ? 1 : 0 );
	if ( CountEntries( strB ) != cEntriesWanted )
		strReport += ", and beside it: " + PathsBelow( strB );
	return strReport;
}

// Runs fnCase( dir a, dir b ) in a forked child over two private tmpfs mounts any user may write, in a
// scratch folder every user may search, and answers its report: "skip: " and why when it cannot run
// (pszWhyRoot when it is not root). An empty answer means no scratch folder could be made.
template < typename Fn >
std::string ReportOverTwoOpenTmpfs( const char *pszWhyRoot, Fn fnCase )
{
	CScratchDir scratch;
	if ( !scratch.IsValid() )
		return "";
	const std::string strA = scratch.Path( "a" ), strB = scratch.Path( "b" );
	return ReportFromChild( [ & ]() -> std::string {
		if ( geteuid() != 0 )
			return std::string( "skip: " ) + pszWhyRoot;
		if ( chmod( scratch.Dir().c_str(), 0755 ) != 0 )
			return "the directories cannot be made";
		if ( const std::string strWhy = MakeTwoPrivateTmpfs( strA, strB, "size=4m,mode=0777" ); !strWhy.empty() )
			return strWhy;
		return fnCase( strA, strB );
	} );
}

// Runs every case of k_rgSetIdCases the way replaces, each in a forked child, and expects what
// ExpectedSetIdOutcome says. The cases that could not run go into skipped, for the caller to skip
// with after the rest ran.
inline void RunSetIdCases( const char *pszWay, const SetIdReplacement_t &way, CSkippedCases &skipped )
{
	for ( const SetIdCase_t &c : k_rgSetIdCases )
	{
		SCOPED_TRACE( std::string( pszWay ) + ", " + c.m_pszName );
		auto replace = [ & ]( const std::string &strA, const std::string &strB ) -> std::string {
			const SetIdPaths_t paths = way.m_fnLayOut( c, strA, strB );
			if ( paths.m_strDestination.empty() )
				return "the files cannot be laid out";
			return ReplaceAsSetIdReplacer( c, way, strA, strB, paths );
		};
		const std::string strReport = ReportOverTwoOpenTmpfs( "needs root to make another user's file and become its replacer", replace );
		if ( strReport.empty() )
		{
			ADD_FAILURE() << "no scratch directory";
			continue;
		}
		if ( !skipped.BAddIfSkipped( std::string( pszWay ) + ", " + c.m_pszName, strReport ) )
		{
			EXPECT_EQ( ExpectedSetIdOutcome( c, way.m_eWay ), strReport );
		}
	}
}
