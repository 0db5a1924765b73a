// Prepares OpenSSL once per process: its heap goes through the crypto allocator with every freed
// block wiped first, its random numbers come from the platform source, and two SSL ex-data indices
// tie its objects to ours. A user count records who still needs it (each TLS context, plus the
// one-time initialisation until exit); set-up runs whenever the count goes from 0 to 1.
// Every entry into OpenSSL calls InitOpenSSLOnce() first, so the hooks precede the library's first
// allocation. All functions are safe from any thread.
#pragma once

#include <cstdint>

class CValidator;

// 1 for the caller that ran the initialisation and for every caller after it; a caller that arrived
// while another thread was running it waits for it and gets 0.
int InitOpenSSLOnce();
void AddRefOpenSSL();
void ReleaseOpenSSL();
int32_t GetOpenSSLUserCount();

// SSL ex-data indices "COpenSSLContext" and "COpenSSLConnection" (-1 before the first set-up).
int GetOpenSSLContextExDataIndex();
int GetOpenSSLConnectionExDataIndex();

// Empties the calling thread's OpenSSL error queue without reporting anything.
void DrainOpenSSLErrors();

void ValidateOpenSSLGlobals( CValidator &validator );
