// Repair from the cached packages of an install made by the apply step: damaged, missing and busy
// files, a missing directory, a bootstrap file, a record that cannot be read, a cached package whose
// digest no longer holds and an installed manifest copy without its signature.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "kestrelexe/kestrelupdater.h"
#include "kestrelexe/testupdater/packagefixture.h"
#include "raro1/testsupport/scratchdir.h"

// Binding this reference calls ScratchHome() during static initialisation, before the tests below
// run.
static CScratchHome &s_UpdaterRepairScratchHome = ScratchHome();

namespace
{
// An install made by a real apply step in a scratch directory. Every operation builds its own
// CKestrelUpdater, so what one leaves for the next passes through the files on disk. Tests assert
// m_bReady first, as a failed apply would make their results meaningless.
struct CRepairRig
{
	CRepairRig()
	{
		const PackageFile_t a = MakeZipPackage( m_Dir.Path( "z" ), "a",
			{ ZipDir( "dir/" ), ZipFile( "dir/file.txt", "file v1" ), ZipFile( "top.txt", "top v1" ), ZipLink( "lnk", "top.txt" ),
				ZipFile( "duduzoziro.sh", "#!/bin/sh\n" ) } );
		// The last argument makes this the LZMA-wrapped package, so the two packages take the two
		// different branches of BOpenVerifiedPackage.
		const PackageFile_t b = MakeZipPackage( m_Dir.Path( "z" ), "b", { ZipFile( "other.txt", "other v1" ) }, true );
		m_strPackageA = Path( "package/" + a.m_strFile );
		WritePendingUpdate( Path( "package" ), 1000, { a, b } );
		m_bReady = ApplyAndVerify();
	}
	bool ApplyAndVerify()
	{
		// The directory and command line scopes are declared before the updater, so they are in
		// force from its construction to its destruction.
		CWorkingDirScope cwd( m_Dir.Dir() );
		CUpdaterCommandLineScope args( {} );
		CKestrelUpdater updater;
		updater.SetInstallDirForTesting( m_Dir.Dir().c_str() );
		return updater.BApplyUpdate( false ) && updater.BVerifyInstalledFiles( true, nullptr, 3 );
	}
	std::string Path( const std::string &strRel ) const { return m_Dir.Path( strRel ); }

	// Verifies at level 3, repairs what failed; *pcFailed gets the failed count and *pcLeft what
	// the repair left.
	bool BVerifyAndRepair( int *pcFailed, int *pcLeft )
	{
		CWorkingDirScope cwd( m_Dir.Dir() );
		CUpdaterCommandLineScope args( {} );
		CKestrelUpdater updater;
		updater.SetInstallDirForTesting( m_Dir.Dir().c_str() );
		InstalledFilesTable_t failed;
		// The answer is ignored: the table of failed items is what the repair works from, and it
		// may well be filled.
		updater.BVerifyInstalledFiles( true, &failed, 3 );
		*pcFailed = failed.Count();
		// The repair removes items from this same table, so the count read afterwards is what it
		// left.
		const bool bRepaired = updater.BRepairInstalledFiles( &failed );
		*pcLeft = failed.Count();
		return bRepaired;
	}
	bool BVerifies()
	{
		CWorkingDirScope cwd( m_Dir.Dir() );
		CUpdaterCommandLineScope args( {} );
		CKestrelUpdater updater;
		updater.SetInstallDirForTesting( m_Dir.Dir().c_str() );
		return updater.BVerifyInstalledFiles( true, nullptr, 3 );
	}

	CScratchDir m_Dir;
	std::string m_strPackageA;
	bool m_bReady = false;
};
} // namespace

// Runs two rounds on one rig: first a damaged file that cannot be removed, then missing items of
// each kind, drawn from both packages.
TEST( UpdaterRepair, DamagedMissingAndBusyItemsComeBackFromTheCachedPackages )
{
	CRepairRig rig;
	ASSERT_TRUE( rig.m_bReady );
	int cFailed = 0, cLeft = 0;
	{
		// A busy damaged file: its removal, the repair's first file change, fails, so it moves to its
		// first stale name.
		WriteWholeFile( rig.Path( "top.txt" ), "top XX" ); // same size, other bytes
		CBootstrapLogTail log;
		CUpdaterFaultScope busy( "enospc:1" );
		EXPECT_TRUE( rig.BVerifyAndRepair( &cFailed, &cLeft ) );
		EXPECT_EQ( 1, cFailed );
		EXPECT_NE( std::string::npos, log.Text().find( "BRepairInstalledFiles: renaming stale file top.txt -> top.txt.1.delete" ) );
		// The damaged bytes are kept under the stale name, which shows a rename and not an
		// overwrite.
		EXPECT_EQ( "top XX", ReadText( rig.Path( "top.txt.1.delete" ) ) );
		EXPECT_EQ( "top v1", ReadText( rig.Path( "top.txt" ) ) );
	}

	unlink( rig.Path( "other.txt" ).c_str() ); // from the LZMA-wrapped package
	unlink( rig.Path( "lnk" ).c_str() );
	ASSERT_EQ( 0, system( ( "rm -rf '" + rig.Path( "dir" ) + "'" ).c_str() ) );
	EXPECT_TRUE( rig.BVerifyAndRepair( &cFailed, &cLeft ) );
	// The four are other.txt, lnk, the directory dir/ and dir/file.txt inside it; top.txt was
	// already put right in the first round. The directory has to come back before its file can.
	EXPECT_EQ( 4, cFailed );
	EXPECT_EQ( 0, cLeft );
	EXPECT_TRUE( rig.BVerifies() );
	EXPECT_EQ( "file v1", ReadText( rig.Path( "dir/file.txt" ) ) );
	EXPECT_EQ( "other v1", ReadText( rig.Path( "other.txt" ) ) );
	// The entry has to be a link again, holding its target's name and not a copy of the target's
	// text.
	EXPECT_EQ( "l:top.txt", ListTree( rig.m_Dir.Dir() ).at( "lnk" ) );
}

// Each case leaves exactly one failed item. In the first three the repair must refuse and change
// nothing; in the last it succeeds by dropping the item.
TEST( UpdaterRepair, WhatCannotOrMustNotBeRepaired )
{
	struct Case_t
	{
		const char *m_pchName;
		bool m_bBreakRecord;
		bool m_bCorruptPackage;
		bool m_bUnsignCopy;
		bool m_bDamageBootstrapFile;
		bool m_bRepaired;
	};
	const Case_t rgCases[] = {
		{ "record unreadable", true, false, false, false, false },
		{ "cached package with a wrong digest", false, true, false, false, false },
		{ "installed manifest copy without its signature", false, false, true, false, false },
		{ "bootstrap file", false, false, false, true, true },
	};
	for ( const Case_t &c : rgCases )
	{
		SCOPED_TRACE( c.m_pchName );
		CRepairRig rig;
		ASSERT_TRUE( rig.m_bReady );
		WriteWholeFile( rig.Path( "top.txt" ), "top XX" );
		if ( c.m_bBreakRecord )
			WriteWholeFile( rig.Path( "package/kestrel_cmd_linuxarm64.installed" ), "garbage\n" );
		if ( c.m_bCorruptPackage )
		{
			std::string strBytes = ReadText( rig.m_strPackageA );
			// Changes one byte in the middle and keeps the length, so the package's size still
			// agrees and only its digest gives the damage away.
			strBytes[ strBytes.size() / 2 ] ^= 0x55;
			WriteWholeFile( rig.m_strPackageA, strBytes );
		}
		if ( c.m_bUnsignCopy )
		{
			const std::string strCopy = rig.Path( "package/kestrel_cmd_linuxarm64.manifest" );
			const std::string strText = ReadText( strCopy );
			// Cuts the text off where the signature block begins. The package list before it
			// stays, but BVerifyManifestSignature must now fail.
			WriteWholeFile( strCopy, strText.substr( 0, strText.find( "\"kvsign2\"" ) ) );
		}
		if ( c.m_bDamageBootstrapFile )
		{
			// Undoes the damage made for all cases, so that the script is the only failed item.
			// Its new text is as long as the old one, ten bytes, so only the content differs.
			WriteWholeFile( rig.Path( "top.txt" ), "top v1" );
			WriteWholeFile( rig.Path( "duduzoziro.sh" ), "#!/bin/XX\n" );
		}
		CBootstrapLogTail log;
		int cFailed = 0, cLeft = 0;
		EXPECT_EQ( c.m_bRepaired, rig.BVerifyAndRepair( &cFailed, &cLeft ) );
		EXPECT_EQ( 1, cFailed );
		// Zero for the bootstrap file although its bytes stay damaged: it was taken out of the
		// table, not restored.
		EXPECT_EQ( c.m_bRepaired ? 0 : 1, cLeft );
		if ( c.m_bDamageBootstrapFile )
		{
			EXPECT_EQ( "#!/bin/XX\n", ReadText( rig.Path( "duduzoziro.sh" ) ) );
			EXPECT_NE( std::string::npos, log.Text().find( "BRepairInstalledFiles: ignoring bootstrap file duduzoziro.sh" ) );
		}
		else
		{
			// The damaged text is still there, so the refusal came before the file was removed or
			// renamed.
			EXPECT_EQ( "top XX", ReadText( rig.Path( "top.txt" ) ) );
		}
	}
}

// Hands the repair a table made by hand, since verification of a real install would not list paths
// outside it.
TEST( UpdaterRepair, AFailedItemOutsideTheInstallIsNeverTouched )
{
	CRepairRig rig;
	ASSERT_TRUE( rig.m_bReady );
	CScratchDir outside;
	WriteWholeFile( outside.Path( "victim" ), "mine" );
	CWorkingDirScope cwd( rig.m_Dir.Dir() );
	CUpdaterCommandLineScope args( {} );
	CKestrelUpdater updater;
	updater.SetInstallDirForTesting( rig.m_Dir.Dir().c_str() );
	// Two ways out of the install: a relative path climbing to the neighbouring scratch directory,
	// such as "../abc/victim" when that is "/tmp/abc", and an absolute path.
	for ( const std::string &strPath : { "../" + outside.Dir().substr( outside.Dir().rfind( '/' ) + 1 ) + "/victim", outside.Path( "victim" ) } )
	{
		InstalledFilesTable_t failed;
		failed.InsertOrReplace( CUtlString( strPath.c_str() ), InstalledFileInfo{ 4, 0, 0 } );
		// The key ends in a slash, as the directory pass demands, so it is the path check that has
		// to turn it down.
		failed.InsertOrReplace( CUtlString( ( strPath + "/" ).c_str() ), InstalledFileInfo{ k_nInstalledFileSizeDirectory, 0, 0 } );
		EXPECT_FALSE( updater.BRepairInstalledFiles( &failed ) ) << strPath;
	}
	EXPECT_EQ( "mine", ReadText( outside.Path( "victim" ) ) );
}
