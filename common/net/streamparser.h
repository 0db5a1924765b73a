// Framing over a byte stream: a parser finds where messages begin and end in received bytes, and a
// message callback receives each whole message (payload only). Interfaces without state; the
// connections keep the parser they were given.
#pragma once

#include <cstdint>

class IStreamParser
{
public:
	// Looks at the start of a message: its payload length and first payload byte. False when the bytes
	// cannot start a valid message (the caller closes the connection); true with length 0 and a null
	// start while more bytes are needed.
	virtual bool BIsValidMsgType( const uint8_t *pubData, int cubData, int *pcubMsgSizeMax, const uint8_t **ppubMsgStart ) = 0;
	// Whether the whole payload of cubMsgSize bytes is among the cubAvailable bytes from pubMsgStart;
	// *ppubMsgEnd is set to its end.
	virtual bool BIsMessageComplete( const uint8_t *pubMsgStart, int cubAvailable, int cubMsgSize, const uint8_t **ppubMsgEnd ) = 0;

protected:
	~IStreamParser() = default;
};

class IStreamParserMessageCallback
{
public:
	// False when the receiver went away during the call (its owner deleted it): the caller then stops
	// at once and touches neither the receiver nor anything the receiver owns.
	virtual bool OnStreamMessage( const uint8_t *pubMsg, uint32_t cubMsg ) = 0;

protected:
	~IStreamParserMessageCallback() = default;
};
