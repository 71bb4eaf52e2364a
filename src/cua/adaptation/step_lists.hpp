// Two readings of a step list that synthesis and adaptation share: the document updates (a document
// cleared and its new text typed), and the text of line-item rows from a row template's literal pieces.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "cua/workflow_model.hpp"

namespace tavrin::cua {

// A `clear_document` step and the steps right after it that type into the same element or press tab,
// return or enter in the same app: half-open ranges in ascending order, never overlapping.
std::vector<std::pair<std::size_t, std::size_t>> document_update_runs(const std::vector<ReplayStep>& steps);

// piece 0, value 0, piece 1, …, the last piece; pieces missing for later values are skipped.
std::string render_row_text(const std::vector<std::string>& pieces, const std::vector<std::string>& values);
std::vector<std::string> render_row_texts(const std::vector<std::string>& pieces,
                                          const std::vector<std::vector<std::string>>& rows);

}  // namespace tavrin::cua
