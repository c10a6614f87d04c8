#pragma once
// Reading the update host's descriptions of a channel: the summary ("update.json", the offered
// build) and the details ("details.json", the build's depots). Text is parsed strictly (one JSON
// document, nothing after it). Names that later become paths are checked here: a depot name is
// letters, digits and "_", a build id decimal, a mac 64 hexadecimal digits (or empty). Stateless:
// any thread.

#include <string>

#include <nlohmann/json.hpp>

#include "vexo/pipeline/pipeline_storage.h"

namespace vexo::pipeline {

// Throws nlohmann::json::parse_error.
nlohmann::json parse_description(const std::string& text);

// True when the value is an object holding the key.
bool has_description_key(const nlohmann::json& value, const char* key);

// The offered build id: "buildId" read as a signed 32-bit integer (a boolean or a fractional
// number converted), as decimal text. Throws std::invalid_argument when it is no number, out of
// range, or not a build id (negative).
std::string offered_build_id(const nlohmann::json& summary);

// The details as a depository whose depots are ABSENT. Throws nlohmann::json's type_error for a
// value of the wrong type, std::invalid_argument for a missing key, a refused name, a depot name
// given twice, or a "dependsOn" that names a depot the build does not have or closes a cycle.
depository read_update_details(const nlohmann::json& details);

}  // namespace vexo::pipeline
