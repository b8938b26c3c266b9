
/*
 * Turns a command line into values stored straight in the caller's variables. Registering an
 * option writes its default and adds its name, usage text and typed pointer to flags_. Parse then
 * walks the arguments once, looks each name up in that table and stores by the pointer's type,
 * while Usage prints the same table. Options must be registered before Parse, which refuses a name
 * it does not find. Integer text goes through ParseIntLiteral, whose errors Parse wraps under a
 * line naming the option, so callers can still test for them with Is.
 */
#include "cli/flags.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <optional>

#include "base/quote.h"

namespace hlsfetch {

const Error ErrHelp = Error::New("help requested");
const Error ErrParse = Error::New("parse error");
const Error ErrRange = Error::New("value out of range");

namespace {

// The value of a digit in bases up to 16, or 99 for anything else.
int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // 99 is above every base, so the one comparison with the base refuses both foreign characters
  // and digits too large for it.
  return 99;
}

// Matches whole spellings only: "yes", or the empty text of "-raw=", gives nullopt, which Parse
// reports instead of reading it as false.
std::optional<bool> ParseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

// Splits a usage text into the argument name it quotes (between the first
// pair of back quotes) and the text without those quotes.
std::pair<std::string, std::string> UnquoteUsage(const std::string& usage) {
  size_t open = usage.find('`');
  if (open == std::string::npos) return {"", usage};
  size_t close = usage.find('`', open + 1);
  if (close == std::string::npos) return {"", usage};
  std::string name = usage.substr(open + 1, close - open - 1);
  // Only the first pair goes: "text with `two` `quotes`" gives the name two and the text "text
  // with two `quotes`".
  std::string text = usage.substr(0, open) + name + usage.substr(close + 1);
  return {std::move(name), std::move(text)};
}

}  // namespace

std::expected<int64_t, Error> ParseIntLiteral(std::string_view s) {
  bool negative = false;
  // One sign at most is taken; in "+-1" the '-' is left over and fails as a digit below.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  // After an explicit prefix an underscore may come first, as if the prefix
  // were a digit.
  bool prefixed = false;
  if (s.size() >= 2 && s[0] == '0') {
    switch (s[1]) {
      case 'x':
      case 'X':
        base = 16;
        prefixed = true;
        break;
      case 'b':
      case 'B':
        base = 2;
        prefixed = true;
        break;
      case 'o':
      case 'O':
        base = 8;
        prefixed = true;
        break;
      default:
        // The leading 0 stays: it is itself an octal digit.
        base = 8;
        // So "0_7" is 7, its underscore following a digit, while "08" fails because 8 is not below
        // the base.
        break;
    }
    if (prefixed) s.remove_prefix(2);
  }

  // The whole text is checked before its value is looked at, so that a long
  // run of digits followed by junk is a parse error, not a range error.
  bool sawDigit = false;
  bool lastWasDigit = prefixed;
  bool lastWasUnderscore = false;
  for (char c : s) {
    if (c == '_') {
      if (!lastWasDigit) return std::unexpected(ErrParse);
      lastWasDigit = false;
      lastWasUnderscore = true;
      continue;
    }
    if (DigitValue(c) >= base) return std::unexpected(ErrParse);
    sawDigit = true;
    lastWasDigit = true;
    lastWasUnderscore = false;
  }
  // Catches empty text, a bare sign or prefix, and a trailing underscore as in "1_".
  if (!sawDigit || lastWasUnderscore) return std::unexpected(ErrParse);

  // The magnitude of the most negative int64 is one more than the largest.
  const uint64_t limit =
      static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) +
      (negative ? 1 : 0);
  uint64_t n = 0;
  for (char c : s) {
    if (c == '_') continue;
    auto d = static_cast<uint64_t>(DigitValue(c));
    // Tested before multiplying, so n never passes limit or wraps. With limit 9223372036854775807
    // and n = 922337203685477580, a 7 fits, but for an 8 the quotient is 922337203685477579 and
    // the literal is refused.
    if (n > (limit - d) / static_cast<uint64_t>(base)) {
      return std::unexpected(ErrRange);
    }
    n = n * static_cast<uint64_t>(base) + d;
  }
  if (!negative) return static_cast<int64_t>(n);
  // -n without overflowing when n is 2^63.
  return static_cast<int64_t>(0 - n);
}

FlagSet::FlagSet(std::string program) : program_(std::move(program)) {}

// The pointer leads into flags_ and is good only until the next Add, which may move the elements.
FlagSet::Flag* FlagSet::Find(std::string_view name) {
  for (Flag& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

void FlagSet::Add(Flag flag) {
  // Registration is fixed at build time; a clash is a programming error.
  if (Find(flag.name) != nullptr || flag.name == "h" || flag.name == "help") {
    std::abort();
  }
  flags_.push_back(std::move(flag));
}

void FlagSet::String(std::string* value, std::string name, std::string def,
                     std::string usage) {
  // An empty Check tests false in Parse, which then skips the judging step.
  String(value, std::move(name), std::move(def), std::move(usage), Check());
}

void FlagSet::String(std::string* value, std::string name, std::string def,
                     std::string usage, Check check) {
  *value = def;
  // def was copied into *value, not moved, because the listing text is still built from it here.
  Add({std::move(name), std::move(usage), value,
       def.empty() ? std::string() : Quote(def), std::move(check)});
}

void FlagSet::StringList(std::vector<std::string>* values, std::string name,
                         std::string usage, Check check) {
  values->clear();
  Add({std::move(name), std::move(usage), values, std::string(), std::move(check)});
}

void FlagSet::Int64(int64_t* value, std::string name, int64_t def,
                    std::string usage) {
  Int64(value, std::move(name), def, std::move(usage), Check());
}

void FlagSet::Int64(int64_t* value, std::string name, int64_t def, std::string usage,
                    Check check) {
  *value = def;
  Add({std::move(name), std::move(usage), value,
       def == 0 ? std::string() : std::to_string(def), std::move(check)});
}

void FlagSet::Bool(bool* value, std::string name, bool def, std::string usage) {
  *value = def;
  Add({std::move(name), std::move(usage), value,
       def ? std::string("true") : std::string(), Check()});
}

Error FlagSet::Parse(std::span<const std::string> args) {
  size_t i = 0;
  rest_.clear();
  // from may equal args.size(), as when "--" comes last; rest_ is then empty.
  auto done = [&](size_t from) {
    rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(from), args.end());
    return Error();
  };
  while (i < args.size()) {
    const std::string& arg = args[i];
    // A lone "-" and an empty argument count as non-options. The size test also keeps arg[1] below
    // in range.
    if (arg.size() < 2 || arg[0] != '-') return done(i);
    size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) return done(i + 1);  // "--" is consumed and ends options
      dashes = 2;
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Error::New("bad flag syntax: " + arg);
    }
    // From here i points past the option, at the argument it may take as its value.
    ++i;

    // Tells "-o=", which gives an empty value, from "-o", whose value is the next argument.
    std::optional<std::string_view> value;
    // The first '=' splits, so "--o=a=b" gives o the value "a=b".
    if (size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }

    Flag* flag = Find(name);
    if (flag == nullptr) {
      // Reached for these names every time, since Add refuses to register them. A value is
      // ignored: "-h=false" still asks for help.
      if (name == "h" || name == "help") return ErrHelp;
      return Error::New("flag provided but not defined: -" + std::string(name));
    }

    if (bool** b = std::get_if<bool*>(&flag->value)) {
      // A boolean never takes the next argument: "-raw false" leaves
      // "false" as the first non-option.
      if (!value) {
        **b = true;
        continue;
      }
      std::optional<bool> parsed = ParseBool(*value);
      if (!parsed) {
        return Error::Wrap("invalid boolean value " + Quote(*value) + " for -" +
                               std::string(name),
                           ErrParse);
      }
      **b = *parsed;
      continue;
    }

    if (!value) {
      if (i == args.size()) {
        return Error::New("flag needs an argument: -" + std::string(name));
      }
      value = args[i++];
    }
    // Runs before the type is looked at, so a refused value leaves the variable or list as it was.
    if (flag->check) {
      if (Error err = flag->check(*value)) {
        return Error::Wrap(
            "invalid value " + Quote(*value) + " for flag -" + std::string(name), err);
      }
    }
    if (std::string** s = std::get_if<std::string*>(&flag->value)) {
      **s = std::string(*value);
      continue;
    }
    if (auto** list = std::get_if<std::vector<std::string>*>(&flag->value)) {
      (*list)->emplace_back(*value);
      continue;
    }
    // The other three pointer types have been handled above, so the std::get below cannot throw.
    auto parsed = ParseIntLiteral(*value);
    if (!parsed) {
      return Error::Wrap(
          "invalid value " + Quote(*value) + " for flag -" + std::string(name),
          parsed.error());
    }
    *std::get<int64_t*>(flag->value) = *parsed;
  }
  // Options used up every argument, so rest_ stays empty as set at the top.
  return Error();
}

std::string FlagSet::Usage() const {
  std::vector<const Flag*> sorted;
  for (const Flag& f : flags_) sorted.push_back(&f);
  // Sorts pointers, leaving flags_ in registration order. Byte order puts capitals first: -H and
  // -UA come before -audio.
  std::ranges::sort(sorted, {}, &Flag::name);

  std::string out = "Usage of " + program_ + ":\n";
  for (const Flag* f : sorted) {
    auto [argName, text] = UnquoteUsage(f->usage);
    // A boolean without a quoted name matches none of these and is listed by its name alone.
    if (argName.empty()) {
      if (std::holds_alternative<std::string*>(f->value)) argName = "string";
      if (std::holds_alternative<int64_t*>(f->value)) argName = "int";
      if (std::holds_alternative<std::vector<std::string>*>(f->value)) argName = "value";
    }
    out += "  -" + f->name;
    if (!argName.empty()) out += " " + argName;
    out += "\n    \t" + text;
    if (!f->defaultText.empty()) out += " (default " + f->defaultText + ")";
    out += "\n";
  }
  return out;
}

std::string FlagSet::FailureText(const Error& err) const {
  if (err.Is(ErrHelp)) return Usage();
  return err.message() + "\n" + Usage();
}

}  // namespace hlsfetch
