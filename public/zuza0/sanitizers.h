// Whether this translation unit is built with the address or thread sanitizer, for g++ and clang
// alike (g++ defines __SANITIZE_*__, clang answers __has_feature): code that must step aside for a
// sanitizer's bookkeeping, and tests that cannot run under one, test KESTREL_ASAN / KESTREL_TSAN.
#pragma once

#if defined( __SANITIZE_ADDRESS__ )
#define KESTREL_ASAN 1
#elif defined( __has_feature )
#if __has_feature( address_sanitizer )
#define KESTREL_ASAN 1
#endif
#endif
#ifndef KESTREL_ASAN
#define KESTREL_ASAN 0
#endif

#if defined( __SANITIZE_THREAD__ )
#define KESTREL_TSAN 1
#elif defined( __has_feature )
#if __has_feature( thread_sanitizer )
#define KESTREL_TSAN 1
#endif
#endif
#ifndef KESTREL_TSAN
#define KESTREL_TSAN 0
#endif
