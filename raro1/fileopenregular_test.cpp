// Whatever stands at a name, opening it to read never waits and gives a descriptor only for a regular
// file; a link is followed only when asked. The whole-file read and CFileReader open the same way.
#include "raro1/fileopenregular.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "raro1/filereader.h"
#include "raro1/testsupport/filetext.h"
#include "raro1/testsupport/forkedchild.h"
#include "raro1/testsupport/scratchdir.h"
#include "raro1/utlbuffer.h"

namespace
{

enum class EEntry
{
	File,
	Pipe, // no one ever writes to it
	Folder,
	LinkToFile,
	DanglingLink,
	Socket,
	Missing,
};

constexpr char k_szText[] = "the file's text";

// A socket bound at the name; its descriptor stays open until the scope ends.
class CBoundSocket
{
public:
	explicit CBoundSocket( const std::string &strPath ) : m_fd( socket( AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0 ) )
	{
		sockaddr_un addr = {};
		addr.sun_family = AF_UNIX;
		if ( strPath.size() < sizeof( addr.sun_path ) )
			memcpy( addr.sun_path, strPath.c_str(), strPath.size() + 1 );
		m_bBound = m_fd >= 0 && bind( m_fd, reinterpret_cast< const sockaddr * >( &addr ), sizeof( addr ) ) == 0;
	}
	~CBoundSocket()
	{
		if ( m_fd >= 0 )
			close( m_fd );
	}
	CBoundSocket( const CBoundSocket & ) = delete;
	CBoundSocket &operator=( const CBoundSocket & ) = delete;
	bool BBound() const { return m_bBound; }

private:
	int m_fd;
	bool m_bBound = false;
};

class FileOpenRegularTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		ASSERT_TRUE( m_dir.IsValid() );
		WriteText( m_dir.Path( "target.txt" ), k_szText );
	}

	// The entry at "entry" in the scratch folder.
	void Make( EEntry eEntry )
	{
		const std::string strPath = Path();
		switch ( eEntry )
		{
		case EEntry::File: WriteText( strPath, k_szText ); break;
		case EEntry::Pipe: ASSERT_EQ( 0, mkfifo( strPath.c_str(), 0644 ) ); break;
		case EEntry::Folder: ASSERT_EQ( 0, mkdir( strPath.c_str(), 0755 ) ); break;
		case EEntry::LinkToFile: ASSERT_EQ( 0, symlink( "target.txt", strPath.c_str() ) ); break;
		case EEntry::DanglingLink: ASSERT_EQ( 0, symlink( "nowhere", strPath.c_str() ) ); break;
		case EEntry::Socket:
			m_pSocket = std::make_unique< CBoundSocket >( strPath );
			ASSERT_TRUE( m_pSocket->BBound() );
			break;
		case EEntry::Missing: break;
		}
	}
	std::string Path() const { return m_dir.Path( "entry" ); }

	// fn's answer, run on another thread for a bounded time: a call that waits on the pipe is let go
	// by a writer opening it, and fails the test instead of holding it.
	template < class Fn >
	auto WithinBound( Fn fn )
	{
		auto result = std::async( std::launch::async, fn );
		if ( result.wait_for( std::chrono::seconds( 10 ) ) != std::future_status::ready )
		{
			ADD_FAILURE() << "waited on what stands at " << Path();
			const int fdWriter = open( Path().c_str(), O_WRONLY | O_CLOEXEC );
			if ( fdWriter >= 0 )
				close( fdWriter );
		}
		return result.get();
	}

	CScratchDir m_dir;
	std::unique_ptr< CBoundSocket > m_pSocket;
};

TEST_F( FileOpenRegularTest, OnlyARegularFileOpensAndNothingElseAtTheNameIsWaitedOn )
{
	struct Case_t
	{
		EEntry m_eEntry;
		bool m_bFollowLink;
		ERegularFileOpen m_eExpected;
		mode_t m_nKind; // S_IFMT of the stat answered; 0 when nothing stands there
	};
	const Case_t rgCases[] = {
		{ EEntry::File, false, ERegularFileOpen::Opened, S_IFREG },
		{ EEntry::Pipe, false, ERegularFileOpen::OtherKind, S_IFIFO },
		{ EEntry::Pipe, true, ERegularFileOpen::OtherKind, S_IFIFO },
		{ EEntry::Folder, false, ERegularFileOpen::OtherKind, S_IFDIR },
		{ EEntry::LinkToFile, false, ERegularFileOpen::OtherKind, S_IFLNK },
		{ EEntry::LinkToFile, true, ERegularFileOpen::Opened, S_IFREG },
		{ EEntry::DanglingLink, false, ERegularFileOpen::OtherKind, S_IFLNK },
		{ EEntry::DanglingLink, true, ERegularFileOpen::Missing, 0 },
		{ EEntry::Socket, false, ERegularFileOpen::OtherKind, S_IFSOCK },
		{ EEntry::Missing, false, ERegularFileOpen::Missing, 0 },
	};
	for ( const Case_t &c : rgCases )
	{
		SCOPED_TRACE( testing::Message() << "entry " << int( c.m_eEntry ) << ( c.m_bFollowLink ? ", following links" : "" ) );
		std::filesystem::remove_all( Path() );
		m_pSocket.reset();
		Make( c.m_eEntry );
		ASSERT_FALSE( HasFatalFailure() );

		struct stat st;
		int fd = -2;
		const ERegularFileOpen eOpen = WithinBound( [ & ] { return OpenRegularFileForReading( Path().c_str(), c.m_bFollowLink, 0, &fd, &st ); } );
		EXPECT_EQ( eOpen, c.m_eExpected );
		EXPECT_EQ( st.st_mode & S_IFMT, c.m_nKind );
		if ( eOpen != ERegularFileOpen::Opened )
		{
			EXPECT_EQ( fd, -1 );
			continue;
		}
		// The descriptor blocks as a plain one does and is not inherited.
		EXPECT_EQ( fcntl( fd, F_GETFL ) & O_NONBLOCK, 0 );
		EXPECT_NE( fcntl( fd, F_GETFD ) & FD_CLOEXEC, 0 );
		char rgch[ 64 ] = {};
		EXPECT_EQ( read( fd, rgch, sizeof( rgch ) ), ssize_t( strlen( k_szText ) ) );
		EXPECT_STREQ( rgch, k_szText );
		close( fd );
	}
}

TEST_F( FileOpenRegularTest, AFileTheCallerMayNotReadFailsWithItsCause )
{
	WriteText( Path(), k_szText );
	ASSERT_EQ( 0, chmod( m_dir.Dir().c_str(), 0755 ) );
	ASSERT_EQ( 0, chmod( Path().c_str(), 0 ) );
	// Root reads a file without read rights: the open is made as nobody.
	const auto BRefused = [ & ] {
		struct stat st;
		int fd;
		return OpenRegularFileForReading( Path().c_str(), false, 0, &fd, &st ) == ERegularFileOpen::Failed && errno == EACCES && fd == -1;
	};
	EXPECT_TRUE( geteuid() == 0 ? BRunAsNobody( BRefused ) : BRefused() );
}

TEST_F( FileOpenRegularTest, TheWholeFileReadAndTheReaderLoadOnlyARegularFileAndNeverWait )
{
	struct Case_t
	{
		EEntry m_eEntry;
		uint32_t m_unFlags;
		bool m_bLoads;
	};
	const Case_t rgCases[] = {
		{ EEntry::File, 0, true },
		{ EEntry::Pipe, 0, false },
		{ EEntry::Folder, 0, false },
		{ EEntry::Socket, 0, false },
		{ EEntry::LinkToFile, 0, true },
		{ EEntry::LinkToFile, k_nFileReaderNoFollow, false },
		{ EEntry::Missing, 0, false },
	};
	for ( const Case_t &c : rgCases )
	{
		SCOPED_TRACE( testing::Message() << "entry " << int( c.m_eEntry ) << ", flags " << c.m_unFlags );
		std::filesystem::remove_all( Path() );
		m_pSocket.reset();
		Make( c.m_eEntry );
		ASSERT_FALSE( HasFatalFailure() );

		CUtlBuffer buf;
		EXPECT_EQ( WithinBound( [ & ] { return BLoadFileIntoBuffer( Path().c_str(), buf, true, c.m_unFlags ); } ), c.m_bLoads );
		if ( c.m_bLoads )
		{
			EXPECT_STREQ( reinterpret_cast< const char * >( buf.Base() ), k_szText );
		}
		CFileReader reader;
		EXPECT_EQ( WithinBound( [ & ] { return reader.BOpenFile( Path().c_str(), c.m_unFlags ); } ), c.m_bLoads );
	}
}

} // namespace
