# Writes OUTPUT: a source defining tavrin::accounts::locale_document(name), which answers the text of
# FOLDER/<name>.json for each of NAMES, and an empty view for any other name.
set(body "")
foreach(name IN LISTS NAMES)
  file(READ ${FOLDER}/${name}.json text)
  string(FIND "${text}" ")tavrin_locale\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${name}.json holds the literal's closing delimiter")
  endif()
  string(APPEND body "  if (name == \"${name}\") return R\"tavrin_locale(${text})tavrin_locale\";\n")
endforeach()
file(WRITE ${OUTPUT}.new "// Generated from the JSON documents in src/accounts/catalogs; edit those instead.
#include <string_view>

namespace tavrin::accounts {

std::string_view locale_document(std::string_view name) {
${body}  return {};
}

}  // namespace tavrin::accounts
")
file(COPY_FILE ${OUTPUT}.new ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.new)
