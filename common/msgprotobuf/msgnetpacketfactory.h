// CreateIMsgNetPacket: the message view of a received packet, in the format its first word and the
// connection's header kind select.
#pragma once

class CNetPacket;
class IMsgNetPacket;

// A protobuf packet when bit 31 is set and the header length fits (never reinterpreted as struct);
// else a client struct packet (bClientStructHeader, at least 36 bytes) or a struct packet (at least 20
// bytes). Anything else is logged in the "network" group (nothing at 4 bytes or fewer) and gives
// null. The packet comes with one reference for the caller; the CNetPacket keeps its own references.
IMsgNetPacket *CreateIMsgNetPacket( CNetPacket *pNetPacket, bool bClientStructHeader );
