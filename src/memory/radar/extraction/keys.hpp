// The de-duplication key under which the to-do store recognises a suggestion it already holds: kind,
// subject, counterparty and amount. A bill from a known sender keys on its document number, else its
// due day, so that two invoices of one biller for one amount stay apart.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "memory/radar/extraction/local_zone.hpp"

namespace tavrin::memory::radar::extraction {

// The invoice, receipt or statement number a bill's title names; none when it names none.
[[nodiscard]] std::optional<std::string> bill_document_number(std::string_view title);

[[nodiscard]] std::string todo_dedup_key(std::string_view kind, std::string_view title,
                                         const std::optional<std::string>& person,
                                         const std::optional<std::string>& person_email,
                                         const std::optional<std::string>& amount, std::optional<std::int64_t> due_at,
                                         const LocalZone& zone);

}  // namespace tavrin::memory::radar::extraction
