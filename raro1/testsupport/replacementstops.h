// Test helper: stops a replacement of uid 1000's file after each of its steps (create, group,
// permission bits, owner, set-id bits, sync) and has forked children try to open the temporary for
// reading and for writing, as four users: a member of the temporary's first group only, a member of
// the group asked, the new owner, and a user in no group. An open that succeeds at a stop must
// succeed on the finished file too: no step may grant anyone a right the finished file will not, or
// they keep a descriptor to it past the rename. Each case runs in a forked child over two private
// tmpfs mounts (privatetmpfs.h), the replacer in a child of that one, so it needs root; a case that
// cannot run gives its reason instead. The ways of replacing, and the two mounts, are those of
// setidowners.h.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "raro1/filereplace.h"
#include "raro1/testsupport/forkedchild.h"
#include "raro1/testsupport/setidowners.h"
#include "raro1/testsupport/skippedcases.h"

// Who makes the replacement.
enum class EStopReplacer
{
	Root,              // in no group but its own
	RootWithoutFowner, // may give the file away, but then change its bits no more
	RootWithoutChown,  // may give no file away, nor a group not its own
	RootWithoutFsetid, // the kernel drops a set-group-id bit it gives on a group not its own
	GroupMember,       // uid 2000, its own group 100, also in the file's group 1000
	Nobody,            // in none of the file's groups
};

struct ReplacementStopCase_t
{
	const char *m_pszName;
	EStopReplacer m_eWho;
	mode_t m_nMode;        // of uid 1000's file, 1000:1000, whose owner and bits the new file takes
	bool m_bSetGidFolder;  // the new file's folder is root:50 2755, else a plain 0777 one
	uid_t m_uidFinished;   // what the finished file has (k_idTheReplacers: nobody's own id)
	gid_t m_gidFinished;
	mode_t m_nModeFinished;
};

inline constexpr uid_t k_uidStopMember = 2000;
inline constexpr gid_t k_gidStopMemberOwn = 100;
inline constexpr gid_t k_gidStopSetGidFolder = 50;
inline constexpr unsigned k_idTheReplacers = ~0u;

inline constexpr ReplacementStopCase_t k_rgReplacementStopCases[] = {
	{ "root, 0775, set-gid folder", EStopReplacer::Root, 0775, true, 1000, 1000, 0775 },
	{ "root, 0770, set-gid folder", EStopReplacer::Root, 0770, true, 1000, 1000, 0770 },
	{ "root, 06775, set-gid folder", EStopReplacer::Root, 06775, true, 1000, 1000, 06775 },
	{ "root, 0775, plain folder", EStopReplacer::Root, 0775, false, 1000, 1000, 0775 },
	{ "root, 0770, plain folder", EStopReplacer::Root, 0770, false, 1000, 1000, 0770 },
	{ "root, 06775, plain folder", EStopReplacer::Root, 06775, false, 1000, 1000, 06775 },
	// It may give the file its group, not its owner.
	{ "a member of the asked group, 0775", EStopReplacer::GroupMember, 0775, false, k_uidStopMember, 1000, 0775 },
	{ "root without CAP_FOWNER, 06775, set-gid folder", EStopReplacer::RootWithoutFowner, 06775, true, 1000, 1000, 0775 },
	// The file keeps the temporary's group, and the bits go to that one.
	{ "root without CAP_CHOWN, 0775, set-gid folder", EStopReplacer::RootWithoutChown, 0775, true, 0, k_gidStopSetGidFolder, 0775 },
	// The set-user-id bit follows its owner; the kernel drops the set-group-id bit on group 1000.
	{ "root without CAP_FSETID, 06775, set-gid folder", EStopReplacer::RootWithoutFsetid, 06775, true, 1000, 1000, 04775 },
	// Nobody keeps the file, in its own group; the others may write it, as they may the file it replaces.
	{ "nobody, 0757", EStopReplacer::Nobody, 0757, false, k_idTheReplacers, k_idTheReplacers, 0757 },
};

// The users who try the temporary at each stop.
struct StopProbe_t
{
	const char *m_pszName;
	uid_t m_uid;
	gid_t m_gid; // its only group; none for the user in no group
	bool m_bInAGroup;
};

// The temporary's first group: the set-gid folder's, else the replacer's own.
inline gid_t StopFirstGroup( const ReplacementStopCase_t &c )
{
	if ( c.m_bSetGidFolder )
		return k_gidStopSetGidFolder;
	switch ( c.m_eWho )
	{
	case EStopReplacer::GroupMember: return k_gidStopMemberOwn;
	case EStopReplacer::Nobody: return NobodyGid();
	default: return 0;
	}
}

// The owner and group the case's finished file has.
inline uid_t StopFinishedUid( const ReplacementStopCase_t &c )
{
	return c.m_uidFinished == k_idTheReplacers ? NobodyUid() : c.m_uidFinished;
}
inline gid_t StopFinishedGid( const ReplacementStopCase_t &c )
{
	return c.m_gidFinished == k_idTheReplacers ? NobodyGid() : c.m_gidFinished;
}

inline std::vector< StopProbe_t > StopProbes( const ReplacementStopCase_t &c )
{
	return {
		{ "its first group", 3000, StopFirstGroup( c ), true },
		{ "the asked group", 3001, 1000, true },
		{ "the new owner", 1000, 1000, true },
		{ "no group", 3003, 3003, false },
	};
}

// "rw", "r", "w" or "-": what the probe's user may open the path for, tried in a forked child.
inline std::string StopProbeAccess( const StopProbe_t &probe, const std::string &strPath )
{
	fflush( nullptr );
	const pid_t pid = fork();
	if ( pid == 0 )
	{
		const gid_t gid = probe.m_gid;
		if ( setgroups( probe.m_bInAGroup ? 1 : 0, &gid ) != 0 || setresgid( gid, gid, gid ) != 0 ||
			 setresuid( probe.m_uid, probe.m_uid, probe.m_uid ) != 0 )
			_exit( 8 );
		int nBits = 0;
		for ( const int nFlag : { O_RDONLY, O_WRONLY } )
		{
			const int fd = open( strPath.c_str(), nFlag | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC );
			if ( fd >= 0 )
			{
				nBits |= nFlag == O_RDONLY ? 1 : 2;
				close( fd );
			}
		}
		_exit( nBits );
	}
	int nStatus = 0;
	if ( pid < 0 || waitpid( pid, &nStatus, 0 ) != pid || !WIFEXITED( nStatus ) || WEXITSTATUS( nStatus ) > 3 )
		return "(cannot try)";
	const int nBits = WEXITSTATUS( nStatus );
	return nBits == 3 ? "rw" : nBits == 1 ? "r" : nBits == 2 ? "w" : "-";
}

// What the kernel grants the probe's user on a file with that owner, group and mode (every folder on
// the way may be searched by all).
inline std::string StopAccessByMode( const StopProbe_t &probe, uid_t uid, gid_t gid, mode_t nMode )
{
	const mode_t nClass = probe.m_uid == uid ? nMode >> 6 : probe.m_bInAGroup && probe.m_gid == gid ? nMode >> 3 : nMode;
	const bool bRead = nClass & 4, bWrite = nClass & 2;
	return bRead && bWrite ? "rw" : bRead ? "r" : bWrite ? "w" : "-";
}

// Whether strAt grants something strFinished does not ("r" in "rw" does not).
inline bool BGrantsMore( const std::string &strAt, const std::string &strFinished )
{
	for ( const char ch : strAt )
		if ( ch != '-' && strFinished.find( ch ) == std::string::npos )
			return true;
	return false;
}

inline const char *StopName( EFileReplacementStop eStop )
{
	switch ( eStop )
	{
	case EFileReplacementStop::Created: return "create";
	case EFileReplacementStop::Group: return "group";
	case EFileReplacementStop::Permissions: return "permission bits";
	case EFileReplacementStop::Owner: return "owner";
	case EFileReplacementStop::SetIdBits: return "set-id bits";
	case EFileReplacementStop::Synced: return "sync";
	}
	return "?";
}

// One stop as the replacer tells it to the child that probes.
struct StopMessage_t
{
	EFileReplacementStop m_eStop;
	char m_szTemporary[ 256 ]; // the temporary's last component
};

// The replacer's ends of the two pipes: it tells each stop on one and waits for the probes to end on
// the other.
inline int s_fdStopTell = -1;
inline int s_fdStopWait = -1;

inline void TellStopAndWait( EFileReplacementStop eStop, int, const char *pszTemporary )
{
	StopMessage_t msg = {};
	msg.m_eStop = eStop;
	const char *pszSlash = strrchr( pszTemporary, '/' );
	snprintf( msg.m_szTemporary, sizeof( msg.m_szTemporary ), "%s", pszSlash ? pszSlash + 1 : pszTemporary );
	char ch;
	if ( write( s_fdStopTell, &msg, sizeof( msg ) ) == ssize_t( sizeof( msg ) ) )
		while ( read( s_fdStopWait, &ch, 1 ) < 0 && errno == EINTR )
			;
}

// Makes this process (a forked child of root) the case's replacer; empty once it is, else why not.
inline std::string BecomeStopReplacer( const ReplacementStopCase_t &c )
{
	if ( c.m_eWho == EStopReplacer::Nobody )
		return BBecomeNobody() ? "" : "cannot become nobody";
	if ( c.m_eWho == EStopReplacer::GroupMember )
	{
		const gid_t groups[] = { k_gidStopMemberOwn, 1000 };
		const gid_t gid = k_gidStopMemberOwn;
		return setgroups( 2, groups ) == 0 && setresgid( gid, gid, gid ) == 0 &&
					   setresuid( k_uidStopMember, k_uidStopMember, k_uidStopMember ) == 0
				   ? ""
				   : "cannot become uid 2000 in groups 100 and 1000";
	}
	if ( setgroups( 0, nullptr ) != 0 )
		return "cannot leave root's supplementary groups";
	switch ( c.m_eWho )
	{
	case EStopReplacer::RootWithoutFowner: return BDropCapability( CAP_FOWNER ) ? "" : "cannot drop CAP_FOWNER";
	case EStopReplacer::RootWithoutChown: return BDropCapability( CAP_CHOWN ) ? "" : "cannot drop CAP_CHOWN";
	case EStopReplacer::RootWithoutFsetid: return BDropCapability( CAP_FSETID ) ? "" : "cannot drop CAP_FSETID";
	default: return "";
	}
}

// What RunReplacementStopCases expects of a case: the answer, the finished file, the stops reached,
// what the finished file grants each user, and that no stop granted more.
inline std::string ExpectedStopReport( const ReplacementStopCase_t &c )
{
	char sz[ 64 ];
	const uid_t uid = StopFinishedUid( c );
	const gid_t gid = StopFinishedGid( c );
	snprintf( sz, sizeof( sz ), "true, %u:%u 0%o", unsigned( uid ), unsigned( gid ), unsigned( c.m_nModeFinished ) );
	std::string strReport = std::string( sz ) + "; stops: create, group, permission bits, owner, set-id bits, sync; finished:";
	for ( const StopProbe_t &probe : StopProbes( c ) )
		strReport += std::string( " " ) + probe.m_pszName + " " + StopAccessByMode( probe, uid, gid, c.m_nModeFinished ) + ",";
	return strReport + " no stop grants more";
}

// Replaces as the case's replacer in a child of this one, probing the temporary at each stop it
// tells, then the finished file; the report ExpectedStopReport describes.
inline std::string ReplaceAndProbeEachStop( const ReplacementStopCase_t &c, const SetIdCase_t &setIdCase, const SetIdReplacement_t &way,
											const std::string &strA, const std::string &strB, const SetIdPaths_t &paths )
{
	int fdsTell[ 2 ], fdsWait[ 2 ];
	if ( pipe2( fdsTell, O_CLOEXEC ) != 0 || pipe2( fdsWait, O_CLOEXEC ) != 0 )
		return "no pipes";
	fflush( nullptr );
	const pid_t pid = fork();
	if ( pid == 0 )
	{
		close( fdsTell[ 0 ] );
		close( fdsWait[ 1 ] );
		const std::string strWhy = BecomeStopReplacer( c );
		if ( !strWhy.empty() )
		{
			fprintf( stderr, "%s\n", strWhy.c_str() );
			_exit( 3 );
		}
		s_fdStopTell = fdsTell[ 1 ];
		s_fdStopWait = fdsWait[ 0 ];
		SetFileReplacementStopHookForTesting( TellStopAndWait );
		_exit( way.m_fnReplace( setIdCase, strA, strB ) ? 0 : 1 );
	}
	close( fdsTell[ 1 ] );
	close( fdsWait[ 0 ] );
	const std::vector< StopProbe_t > probes = StopProbes( c );
	struct Seen_t
	{
		EFileReplacementStop m_eStop;
		std::vector< std::string > m_vecAccess; // one a probe
	};
	std::vector< Seen_t > vecSeen;
	StopMessage_t msg;
	while ( read( fdsTell[ 0 ], &msg, sizeof( msg ) ) == ssize_t( sizeof( msg ) ) )
	{
		msg.m_szTemporary[ sizeof( msg.m_szTemporary ) - 1 ] = '\0';
		Seen_t seen = { msg.m_eStop, {} };
		for ( const StopProbe_t &probe : probes )
			seen.m_vecAccess.push_back( StopProbeAccess( probe, strB + "/" + msg.m_szTemporary ) );
		vecSeen.push_back( seen );
		if ( write( fdsWait[ 1 ], "", 1 ) != 1 )
			break;
	}
	close( fdsTell[ 0 ] );
	close( fdsWait[ 1 ] );
	int nStatus = 0;
	if ( waitpid( pid, &nStatus, 0 ) != pid || !WIFEXITED( nStatus ) || WEXITSTATUS( nStatus ) > 1 )
		return WIFEXITED( nStatus ) && WEXITSTATUS( nStatus ) == 3 ? "skip: cannot become the replacer" : "the replacer did not end normally";

	std::string strReport = WEXITSTATUS( nStatus ) == 0 ? "true, " + OwnerAndModeOf( paths.m_strDestination ) : "false";
	strReport += "; stops:";
	for ( size_t iSeen = 0; iSeen < vecSeen.size(); ++iSeen )
		strReport += std::string( iSeen ? ", " : " " ) + StopName( vecSeen[ iSeen ].m_eStop );
	strReport += "; finished:";
	std::vector< std::string > vecFinished;
	for ( const StopProbe_t &probe : probes )
	{
		vecFinished.push_back( StopProbeAccess( probe, paths.m_strDestination ) );
		strReport += std::string( " " ) + probe.m_pszName + " " + vecFinished.back() + ",";
	}
	std::string strMore;
	for ( const Seen_t &seen : vecSeen )
		for ( size_t iProbe = 0; iProbe < probes.size(); ++iProbe )
			if ( BGrantsMore( seen.m_vecAccess[ iProbe ], vecFinished[ iProbe ] ) )
				strMore += std::string( strMore.empty() ? "" : ", " ) + "after " + StopName( seen.m_eStop ) + " " + probes[ iProbe ].m_pszName +
						   " may open it " + seen.m_vecAccess[ iProbe ];
	return strReport + ( strMore.empty() ? " no stop grants more" : " " + strMore );
}

// Runs every case of k_rgReplacementStopCases the way replaces, each in a forked child, and expects
// what ExpectedStopReport says. The cases that could not run go into skipped, for the caller to skip
// with after the rest ran.
inline void RunReplacementStopCases( const char *pszWay, const SetIdReplacement_t &way, CSkippedCases &skipped )
{
	for ( const ReplacementStopCase_t &c : k_rgReplacementStopCases )
	{
		SCOPED_TRACE( std::string( pszWay ) + ", " + c.m_pszName );
		auto replace = [ & ]( const std::string &strA, const std::string &strB ) -> std::string {
			if ( c.m_bSetGidFolder && ( chown( strB.c_str(), 0, k_gidStopSetGidFolder ) != 0 || chmod( strB.c_str(), 02755 ) != 0 ) )
				return "the set-gid folder cannot be made";
			const SetIdCase_t setIdCase = { c.m_pszName, ESetIdReplacer::Root, 1000, 1000, c.m_nMode, true, true, c.m_nMode };
			const SetIdPaths_t paths = way.m_fnLayOut( setIdCase, strA, strB );
			if ( paths.m_strDestination.empty() )
				return "the files cannot be laid out";
			return ReplaceAndProbeEachStop( c, setIdCase, way, strA, strB, paths );
		};
		const std::string strReport = ReportOverTwoOpenTmpfs( "needs root to make another user's file and try it as others", replace );
		if ( strReport.empty() )
		{
			ADD_FAILURE() << "no scratch directory";
			continue;
		}
		if ( !skipped.BAddIfSkipped( std::string( pszWay ) + ", " + c.m_pszName, strReport ) )
		{
			EXPECT_EQ( ExpectedStopReport( c ), strReport );
		}
	}
}
