#include "raro1/filereplace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "raro1/fileio_path.h"
#include "raro1/fileio_save.h"
#include "raro1/filemove.h"
#include "raro1/testsupport/filetext.h"
#include "raro1/testsupport/forkedchild.h"
#include "raro1/testsupport/replacementfault.h"
#include "raro1/testsupport/replacementstops.h"
#include "raro1/testsupport/scratchdir.h"
#include "raro1/testsupport/setidowners.h"
#include "raro1/testsupport/skippedcases.h"
#include "raro1/testsupport/umaskscope.h"

namespace
{
const std::string k_strReplacementOld = "old contents";
const std::string k_strReplacementNew( 50000, 'r' );

// Writes k_strReplacementNew into the replacement's temporary; false when a write fails.
bool BWriteReplacement( const CFileReplacement &replacement )
{
	return write( replacement.Fd(), k_strReplacementNew.data(), k_strReplacementNew.size() ) == ssize_t( k_strReplacementNew.size() );
}

uint32_t ReplacementModeOf( const std::string &strPath )
{
	struct stat st;
	return lstat( strPath.c_str(), &st ) == 0 ? ( st.st_mode & 07777 ) : 0xFFFFFFFFu;
}

// The ways a file is replaced through the file layer, each replacing <dir>/dst (from <dir>/src where
// it needs a source); bTakesBits when the new file takes the bits of a file that is there.
struct ReplacementWay_t
{
	const char *pszName;
	std::function< bool( const CScratchDir & ) > fnReplace;
	bool bUsesSource;
	bool bTakesBits;
};
const ReplacementWay_t k_rgReplacementWays[] = {
	{ "the replacement itself",
	  []( const CScratchDir &dir ) {
		  const int fdDir = open( dir.Dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC );
		  CFileReplacement replacement;
		  const bool bOk = replacement.Create( fdDir, "dst", ReplacementOwner_t::OldDestination( 0666 ) ) == 0 &&
						   BWriteReplacement( replacement ) && replacement.Commit( true ) == 0;
		  replacement.Discard();
		  close( fdDir );
		  return bOk;
	  },
	  false, true },
	{ "BCopyFile", []( const CScratchDir &dir ) { return BCopyFile( dir.Path( "src" ).c_str(), dir.Path( "dst" ).c_str(), false ); }, true, true },
	{ "BMoveFile copying", []( const CScratchDir &dir ) { return BMoveFile( dir.Path( "src" ).c_str(), dir.Path( "dst" ).c_str(), true ); }, true, true },
	{ "BSaveBufferToFileWithTemporary",
	  []( const CScratchDir &dir ) {
		  CUtlBuffer buf;
		  buf.Put( k_strReplacementNew.data(), int( k_strReplacementNew.size() ) );
		  testing::internal::CaptureStderr();
		  const bool bOk = BSaveBufferToFileWithTemporary( buf, dir.Path( "dst" ).c_str(), k_EFileIOFlushImmediately );
		  const std::string strErr = testing::internal::GetCapturedStderr();
		  EXPECT_EQ( bOk, strErr.empty() ) << strErr;
		  return bOk;
	  },
	  false, false },
};
} // namespace

// Whatever replaces a file through the file layer renames the new file over the old one only when its
// sync and its close succeeded: a late ENOSPC, EDQUOT or EIO leaves the old file byte for byte, with
// its permission bits, and nothing beside it (and a move leaves its source).
TEST( FileReplacement, AFailedSyncOrCloseLeavesTheOldFileAndNoTemporary )
{
	for ( const ReplacementWay_t &way : k_rgReplacementWays )
		for ( const ReplacementFaultCase_t &fault : k_rgReplacementFaults )
		{
			SCOPED_TRACE( std::string( way.pszName ) + ", " + fault.m_pszName );
			CScratchDir dir;
			ASSERT_TRUE( dir.IsValid() );
			WriteText( dir.Path( "dst" ), k_strReplacementOld );
			ASSERT_EQ( 0, chmod( dir.Path( "dst" ).c_str(), 0640 ) );
			if ( way.bUsesSource )
				WriteText( dir.Path( "src" ), k_strReplacementNew );
			{
				CReplacementFault failing( fault.m_eStep, fault.m_nErrno );
				EXPECT_FALSE( way.fnReplace( dir ) );
			}
			EXPECT_TRUE( ReadText( dir.Path( "dst" ) ) == k_strReplacementOld ) << ReadText( dir.Path( "dst" ) ).size() << " bytes there";
			EXPECT_EQ( 0640u, ReplacementModeOf( dir.Path( "dst" ) ) );
			if ( way.bUsesSource )
			{
				EXPECT_TRUE( ReadText( dir.Path( "src" ) ) == k_strReplacementNew );
			}
			EXPECT_EQ( way.bUsesSource ? 2 : 1, CountEntries( dir.Dir() ) ) << PathsBelow( dir.Dir() );

			// Without the fault the same replacement goes through.
			EXPECT_TRUE( way.fnReplace( dir ) );
			EXPECT_TRUE( ReadText( dir.Path( "dst" ) ) == k_strReplacementNew );
		}
}

// The new file takes the owner and bits the caller names, after its last write (which would clear the
// set-id bits of a file its writer may not give them to), and a new file's bits less the umask.
TEST( FileReplacement, TheNewFileTakesTheOwnerAndBitsAskedFor )
{
	CScratchDir dir;
	ASSERT_TRUE( dir.IsValid() );
	ASSERT_EQ( 0, chmod( dir.Dir().c_str(), 0777 ) );
	const uid_t uidNobody = NobodyUid();
	const gid_t gidNobody = NobodyGid();

	struct Case
	{
		const char *pszName;
		bool bAsNobody;      // the replacement runs as nobody (needs root)
		mode_t nOldMode;     // of an old file of the replacing user at dst; 0: none there, a link to elsewhere when 1
		char chOwner;        // 'n' NewFile( 0666 ), 'o' OldDestination( 0666 ), 's' Of( a 04750 file of the replacing user )
		mode_t nExpected;
	};
	const Case cases[] = {
		{ "a new file's bits less the umask", false, 0, 'n', 0640 },
		{ "the old destination's bits", false, 0604, 'o', 0604 },
		{ "a new file's bits where a link stands", false, 1, 'o', 0640 },
		{ "the given bits, set-user-id included", false, 0, 's', 04750 },
		{ "the given set-user-id bit, written by a user without the right to keep it", true, 0, 's', 04750 },
		{ "the old destination's set-user-id bit, written by its user", true, 04750, 'o', 04750 },
	};
	const CUmaskScope umask027( 027 );
	for ( const Case &c : cases )
	{
		SCOPED_TRACE( c.pszName );
		if ( c.bAsNobody && geteuid() != 0 )
		{
			printf( "skipped case %s: needs root to become nobody\n", c.pszName );
			continue;
		}
		unlink( dir.Path( "dst" ).c_str() );
		if ( c.nOldMode == 1 )
		{
			WriteText( dir.Path( "elsewhere" ), "" );
			ASSERT_EQ( 0, chmod( dir.Path( "elsewhere" ).c_str(), 0604 ) );
			ASSERT_EQ( 0, symlink( "elsewhere", dir.Path( "dst" ).c_str() ) );
		}
		else if ( c.nOldMode )
		{
			WriteText( dir.Path( "dst" ), k_strReplacementOld );
			ASSERT_EQ( 0, chown( dir.Path( "dst" ).c_str(), c.bAsNobody ? uidNobody : geteuid(), c.bAsNobody ? gidNobody : getegid() ) );
			ASSERT_EQ( 0, chmod( dir.Path( "dst" ).c_str(), c.nOldMode ) );
		}
		auto replace = [ & ] {
			struct stat stGiven = {};
			stGiven.st_uid = geteuid();
			stGiven.st_gid = getegid();
			stGiven.st_mode = S_IFREG | 04750;
			const ReplacementOwner_t owner = c.chOwner == 'n'	  ? ReplacementOwner_t::NewFile( 0666 )
											 : c.chOwner == 'o' ? ReplacementOwner_t::OldDestination( 0666 )
																: ReplacementOwner_t::Of( stGiven );
			CFileReplacement replacement;
			return replacement.Create( AT_FDCWD, dir.Path( "dst" ).c_str(), owner ) == 0 && BWriteReplacement( replacement ) &&
				   replacement.Commit( false ) == 0;
		};
		if ( c.bAsNobody )
		{
			EXPECT_TRUE( BRunAsNobody( replace ) );
		}
		else
		{
			EXPECT_TRUE( replace() );
		}
		EXPECT_FALSE( IsLink( dir.Path( "dst" ) ) );
		EXPECT_TRUE( ReadText( dir.Path( "dst" ) ) == k_strReplacementNew );
		EXPECT_EQ( c.nExpected, ReplacementModeOf( dir.Path( "dst" ) ) );
		struct stat st;
		ASSERT_EQ( 0, lstat( dir.Path( "dst" ).c_str(), &st ) );
		EXPECT_EQ( c.bAsNobody ? uidNobody : geteuid(), st.st_uid );
		unlink( dir.Path( "elsewhere" ).c_str() );
		EXPECT_EQ( 1, CountEntries( dir.Dir() ) ) << PathsBelow( dir.Dir() );
	}
}

// A rename that fails drops the temporary.
TEST( FileReplacement, AFailedRenameDropsTheTemporary )
{
	CScratchDir dir;
	ASSERT_TRUE( dir.IsValid() );
	CFileReplacement replacement;
	ASSERT_EQ( 0, replacement.Create( AT_FDCWD, dir.Path( "dst" ).c_str(), ReplacementOwner_t::NewFile( 0666 ) ) );
	ASSERT_TRUE( BWriteReplacement( replacement ) );
	// A directory with an entry cannot be renamed over.
	ASSERT_EQ( 0, mkdir( dir.Path( "dst" ).c_str(), 0755 ) );
	WriteText( dir.Path( "dst/inside" ), "kept" );
	EXPECT_NE( 0, replacement.Commit( false ) );
	replacement.Discard();
	EXPECT_EQ( "kept", ReadText( dir.Path( "dst/inside" ) ) );
	EXPECT_EQ( 1, CountEntries( dir.Dir() ) ) << PathsBelow( dir.Dir() );
}

// A file system that keeps no modes (vfat, exfat) refuses the fchmod that gives the new file someone's
// bits, with EPERM or EOPNOTSUPP, or takes it and keeps the bits the file had: the replacement still
// goes through, and the file keeps the temporary's 0600, never a set-id bit. Any other failure there
// fails the replacement, which leaves the old file and its source.
TEST( FileReplacement, AFileSystemThatKeepsNoModesStillTakesTheReplacement )
{
	struct Case
	{
		const char *pszName;
		EFileReplacementStep eStep;
		int nErrno;
		bool bReplaced;
	};
	const Case cases[] = {
		{ "EPERM", EFileReplacementStep::Mode, EPERM, true },
		{ "EOPNOTSUPP", EFileReplacementStep::Mode, EOPNOTSUPP, true },
		{ "EIO", EFileReplacementStep::Mode, EIO, false },
		{ "taken and not kept", EFileReplacementStep::ModeIgnored, 1, true },
	};
	for ( const ReplacementWay_t &way : k_rgReplacementWays )
		for ( const Case &c : cases )
		{
			if ( !way.bTakesBits )
				continue;
			SCOPED_TRACE( std::string( way.pszName ) + ", " + c.pszName );
			CScratchDir dir;
			ASSERT_TRUE( dir.IsValid() );
			// This user's own set-user-id files: where modes are kept, the bit stays.
			WriteText( dir.Path( "dst" ), k_strReplacementOld );
			ASSERT_EQ( 0, chmod( dir.Path( "dst" ).c_str(), 04750 ) );
			if ( way.bUsesSource )
			{
				WriteText( dir.Path( "src" ), k_strReplacementNew );
				ASSERT_EQ( 0, chmod( dir.Path( "src" ).c_str(), 04750 ) );
			}
			{
				CReplacementFault refusing( c.eStep, c.nErrno );
				EXPECT_EQ( c.bReplaced, way.fnReplace( dir ) );
			}
			EXPECT_TRUE( ReadText( dir.Path( "dst" ) ) == ( c.bReplaced ? k_strReplacementNew : k_strReplacementOld ) )
				<< ReadText( dir.Path( "dst" ) ).size() << " bytes there";
			EXPECT_EQ( c.bReplaced ? 0600u : 04750u, ReplacementModeOf( dir.Path( "dst" ) ) );
			if ( way.bUsesSource && !c.bReplaced )
			{
				EXPECT_TRUE( ReadText( dir.Path( "src" ) ) == k_strReplacementNew );
			}
			// No temporary beside them.
			EXPECT_EQ( Exists( dir.Path( "src" ) ) ? 2 : 1, CountEntries( dir.Dir() ) ) << PathsBelow( dir.Dir() );
		}
}

namespace
{
const std::string k_strSetIdNew( 30000, 'n' );

// A move across file systems of uid 1000's file in a to b, which takes the file's owner and bits.
const SetIdReplacement_t k_SetIdMove = {
	[]( const SetIdCase_t &c, const std::string &strA, const std::string &strB ) {
		return BMakeSetIdFile( strA + "/f", k_strSetIdNew, c ) ? SetIdPaths_t{ strA + "/f", strB + "/f" } : SetIdPaths_t{};
	},
	[]( const SetIdCase_t &, const std::string &strA, const std::string &strB ) {
		return BMoveFile( ( strA + "/f" ).c_str(), ( strB + "/f" ).c_str() );
	},
	k_strSetIdNew,
	ESetIdWay::Move,
};
// A copy over uid 1000's file in b, which takes the old file's owner and bits.
const SetIdReplacement_t k_SetIdCopy = {
	[]( const SetIdCase_t &c, const std::string &strA, const std::string &strB ) {
		WriteText( strA + "/src", k_strSetIdNew );
		return chmod( ( strA + "/src" ).c_str(), 0644 ) == 0 && BMakeSetIdFile( strB + "/f", k_strReplacementOld, c )
				   ? SetIdPaths_t{ strA + "/src", strB + "/f" }
				   : SetIdPaths_t{};
	},
	[]( const SetIdCase_t &, const std::string &strA, const std::string &strB ) {
		return BCopyFile( ( strA + "/src" ).c_str(), ( strB + "/f" ).c_str(), false );
	},
	k_strSetIdNew,
	ESetIdWay::CopyOver,
};
} // namespace

// A replacement that takes the owner and bits of another user's file gives the new file that owner
// where it may, else that group alone where it may, and every permission bit it asked, given while
// the file was still its own; it keeps the set-user-id bit only with the owner and the set-group-id
// bit only with the group the file really got, and only where the caller may still give them: a user
// that may not give a file away never ends up with someone else's set-id program of its own, and one
// that may give it away but not change it afterwards (root without CAP_FOWNER) still gives the
// permission bits. A move across file systems takes its source's; an overwriting copy the old file's,
// which it must be allowed to write, else it fails and leaves both files as they were.
TEST( FileReplacement, ASetIdBitTravelsOnlyWithItsOwnerOrGroup )
{
	CSkippedCases skipped;
	RunSetIdCases( "BMoveFile across file systems", k_SetIdMove, skipped );
	RunSetIdCases( "BCopyFile over the file", k_SetIdCopy, skipped );
	if ( skipped.BAny() )
		GTEST_SKIP() << skipped.Text();
}

// No step of a replacement grants anyone a right the finished file will not: stopped after each step,
// the temporary lets a member of its first group, of the asked group, the new owner and a user in no
// group open it only as the finished file lets them, in a set-group-id folder (whose group the
// temporary is made with) and in a plain one, whether the replacer may give the owner, only the group,
// or neither (see replacementstops.h). A move across file systems takes its source's owner and bits,
// an overwriting copy the old file's.
TEST( FileReplacement, NoStepGrantsARightTheFinishedFileDoesNot )
{
	CSkippedCases skipped;
	RunReplacementStopCases( "BMoveFile across file systems", k_SetIdMove, skipped );
	RunReplacementStopCases( "BCopyFile over the file", k_SetIdCopy, skipped );
	if ( skipped.BAny() )
		GTEST_SKIP() << skipped.Text();
}
