// Test names for parameterised cases that carry a `what` text: the case's number, then its text
// with every run of other characters than letters and digits made one underscore.
#pragma once
#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace qxtest {

template <class Case>
std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
  std::string name = std::to_string(info.index);
  bool gap = true;
  for (const char* p = info.param.what; p != nullptr && *p != '\0'; ++p) {
    if (std::isalnum(static_cast<unsigned char>(*p))) {
      if (gap) name += '_';
      name += *p;
      gap = false;
    } else {
      gap = true;
    }
  }
  return name;
}

}  // namespace qxtest
