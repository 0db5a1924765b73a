// The community records: clan events and announcements, and a chat member's permissions.
#pragma once

#include "common/messageobjects/messageobject.h"

// An entry becomes a getter and a setter: ClanID gives GetClanID() and SetClanID( uint64_t ). The
// quoted text is the name in the serialized tree, so changing it makes data written under the old
// name read as 0 or "".
#define CCLANEVENTINFO_KEYS( X ) \
	X( Uint64, GID, "GID" ) \
	X( Uint64, ClanID, "ClanID" ) \
	X( String, EventName, "EventName" ) \
	X( Int32, EventType, "EventType" ) \
	X( Int32, AppID, "AppID" ) \
	X( String, ServerAddress, "ServerAddress" ) \
	X( String, ServerPassword, "ServerPassword" ) \
	X( Int32, EventTime, "EventTime" ) \
	X( String, EventNotes, "EventNotes" ) \
	X( Int32, CommentCount, "CommentCount" ) \
	X( Int32, AccountIDCreator, "AccountIDCreator" ) \
	X( Int32, AccountIDLastUpdated, "AccountIDLastUpdated" )

class CClanEventInfo : public CMessageObject
{
public:
	CCLANEVENTINFO_KEYS( MESSAGEOBJECT_ACCESSORS )
};

// The type column picks both the C++ type and the stored KeyValues type; the ids need Uint64, as
// Int32 would cut them to 32 bits.
#define CCLANANNOUNCEMENTINFO_KEYS( X ) \
	X( Uint64, GID, "GID" ) \
	X( Uint64, ClanID, "ClanID" ) \
	X( Uint64, PosterID, "PosterID" ) \
	X( String, Headline, "Headline" ) \
	X( Int32, PostTime, "PostTime" ) \
	X( Int32, UpdateTime, "UpdateTime" ) \
	X( String, Body, "Body" ) \
	X( Int32, CommentCount, "CommentCount" )

class CClanAnnouncementInfo : public CMessageObject
{
public:
	CCLANANNOUNCEMENTINFO_KEYS( MESSAGEOBJECT_ACCESSORS )
};

// Permissions is kept as a plain number, with no check of its value.
#define CCHATMEMBERINFO_KEYS( X ) \
	X( Uint64, KestrelID, "KestrelID" ) \
	X( Int32, Permissions, "Permissions" ) \
	X( Int32, Details, "Details" )

class CChatMemberInfo : public CMessageObject
{
public:
	CCHATMEMBERINFO_KEYS( MESSAGEOBJECT_ACCESSORS )
};
