// Test helper: what happened to the names in one directory, in the order it happened, read through
// inotify once the calls under test have returned. Each event is queued by the call that causes it,
// so the order is exact and nothing depends on timing.
#pragma once

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct DirectoryEvent_t
{
	uint32_t m_unMask; // IN_*
	std::string m_strName; // of the entry in the directory; empty for the directory itself
};

class CDirectoryEvents
{
public:
	explicit CDirectoryEvents( const std::string &strDir ) : m_fd( inotify_init1( IN_NONBLOCK | IN_CLOEXEC ) )
	{
		if ( m_fd >= 0 && inotify_add_watch( m_fd, strDir.c_str(), IN_ALL_EVENTS ) < 0 )
		{
			close( m_fd );
			m_fd = -1;
		}
	}
	~CDirectoryEvents()
	{
		if ( m_fd >= 0 )
			close( m_fd );
	}
	CDirectoryEvents( const CDirectoryEvents & ) = delete;
	CDirectoryEvents &operator=( const CDirectoryEvents & ) = delete;

	bool IsValid() const { return m_fd >= 0; }

	// The events queued since the watch began or the last call, oldest first; an overflowed queue
	// shows as an IN_Q_OVERFLOW event.
	std::vector< DirectoryEvent_t > Take()
	{
		std::vector< DirectoryEvent_t > vecEvents;
		alignas( inotify_event ) char rgch[ 64 * 1024 ];
		for ( ;; )
		{
			const ssize_t cub = read( m_fd, rgch, sizeof( rgch ) );
			if ( cub < 0 && errno == EINTR )
				continue;
			if ( cub <= 0 )
				return vecEvents;
			for ( ssize_t ofs = 0; ofs < cub; )
			{
				const inotify_event *pEvent = reinterpret_cast< const inotify_event * >( rgch + ofs );
				vecEvents.push_back( { pEvent->mask, pEvent->len ? std::string( pEvent->name ) : std::string() } );
				ofs += ssize_t( sizeof( inotify_event ) + pEvent->len );
			}
		}
	}

private:
	int m_fd;
};

// What changed the file named strName (its attributes or its data) after a file was last renamed to
// that name, as "attrib" and "modify" words; empty when nothing did. A file never renamed to the name,
// or lost events, are answered as such, so that no check passes on events it never saw.
inline std::string ChangesAfterItWasRenamedInPlace( const std::vector< DirectoryEvent_t > &vecEvents, const std::string &strName )
{
	bool bRenamed = false;
	std::string strChanges;
	for ( const DirectoryEvent_t &event : vecEvents )
	{
		if ( event.m_unMask & IN_Q_OVERFLOW )
			return "events lost";
		if ( event.m_strName != strName )
			continue;
		if ( event.m_unMask & IN_MOVED_TO )
		{
			bRenamed = true;
			strChanges.clear();
		}
		for ( const auto &change : { std::make_pair( uint32_t( IN_ATTRIB ), "attrib" ), std::make_pair( uint32_t( IN_MODIFY ), "modify" ) } )
		{
			if ( event.m_unMask & change.first )
				strChanges += std::string( strChanges.empty() ? "" : " " ) + change.second;
		}
	}
	return bRenamed ? strChanges : "never renamed to its name";
}
