#pragma once
// An unknown usage, build id or depot name given to the pipeline storage.

#include <stdexcept>

namespace vexo::pipeline {

class pipeline_file_storage_exception : public std::out_of_range {
 public:
  using std::out_of_range::out_of_range;
};

}  // namespace vexo::pipeline
