// Test helper: makes one system call fail with a chosen errno for the rest of the calling process
// (a seccomp filter), so that a test can show what the code does where the kernel refuses that call,
// as an older kernel or a sandbox's profile would. The filter cannot be taken off again: meant for a
// forked child (ReportFromChild in forkedchild.h).
#pragma once

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>

#include <cstddef>
#include <cstdint>

// True once nSyscall (a __NR_ number of this machine) fails with nErrno; false where no filter can
// be installed (qemu user mode, a kernel without seccomp).
inline bool BRefuseSystemCall( long nSyscall, int nErrno )
{
#if defined( __x86_64__ )
	constexpr uint32_t k_unArch = AUDIT_ARCH_X86_64;
#elif defined( __aarch64__ )
	constexpr uint32_t k_unArch = AUDIT_ARCH_AARCH64;
#else
#error "the machine's audit architecture is not known here"
#endif
	// Calls of another architecture's numbering are let through: only this machine's call is meant.
	sock_filter rgFilter[] = {
		BPF_STMT( BPF_LD | BPF_W | BPF_ABS, offsetof( seccomp_data, arch ) ),
		BPF_JUMP( BPF_JMP | BPF_JEQ | BPF_K, k_unArch, 0, 3 ),
		BPF_STMT( BPF_LD | BPF_W | BPF_ABS, offsetof( seccomp_data, nr ) ),
		BPF_JUMP( BPF_JMP | BPF_JEQ | BPF_K, uint32_t( nSyscall ), 0, 1 ),
		BPF_STMT( BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ( uint32_t( nErrno ) & SECCOMP_RET_DATA ) ),
		BPF_STMT( BPF_RET | BPF_K, SECCOMP_RET_ALLOW ),
	};
	sock_fprog program = { static_cast< unsigned short >( sizeof( rgFilter ) / sizeof( rgFilter[ 0 ] ) ), rgFilter };
	return prctl( PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0 ) == 0 && prctl( PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program ) == 0;
}
