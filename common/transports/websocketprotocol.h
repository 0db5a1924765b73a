// WebSocket constants that the connection and its frame code both use.
#pragma once

#include <cstdint>

#include "common/net/net.h"

// Frame opcodes.
constexpr uint8_t k_nWebSocketOpcodeContinuation = 0;
constexpr uint8_t k_nWebSocketOpcodeText = 1;
constexpr uint8_t k_nWebSocketOpcodeBinary = 2;
constexpr uint8_t k_nWebSocketOpcodeClose = 8;
constexpr uint8_t k_nWebSocketOpcodePing = 9;
constexpr uint8_t k_nWebSocketOpcodePong = 10;

// Counted under this message type in the send statistics.
constexpr EMsg k_EMsgWebSocketFrame = static_cast< EMsg >( 6814 );
