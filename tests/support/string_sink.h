#pragma once

// A sink that keeps what it is given, for tests that look at written
// bytes; with `fail` set, every write fails as a full disk would. And the
// bytes of a text, as sinks and readers take them.

#include <cstdint>
#include <span>
#include <string>

#include "base/io.h"

namespace testing_support {

inline std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

class StringSink : public hlsfetch::Sink {
 public:
  hlsfetch::WriteResult Write(std::span<const uint8_t> p) override {
    if (fail) return {0, hlsfetch::Error::New("disk full")};
    text.append(reinterpret_cast<const char*>(p.data()), p.size());
    return {static_cast<int64_t>(p.size()), hlsfetch::Error()};
  }
  std::string text;
  bool fail = false;
};

}  // namespace testing_support
