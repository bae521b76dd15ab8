// A finite float's shortest round-trip digits and where its decimal point goes: the value is
// [-]0.DIGITS times 10 to the power `point`. Both float texts, the writer's (json_write.h) and
// the error texts' json_float_display (json_strict.h), are laid out from it.
#pragma once

#include <string>

namespace corvane {

struct JsonFloatDigits {
  bool negative = false;
  std::string digits;
  int point = 0;
};

JsonFloatDigits json_float_digits(double value);

}  // namespace corvane
