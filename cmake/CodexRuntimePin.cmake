# The pinned agent runtime: its version and the SHA-256 of each target's package archive, as build
# configuration. The Linux package is the npm registry's @openai/codex@0.165.0-linux-x64 tarball, whose
# vendor folder holds the x86_64-unknown-linux-musl build.
set(TAVRIN_CODEX_VERSION "0.165.0" CACHE STRING "Pinned agent runtime version")
set(TAVRIN_CODEX_TARGET "x86_64-unknown-linux-musl" CACHE STRING "Agent runtime target of this build")
set(TAVRIN_CODEX_NPM_PACKAGE "@openai/codex@0.165.0-linux-x64" CACHE STRING "npm package holding the runtime")
set(_zero_digest "0000000000000000000000000000000000000000000000000000000000000000")
foreach(target aarch64-apple-darwin x86_64-apple-darwin aarch64-pc-windows-msvc x86_64-pc-windows-msvc)
  string(MAKE_C_IDENTIFIER "${target}" _id)
  string(TOUPPER "${_id}" _id)
  set(TAVRIN_CODEX_DIGEST_${_id} "${_zero_digest}" CACHE STRING "SHA-256 of the agent runtime package for ${target}")
endforeach()
set(TAVRIN_CODEX_DIGEST_X86_64_UNKNOWN_LINUX_MUSL "f997cd6ef5987126e19cd3c82e847a4a6461270f32f97340c5e99a65fb6f9b8a"
    CACHE STRING "SHA-256 of the agent runtime package for x86_64-unknown-linux-musl")
