// The command line: any argument vector is read without crashing, and the
// texts it can print are well formed. Integer literals read back as what
// they print.

#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/flags.h"
#include "cli/run.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Arguments are separated by NUL bytes, as in a real argument vector.
  std::vector<std::string> args(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.emplace_back();
    } else {
      args.back() += static_cast<char>(data[i]);
    }
  }

  hlsfetch::Settings settings;
  hlsfetch::FlagSet flags("hlsfetch");
  hlsfetch::RegisterOptions(flags, settings);
  hlsfetch::Error err = flags.Parse(args);
  if (err) {
    std::string text = flags.FailureText(err);
    check(text.ends_with(flags.Usage()));
    if (!err.Is(hlsfetch::ErrHelp)) {
      // One error line, then the listing.
      check(text.size() > flags.Usage().size());
      check(text[text.size() - flags.Usage().size() - 1] == '\n');
    }
  }

  for (const std::string& a : args) {
    auto v = hlsfetch::ParseIntLiteral(a);
    if (v) {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%" PRId64, *v);
      auto again = hlsfetch::ParseIntLiteral(buf);
      check(again.has_value() && *again == *v);
    } else {
      check(v.error().Is(hlsfetch::ErrParse) || v.error().Is(hlsfetch::ErrRange));
    }
  }
  return 0;
}
