// The BIO methods of our own, each created once per process: the "CUtlBuffer sink" that appends what
// is written to the CUtlBuffer given as its data, and the control, create and destroy operations it
// shares with the TLS connection's write BIO.
#pragma once

#include <openssl/bio.h>

// BIO types: source/sink (0x400) with our own indices.
constexpr int k_nBIOTypeUtlBufferSink = 0x440;
constexpr int k_nBIOTypeOpenSSLConnectionSource = 0x441;
constexpr int k_nBIOTypeOpenSSLConnectionWrite = 0x442;

BIO_METHOD *GetUtlBufferSinkBIOMethod();

// A method of our own: the given read, write, control and destroy operations, and SinkBIOCreate.
BIO_METHOD *MakeBIOMethod( int nType, const char *pchName, int ( *pfnRead )( BIO *, char *, int ), int ( *pfnWrite )( BIO *, const char *, int ),
	long ( *pfnCtrl )( BIO *, int, long, void * ), int ( *pfnDestroy )( BIO * ) );

// Set-close and get-close keep the close flag; flush and dup succeed; everything else answers 0.
long SinkBIOCtrl( BIO *pBIO, int nCmd, long nNum, void *pPtr );
// Initialised, close flag 1, no data.
int SinkBIOCreate( BIO *pBIO );
int SinkBIODestroy( BIO *pBIO );
// Raises the library error "unsupported method" for the direction a BIO does not serve.
int UnsupportedBIORead( BIO *pBIO, char *pchBuf, int cubBuf );
int UnsupportedBIOWrite( BIO *pBIO, const char *pchBuf, int cubBuf );
