#pragma once
// The build identity of the daemon and of its TLS module (platform/tls_module.h), compared as
// a plain C string before any C++ object crosses between them: the compiler and the hash of
// the shared headers, from the build's configuration (OSTREL_TLS_BUILD_IDENTITY), and the C++
// standard library, which decides the layout of every std:: type that crosses.

// Any header of the library defines its version macros.
#include <cstddef>

#ifndef OSTREL_TLS_BUILD_IDENTITY
#error "OSTREL_TLS_BUILD_IDENTITY is set by the build for the module's entry and the loader"
#endif

#define OSTREL_IDENTITY_TEXT_(x) #x
#define OSTREL_IDENTITY_TEXT(x) OSTREL_IDENTITY_TEXT_(x)
#if defined(_LIBCPP_VERSION)
#define OSTREL_STANDARD_LIBRARY "libc++ " OSTREL_IDENTITY_TEXT(_LIBCPP_VERSION)
#elif defined(__GLIBCXX__)
#define OSTREL_STANDARD_LIBRARY "libstdc++ " OSTREL_IDENTITY_TEXT(_GLIBCXX_RELEASE)
#else
#define OSTREL_STANDARD_LIBRARY "another C++ library"
#endif

#define OSTREL_TLS_IDENTITY OSTREL_TLS_BUILD_IDENTITY ", " OSTREL_STANDARD_LIBRARY

namespace ostrel {

inline constexpr char kTlsBuildIdentity[] = OSTREL_TLS_IDENTITY;

}  // namespace ostrel
