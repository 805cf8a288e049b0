// A listener to the steps of a load that put values into the record, for tools that show where
// each setting came from. Each call comes right after its step succeeded, in the order of the load;
// a load runs the same way, with the same result, whether it has an observer or not.
//
// Thread-safety: called on the loading thread only.
#pragma once

#include <string>

#include "commons/config/fields.h"

namespace morvalen::commons::config {

class LoadObserver {
 public:
  virtual ~LoadObserver() = default;

  // `file` (as the load named it: a given file, its companion or its example) has been decoded
  // into the whole record.
  virtual void FileDecoded(const std::string& file) = 0;
  // The value of the environment variable `variable` has been decoded into `value`, the field
  // `field` of some record inside the loaded one.
  virtual void EnvironmentApplied(const FieldInfo& field, Slot value,
                                  const std::string& variable) = 0;
  // The field was zero, and its `default` entry has been decoded into `value`.
  virtual void DefaultApplied(const FieldInfo& field, Slot value) = 0;
};

}  // namespace morvalen::commons::config
