// Domain names beyond ASCII in the form the network knows them, as the URL standard converts a host.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavrin {

// `name` (UTF-8) as the URL standard writes a host: UTS #46 mapped (non-transitional, no STD3 rules, no
// hyphen or length checks), every label beyond ASCII in its IDNA ("xn--") form, in lower case; none when
// the name is no valid domain (not UTF-8, a disallowed character, a broken "xn--" label, a bidi or joiner
// fault).
std::optional<std::string> domain_to_ascii(std::string_view name);

}  // namespace tavrin
