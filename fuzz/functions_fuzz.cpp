// Fuzz target for the built-in function bodies: the input's first byte picks the function, the rest is
// split at NUL bytes into text arguments (a leading 0x01 in a piece makes it an integer, 0x02 a float).
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "engine/functions/datetime.hpp"
#include "engine/functions/printf.hpp"
#include "engine/functions/time.hpp"
#include "engine/functions/time_functions.hpp"
#include "engine/functions/uuid.hpp"

using namespace vantu::core;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  uint8_t pick = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::vector<Value> args;
  while (args.size() < 8) {
    size_t nul = rest.find('\0');
    std::string_view piece = rest.substr(0, nul);
    if (!piece.empty() && piece[0] == '\x01' && piece.size() >= 9) {
      int64_t v;
      std::memcpy(&v, piece.data() + 1, 8);
      args.push_back(Value::integer(v));
    } else if (!piece.empty() && piece[0] == '\x02' && piece.size() >= 9) {
      double v;
      std::memcpy(&v, piece.data() + 1, 8);
      args.push_back(Value::from_f64(v));
    } else {
      args.push_back(Value::from_text(piece));
    }
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  functions::datetime::StatementClock clock{1700000000123};
  static const char* const kKinds[] = {"date", "time", "datetime", "julianday", "unixepoch"};
  switch (pick % 8) {
    case 0: (void)functions::printf::exec_printf(args, 1 << 20); break;
    case 1: (void)functions::datetime::exec_datetime_general(args, kKinds[(pick >> 3) % 5], clock); break;
    case 2: (void)functions::datetime::exec_strftime(args, clock); break;
    case 3:
      if (args.size() >= 2) (void)functions::datetime::exec_timediff(args[0], args[1], clock);
      break;
    case 4: (void)time::Time::parse(args[0].is_text() ? args[0].as_text() : ""); break;
    case 5: (void)time::Time::try_from(std::span(data + 1, size - 1)); break;
    case 6: (void)uuid::parse(args[0].is_text() ? args[0].as_text() : ""); break;
    default: {
      std::string_view name = time::kFunctionNames[(pick >> 3) % time::kFunctionNames.size()];
      for (Value& a : args)
        if (a.is_text() && a.as_text().size() == 13) a = Value::from_blob(a.as_bytes());
      (void)time::call_function(name, args, *time::Time::from_unix(0, 0));
    }
  }
  return 0;
}
