#pragma once
// Random identifiers in the standard UUID version 4 text form: 36 characters, lower-case hex in
// groups 8-4-4-4-12 joined by hyphens ("0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9"), from the process's
// random source. Stateless: any thread.

#include <string>

namespace vexo::util {

std::string random_uuid();

}  // namespace vexo::util
