// A module for the file system's module-loading tests: one exported function with a known answer.
extern "C" __attribute__( ( visibility( "default" ) ) ) int KestrelFileSystemTestModuleValue()
{
	return 7;
}
