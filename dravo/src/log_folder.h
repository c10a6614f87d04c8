#pragma once
// The logger's folder: "xlog_corvanta" in the service's private temporary folder, owner-only,
// with a trailing separator; empty when it cannot be had. Any thread.

#include <string>

namespace dravo::detail {

std::string log_folder();

}  // namespace dravo::detail
