// Test helper: a replacement that takes the owner and bits of another user's set-id file (a move's
// source, or the old file an overwrite or a decompression replaces), run by users that may not give a
// file that owner: nobody, with and without the file's group among its own, and root without
// CAP_CHOWN; and by plain root, which may. A set-id bit may travel only with the owner or group it
// belongs to. Each case runs in a forked child, over two private tmpfs mounts any user may write
// (privatetmpfs.h), so it needs root; a case that cannot run gives its reason instead.
#pragma once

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

// Who makes the replacement.
enum class ESetIdReplacer
{
	Nobody,
	NobodyInTheFilesGroup,
	RootWithoutChown,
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
	{ "nobody, neither owner nor group", ESetIdReplacer::Nobody, 1000, 1000, 06777, false, false, 0777 },
	{ "nobody in the file's group", ESetIdReplacer::NobodyInTheFilesGroup, 1000, 1000, 06775, false, true, 02775 },
	{ "root without CAP_CHOWN, a set-user-id program", ESetIdReplacer::RootWithoutChown, 1000, 1000, 04755, false, false, 0755 },
	{ "root without CAP_CHOWN, a set-id program of root's group", ESetIdReplacer::RootWithoutChown, 1000, 0, 06755, false, true, 02755 },
	{ "root", ESetIdReplacer::Root, 1000, 1000, 06755, true, true, 06755 },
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

// Makes this process (a forked child of root) the case's replacer; empty once it is, else why not.
inline std::string BecomeSetIdReplacer( const SetIdCase_t &c )
{
	switch ( c.m_eWho )
	{
	case ESetIdReplacer::Nobody: return BBecomeNobody() ? "" : "cannot become nobody";
	case ESetIdReplacer::NobodyInTheFilesGroup: return BBecomeNobody( { c.m_gid } ) ? "" : "cannot become nobody in the file's group";
	case ESetIdReplacer::RootWithoutChown: return BDropCapability( CAP_CHOWN ) ? "" : "cannot drop CAP_CHOWN";
	case ESetIdReplacer::Root: return "";
	}
	return "no such replacer";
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

// What a replacement that succeeded reports for the case (see RunSetIdCases).
inline std::string ExpectedSetIdOutcome( const SetIdCase_t &c )
{
	const bool bNobody = c.m_eWho == ESetIdReplacer::Nobody || c.m_eWho == ESetIdReplacer::NobodyInTheFilesGroup;
	char sz[ 96 ];
	snprintf( sz, sizeof( sz ), "true, %u:%u 0%o, the new bytes", unsigned( c.m_bGetsTheOwner ? c.m_uid : bNobody ? NobodyUid() : 0 ),
			  unsigned( c.m_bGetsTheGroup ? c.m_gid : bNobody ? NobodyGid() : 0 ), unsigned( c.m_nExpectedMode ) );
	return sz;
}

// One way of replacing: fnLayOut( the case, dir a, dir b ) makes the files as root (the case's file
// with BMakeSetIdFile) and answers the path the replacement makes; fnReplace( a, b ) then replaces, as the
// case's replacer, and answers its result.
struct SetIdReplacement_t
{
	std::function< std::string( const SetIdCase_t &, const std::string &, const std::string & ) > m_fnLayOut;
	std::function< bool( const std::string &, const std::string & ) > m_fnReplace;
	std::string m_strNewBytes; // what the replaced file must hold afterwards
};

// Writes the bytes to strPath and gives it the case's owner and bits; false when that fails.
inline bool BMakeSetIdFile( const std::string &strPath, const std::string &strBytes, const SetIdCase_t &c )
{
	WriteText( strPath, strBytes );
	return chown( strPath.c_str(), c.m_uid, c.m_gid ) == 0 && chmod( strPath.c_str(), c.m_nMode ) == 0;
}

// Runs every case of k_rgSetIdCases the way replaces, each in a forked child, and expects the new file
// to have the owner, group and bits the case names. The cases that could not run go into skipped, for
// the caller to skip with after the rest ran.
inline void RunSetIdCases( const char *pszWay, const SetIdReplacement_t &way, CSkippedCases &skipped )
{
	for ( const SetIdCase_t &c : k_rgSetIdCases )
	{
		SCOPED_TRACE( std::string( pszWay ) + ", " + c.m_pszName );
		CScratchDir scratch;
		if ( !scratch.IsValid() )
		{
			ADD_FAILURE() << "no scratch directory";
			continue;
		}
		const std::string strA = scratch.Path( "a" ), strB = scratch.Path( "b" );
		const std::string strReport = ReportFromChild( [ & ]() -> std::string {
			if ( geteuid() != 0 )
				return "skip: needs root to make another user's file and become its replacer";
			if ( chmod( scratch.Dir().c_str(), 0755 ) != 0 || mkdir( strA.c_str(), 0755 ) != 0 || mkdir( strB.c_str(), 0755 ) != 0 )
				return "the directories cannot be made";
			for ( const std::string &strDir : { strA, strB } )
			{
				const std::string strWhy = MountPrivateTmpfs( strDir, "size=4m,mode=0777" );
				if ( !strWhy.empty() )
					return "skip: " + strWhy;
			}
			const std::string strNew = way.m_fnLayOut( c, strA, strB );
			if ( strNew.empty() )
				return "the files cannot be laid out";
			const std::string strWhy = BecomeSetIdReplacer( c );
			if ( !strWhy.empty() )
				return "skip: " + strWhy;
			const bool bAnswer = way.m_fnReplace( strA, strB );
			return std::string( bAnswer ? "true, " : "false, " ) + OwnerAndModeOf( strNew ) + ", " +
				   ( ReadText( strNew ) == way.m_strNewBytes ? "the new bytes" : "other bytes" );
		} );
		if ( !skipped.BAddIfSkipped( std::string( pszWay ) + ", " + c.m_pszName, strReport ) )
		{
			EXPECT_EQ( ExpectedSetIdOutcome( c ), strReport );
		}
	}
}
