// Which kind of build this program is. Settings that exist for tests and the stand-in services (extra
// trusted certificates, another program to open sign-in pages) reach less far in a release build; the
// rules that decide take the kind as an argument, so that one test program checks both.
#pragma once

namespace tavrin {

enum class BuildKind { development, release };

// The kind this program was compiled as: release for CMake's Release build type.
BuildKind compiled_build_kind();

}  // namespace tavrin
