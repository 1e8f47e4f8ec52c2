// Reading the hand-written import files of tests/qimport/fixtures, and short hands for the
// questions of a preview.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "qimport/qimport.h"
#include "support/paths.h"

namespace tavi::qimport {

inline std::string fixture(const std::string& name) {
  std::ifstream f(std::string(TAVI_SOURCE_DIR) + "/tests/qimport/fixtures/" + name, std::ios::binary);
  EXPECT_TRUE(f.good()) << name;
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// "A+ B C": the options, the correct ones marked with "+".
inline std::string optionsOf(const question::QuestionInput& q) {
  std::string out;
  for (const auto& o : q.options) {
    if (!out.empty()) out += ' ';
    out += o.body;
    if (o.correct) out += '+';
  }
  return out;
}

inline std::string answersOf(const question::QuestionInput& q) {
  std::string out;
  for (const auto& a : q.answers) {
    if (!out.empty()) out += '|';
    out += a;
  }
  return out;
}

inline std::string errorsOf(const Row& r) {
  std::string out;
  for (const auto& e : r.errors) {
    if (!out.empty()) out += " / ";
    out += e;
  }
  return out;
}

}  // namespace tavi::qimport
