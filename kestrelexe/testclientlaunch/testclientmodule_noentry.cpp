// A module that loads but has no client entry.
extern "C" __attribute__( ( visibility( "default" ) ) ) int TestClientWithoutEntry()
{
	return 0;
}
