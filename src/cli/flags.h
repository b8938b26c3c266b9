#pragma once

// A small command-line option parser: text, integer, boolean and repeatable
// text options bound to caller-owned variables, and the usage listing.

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace hlsfetch {

// Returned by FlagSet::Parse when -h or -help was given: the caller prints
// the usage listing alone.
extern const Error ErrHelp;

// The two ways an integer option's value can be refused; the option error
// line shows their texts, "parse error" and "value out of range".
extern const Error ErrParse;
extern const Error ErrRange;

// Reads a signed 64-bit integer literal: an optional sign, then decimal
// digits, or 0x/0X and hex digits, 0b/0B and binary digits, 0o/0O or a
// leading 0 and octal digits. Single underscores may stand between two
// digits or right after the prefix. Errors: ErrParse for text that is not
// such a literal, ErrRange for a literal outside the int64 range.
[[nodiscard]] std::expected<int64_t, Error> ParseIntLiteral(
    std::string_view text);

// A set of options. Not thread-safe; meant for the main thread at start-up.
class FlagSet {
 public:
  // `program` is shown in the usage header.
  explicit FlagSet(std::string program);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Register an option bound to `*value`, which is set to `def` at once.
  // `*value` must outlive the FlagSet. A name between back quotes in
  // `usage` becomes the argument name of the listing (shown without the
  // quotes); otherwise text options show "string", integer ones "int" and
  // boolean ones none. Names must be unique and must not be "h" or "help".
  void String(std::string* value, std::string name, std::string def,
              std::string usage);
  void Int64(int64_t* value, std::string name, int64_t def, std::string usage);
  void Bool(bool* value, std::string name, bool def, std::string usage);

  // Judges an option's value before it is stored: an error refuses it as a
  // bad integer is refused ("invalid value \"<value>\" for flag -<name>:
  // <error>").
  using Check = std::function<Error(std::string_view value)>;

  // A text option whose value `check` judges first.
  void String(std::string* value, std::string name, std::string def,
              std::string usage, Check check);
  // An integer option whose value text `check` judges before it is read.
  void Int64(int64_t* value, std::string name, int64_t def, std::string usage, Check check);
  // A repeatable text option: each occurrence, judged by `check` (when
  // given), is appended to `*values`, which starts empty. The listing shows
  // "value" unless `usage` quotes a name.
  void StringList(std::vector<std::string>* values, std::string name,
                  std::string usage, Check check = {});

  // Reads `args` (the command line without the program name) in order,
  // storing values as it goes; stops at the first non-option, after "--",
  // or at the first failure. Returns ErrHelp for -h/-help, otherwise the
  // option error line as the error's message. Values stored before a
  // failure stay stored.
  [[nodiscard]] Error Parse(std::span<const std::string> args);
  // The arguments after the options (after "--", when given) of the last
  // Parse that succeeded.
  const std::vector<std::string>& Args() const { return rest_; }

  // "Usage of <program>:\n", then two lines per option in byte order of
  // the names.
  std::string Usage() const;

  // What to print on standard error after Parse failed with `err`: the
  // usage listing alone for ErrHelp, else the error line and the listing.
  std::string FailureText(const Error& err) const;

 private:
  struct Flag {
    std::string name;
    std::string usage;
    std::variant<std::string*, int64_t*, bool*, std::vector<std::string>*> value;
    std::string defaultText;  // empty when the default is the zero value
    Check check;              // none: every value is taken
  };

  Flag* Find(std::string_view name);
  void Add(Flag flag);

  std::string program_;
  std::vector<Flag> flags_;  // in order of registration
  std::vector<std::string> rest_;
};

}  // namespace hlsfetch
