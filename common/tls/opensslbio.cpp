// The "CUtlBuffer sink" BIO and the operations the TLS connection's write BIO shares with it.
#include "common/tls/opensslbio_internal.h"

#include <openssl/err.h>

#include "raro1/utlbuffer.h"

long SinkBIOCtrl( BIO *pBIO, int nCmd, long nNum, void * )
{
	switch ( nCmd )
	{
	case BIO_CTRL_SET_CLOSE:
		BIO_set_shutdown( pBIO, ( int )nNum );
		return 1;
	case BIO_CTRL_GET_CLOSE:
		return BIO_get_shutdown( pBIO );
	// OpenSSL flushes the write BIO during a handshake and takes a result of 0 or less as failure,
	// so flush has to answer 1 though nothing is buffered here.
	case BIO_CTRL_FLUSH:
	case BIO_CTRL_DUP:
		return 1;
	default:
		return 0;
	}
}

int SinkBIOCreate( BIO *pBIO )
{
	// OpenSSL refuses reads and writes on a BIO that is not marked initialised.
	BIO_set_init( pBIO, 1 );
	BIO_set_shutdown( pBIO, 1 );
	BIO_set_data( pBIO, nullptr );
	return 1;
}

// Frees nothing, whatever the close flag says: the data pointer is only borrowed.
int SinkBIODestroy( BIO * )
{
	return 1;
}

int UnsupportedBIORead( BIO *, char *, int )
{
	ERR_raise( ERR_LIB_BIO, BIO_R_UNSUPPORTED_METHOD );
	// -2 is OpenSSL's result for an operation that the BIO does not implement.
	return -2;
}

int UnsupportedBIOWrite( BIO *, const char *, int )
{
	ERR_raise( ERR_LIB_BIO, BIO_R_UNSUPPORTED_METHOD );
	return -2;
}

namespace
{
int UtlBufferSinkWrite( BIO *pBIO, const char *pchData, int cubData )
{
	CUtlBuffer *pBuf = static_cast< CUtlBuffer * >( BIO_get_data( pBIO ) );
	// Without a buffer attached, nothing is accepted; SinkBIOCreate leaves the data null until the
	// owner sets it.
	if ( !pBuf || cubData <= 0 )
		return 0;
	pBuf->Put( pchData, cubData );
	return cubData;
}

} // namespace

BIO_METHOD *MakeBIOMethod( int nType, const char *pchName, int ( *pfnRead )( BIO *, char *, int ), int ( *pfnWrite )( BIO *, const char *, int ),
	long ( *pfnCtrl )( BIO *, int, long, void * ), int ( *pfnDestroy )( BIO * ) )
{
	BIO_METHOD *pMethod = BIO_meth_new( nType, pchName );
	BIO_meth_set_read( pMethod, pfnRead );
	BIO_meth_set_write( pMethod, pfnWrite );
	BIO_meth_set_ctrl( pMethod, pfnCtrl );
	BIO_meth_set_create( pMethod, SinkBIOCreate );
	BIO_meth_set_destroy( pMethod, pfnDestroy );
	return pMethod;
}

BIO_METHOD *GetUtlBufferSinkBIOMethod()
{
	// Initialised once even when threads race to the first call, and not freed, so BIOs may keep
	// using the method until exit.
	static BIO_METHOD *s_pMethod =
		MakeBIOMethod( k_nBIOTypeUtlBufferSink, "CUtlBuffer sink", UnsupportedBIORead, UtlBufferSinkWrite, SinkBIOCtrl, SinkBIODestroy );
	return s_pMethod;
}
